// The source detect actor with its real "source_detect" child (this binary in its service role,
// tests/actors/child_main.cpp) on a private Xvfb display and a private PulseAudio server: windows
// and a virtual microphone that come and go reach "sources.update"; hard refreshes; a child
// that is killed is started again after a back-off on the virtual clock. The test drives one
// io_context itself: every wait is for a real event (a socket, a child's exit, a command) or for
// the virtual clock that the test advances.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "../../../media/ostrel-capture/tests/pulse.hpp"
#include "../../../media/ostrel-capture/tests/xvfb.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"
#include "process/main/runtime/types.hpp"
#include "restarting_actor_support.hpp"

namespace ostrel::app::actors::source_detect {
namespace {

namespace cmd = store::cmd;
namespace svc = ::ostrel::service;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;
using capture_support::SourceStatus;

// ---- the mapping of one list ---------------------------------------------------------------------

svc::SourceMetadata metadata(std::string id, svc::SourceKind kind, svc::SourceStatus status, bool is_default,
                             std::optional<svc::SourceTransport> transport = std::nullopt) {
  svc::SourceMetadata m;
  m.id = std::move(id);
  m.name = "Name of " + m.id;
  m.kind = std::move(kind);
  m.status = status;
  m.is_default = is_default;
  m.transport = transport;
  return m;
}

const svc::SourceKind kCamera{svc::SourceKind::Camera{}};
const svc::SourceKind kMic{svc::SourceKind::Microphone{}};
const svc::SourceKind kSystem{svc::SourceKind::SystemSound{}};
const svc::SourceKind kDisplay{svc::SourceKind::Screen{false}};
const svc::SourceKind kWindow{svc::SourceKind::Screen{true}};

TEST(SourceDetectLists, ReportedSourcesBecomeStoreSourcesAndGoneWindowsRemovals) {
  using S = svc::SourceStatus;
  struct Row {
    svc::SourceMetadata reported;
    bool removed;
    bool is_default;
    std::string log;
  };
  auto camera = metadata("cam", kCamera, S::Connected, true, svc::SourceTransport::USB);
  camera.supported_configurations.push_back(
      svc::SupportedSourceConfiguration(svc::SupportedSourceConfiguration::Camera{{1280, 720}, 29.97f}));
  const std::vector<Row> rows = {
      {camera, false, true, "-> [Camera] (name=Name of cam, id=cam, status=Connected, default=true, transport=Some(USB))"},
      {metadata("mic", kMic, S::Disconnected, true), false, false,
       "-> [Microphone] (name=Name of mic, id=mic, status=Disconnected, default=true, transport=None)"},
      {metadata("sys", kSystem, S::Disconnected, false, svc::SourceTransport::Other), false, false,
       "-> [SystemSound] (name=Name of sys, id=sys, status=Disconnected, default=false, transport=Some(Other))"},
      {metadata("display", kDisplay, S::Disconnected, false, svc::SourceTransport::HDMI), false, false,
       "-> [Screen { is_window: false }] (name=Name of display, id=display, status=Disconnected, default=false, "
       "transport=Some(HDMI))"},
      {metadata("w-open", kWindow, S::Connected, true), false, true,
       "-> [Screen { is_window: true }] (name=Redacted, id=w-open, status=Connected, default=true, transport=None)"},
      {metadata("w-bound", kWindow, S::Disconnected, true), false, false,
       "-> [Screen { is_window: true }] (name=Redacted, id=w-bound, status=Disconnected, default=true, transport=None)"},
      {metadata("w-gone", kWindow, S::Disconnected, false, svc::SourceTransport::Bluetooth), true, false,
       "-> [Screen { is_window: true }] (name=Redacted, id=w-gone, status=Disconnected, default=false, "
       "transport=Some(Bluetooth))"},
  };
  std::vector<store::SourceUpdate> mapped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reported.id);
    EXPECT_EQ(source_log_line(row.reported), row.log);
    auto s = source_from_metadata(row.reported);
    EXPECT_EQ(s.id, row.reported.id);
    EXPECT_EQ(s.name, row.reported.name);
    EXPECT_EQ(s.is_default, row.is_default);
    EXPECT_EQ(s.status == SourceStatus::Connected, row.reported.status == S::Connected);
    EXPECT_EQ(s.transport.has_value(), row.reported.transport.has_value());
    mapped.push_back(std::move(s));
  }
  const auto& cam = mapped[0];
  EXPECT_EQ(cam.transport, capture_support::SourceTransport::USB);
  ASSERT_EQ(cam.supported_configurations.size(), 1u);
  const auto& config = std::get<capture_support::SupportedSourceConfiguration::Camera>(cam.supported_configurations[0].value);
  EXPECT_EQ(config.width, 1280);
  EXPECT_EQ(config.height, 720);
  EXPECT_EQ(config.framerate, double(29.97f));
  EXPECT_EQ(mapped[3].kind, capture_support::SourceKind(capture_support::SourceKind::Screen{false}));
  EXPECT_EQ(mapped[4].kind, capture_support::SourceKind(capture_support::SourceKind::Screen{true}));

