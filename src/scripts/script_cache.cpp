// Slots of the script cache.
#include "scripts/script_cache.h"

#include <map>

namespace brimvane {

std::shared_ptr<qel::CachedScript> scriptCacheSlot(qel::SessionDataType& session, const qel::LuaCacheKey& key) {
    return session.luaCache.with([&](auto& cache) {
        auto& slot = cache[key];
        if (!slot) slot = std::make_shared<qel::CachedScript>();
        return slot;
    });
}

void clearScriptCache(qel::SessionDataType& session) {
    // Released here, after the cache's lock.
    std::map<qel::LuaCacheKey, std::shared_ptr<qel::CachedScript>> dropped = session.luaCache.exchange({});
}

}  // namespace brimvane
