#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::shared_pool {

namespace {

asio::awaitable<void> shared_pool_actor_loop(SharedPoolActorOptions options) {
  while (!options.stop.is_cancelled()) {
    async::Timer period(options.clock, kCollectionPeriod);
    auto woke = co_await async::select(options.stop, period);
    if (woke.index() == 0) co_return;
    auto round = options.collect;
    auto outcome = co_await async::spawn_blocking(std::move(round));
    if (!outcome) {
      log::error(kSharedPoolTarget, "Failed to run shared pool garbage collection: {}", outcome.error().text());
    } else if (!*outcome) {
      log::error(kSharedPoolTarget, "Failed to run shared pool garbage collection: {}", outcome->error());
    }
  }
}

}  // namespace

void spawn_shared_pool_actor(asio::any_io_executor executor, runtime::SharedPoolConsumerRef consumer,
                             SharedPoolActorOptions options) {
  if (!options.collect) {
    options.collect = [consumer = std::move(consumer)]() -> std::expected<void, std::string> {
      auto released = ::ostrel::shared_pool::shared_pool_consumer_release_idle(consumer);
      if (!released) return std::unexpected(released.error().message);
      return {};
    };
  }
  async::spawn_detached(executor, shared_pool_actor_loop(std::move(options)));
}

}  // namespace ostrel::app::actors::shared_pool
