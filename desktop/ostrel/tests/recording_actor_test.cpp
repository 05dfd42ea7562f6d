// The recording actor with scripted fakes behind the local capture, dialog, recovery and sound
// effect handles, a virtual clock for the countdown, and the store it reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"

namespace ostrel::app::actors::recording {
namespace {

namespace cmd = store::cmd;
namespace lc = local_capture;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

// Runs the recording actor on one io context with a virtual clock, with channels and a scripted
// dialog function in place of the other actors. Calls on the handle, capture events and direct
// store edits go in; the commands the actor sends come out through the queue, where a coroutine
// notes them for the tests to compare. Those commands are not applied to the store, so a test that
// needs a recorder status sets it itself. Nothing moves until the context is run, so a test can
// queue several inputs before the actor sees the first.
struct Harness {
  Harness() {
    // The actor's countdown is timed by this clock, so its seconds pass only when a test advances
    // it.
    options.clock = clock;
    lc::LocalCaptureActorHandle capture{RequestSender<lc::LocalCaptureActorRequest>(lc::kActorName, capture_requests.sender)};
    capture.events = events.sender;
    dialog::DialogActorHandle dialogs{true, store::store_view_new(manager),
                                      std::make_shared<async::AsyncMutex<std::monostate>>(),
                                      [this](dialog::MessageDialogParams d) -> asio::awaitable<std::expected<dialog::DialogAnswer, ActorError>> {
                                        // The lambda holds a pointer to this harness, so a harness
                                        // must stay where it was built. It reads the answer at the
                                        // moment a dialog opens, which lets a test change the
                                        // answer between two dialogs.
                                        shown.push_back(std::move(d));
                                        co_return answer;
                                      }};
    handle = spawn_recording_actor(io.get_executor(), queue.sender, std::move(capture), std::move(dialogs), manager,
                                   recovery::RecoveryActorHandle{RequestSender<recovery::RecoveryActorRequest>(
                                       recovery::kActorName, recoveries.sender)},
                                   sound_effect::SoundEffectActorHandle{RequestSender<sound_effect::SoundEffectActorRequest>(
                                       sound_effect::kActorName, sounds.sender)},
                                   options);
    // The coroutine is only queued here; it takes its first command when a test first runs the
    // context.
    async::spawn_detached(io, note_commands());
  }

  // Ends the actor (its queue closes with the last handle), the countdowns and the noting.
  ~Harness() {
    handle = RecordingActorHandle{};
    // An hour is far more than the three seconds of a countdown, so one that a test left sleeping
    // wakes and ends here, while the members it uses still exist.
    async::advance_and_run(io, clock, std::chrono::hours(1));
    // Cancelled after the clock has moved, so that commands sent by the ending countdown are still
    // drained. The run that follows lets the noting coroutine see the cancellation and return.
    stop.cancel();
    async::run_ready(io);
  }

  asio::awaitable<void> note_commands() {
    for (;;) {
      // The result has two layers, and either one being empty ends the loop, be it by the stop
      // token or by the end of the queue.
      auto next = co_await queue.receiver.recv(stop);
      if (!next || !*next) break;
      auto& c = *next;
      std::string name(store::command_kind_name(c->kind));
      // Countdown commands carry their value in the noted name: 3 gives
      // "recorder.countdown.update:3" and an empty value gives "recorder.countdown.update:none".
      // One comparison of names then checks both order and values.
      if (const auto* u = c->kind.get_if<cmd::RecorderCountdownUpdate>()) {
        name += u->countdown ? ":" + std::to_string(*u->countdown) : std::string(":none");
      }
      // The name and its command are pushed together, so commands[i] belongs to seen[i] as long as
      // a test clears both lists or neither. The name has to be taken before the command is moved
      // away.
      seen.push_back(name);
      commands.push_back(std::move(*c));
    }
  }

  void run() { async::run_ready(io); }
  // Drives the request to its reply, then runs once more so that work the actor does after
  // replying is finished and noted. The assertion returns from this helper only: it marks the test
  // as failed but the test body goes on.
  void send(asio::awaitable<std::expected<void, ActorError>> request) {
    auto out = async::testing::run_to_end(io, std::move(request));
    ASSERT_TRUE(out.has_value());
    run();
  }
  void emit(lc::LocalCaptureActorEvent e) {
    ASSERT_TRUE(events.sender.send(std::move(e)));
    run();
  }
  // The write lock is held until the call returns, so the edit must work on the root it is given
  // and must neither lock the store again nor run the actor.
  void with_store(const std::function<void(store::Root&)>& edit) {
    auto guard = manager->store->blocking_write();
    edit(guard->root);
  }
  // Writes the status straight into the store, so no status command shows up among the noted ones.
  void set_status(store::RecorderStatus s) {
    with_store([&](store::Root& r) { r.recorder.status = s; });
  }
  // Matches the whole noted name, so a countdown command is found only with its suffix, such as
  // ":2".
  size_t count(std::string_view name) const { return std::count(seen.begin(), seen.end(), name); }

