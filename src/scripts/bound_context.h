// The request context that a script instance's functions act on: the context
// of the run that created the instance, kept for the instance's life. The game
// session is held weakly, because a cached instance lives in that session's
// script cache and a strong hold would keep both alive through each other.
// Copyable and safe on any thread; ref() fails with InternalError once the
// game session is gone (no script of it can run by then).
#pragma once

#include <memory>

#include "core/request_context.h"

namespace brimvane {

class BoundContext {
public:
    explicit BoundContext(const brimvane::RefType& ref);

    // The bound context with its game session held again for the caller.
    brimvane::RefType ref() const;

private:
    brimvane::RefType ref_;  // without its session data
    std::weak_ptr<brimvane::SessionDataType> session_;
    bool hasSession_;  // false only for the background context
};

}  // namespace brimvane
