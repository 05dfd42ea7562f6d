// The recorder's handlers driven through the dispatcher: the start of a take with the names of
// its media files, the stop, the recorder's close with its confirmation, and the transport
// forwarders, with scripted fakes behind the recording, project and window handles.
#include <gtest/gtest.h>

#include <set>

#include "command_handler_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/recording.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "sandbox.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace cs = capture_support;
using store::Scope;

// Puts the handlers on top of HandlerFixture with a recording queue and a table of open projects.
// No recording actor reads the queue and sent commands are not applied to the store, so each
// request or command stays where the handler put it until a test drains it, and the store changes
// only through change_store.
class Recorder : public HandlerFixture {
 protected:
  async::Channel<recording::RecordingActorRequest> recording_queue{kCapacity};
  app::testing::Sandbox sandbox;
  // Built from sandbox, so it has to stay declared after it: members are initialised in
  // declaration order. This is only a path; the folder is not created here, and the first test
  // relies on that.
  std::filesystem::path medias = sandbox.root() / "p.ostrel" / "medias";

  // Makes a context with its own table of open projects on each call. An open project and a
  // project in the store are separate things: add_target fills the store, this fills the table,
  // and a start needs both. Passing false leaves the table empty.
  CommandActorContext recorder_context(bool project_open = true) {
    auto c = context();
    c.recording.requests =
        RequestSender<recording::RecordingActorRequest>(recording::kActorName, recording_queue.sender);
    c.project.open_projects = std::make_shared<project::OpenProjects>();
    if (project_open) {
      // The table can only be written after awaiting write(), so a small coroutine is run to its
      // end here. Table and folder go in as parameters, not captures: parameters are copied into
      // the coroutine frame, while captures would live in the temporary lambda object.
      async::testing::run_to_end(io, [](std::shared_ptr<project::OpenProjects> open,
                                        std::filesystem::path folder) -> asio::awaitable<int> {
        auto table = co_await open->write();
        project::ProjectBundle bundle;
        bundle.medias_path = folder;
        table->emplace("p", std::move(bundle));
        co_return 0;
      }(c.project.open_projects, medias));
    }
    return c;
  }

  // A project "p" with scene "s" and four project sources bound to a camera, a window, a
  // microphone and the system sound, all of them in the recorder's target.
  void add_target(store::RecorderStatus status) {
    change_store([status](store::Root& root) {
      root.recorder.status = status;
      // The order of these ids matters: the start handler makes its media in the same order, and
      // the tests index them as camera 0, window 1, microphone 2, system sound 3.
      root.recorder.active_target = store::RecorderTarget{"p", "s", {"ps-cam", "ps-win", "ps-mic", "ps-sys"}};
      store::Project project;
      project.id = "p";
      // Writes both ends of a binding: the project source names the app source in binded_source,
      // and the app source is listed under that same id. Both get the same kind, so a test cannot
      // tell from the result which of the two the handler read.
      auto bind = [&](const std::string& id, const std::string& source, cs::SourceKind kind) {
        store::ProjectSource ps;
        ps.id = id;
        ps.kind = kind;
        ps.binded_source = source;
        project.sources.emplace(id, ps);
        store::Source app_source;
        app_source.id = source;
        app_source.kind = kind;
        root.app.sources.emplace(source, app_source);
      };
      bind("ps-cam", "cam", cs::SourceKind::Camera{});
      bind("ps-win", "win", cs::SourceKind::Screen{true});
      bind("ps-mic", "mic", cs::SourceKind::Microphone{});
      bind("ps-sys", "sys", cs::SourceKind::SystemSound{});
      // emplace keeps an entry that already exists, so a second call on the same root would leave
      // the old project with any changes made to it. A test that calls add_target repeatedly has
      // to reset the root first.
      root.projects.emplace("p", std::move(project));
    });
  }
};

// Gives an empty name for a missing location, so that a comparison with an expected name fails as
// an ordinary expectation and does not dereference an empty optional.
std::string file_of(const std::optional<std::string>& location) {
  return location ? std::filesystem::path(*location).filename().string() : "";
}

