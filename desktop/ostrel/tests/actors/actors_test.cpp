// The local capture and playback actors of the main process with real children (this binary as
// their service, scripted by tests/actors/child_main.cpp, or the real capture service under a
// private Xvfb and PulseAudio), and the media actor on real folders. The test drives one
// io_context itself: every wait is for a real event (a socket, a child's exit, a message) or for
// the virtual clock that the test advances.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "../../../media/ostrel-capture/tests/pulse.hpp"
#include "../../../media/ostrel-capture/tests/xvfb.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "support.hpp"

namespace ostrel::app::actors {
namespace {

namespace fs = std::filesystem;
namespace cmd = store::cmd;
namespace lc = local_capture;
namespace pb = playback;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

class ActorTest : public ChildActorTest {
 public:
  void SetUp() override {
    open_manager("/tmp/ostrel-actors-XXXXXX");
    ::setenv("OSTREL_ACTOR_SPAWNS", (dir + "/spawns").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"OSTREL_ACTOR_PEER", "OSTREL_ACTOR_PLAYBACK", "OSTREL_ACTOR_SPAWNS"}) ::unsetenv(name);
    stop.cancel();
    manager.reset();
    drain_children([] { return !test_support::has_children(); });
    fs::remove_all(dir);
  }

  // The next command that `accept` takes; the others before it are kept in `seen`.
  store::GenericCommand next_command(const std::function<bool(const store::GenericCommand&)>& accept) {
    for (;;) {
      auto command = wait(commands.receiver.recv());
      if (!command) throw std::runtime_error("the command queue closed");
      seen.push_back(std::string(store::command_kind_name(command->kind)));
      if (accept(*command)) return std::move(*command);
    }
  }

  size_t spawns() const {
    std::ifstream in(dir + "/spawns");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  void add_project(const std::string& id) {
    auto guard = store->store->blocking_write();
    store::Project p;
    p.id = id;
    p.render_target.width = 640;
    p.render_target.height = 360;
    guard->root.projects[id] = p;
  }

  async::Channel<store::GenericCommand> commands{10000};
  store::StoreManagerHandle store = store::store_manager_new();
  std::vector<std::string> seen;
  log::Capture logs;
};

// ---- the local capture actor ---------------------------------------------------------------------

store::SourceSpec spec(std::string id) { return store::SourceSpec{std::move(id), std::nullopt}; }

class LocalCaptureActorTest : public ActorTest {
 public:
  void SetUp() override {
    ActorTest::SetUp();
    ::setenv("OSTREL_ACTOR_PEER", "1", 1);
    start();
  }
  void TearDown() override {
    if (handle) {
      handle->shutdown.request_stop();
      wait(handle->shutdown.wait_stopped());
      handle.reset();
      events.reset();
    }
    ActorTest::TearDown();
  }
  void start() {
    handle = lc::spawn_local_capture_actor(io.get_executor(), *manager, shared_pool::shared_pool_consumer_new(),
                                           commands.sender, store);
    events.emplace(*handle->subscribe());
  }
  void send(lc::LocalCaptureActorRequest request) { ASSERT_TRUE(wait(handle->requests.send(std::move(request)))); }
  // Every request before it has been handled once its level report has come back.
  void barrier() {
    service::LocalCaptureServiceMessage level{service::LocalCaptureServiceMessage::AudioLevelUpdate{"barrier", 0.5f, -20}};
    send({lc::request::ServiceMessage{std::move(level)}});
    until_event([](const lc::LocalCaptureActorEvent& e) {
      auto* l = std::get_if<lc::event::AudioLevel>(&e.value);
      return l && l->source == "barrier";
    });
  }
  // Takes events until `accept` takes one; counts the session ends and crashes on the way.
  void until_event(const std::function<bool(const lc::LocalCaptureActorEvent&)>& accept) {
    for (;;) {
      auto e = wait(events->recv());
      ASSERT_TRUE(e) << "the event channel lagged or closed";
      if (std::holds_alternative<lc::event::StatusCleared>(e->value)) ++ended;
      if (std::holds_alternative<lc::event::ServiceCrashed>(e->value)) ++crashed;
      if (const auto* s = std::get_if<lc::event::StatusUpdate>(&e->value)) {
        if (std::holds_alternative<lc::LocalCaptureStatus::Ready>(s->status.value)) ++readies;
      }
      if (accept(*e)) return;
    }
  }
  // The capture children the actor has started so far, as it logs each start before the session
  // it belongs to can do anything: unlike spawns(), which counts the children that have run.
  size_t children_started() const { return logs.count(Level::Info, "Spawning service 'local_capture'"); }
  static bool is_ready(const lc::LocalCaptureActorEvent& e) {
    const auto* s = std::get_if<lc::event::StatusUpdate>(&e.value);
    return s && std::holds_alternative<lc::LocalCaptureStatus::Ready>(s->status.value);
  }
  static bool is_cleared(const lc::LocalCaptureActorEvent& e) {
    return std::holds_alternative<lc::event::StatusCleared>(e.value);
  }
  // The sources that "capture.ready_sources.add" reported since the last "capture.reset", which
  // must come before them.
  std::vector<std::string> ready_after_reset(size_t count) {
    std::vector<std::string> out;
    next_command([](const store::GenericCommand& c) { return c.kind.is<cmd::CaptureReset>(); });
    while (out.size() < count) {
      auto c = next_command([](const store::GenericCommand& c) { return c.kind.is<cmd::CaptureReadySourcesAdd>(); });
      out.push_back(c.kind.get_if<cmd::CaptureReadySourcesAdd>()->source);
    }
    return out;
  }

