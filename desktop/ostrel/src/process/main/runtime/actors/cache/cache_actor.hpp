#pragma once
// The cache actor: keeps the cache folders and cleans them up periodically.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Cache actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::cache {

inline constexpr std::string_view kActorName = "Cache";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct CacheActorRequest {};

struct CacheActorHandle {
  RequestSender<CacheActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

CacheActorHandle spawn_cache_actor(runtime::StoreView store_view);

}  // namespace ostrel::app::actors::cache
