// The page road: processPage sends a request over the game session's channel
// and returns at once; a pooled processor thread (or, in loadPageNow, the
// waiting caller's own) runs process-page.lua on the answer
// and a page logger (a pooled thread per game session with pages to log,
// which logs them in the order they were processed) records the page load,
// so several pages of one session can be in flight. rawFetchAsync and
// processPageSync are its unprocessed companions (the page road's raw fetch,
// the chat road's page fetch).
// Every function here may be called from any thread; the page fetches need a
// completed context.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "core/request_context.h"

namespace brimvane {

// The wait action always yields an outcome (may be run any number of times):
// a LoadedPage, or a FailedPage built as the error page of the failure.
brimvane::Waiter<brimvane::PageOutcome> processPage(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields);
// The same road for a caller that waits at once: the processing runs on the
// caller's thread (the page logger still records the load).
brimvane::PageOutcome loadPageNow(const brimvane::RefType& ref, const brimvane::Uri& uri, const brimvane::OptParams& fields);

// Writes the downloaded-files line and sends with the status refresh; the wait
// action yields the answer or raises the fetch's failure.
brimvane::Waiter<brimvane::UpstreamResult> rawFetchAsync(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                               const brimvane::OptParams& fields);

// The context's raw fetch as a LoadedPage; no script, no page-load row; the
// wait action raises the fetch's failure.
brimvane::Waiter<brimvane::PageOutcome> processPageSync(const brimvane::RefType& ref, const brimvane::Uri& uri,
                                              const brimvane::OptParams& fields);

// Waits until every page handed to a page logger has queued its row (or
// given up), at most until `deadline`; gives the number still at work.
size_t finishPageLoggers(std::chrono::steady_clock::time_point deadline);

// The script parameters of a fetched page: the requested URI's query pairs,
// the retrieved URI's, then the form fields.
brimvane::Params pageScriptParams(const brimvane::Uri& requested, const brimvane::Uri& retrieved, const brimvane::OptParams& fields);

// The loaded state sets when the context may read them, else nothing. A copy:
// later state changes never show in it.
std::optional<brimvane::StateMaps> pageStateSnapshot(const brimvane::RefType& ref);

}  // namespace brimvane
