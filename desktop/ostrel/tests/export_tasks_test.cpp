// The export tasks end to end, as a user's work goes: recordings made with the ffmpeg tool (a
// screen whose left half is red and right half blue with a white box moving across its top, a
// green camera, a 1000 Hz microphone tone), a project holding them as a finished take, edited
// through the store's commands (a zoom, a layout that adds the camera, a cut in the middle,
// captions over a scripted transcript), then the export task. The written file is checked with
// ffprobe and by decoding frames and sound at known times. The same edits and checks are made
// on a take of the real capture service child (a private Xvfb display, the synthetic camera, a
// tone on a private PulseAudio server's microphone).
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "media_checks.hpp"
#include "sandbox.hpp"
#include "tasks/dev_export_render_timeline.hpp"
#include "tasks/export_recordings.hpp"
#include "tasks/export_video.hpp"
#include "ostrel/capture/camera.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/ipc/manager.hpp"
#include "service/handle/handle.hpp"
// The capture fixtures (xcb) last.
#include "pulse.hpp"
#include "xvfb.hpp"

namespace ostrel::app::tasks {
namespace {

namespace fs = std::filesystem;
namespace st = ostrel::store;
using ::ostrel::tasks::ExportVideoTaskArgs;
using ::ostrel::tasks::ExportVideoTaskUpdate;

using namespace ::ostrel::test_support::media_checks;

// Records what a task sends; the first update can be made to cancel the task.
class Updates final : public task::TaskUpdateSink {
 public:
  asio::awaitable<void> send(task::SharedTaskUpdate update) override {
    {
      std::lock_guard lock(mutex_);
      if (auto typed = task::task_update_into<ExportVideoTask>(update)) {
        const auto& p = std::get<0>(typed->value);
        video.emplace_back(p.time, p.total_time);
      }
      if (auto typed = task::task_update_into<ExportRecordingsTask>(update))
        fractions.push_back(std::get<0>(typed->value).percentage);
    }
    if (on_first && !fired) {
      fired = true;
      on_first();
    }
    first.cancel();
    co_return;
  }
  // Fires at the first update.
  async::CancellationToken first;
  std::mutex mutex_;
  std::vector<std::pair<double, double>> video;
  std::vector<double> fractions;
  std::function<void()> on_first;
  bool fired = false;
};

class ExportTasks : public ::testing::Test {
 protected:
  static inline std::unique_ptr<app::testing::Sandbox> sandbox;
  static inline fs::path media;

  static void SetUpTestSuite() {
    sandbox = std::make_unique<app::testing::Sandbox>();
    media = sandbox->root() / "media";
    fs::create_directories(media);
    // 5 s of screen at 30 fps: red left half, blue right half, a white box moving along the top.
    ffmpeg(
        "-f lavfi -i color=c=blue:s=1280x720:r=30:d=5 -f lavfi -i color=c=white:s=60x60:r=30:d=5 "
        "-filter_complex \"[0]drawbox=x=0:y=0:w=640:h=720:color=red:t=fill[bg];[bg][1]overlay=x='mod(t*240,1200)':"
        "y=20\" -c:v libx264 -pix_fmt yuv420p '" +
        (media / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i color=c=green:s=640x480:r=30:d=5 -c:v libx264 -pix_fmt yuv420p '" +
           (media / "camera.mp4").string() + "'");
    ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=5 -ac 1 -c:a aac -b:a 128k '" +
           (media / "mic.mp4").string() + "'");
    std::ofstream(media / "deepfilternet.tar.gz") << "";
    std::ofstream(media / "nnnoiseless.rnn") << "";
    ::ostrel::tasks::register_task_kind_payloads();
  }
  static void TearDownTestSuite() { sandbox.reset(); }

  std::unique_ptr<async::Runtime> runtime = *async::Runtime::create({.worker_threads = 2});

  ExportVideoEnvironment environment() {
    ExportVideoEnvironment e;
    e.backend = [] { return render::make_cpu_render_backend({.threads = 2}); };
    e.audio = render::audio::audio_renderer_factory();
    e.model_paths = [] {
      return std::expected<std::pair<fs::path, fs::path>, std::string>(
          std::pair{media / "deepfilternet.tar.gz", media / "nnnoiseless.rnn"});
    };
    return e;
  }

