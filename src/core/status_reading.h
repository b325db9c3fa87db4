// The game status as a request sees it: one reading of the status text (its
// JSON parsed once, on first use), the session's cached reading, and the
// functions that take the reading through a request's context. A reading is
// never changed once made and may be shared by any threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/thread_tools.h"
#include "core/waiter.h"

namespace brimvane {

struct RefType;

// One reading of the game status: its text, and the JSON the game layer reads
// from it on first use, once (null when the text is not a JSON object).
struct ParsedStatus;
struct StatusReading {
    explicit StatusReading(std::string statusText) : text(std::move(statusText)) {}
    const std::string text;
    mutable OnceGate parseOnce;
    mutable std::shared_ptr<const ParsedStatus> parsed;  // set under parseOnce
};
using StatusReadingPtr = std::shared_ptr<const StatusReading>;
inline StatusReadingPtr makeStatusReading(std::string text) {
    return std::make_shared<const StatusReading>(std::move(text));
}

// The cached game status of a session; `mutex` is held while the reading is
// taken (across a fetch or the wait for `pending`): one fetch per cell.
struct StatusCell {
    std::mutex mutex;
    StatusReadingPtr reading;
    Waiter<std::string> pending;  // the status answer asked for when the cell was made
};

// The game status: runs the context's status action and the action it yields.
StatusReadingPtr getCachedStatusReading(const RefType& ref);
std::string getCachedStatus(const RefType& ref);
void prefetchStatus(const RefType& ref);
// The context with its game status fixed to one reading, so that what names a
// file from the status (the database runners) uses that very reading.
RefType withStatusReading(const RefType& ref, const StatusReadingPtr& status);

}  // namespace brimvane
