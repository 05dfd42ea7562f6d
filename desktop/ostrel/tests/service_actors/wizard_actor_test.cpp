// The first-run wizard decision, and the wizard actor's wait for the store on the virtual clock.
#include <gtest/gtest.h>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/wizard/wizard_actor.hpp"

namespace ostrel::app::actors::wizard {
namespace {

using namespace std::chrono_literals;
using store::PermissionStatus;
// Tests the wizard decision as a plain function over a table, then the actor that applies it to a
// store. The actor tests share one pattern: spawn the actor, run the io context until it waits,
// write permissions and activity into the store, advance the virtual clock, and look at the queued
// commands, the captured log and the pending timers. The order counts, since the actor sees a
// change only when the clock moves after the write. The last test repeats this with the stop token
// and a closed queue, to tell a failure during shutdown from one while running.
constexpr auto G = PermissionStatus::Granted, D = PermissionStatus::Denied, F = PermissionStatus::Deferred;

// Gives the five permissions one status, so a case can change a single field and the result
// depends on that field alone. The loaded flag is set because the actor does not decide on a store
// that is still unloaded.
store::Permissions all(PermissionStatus s) {
  store::Permissions p;
  p.loaded = true;
  p.has_camera_permission = p.has_microphone_permission = p.has_accessibility_permission =
      p.has_screen_capture_permission = p.has_system_sound_permission = s;
  return p;
}
// Leaves the skip flags at their defaults, which count as not skipped: a denied permission with
// this activity needs the wizard until a case sets the matching flag.
store::Activity started(bool clicked = true) {
  store::Activity a;
  a.loaded = true;
  a.has_clicked_get_started = clicked;
  return a;
}

TEST(WizardDecision, AStepIsMissingWithoutGetStartedOrForADeniedPermissionNotSkipped) {
  struct Row {
    const char* rule;
    store::Permissions permissions;
    store::Activity activity;
    bool needed;
  };
  // The record is taken by value, so a row changes its own copy and the rows stay independent of
  // each other.
  auto with = [](store::Permissions p, auto change) { change(p); return p; };
  auto skipped = [](store::Activity a, auto change) { change(a); return a; };
  const Row rows[] = {
      {"never clicked get started, all granted", all(G), started(false), true},
      {"all granted", all(G), started(), false},
      {"all deferred", all(F), started(), false},
      {"granted and deferred, no skips needed", with(all(G), [](auto& p) { p.has_camera_permission = F; }), started(), false},
      {"denied camera, not skipped", with(all(G), [](auto& p) { p.has_camera_permission = D; }), started(), true},
      {"denied camera, skipped", with(all(G), [](auto& p) { p.has_camera_permission = D; }),
       skipped(started(), [](auto& a) { a.has_skipped_camera_permissions = true; }), false},
      {"denied screen pairs with screen recording skip", with(all(G), [](auto& p) { p.has_screen_capture_permission = D; }),
       skipped(started(), [](auto& a) { a.has_skipped_screen_recording_permissions = true; }), false},
      {"a skip of another permission does not count", with(all(G), [](auto& p) { p.has_microphone_permission = D; }),
       skipped(started(), [](auto& a) { a.has_skipped_camera_permissions = true; }), true},
      {"denied system sound, skipped", with(all(G), [](auto& p) { p.has_system_sound_permission = D; }),
       skipped(started(), [](auto& a) { a.has_skipped_system_sound_permissions = true; }), false},
      {"all denied, all skipped", all(D), skipped(started(), [](auto& a) {
         a.has_skipped_camera_permissions = a.has_skipped_microphone_permissions = a.has_skipped_accessibility_permissions =
             a.has_skipped_screen_recording_permissions = a.has_skipped_system_sound_permissions = true;
       }), false},
  };
  // EXPECT rather than ASSERT lets the later rows run after a mismatch, and the rule text tells
  // which row failed.
  for (const auto& row : rows) EXPECT_EQ(wizard_needed(row.permissions, row.activity), row.needed) << row.rule;
}

class WizardActor : public async::testing::IoTest {
 protected:
  void load(store::Permissions p, store::Activity a) {
    // The values come in as parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while captures live in the lambda object and are gone if that dies before the
    // coroutine resumes.
    auto change = [](store::StoreManagerHandle m, store::Permissions p, store::Activity a) -> asio::awaitable<void> {
      // The guard lives until the coroutine ends, so permissions and activity change under one
      // write and no reader under the store's lock sees one without the other.
      auto held = co_await m->store->write();
      held->root.app.permissions = p;
      held->root.app.activity = a;
    };
    async::testing::run_to_end(io, change(manager, std::move(p), std::move(a)));
  }
  // Empties the queue without waiting. A second call therefore returns only what was sent since
  // the first, which is how the tests show that nothing was sent again.
  std::vector<store::GenericCommand> sent() {
    std::vector<store::GenericCommand> out;
    while (auto c = commands.receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Runs the actor up to its first wait before a test moves the clock. A store loaded before this
  // call is decided here, with no time passing.
  void start() {
    spawn_wizard_actor(io.get_executor(), manager, commands.sender, WizardActorOptions{clock});
    run();
  }

  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{8};
  // Time moves only when a test advances it, and a count of zero pending timers shows that the
  // actor no longer waits.
  async::VirtualClock clock;
  ::ostrel::log::Capture capture;
};

TEST_F(WizardActor, OpensTheWizardOnceTheStoreHasLoadedAndAStepIsMissing) {
  start();
  async::advance_and_run(io, clock, 300ms);
  EXPECT_TRUE(sent().empty());  // not loaded yet
  load(all(D), started());
  // The store was filled at 300 ms of virtual time, and the write itself does not wake the actor;
  // its next look must fall within these 100 ms.
  async::advance_and_run(io, clock, 100ms);
  auto out = sent();
  // Stops the test here on a wrong count, because the next line indexes the first element.
  ASSERT_EQ(out.size(), 1u);
  const auto* open = out[0].kind.get_if<store::cmd::AppWizardDialogOpen>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->dialog, store::WizardDialog{});
  EXPECT_FALSE(out[0].scope.has_value());
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Info, "Detected missing wizard step, opening wizard dialog"));
  // Goes well past the 5 s limit of the wait, so a wait left running would show as a second
  // command, a log line or a timer.
  async::advance_and_run(io, clock, 10s);
  EXPECT_TRUE(sent().empty());  // once only
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(WizardActor, NothingIsOpenedWhenNoStepIsMissingOrTheStoreNeverLoads) {
  load(all(G), started());
  start();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(clock.pending_timers(), 0u);  // decided at the first look and ended

  // A fresh store is not loaded, so this second actor has to wait. The first has ended, so the
  // shared channel, clock and log now show this one's doings alone.
  auto other = store::store_manager_new();
  spawn_wizard_actor(io.get_executor(), other, commands.sender, WizardActorOptions{clock});
  run();
  // Brackets the limit: no failure at 4900 ms, and the time-out once another 100 ms make it 5000
  // ms.
  async::advance_and_run(io, clock, 4900ms);
  EXPECT_FALSE(capture.contains(::ostrel::log::Level::Error, "Failed to initialize wizard actor"));
  async::advance_and_run(io, clock, 100ms);
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Error,
                               "Failed to initialize wizard actor: Unable to wait for condition, timed out"));
  EXPECT_TRUE(sent().empty());
}

