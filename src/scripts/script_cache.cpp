// Slots of the script cache.
#include "scripts/script_cache.h"

#include <map>

namespace brimvane {

std::shared_ptr<brimvane::CachedScript> scriptCacheSlot(brimvane::SessionDataType& session, const brimvane::LuaCacheKey& key) {
    return session.luaCache.with([&](auto& cache) {
        auto& slot = cache[key];
        if (!slot) slot = std::make_shared<brimvane::CachedScript>();
        return slot;
    });
}

void clearScriptCache(brimvane::SessionDataType& session) {
    // Released here, after the cache's lock.
    std::map<brimvane::LuaCacheKey, std::shared_ptr<brimvane::CachedScript>> dropped = session.luaCache.exchange({});
}

}  // namespace brimvane