// Runs one full start per settings row and checks the three outputs against each other: the
// take.create command, the active take update and the request to the recording actor. Ids are
// generated, so expected names are built from the ids found in the command.
TEST_F(Recorder, StartNamesTheMediaFilesOfANewTakeBySourceKind) {
  struct Row {
    const char* label;
    store::VideoEncoderKind encoder;
    bool preserve_cursor;
    bool mirror_camera;
    std::string video_extension;
  };
  // The two rows flip every setting at once. The encoder alone decides the video extension:
  // HardwareLegacy gives .mp4 and Hardware gives .mov, while audio is .wav in both.
  const std::vector<Row> rows = {
      {"legacy encoder, cursor hidden", store::VideoEncoderKind::HardwareLegacy, false, true, ".mp4"},
      {"hardware encoder, cursor kept", store::VideoEncoderKind::Hardware, true, false, ".mov"},
  };
  add_target(store::RecorderStatus::Ready{});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) {
      root.settings.preferred_video_encoder = row.encoder;
      root.settings.preserve_original_cursor = row.preserve_cursor;
      root.settings.mirror_camera_recording = row.mirror_camera;
      // Rotations are looked up by app source id and the first match wins: "cam" is listed with
      // 180 and then 270, and 180 is expected below. "sys" has no entry and must end up without a
      // rotation, not with 0.
      root.settings.source_rotations = {{"mic", "Mic", 90}, {"cam", "Cam", 180}, {"cam", "Cam again", 270}};
    });
    auto c = recorder_context();
    handle(c, make_command(cmd::RequestRecorderStartRecording{}));

    // The take has to be created before it is made active, since the second command refers to it
    // by id. With the recorder already Ready both are sent without moving the clock.
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), 2u);
    const auto* create = sent[0].kind.get_if<cmd::TakeCreate>();
    ASSERT_NE(create, nullptr);
    EXPECT_EQ(sent[0].scope, Scope(store::SceneScope{"p", "s"}));
    EXPECT_EQ(sent[0].interaction, std::nullopt);
    const auto* active = sent[1].kind.get_if<cmd::RecorderActiveTakeUpdate>();
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(active->take, create->take.id);
    EXPECT_EQ(sent[1].scope, std::nullopt);

    // An ASSERT, because the four references below index the vector and would read past its end if
    // fewer media were made.
    ASSERT_EQ(create->medias.size(), 4u);
    const auto& cam = create->medias[0];
    const auto& win = create->medias[1];
    const auto& mic = create->medias[2];
    const auto& sys = create->medias[3];
    EXPECT_EQ(file_of(cam.location), cam.id + row.video_extension);
    EXPECT_EQ(file_of(win.location), win.id + row.video_extension);
    // Only the screen source gets a cursor file. It shares the media id with the video, so the two
    // files can be paired by name.
    EXPECT_EQ(file_of(win.cursor_tracking_location), win.id + ".cursor");
    EXPECT_EQ(file_of(mic.location), mic.id + ".wav");
    EXPECT_EQ(file_of(sys.location), sys.id + ".wav");
    EXPECT_EQ(std::filesystem::path(*cam.location).parent_path(), medias);
    EXPECT_EQ(std::filesystem::path(*win.cursor_tracking_location).parent_path(), medias);
    EXPECT_EQ(cam.cursor_tracking_location, std::nullopt);
    EXPECT_EQ(mic.cursor_tracking_location, std::nullopt);
    // The setting says keep and the media field says hidden, so the value is inverted:
    // preserve_cursor false gives hidden_cursor true. Sources other than the screen leave the
    // field unset, as the camera check shows.
    EXPECT_EQ(win.hidden_cursor, std::optional<bool>(!row.preserve_cursor));
    EXPECT_EQ(cam.hidden_cursor, std::nullopt);
    EXPECT_EQ(cam.prefers_mirrored, std::optional<bool>(row.mirror_camera));
    EXPECT_EQ(win.prefers_mirrored, std::nullopt);
    EXPECT_EQ(cam.rotation, std::optional<std::int32_t>(180));
    EXPECT_EQ(mic.rotation, std::optional<std::int32_t>(90));
    EXPECT_EQ(sys.rotation, std::nullopt);
    EXPECT_EQ(cam.tracks, std::vector<store::MediaTrack>{store::MediaTrack::Video});
    EXPECT_EQ(sys.tracks, std::vector<store::MediaTrack>{store::MediaTrack::Audio});
    EXPECT_TRUE(cam.status.is<store::MediaStatus::Recording>());
    EXPECT_EQ(cam.project_source, "ps-cam");
    EXPECT_EQ(win.source, "win");

    // One clip per media, every id distinct; the take is still open.
    std::set<std::string> ids = {create->take.id};
    std::set<std::string> clip_media;
    for (const auto& [id, clip] : create->take.clips) {
      ids.insert(id);
      clip_media.insert(clip.media);
      EXPECT_EQ(clip.start_offset, 0.0);
    }
    for (const auto& media : create->medias) ids.insert(media.id);
    // One take, four clips and four media make 1 + 4 + 4 = 9. A smaller number means a reused id
    // or a missing clip.
    EXPECT_EQ(ids.size(), 9u);
    // Four different media among the clips show that no two clips point at the same media, which
    // the id count alone would not reveal.
    EXPECT_EQ(clip_media.size(), 4u);
    EXPECT_GT(create->take.started_at, 0.0);
    EXPECT_EQ(create->take.ended_at, std::nullopt);

    auto requests = drain(recording_queue.receiver);
    ASSERT_EQ(requests.size(), 1u);
    const auto& start = std::get<recording::request::StartRecording>(requests[0].value);
    ASSERT_EQ(start.sources.size(), 4u);
    EXPECT_EQ(start.sources[1].source, "win");
    EXPECT_EQ(start.context, (local_capture::LocalCaptureRecordingContext{"p", "s", create->take.id}));
    // The two maps have different keys: destination_ids goes from app source id to media id, and
    // destination_paths goes from media id to file path. A path is therefore found in two steps,
    // from "mic" to mic.id to the file.
    EXPECT_EQ(start.options.destination_ids.at("mic"), mic.id);
    EXPECT_EQ(start.options.destination_paths.at(win.id), *win.location);
    // Exactly one entry, for the window. Sources without a cursor file are left out of the map
    // altogether, not given an empty path.
    EXPECT_EQ(start.options.destination_cursor_tracking_paths.size(), 1u);
    EXPECT_EQ(start.options.destination_cursor_tracking_paths.at(win.id), *win.cursor_tracking_location);
    // The encoder crosses to the recording actor as text, so these strings are part of the request
    // and must match the enum value chosen in the settings.
    EXPECT_EQ(start.options.preferred_video_encoder,
              row.encoder == store::VideoEncoderKind::Hardware ? "Hardware" : "HardwareLegacy");
    // Only names are made: no file or folder is created.
    EXPECT_FALSE(std::filesystem::exists(medias));
  }
}