  // Declared first and therefore destroyed last, after the channels and handles used with it.
  asio::io_context io;
  async::VirtualClock clock;
  RecordingActorOptions options;
  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> queue{100};
  async::Channel<lc::LocalCaptureActorRequest> capture_requests{8};
  async::Broadcast<lc::LocalCaptureActorEvent> events{lc::kEventCapacity};
  async::Channel<recovery::RecoveryActorRequest> recoveries{32};
  async::Channel<sound_effect::SoundEffectActorRequest> sounds{8};
  std::vector<dialog::MessageDialogParams> shown;
  // With No as the default, a test gets a stop request from a dialog only if it asks for one by
  // setting Yes.
  std::expected<dialog::DialogAnswer, ActorError> answer = dialog::DialogAnswer::No;
  RecordingActorHandle handle;
  std::vector<std::string> seen;
  std::vector<store::GenericCommand> commands;
  async::CancellationToken stop;
};

// ---- countdown ------------------------------------------------------------------------------------

TEST(RecordingCountdown, CountsThreeTwoOneThenRequestsTheRecording) {
  Harness h;
  h.set_status(store::RecorderStatus::Ready{});
  h.send(h.handle.start_countdown());
  EXPECT_EQ(h.seen, (std::vector<std::string>{"recorder.countdown.update:3"}));
  auto sound = h.sounds.receiver.try_recv();
  ASSERT_TRUE(sound);
  // A reference into the received request, which must stay alive until the ticks are counted at
  // the end.
  auto& ticks = std::get<sound_effect::CountdownSound>(sound->value).ticks;
  async::advance_and_run(h.io, h.clock, 1s);
  async::advance_and_run(h.io, h.clock, 1s);
  // After two seconds the display stands at 1, and the recording must not be requested until that
  // last second has passed.
  EXPECT_EQ(h.count("request.recorder.start_recording"), 0u);
  async::advance_and_run(h.io, h.clock, 1s);
  EXPECT_EQ(h.seen, (std::vector<std::string>{"recorder.countdown.update:3", "recorder.countdown.update:2",
                                              "recorder.countdown.update:1", "recorder.countdown.update:none",
                                              "request.recorder.start_recording"}));
  // One tick for each number shown, 3, 2 and 1; clearing the countdown adds none. They are still
  // unread, so the length counts them all.
  EXPECT_EQ(ticks.len(), 3u);
}

TEST(RecordingCountdown, SkipCancelAndASecondStart) {
  struct Row {
    const char* name;
    bool skip;
    size_t starts;
  } rows[] = {{"skip", true, 1}, {"cancel", false, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    ::ostrel::log::Capture logs;
    h.set_status(store::RecorderStatus::Ready{});
    h.send(h.handle.start_countdown());
    // The second start is ignored but still replies with success, as send checks; the warning is
    // its only trace, and the "2" counted once below shows that no second countdown runs beside
    // the first.
    h.send(h.handle.start_countdown());
    EXPECT_EQ(logs.count(Level::Warn, "Countdown already in progress, skipping"), 1u);
    async::advance_and_run(h.io, h.clock, 1s);
    h.send(row.skip ? h.handle.skip_countdown() : h.handle.cancel_countdown());
    // Five seconds outlast what was left of the countdown, so a task that had survived the
    // cancellation would have shown 1 by now.
    async::advance_and_run(h.io, h.clock, 5s);
    // Skip and cancel both end the counting task and log the same line. They differ in the
    // request: skipping starts the recording at once, once, and cancelling never does.
    EXPECT_EQ(h.count("request.recorder.start_recording"), row.starts);
    EXPECT_EQ(h.count("recorder.countdown.update:2"), 1u);
    EXPECT_EQ(h.count("recorder.countdown.update:1"), 0u);
    EXPECT_EQ(h.count("recorder.countdown.update:none"), 2u) << "cleared by the actor and by the task";
    EXPECT_TRUE(logs.contains(Level::Info, "Countdown cancelled, skipping"));
    // Without a countdown only the warning.
    h.seen.clear();
    // The earlier call used up the cancellation token, so this one finds none. It still replies
    // with success and sends no command.
    h.send(row.skip ? h.handle.skip_countdown() : h.handle.cancel_countdown());
    EXPECT_TRUE(h.seen.empty());
    EXPECT_TRUE(logs.contains(Level::Warn, "but no cancellation token found"));
  }
}

TEST(RecordingCountdown, RecorderNeverReadyShowsNoCountdown) {
  Harness h;
  ::ostrel::log::Capture logs;
  h.set_status(store::RecorderStatus::Initializing{});
  h.send(h.handle.start_countdown());
  // The start request itself succeeded; the refusal shows only as a logged error, which must be
  // there by the time three virtual seconds have passed.
  async::advance_and_run(h.io, h.clock, 3s);
  EXPECT_TRUE(logs.contains(Level::Error, "Recorder not ready, cannot start countdown"));
  EXPECT_TRUE(h.seen.empty());
  // The lock is free again: a new countdown runs once the recorder is ready.
  h.set_status(store::RecorderStatus::Ready{});
  h.send(h.handle.start_countdown());
  EXPECT_EQ(h.count("recorder.countdown.update:3"), 1u);
}

// ---- forwarding -----------------------------------------------------------------------------------

TEST(RecordingActor, ForwardsRequestsToTheLocalCapture) {
  Harness h;
  ::ostrel::log::Capture logs;
  lc::LocalCaptureRecordingContext context{"p", "s", "t"};
  h.send(h.handle.prepare_sources({store::SourceSpec{"cam", std::nullopt}}));
  h.send(h.handle.start_recording({store::SourceSpec{"cam", std::nullopt}}, {}, context));
  h.send(h.handle.pause_recording());
  h.send(h.handle.resume_recording());
  h.send(h.handle.stop_recording());
  // No fake answers these requests, so each call must have returned once its request was queued.
  // The indices are positions in the request variant, read in sending order: stop comes last but
  // has index 2, ahead of pause at 3 and resume at 4.
  std::vector<size_t> kinds;
  while (auto r = h.capture_requests.receiver.try_recv()) kinds.push_back(r->value.index());
  EXPECT_EQ(kinds, (std::vector<size_t>{0, 1, 3, 4, 2}));
  for (const char* event : {"recording.started", "recording.paused", "recording.resumed", "recording.stopped"}) {
    // Each send above succeeded, so a failure to report an event is logged and does not fail the
    // recording request.
    EXPECT_TRUE(logs.contains(Level::Error, event)) << event;  // the analytics client is not started here
  }
}

// ---- status and media updates -------------------------------------------------------------------

TEST(RecordingActor, StatusAndMediaUpdatesBecomeStoreCommands) {
  Harness h;
  h.emit({lc::event::StatusUpdate{lc::LocalCaptureStatus{lc::LocalCaptureStatus::Paused{4.5}}}});
  ASSERT_EQ(h.commands.size(), 1u);
  const auto* status = h.commands[0].kind.get_if<cmd::RecorderStatusUpdate>();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, store::RecorderStatus(store::RecorderStatus::Paused{4.5}));

  struct Row {
    const char* name;
    bool sync;
    lc::MediaUpdate update;
    std::vector<std::string> kinds;
  } rows[] = {
      {"nothing", true, {"cam", "m", std::nullopt, std::nullopt, std::nullopt}, {}},
      {"offset synced", true, {"cam", "m", 0.25, std::nullopt, std::nullopt}, {"clip.start_offset.update_all_for_media"}},
      {"offset not synced", false, {"cam", "m", 0.25, std::nullopt, std::nullopt}, {}},
      {"duration", true, {"cam", "m", std::nullopt, 12.0, std::nullopt}, {"media.status.update", "media.duration.update"}},
      {"snr only", true, {"mic", "m", std::nullopt, std::nullopt, lc::MediaUpdateAudioStats{{}, {}, {}, 31.5f}},
       {"media.audio_stats.update"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One harness serves all rows, so the setting is written anew for each, and both noted lists
    // are cleared together to stay in step.
    h.with_store([&](store::Root& r) { r.settings.use_source_timestamps_synchronization = row.sync; });
    h.seen.clear();
    h.commands.clear();
    h.emit({lc::event::MediaUpdates{{"p", "s", "t"}, {row.update}}});
    EXPECT_EQ(h.seen, row.kinds);
  }
  // Relies on "snr only" being the last row: its single command is the last one noted.
  const auto* stats = h.commands.back().kind.get_if<cmd::MediaAudioStatsUpdate>();
  ASSERT_TRUE(stats && stats->audio_stats);
  // The three values missing from the update are filled with -200, 0 and -200. The ratio goes from
  // float to double, and 31.5 is exact in both, so plain equality holds.
  EXPECT_EQ(*stats->audio_stats, (store::MediaAudioStats{-200.0, 0.0, -200.0, 31.5}));
  // The scope is made of the project and the media; the scene and take of the context are not part
  // of it.
  EXPECT_EQ(h.commands.back().scope, store::Scope(store::MediaScope{"p", "m"}));
}

// ---- errors and crashes ---------------------------------------------------------------------------

lc::LocalCaptureActorEvent error_event(std::optional<std::string> source) {
  // A source of nullopt stands for an error that is not tied to one source.
  return {lc::event::ErrorPacket{std::move(source), std::make_shared<lc::LocalCaptureError>(lc::LocalCaptureError{"SourceTimeout", {}})}};
}

TEST(RecordingActor, OneErrorDialogPerTakeWhileRecordingOrPaused) {
  struct Row {
    const char* name;
    store::RecorderStatus status;
    size_t dialogs;
  } rows[] = {{"initializing", store::RecorderStatus::Initializing{}, 0},
              {"ready", store::RecorderStatus::Ready{}, 0},
              {"recording", store::RecorderStatus::Recording{1.0}, 1},
              {"paused", store::RecorderStatus::Paused{1.0}, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    ::ostrel::log::Capture logs;
    h.set_status(row.status);
    h.emit(error_event(std::string("cam")));
    // The second error of the same take opens no dialog and logs no second error event, even
    // though its source differs from the first.
    h.emit(error_event(std::nullopt));
    EXPECT_EQ(h.shown.size(), row.dialogs);
    EXPECT_EQ(logs.count(Level::Error, "recording.local_capture.error"), row.dialogs);
    if (row.dialogs == 0) continue;
    EXPECT_EQ(h.shown[0].title, "Ostrel experienced an error.");
    EXPECT_TRUE(h.shown[0].critical);
    EXPECT_EQ(h.shown[0].buttons, dialog::MessageDialogButtons::YesNo);
    EXPECT_TRUE(logs.contains(Level::Error, "Recording error occurred (source: Some(\"cam\")): SourceTimeout"));
    // "cam" is not among the application's sources: the general text.
    EXPECT_EQ(h.shown[0].description.rfind("An error occurred while recording. We recommend", 0), 0u);
    EXPECT_EQ(h.count("request.recorder.stop_recording"), 0u) << "answered No";

    // A new take opens the dialog again; Yes stops the recording, and the source is named.
    h.with_store([](store::Root& r) { r.app.sources["cam"].name = "FaceTime Camera"; });
    h.answer = dialog::DialogAnswer::Yes;
    // Starting a take is what allows a dialog again. The store still holds the row's status, since
    // no command is applied here, so the next error again counts as one during a take.
    h.send(h.handle.start_recording({}, {}, {"p", "s", "t2"}));
    h.emit(error_event(std::string("cam")));
    ASSERT_EQ(h.shown.size(), 2u);
    EXPECT_NE(h.shown[1].description.find("while recording 'FaceTime Camera'."), std::string::npos);
    // The earlier No sent nothing, so this single request comes from the Yes.
    EXPECT_EQ(h.count("request.recorder.stop_recording"), 1u);
  }
}

TEST(RecordingActor, CrashDuringATakeStopsItAndRecoversEachClip) {
  struct Row {
    const char* name;
    store::RecorderStatus status;
    // Whether the store has an active target. Without it the project and scene of the take are
    // unknown, so no clip can be recovered, yet the stop is still requested.
    bool target;
    size_t recoveries;
    size_t stops;
  } rows[] = {{"paused", store::RecorderStatus::Paused{2.0}, true, 3, 1},
              {"recording", store::RecorderStatus::Recording{2.0}, true, 3, 1},
              {"no target", store::RecorderStatus::Recording{2.0}, false, 0, 1},
              {"ready", store::RecorderStatus::Ready{}, true, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    ::ostrel::log::Capture logs;
    h.with_store([&](store::Root& r) {
      r.recorder.status = row.status;
      store::Project p;
      p.id = "p";
      store::Take take;
      take.id = "t";
      for (std::string c : {"c1", "c2", "c3"}) {
        store::Clip clip;
        clip.id = c;
        // Media ids differ from clip ids, so the check below proves that recovery is asked for by
        // media, "m-c1", and not by clip, "c1".
        clip.media = "m-" + c;
        take.clips[c] = clip;
      }
      p.scenes["s"].id = "s";
      p.scenes["s"].takes["t"] = take;
      r.projects["p"] = p;
      if (row.target) r.recorder.active_target = store::RecorderTarget{"p", "s", {}};
      r.recorder.active_take = "t";
    });
    h.emit({lc::event::ServiceCrashed{}});
    std::vector<std::string> recovered;
    while (auto r = h.recoveries.receiver.try_recv()) {
      const auto& m = std::get<recovery::RecoverMedia>(r->value);
      EXPECT_EQ(m.project_id, "p");
      recovered.push_back(m.media_id);
    }
    EXPECT_EQ(recovered.size(), row.recoveries);
    if (row.recoveries) {
      EXPECT_EQ(recovered, (std::vector<std::string>{"m-c1", "m-c2", "m-c3"}));
    }
    EXPECT_EQ(h.count("request.recorder.stop_recording"), row.stops);
    if (!row.target) {
      EXPECT_TRUE(logs.contains(Level::Error, "Unable to start recovery process, no active target found"));
    }
    // A crash under a take puts the recorder back to initializing before the stop, which waits
    // for it at rest to close it; a crash outside a take leaves the status alone.
    const bool under_way = row.stops > 0;
    EXPECT_EQ(h.count("recorder.status.update"), under_way ? 1u : 0u);
    if (under_way) {
      const auto status = std::find(h.seen.begin(), h.seen.end(), "recorder.status.update");
      ASSERT_NE(status, h.seen.end());
      EXPECT_LT(status, std::find(h.seen.begin(), h.seen.end(), "request.recorder.stop_recording"));
      // The position of the name in seen is also the position of its command, as neither list has
      // been cleared in this test.
      const auto& sent = h.commands[size_t(status - h.seen.begin())].kind.get_if<cmd::RecorderStatusUpdate>()->status;
      EXPECT_TRUE(sent.is<store::RecorderStatus::Initializing>()) << json::to_text(sent);
    }
    // A report of the take the dead child sent before it died, handled after the crash, does not
    // put the recorder back to recording; a new session's report is mirrored again.
    const size_t before = h.count("recorder.status.update");
    h.emit({lc::event::StatusUpdate{lc::LocalCaptureStatus{lc::LocalCaptureStatus::Recording{2.5}}}});
    EXPECT_EQ(h.count("recorder.status.update"), before + (under_way ? 0u : 1u));
    h.emit({lc::event::StatusUpdate{lc::LocalCaptureStatus{lc::LocalCaptureStatus::Initializing{}}}});
    h.emit({lc::event::StatusUpdate{lc::LocalCaptureStatus{lc::LocalCaptureStatus::Recording{0.5}}}});
    // Initializing marks the new session and is mirrored itself. For "paused" the count is 1 after
    // the crash, stays 1 after the late report and ends at 3; for "ready" it goes 0, 1, 3, as no
    // report is dropped.
    EXPECT_EQ(h.count("recorder.status.update"), before + (under_way ? 2u : 3u));
  }
}

TEST(RecordingActor, LaggedEventStreamGoesOnWithTheNextEvent) {
  Harness h;
  ::ostrel::log::Capture logs;
  // More events than the stream keeps, before the actor runs.
  for (int i = 0; i < 12; ++i) {
    // Sent directly because emit would run the actor after each event and the stream would never
    // fill. Twelve events with a lag of 2 mean that ten were kept.
    ASSERT_TRUE(h.events.sender.send({lc::event::Other{"frame"}}));
  }
  h.run();
  EXPECT_TRUE(logs.contains(Level::Warn, "Local capture actor packet channel lagged by 2 packets"));
  h.emit({lc::event::StatusUpdate{lc::LocalCaptureStatus{lc::LocalCaptureStatus::Ready{}}}});
  EXPECT_EQ(h.count("recorder.status.update"), 1u);
  // The one noted command is the Ready status, so neither the lag nor the "frame" events that were
  // kept produced any.
  EXPECT_EQ(h.seen.size(), 1u) << "other kinds send nothing";
}

}  // namespace
}  // namespace ostrel::app::actors::recording
