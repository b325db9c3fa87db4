// The logs page ("/custom-logs"): the list of logged ascensions (live
// page-load databases and their ".bz2" archives, grouped by character), and
// one ascension's HTML report, rendered from a working copy
// "temp-logparse-file.sqlite3" and saved as "parsed-log-" + base name + ".html"
// in the working directory. Runs on the caller's thread (a page request in
// its turn, so one report at a time). Failures are exceptions for the caller to answer as
// a failed request; nothing is half-answered.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/request_context.h"

namespace brimvane {

// How the server lends the logs page the connection of a page-load
// database's writer, so that the report's snapshot of a live log runs on
// that connection and never meets a writer's insert.
//
// Called with a file name of the "sqlite3 log" directory (as in
// pageloadDbFileName, e.g. "Hero-3.ascension-log.sqlite3") and an action:
//  - when this run has a writer for that file, the callee queues the action on
//    that writer (so it runs on the writer's own connection, in queue order),
//    waits for it with a bounded wait, and returns true; a failure of the
//    action (or the end of the wait) is rethrown to the caller;
//  - when this run has no writer for that file, it runs nothing, opens
//    nothing, and returns false; the logs page then reads the file read-only.
// The callee must never open a writer just for this call.
using PageloadWriterAccess = std::function<bool(const std::string& fileName, const brimvane::DbAction& action)>;

// The page text of "/custom-logs".
//  - `which` absent: the list of logged ascensions, each a link carrying
//    `which` and `pwd` back to this page.
//  - `which` present: it must be exactly the base name (character name, "-",
//    ascension number) of a listed log, else the request fails before any file
//    is touched. The archive is preferred when both forms exist. Gives the
//    rendered report and writes the same text to the saved report file.
// `pwd` is the request's "pwd" field (already checked by the caller); it is
// only copied into the links. `writerAccess` may be empty (no writers: every
// live log is read read-only).
std::string customLogsPage(const std::optional<std::string>& which, const std::string& pwd,
                           const PageloadWriterAccess& writerAccess);

}  // namespace brimvane