  // A recording's file and the duration the capture reported for it.
  struct Recorded {
    fs::path file;
    double duration = 5.0;
  };
  struct Recordings {
    Recorded screen, camera, mic;
  };
  static Recordings made_with_ffmpeg() { return {{media / "screen.mp4"}, {media / "camera.mp4"}, {media / "mic.mp4"}}; }

  // A finished take of the three recordings, as the recording actor leaves it in the store. The
  // clips cover the first 5 s of each.
  static st::Project recorded_project(const Recordings& recordings = made_with_ffmpeg()) {
    st::Project project = st::project_new_default();
    project.id = "p1";
    project.name = "Demo: Intro";
    project.render_target.width = 1280;
    project.render_target.height = 720;
    const auto source = [&](const std::string& id, const std::string& name, capture_support::SourceKind kind) {
      auto& s = project.sources[id];
      s.id = id;
      s.name = name;
      s.kind = std::move(kind);
      s.enabled = true;
    };
    source("src-screen", "Screen 1", capture_support::SourceKind::Screen{});
    source("src-camera", "Camera 1", capture_support::SourceKind::Camera{});
    source("src-mic", "Mic", capture_support::SourceKind::Microphone{});
    const auto medium = [&](const std::string& id, st::MediaTrack track, const Recorded& recorded,
                            const std::string& src) {
      auto& m = project.medias[id];
      m.id = id;
      m.tracks = {track};
      m.location = recorded.file.string();
      m.project_source = src;
      m.duration = recorded.duration;
      m.status = st::MediaStatus::Ready{};
    };
    medium("m-screen", st::MediaTrack::Video, recordings.screen, "src-screen");
    medium("m-camera", st::MediaTrack::Video, recordings.camera, "src-camera");
    medium("m-mic", st::MediaTrack::Audio, recordings.mic, "src-mic");
    // The transcript a transcription would have given: a word every half second.
    st::Transcription transcription;
    transcription.segments.emplace_back();
    for (int i = 0; i < 9; ++i)
      transcription.segments.back().tokens.push_back({"word" + std::to_string(i), i * 0.5, i * 0.5 + 0.4});
    project.medias["m-mic"].transcription_status = st::TranscriptionStatus::Success{std::move(transcription)};
    ::ostrel::test_support::OneTakeScene scene(project);
    scene.take().started_at = 100;
    for (auto [clip_id, m] :
         {std::pair{"c-screen", "m-screen"}, std::pair{"c-camera", "m-camera"}, std::pair{"c-mic", "m-mic"}})
      scene.clip(clip_id, m).duration = 5.0;
    scene.segment("v-screen", 0, 5.0, scene.video("c-screen", st::VideoContentKind::Screen));
    scene.segment("v-camera", 0, 5.0, scene.video("c-camera", st::VideoContentKind::Camera));
    scene.segment("a-mic", 0, 5.0, scene.microphone("c-mic"));
    scene.segment("l-screen", 0, 5.0, st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{screen_box()}}});
    project.timeline.background.main_kind = st::BackgroundKind::Solid{st::RgbColor{40, 40, 60}};
    return project;
  }

  static st::CustomLayoutSource screen_box() {
    return st::CustomLayoutSource{
        st::LayoutSource{st::VideoContentKind::Screen, 0}, 0, 0, 1, 1, 0, true, std::nullopt, std::nullopt};
  }

  static st::GenericCommand command(st::CommandKind kind) {
    st::GenericCommand c;
    c.kind = std::move(kind);
    c.scope = st::Scope::Project{"p1"};
    return c;
  }
  static st::TimelineRange range(double from, double to) {
    return st::TimelineRange{st::TimelinePosition::Absolute{from}, st::TimelinePosition::Absolute{to}, std::nullopt};
  }