// Covers the wait in front of a start. The handler checks the store again as the test clock moves,
// so the status has to be changed between two advances for the wait to see it.
TEST_F(Recorder, StartWaitsForTheRecorderToBeReady) {
  add_target(store::RecorderStatus::Initializing{});
  auto c = recorder_context();
  handle(c, make_command(cmd::RequestRecorderStartRecording{}));
  // Well inside the 5 s limit, so the start is still pending here and neither failed nor sent
  // anything. Initializing does not count as ready for a start.
  async::advance_and_run(io, clock, std::chrono::milliseconds(250));
  EXPECT_TRUE(drain(commands.receiver).empty());
  change_store([](store::Root& root) { root.recorder.status = store::RecorderStatus::Ready{}; });
  // One further step of 100 ms is enough for the pending start to notice the new status, which
  // bounds how long the handler may take between two checks.
  async::advance_and_run(io, clock, std::chrono::milliseconds(100));
  EXPECT_EQ(drain(commands.receiver).size(), 2u);
  EXPECT_EQ(drain(recording_queue.receiver).size(), 1u);

  // Never ready: the wait ends after 5 s with nothing sent.
  change_store([](store::Root& root) { root.recorder.status = store::RecorderStatus::Recording{1.0}; });
  log::Capture capture;
  handle(c, make_command(cmd::RequestRecorderStartRecording{}));
  async::advance_and_run(io, clock, std::chrono::seconds(5));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(drain(recording_queue.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Unable to wait for condition, timed out"));
}

// Each row breaks one precondition of a start. All of them are checked before the first command
// goes out, so a failed start leaves no half-made take to undo.
TEST_F(Recorder, StartFailuresBeforeTheTakeSendNothing) {
  struct Row {
    const char* label;
    // Applied after add_target, so a row only has to describe its difference from a valid setup.
    std::function<void(store::Root&)> change;
    bool project_open;
    std::string error;
  };
  // In the second row the store still holds project "p"; only the table of open projects is empty,
  // and that alone gives "Project not found". In the last row four valid sources come before
  // "ps-gone", which shows that the whole list is resolved before anything is sent.
  const std::vector<Row> rows = {
      {"no target", [](store::Root& r) { r.recorder.active_target.reset(); }, true,
       "Requested to start recording without an active target"},
      {"project not open", [](store::Root&) {}, false, "Project not found"},
      {"unbound source", [](store::Root& r) { r.projects.at("p").sources.at("ps-mic").binded_source.reset(); }, true,
       "unbinded source"},
      {"unknown project source",
       [](store::Root& r) { r.recorder.active_target->sources.push_back("ps-gone"); }, true,
       "Requested to start recording with an invalid source target"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Clears what the previous row changed. Without it add_target would keep the old project, and
    // the unbound microphone of the third row would carry over into the fourth and give the wrong
    // error.
    change_store([](store::Root& root) { root = store::Root{}; });
    add_target(store::RecorderStatus::Ready{});
    change_store(row.change);
    auto c = recorder_context(row.project_open);
    log::Capture capture;
    handle(c, make_command(cmd::RequestRecorderStartRecording{}));
    EXPECT_TRUE(drain(commands.receiver).empty());
    EXPECT_TRUE(drain(recording_queue.receiver).empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
  }
}

// An empty source list is valid, unlike a missing target: the take is created and made active with
// no media and no clips, and the recording actor still gets its request.
TEST_F(Recorder, StartWithAllSourcesUnlistedCreatesAnEmptyTake) {
  add_target(store::RecorderStatus::Ready{});
  change_store([](store::Root& root) { root.recorder.active_target->sources.clear(); });
  auto c = recorder_context();
  handle(c, make_command(cmd::RequestRecorderStartRecording{}));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].kind.get_if<cmd::TakeCreate>()->medias.empty());
  EXPECT_TRUE(sent[0].kind.get_if<cmd::TakeCreate>()->take.clips.empty());
  auto requests = drain(recording_queue.receiver);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::get<recording::request::StartRecording>(requests[0].value).sources.empty());
}

// The commands go out before the request to the recording actor, so when that request fails the
// handler has to undo their effect with further commands. The failure is still reported in the
// log.
TEST_F(Recorder, AStartThatCannotReachTheRecordingActorLeavesNoTakeRecording) {
  add_target(store::RecorderStatus::Ready{});
  // Closing the receiving end makes the handler's send fail, which stands for a recording actor
  // that is gone.
  recording_queue.receiver.close();
  auto c = recorder_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestRecorderStartRecording{}));
  auto sent = drain(commands.receiver);
  // take.create, active take, four media marked failed, active take released.
  ASSERT_EQ(sent.size(), 7u);
  const auto* create = sent[0].kind.get_if<cmd::TakeCreate>();
  ASSERT_NE(create, nullptr);
  // The failures follow the order of the media in the take. The first two commands are the create
  // and the activation, so media i is reported at index 2 + i, from 2 to 5, and the release comes
  // at 6.
  for (size_t i = 0; i < 4; ++i) {
    const auto* failed = sent[2 + i].kind.get_if<cmd::MediaStatusUpdate>();
    ASSERT_NE(failed, nullptr);
    const auto* error = failed->status.get_if<store::MediaStatus::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error, handlers::kRecordingNotStarted);
    EXPECT_EQ(sent[2 + i].scope, Scope(store::MediaScope{"p", create->medias[i].id}));
  }
  const auto* released = sent[6].kind.get_if<cmd::RecorderActiveTakeUpdate>();
  ASSERT_NE(released, nullptr);
  EXPECT_EQ(released->take, std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Recording actor request queue closed"));
}

