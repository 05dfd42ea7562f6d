// The shared pool actor on the virtual clock: collection rounds every two seconds from the end of
// the previous one, idle mappings closed, mappings in use kept, failed rounds logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

namespace ostrel::app::actors::shared_pool {
namespace {

using namespace std::chrono_literals;
namespace sp = ::ostrel::shared_pool;

class SharedPoolActor : public async::testing::IoTest {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    scope = "actor-" + std::to_string(::getpid()) + "-" + dir.path().filename().string().substr(12);
  }
  void TearDown() override { stop.cancel(); run(); }

  sp::Clock pool_clock() const {
    return [clock = clock] { return clock.now(); };
  }

  // Moves to the next round (two seconds after the previous one ended) and waits (by its effect, not by time) until the round
  // has ended: the loop is asleep again with a timer two seconds on.
  void next_round() {
    const auto deadline = clock.next_deadline();
    ASSERT_TRUE(deadline.has_value());
    async::advance_and_run(io, clock, *deadline - clock.now());
    const auto rearmed = *deadline + kCollectionPeriod;
    const bool ended = test_support::spin_until([&] {
      run();
      return clock.next_deadline() == rearmed;
    });
    if (!ended) FAIL() << "the collection round did not end";
  }

  test_support::TempDir dir{"ostrel-pool-actor"};
  std::string scope;
  async::VirtualClock clock;
  async::CancellationToken stop;
};

TEST_F(SharedPoolActor, IdleMappingsCloseOnTheRoundAfterTheirSecondAndViewsInUseStay) {
  sp::SharedPoolConfig config;
  config.scope = scope;
  config.reuse_delay_ms = 0;
  auto producer = sp::shared_pool_producer_new(config, pool_clock());
  auto consumer = sp::shared_pool_consumer_new(pool_clock());
  auto idle = sp::shared_pool_allocate(producer, 16);
  auto busy = sp::shared_pool_allocate(producer, 16);
  ASSERT_TRUE(idle && busy);
  auto held = sp::shared_pool_consumer_open(consumer, busy->ref());
  ASSERT_TRUE(held && *held);

  SharedPoolActorOptions options;
  options.clock = clock;
  options.stop = stop;
  spawn_shared_pool_actor(io.get_executor(), consumer, options);
  run();

  // Last used 1.1 s after the start: 900 ms before the first round.
  async::advance_and_run(io, clock, 1100ms);
  { ASSERT_TRUE(sp::shared_pool_consumer_open(consumer, idle->ref()).value()); }
  next_round();
  EXPECT_TRUE(consumer->has_cached_mapping(idle->ref()));
  next_round();
  EXPECT_FALSE(consumer->has_cached_mapping(idle->ref()));
  // The view held since the start, four seconds old, goes back to the cache when given up.
  held->reset();
  EXPECT_TRUE(consumer->has_cached_mapping(busy->ref()));
}

TEST_F(SharedPoolActor, AFailedOrThrowingRoundIsLoggedAndTheLoopGoesOn) {
  ::ostrel::log::Capture capture;
  std::atomic<int> rounds{0};
  SharedPoolActorOptions options;
  options.clock = clock;
  options.stop = stop;
  options.collect = [&rounds]() -> std::expected<void, std::string> {
    const int n = ++rounds;
    if (n == 1) return std::unexpected(std::string("lock poisoned"));
    if (n == 2) throw std::runtime_error("boom");
    return {};
  };
  spawn_shared_pool_actor(io.get_executor(), nullptr, options);
  run();
  EXPECT_EQ(rounds.load(), 0);  // nothing before the first period
  next_round();
  next_round();
  next_round();
  EXPECT_EQ(rounds.load(), 3);
  auto records = capture.records();
  std::vector<std::string> errors;
  for (const auto& r : records)
    if (r.level == ::ostrel::log::Level::Error && r.target == kSharedPoolTarget) errors.push_back(r.message);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to run shared pool garbage collection: lock poisoned");
  EXPECT_TRUE(errors[1].starts_with("Failed to run shared pool garbage collection: task failed")) << errors[1];

  stop.cancel();
  run();
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace ostrel::app::actors::shared_pool
