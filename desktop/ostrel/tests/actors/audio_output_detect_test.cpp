// The audio output detect actor with its real "audio_output_detect" child (this binary in its
// service role, tests/actors/child_main.cpp) on a private PulseAudio server: null sinks that come
// and go reach "app.audio_output_devices.update"; a child that is killed, or cannot be started,
// is started again after a back-off on the virtual clock. The test drives one io_context itself:
// every wait is for a real event (a socket, a child's exit, a command, a log record) or for the
// virtual clock that the test advances.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "../../../media/ostrel-audio-host/tests/pulse_server.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/service_restart.hpp"
#include "process/main/runtime/types.hpp"
#include "restarting_actor_support.hpp"

namespace ostrel::app::actors::audio_output_detect {
namespace {

namespace cmd = store::cmd;
namespace svc = ::ostrel::service;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

// ---- the mapping of one list and the back-off ----------------------------------------------------

TEST(AudioOutputDetectLists, EveryReportedDeviceBecomesAStoreRecordInItsOrder) {
  struct Row {
    svc::AudioOutputDevice reported;
    std::string log;
  };
  const std::vector<Row> rows = {
      {{"alsa_output.pci", "Built-in Audio", true}, "-> (id=alsa_output.pci, name=Built-in Audio, is_default=true)"},
      {{"hdmi", "HDMI (2)", false}, "-> (id=hdmi, name=HDMI (2), is_default=false)"},
      {{"", "", false}, "-> (id=, name=, is_default=false)"},
  };
  std::vector<svc::AudioOutputDevice> reported;
  for (const auto& row : rows) {
    EXPECT_EQ(device_log_line(row.reported), row.log);
    reported.push_back(row.reported);
  }
  const auto mapped = store_devices_of(reported);
  ASSERT_EQ(mapped.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(mapped[i].id, rows[i].reported.id);
    EXPECT_EQ(mapped[i].name, rows[i].reported.name);
    EXPECT_EQ(mapped[i].is_default, rows[i].reported.is_default);
  }
  EXPECT_TRUE(store_devices_of({}).empty());
}

TEST(ServiceRestartBackoff, DoublesUpToAMinuteAndStartsAgainAfterALongRun) {
  ServiceRestartBackoff backoff;
  async::TimePoint now{};
  backoff.child_started(now);
  std::vector<long> delays;
  for (int i = 0; i < 8; ++i) {
    auto restart = i % 2 == 0 ? backoff.child_ended(now) : backoff.start_failed();
    EXPECT_TRUE(backoff.is_pending(restart.attempt));
    delays.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(restart.delay).count()));
  }
  EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60}));
  // A start clears the awaited restart; a child that ran for a minute begins the count again.
  auto old = backoff.child_ended(now);
  backoff.child_started(now);
  EXPECT_FALSE(backoff.is_pending(old.attempt));
  EXPECT_EQ(backoff.child_ended(now + 59s).delay, async::Duration(60s));
  backoff.child_started(now);
  EXPECT_EQ(backoff.child_ended(now + 60s).delay, async::Duration(1s));
}

// ---- the actor with its child --------------------------------------------------------------------