// A stop needs both a target and an active take, and checks them before sending anything. Then it
// releases the take, stamps its end and asks the recording actor to stop; preview and close follow
// only if their flags are set.
TEST_F(Recorder, StopClosesTheTakeAndFollowsItsFlags) {
  struct Row {
    const char* label;
    bool target;
    bool take;
    bool close_recorder;
    bool show_preview;
    std::vector<std::string> sent;
    size_t stop_requests;
    // Empty means the stop must succeed; the loop uses this to choose between checking the log and
    // checking the commands.
    std::string error;
  };
  // The order inside each list is checked too: the take is released before its end is stamped, and
  // the preview is opened before the recorder is asked to close.
  const std::vector<Row> rows = {
      {"no target", false, true, true, true, {}, 0, "Requested to stop recording without an active target"},
      {"no take", true, false, true, true, {}, 0, "Requested to stop recording without an active take"},
      {"no flags", true, true, false, false, {"recorder.active_take.update", "take.ended_at.update"}, 1, ""},
      {"both flags",
       true,
       true,
       true,
       true,
       {"recorder.active_take.update", "take.ended_at.update", "project.take_preview_dialog.open",
        "request.recorder.close"},
       1,
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) {
      // Ready counts as at rest, so the close in the last row follows without advancing the clock.
      root.recorder.status = store::RecorderStatus::Ready{};
      root.recorder.active_target =
          row.target ? std::optional(store::RecorderTarget{"p", "s", {}}) : std::nullopt;
      root.recorder.active_take = row.take ? std::optional<std::string>("t") : std::nullopt;
    });
    auto c = recorder_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestRecorderStopRecording{row.close_recorder, row.show_preview}));
    auto sent = drain(commands.receiver);
    std::vector<std::string> kinds;
    for (const auto& command : sent) kinds.emplace_back(store::command_kind_name(command.kind));
    EXPECT_EQ(kinds, row.sent);
    EXPECT_EQ(drain(recording_queue.receiver).size(), row.stop_requests);
    if (!row.error.empty()) {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: " + row.error));
      continue;
    }
    EXPECT_EQ(sent[0].kind.get_if<cmd::RecorderActiveTakeUpdate>()->take, std::nullopt);
    // The scope is put together from two places in the store: project and scene come from the
    // active target, the take id from active_take.
    EXPECT_EQ(sent[1].scope, Scope(store::TakeScope{"p", "s", "t"}));
    EXPECT_GT(sent[1].kind.get_if<cmd::TakeEndedAtUpdate>()->ended_at, 0.0);
    // Index 3 holds only because the row that shows the preview also closes the recorder. A new
    // row with the preview alone would need its own check here.
    if (row.show_preview) {
      EXPECT_EQ(sent[2].kind.get_if<cmd::ProjectTakePreviewDialogOpen>()->dialog,
                (store::TakePreviewDialog{"s", "t", std::nullopt}));
      EXPECT_EQ(sent[2].scope, Scope(store::ProjectScope{"p"}));
      EXPECT_EQ(sent[3].kind.get_if<cmd::RequestRecorderClose>()->focus_window, std::optional<bool>(true));
    }
  }
}

