// The context's guarded accessors and the roads it offers.
#include "core/request_context.h"

#include "core/failures.h"

namespace brimvane {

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

// Tests whether the flag is set, not its value: a request whose state was not loaded gets false,
// and only an unset flag throws.
bool RefType::isStateValid() const {
    if (!stateValid) throw InternalError("State validity read in the background context");
    return *stateValid;
}

PageOutcome loadPage(const RefType& ref, const Uri& uri, const OptParams& fields) {
    const ProcessingRefStuff& processing = ref.processing();
    if (processing.pageLoader) return processing.pageLoader(ref, uri, fields);
    // The second pair of parentheses runs the returned action, which blocks the caller until the
    // outcome is there.
    return processing.pageFetcher(ref, uri, fields)();
}

// Takes no lock: a caller must hold stateMutex while it uses stateRef. An unset flag throws from
// isStateValid with that function's own message, before the session data is looked at.
SessionDataType& getStateRef(const RefType& ref) {
    if (!ref.isStateValid()) throw InternalError("Invalid state while trying to read");
    return *ref.sessiondata();
}

// Throws for an unset flag instead of giving false.
bool canReadState(const RefType& ref) { return ref.isStateValid(); }

}  // namespace brimvane