  // The user's edits through the store: a 2x zoom on the red half over 0.5-1.8 s, the camera in
  // the lower right from 3 s on, the second from 2 to 3 cut out, captions on. 4 s remain.
  st::Project edited_project(st::Project recorded = recorded_project()) {
    auto manager = st::store_manager_new();
    runtime->block_on([&]() -> asio::awaitable<void> {
      {
        auto store = co_await manager->store->write();
        store->root.projects["p1"] = std::move(recorded);
      }
      std::vector<st::GenericCommand> edits;
      edits.push_back(command(st::cmd::ProjectTimelineScreenZoomCreateForRange{
          range(0.5, 1.8), st::ScreenZoom{2.0, st::ScreenZoomFocusPoint::Position{0.25, 0.5}}}));
      st::CustomLayoutSource camera_box{st::LayoutSource{st::VideoContentKind::Camera, 0},
                                        0.6,
                                        0.6,
                                        0.35,
                                        0.35,
                                        0,
                                        false,
                                        std::nullopt,
                                        std::nullopt};
      edits.push_back(command(st::cmd::ProjectTimelineLayoutUpdateForRange{
          range(3.0, 5.0), st::LayoutKind::Custom{{screen_box(), camera_box}}, std::nullopt}));
      edits.push_back(command(st::cmd::ProjectTimelineSelectionSelectAllSegments{}));
      edits.push_back(command(st::cmd::ProjectTimelineCutRange{range(2.0, 3.0), std::nullopt, std::nullopt}));
      edits.push_back(command(st::cmd::ProjectTimelineCaptionsUpdate{st::CaptionsStyle{}}));
      for (auto& edit : edits) {
        auto applied = co_await st::store_manager_apply_command(manager, std::move(edit));
        EXPECT_TRUE(applied.has_value());
      }
    }());
    auto store = runtime->block_on([&]() -> asio::awaitable<st::Store> {
      co_return co_await st::store_view_snapshot(st::store_view_new(manager));
    }());
    return store.root.projects.at("p1");
  }

  ExportVideoTaskArgs args(st::Project project, const fs::path& output) {
    ExportVideoTaskArgs a;
    a.project = std::move(project);
    a.output_path = task::TaskPath{output.string()};
    a.preferred_video_encoder = st::VideoEncoderKind::Hardware;
    a.resolution_multiplier = 0.5;
    a.fps = 30;
    return a;
  }

  // Runs the task as a task worker does: through the kind's runner, from a request.
  // With `abort_on_first` the run is aborted, as a worker cancels it, once the first update is in.
  task::TaskOutcome run_request(ExportVideoTaskArgs a, std::shared_ptr<Updates> updates, bool abort_on_first = false) {
    auto request = std::make_shared<task::TaskRequest>();
    request->id = 7;
    request->kind = "export_video";
    request->args = task::make_task_args(std::move(a));
    task::TaskKindRegistry kinds;
    kinds.add<ExportVideoTask>(export_video_task_run(environment()));
    const task::TaskKindRunner* runner = kinds.find("export_video");
    return runtime->block_on([&]() -> asio::awaitable<task::TaskOutcome> {
      auto job = async::spawn(co_await asio::this_coro::executor, (*runner)(request, updates));
      if (abort_on_first) {
        co_await updates->first.cancelled();
        job.abort();
      }
      auto joined = co_await job.join();
      if (!joined) co_return std::unexpected(task::TaskError::crashed());
      co_return std::move(*joined);
    }());
  }

  static std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The export of `edited_project()`: a plain MP4 of 4 s at 640x360 and 30 fps with mono AAC at
  // 48 kHz; the screen's red left half and blue right half, the zoom on the red half, the
  // camera (of colour `camera`) in the lower right after the cut, and the 1000 Hz tone.
  static void expect_edited_export(const fs::path& output, const Updates& updates, const std::string& camera) {
    auto streams = probe(output);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_NE(streams[0]["format_name"].find("mp4"), std::string::npos);
    EXPECT_FALSE(contains_box(output, "moof")) << "fragmented";
    EXPECT_TRUE(contains_box(output, "moov"));
    auto by_type = ::ostrel::test_support::media_checks::by_type(streams);
    EXPECT_EQ(by_type["video"]["codec_name"], "h264");
    EXPECT_EQ(by_type["video"]["width"], "640");
    EXPECT_EQ(by_type["video"]["height"], "360");
    EXPECT_EQ(by_type["video"]["avg_frame_rate"], "30/1");
    EXPECT_EQ(by_type["audio"]["codec_name"], "aac");
    EXPECT_EQ(by_type["audio"]["sample_rate"], "48000");
    EXPECT_EQ(by_type["audio"]["channels"], "1");
    EXPECT_NEAR(std::stod(streams[0]["duration"]), 4.0, 1.0 / 30.0 + 0.025);

    // Progress: the first update at once with time 0, the total the edited length.
    ASSERT_FALSE(updates.video.empty());
    EXPECT_EQ(updates.video[0].first, 0.0);
    EXPECT_NEAR(updates.video[0].second, 4.0, 1e-9);

    expect_pixels(output, 640, 360,
                  {
                      {0.2, 0.1, 0.5, "red", "screen's left half before the zoom"},
                      {0.2, 0.9, 0.5, "blue", "screen's right half before the zoom"},
                      {1.2, 0.9, 0.5, "red", "zoomed 2x on the left half: red fills the frame"},
                      {1.2, 0.78, 0.68, "red", "no camera before the layout change"},
                      {3.5, 0.78, 0.68, camera, "the camera in the lower right after the cut"},
                      {3.5, 0.3, 0.5, "red", "the screen stays behind the camera"},
                  });
    EXPECT_NEAR(pitch_of(output, 0.5, 1.5), 1000.0, 15.0);
    EXPECT_NEAR(pitch_of(output, 2.5, 3.5), 1000.0, 15.0);
  }
};