// Only the close waits. The release of the take and its end time are sent at once even though the
// status is still Recording.
TEST_F(Recorder, StopClosesTheRecorderOnlyOnceItIsAtRest) {
  change_store([](store::Root& root) {
    root.recorder.status = store::RecorderStatus::Recording{2.0};
    root.recorder.active_target = store::RecorderTarget{"p", "s", {}};
    root.recorder.active_take = "t";
  });
  auto c = recorder_context();
  log::Capture capture;
  handle(c, make_command(cmd::RequestRecorderStopRecording{true, false}));
  EXPECT_EQ(drain(commands.receiver).size(), 2u);
  // The wait for rest ends after 3 s, shorter than the 5 s of a start, and then the close is
  // dropped with an error in the log.
  async::advance_and_run(io, clock, std::chrono::seconds(3));
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Unable to wait for condition, timed out"));

  // Back at rest 300 ms in: the close follows on the next check.
  handle(c, make_command(cmd::RequestRecorderStopRecording{true, false}));
  // Throws away the release and end time of this second stop, so that the final drain sees the
  // close alone. The second stop finds an active take because the first one's commands were
  // queued, not applied to the store.
  drain(commands.receiver);
  async::advance_and_run(io, clock, std::chrono::milliseconds(300));
  // Initializing is enough for a close, although a start would keep waiting in this state.
  change_store([](store::Root& root) { root.recorder.status = store::RecorderStatus::Initializing{}; });
  async::advance_and_run(io, clock, std::chrono::milliseconds(100));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].kind.is<cmd::RequestRecorderClose>());
}