  std::optional<lc::LocalCaptureActorHandle> handle;
  std::optional<async::BroadcastReceiver<lc::LocalCaptureActorEvent>> events;
  int ended = 0, crashed = 0, readies = 0;
};

TEST_F(LocalCaptureActorTest, SessionsAreReusedReplacedAndExpired) {
  // A preview starts a session; the store forgets the last session's state before the child's
  // first report reaches it.
  send({lc::request::StartPreview{{spec("a")}}});
  until_event(is_ready);
  EXPECT_EQ(ready_after_reset(1), std::vector<std::string>{"a"});
  // The same source again: the session serves it as it is.
  send({lc::request::StartPreview{{spec("a")}}});
  barrier();
  EXPECT_TRUE(logs.contains(Level::Debug, "Existing local capture session is compatible, preserving the current one"));
  EXPECT_EQ(spawns(), 1u);
  // Another source while idle: a new child replaces the old one; "a" is no longer previewed.
  send({lc::request::StartPreview{{spec("b")}}});
  until_event(is_ready);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(ready_after_reset(1), std::vector<std::string>{"b"});
  // Preparing more sources replaces it again and keeps the preview of "b", so it does not expire.
  send({lc::request::PrepareSources{{spec("b"), spec("c")}}});
  until_event(is_ready);
  EXPECT_EQ(ready_after_reset(2), (std::vector<std::string>{"b", "c"}));
  barrier();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(spawns(), 3u);
  // A subset is served by the session; ending the previews expires it.
  send({lc::request::PrepareSources{{spec("c")}}});
  send({lc::request::StopPreview{}});
  until_event(is_cleared);
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(spawns(), 3u);
  EXPECT_TRUE(logs.contains(Level::Debug, "Dropping expired local capture session"));
  // Without a session: stops only warn, and a restart has nothing to restart.
  send({lc::request::StopRecording{}});
  send({lc::request::Restart{}});
  barrier();
  EXPECT_TRUE(logs.contains(Level::Warn, "Requested to stop recording, but no session is running"));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle local capture preview actor request: Can't restart session "
                                          "after crash, no previous session found"));
  // A prepare that leaves nothing previewed ends the session it has just started. Its child is
  // counted where the actor starts it: ended at once, the child may not have run its first line
  // yet (the one that writes to the spawns file), and is killed unstarted when it has not exited
  // within the actor's limit.
  send({lc::request::PrepareSources{{spec("d")}}});
  until_event(is_cleared);
  EXPECT_EQ(children_started(), 4u);
  EXPECT_EQ(crashed, 0);
}

