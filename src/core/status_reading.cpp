// The game status taken through a request's context.
#include "core/status_reading.h"

#include "core/failures.h"
#include "core/request_context.h"

namespace brimvane {

// Two steps: the context's function yields an action, and running that action takes the reading.
// The null check here lets getCachedStatus dereference the result unchecked.
StatusReadingPtr getCachedStatusReading(const RefType& ref) {
    auto action = ref.processing().statusAction(ref);
    StatusReadingPtr reading = action();
    if (!reading) throw InternalError("The status action gave no reading");
    return reading;
}

std::string getCachedStatus(const RefType& ref) { return getCachedStatusReading(ref)->text; }

void prefetchStatus(const RefType& ref) { (void)getCachedStatusReading(ref); }

// Changes copies only, so the given context keeps its own status action. Throws InternalError when
// the context has no processing functions.
RefType withStatusReading(const RefType& ref, const StatusReadingPtr& status) {
    ProcessingRefStuff processing = ref.processing();
    // Both lambdas hold the shared pointer, so the reading lives as long as any copy of this
    // context.
    processing.statusAction = [status](const RefType&) {
        return std::function<StatusReadingPtr()>([status] { return status; });
    };
    RefType pinned = ref;
    pinned.processingstuff = std::move(processing);
    return pinned;
}

}  // namespace brimvane