// At rest the recorder window is closed directly. During a recording or a pause the user is asked
// first, and on Ok the handler sends a stop that closes the recorder later, which is why those
// rows expect no window request.
TEST_F(Recorder, CloseAsksWhileATakeIsRecorded) {
  using Answer = std::optional<dialog::DialogAnswer>;
  struct Row {
    const char* label;
    store::RecorderStatus status;
    bool focus;
    Answer answer;  // none: the dialog fails
    size_t dialogs;
    std::vector<std::string> window;
    std::vector<std::string> sent;
  };
  // Cancel and a failed dialog differ: after Cancel the countdown is still cancelled, while a
  // failed dialog ends the handler before any command. Focus is requested only in the direct path,
  // after the close.
  const std::vector<Row> rows = {
      {"ready, no focus", store::RecorderStatus::Ready{}, false, std::nullopt, 0, {"close"},
       {"request.recorder.countdown.cancel"}},
      {"initializing, focus", store::RecorderStatus::Initializing{}, true, std::nullopt, 0, {"close", "focus"},
       {"request.recorder.countdown.cancel"}},
      {"recording, ok", store::RecorderStatus::Recording{1.0}, true, dialog::DialogAnswer::Ok, 1, {},
       {"request.recorder.stop_recording", "request.recorder.countdown.cancel"}},
      {"paused, ok", store::RecorderStatus::Paused{1.0}, false, dialog::DialogAnswer::Ok, 1, {},
       {"request.recorder.stop_recording", "request.recorder.countdown.cancel"}},
      {"recording, cancel", store::RecorderStatus::Recording{1.0}, true, dialog::DialogAnswer::Cancel, 1, {},
       {"request.recorder.countdown.cancel"}},
      {"recording, dialog fails", store::RecorderStatus::Recording{1.0}, true, std::nullopt, 1, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    change_store([&](store::Root& root) { root.recorder.status = row.status; });
    recorded->dialogs.clear();
    // An answer belongs only in a row that opens a dialog, because it is queued until one asks for
    // it. The last row depends on the queue being empty to make the dialog fail.
    if (row.answer) recorded->answers.push_back(*row.answer);
    auto c = recorder_context();
    log::Capture capture;
    handle(c, make_command(cmd::RequestRecorderClose{row.focus}));
    EXPECT_EQ(recorded->dialogs.size(), row.dialogs);
    if (row.dialogs) {
      EXPECT_EQ(recorded->dialogs[0].title, "Recording in progress");
      EXPECT_EQ(recorded->dialogs[0].description,
                "Closing the recorder will stop the recording. Do you want to proceed?");
      EXPECT_TRUE(recorded->dialogs[0].critical);
    }
    std::vector<std::string> window;
    // Only the two request types of interest are turned into names, in the order they were queued;
    // any other window request would pass unnoticed here.
    for (const auto& request : drain(window_queue.receiver)) {
      if (std::holds_alternative<window::request::CloseRecorder>(request)) window.emplace_back("close");
      if (std::holds_alternative<window::request::FocusMainWindow>(request)) window.emplace_back("focus");
    }
    EXPECT_EQ(window, row.window);
    auto sent = drain(commands.receiver);
    std::vector<std::string> kinds;
    for (const auto& command : sent) kinds.emplace_back(store::command_kind_name(command.kind));
    EXPECT_EQ(kinds, row.sent);
    // Both flags are set whatever the row's focus value: the paused row closes without focus and
    // still asks for {true, true}, close the recorder and show the preview.
    if (!kinds.empty() && kinds[0] == "request.recorder.stop_recording") {
      EXPECT_EQ(*sent[0].kind.get_if<cmd::RequestRecorderStopRecording>(),
                (cmd::RequestRecorderStopRecording{true, true}));
    }
    if (row.dialogs && !row.answer) {
      EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: no answer scripted"));
    }
  }
}

// Forwarders translate a command into one actor request and check nothing on the way: two
// countdown starts give two requests, and an unknown session id is passed on as it is.
TEST_F(Recorder, ForwardersQueueOneRequestEachAndSendNoCommand) {
  auto c = recorder_context();
  handle(c, make_command(cmd::RequestRecorderCountdownStart{}));
  handle(c, make_command(cmd::RequestRecorderCountdownStart{}));
  handle(c, make_command(cmd::RequestRecorderPauseRecording{}));
  handle(c, make_command(cmd::RequestTeleprompterWindowClose{}));
  handle(c, make_command(cmd::RequestPlayerPlay{"unknown"}));
  handle(c, make_command(cmd::RequestPlayerSetPlaybackSpeed{"m", 1.5}));
  handle(c, make_command(cmd::RequestPlaybackSeek{12.25}));
  handle(c, make_command(cmd::RequestPlaybackSetPlaybackSpeed{-1.0}));
  EXPECT_TRUE(drain(commands.receiver).empty());

  auto recording = drain(recording_queue.receiver);
  ASSERT_EQ(recording.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<recording::request::StartCountdown>(recording[0].value));
  EXPECT_TRUE(std::holds_alternative<recording::request::StartCountdown>(recording[1].value));
  EXPECT_TRUE(std::holds_alternative<recording::request::PauseRecording>(recording[2].value));
  auto window = drain(window_queue.receiver);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<window::request::CloseTeleprompter>(window[0]));
  auto player = drain(player_queue.receiver);
  ASSERT_EQ(player.size(), 2u);
  EXPECT_EQ(std::get<player::request::Play>(player[0]).session_id, "unknown");
  EXPECT_EQ(std::get<player::request::SetPlaybackSpeed>(player[1]).playback_speed, 1.5);
  EXPECT_EQ(std::get<player::request::SetPlaybackSpeed>(player[1]).session_id, "m");
  auto playback = drain(playback_queue.receiver);
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(std::get<playback::request::Seek>(playback[0]).time, 12.25);
  // Values pass unchecked; the actor judges them.
  EXPECT_EQ(std::get<playback::request::SetPlaybackSpeed>(playback[1]).playback_speed, -1.0);

  log::Capture capture;
  // Closed only after the earlier requests were drained and checked. From here a forward to the
  // player fails, and the error names the actor whose queue is closed.
  player_queue.receiver.close();
  handle(c, make_command(cmd::RequestPlayerPlay{"s"}));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Player actor request queue closed"));
}