TEST_F(ExportTasks, TheEditedProjectBecomesAPlainMp4WithItsZoomLayoutAndTone) {
  const fs::path out_dir = sandbox->root() / "video";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / "talk.mp4";
  auto updates = std::make_shared<Updates>();
  auto outcome = run_request(args(edited_project(), output), updates);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(files_in(out_dir), std::vector<fs::path>{"talk.mp4"});  // no temporary file left
  expect_edited_export(output, *updates, "green");
}

// A take of the real capture service child: the display of a private Xvfb server (a red left
// half, a blue right half, a white box moving along the top), the synthetic camera (mid grey) and
// a 1000 Hz tone on a private PulseAudio server's virtual microphone, recorded for 5 s. Its files
// are edited and exported, and checked, as the recordings above.
TEST_F(ExportTasks, ATakeOfTheCaptureServiceIsEditedAndExported) {
#if defined(__SANITIZE_THREAD__)
  // The take runs in real time: at ThreadSanitizer's speed the encoders cannot keep up.
  GTEST_SKIP() << "the real-time take is not run under ThreadSanitizer";
#endif
  namespace sv = ::ostrel::service;
  using Message = sv::LocalCaptureServiceMessage;
  using Main = sv::LocalCaptureMainMessage;
  OSTREL_START_XVFB(xserver);
  OSTREL_START_PULSE(pulse);
  capture::testing::Painter painter;
  painter.window(0, 0, 960, 1080, 0xff0000, "left");
  painter.window(960, 0, 960, 1080, 0x0000ff, "right");
  const xcb_window_t box = painter.window(0, 20, 60, 60, 0xffffff, "box");
  std::string display;
  if (auto screens = capture::list_screen_sources()) {
    for (const auto& s : *screens)
      if (s->kind() == capture::NativeSourceKind::Display) display = s->id();
  }
  ASSERT_FALSE(display.empty());
  const std::string camera(capture::kSyntheticCameraId);
  const std::string mic = "ci_mic";
  const std::vector<std::string> sources = {display, camera, mic};
  const std::map<std::string, std::pair<std::string, fs::path>> destinations = {
      {display, {"take-screen", media / "take-screen.mp4"}},
      {camera, {"take-camera", media / "take-camera.mp4"}},
      {mic, {"take-mic", media / "take-mic.wav"}}};

  // The child reaches this process through a socket in a short private folder; the child sees
  // the synthetic camera.
  struct Child {
    Child() {
      char pattern[] = "/tmp/ostrel-export-XXXXXX";
      dir = ::mkdtemp(pattern);
      ::setenv("OSTREL_SYNTHETIC_CAMERA", "1", 1);
    }
    ~Child() {
      ::unsetenv("OSTREL_SYNTHETIC_CAMERA");
      stop.cancel();
      manager.reset();
      fs::remove_all(dir);
    }
    fs::path dir;
    async::CancellationToken stop;
    std::optional<ipc::IpcManager> manager;
  } child;
  auto made = runtime->block_on(
      ipc::ipc_manager_new(runtime->executor(), child.stop, ipc::IpcAddressKind::file((child.dir / "main.sock").string())));
  ASSERT_TRUE(made) << made.error().message;
  child.manager.emplace(std::move(*made));
  sv::LocalCaptureArgs capture_args;
  for (const auto& id : sources) capture_args.sources.push_back({id, std::nullopt});
  capture_args.queue_configuration = sv::LocalCaptureQueueConfiguration::HighQuality;
  auto spawned = runtime->block_on(sv::spawn_service_process<sv::LocalCaptureKind>(capture_args, *child.manager, false));
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto service = std::move(*spawned);
  auto rx = std::move(*runtime->block_on(sv::take_service_receiver(service)));
  const auto until = [&](const std::function<bool(const Message&)>& done) {
    for (;;) {
      auto message = runtime->block_on(rx.recv());
      if (!message) return false;
      if (done(*message)) return true;
    }
  };
  const auto is_status = [](const Message& m, sv::LocalCaptureStatus::Kind kind) {
    auto* s = m.get_if<Message::StatusUpdate>();
    return s && s->status.kind() == kind;
  };
  const auto recording_time = [](const Message& m) {
    auto* s = m.get_if<Message::StatusUpdate>();
    auto* r = s ? s->status.get_if<sv::LocalCaptureStatus::Recording>() : nullptr;
    return r ? r->time : -1.0;
  };

  // Every source ready, then the tone (9 s, handed to the server at once) and the take.
  ASSERT_TRUE(until([&](const Message& m) { return is_status(m, sv::LocalCaptureStatus::Kind::Ready); }));
  capture::testing::ToneBurst tone("ci_tone", 0.0, 9.0);
  ASSERT_TRUE(tone.playing());
  sv::LocalCaptureRecordingOptions options;
  options.context = {"p1", "s1", "t1"};
  for (const auto& [id, destination] : destinations) {
    options.destination_ids[id] = destination.first;
    options.destination_paths[destination.first] = destination.second.string();
  }
  options.preferred_video_encoder = sv::StoreVideoEncoderKind::Hardware;
  ASSERT_TRUE(runtime->block_on(
      sv::service_send_main(service, Main{Main::StartRecording{{sources, std::move(options)}}})));
  ASSERT_TRUE(until([&](const Message& m) { return is_status(m, sv::LocalCaptureStatus::Kind::Recording); }));
  // The box moves 8 px at each message of the service (previews and statuses) until the status
  // counts 5 s.
  int16_t x = 0;
  ASSERT_TRUE(until([&](const Message& m) {
    x = int16_t((x + 8) % 1860);
    painter.move_resize(box, x, 20, 60, 60);
    return recording_time(m) >= 5.0;
  }));
  ASSERT_TRUE(runtime->block_on(sv::service_send_main(service, Main{Main::StopRecording{}})));
  std::vector<sv::MediaUpdate> finals;
  ASSERT_TRUE(until([&](const Message& m) {
    auto* u = m.get_if<Message::MediaUpdates>();
    if (!u || u->context.take_id != "t1" || u->updates.empty() || !u->updates[0].duration) return false;
    finals = u->updates;
    return true;
  }));
  runtime->block_on(sv::service_terminate(service, std::chrono::seconds(30)));
  EXPECT_EQ(runtime->block_on(sv::service_wait_exited(service)), sv::ServiceStatus::exited(true, true));

  // The take as the recording actor leaves it: each file with its reported duration.
  std::map<std::string, Recorded> recorded;
  for (const auto& u : finals) {
    ASSERT_TRUE(u.duration) << u.source_id;
    // The stop follows the status of 5 s; a file may end a packet or a frame before it.
    EXPECT_GE(*u.duration, 5.0 - 0.05) << u.source_id;
    recorded[u.source_id] = {destinations.at(u.source_id).second, *u.duration};
  }
  ASSERT_EQ(recorded.size(), 3u);
  const Recordings take{recorded[display], recorded[camera], recorded[mic]};

  const fs::path out_dir = sandbox->root() / "take-video";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / "take.mp4";
  auto updates = std::make_shared<Updates>();
  auto outcome = run_request(args(edited_project(recorded_project(take)), output), updates);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(files_in(out_dir), std::vector<fs::path>{"take.mp4"});
  expect_edited_export(output, *updates, "grey");
}

