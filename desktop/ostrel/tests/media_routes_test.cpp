// The media actor's page routes through the resource protocol with real files (whole files, byte
// ranges, missing and traversing ids, parameter checks, numbers refused), the task routes over a
// task manager whose executor runs scripted kinds, and the scan of a project's media folder.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <sys/stat.h>

#include <fstream>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/test_support/direct_executor.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/media/media_routes.hpp"

namespace ostrel::app::actors::media {
namespace {

namespace fs = std::filesystem;
using namespace ::ostrel::task;
using namespace ::ostrel::tasks;
using window::HttpResponse;
using Level = ::ostrel::log::Level;

// Used both as the store key of the main medium and as the stem of its file name, so a request by
// id can be checked against the bytes of a known file.
constexpr std::string_view kMediaId = "11111111-1111-4111-8111-111111111111";

using ::ostrel::test_support::DirectExecutor;

// Fixture that gives a test a temporary folder of files, a store whose project "p" names them by
// id, and an executor with two scripted task kinds. get() sends one request through the protocol;
// the executor and the recorded arguments live as long as the fixture, so they add up over the
// requests of one test and start empty in the next.
class MediaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3000 bytes whose every byte tells its position.
    content.resize(3000);
    // Neighbouring letters differ by 7 or 8 places, so a body that starts one byte off reads
    // differently throughout. The i / 26 term shifts each run of 26 by one letter: byte 0 is 'a',
    // byte 1 is 'h', byte 26 is 'b'. The pattern repeats after 676 bytes.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    file = dir / (std::string(kMediaId) + ".mp4");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a request reads it.
    std::ofstream(file, std::ios::binary) << content;

    store::Project project;
    project.id = "p";
    // Stores a medium under its own id, keeping the map key and m.id equal. A location of nullopt
    // stays unset, which is a different case from a location whose file does not exist.
    auto add = [&](std::string id, std::optional<std::string> location) {
      store::Media m;
      m.id = id;
      m.location = std::move(location);
      m.tracks = {store::MediaTrack::Video};
      project.medias[id] = std::move(m);
    };
    add(std::string(kMediaId), file.string());
    add("nolocation", std::nullopt);
    // This path lies in an existing folder but is never created, so the look-up in the store
    // succeeds and the failure comes from the file itself.
    add("gone", (dir / "gone.mp4").string());
    add("folder", dir.string());
    // What a page could make a location name: a link (to a medium, or out of the sandbox), a
    // fifo, a device.
    fs::create_symlink(file, dir / "link.mp4");
    add("link", (dir / "link.mp4").string());
    fs::create_symlink("/etc/hostname", dir / "out.mp4");
    add("link out", (dir / "out.mp4").string());
    // Nothing writes to this fifo. An ordinary blocking open for reading would wait for a writer
    // and hang the test, so the route has to refuse it by its file type.
    EXPECT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    add("fifo", (dir / "fifo.mp4").string());
    // Reading this device never reaches an end, so it too has to be refused by type and not by a
    // failed read.
    add("device", "/dev/zero");
    // The file name doubles as the medium's id. All of these files hold the same "y", so names
    // that differ just in case, such as x.png and x.PNG, may share one file on a case-insensitive
    // file system without changing a result.
    for (const char* name : {"x.mov", "x.wav", "x.m4a", "x.mp3", "x.jpg", "x.jpeg", "x.png", "x.MP4", "x.webm", "x",
                             "IMG_0001.MOV", "x.Jpeg", "x.PNG"}) {
      std::ofstream(dir / name) << "y";
      add(name, (dir / name).string());
    }
    store::Store state;
    state.root.projects["p"] = std::move(project);
    // The store is complete here: the state is moved into the lock, and the handlers that get()
    // makes read it through this one view.
    view = store::StoreView{std::make_shared<store::StoreLock>(std::move(state))};

    auto kinds = std::make_shared<TaskKindRegistry>();
    // Records a copy of the arguments for the test to inspect, then finishes at once with three
    // fixed levels, which reappear as [128,0,255] in the JSON of the waveform route.
    kinds->add<ComputeWaveformTask>([this](const ComputeWaveformTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                        -> asio::awaitable<std::expected<ComputeWaveformTaskResult, TaskError>> {
      waveform_args.push_back(a);
      co_return ComputeWaveformTaskResult{{128, 0, 255}};
    });
    // The two bytes stand for a whole picture: the routes are expected to pass them on untouched,
    // so they need not decode as an image.
    kinds->add<ComputeThumbnailTask>([this](const ComputeThumbnailTaskArgs& a, std::shared_ptr<TaskUpdateSink>)
                                         -> asio::awaitable<std::expected<ComputeThumbnailTaskResult, TaskError>> {
      thumbnail_args.push_back(a);
      co_return ComputeThumbnailTaskResult{Thumbnail{ThumbnailFormat::Jpeg, {0xff, 0xd8}, 2, 1}};
    });
    executor = std::make_shared<DirectExecutor>(kinds);
  }