TEST_F(LocalCaptureActorTest, ARecordingIsNeverExpiredAndABusySessionIsKept) {
  lc::request::StartRecording start;
  start.sources = {spec("a")};
  start.context = {"p", "s", "t"};
  start.options.destination_ids = {{"a", "m1"}};
  start.options.destination_paths = {{"m1", dir + "/m1.mp4"}};
  send({start});
  until_event([](const lc::LocalCaptureActorEvent& e) {
    const auto* s = std::get_if<lc::event::StatusUpdate>(&e.value);
    return s && std::holds_alternative<lc::LocalCaptureStatus::Recording>(s->status.value);
  });
  barrier();
  // Nothing is previewed, yet the session that records stays.
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(logs.contains(Level::Debug, "Local capture session is busy, not dropping"));
  // A prepare of other sources and a restart both leave the take alone.
  send({lc::request::PrepareSources{{spec("z")}}});
  send({lc::request::Restart{}});
  barrier();
  EXPECT_EQ(spawns(), 1u);
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(logs.contains(Level::Error, "Can't terminate a busy session that is still going"));
  // Once the take has stopped, the idle session without previews expires with the next request.
  send({lc::request::StopRecording{}});
  until_event(is_ready);
  send({lc::request::StopPreview{}});
  until_event(is_cleared);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(crashed, 0);
}

TEST_F(LocalCaptureActorTest, ACrashOfTheChildIsReportedOnceAndAnEndedChildIsNot) {
  send({lc::request::StartPreview{{spec("crash")}}});
  until_event([](const lc::LocalCaptureActorEvent& e) { return std::holds_alternative<lc::event::ServiceCrashed>(e.value); });
  // The watcher saw the child's messages end before it looked at the exit.
  EXPECT_EQ(logs.count(Level::Debug, "Local capture preview service handle closed"), 1u);
  auto error = next_command([](const store::GenericCommand& c) { return c.kind.is<cmd::CaptureErrorsAdd>(); });
  const auto& added = error.kind.get_if<cmd::CaptureErrorsAdd>()->error;
  EXPECT_TRUE(added.category.is<store::CaptureErrorCategory::ServiceCrashed>());
  EXPECT_FALSE(added.source_id.has_value());
  // The dead session stays until a request replaces it; the child that replaces it and is ended
  // by the actor is no crash.
  send({lc::request::StartPreview{{spec("a")}}});
  until_event(is_ready);
  send({lc::request::StopPreview{}});
  until_event(is_cleared);
  send({lc::request::StartPreview{{spec("b")}}});
  until_event(is_ready);
  barrier();
  EXPECT_EQ(crashed, 1);
  EXPECT_EQ(logs.count(Level::Error, "Local capture preview service crashed"), 1u);
  // The child ended by the actor was watched to its end too; the last one still runs.
  run_until([&] { return logs.count(Level::Debug, "Local capture preview service handle closed") >= 2u; });
  EXPECT_EQ(logs.count(Level::Debug, "Local capture preview service handle closed"), 2u);
}

// A restart after the child crashed starts a child with the same sources, still previewed (so
// the new session does not expire).
TEST_F(LocalCaptureActorTest, ARestartAfterACrashCapturesAndPreviewsTheSameSources) {
  send({lc::request::StartPreview{{spec("a"), spec("crash")}}});
  until_event([](const lc::LocalCaptureActorEvent& e) { return std::holds_alternative<lc::event::ServiceCrashed>(e.value); });
  EXPECT_EQ(ready_after_reset(1), std::vector<std::string>{"a"});
  send({lc::request::Restart{}});
  until_event([](const lc::LocalCaptureActorEvent& e) { return std::holds_alternative<lc::event::ServiceCrashed>(e.value); });
  EXPECT_EQ(ready_after_reset(1), std::vector<std::string>{"a"});
  barrier();
  EXPECT_EQ(spawns(), 2u);
  EXPECT_EQ(crashed, 2);
  // The crashed session was ended without refusal; nothing expired.
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(logs.contains(Level::Debug, "Dropping expired local capture session"));
  EXPECT_EQ(logs.count(Level::Info, "Starting new local capture session (descriptor: SessionDescriptor { sources: "
                                    "[LocalCaptureSourceSpecRequest { source: \"a\", configuration: None }, "
                                    "LocalCaptureSourceSpecRequest { source: \"crash\", configuration: None }], "
                                    "previewed_sources: [LocalCaptureSourceSpecRequest { source: \"a\", configuration: "
                                    "None }, LocalCaptureSourceSpecRequest { source: \"crash\", configuration: None }], "
                                    "status: None })"),
            2u);
}