// The decision fails when the store never loads or the command queue has closed. After the
// stop (the main process's end, which takes the store's loaders and the command actor away) that
// is a debug line; without the stop it is an error.
TEST_F(WizardActor, AFailedDecisionIsAnErrorOnlyBeforeTheStop) {
  struct Row {
    const char* name;
    bool stopped;
    bool loads;  // else the store never loads and the wait times out
    ::ostrel::log::Level level;
    const char* line;
  };
  using L = ::ostrel::log::Level;
  const Row rows[] = {
      {"queue closed after the stop", true, true, L::Debug, "The wizard decision ended with the shutdown: channel closed"},
      {"time-out after the stop", true, false, L::Debug,
       "The wizard decision ended with the shutdown: Unable to wait for condition, timed out"},
      {"queue closed while running", false, true, L::Error, "Failed to initialize wizard actor: channel closed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::ostrel::log::Capture seen;
    // Store, queue and stop token are new for each row, since a closed queue or a cancelled token
    // cannot be carried into the next case.
    auto store = store::store_manager_new();
    async::Channel<store::GenericCommand> queue{8};
    async::CancellationToken stop;
    spawn_wizard_actor(io.get_executor(), store, queue.sender, WizardActorOptions{clock, stop});
    // The actor must already be waiting when the stop comes. The time-out row then shows that the
    // stop changes the level of the log line and does not cut the wait short.
    run();
    if (row.stopped) stop.cancel();
    // Closed in the time-out row too, where it plays no part: the wait fails before there is a
    // command to send.
    queue.receiver.close();
    if (row.loads) {
      auto change = [](store::StoreManagerHandle m) -> asio::awaitable<void> {
        auto held = co_await m->store->write();
        // Denied with nothing skipped makes the wizard needed, so the actor tries to send and
        // meets the closed queue. With everything granted it would end without sending, and no
        // failure would be logged.
        held->root.app.permissions = all(D);
        held->root.app.activity = started();
      };
      async::testing::run_to_end(io, change(store));
    }
    // Long enough for both kinds of row: a loaded store is noticed on the way, an unloaded one
    // reaches the limit.
    async::advance_and_run(io, clock, kStoreWait);
    EXPECT_TRUE(seen.contains(row.level, row.line));
    if (row.level != L::Error) {
      EXPECT_EQ(seen.count(L::Error, ""), 0u);
    }
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
}

}  // namespace
}  // namespace ostrel::app::actors::wizard