  // One request through the protocol, answered by a handler with (or without) the task manager.
  HttpResponse get(std::string path, std::optional<std::string> range = std::nullopt, bool with_tasks = true) {
    std::optional<TaskManager> tasks;
    if (with_tasks) tasks = task_manager_new(nullptr, {executor});
    // A new handler is made for each request, so nothing it might keep carries over from one call
    // to the next; the view and the executor are what the calls share.
    auto handler = std::make_shared<MediaRouteHandler>(view, std::move(tasks));
    // The path is appended as written, without encoding, so a row's "%2F", ".." or space reaches
    // the protocol code exactly as the test spells it.
    window::HttpRequest request{"GET", "zudidavodoraru://resource/" + path, {}, {}};
    if (range) request.headers.push_back({"Range", *range});
    asio::io_context io;
    std::vector<HttpResponse> responses;
    // Responses are collected in a list rather than a single variable, so that a second answer to
    // the same request is noticed as well as a lacking one.
    window::ProtocolRequest protocol{std::move(request), [&](HttpResponse r) { responses.push_back(std::move(r)); },
                                     nullptr};
    // The detached token drops an exception that leaves the coroutine. Such a failure shows up
    // below as a count of zero responses.
    asio::co_spawn(io, window::handle_protocol_request(std::move(protocol), {handler}, {}), asio::detached);
    // Returns once the context has no work left, so the request is over before the locals that the
    // callback refers to go out of scope.
    io.run();
    EXPECT_EQ(responses.size(), 1u);
    // With no response, status 0 is returned in place of reading the front of an empty list; the
    // caller's own status check then fails too.
    return responses.empty() ? HttpResponse{0, {}, std::string()} : std::move(responses.front());
  }
  static std::string body(const HttpResponse& r) { return window::read_body(r).value_or("<unreadable>"); }
  std::string media_path(std::string_view id) const { return "media/p/" + std::string(id); }

  test_support::TempDir dir{"ostrel-media-routes"};
  std::string content;
  fs::path file;
  store::StoreView view;
  std::shared_ptr<DirectExecutor> executor;
  std::vector<ComputeWaveformTaskArgs> waveform_args;
  std::vector<ComputeThumbnailTaskArgs> thumbnail_args;
};

TEST_F(MediaRoutes, TheFileIsServedWholeOrByRangesFromTheFileItself) {
  struct Row {
    const char* label;
    std::optional<std::string> range;
    uint16_t status;
    std::optional<std::string> content_range;
    size_t start, length;
  };
  // The expected numbers follow from the size of 3000: the suffix of 25 starts at 3000 - 25 =
  // 2975, and 2500-9999 is cut to 2999, leaving 500 bytes. Offset 3000 is already one past the
  // last byte, hence 416. The last two columns are not read for the 416 rows.
  const Row rows[] = {
      {"whole", std::nullopt, 200, std::nullopt, 0, 3000},
      {"first bytes", "bytes=0-9", 206, "bytes 0-9/3000", 0, 10},
      {"middle", "bytes=1000-1999", 206, "bytes 1000-1999/3000", 1000, 1000},
      {"open end", "bytes=2990-", 206, "bytes 2990-2999/3000", 2990, 10},
      {"suffix", "bytes=-25", 206, "bytes 2975-2999/3000", 2975, 25},
      {"last byte past the end is cut", "bytes=2500-9999", 206, "bytes 2500-2999/3000", 2500, 500},
      {"past the end", "bytes=3000-", 416, "bytes */3000", 0, 0},
      {"far past the end", "bytes=5000-6000", 416, "bytes */3000", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto r = get(media_path(kMediaId), row.range);
    ASSERT_EQ(r.status, row.status);
    // For the whole file the expected value is nullopt, so this also checks that a plain 200
    // carries no such header.
    EXPECT_EQ(r.header("Content-Range"), row.content_range);
    if (row.status == 416) continue;
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(row.length));
    // The body is a span of the open file, not a copy of it.
    const auto* span = std::get_if<window::FileSpan>(&r.body);
    // Must stop the test on failure, since the next line dereferences the pointer.
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->offset, row.start);
    EXPECT_EQ(body(r), content.substr(row.start, row.length));
  }
}