TEST_F(ExportTasks, CancelOnTheFirstProgressLeavesNoFile) {
  struct Row {
    const char* how;
    bool abort;  // the framework's abort of the run instead of the token
  };
  for (const Row row : {Row{"token", false}, Row{"abort of the run", true}}) {
    SCOPED_TRACE(row.how);
    const fs::path out_dir = sandbox->root() / (std::string("cancel-") + (row.abort ? "abort" : "token"));
    fs::create_directories(out_dir);
    auto updates = std::make_shared<Updates>();
    task::TaskOutcome outcome;
    if (row.abort) {
      outcome = run_request(args(recorded_project(), out_dir / "out.mp4"), updates, true);
    } else {
      TaskRunContext context;
      context.sink = updates;
      updates->on_first = [token = context.cancellation] { token.cancel(); };
      auto ran =
          runtime->block_on(export_video_run(context, args(recorded_project(), out_dir / "out.mp4"), environment()));
      if (ran)
        outcome = task::make_task_result(*ran);
      else
        outcome = std::unexpected(ran.error());
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().display();
    EXPECT_TRUE(files_in(out_dir).empty());
  }
}

TEST_F(ExportTasks, FailuresBeforeAndAfterTheFileLeaveNothing) {
  struct Row {
    const char* label;
    std::function<void(ExportVideoTaskArgs&, ExportVideoEnvironment&)> change;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"unknown scene", [](auto& a, auto&) { a.range = st::ExportVideoRange::Scene{"nope"}; },
       "Scene with ID nope not found in project"},
      {"empty timeline", [](auto& a, auto&) { a.project.scenes.clear(); },
       "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample."},
      // The renderer fails at its first frame, and the task says why; nothing of the half-made
      // file stays.
      {"a renderer that cannot draw", [](auto&, auto& e) { e.backend = [] { return nullptr; }; },
       "Failed to render video: Failed to render video frame: Render surface is not available"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path out_dir = sandbox->root() / "fail" / row.label;
    fs::create_directories(out_dir);
    auto a = args(recorded_project(), out_dir / "out.mp4");
    auto e = environment();
    row.change(a, e);
    auto outcome = runtime->block_on(export_video_run(TaskRunContext{}, std::move(a), std::move(e)));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), task::TaskError::other(row.message));
    EXPECT_TRUE(files_in(out_dir).empty());
  }
}

