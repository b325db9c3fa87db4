// The script cache of a game session (SessionDataType::luaCache): one slot
// per (script path, run level), each with its own lock and, once created, its
// instance. Finding or making a slot takes the cache's lock for that moment
// only; an instance is created and run under the slot's lock alone, so a
// script's own page fetches (whose processing needs the cache) never wait
// for the cache. Slots are shared-owned: emptying the cache never closes an
// instance that a run is still using; its last owner closes it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/request_context.h"
#include "scripts/lua_instance.h"

namespace brimvane {

struct CachedScript {
    std::mutex mutex;  // held for the whole of a creation or run
    std::unique_ptr<brimvane::LuaInstance> instance;  // guarded by mutex; empty until created
};

}  // namespace brimvane

namespace brimvane {

// The slot of (script path, run level), made empty when missing.
std::shared_ptr<brimvane::CachedScript> scriptCacheSlot(brimvane::SessionDataType& session, const brimvane::LuaCacheKey& key);

// Empties the cache. The instances no run holds are closed before it returns,
// on the caller's thread; call it without holding a lock a script may take.
void clearScriptCache(brimvane::SessionDataType& session);

}  // namespace brimvane
