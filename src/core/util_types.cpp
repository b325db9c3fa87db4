// Failure texts and the context's guarded accessors.
#include "core/util_types.h"

#include "core/console.h"

namespace brimvane {

// what() carries the escaped form, so a line end in the message cannot break a log line, while
// message_ keeps the raw text for callers that compare it.
InternalError::InternalError(const std::string& message)
    : std::runtime_error("InternalError " + showText(message)), message_(message) {}

// Both addresses pass through masking before they enter the text, because the text of an exception
// may be logged or shown.
UrlMismatchException::UrlMismatchException(const std::string& requested, const Uri& received)
    : ConnectionException("Error loading URL: " + brimvane::maskedReferenceText(requested) +
                          ", received: " + brimvane::maskedUriText(received)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException("Not logged in") {}

ApiPageException::ApiPageException(const std::string& pageText)
    : ConnectionException("Error loading API, page returned: " + pageText) {}

// Only the path is named, which keeps query values out of the text.
HttpRequestException::HttpRequestException(const Uri& uri, const std::string& failureText)
    : ConnectionException("Network connection error while loading " + uri.path + " (exception: " +
                          failureText + ")") {}

const std::string& pageText(const PageOutcome& outcome) {
    // The explicit return type matters: without it the lambda would return a copy, and the
    // function a reference to a dead temporary.
    return std::visit([](const auto& p) -> const std::string& { return p.page; }, outcome);
}

std::string takePageText(PageOutcome&& outcome) {
    // Moves the page out of whichever case is held; afterwards the outcome still has its uri, but
    // its page must not be relied on.
    return std::visit([](auto& p) { return std::move(p.page); }, outcome);
}

const Uri& pageUri(const PageOutcome& outcome) {
    return std::visit([](const auto& p) -> const Uri& { return p.uri; }, outcome);
}

const ProcessingRefStuff& RefType::processing() const {
    if (!processingstuff) throw InternalError("Processing functions read in a context without them");
    return *processingstuff;
}

const ConnectionType& RefType::connection() const {
    if (!otherstuff.connection) throw InternalError("Connection read in the background context");
    return *otherstuff.connection;
}

const SessionData& RefType::sessiondata() const {
    if (!otherstuff.sessiondata) throw InternalError("Session data read in the background context");
    return otherstuff.sessiondata;
}

bool RefType::isStateValid() const {
    if (!stateValid) throw InternalError("State validity read in the background context");
    return *stateValid;
}

StatusReadingPtr getCachedStatusReading(const RefType& ref) {
    // Works in two stages: the context supplies an action, and running that action gives the
    // reading. Nothing is stored here.
    auto action = ref.processing().statusAction(ref);
    StatusReadingPtr reading = action();
    if (!reading) throw InternalError("The status action gave no reading");
    return reading;
}

std::string getCachedStatus(const RefType& ref) { return getCachedStatusReading(ref)->text; }

void prefetchStatus(const RefType& ref) { (void)getCachedStatusReading(ref); }

RefType withStatusReading(const RefType& ref, const StatusReadingPtr& status) {
    // Changes a copy, so the caller's context keeps its own status action. The lambdas hold the
    // shared pointer, which keeps the reading alive as long as the pinned context.
    ProcessingRefStuff processing = ref.processing();
    processing.statusAction = [status](const RefType&) {
        return std::function<StatusReadingPtr()>([status] { return status; });
    };
    RefType pinned = ref;
    pinned.processingstuff = std::move(processing);
    return pinned;
}

PageOutcome loadPage(const RefType& ref, const Uri& uri, const OptParams& fields) {
    const ProcessingRefStuff& processing = ref.processing();
    if (processing.pageLoader) return processing.pageLoader(ref, uri, fields);
    return processing.pageFetcher(ref, uri, fields)();
}

SessionDataType& getStateRef(const RefType& ref) {
    // In the background context isStateValid() throws its own error first; this message is for a
    // state flag that is set to false.
    if (!ref.isStateValid()) throw InternalError("Invalid state while trying to read");
    // No lock is taken here: the caller has to hold stateMutex while it uses stateRef.
    return *ref.sessiondata();
}

}  // namespace brimvane