TEST_F(MediaRoutes, LookUpsAndParameterChecksOfTheFileRoute) {
  struct Row {
    std::string path;
    uint16_t status;
    std::string body;
  };
  // The rows follow the order of the checks: missing parameters give 400, then the project, the
  // medium, its location and finally the file on disk give 404, each with its own text.
  const Row rows[] = {
      {"media", 400, "Missing 'project_id' parameter"},
      {"media/p", 400, "Missing 'id' parameter"},
      {"media/nope/" + std::string(kMediaId), 404, "Project not found"},
      {"media/p/22222222-2222-4222-8222-222222222222", 404, "Media not found"},
      {"media/p/nolocation", 404, "Media location not found"},
      // The id is a key, never a path: neither a parent segment nor an encoded path finds a file.
      {"media/p/..", 404, "Media not found"},
      {"media/p/..%2F..%2Fetc%2Fpasswd", 404, "Media not found"},
      {"media/p/" + std::string(kMediaId) + "/../../x", 200, ""},
      // A location that is not a regular file of its own is no medium's file.
      {"media/p/gone", 404, "Media file not found"},
      {"media/p/folder", 404, "Media file is not a regular file"},
      {"media/p/link", 404, "Media file is not a regular file"},
      {"media/p/link out", 404, "Media file is not a regular file"},
      {"media/p/fifo", 404, "Media file is not a regular file"},
      {"media/p/device", 404, "Media file is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = get(row.path);
    EXPECT_EQ(r.status, row.status);
    // The one 200 row leaves its body column empty because the answer is the file's content; the
    // check after the loop compares that content for a path with an extra segment.
    if (row.status != 200) {
      EXPECT_EQ(body(r), row.body);
    }
  }
  // Extra parameters are ignored: the file of the first two is served.
  EXPECT_EQ(body(get(media_path(kMediaId) + "/extra")), content);
}

TEST_F(MediaRoutes, TheContentTypeFollowsTheExtensionInAnyCase) {
  const std::pair<const char*, const char*> rows[] = {
      {"x.mov", "video/quicktime"}, {"x.wav", "audio/wav"},   {"x.m4a", "audio/mp4"},
      {"x.mp3", "audio/mpeg"},      {"x.jpg", "image/jpeg"},  {"x.jpeg", "image/jpeg"},
      {"x.png", "image/png"},       {"x.MP4", "video/mp4"},   {"IMG_0001.MOV", "video/quicktime"},
      {"x.Jpeg", "image/jpeg"},     {"x.PNG", "image/png"},
      {"x.webm", "application/octet-stream"}, {"x", "application/octet-stream"},
  };
  for (const auto& [id, type] : rows) {
    SCOPED_TRACE(id);
    auto r = get(media_path(id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), type);
    EXPECT_EQ(body(r), "y");
  }
  // The dot belongs to a folder, so the name has no extension and gets the default type. The test
  // creates neither this path nor the next one: the type is taken from the path's text.
  EXPECT_EQ(media_content_type("/a/b.c/file"), "application/octet-stream");
  EXPECT_EQ(media_content_type("/a/clip.mp4"), "video/mp4");
}

TEST_F(MediaRoutes, NumbersThatTheTasksCannotUseAreRefused) {
  const std::string id(kMediaId);
  struct Row {
    std::string path;
    uint16_t status;
    std::string body;
  };
  // "inf", "NaN" and "infinity" are spellings that number parsers commonly accept, so parsing
  // alone is not enough: the value must also be finite. A pps of 0 or below and a negative time
  // are refused as well. The last row has a usable pps and fails later, at the medium's location.
  const Row rows[] = {
      {"waveform/p/" + id, 400, "Missing 'pps' parameter"},
      {"waveform/p/" + id + "/abc", 400, "Invalid 'pps' parameter value"},
      {"waveform/p/" + id + "/inf", 400, "Invalid 'pps' parameter value"},
      {"waveform/p/" + id + "/NaN", 400, "Invalid 'pps' parameter value"},
      {"waveform/p/" + id + "/0", 400, "Invalid 'pps' parameter value"},
      {"waveform/p/" + id + "/-20", 400, "Invalid 'pps' parameter value"},
      {"thumbnail/p/" + id, 400, "Missing 'time' parameter"},
      {"thumbnail/p/" + id + "/-1", 400, "Invalid 'time' parameter value"},
      {"thumbnail/p/" + id + "/infinity", 400, "Invalid 'time' parameter value"},
      {"media_metadata/p/" + id + "/abc", 400, "Invalid 'time' parameter value"},
      {"media_metadata/p/" + id + "/nan", 400, "Invalid 'time' parameter value"},
      {"take_thumbnail/p", 400, "Missing 'scene_id' parameter"},
      {"take_thumbnail/p/s", 400, "Missing 'take_id' parameter"},
      {"take_thumbnail/p/s/t", 404, "Take not found"},
      {"waveform", 400, "Missing 'project_id' parameter"},
      {"media_screenshot/p", 400, "Missing 'id' parameter"},
      {"waveform/p/nolocation/50", 404, "Media location not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto r = get(row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(body(r), row.body);
  }
  // The executor is shared by all the requests above, so one check after the loop covers the whole
  // table.
  EXPECT_TRUE(executor->requests.empty()) << "no refused request may reach a task";
}

TEST_F(MediaRoutes, TaskRoutesAnswerWithTheTaskResults) {
  const std::string id(kMediaId);
  auto waveform = get("waveform/p/" + id + "/50");
  EXPECT_EQ(waveform.status, 200);
  EXPECT_EQ(waveform.header("Content-Type"), "application/json");
  // The path says 50 but the answer says 50.0: pps is handled and written back as a floating-point
  // number.
  EXPECT_EQ(body(waveform), R"({"waveform":[128,0,255],"pps":50.0})");
  ASSERT_EQ(waveform_args.size(), 1u);
  EXPECT_EQ(waveform_args[0].project_id, "p");
  // The task gets the location held in the store, not anything taken from the request's path.
  EXPECT_EQ(waveform_args[0].path.text, file.string());

  // A screenshot's time that cannot be used is the first frame, limited to 1920 x 1920.
  auto shot = get("media_screenshot/p/" + id + "/-3");
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(body(shot), "\xff\xd8");
  ASSERT_EQ(thumbnail_args.size(), 1u);
  // The -3 becomes 0.0 here, whereas the thumbnail route answers 400 to a negative time.
  EXPECT_EQ(thumbnail_args[0].time, 0.0);
  EXPECT_EQ(thumbnail_args[0].max_width, 1920u);
  EXPECT_EQ(thumbnail_args[0].max_height, 1920u);
  // The requests are in call order, waveform first and screenshot second. The count is asserted
  // before they are indexed for their priorities.
  ASSERT_EQ(executor->requests.size(), 2u);
  EXPECT_EQ(executor->requests[0]->priority, TaskPriority::Low);
  EXPECT_EQ(executor->requests[1]->priority, TaskPriority::High);
}

TEST_F(MediaRoutes, WithoutATaskManagerTheTaskRoutesFailAfterTheirChecks) {
  const std::string id(kMediaId);
  // The wrong pps is reported even with no task manager, which shows that the parameters are
  // checked before a task is asked for.
  EXPECT_EQ(body(get("waveform/p/" + id + "/abc", std::nullopt, false)), "Invalid 'pps' parameter value");
  auto r = get("waveform/p/" + id + "/50", std::nullopt, false);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r), "No executor found for task compute_waveform");
  // The file route needs no task.
  EXPECT_EQ(get(media_path(kMediaId), std::nullopt, false).status, 200);
}