class AudioOutputDetectActorTest
    : public RestartingActorTest<AudioOutputDetectActorTest, AudioOutputDetectActorHandle> {
 public:
  static constexpr std::string_view kKind = "audio_output_detect";
  void SetUp() override {
    ::unsetenv("OSTREL_AUDIO_HOST");
    open_manager("/tmp/ostrel-outputs-XXXXXX");
  }

  static std::vector<pid_t> child_pids() { return test_support::service_children("audio_output_detect"); }

  void start(std::string executable = "") {
    auto options = options_for<AudioOutputDetectActorOptions>(std::move(executable));
    handle = spawn_audio_output_detect_actor(io.get_executor(), *manager, commands.sender, options);
  }

  using Devices = std::vector<store::AudioOutputDevice>;
  // The next "app.audio_output_devices.update" that `accept` takes. The child also rescans on
  // its own timer, so a change may arrive in more than one list.
  Devices next_update(const std::function<bool(const Devices&)>& accept = {}) {
    for (;;) {
      auto command = wait(commands.receiver.recv());
      if (!command) throw std::runtime_error("the command queue closed");
      EXPECT_FALSE(command->scope.has_value());
      EXPECT_FALSE(command->transaction.has_value());
      const auto* update = command->kind.get_if<cmd::AppAudioOutputDevicesUpdate>();
      if (!update) throw std::runtime_error("another command than the device list");
      ++lists;
      if (!accept || accept(update->devices)) return update->devices;
    }
  }
  static const store::AudioOutputDevice* find(const std::vector<store::AudioOutputDevice>& devices,
                                              const std::string& id) {
    for (const auto& d : devices) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
  size_t lists = 0;
};

TEST_F(AudioOutputDetectActorTest, NullSinksThatComeAndGoReachTheStore) {
  OSTREL_AUDIO_START_PULSE(pulse);
  start();
  // The first list of the child, whatever the server has.
  const auto first = next_update();
  EXPECT_FALSE(find(first, "ostrel_out_a"));
  EXPECT_TRUE(logs.contains(Level::Info, "Audio output devices updated:"));

  // Two sinks appear, the second the default: a refresh brings them.
  ASSERT_TRUE(pulse->load_null_sink("ostrel_out_a", "OutA"));
  const auto b = pulse->load_null_sink("ostrel_out_b", "OutB");
  ASSERT_TRUE(b);
  ASSERT_TRUE(pulse->set_default_sink("ostrel_out_b"));
  ASSERT_TRUE(wait(handle->refresh()));
  const auto both = next_update([](const Devices& d) {
    return find(d, "ostrel_out_a") && find(d, "ostrel_out_b") && find(d, "ostrel_out_b")->is_default;
  });
  EXPECT_EQ(find(both, "ostrel_out_a")->name, "OutA");
  EXPECT_FALSE(find(both, "ostrel_out_a")->is_default);
  EXPECT_EQ(find(both, "ostrel_out_b")->name, "OutB");
  EXPECT_TRUE(find(both, "ostrel_out_b")->is_default);
  EXPECT_TRUE(logs.contains(Level::Info, "-> (id=ostrel_out_b, name=OutB, is_default=true)"));
  EXPECT_TRUE(logs.contains(Level::Info, "-> (id=ostrel_out_a, name=OutA, is_default=false)"));

  // A refresh that finds no change sends nothing: the next list is the one after the sink goes
  // (requests and rescans are served in order), whichever rescan saw it first.
  const size_t before = lists;
  ASSERT_TRUE(wait(handle->refresh()));
  ASSERT_TRUE(pulse->unload_module(*b));
  ASSERT_TRUE(wait(handle->refresh()));
  const auto gone = next_update();
  EXPECT_EQ(lists, before + 1);
  EXPECT_FALSE(find(gone, "ostrel_out_b"));
  ASSERT_TRUE(find(gone, "ostrel_out_a"));
  EXPECT_EQ(logs.count(Level::Info, "Refreshing audio output detect service"), 3u);
  EXPECT_EQ(spawns(), 1u);
}

TEST_F(AudioOutputDetectActorTest, AKilledChildIsStartedAgainAfterAGrowingBackOff) {
  OSTREL_AUDIO_START_PULSE(pulse);
  ASSERT_TRUE(pulse->load_null_sink("ostrel_out_kept", "Kept"));
  start();
  ASSERT_TRUE(find(next_update(), "ostrel_out_kept"));
  const std::vector<int> delays_ms = {1000, 2000};
  for (size_t round = 0; round < delays_ms.size(); ++round) {
    const int delay = delays_ms[round];
    SCOPED_TRACE(delay);
    const auto pids = child_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    const std::string line = "Restarting the audio output detect service in " + std::to_string(delay) + " ms";
    run_until([&] { return logs.count(Level::Info, line) == 1; });
    EXPECT_TRUE(logs.contains(Level::Warn, "Audio output detect service ended"));
    // Without a child a refresh is served and does nothing; the actor does not end.
    ASSERT_TRUE(wait(handle->refresh()));
    EXPECT_EQ(spawns(), round + 1);
    async::advance_and_run(io, clock, std::chrono::milliseconds(delay) - 1ms);
    EXPECT_EQ(spawns(), round + 1);
    async::advance_and_run(io, clock, 1ms);
    run_until([&] { return spawns() == round + 2; });
    // The new child reports its whole list again.
    ASSERT_TRUE(find(next_update(), "ostrel_out_kept"));
  }
  EXPECT_FALSE(logs.contains(Level::Error, "Failed to initialize audio output detect actor"));
}

// A list being handed on when the command queue closes: after the stop, part of the end (the
// child ended in order before the stop is reported); without it, the actor's failure.
TEST_F(AudioOutputDetectActorTest, AQueueClosedAfterTheStopEndsTheActorAndItsChildInOrder) {
  OSTREL_AUDIO_START_PULSE(pulse);
  expect_a_queue_closed_after_the_stop_to_end_the_actor_and_its_child_in_order(
      runtime::command_of(store::CommandKind(cmd::AppAudioOutputDevicesUpdate{})), "Audio output devices updated:",
      "Failed to initialize audio output detect actor: Failed to send audio output devices update command: "
      "channel closed");
}

TEST_F(AudioOutputDetectActorTest, AChildThatCannotStartIsTriedAgainAndTheActorGoesOn) {
  start(dir + "/no-such-program");
  run_until([&] { return logs.contains(Level::Info, "Restarting the audio output detect service in 1000 ms"); });
  EXPECT_EQ(logs.count(Level::Error, "Failed to initialize audio output detect actor: "), 1u);
  ASSERT_TRUE(wait(handle->refresh()));
  async::advance_and_run(io, clock, 1s);
  run_until([&] { return logs.contains(Level::Info, "Restarting the audio output detect service in 2000 ms"); });
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to restart audio output detect service: "));
  // Reported once, at the first start only.
  EXPECT_EQ(logs.count(Level::Error, "Failed to initialize audio output detect actor: "), 1u);
  EXPECT_FALSE(commands.receiver.try_recv().has_value());
}

}  // namespace
}  // namespace ostrel::app::actors::audio_output_detect