// A stop ends the loop before any request still queued, whether it came before the loop looked
// at its queues or while the loop was handling a report of the child (held here at the command
// queue, which the test keeps full): the report under way reaches the store, a queued preview or
// recording starts no session and no child. The rows are repeated, so that a loop that let a
// draw decide between the stop and its queues would be caught starting a session after the stop.
TEST_F(LocalCaptureActorTest, AStopLeavesTheQueuedRequestsUnhandled) {
  lc::request::StartRecording recording;
  recording.sources = {spec("a")};
  recording.context = {"p", "s", "t"};
  recording.options.destination_ids = {{"a", "m1"}};
  recording.options.destination_paths = {{"m1", dir + "/m1.mp4"}};
  struct Row {
    const char* label;
    lc::LocalCaptureActorRequest queued;
    bool while_handling;
  };
  const Row rows[] = {
      {"a preview, before the loop looks", {lc::request::StartPreview{{spec("a")}}}, false},
      {"a preview, while the loop handles a report", {lc::request::StartPreview{{spec("a")}}}, true},
      {"a recording, before the loop looks", {recording}, false},
      {"a recording, while the loop handles a report", {recording}, true},
  };
  auto ready_source = [](const store::GenericCommand& c) -> std::string {
    const auto* added = c.kind.get_if<cmd::CaptureReadySourcesAdd>();
    return added ? added->source : std::string(store::command_kind_name(c.kind));
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      async::Channel<store::GenericCommand> held_commands(2);
      auto actor = lc::spawn_local_capture_actor(io.get_executor(), *manager, shared_pool::shared_pool_consumer_new(),
                                                 held_commands.sender, store);
      const size_t spawned = logs.count(Level::Info, "Spawning service 'local_capture'");
      if (row.while_handling) {
        for (int i = 0; i < 2; ++i)
          ASSERT_TRUE(held_commands.sender.try_send(runtime::command_of(store::CommandKind(cmd::CaptureReadySourcesAdd{"filler"}))));
        service::LocalCaptureServiceMessage ready{service::LocalCaptureServiceMessage::SourceReady{"under way"}};
        ASSERT_TRUE(actor.requests.try_send({lc::request::ServiceMessage{std::move(ready)}}));
        // The loop takes the report and waits for room on the command queue.
        async::run_ready(io);
      }
      ASSERT_TRUE(actor.requests.try_send(row.queued));
      actor.shutdown.request_stop();
      std::vector<std::string> taken;
      while (auto c = held_commands.receiver.try_recv()) taken.push_back(ready_source(*c));
      wait(actor.shutdown.wait_stopped());
      while (auto c = held_commands.receiver.try_recv()) taken.push_back(ready_source(*c));
      EXPECT_EQ(logs.count(Level::Info, "Spawning service 'local_capture'"), spawned)
          << "a queued request started a session after the stop";
      EXPECT_EQ(taken, row.while_handling ? (std::vector<std::string>{"filler", "filler", "under way"})
                                          : std::vector<std::string>{});
      run_until([] { return !test_support::has_children(); });
    }
  }
}