// The window is told first and the settings command is sent only if that request could be queued,
// so a transparency that did not reach the window actor's queue is not recorded.
TEST_F(Recorder, TeleprompterTransparencyGoesToTheWindowThenToTheSettings) {
  auto c = recorder_context();
  // Calls the dispatcher's entry point directly where the other tests use handle, so run() is
  // needed afterwards to let the started work finish before the queues are drained.
  dispatch_post_apply_effects(c, make_command(cmd::RequestSettingsTeleprompterTransparencyUpdate{0.4}));
  run();
  auto window = drain(window_queue.receiver);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(std::get<window::request::SetTeleprompterTransparency>(window[0]).transparency, std::optional(0.4));
  auto sent = drain(commands.receiver);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(*sent[0].kind.get_if<cmd::SettingsTeleprompterTransparencyUpdate>(),
            (cmd::SettingsTeleprompterTransparencyUpdate{0.4}));
  EXPECT_EQ(sent[0].scope, std::nullopt);

  // With the window actor gone the setting is not recorded.
  log::Capture capture;
  window_queue.receiver.close();
  dispatch_post_apply_effects(c, make_command(cmd::RequestSettingsTeleprompterTransparencyUpdate{std::nullopt}));
  run();
  EXPECT_TRUE(drain(commands.receiver).empty());
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to dispatch command: Window actor request queue closed"));
}

}  // namespace
}  // namespace ostrel::app::actors::command
