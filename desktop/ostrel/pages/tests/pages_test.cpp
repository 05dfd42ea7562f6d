// Page requests answered by tasks: the parameter checks with their 400 texts (including the
// refusal of non-finite and out-of-range numbers), the store look-ups with their 404 texts, the
// media chosen for a take, the arguments and priorities of the tasks, and the answers' bodies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cmath>

#include "ostrel/async/clock.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/pages/pages.hpp"
#include "ostrel/test_support/direct_executor.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::pages;
using namespace ostrel::tasks;
namespace store = ostrel::store;

using ::ostrel::test_support::DirectExecutor;

// The defaults describe a 10 s media without a project source, long enough for a take thumbnail to
// use its middle.
store::Media media(std::string id, std::optional<std::string> location, std::vector<store::MediaTrack> tracks,
                   std::optional<std::string> project_source = std::nullopt, std::optional<double> duration = 10.0) {
  store::Media m;
  m.id = std::move(id);
  m.location = std::move(location);
  m.tracks = std::move(tracks);
  m.project_source = std::move(project_source);
  m.duration = duration;
  return m;
}

// Sets up one project in a real store and a task manager whose task kinds are fakes. The fakes
// with arguments record them and answer from fixture members, so a test can check what a request
// sent and change what the next one receives.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using T = store::MediaTrack;
    store::Project project;
    project.id = "p1";
    // The id is still readable as the key here: std::move is only a cast, and the actual move
    // happens in the assignment, after the key has been used.
    auto add = [&](store::Media m) { project.medias[m.id] = std::move(m); };
    auto m1 = media("m1", "/m/a.mp4", {T::Video, T::Audio});
    // Set to values other than the defaults so that the thumbnail test can see them arrive in the
    // task's arguments.
    m1.rotation = 90;
    m1.prefers_mirrored = true;
    add(std::move(m1));
    add(media("nolocation", std::nullopt, {T::Video}));
    add(media("screen", "/m/screen.mp4", {T::Video}, "src-screen", 10.0));
    // Has a screen source but no file, which forces the fall-back to the camera.
    add(media("screen-nowhere", std::nullopt, {T::Video}, "src-screen", 10.0));
    // At 1.5 s it is below the 2 s limit, so its take thumbnail is at time 0.
    add(media("camera", "/m/camera.mp4", {T::Video}, "src-camera", 1.5));
    add(media("mic", "/m/mic.wav", {T::Audio}, "src-mic", 10.0));
    // Exactly 2.0 s tests the edge of the limit, and the absent source puts it in the last class
    // of choice.
    add(media("image", "/m/still.png", {T::Image}, std::nullopt, 2.0));
    store::ProjectSource screen;
    screen.id = "src-screen";
    screen.kind = store::SourceKind(store::SourceKind::Screen{});
    // The keys must equal the source ids given to the media above, or those media would count as
    // having no source.
    project.sources[screen.id] = screen;
    store::ProjectSource camera;
    camera.id = "src-camera";
    camera.kind = store::SourceKind(store::SourceKind::Camera{});
    project.sources[camera.id] = camera;
    store::ProjectSource mic;
    mic.id = "src-mic";
    mic.kind = store::SourceKind(store::SourceKind::Microphone{});
    project.sources[mic.id] = mic;

    store::Scene scene;
    scene.id = "s1";
    // Builds a take with one clip per listed media id. Clip ids are c0, c1 and so on, since equal
    // ids would overwrite each other in the map.
    auto take = [&](std::string id, std::vector<std::string> medias) {
      store::Take t;
      t.id = id;
      for (size_t i = 0; i < medias.size(); ++i) {
        store::Clip clip;
        clip.id = "c" + std::to_string(i);
        clip.media = medias[i];
        t.clips[clip.id] = clip;
      }
      scene.takes[id] = t;
    };
    take("screen-and-camera", {"screen", "camera", "mic"});
    take("camera-when-screen-has-no-file", {"screen-nowhere", "camera"});
    take("camera-only", {"camera"});
    take("image-only", {"image"});
    // The second id names no media in the project, so this take covers both reasons for skipping a
    // clip: audio alone and a failed look-up.
    take("audio-only", {"mic", "missing-media"});
    // The scene is copied into the project, and the project into the store below, so later changes
    // to these locals would not be seen.
    project.scenes[scene.id] = scene;

    store::Store state;
    state.root.projects[project.id] = project;
    view = store::StoreView{std::make_shared<store::StoreLock>(std::move(state))};

    auto kinds = std::make_shared<TaskKindRegistry>();
    // The fakes capture the fixture and read its members when they run, not when they are
    // registered. That is why a test can alter waveform or metadata between two requests.
    kinds->add<ComputeWaveformTask>([this](const ComputeWaveformTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                        -> asio::awaitable<std::expected<ComputeWaveformTaskResult, TaskError>> {
      waveform_args.push_back(a);
      co_return ComputeWaveformTaskResult{waveform};
    });
    kinds->add<FetchMediaMetadataTask>([this](const FetchMediaMetadataTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                           -> asio::awaitable<std::expected<FetchMediaMetadataTaskResult, TaskError>> {
      metadata_args.push_back(a);
      co_return FetchMediaMetadataTaskResult{metadata};
    });
    kinds->add<ComputeThumbnailTask>([this](const ComputeThumbnailTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                         -> asio::awaitable<std::expected<ComputeThumbnailTaskResult, TaskError>> {
      thumbnail_args.push_back(a);
      // The arguments are recorded before this check, so a cancelled run still leaves its entry.
      if (cancel_thumbnails) co_return std::unexpected(TaskError::cancelled());
      co_return ComputeThumbnailTaskResult{Thumbnail{ThumbnailFormat::Jpeg, {0xff, 0xd8}, 2, 1}};
    });
    kinds->add<ListFontsTask>([](const ListFontsTaskArgs&, std::shared_ptr<TaskUpdateSink>)
                                  -> asio::awaitable<std::expected<ListFontsTaskResult, TaskError>> {
      // The quotes inside the second name make the fonts answer depend on JSON escaping.
      co_return ListFontsTaskResult{{"Sans", "My \"Font\""}};
    });
    kinds->add<SourceThumbnailTask>([this](const SourceThumbnailTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                        -> asio::awaitable<std::expected<SourceThumbnailTaskResult, TaskError>> {
      source_ids.push_back(a.source_id);
      co_return SourceThumbnailTaskResult{{0x89, 'P', 'N', 'G'}};
    });
    // Keeps the requests it was given, which lets tests check priorities and show that a refused
    // request started nothing.
    executor = std::make_shared<DirectExecutor>(kinds);
    // on_run is left empty, so these tests take the path where nothing is told about a run.
    tasks = PageTasks{task_manager_new(nullptr, {executor})};
  }

  // Sends a request to the first handler that accepts its name and drives the coroutine to its end
  // on the fixture's io_context. The handlers are built anew on each call, so they see the current
  // view and tasks.
  ResourceOutcome ask(std::string name, std::vector<std::string> params) {
    std::vector<std::shared_ptr<ResourceHandler>> handlers = {std::make_shared<MediaTaskHandler>(view, tasks),
                                                              std::make_shared<FontsHandler>(tasks),
                                                              std::make_shared<SourceThumbnailHandler>(tasks)};
    for (auto& handler : handlers) {
      if (!handler->matches(name)) continue;
      std::optional<ResourceOutcome> out;
      // The lambda has no captures and gets what it needs as parameters, because those are copied
      // into the coroutine frame while the lambda object itself is a temporary. The outcome is
      // written through a pointer to the local above.
      asio::co_spawn(
          io,
          [](std::shared_ptr<ResourceHandler> h, ResourceRequest r,
             std::optional<ResourceOutcome>* to) -> asio::awaitable<void> { *to = co_await h->handle(std::move(r)); }(
              handler, ResourceRequest{name, std::move(params)}, &out),
          asio::detached);
      ostrel::async::run_ready(io);
      // EXPECT is used because a fatal ASSERT needs a function returning void; the fallback
      // outcome below then stands in for the missing one.
      EXPECT_TRUE(out.has_value());
      return out ? std::move(*out) : std::unexpected(ResourceError::other("did not finish"));
    }
    ADD_FAILURE() << "no handler for " << name;
    return std::unexpected(ResourceError::other("no handler"));
  }

  // A failed outcome becomes "error: " and its message, so comparing bodies shows the reason
  // instead of reading a value that is not there.
  static std::string body(const ResourceOutcome& out) {
    return out ? std::string(out->body.begin(), out->body.end()) : "error: " + out.error().message;
  }

  asio::io_context io;
  store::StoreView view;
  std::shared_ptr<DirectExecutor> executor;
  PageTasks tasks;
  // 255 is the largest byte, so the answer shows that samples are written as unsigned numbers.
  std::vector<uint8_t> waveform = {1, 2, 255};
  MediaMetadataResult metadata{true, false, 3.5, std::nullopt};
  bool cancel_thumbnails = false;
  std::vector<ComputeWaveformTaskArgs> waveform_args;
  std::vector<FetchMediaMetadataTaskArgs> metadata_args;
  std::vector<ComputeThumbnailTaskArgs> thumbnail_args;
  std::vector<std::string> source_ids;
};

// The project, scene and media ids given in these rows exist in the fixture, so a refusal can only
// come from the parameters. "1e39" is a valid number that overflows float to infinity, which puts
// it with the non-finite rows.
TEST_F(PagesTest, ParameterChecksAnswer400) {
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::string message;
  } cases[] = {
      {"waveform", {}, "Missing 'project_id' parameter"},
      {"waveform", {"p1"}, "Missing 'id' parameter"},
      {"waveform", {"p1", "m1"}, "Missing 'pps' parameter"},
      {"waveform", {"p1", "m1", "abc"}, "Invalid 'pps' parameter value"},
      // Points per second must be finite and positive.
      {"waveform", {"p1", "m1", "inf"}, "Invalid 'pps' parameter value"},
      {"waveform", {"p1", "m1", "NaN"}, "Invalid 'pps' parameter value"},
      {"waveform", {"p1", "m1", "0"}, "Invalid 'pps' parameter value"},
      {"waveform", {"p1", "m1", "-20"}, "Invalid 'pps' parameter value"},
      {"waveform", {"p1", "m1", "1e39"}, "Invalid 'pps' parameter value"},
      {"media_metadata", {}, "Missing 'project_id' parameter"},
      {"media_metadata", {"p1"}, "Missing 'id' parameter"},
      {"media_metadata", {"p1", "m1", "later"}, "Invalid 'time' parameter value"},
      {"media_metadata", {"p1", "m1", "-infinity"}, "Invalid 'time' parameter value"},
      {"media_metadata", {"p1", "m1", "-0.5"}, "Invalid 'time' parameter value"},
      {"thumbnail", {"p1", "m1"}, "Missing 'time' parameter"},
      {"thumbnail", {"p1", "m1", "x"}, "Invalid 'time' parameter value"},
      {"thumbnail", {"p1", "m1", "nan"}, "Invalid 'time' parameter value"},
      {"media_screenshot", {}, "Missing 'project_id' parameter"},
      {"media_screenshot", {"p1"}, "Missing 'id' parameter"},
      {"take_thumbnail", {}, "Missing 'project_id' parameter"},
      {"take_thumbnail", {"p1"}, "Missing 'scene_id' parameter"},
      {"take_thumbnail", {"p1", "s1"}, "Missing 'take_id' parameter"},
      {"source_thumbnail", {}, "Missing 'source_id' parameter"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its request, parameter count and last parameter; the empty check
    // protects back() on rows without parameters.
    SCOPED_TRACE(c.name + " " + std::to_string(c.params.size()) + " " + (c.params.empty() ? "" : c.params.back()));
    auto out = ask(c.name, c.params);
    // Fatal, because error() below may be read only when the outcome holds an error.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status(), 400);
    EXPECT_EQ(out.error().message, c.message);
  }
  // Looks at the whole table at once: no refused request got as far as a task.
  EXPECT_TRUE(executor->requests.empty());
}

// The parameters are well formed, so the store look-ups decide. An unknown scene is reported as a
// missing take, while "audio-only" is found but has nothing visual to show.
TEST_F(PagesTest, StoreLookUpsAnswer404) {
  struct Case {
    std::string name;
    std::vector<std::string> params;
    std::string message;
  } cases[] = {
      {"waveform", {"nope", "m1", "50"}, "Project not found"},
      {"media_metadata", {"nope", "m1"}, "Project not found"},
      {"thumbnail", {"nope", "m1", "1"}, "Project not found"},
      {"media_screenshot", {"nope", "m1"}, "Project not found"},
      {"waveform", {"p1", "nope", "50"}, "Media not found"},
      {"thumbnail", {"p1", "nolocation", "1"}, "Media location not found"},
      {"take_thumbnail", {"p1", "s1", "nope"}, "Take not found"},
      {"take_thumbnail", {"p1", "nope", "audio-only"}, "Take not found"},
      {"take_thumbnail", {"p1", "s1", "audio-only"}, "Media not found"},
  };
  for (const auto& c : cases) {
    // Reads two parameters without a check, so a row added here needs at least two.
    SCOPED_TRACE(c.name + " " + c.params[0] + " " + c.params[1]);
    auto out = ask(c.name, c.params);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().status(), 404);
    EXPECT_EQ(out.error().message, c.message);
  }
  EXPECT_TRUE(executor->requests.empty());
}

TEST_F(PagesTest, WaveformAnswer) {
  // "1e2" shows exponent syntax reaching the task as 100, and the fourth parameter shows that
  // surplus segments are ignored.
  auto out = ask("waveform", {"p1", "m1", "1e2", "ignored"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->content_type, "application/json");
  // The whole number is written as 100.0, with its fraction.
  EXPECT_EQ(body(out), "{\"waveform\":[1,2,255],\"pps\":100.0}");
  ASSERT_EQ(waveform_args.size(), 1u);
  EXPECT_EQ(waveform_args[0].pps, 100.0f);
  EXPECT_EQ(waveform_args[0].path.text, "/m/a.mp4");
  EXPECT_EQ(waveform_args[0].project_id, "p1");
  EXPECT_EQ(executor->requests[0]->priority, TaskPriority::Low);
  // The page code sets no limit itself, so this one comes with the waveform task kind.
  EXPECT_EQ(executor->requests[0]->max_concurrency, std::optional<size_t>(1));

  // With no samples the answer still has its "waveform" key, holding an empty array.
  waveform.clear();
  EXPECT_EQ(body(ask("waveform", {"p1", "m1", "0.5"})), "{\"waveform\":[],\"pps\":0.5}");
}

TEST_F(PagesTest, MetadataAnswer) {
  auto out = ask("media_metadata", {"p1", "m1"});
  EXPECT_EQ(body(out), "{\"has_video\":true,\"has_audio\":false,\"duration\":3.5,\"size\":null}");
  EXPECT_EQ(metadata_args.at(0).time, 0.0);
  EXPECT_EQ(executor->requests.at(0)->priority, TaskPriority::High);
  // Unlike the waveform task, the metadata task carries no concurrency limit.
  EXPECT_FALSE(executor->requests.at(0)->max_concurrency.has_value());

  // Replaces the fake's answer for the second request: the size turns from null into an object,
  // and the whole duration 2 must be written as 2.0.
  metadata.size = MediaMetadataSize{{1920, 1080}, {1080, 1920}};
  metadata.duration = 2;
  out = ask("media_metadata", {"p1", "m1", "2.5"});
  EXPECT_EQ(body(out),
            "{\"has_video\":true,\"has_audio\":false,\"duration\":2.0,"
            "\"size\":{\"original\":[1920,1080],\"transformed\":[1080,1920]}}");
  EXPECT_EQ(metadata_args.at(1).time, 2.5);
}

TEST_F(PagesTest, ThumbnailAndScreenshotArguments) {
  auto out = ask("thumbnail", {"p1", "m1", "1.5"});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->content_type, "image/jpeg");
  EXPECT_EQ(out->body, (std::vector<uint8_t>{0xff, 0xd8}));
  // The comparison covers the whole argument struct: rotation 90 and mirroring come from the
  // stored media, and the size limits stay unset for a plain thumbnail.
  const ComputeThumbnailTaskArgs expected{"p1", {"/m/a.mp4"}, 1.5, 90, true, std::nullopt, std::nullopt};
  EXPECT_EQ(thumbnail_args.at(0), expected);
  EXPECT_EQ(executor->requests.at(0)->priority, TaskPriority::Low);

  // A screenshot time that is not a number (or not a usable one) is the first frame.
  for (std::string time : {"x", "inf", "-3"}) {
    SCOPED_TRACE(time);
    // The three texts fail for different reasons, as not a number, not finite and negative, yet
    // each request must succeed.
    ASSERT_TRUE(ask("media_screenshot", {"p1", "m1", time}));
    const auto& args = thumbnail_args.back();
    EXPECT_EQ(args.time, 0.0);
    EXPECT_EQ(args.max_width, std::optional<uint32_t>(1920));
    EXPECT_EQ(args.max_height, std::optional<uint32_t>(1920));
    EXPECT_EQ(executor->requests.back()->priority, TaskPriority::High);
  }
  // Leaving the time out is accepted too, where a plain thumbnail would answer 400.
  ASSERT_TRUE(ask("media_screenshot", {"p1", "m1"}));
}

// Each take leads to a different step of the choice. The first expects 5.0, half of the screen
// recording's 10 s, even though the take also has a camera.
TEST_F(PagesTest, TakeThumbnailChoosesScreenThenCameraThenOther) {
  struct Case {
    std::string take;
    std::string path;
    double time;
  } cases[] = {
      {"screen-and-camera", "/m/screen.mp4", 5.0},
      {"camera-when-screen-has-no-file", "/m/camera.mp4", 0.0},  // 1.5 s long
      {"camera-only", "/m/camera.mp4", 0.0},
      {"image-only", "/m/still.png", 0.0},  // exactly 2.0 s long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take);
    auto out = ask("take_thumbnail", {"p1", "s1", c.take});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(thumbnail_args.back().path.text, c.path);
    EXPECT_EQ(thumbnail_args.back().time, c.time);
    // A take thumbnail, like a plain one, asks for no size limit.
    EXPECT_FALSE(thumbnail_args.back().max_width.has_value());
  }
}

TEST_F(PagesTest, FontsSourceThumbnailsAndFailures) {
  // Parameters are passed on purpose, to show that the fonts request ignores them.
  auto fonts = ask("fonts", {"any", "extra"});
  ASSERT_TRUE(fonts);
  EXPECT_EQ(fonts->content_type, "application/json");
  EXPECT_EQ(body(fonts), "[\"Sans\",\"My \\\"Font\\\"\"]");

  auto source = ask("source_thumbnail", {"display:1"});
  ASSERT_TRUE(source);
  EXPECT_EQ(source->content_type, "image/png");
  EXPECT_EQ(source_ids, std::vector<std::string>{"display:1"});

  // From here on the thumbnail fake fails as cancelled, which must surface as a 500 with the task
  // error's own text.
  cancel_thumbnails = true;
  auto cancelled = ask("thumbnail", {"p1", "m1", "1"});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().status(), 500);
  EXPECT_EQ(cancelled.error().message, "cancelled");

  // Called directly because ask() would give "waveform" to the media handler, so the handler's own
  // refusal of a foreign name would not be reached.
  FontsHandler handler(tasks);
  EXPECT_FALSE(handler.matches("font"));
  std::optional<ResourceOutcome> other;
  asio::co_spawn(
      io, [](FontsHandler* h, std::optional<ResourceOutcome>* to) -> asio::awaitable<void> {
        ResourceRequest request{"waveform", {}};
        *to = co_await h->handle(std::move(request));
      }(&handler, &other),
      asio::detached);
  // Must finish before the test returns, since the coroutine holds pointers to the local handler
  // and outcome.
  ostrel::async::run_ready(io);
  // The first test makes sure an outcome was written, the second that it is an error; error()
  // below needs both.
  ASSERT_TRUE(other && !*other);
  EXPECT_EQ((*other).error(), ResourceError::bad_request("Unhandled service request: waveform"));
}

// Needs no fixture, since the parsers depend on nothing but their text. The accepted rows use
// values that binary floating point holds exactly, so plain equality is enough.
TEST(PageNumbers, DecimalSyntaxOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"1e2", 100.0}, {"+1.5", 1.5}, {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0}, {"0", 0.0},
      {"", std::nullopt}, {"abc", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_f64_param(c.text), c.value);
  }
  // Checks letter case and the long and short spellings; isinf accepts both signs, so the sign of
  // "-INF" is not tested.
  for (const char* word : {"inf", "Infinity", "-INF"}) EXPECT_TRUE(std::isinf(*parse_f64_param(word))) << word;
  EXPECT_TRUE(std::isnan(*parse_f64_param("NaN")));
  // The same text is finite as a double; it is the float parser that turns it into infinity.
  EXPECT_TRUE(std::isinf(*parse_f32_param("1e39")));
}

}  // namespace