// A real take through the real capture child: a private X display and PulseAudio server, the
// screen and the virtual microphone recorded to files, no preview at all.
TEST_F(ActorTest, ARealTakeThroughTheCaptureChild) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the real-time take is not run under ThreadSanitizer";
#endif
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  capture::testing::TonePlayer tone("ci_tone", 0.5f);
  std::string display;
  if (auto screens = capture::list_screen_sources()) {
    for (const auto& s : *screens) {
      if (s->kind() == capture::NativeSourceKind::Display) display = s->id();
    }
  }
  ASSERT_FALSE(display.empty());
  auto handle = lc::spawn_local_capture_actor(io.get_executor(), *manager, shared_pool::shared_pool_consumer_new(),
                                              commands.sender, store);
  auto events = *handle.subscribe();
  lc::request::StartRecording start;
  start.sources = {spec(display), spec("ci_mic")};
  start.context = {"p", "s", "t"};
  start.options.destination_ids = {{display, "screen"}, {"ci_mic", "mic"}};
  start.options.destination_paths = {{"screen", dir + "/screen.mov"}, {"mic", dir + "/mic.wav"}};
  ASSERT_TRUE(wait(handle.requests.send({start})));
  // The take runs until both media have reported their start offsets.
  std::set<std::string> started;
  std::vector<lc::MediaUpdate> finished;
  bool stop_sent = false;
  while (finished.empty()) {
    auto e = wait(events.recv());
    if (!e) continue;  // a lag of preview-rate events is fine here
    if (std::holds_alternative<lc::event::StatusCleared>(e->value)) FAIL() << "the recording session was ended";
    if (const auto* u = std::get_if<lc::event::MediaUpdates>(&e->value)) {
      for (const auto& m : u->updates) {
        if (m.offset) started.insert(m.media_id);
        if (m.duration) finished.push_back(m);
      }
    }
    if (started.size() == 2 && !stop_sent) {
      ASSERT_TRUE(wait(handle.requests.send({lc::request::StopRecording{}})));
      stop_sent = true;
    }
  }
  // The first command of the session is its reset.
  auto reset = next_command([](const store::GenericCommand&) { return true; });
  EXPECT_TRUE(reset.kind.is<cmd::CaptureReset>());
  for (const auto& m : finished) EXPECT_GT(*m.duration, 0.0) << m.media_id;
  for (const char* file : {"/screen.mov", "/mic.wav"}) {
    auto probed = decode::probe_media(dir + file);
    ASSERT_TRUE(probed) << file;
  }
  handle.shutdown.request_stop();
  wait(handle.shutdown.wait_stopped());
}

// ---- the playback actor ------------------------------------------------------------------------

class PlaybackActorTest : public ActorTest {
 public:
  void SetUp() override {
    ActorTest::SetUp();
    ::setenv("OSTREL_ACTOR_PEER", "1", 1);
    add_project("p");
    pb::PlaybackActorOptions options;
    options.clock = clock;
    options.hold = [this](::ostrel::task::TaskPriority, async::Duration) -> asio::awaitable<std::expected<void, ActorError>> {
      ++holds;
      co_return std::expected<void, ActorError>{};
    };
    options.frame_sink = [this](sample::VideoSamplePtr) { ++frames; };
    auto queue = window::WindowEventQueue::create();
    handle = pb::spawn_playback_actor(
        io.get_executor(), runtime::framebuffers_new(store::store_view_new(store), window::WindowHandle(queue), commands.sender),
        *manager, shared_pool::shared_pool_consumer_new(), store, commands.sender, task::TaskActorHandle{}, options);
  }
  void TearDown() override {
    handle.reset();
    async::advance_and_run(io, clock, 10s);
    ActorTest::TearDown();
  }
  void send(pb::PlaybackActorRequest r) { ASSERT_TRUE(wait(handle->requests.send(std::move(r)))); }
  cmd::PlaybackUpdate next_update(const std::function<bool(const cmd::PlaybackUpdate&)>& accept) {
    auto c = next_command([&](const store::GenericCommand& c) {
      const auto* u = c.kind.get_if<cmd::PlaybackUpdate>();
      return u && accept(*u);
    });
    return *c.kind.get_if<cmd::PlaybackUpdate>();
  }
  size_t creations() const { return logs.count(Level::Info, "Creating playback session for project p"); }

  async::VirtualClock clock;
  std::optional<pb::PlaybackActorHandle> handle;
  int holds = 0;
  size_t frames = 0;
};

TEST_F(PlaybackActorTest, AServiceThatKeepsCrashingIsRestartedWithAGrowingBackOff) {
  ::setenv("OSTREL_ACTOR_PLAYBACK", "crash", 1);
  send(pb::request::Register{"p"});
  const std::vector<int> delays_ms = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  std::map<int, size_t> announced;
  size_t round = 0;
  for (int delay : delays_ms) {
    const std::string line = "Restarting the playback service of project p in " + std::to_string(delay) + " ms";
    const size_t expected = ++announced[delay];
    ++round;
    run_until([&] { return logs.count(Level::Info, line) >= expected; });
    const size_t before = creations();
    // Nothing starts before the back-off has run out, and the actor keeps serving meanwhile.
    async::advance_and_run(io, clock, std::chrono::milliseconds(delay) - 1ms);
    send(pb::request::Seek{1.0});
    run_until([&] { return logs.count(Level::Warn, "Requested to seek a playback session, but no session is present") >= round; });
    EXPECT_EQ(creations(), before) << delay;
    async::advance_and_run(io, clock, 1ms);
    run_until([&] { return creations() == before + 1; });
  }
  // Only the registration held back the low-priority tasks; the restarts did not.
  EXPECT_EQ(holds, 1);
  // A restart asked for during a back-off starts the service at once.
  run_until([&] { return logs.count(Level::Info, "Restarting the playback service of project p in 60000 ms") >= 3; });
  const size_t before = creations();
  send(pb::request::Restart{});
  run_until([&] { return creations() == before + 1; });
  EXPECT_EQ(holds, 2);
}