TEST(MediaRouteHandler, HandlesExactlyTheSixRoutes) {
  // An empty store and no task manager are enough, because can_handle() is expected to decide by
  // the tag alone.
  MediaRouteHandler handler(store::StoreView{std::make_shared<store::StoreLock>(store::Store{})}, std::nullopt);
  for (const char* tag : {"media", "waveform", "thumbnail", "take_thumbnail", "media_metadata", "media_screenshot"}) {
    EXPECT_TRUE(handler.can_handle(tag)) << tag;
  }
  // Near misses: another case, a plural, a trailing space and the empty tag show that the match is
  // exact, not by prefix or without regard to case.
  for (const char* tag : {"Media", "waveforms", "fonts", "media ", "", "source_thumbnail"})
    EXPECT_FALSE(handler.can_handle(tag)) << tag;
}

// ---- the scan ------------------------------------------------------------------------------------

TEST(MediaScan, FindsEachMediumsFileByItsIdInTheExtensionOrder) {
  test_support::TempDir root("ostrel-media-scan");
  // The scanned folder sits one level below the root, which leaves room for a file outside it that
  // "../escape" would reach.
  const fs::path dir = root / "medias";
  fs::create_directory(dir);
  const std::string both = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string jpeg = "aaaaaaaa-0000-4000-8000-000000000002";
  const std::string folder_first = "aaaaaaaa-0000-4000-8000-000000000003";
  const std::string missing = "aaaaaaaa-0000-4000-8000-000000000004";
  const std::string recording = "aaaaaaaa-0000-4000-8000-000000000005";
  const std::string recording_missing = "aaaaaaaa-0000-4000-8000-000000000006";
  const std::string recovering = "aaaaaaaa-0000-4000-8000-000000000007";
  // The first medium has both a .wav and an .mp4, and the .mp4 is expected to win. Its .cursor
  // file must be reported separately, not taken for the medium itself.
  for (const std::string& name : {both + ".wav", both + ".mp4", both + ".cursor", jpeg + ".jpeg", folder_first + ".wav",
                                  recording + ".mov", recovering + ".png"}) {
    std::ofstream(dir / name) << "x";
  }
  // Folders with fitting names must not count as files: the scan has to go past this .mov to the
  // .wav, and the .cursor folder below must give no cursor location.
  fs::create_directory(dir / (folder_first + ".mov"));
  fs::create_directory(dir / (folder_first + ".cursor"));
  // This file really exists, so the "../escape" row finds nothing because of its id and not
  // because the target is absent.
  std::ofstream(root / "escape.mp4") << "x";
  struct Row {
    std::string id;
    store::MediaStatus status;
    std::optional<std::string> file;
    std::optional<std::string> cursor;
  };
  const std::vector<Row> rows = {
      {both, store::MediaStatus::Ready{}, both + ".mp4", both + ".cursor"},
      {jpeg, store::MediaStatus::Ready{}, jpeg + ".jpeg", std::nullopt},
      {folder_first, store::MediaStatus::Ready{}, folder_first + ".wav", std::nullopt},
      {missing, store::MediaStatus::Ready{}, std::nullopt, std::nullopt},
      {recording, store::MediaStatus::Recording{}, recording + ".mov", std::nullopt},
      {recording_missing, store::MediaStatus::Recording{}, std::nullopt, std::nullopt},
      {recovering, store::MediaStatus::Recovering{0.5}, recovering + ".png", std::nullopt},
      {"../escape", store::MediaStatus::Ready{}, std::nullopt, std::nullopt},
  };
  std::vector<store::Media> medias;
  for (const auto& row : rows) {
    store::Media m;
    m.id = row.id;
    m.status = row.status;
    medias.push_back(std::move(m));
  }
  // The capture has to exist before the scan runs, since the log lines of that call are checked
  // below.
  log::Capture logs;
  auto outcome = scan_media_files(medias, dir);
  // Results are matched to rows by index, so the sizes must agree before the loop; the scan
  // answers in the order of its input, including media without a file.
  ASSERT_EQ(outcome.locations.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto& got = outcome.locations[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(got.media_id, row.id);
    EXPECT_EQ(got.location, row.file ? std::optional((dir / *row.file).string()) : std::nullopt);
    EXPECT_EQ(got.cursor_tracking_location, row.cursor ? std::optional((dir / *row.cursor).string()) : std::nullopt);
    if (row.file) {
      // A found file brings no new status, even for a medium still marked as recording or
      // recovering; those are reported through corrupted_media_ids instead.
      EXPECT_FALSE(got.status.has_value());
      EXPECT_TRUE(logs.contains(Level::Info, "Found media file for media: " + row.id + ", path: " + (dir / *row.file).string()));
    } else {
      const std::string text = "No media file found for media: " + row.id;
      // The same text goes into the error status and into the log line, so both must change
      // together.
      EXPECT_EQ(got.status, store::MediaStatus(store::MediaStatus::Error{text}));
      EXPECT_TRUE(logs.contains(Level::Error, "Error finding media file for media: " + row.id + ", error: " + text));
    }
  }
  // Listed are the media that have a file but were left recording or recovering. The recording
  // without a file is absent: it gets the error status and nothing more.
  EXPECT_EQ(outcome.corrupted_media_ids, (std::vector<std::string>{recording, recovering}));

  // Drops the records of the first scan, so that the last check speaks for the empty scan alone.
  logs.clear();
  // The folder still holds files, yet nothing is reported: the scan starts from the list of media,
  // not from what lies in the folder.
  auto empty = scan_media_files({}, dir);
  EXPECT_TRUE(empty.locations.empty());
  EXPECT_TRUE(empty.corrupted_media_ids.empty());
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace ostrel::app::actors::media
