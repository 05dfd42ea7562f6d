// The local capture actor's session check and its read of the capture settings, as tables, and
// its event broadcast, which keeps nothing for subscribers that come later.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"

namespace ostrel::app::actors::local_capture {
namespace {

using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

// The optional frame rate decides whether there is a configuration at all, not just its value.
// spec("cam") leaves it empty, while spec("cam", 30.0) carries a 1280x720 camera at 30. Two specs
// with one id can therefore differ by rate or by having no configuration.
store::SourceSpec spec(std::string id, std::optional<double> framerate = std::nullopt) {
  store::SourceSpec s{std::move(id), std::nullopt};
  if (framerate) s.configuration = store::SourceConfiguration(store::SourceConfiguration::Camera{1280, 720, *framerate});
  return s;
}

// The rows pin one rule for requests with a source list: each listed source must be in the session
// with an equal configuration, while order and left-out sources do not matter. Stop, pause and
// resume carry no list and fit the session; a restart does not.
TEST(LocalCaptureSession, CompatibleRequestsKeepTheSession) {
  const std::vector<store::SourceSpec> session = {spec("screen"), spec("cam", 30.0), spec("mic")};
  struct Row {
    const char* label;
    LocalCaptureActorRequest request;
    bool compatible;
  };
  // The configuration counts in both directions. The session has cam at 30, so cam at 60 and cam
  // without a configuration both fail; its mic has none, so mic with one fails although the id
  // matches.
  const std::vector<Row> rows = {
      {"prepare a subset", {request::PrepareSources{{spec("mic")}}}, true},
      {"preview a subset with equal configurations", {request::StartPreview{{spec("cam", 30.0), spec("screen")}}}, true},
      {"preview another source too", {request::StartPreview{{spec("screen"), spec("window")}}}, false},
      {"a camera at another frame rate", {request::StartPreview{{spec("cam", 60.0)}}}, false},
      {"a camera without its configuration", {request::StartPreview{{spec("cam")}}}, false},
      {"a configuration the session does not have", {request::PrepareSources{{spec("mic", 30.0)}}}, false},
      {"record every source", {request::StartRecording{{spec("screen"), spec("cam", 30.0), spec("mic")}, {}, {}}}, true},
      {"record an unknown source", {request::StartRecording{{spec("other")}, {}, {}}}, false},
      {"an empty preview list", {request::StartPreview{{}}}, true},
      {"an empty prepare list", {request::PrepareSources{{}}}, true},
      {"stop preview", {request::StopPreview{}}, true},
      {"stop recording", {request::StopRecording{}}, true},
      {"pause", {request::PauseRecording{}}, true},
      {"resume", {request::ResumeRecording{}}, true},
      {"restart", {request::Restart{}}, false},
  };
  for (const auto& row : rows) {
    // The loop goes on after a failed row, so the label is what tells which row a failure belongs
    // to.
    SCOPED_TRACE(row.label);
    EXPECT_EQ(is_session_compatible(session, row.request), row.compatible);
  }
  // A restart is never compatible, not even with no sources at all; an empty session serves
  // only empty lists.
  EXPECT_FALSE(is_session_compatible({}, {request::Restart{}}));
  EXPECT_TRUE(is_session_compatible({}, {request::PrepareSources{{}}}));
  EXPECT_FALSE(is_session_compatible({}, {request::PrepareSources{{spec("mic")}}}));
  // A child's message is never asked about: answered no, with an error line.
  log::Capture logs;
  service::LocalCaptureServiceMessage level{service::LocalCaptureServiceMessage::AudioLevelUpdate{"mic", 0.5f, -20}};
  EXPECT_FALSE(is_session_compatible(session, {request::ServiceMessage{std::move(level)}}));
  // The answer false alone would look like an ordinary mismatch; the single error line shows that
  // the message took its own branch.
  EXPECT_EQ(logs.count(Level::Error, "Unexpected service message request in is_session_compatible"), 1u);
}

// The kind names that the actor's errors carry, without the requests' data.
TEST(LocalCaptureSession, EachRequestIsNamedByItsKind) {
  service::LocalCaptureServiceMessage level{service::LocalCaptureServiceMessage::AudioLevelUpdate{"mic", 0.5f, -20}};
  // Only the kind of request decides the name: StartPreview with an empty list is named just as
  // PrepareSources with a source is.
  const std::vector<std::pair<LocalCaptureActorRequest, std::string_view>> rows = {
      {{request::PrepareSources{{spec("mic")}}}, "PrepareSources"},
      {{request::StartPreview{{}}}, "StartPreview"},
      {{request::StopPreview{}}, "StopPreview"},
      {{request::StartRecording{{spec("screen")}, {}, {}}}, "StartRecording"},
      {{request::StopRecording{}}, "StopRecording"},
      {{request::PauseRecording{}}, "PauseRecording"},
      {{request::ResumeRecording{}}, "ResumeRecording"},
      {{request::Restart{}}, "Restart"},
      {{request::ServiceMessage{level}}, "ServiceMessage"},
  };
  for (const auto& [request, name] : rows) EXPECT_EQ(local_capture_request_name(request), name);
}

// One store is read in three states: new, changed, and changed with its write lock held. The third
// must give the values of the first again, not those of the second.
TEST(LocalCaptureSettings, CopiedFromTheStoreOrTheDefaultsWhenItIsLocked) {
  auto store = store::store_manager_new();
  // A new store holds the same values as the fallback for a locked one, so this read cannot tell
  // the two apart. The changed values below can.
  const auto defaults = read_local_capture_settings(store);
  EXPECT_TRUE(defaults.sync_adjustments.empty());
  EXPECT_FALSE(defaults.preserve_original_cursor);
  EXPECT_TRUE(defaults.show_screen_capture_overlay);
  EXPECT_TRUE(defaults.enable_retained_native_video_samples);
  EXPECT_TRUE(defaults.enable_screen_capture_refresh);
  EXPECT_TRUE(defaults.enable_bluetooth_microphone_sync_adjustment);
  EXPECT_FALSE(defaults.disable_windows_native_audio_dsp);
  {
    // The block ends the guard's life, and with it the write lock, before the next read. With the
    // guard still held, that read would return the defaults.
    auto guard = store->store->blocking_write();
    auto& s = guard->root.settings;
    // Each value set here differs from the one just read from the new store, so a field that is
    // not copied shows up as its default.
    s.source_sync_adjustments = {{"mic", "Headset", -120}, {"cam", "Webcam", 45}};
    s.preserve_original_cursor = true;
    s.show_screen_capture_overlay = false;
    s.enable_retained_native_video_samples = false;
    s.enable_screen_capture_refresh = false;
    s.enable_bluetooth_microphone_sync_adjustment = false;
    s.disable_windows_native_audio_dsp = true;
  }
  log::Capture logs;
  const auto read = read_local_capture_settings(store);
  // The elements are indexed next, so a wrong size has to end the test here. The entries keep the
  // order of the store.
  ASSERT_EQ(read.sync_adjustments.size(), 2u);
  EXPECT_EQ(read.sync_adjustments[0].source, "mic");
  EXPECT_EQ(read.sync_adjustments[0].adjustment_ms, -120);
  EXPECT_EQ(read.sync_adjustments[1].source, "cam");
  EXPECT_EQ(read.sync_adjustments[1].adjustment_ms, 45);
  EXPECT_TRUE(read.preserve_original_cursor);
  EXPECT_FALSE(read.show_screen_capture_overlay);
  EXPECT_FALSE(read.enable_retained_native_video_samples);
  EXPECT_FALSE(read.enable_screen_capture_refresh);
  EXPECT_FALSE(read.enable_bluetooth_microphone_sync_adjustment);
  EXPECT_TRUE(read.disable_windows_native_audio_dsp);
  // A successful read logs nothing. The same capture serves the locked read below, so its count of
  // one belongs to that read alone.
  EXPECT_TRUE(logs.records().empty());

  // While a command is being applied the read does not wait: the defaults, and one error line.
  auto writing = store->store->blocking_write();
  // This thread holds the write lock until the test ends, so a read that waited for it would never
  // return. The store still has the changed values, so the defaults can only come from the
  // fallback.
  const auto locked = read_local_capture_settings(store);
  EXPECT_TRUE(locked.sync_adjustments.empty());
  EXPECT_FALSE(locked.preserve_original_cursor);
  EXPECT_TRUE(locked.show_screen_capture_overlay);
  EXPECT_TRUE(locked.enable_retained_native_video_samples);
  EXPECT_TRUE(locked.enable_screen_capture_refresh);
  EXPECT_TRUE(locked.enable_bluetooth_microphone_sync_adjustment);
  EXPECT_FALSE(locked.disable_windows_native_audio_dsp);
  EXPECT_EQ(logs.count(Level::Error, "Failed to read store manager view for local capture settings: "), 1u);
}

// "before" is sent and seen to fail, then the test subscribes and sends "after". If the actor kept
// events for later subscribers, the first one received would be "before".
TEST(LocalCaptureEvents, EventsBeforeTheFirstSubscriberAreLost) {
  test_support::TempDir dir("ostrel-capture-events");
  asio::io_context io;
  async::CancellationToken stop;
  // The test starts no thread for io, so work on its executor advances only while the test itself
  // runs the context, here until the manager is made.
  auto manager = async::testing::run_to_end(io, ipc::ipc_manager_new(io.get_executor(), stop,
                                                               ipc::IpcAddressKind::file((dir / "main.sock").string())));
  ASSERT_TRUE(manager) << manager.error().message;
  async::Channel<store::GenericCommand> commands(100);
  auto handle = spawn_local_capture_actor(io.get_executor(), *manager, shared_pool::shared_pool_consumer_new(),
                                          commands.sender, store::store_manager_new());
  // ASSERT_TRUE returns from the enclosing function, so it needs a lambda that returns void, and a
  // failed send leaves only the lambda, not the test.
  auto level = [&](const char* source) {
    service::LocalCaptureServiceMessage m{service::LocalCaptureServiceMessage::AudioLevelUpdate{source, 0.25f, -30}};
    LocalCaptureActorRequest request{request::ServiceMessage{std::move(m)}};
    ASSERT_TRUE(async::testing::run_to_end(io, handle.requests.send(std::move(request))));
  };
  log::Capture logs;
  level("before");
  // Handled once the actor has found nobody to give it to.
  const std::string_view unsent = "Failed to forward audio level to local capture preview actor: channel closed";
  // Sending only queues the request, so the context is run in steps until the error line appears,
  // waiting at most 1000 times 10 ms, about ten seconds. A context that has run out of work stays
  // stopped, and without restart() run_one_for would return at once.
  for (int i = 0; i < 1000 && !logs.contains(Level::Error, unsent); ++i) {
    io.restart();
    io.run_one_for(10ms);
  }
  // Subscribing before this line is logged could let the subscriber still receive "before", and
  // the test would prove nothing.
  ASSERT_TRUE(logs.contains(Level::Error, unsent));
  auto events = handle.subscribe();
  ASSERT_TRUE(events);
  level("after");
  auto got = async::testing::run_to_end(io, events->recv());
  ASSERT_TRUE(got);
  // get_if gives null when the event is of another kind, hence the assertion before the pointer is
  // used.
  const auto* audio = std::get_if<event::AudioLevel>(&got->value);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->source, "after");
  EXPECT_FLOAT_EQ(audio->current_peak, 0.25f);
  // The actor is asked to stop and the context is run until it has, while the channel and the
  // manager it uses still exist. Only then is the manager's token cancelled.
  handle.shutdown.request_stop();
  async::testing::run_to_end(io, handle.shutdown.wait_stopped());
  stop.cancel();
}

}  // namespace
}  // namespace ostrel::app::actors::local_capture