TEST_F(PlaybackActorTest, AKilledServiceIsStartedAgainAtItsLastTime) {
  send(pb::request::Register{"p"});
  const auto first = next_update([](const cmd::PlaybackUpdate&) { return true; });
  const auto first_pid = pid_t(first.duration);
  send(pb::request::Seek{3.0});
  next_update([](const cmd::PlaybackUpdate& u) { return u.time == 3.0; });
  send(pb::request::Play{});
  const auto playing = next_update([](const cmd::PlaybackUpdate& u) { return u.status == store::PlaybackStatus::Playing; });
  EXPECT_EQ(playing.time, 4.5);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  run_until([&] { return logs.count(Level::Info, "Restarting the playback service of project p in 1000 ms") == 1; });
  async::advance_and_run(io, clock, 1s);
  // The new service is sought to where the old one was; it starts paused.
  const auto resumed = next_update([&](const cmd::PlaybackUpdate& u) { return pid_t(u.duration) != first_pid && u.time == 4.5; });
  EXPECT_EQ(resumed.status, store::PlaybackStatus::Paused);
  EXPECT_EQ(holds, 1);
  // Unregistering ends the service without a restart.
  send(pb::request::Unregister{"p"});
  send(pb::request::Play{});
  run_until([&] { return logs.contains(Level::Warn, "Requested to play a playback session, but no session is present"); });
  EXPECT_EQ(logs.count(Level::Info, "Restarting the playback service of project p"), 1u);
}

// A service that reports and then fails still makes the back-off grow; one that ran for a minute
// before it failed starts it again from 1 s. A project unregistered while its crashed service
// waits for the back-off is not started again.
TEST_F(PlaybackActorTest, TheBackOffStartsAgainOnlyAfterAServiceRanLong) {
  send(pb::request::Register{"p"});
  std::set<pid_t> pids;
  const auto from_new_child = [&] {
    const auto u = next_update([&](const cmd::PlaybackUpdate& u) { return !pids.contains(pid_t(u.duration)); });
    pids.insert(pid_t(u.duration));
  };
  from_new_child();
  const auto restarted_in = [&](int ms, size_t times) {
    const std::string line = "Restarting the playback service of project p in " + std::to_string(ms) + " ms";
    run_until([&] { return logs.count(Level::Info, line) == times; });
  };
  send(pb::request::Seek{99.0});  // the scripted service fails on this seek
  restarted_in(1000, 1);
  async::advance_and_run(io, clock, 1s);
  from_new_child();
  send(pb::request::Seek{99.0});
  restarted_in(2000, 1);
  async::advance_and_run(io, clock, 2s);
  from_new_child();
  // This one runs for a minute before it fails.
  async::advance_and_run(io, clock, 60s);
  send(pb::request::Seek{99.0});
  restarted_in(1000, 2);
  const size_t before = creations();
  send(pb::request::Unregister{"p"});
  async::advance_and_run(io, clock, 1s);
  run_until([&] { return logs.contains(Level::Debug, "Restart of the playback service of project p is no longer wanted"); });
  EXPECT_EQ(creations(), before);
  EXPECT_EQ(pids.size(), 3u);
  EXPECT_EQ(holds, 1);
}