  auto split = split_source_removals(mapped, {"w-bound", "cam"});
  EXPECT_EQ(split.removals, (std::vector<std::string>{"w-gone"}));
  std::vector<std::string> kept;
  for (const auto& s : split.sources) kept.push_back(s.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"cam", "mic", "sys", "display", "w-open", "w-bound"}));
  // Without any binding every disconnected window goes.
  EXPECT_EQ(split_source_removals(mapped, {}).removals, (std::vector<std::string>{"w-bound", "w-gone"}));
  EXPECT_TRUE(split_source_removals({}, {}).sources.empty());
}

// ---- the actor with its child --------------------------------------------------------------------

class SourceDetectActorTest : public RestartingActorTest<SourceDetectActorTest, SourceDetectActorHandle> {
 public:
  static constexpr std::string_view kKind = "source_detect";
  void SetUp() override { open_manager("/tmp/ostrel-detect-XXXXXX"); }

  // The source detect children of this process that still run (the display and sound servers are
  // children too, and are left out).
  static std::vector<pid_t> child_pids() { return test_support::running_children("source_detect"); }

  void start(std::string executable = "") {
    auto options = options_for<SourceDetectActorOptions>(std::move(executable));
    handle = spawn_source_detect_actor(io.get_executor(), *manager, commands.sender, store, options);
  }

  // The next "sources.update" that `accept` takes.
  cmd::SourcesUpdate next_update(const std::function<bool(const cmd::SourcesUpdate&)>& accept) {
    for (;;) {
      auto command = wait(commands.receiver.recv());
      if (!command) throw std::runtime_error("the command queue closed");
      EXPECT_FALSE(command->scope.has_value());
      const auto* update = command->kind.get_if<cmd::SourcesUpdate>();
      if (!update) continue;
      ++updates;
      if (update->hard_refresh == std::optional<bool>(true)) ++hard_refreshes;
      if (accept(*update)) return *update;
    }
  }
  static const store::SourceUpdate* find(const cmd::SourcesUpdate& u, const std::string& id) {
    for (const auto& s : u.sources) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }
  static bool removes(const cmd::SourcesUpdate& u, const std::string& id) {
    return std::find(u.removals.begin(), u.removals.end(), id) != u.removals.end();
  }
  store::StoreManagerHandle store = store::store_manager_new();
  size_t updates = 0, hard_refreshes = 0;
};

// Runs pactl against the private server and returns what it printed.
std::string pactl(const std::string& args) {
  std::string out;
  FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
  ::pclose(p);
  return out;
}

TEST_F(SourceDetectActorTest, WindowsAndMicrophonesThatComeAndGoReachTheStore) {
  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  start();
  // The first list of a child is a hard refresh with the display in it.
  auto first = next_update([](const auto&) { return true; });
  EXPECT_EQ(first.hard_refresh, std::optional<bool>(true));
  ASSERT_TRUE(find(first, "global://"));

  // Two windows and a virtual microphone appear (in one list or several: every list is whole).
  capture::testing::Painter painter;
  const auto bound_window = painter.window(10, 10, 200, 100, 0x336699, "Editor");
  const auto free_window = painter.window(40, 40, 120, 80, 0x993366, "Terminal");
  const std::string bound = std::to_string(bound_window), free = std::to_string(free_window);
  const std::string mic = "ostrel_detect_mic";
  const std::string index = pactl("load-module module-null-source source_name=" + mic + " description=DetectMic");
  ASSERT_FALSE(index.empty()) << "pactl could not load a null source";
  auto opened = next_update([&](const auto& u) { return find(u, bound) && find(u, free) && find(u, mic); });
  EXPECT_EQ(opened.hard_refresh, std::optional<bool>(false));
  EXPECT_EQ(find(opened, bound)->name, "Editor");
  EXPECT_EQ(find(opened, bound)->status, SourceStatus::Connected);
  EXPECT_EQ(find(opened, bound)->kind, capture_support::SourceKind(capture_support::SourceKind::Screen{true}));
  EXPECT_EQ(find(opened, mic)->kind, capture_support::SourceKind(capture_support::SourceKind::Microphone{}));
  EXPECT_EQ(find(opened, mic)->name, "DetectMic");
  EXPECT_EQ(find(opened, mic)->status, SourceStatus::Connected);
  // Window titles never reach the log; other names do.
  EXPECT_TRUE(logs.contains(Level::Info, "-> [Screen { is_window: true }] (name=Redacted, id=" + bound));
  EXPECT_FALSE(logs.contains(Level::Info, "name=Editor"));
  EXPECT_TRUE(logs.contains(Level::Info, "-> [Microphone] (name=DetectMic, id=" + mic + ", status=Connected"));

  // A project records the first window. Closed, it stays (disconnected); the other one goes; the
  // microphone that disappears is reported disconnected, never removed.
  {
    auto guard = store->store->blocking_write();
    store::ProjectSource source;
    source.id = "ps";
    source.kind = capture_support::SourceKind(capture_support::SourceKind::Screen{true});
    source.binded_source = bound;
    guard->root.projects["p"].id = "p";
    guard->root.projects["p"].sources["ps"] = source;
  }
  painter.destroy(bound_window);
  painter.destroy(free_window);
  ASSERT_TRUE(pulse->unload_module(std::stoi(index)));
  bool free_removed = false, bound_kept = false, mic_gone = false;
  next_update([&](const auto& u) {
    EXPECT_FALSE(removes(u, bound));
    EXPECT_FALSE(removes(u, mic));
    if (removes(u, free)) {
      free_removed = true;
      EXPECT_FALSE(find(u, free));
      const auto* b = find(u, bound);
      bound_kept = b && b->status == SourceStatus::Disconnected && !b->is_default;
    }
    if (const auto* m = find(u, mic); m && m->status == SourceStatus::Disconnected) {
      mic_gone = true;
      EXPECT_FALSE(m->is_default);
    }
    return free_removed && mic_gone;
  });
  EXPECT_TRUE(bound_kept);
  EXPECT_EQ(hard_refreshes, 1u);
}