// No package ships the noise-cancelling weights: an export without them still writes its file.
TEST_F(ExportTasks, MissingNoiseModelsExportWithoutNoiseCancelling) {
  const fs::path output = sandbox->root() / "no-models.mp4";
  auto e = environment();
  e.model_paths = [] {
    return std::expected<std::pair<fs::path, fs::path>, std::string>(
        std::unexpected("Resource not found: /x/resources/deepfilternet.tar.gz"));
  };
  auto outcome = runtime->block_on(export_video_run(TaskRunContext{}, args(recorded_project(), output), std::move(e)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // The format, then the video and the audio stream.
  auto streams = probe(output);
  ASSERT_EQ(streams.size(), 3u);
}

TEST_F(ExportTasks, ARangeIsCutAndMovedToStartAtZero) {
  const fs::path output = sandbox->root() / "scene.mp4";
  auto a = args(recorded_project(), output);
  a.range = st::ExportVideoRange::Range{1.0, 2.0};
  auto updates = std::make_shared<Updates>();
  TaskRunContext context;
  context.sink = updates;
  auto outcome = runtime->block_on(export_video_run(context, std::move(a), environment()));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  auto streams = probe(output);
  EXPECT_NEAR(std::stod(streams[0]["duration"]), 1.0, 1.0 / 30.0 + 0.025);
  ASSERT_FALSE(updates->video.empty());
  EXPECT_EQ(updates->video.front().second, 1.0);
  // The moving box: 240 px a second on the 1280 px screen, so at 1.5 s of the recording it is
  // near x = 360 of 1280 (180 of 640): the range starts at 1 s, so this frame is at 0.5 s.
  auto frame = frame_at(output, 0.5, 640, 360);
  EXPECT_EQ(colour(pixel(frame, 640, (360.0 + 30) / 1280.0, 50.0 / 720.0, 360)), "white");

  const auto project = recorded_project();
  auto scene = resolve_export_range(project, st::ExportVideoRange::Scene{"s1"});
  ASSERT_TRUE(scene.has_value());
  ASSERT_TRUE(scene->has_value());
  EXPECT_DOUBLE_EQ((*scene)->first, 0.01);
  EXPECT_DOUBLE_EQ((*scene)->second, 5.0);
}

TEST(ExportVideoSizes, TheRenderTargetIsScaledAndRounded) {
  struct Row {
    int32_t target;
    double multiplier;
    uint32_t expected;
  };
  for (const Row& row : {Row{1920, 0.5, 960}, Row{1080, 0.5, 540}, Row{1920, 1.0005, 1921}, Row{3, 0.5, 2},
                         Row{-5, 1.0, 0}, Row{1920, std::nan(""), 0}, Row{2000000000, 4.0, 4294967295u}}) {
    EXPECT_EQ(export_output_dimension(row.target, row.multiplier), row.expected)
        << row.target << " x " << row.multiplier;
  }
}

TEST_F(ExportTasks, RecordingsAreWrittenIntoADatedFolderWithTheirNames) {
  const fs::path out_dir = sandbox->root() / "recordings";
  fs::create_directories(out_dir);
  struct Row {
    bool merge;
    std::vector<fs::path> files;
  };
  const std::vector<Row> rows = {
      {false, {"S1_T1_Camera_1.mp4", "S1_T1_Mic.wav", "S1_T1_Screen_1.mp4"}},
      {true, {"S1_T1_Camera_1_Mic.mp4", "S1_T1_Screen_1.mp4"}},
  };
  std::vector<fs::path> folders;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.merge);
    ::ostrel::tasks::ExportRecordingsTaskArgs a;
    a.project = recorded_project();
    // A take the timeline does not use counts in the numbering but writes nothing.
    a.project.scenes["s1"].takes["t0"].id = "t0";
    a.project.scenes["s1"].takes["t0"].started_at = 50;
    a.output_dir = task::TaskPath{out_dir.string()};
    a.options.merge_audio_and_video = row.merge;
    auto updates = std::make_shared<Updates>();
    TaskRunContext context;
    context.sink = updates;
    auto outcome = runtime->block_on(export_recordings_run(context, std::move(a)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const fs::path dir = outcome->export_dir.text;
    folders.push_back(dir.filename());
    std::vector<fs::path> expected;
    for (auto name : row.files) expected.push_back(fs::path(name.string().replace(4, 1, "2")));
    EXPECT_EQ(files_in(dir), expected);
    for (const auto& file : files_in(dir)) {
      auto streams = probe(dir / file);
      EXPECT_GE(streams.size(), 2u) << file;
      EXPECT_NEAR(std::stod(streams[0]["duration"]), 5.0, 0.1) << file;
    }
  }
  // The first export takes the project's cleaned name, the second the dated one.
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], "Demo_Intro");
  EXPECT_TRUE(folders[1].string().starts_with("Demo_Intro_20")) << folders[1];
}