// Play after the end seeks to 0 first; a registration that cannot be created keeps the current
// session, and one of the current project starts nothing.
TEST_F(PlaybackActorTest, PlayAfterTheEndStartsAgainAndAFailedRegistrationKeepsTheSession) {
  send(pb::request::Register{"p"});
  const auto first = next_update([](const cmd::PlaybackUpdate&) { return true; });
  const auto pid = pid_t(first.duration);
  send(pb::request::Seek{60.0});
  next_update([](const cmd::PlaybackUpdate& u) { return u.status == store::PlaybackStatus::End && u.time == 60.0; });
  send(pb::request::Play{});
  const auto sought = next_update([](const cmd::PlaybackUpdate&) { return true; });
  EXPECT_EQ(sought.time, 0.0);
  EXPECT_EQ(sought.status, store::PlaybackStatus::Paused);
  const auto playing = next_update([](const cmd::PlaybackUpdate&) { return true; });
  EXPECT_EQ(playing.status, store::PlaybackStatus::Playing);
  EXPECT_EQ(playing.time, 1.5);

  send(pb::request::Register{"nope"});
  run_until([&] { return logs.contains(Level::Error, "Failed to handle playback actor request: Project nope not found"); });
  send(pb::request::Register{"p"});
  send(pb::request::Seek{2.0});
  const auto kept = next_update([](const cmd::PlaybackUpdate& u) { return u.time == 2.0; });
  EXPECT_EQ(pid_t(kept.duration), pid);
  EXPECT_EQ(creations(), 1u);
  EXPECT_EQ(logs.count(Level::Info, "Registering project p to playback actor"), 2u);
}

using test_support::service_children;

// The real playback service renders a small project (a recording made with the ffmpeg tool):
// frames reach the frame sink, a seek is reported, and after a kill -9 mid-play the new service
// resumes at the last reported time.
TEST_F(PlaybackActorTest, TheRealServiceIsStartedAgainAtItsLastTimeAfterAKill) {
  ::unsetenv("OSTREL_ACTOR_PEER");
  ::setenv("OSTREL_AUDIO_HOST", "null", 1);
  const std::string screen = dir + "/screen.mp4";
  const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=red:s=160x90:r=30:d=4 "
                              "-c:v libx264 -pix_fmt yuv420p " + screen;
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    auto guard = store->store->blocking_write();
    store::Project project = store::project_new_default();
    project.id = "p";
    project.render_target.width = 320;
    project.render_target.height = 180;
    auto& media = project.medias["m"];
    media.id = "m";
    media.tracks = {store::MediaTrack::Video};
    media.location = screen;
    store::Scene& scene = project.scenes["s"];
    scene.id = "s";
    scene.seq.value = "O";
    store::Clip& clip = scene.takes["t"].clips["c"];
    scene.takes["t"].id = "t";
    clip.id = "c";
    clip.media = "m";
    clip.start_offset = 0;
    store::SceneTimelineSegmentKind::VideoClip video;
    video.scene_id = "s";
    video.take_id = "t";
    video.clip_id = "c";
    video.content_kind = store::VideoContentKind::Screen;
    auto& segment = scene.timeline.segments["v"];
    segment.id = "v";
    segment.start = 0;
    segment.duration = 4;
    segment.kind = video;
    guard->root.projects["p"] = std::move(project);
  }
  send(pb::request::Register{"p"});
  send(pb::request::Seek{1.0});
  next_update([](const cmd::PlaybackUpdate& u) { return std::abs(u.time - 1.0) < 0.05 && u.duration > 3.9; });
  run_until([&] { return frames > 0; });
  const auto children = service_children("playback");
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(::kill(children[0], SIGKILL), 0);
  run_until([&] { return logs.count(Level::Info, "Restarting the playback service of project p in 1000 ms") == 1; });
  async::advance_and_run(io, clock, 1s);
  run_until([&] { return creations() == 2; });
  const size_t before = frames;
  next_update([](const cmd::PlaybackUpdate& u) { return std::abs(u.time - 1.0) < 0.05 && u.duration > 3.9; });
  run_until([&] { return frames > before; });
  const auto again = service_children("playback");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], children[0]);
  ::unsetenv("OSTREL_AUDIO_HOST");
}

// ---- the media actor -----------------------------------------------------------------------------

class MediaActorTest : public ActorTest {
 public:
  async::VirtualClock clock;
};

