/*
 * Checks the app's guesses and small runtime helpers against tables of inputs and exact results:
 * languages from a time zone, remaining time from progress, screen zoom hints from cursor presses,
 * jobs run on the main event loop, and clipboard copies. The zoom tests build a small project,
 * hand it with a press loader to the hint calculation, pump the event loop until the background
 * job ends, and compare the resulting time spans. Outside input such as zone, clock and presses is
 * mostly injected, while one zoom test reads a real cursor file and the clipboard tests go through
 * the clipboard module's shared state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ostrel/async/testing.hpp"
#include "ostrel/cursor_format/cursor_format.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "process/main/runtime/heuristics/infer_languages.hpp"
#include "process/main/runtime/heuristics/screen_zoom.hpp"
#include "process/main/runtime/main_runner.hpp"
#include "util/remaining_time.hpp"

namespace ostrel::app {
namespace {

using Languages = std::vector<std::string>;

// ---- language inference ----

TEST(InferLanguages, LooksTheWholeLowerCasedZoneUp) {
  // The key is the whole string, with only its case folded. "EUROPE/BRUSSELS" finds the Brussels
  // row, but a space before or after a zone is not trimmed, so " Europe/London" misses the table
  // and gets the English default, as an empty zone does.
  const std::pair<std::string, Languages> rows[] = {
      {"Europe/Brussels", {"nl", "fr", "en"}},
      {"EUROPE/BRUSSELS", {"nl", "fr", "en"}},
      {"Europe/Zurich", {"de", "fr", "it", "en"}},
      {"Asia/Kabul", {"ps", "fa", "en"}},
      {"America/Port-au-Prince", {"ht", "fr", "en"}},
      {"America/Toronto", {"en", "fr"}},
      {"Africa/Johannesburg", {"en", "af"}},
      {"Europe/London", {"en"}},
      {"America/New_York", {"en"}},
      {"Asia/Singapore", {"en"}},
      {"Asia/Hong_Kong", {"yue", "en"}},
      {"Europe/Kiev", {"uk", "en"}},
      {"Europe/Kyiv", {"uk", "en"}},
      {"America/Buenos_Aires", {"es", "en"}},
      {"America/Argentina/Buenos_Aires", {"es", "en"}},
      // No row: English alone.
      {"Australia/Sydney", {"en"}},
      {"Asia/Calcutta", {"en"}},
      {"Etc/UTC", {"en"}},
      {"", {"en"}},
      {" Europe/London", {"en"}},
      {"Europe/Brussels ", {"en"}},
  };
  for (const auto& [zone, expected] : rows) {
    // A fresh capture for each row keeps the log line of an earlier zone from satisfying this
    // row's check.
    log::Capture capture;
    auto languages = heuristics::infer_languages([&] { return std::expected<std::string, std::string>(zone); });
    ASSERT_TRUE(languages.has_value());
    EXPECT_EQ(*languages, expected) << zone;
    EXPECT_TRUE(capture.contains(log::Level::Info, "Current timezone: " + zone));
  }
  log::Capture capture;
  // When the zone cannot be read, the error comes back unchanged instead of the English default,
  // and nothing is logged, since the log line needs a zone to name.
  auto failed = heuristics::infer_languages([] { return std::expected<std::string, std::string>(std::unexpected("no zone")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no zone");
  EXPECT_TRUE(capture.records().empty());
}

TEST(InferLanguages, TheTablesHoldOnlySupportedCodesOnce) {
  // The set drops repeats, so 100 counts distinct codes. Adding or removing a supported language
  // means changing this number, as a new zone row means changing the 198 below.
  const std::set<std::string_view> supported(heuristics::kSupportedLanguages.begin(), heuristics::kSupportedLanguages.end());
  EXPECT_EQ(supported.size(), 100u);
  std::set<std::string_view> zones;
  for (const auto& row : heuristics::kZoneLanguages) {
    SCOPED_TRACE(std::string(row.zone));
    EXPECT_TRUE(zones.insert(row.zone).second);
    // These two are ASSERTs because the count bounds the loop over the row's codes; a wrong count
    // has to stop the test before it indexes them.
    ASSERT_GE(row.count, 1u);
    ASSERT_LE(row.count, 4u);
    std::set<std::string_view> codes;
    for (size_t i = 0; i < row.count; ++i) {
      EXPECT_TRUE(supported.contains(row.codes[i])) << row.codes[i];
      EXPECT_TRUE(codes.insert(row.codes[i]).second);
    }
    EXPECT_TRUE(codes.contains("en"));
    // Lookup lower-cases the zone it is given, so a table key with a capital letter could never be
    // matched.
    for (char c : row.zone) EXPECT_FALSE(c >= 'A' && c <= 'Z');
  }
  EXPECT_EQ(zones.size(), 198u);
  // Keys are ordered by plain string comparison. With the uniqueness check above this makes them
  // strictly ascending, so a new row has to go in at its sorted place.
  EXPECT_TRUE(std::is_sorted(heuristics::kZoneLanguages.begin(), heuristics::kZoneLanguages.end(),
                             [](const auto& a, const auto& b) { return a.zone < b.zone; }));
  Languages list;
  // Of five additions two remain: the repeated "en" and "EN" add no second entry, "xx" is not a
  // supported code, and "haw" shows that a three-letter code is accepted and appended after what
  // is there.
  heuristics::add_language(list, "en");
  heuristics::add_language(list, "en");
  heuristics::add_language(list, "EN");
  heuristics::add_language(list, "xx");
  heuristics::add_language(list, "haw");
  EXPECT_EQ(list, (Languages{"en", "haw"}));
}

// ---- remaining time ----

TEST(RemainingTime, EstimatesFromTheShareDone) {
  struct Row {
    double elapsed, fraction;
    std::optional<std::string> text;
  };
  // The time left is elapsed / fraction - elapsed, in whole minutes rounded down: 120 s at 0.42
  // gives 285.7 - 120 = 165.7 s, hence 2 mins, and 119 s at 0.5 gives 1. Below 60 s the text
  // changes. No estimate comes back unless the fraction lies strictly between 0 and 1, which also
  // rules out NaN, or when no time has elapsed.
  const Row rows[] = {
      {60, 0.25, "About 3 mins left (25%)"},
      {50, 0.5, "Less than a minute left (50%)"},
      {120, 0.42, "About 2 mins left (42%)"},
      {1, 0.004, "About 4 mins left (0%)"},
      {119, 0.5, "About 1 mins left (50%)"},
      {120, 0.5, "About 2 mins left (50%)"},
      {59, 0.5, "Less than a minute left (50%)"},
      // A hair under 60 s that rounds to 60 s at nanosecond resolution.
      {59.9999999996, 0.5, "About 1 mins left (50%)"},
      {10, 0.0, std::nullopt},
      {10, 1.0, std::nullopt},
      {10, -0.5, std::nullopt},
      {10, 1.5, std::nullopt},
      {10, std::nan(""), std::nullopt},
      {0, 0.5, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(format_remaining_time_after(row.elapsed, row.fraction), row.text) << row.elapsed << " " << row.fraction;
  }
  // The clock overload has to agree with the first row: 60 virtual seconds at a quarter done leave
  // 180 s. Advancing the clock by hand keeps the test from sleeping.
  async::VirtualClock clock;
  const auto start = clock.now();
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(format_remaining_time(start, 0.25, clock), "About 3 mins left (25%)");
}

// ---- screen zoom ----

// A clip of the recording "m" in take "t" of scene "s", shown on the scene's timeline by a
// screen segment from `start` for `duration`, showing the recording from `clip_start`.
void add_screen_clip(store::Project& project, const std::string& clip_id, const std::string& segment_id, double start,
                     double duration, double clip_start, double start_offset = 0) {
  // Indexing creates the scene, take, clip and segment when they are missing, so a call with new
  // ids adds a clip beside the earlier ones, and a call with the same ids overwrites them.
  store::Clip& clip = project.scenes["s"].takes["t"].clips[clip_id];
  clip.id = clip_id;
  clip.media = "m";
  clip.start_offset = start_offset;
  store::SceneTimelineSegment& segment = project.scenes["s"].timeline.segments[segment_id];
  segment.id = segment_id;
  segment.start = start;
  segment.duration = duration;
  store::SceneTimelineSegmentKind::VideoClip video;
  video.scene_id = "s";
  video.take_id = "t";
  video.clip_id = clip_id;
  // This ties recording time to timeline time: a moment r of the recording shows at start + (r -
  // clip_start). With start 50 and clip_start 10, a press at 12 s shows at 52 s.
  video.clip_start = clip_start;
  video.content_kind = store::VideoContentKind::Screen;
  segment.kind = store::SceneTimelineSegmentKind(std::move(video));
}

// One scene whose timeline shows one screen clip of a recording from 0 s for 40 s.
store::Project project_with_screen_clip(double clip_start = 0, double start_offset = 0) {
  store::Project project;
  project.id = "p";
  project.scenes["s"].id = "s";
  project.scenes["s"].takes["t"].id = "t";
  store::Media& media = project.medias["m"];
  media.id = "m";
  // The loader made by presses() answers for this path alone, so the two strings have to stay
  // equal.
  media.cursor_tracking_location = "/recordings/m.cursor";
  add_screen_clip(project, "c", "g", 0, 40, clip_start, start_offset);
  return project;
}

// Stands in for reading a cursor file. The segments are captured by value because the loader is
// run later, from a job on another thread, when the caller's argument may be gone.
heuristics::CursorPressLoader presses(std::vector<heuristics::PressedSegment> segments) {
  return [segments](const std::string& path) -> std::expected<std::vector<heuristics::PressedSegment>, std::string> {
    if (path != "/recordings/m.cursor") return std::unexpected(std::string("no such file"));
    return segments;
  };
}

using Spans = std::vector<std::pair<double, double>>;

// Reduces hints to start and end pairs, checking on the way what all of them share: a zoom factor
// of 1.5, no focus point, no source and absolute positions. The checks are EXPECTs because gtest's
// fatal assertions need a function returning void; a hint without absolute ends fails the test and
// is left out of the result.
Spans spans_of(const std::vector<store::ScreenZoomHint>& hints) {
  Spans out;
  for (const auto& h : hints) {
    EXPECT_EQ(h.screen_zoom.zoom_factor, 1.5);
    EXPECT_FALSE(h.screen_zoom.focus_point.has_value());
    EXPECT_FALSE(h.range.source.has_value());
    const auto* s = h.range.start.get_if<store::TimelinePosition::Absolute>();
    const auto* e = h.range.end.get_if<store::TimelinePosition::Absolute>();
    EXPECT_TRUE(s && e);
    if (s && e) out.emplace_back(s->project_time, e->project_time);
  }
  return out;
}

class ScreenZoom : public async::testing::IoTest {
 protected:
  // Runs the blocking job's completion: the job ends on another thread.
  std::expected<std::vector<store::ScreenZoomHint>, ContextError> hints_waiting(
      store::Project project, std::optional<store::TimelineRange> range, heuristics::CursorPressLoader loader) {
    auto out = async::testing::start(io, heuristics::calculate_screen_zoom_hints(std::move(project), std::move(range),
                                                                                 std::move(loader)));
    // An io_context that ran out of work stays stopped, and run_one would return at once, so it is
    // restarted before each use. A test may call this function more than once.
    io.restart();
    // While the job runs on its own thread the loop may have nothing queued. The guard makes
    // run_one block for the completion instead of stopping the context.
    auto work = asio::make_work_guard(io);
    while (!out->done) io.run_one();
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }
};

store::TimelineRange absolute_range(double from, double to) {
  store::TimelineRange range;
  range.start = store::TimelinePosition(store::TimelinePosition::Absolute{from});
  range.end = store::TimelinePosition(store::TimelinePosition::Absolute{to});
  return range;
}

TEST_F(ScreenZoom, TheWorkedExample) {
  // The presses widen to (9, 12), (9.25, 12.25), (11.6, 14.6) and (29, 36). The first three
  // overlap and merge into (9, 14.6).
  auto loader = presses({{10.0, 0.2}, {10.25, 0.15}, {12.6, 0.1}, {30.0, 6.0}});
  auto all = hints_waiting(project_with_screen_clip(), std::nullopt, loader);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(spans_of(*all), (Spans{{9.0, 14.6}, {29.0, 36.0}}));
  // The range is applied after widening and merging: (9, 14.6) loses its first second, and (29,
  // 36) is cut to (29, 30), which is kept although it lasts only 1 s.
  auto ranged = hints_waiting(project_with_screen_clip(), absolute_range(10, 30), loader);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(spans_of(*ranged), (Spans{{10.0, 14.6}, {29.0, 30.0}}));
}

TEST_F(ScreenZoom, PressesAreWidenedCutAndMerged) {
  struct Row {
    std::vector<heuristics::PressedSegment> presses;
    double clip_start;
    Spans expected;
  };
  // A candidate starts 1 s before its press, but not before 0, and ends at the release or 3 s
  // after its own start, whichever is later. A press at 0.5 s for 0.2 s gives (0, 3); one at 10 s
  // for 6 s gives (9, 16). Candidates at 10 s and 14 s become (9, 12) and (13, 16), 1 s apart, and
  // so merge into (9, 16).
  const Row rows[] = {
      {{{10.0, 0.2}}, 0, {{9.0, 12.0}}},
      {{{0.5, 0.2}}, 0, {{0.0, 3.0}}},
      {{{10.0, 6.0}}, 0, {{9.0, 16.0}}},
      // A gap of exactly 1 s between widened candidates merges them; a wider one does not.
      {{{10.0, 0.2}, {14.0, 0.2}}, 0, {{9.0, 16.0}}},
      {{{10.0, 0.2}, {14.5, 0.2}}, 0, {{9.0, 12.0}, {13.5, 16.5}}},
      // The clip shows the recording from 5 s: a press from 4 s to 6 s lands at the clip's start,
      // cut to 1 s; a press at the window's end (45 s) is dropped.
      {{{4.0, 2.0}, {45.0, 1.0}}, 5, {{0.0, 3.0}}},
  };
  for (const auto& row : rows) {
    auto out = hints_waiting(project_with_screen_clip(row.clip_start), std::nullopt, presses(row.presses));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(spans_of(*out), row.expected);
  }
}

TEST_F(ScreenZoom, ARangeCutsCandidatesAndDropsThoseThatOnlyTouchIt) {
  // Both presses lie inside the clip's 40 s window, so the range alone decides what is cut or
  // dropped.
  auto out = hints_waiting(project_with_screen_clip(), absolute_range(20, 30), presses({{19.0, 4.0}, {31.0, 4.0}}));
  ASSERT_TRUE(out.has_value());
  // (18, 23) is cut to (20, 23), shorter than 3 s and kept; (30, 35) starts at the range's end.
  EXPECT_EQ(spans_of(*out), (Spans{{20.0, 23.0}}));
}

TEST_F(ScreenZoom, AnUnreadableCursorFileIsLoggedAndLeftOut) {
  log::Capture capture;
  auto project = project_with_screen_clip();
  // The loader refuses this path. Its message ends the log line, and the calculation still
  // succeeds with an empty list instead of passing the error on.
  project.medias["m"].cursor_tracking_location = "/elsewhere";
  auto out = hints_waiting(project, std::nullopt, presses({{10.0, 0.2}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Failed to load cursor pressed segments for media m, skipping: no such file"));
}

TEST_F(ScreenZoom, NoScreenClipGivesNoHint) {
  auto project = project_with_screen_clip();
  auto& video = project.scenes["s"].timeline.segments["g"].kind;
  auto clip = *video.get_if<store::SceneTimelineSegmentKind::VideoClip>();
  clip.content_kind = store::VideoContentKind::Camera;
  video = store::SceneTimelineSegmentKind(clip);
  log::Capture capture;
  auto out = hints_waiting(project, std::nullopt, presses({{10.0, 0.2}}));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  // The hints are empty here as with an unreadable file; the warning is what tells the two cases
  // apart.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "No screen layers found, skipping cursor segments"));
}

TEST_F(ScreenZoom, OnlyTheFirstScreenLayerCountsAndEachClipHasItsOwnWindow) {
  struct Row {
    const char* what;
    double start, duration, clip_start;  // of the second clip of the recording
    Spans expected;
  };
  const Row rows[] = {
      // The press at 12 s of the recording shows at 12 s through "g" and, through "h" (which
      // shows the recording from 10 s at 50 s), at 52 s.
      {"a recording used by two clips", 50, 20, 10, {{11.0, 14.0}, {51.0, 54.0}}},
      // "h" overlaps "g", so the resolved timeline puts it on a second screen layer.
      {"a clip on a second screen layer", 10, 20, 0, {{11.0, 14.0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto project = project_with_screen_clip();
    // The second clip uses the same recording and so the same press. In the second row, counting
    // "h" would add the press at 10 + 12 = 22 s as (21, 24), too far from (11, 14) to merge, so a
    // wrongly counted layer would show.
    add_screen_clip(project, "c2", "h", row.start, row.duration, row.clip_start);
    auto out = hints_waiting(project, std::nullopt, presses({{12.0, 0.2}}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(spans_of(*out), row.expected);
  }
}

TEST_F(ScreenZoom, TheDefaultLoaderReadsTheRecordingsCursorFile) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-screen-zoom-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto event = [](double seconds, cursor::CursorEventKind kind) {
    cursor::CursorEvent e;
    // Time is a count of thousandths over 1000: 10.2 s becomes 10200 / 1000.
    e.time = {int64_t(seconds * 1000), 1000};
    e.kind = kind;
    e.x = 100;
    e.y = 100;
    e.width = 1920;
    e.height = 1080;
    return e;
  };
  {
    auto file = cursor::cursor_file_create(dir / "m.cursor");
    ASSERT_TRUE(file.has_value());
    // A press at 10.0 s released at 10.2 s is the {10.0, 0.2} of the tables above, so the real
    // loader has to lead to the same (9, 12).
    for (const auto& e : {event(10.0, cursor::CursorEventKind::Press), event(10.2, cursor::CursorEventKind::Release)})
      ASSERT_TRUE(cursor::cursor_file_write_event(*file, e).has_value());
  }
  auto project = project_with_screen_clip();
  project.medias["m"].cursor_tracking_location = (dir / "m.cursor").string();
  auto out = hints_waiting(project, std::nullopt, heuristics::load_cursor_pressed_segments);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(spans_of(*out), (Spans{{9.0, 12.0}}));

  // A file with a damaged header: the analyser's error is logged and the media left out.
  std::ofstream(dir / "m.cursor", std::ios::binary | std::ios::trunc).write("\0\0\0\2", 4);
  log::Capture capture;
  out = hints_waiting(project, std::nullopt, heuristics::load_cursor_pressed_segments);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Failed to load cursor pressed segments for media m, skipping: Unsupported version: 2"));
  std::filesystem::remove_all(dir);
}

TEST(ScreenZoomCandidates, TheFilterNamesWhatItDiscards) {
  log::Capture capture;
  // A reversed candidate also has a duration under the minimum, so its message shows that the
  // order of the times is checked first. A duration of exactly 3 s passes and 2.5 s does not.
  EXPECT_FALSE(heuristics::keep_screen_zoom_candidate({12.0, 9.0}));
  EXPECT_FALSE(heuristics::keep_screen_zoom_candidate({9.0, 11.5}));
  EXPECT_TRUE(heuristics::keep_screen_zoom_candidate({9.0, 12.0}));
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Discarding screen zoom candidate with end time before start: ScreenZoomCandidate { "
                               "absolute_start_time: 12.0, absolute_end_time: 9.0 }"));
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "Discarding screen zoom candidate with too short duration: ScreenZoomCandidate { "
                               "absolute_start_time: 9.0, absolute_end_time: 11.5 }"));
}

// ---- main runner and clipboard ----

class MainRunner : public async::testing::IoTest {};

TEST_F(MainRunner, RunsTheJobOnTheEventLoopAndReturnsItsResult) {
  auto queue = window::WindowEventQueue::create();
  auto result = async::testing::start(io, runtime::run_on_main(window::WindowHandle(queue), [] { return 42; }));
  run();
  // The coroutine has only queued its job so far. It cannot finish until the test, playing the
  // event loop, pops the packet and calls the job; the next run() then resumes it with the result.
  EXPECT_FALSE(result->done);
  auto packet = queue->try_pop();
  ASSERT_TRUE(packet.has_value());
  std::get<window::request::RunOnMain>(packet->request).job();  // the event loop's turn
  run();
  ASSERT_TRUE(result->done);
  EXPECT_EQ(result->value->value(), 42);

  // A job the event loop drops without running.
  auto dropped = async::testing::start(io, runtime::run_on_main(window::WindowHandle(queue), [] { return 1; }));
  run();
  // Closing the queue with the packet still in it has to wake the waiting coroutine with an error;
  // otherwise it would stay suspended for good.
  queue->close();
  run();
  ASSERT_TRUE(dropped->done);
  EXPECT_FALSE(dropped->value->has_value());
}

TEST(ClipboardJobs, CopyLeavesExactlyWhatWasCopied) {
  runtime::TimelineSegmentPayload segment;
  segment.scene_id = "s";
  segment.segment.start = 1.5;
  segment.segment.duration = 2.0;
  segment.segment.kind = store::SceneTimelineSegmentKind(store::SceneTimelineSegmentKind::ScreenZoom{});
  segment.absolute_start_time = 11.5;
  // JSON has no infinity, so this end time is expected as null in the text below.
  segment.absolute_end_time = std::numeric_limits<double>::infinity();
  const auto payload = runtime::clipboard_payload_of("p", {segment});

  // The order of the copies matters: text first, then a payload that must displace it, then an
  // empty copy that must leave the payload alone. The payload reader sees no text, and the text
  // reader no payload.
  ASSERT_TRUE(runtime::main_runner_write_clipboard("some text", std::nullopt));
  EXPECT_EQ(clipboard::clipboard_get_text(), "some text");
  EXPECT_EQ(runtime::main_runner_read_clipboard(), std::nullopt);

  ASSERT_TRUE(runtime::main_runner_write_clipboard(std::nullopt, payload));
  EXPECT_FALSE(clipboard::clipboard_get_text().has_value());
  auto bytes = runtime::main_runner_read_clipboard();
  ASSERT_TRUE(bytes.has_value());
  const std::string segment_json = bytes->substr(bytes->find("\"segment\":") + 10);
  // Key order and number format are fixed exactly, including the "2.0" of a whole number; together
  // with the check for spaces this pins the compact form.
  EXPECT_TRUE(bytes->starts_with(R"({"project_id":"p","payload":{"EditTool":{"Segments":{"segments":[{"scene_id":"s","segment":{"id":"","start":1.5,"duration":2.0,"kind":)"))
      << *bytes;
  EXPECT_TRUE(bytes->ends_with(R"(,"absolute_start_time":11.5,"absolute_end_time":null}]}}}})")) << *bytes;
  EXPECT_EQ(bytes->find(' '), std::string::npos);

  // A copy of neither writes nothing and succeeds.
  EXPECT_TRUE(runtime::main_runner_write_clipboard(std::nullopt, std::nullopt));
  EXPECT_EQ(runtime::main_runner_read_clipboard(), bytes);
}

TEST(ClipboardJobs, AnOccupiedClipboardFailsTheCopy) {
  // The handle has to stay alive across the write, because holding it is what makes the clipboard
  // occupied.
  auto held = clipboard::clipboard_open();
  auto copied = runtime::main_runner_write_clipboard("x", std::nullopt);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind, clipboard::ClipboardErrorKind::ClipboardOccupied);
}

}  // namespace
}  // namespace ostrel::app