TEST(ExportRecordingsFolders, CandidatesInTheirOrder) {
  app::testing::Sandbox box;
  const fs::path root = box.root();
  int next = 0;
  const std::vector<int> numbers = {7, 7, 42};
  auto random = [&] { return numbers[size_t(next++) % numbers.size()]; };
  auto first = choose_recordings_export_dir(root, "Demo: Intro", "2025-03-14_09-05-07", random);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename(), "Demo_Intro");
  fs::create_directories(*first);
  EXPECT_EQ(choose_recordings_export_dir(root, "Demo: Intro", "2025-03-14_09-05-07", random)->filename(),
            "Demo_Intro_2025-03-14_09-05-07");
  fs::create_directories(root / "Demo_Intro_2025-03-14_09-05-07");
  fs::create_directories(root / "Demo_Intro_7");
  EXPECT_EQ(choose_recordings_export_dir(root, "Demo: Intro", "2025-03-14_09-05-07", random)->filename(),
            "Demo_Intro_42");
  // A name of removed characters only: the folder itself exists, so the dated name follows "_",
  // and once that is taken, a number.
  EXPECT_EQ(choose_recordings_export_dir(root, ":?", "2025-03-14_09-05-07", random)->filename(),
            "_2025-03-14_09-05-07");
  fs::create_directories(root / "_2025-03-14_09-05-07");
  next = 2;
  EXPECT_EQ(choose_recordings_export_dir(root, ":?", "2025-03-14_09-05-07", random)->filename(), "_42");
  auto always = [] { return 7; };
  EXPECT_EQ(choose_recordings_export_dir(root, "Demo: Intro", "2025-03-14_09-05-07", always).error(),
            "failed to find unique dir");
}

