#pragma once
// The shared pool actor: keeps the main process's shared-pool consumer from holding mappings
// forever. Every two seconds (counted from the end of the previous round) it has the consumer
// close the mappings that are not in use and were last used more than a second ago. The
// collection takes the consumer's lock, so it runs on the blocking pool, never on a worker of
// the runtime. A failed round is logged and the loop goes on; nobody addresses the actor.

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::shared_pool {

inline constexpr std::string_view kActorName = "Shared pool";
inline constexpr std::string_view kSharedPoolTarget = "ostrel::process::main::runtime::actors::shared_pool";
inline constexpr std::chrono::seconds kCollectionPeriod{2};

struct SharedPoolActorOptions {
  async::Clock clock;
  // Ends the loop (the runtime's stop); never cancelled by default.
  async::CancellationToken stop;
  // One collection round; the consumer's release of its idle mappings when empty.
  std::function<std::expected<void, std::string>()> collect;
};

void spawn_shared_pool_actor(asio::any_io_executor executor, runtime::SharedPoolConsumerRef consumer,
                             SharedPoolActorOptions options = {});

}  // namespace ostrel::app::actors::shared_pool