TEST_F(MediaActorTest, MediaFilesAreFoundByIdAndOnlyInterruptedRecordingsAreRecovered) {
  const std::string medias = dir + "/medias";
  fs::create_directories(medias);
  const std::string ready = "11111111-1111-4111-8111-111111111111";
  const std::string interrupted = "22222222-2222-4222-8222-222222222222";
  const std::string recording = "33333333-3333-4333-8333-333333333333";
  const std::string missing = "44444444-4444-4444-8444-444444444444";
  const std::string escaping = "../outside";
  for (const std::string& name : {ready + ".wav", ready + ".mp4", ready + ".cursor", interrupted + ".mov",
                                  recording + ".mov"}) {
    std::ofstream(medias + "/" + name) << "x";
  }
  std::ofstream(dir + "/outside.mp4") << "x";
  {
    auto guard = store->store->blocking_write();
    store::Project p;
    p.id = "p";
    auto add = [&](const std::string& id, store::MediaStatus status) {
      store::Media m;
      m.id = id;
      m.status = std::move(status);
      p.medias[id] = m;
    };
    add(ready, store::MediaStatus::Ready{});
    add(interrupted, store::MediaStatus::Recording{});
    add(recording, store::MediaStatus::Recording{});
    add(missing, store::MediaStatus::Recording{});
    add(escaping, store::MediaStatus::Recording{});
    store::Clip clip;
    clip.id = "c";
    clip.media = recording;
    p.scenes["s"].id = "s";
    p.scenes["s"].takes["t"].clips["c"] = clip;
    guard->root.projects["p"] = p;
    guard->root.recorder.status = store::RecorderStatus::Recording{1.0};
    guard->root.recorder.active_target = store::RecorderTarget{"p", "s", {}};
    guard->root.recorder.active_take = "t";
  }
  async::Channel<recovery::RecoveryActorRequest> recoveries(32);
  auto handle = media::spawn_media_actor(io.get_executor(), store, task::TaskActorHandle{},
                                         recovery::RecoveryActorHandle{RequestSender<recovery::RecoveryActorRequest>(
                                             recovery::kActorName, recoveries.sender)},
                                         commands.sender, media::MediaActorOptions{clock});
  project::ProjectMetadata metadata{"p", dir, "P", medias};
  ASSERT_TRUE(wait(handle.resolve_project_medias(metadata)));
  auto batch = next_command([](const store::GenericCommand& c) { return c.kind.is<cmd::MediaBatchUpdate>(); });
  std::map<std::string, store::MediaBatchUpdate> by_id;
  for (const auto& u : batch.kind.get_if<cmd::MediaBatchUpdate>()->updates) by_id[u.media_id] = u;
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id[ready].location, medias + "/" + ready + ".mp4");
  EXPECT_EQ(by_id[ready].cursor_tracking_location, medias + "/" + ready + ".cursor");
  EXPECT_FALSE(by_id[ready].status.has_value());
  EXPECT_EQ(by_id[interrupted].location, medias + "/" + interrupted + ".mov");
  for (const std::string& id : {missing, escaping}) {
    EXPECT_FALSE(by_id[id].location.has_value()) << id;
    ASSERT_TRUE(by_id[id].status && by_id[id].status->is<store::MediaStatus::Error>()) << id;
  }
  // The command is applied by the test in place of the command actor; then the interrupted
  // recording, and only it, goes to recovery (not the take being recorded).
  {
    auto guard = store->store->blocking_write();
    for (const auto& [id, u] : by_id) guard->root.projects["p"].medias[id].location = u.location;
  }
  // The actor polls the store every 100 ms of its clock until the locations are there.
  std::optional<recovery::RecoveryActorRequest> request;
  run_until([&] {
    if (auto got = recoveries.receiver.try_recv()) request = std::move(*got);
    if (!request && clock.pending_timers() > 0) async::advance_and_run(io, clock, 100ms);
    return request.has_value();
  });
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<recovery::RecoverMedia>(request->value).media_id, interrupted);
  EXPECT_FALSE(recoveries.receiver.try_recv().has_value());
  // A project the store does not know, and a media folder that is a file.
  ASSERT_TRUE(wait(handle.resolve_project_medias(project::ProjectMetadata{"nope", dir, "N", medias})));
  ASSERT_TRUE(wait(handle.resolve_project_medias(project::ProjectMetadata{"p", dir, "P", dir + "/outside.mp4"})));
  run_until([&] { return logs.count(Level::Error, "Error resolving medias: ") >= 2; });
  EXPECT_TRUE(logs.contains(Level::Error, "Error resolving medias: Project not found for media resolution"));
  EXPECT_TRUE(logs.contains(Level::Error, "Error resolving medias: Medias folder not found in path: " + dir + "/outside.mp4"));
}

}  // namespace
}  // namespace ostrel::app::actors
