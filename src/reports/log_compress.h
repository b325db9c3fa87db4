// Log compression: the page-load databases of a character's finished
// ascensions become bzip2 archives beside them, and a database is deleted only
// after its archive decompressed to the same bytes. Runs slowly on purpose
// (a pause before each piece of work) and streams, so memory does not grow
// with a log's size; the caller gives it a thread of its
// own. A failure on one file ends the run with an exception.
#pragma once

#include <cstdint>
#include <string>

namespace brimvane {

// Compresses the page-load databases of ascensions 1 .. currentAscension-1.
// Missing databases are skipped; one whose archive already exists is
// reported and left alone; one that this run holds open is never deleted
// (the run fails on it).
void compressAscensionLogs(const std::string& characterName, int64_t currentAscension);

}  // namespace brimvane
