// Binding a context to an instance without owning its game session.
#include "scripts/bound_context.h"

#include "core/failures.h"

namespace brimvane {

BoundContext::BoundContext(const brimvane::RefType& ref)
    : ref_(ref), session_(ref.otherstuff.sessiondata), hasSession_(ref.otherstuff.sessiondata != nullptr) {
    ref_.otherstuff.sessiondata.reset();
}

brimvane::RefType BoundContext::ref() const {
    brimvane::RefType ref = ref_;
    if (!hasSession_) return ref;
    ref.otherstuff.sessiondata = session_.lock();
    if (!ref.otherstuff.sessiondata) throw brimvane::InternalError("The game session of this script has ended");
    return ref;
}

}  // namespace brimvane