TEST_F(ExportTasks, TheDevRenderTimelineIsWrittenAsPrettyJson) {
  const fs::path output = sandbox->root() / "timeline.json";
  std::ofstream(output) << "old content that is longer than nothing";
  ::ostrel::tasks::DevExportRenderTimelineTaskArgs a{edited_project(), task::TaskPath{output.string()}};
  auto outcome = runtime->block_on(dev_export_render_timeline_run(TaskRunContext{}, a));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  std::ifstream in(output);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"layout\": ")) << text.substr(0, 40);
  EXPECT_NE(text.back(), '\n');
  for (const char* key : {"\"background\"", "\"video\"", "\"audio\"", "\"screen_zoom\"", "\"captions\"",
                          "\"screen_blur\"", "\"global_properties\""})
    EXPECT_NE(text.find(std::string("\n  ") + key), std::string::npos) << key;

  a.output_path = task::TaskPath{(sandbox->root() / "no-such-dir" / "t.json").string()};
  auto missing = runtime->block_on(dev_export_render_timeline_run(TaskRunContext{}, a));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), task::TaskError::other("Failed to write timeline to file: No such file or directory"));
}

// The recordings muxer scripted: each call writes its output, reports 0.5 and 1.0, and ends as
// the row says; a held call waits until the test lets it go.
TEST_F(ExportTasks, RecordingsProgressFailureAndCancelLeaveNoPartialFile) {
  struct Row {
    const char* label;
    const char* fail_on;  // the file whose muxing fails, or ""
    bool cancel;          // cancelled while the second file is being written
    std::string error;
  };
  const std::vector<Row> rows = {
      {"all written", "", false, ""},
      {"the second file fails", "S1_T1_Mic.wav", false, "Failed to decode"},
      {"cancelled during the second file", "", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path out_dir = sandbox->root() / "scripted" / row.label;
    fs::create_directories(out_dir);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int calls = 0;
    auto cancel = async::CancellationToken();
    MuxRecordings mux = [&](muxer::MuxRecordingsArgs a) -> sample::MediaResult<void> {
      std::ofstream(a.output_path) << "partial";
      (void)a.progress->send(0.5F);
      (void)a.progress->send(1.0F);
      std::unique_lock lock(mutex);
      const int call = ++calls;
      if (row.cancel && call == 2) {
        cancel.cancel();
        changed.wait(lock, [&] { return released; });
      }
      if (a.output_path.filename() == row.fail_on) return sample::media_fail("Failed to decode");
      return {};
    };
    ::ostrel::tasks::ExportRecordingsTaskArgs a;
    a.project = recorded_project();
    a.output_dir = task::TaskPath{out_dir.string()};
    auto updates = std::make_shared<Updates>();
    TaskRunContext context;
    context.cancellation = cancel;
    context.sink = updates;
    // On a loop of the test's own, so that the clean-up after a cancel is seen as it happens. The
    // loop outlives the rows: a muxer job that could not be stopped lets go of its last handle
    // on the loop from its own thread after the test has seen its file go.
    static asio::io_context io;
    io.restart();
    auto work = asio::make_work_guard(io);
    auto ran = async::testing::start(io, export_recordings_run(context, std::move(a), mux));
    while (!ran->done) io.run_one();
    // The forwarders' last steps: every value was sent before its muxer returned.
    io.poll();
    auto outcome = std::move(*ran->value);
    const fs::path dir = out_dir / "Demo_Intro";
    if (row.cancel) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().is_cancelled());
      // The muxer cannot be stopped half-way; its file goes once it has finished.
      {
        std::lock_guard lock(mutex);
        released = true;
      }
      changed.notify_all();
      while (fs::exists(dir / "S1_T1_Mic.wav")) io.run_one();
      EXPECT_EQ(files_in(dir), std::vector<fs::path>{"S1_T1_Camera_1.mp4"});
    } else if (!row.error.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), task::TaskError::other(row.error));
      EXPECT_EQ(files_in(dir), std::vector<fs::path>{"S1_T1_Camera_1.mp4"});
    } else {
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(files_in(dir), (std::vector<fs::path>{"S1_T1_Camera_1.mp4", "S1_T1_Mic.wav", "S1_T1_Screen_1.mp4"}));
      // Three files: each file's halves are sixths of the whole. The forwarders run on their
      // own, so only the values are checked, not their order.
      std::vector<double> fractions = updates->fractions;
      std::sort(fractions.begin(), fractions.end());
      const std::vector<double> expected = {1 / 6.0, 2 / 6.0, 3 / 6.0, 4 / 6.0, 5 / 6.0, 1.0};
      ASSERT_EQ(fractions.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(fractions[i], expected[i], 1e-6);
    }
  }
}

}  // namespace
}  // namespace ostrel::app::tasks