TEST_F(SourceDetectActorTest, AHardRefreshReplacesTheChildAndMarksItsFirstList) {
  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  start();
  next_update([](const auto& u) { return u.hard_refresh == std::optional<bool>(true); });
  ASSERT_EQ(child_pids().size(), 1u);
  const pid_t old_child = child_pids()[0];
  ASSERT_TRUE(wait(handle->request_hard_refresh()));
  auto refreshed = next_update([](const auto& u) { return u.hard_refresh == std::optional<bool>(true); });
  ASSERT_TRUE(find(refreshed, "global://"));
  EXPECT_TRUE(logs.contains(Level::Info, "Hard-refreshing source detect service"));
  EXPECT_EQ(spawns(), 2u);
  // The old child is ended; the new one keeps reporting, no longer as a hard refresh.
  run_until([&] {
    async::advance_and_run(io, clock, 100ms);
    const auto pids = child_pids();
    return std::find(pids.begin(), pids.end(), old_child) == pids.end();
  });
  capture::testing::Painter painter;
  const std::string window = std::to_string(painter.window(10, 10, 50, 50, 0x123456, "Later"));
  auto later = next_update([&](const auto& u) { return find(u, window) != nullptr; });
  EXPECT_EQ(later.hard_refresh, std::optional<bool>(false));
  EXPECT_EQ(hard_refreshes, 2u);
}

TEST_F(SourceDetectActorTest, AKilledChildIsStartedAgainAfterAGrowingBackOff) {
  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  start();
  next_update([](const auto&) { return true; });
  const std::vector<int> delays_ms = {1000, 2000, 4000};
  for (size_t round = 0; round < delays_ms.size(); ++round) {
    const int delay = delays_ms[round];
    SCOPED_TRACE(delay);
    const auto pids = child_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    const std::string line = "Restarting the source detect service in " + std::to_string(delay) + " ms";
    run_until([&] { return logs.count(Level::Info, line) == 1; });
    EXPECT_EQ(spawns(), round + 1);
    // Nothing starts before the back-off has run out, and the actor keeps serving meanwhile.
    async::advance_and_run(io, clock, std::chrono::milliseconds(delay) - 1ms);
    EXPECT_EQ(spawns(), round + 1);
    async::advance_and_run(io, clock, 1ms);
    run_until([&] { return spawns() == round + 2; });
    auto update = next_update([](const auto&) { return true; });
    EXPECT_EQ(update.hard_refresh, std::optional<bool>(true));
    EXPECT_TRUE(find(update, "global://"));
  }
  // A child that ran for the longest delay starts the back-off from the beginning.
  async::advance_and_run(io, clock, kLongestRestartDelay);
  ASSERT_EQ(::kill(child_pids().at(0), SIGKILL), 0);
  run_until([&] { return logs.count(Level::Info, "Restarting the source detect service in 1000 ms") == 2; });
}

// A list being handed on when the command queue closes: after the stop, part of the end (the
// child ended in order before the stop is reported); without it, the actor's failure.
TEST_F(SourceDetectActorTest, AQueueClosedAfterTheStopEndsTheActorAndItsChildInOrder) {
  OSTREL_AUDIO_START_PULSE(pulse);
  OSTREL_START_XVFB(xvfb);
  expect_a_queue_closed_after_the_stop_to_end_the_actor_and_its_child_in_order(
      runtime::command_of(store::CommandKind(cmd::SourcesUpdate{})), "Sources updated:",
      "Failed to initialize source detect actor: Failed to send sources update command: channel closed");
}

TEST_F(SourceDetectActorTest, AChildThatCannotStartEndsTheActor) {
  start(dir + "/no-such-program");
  run_until([&] { return logs.contains(Level::Error, "Failed to initialize source detect actor: "); });
  auto refresh = wait(handle->request_hard_refresh());
  ASSERT_FALSE(refresh.has_value());
  EXPECT_FALSE(commands.receiver.try_recv().has_value());
}

}  // namespace
}  // namespace ostrel::app::actors::source_detect
