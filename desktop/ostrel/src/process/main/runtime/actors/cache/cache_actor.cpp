#include "process/main/runtime/actors/cache/cache_actor.hpp"

namespace ostrel::app::actors::cache {

CacheActorHandle spawn_cache_actor(runtime::StoreView) {
  log_not_built(kActorName);
  return CacheActorHandle{};
}

}  // namespace ostrel::app::actors::cache
