// The render timeline's text forms against golden data: golden/forms.table holds rows of a value
// (given as JSON, read by the generated reader), and what writing it gives: its compact JSON text,
// its pretty text or its debug text; the reader of a custom corner shape from a value tree has
// rows of its own. golden/default_timeline.json is the empty timeline's whole text.
//
// A table is lines of text; `#` starts a comment line, blank lines are skipped.
//   type NAME               the type of the rows below
//   json INPUT => TEXT      compact JSON text of the value
//   pretty INPUT => TEXT    pretty text, with "\n" for a line break (JSON escapes are
//                           not used in these rows)
//   debug INPUT => TEXT     debug text
//   source INPUT => TEXT    (video segment kind) debug text of the source it names, or "none"
//   tree INPUT => NAME      (corner shape) the variant read from the parsed INPUT
//   tree INPUT !! MESSAGE   (corner shape) the read fails with MESSAGE
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <map>
#include <sstream>
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/render/gen/debug_text.hpp"
#include "ostrel/render/gen/json.hpp"
#include "ostrel/render/timeline.hpp"

#ifndef OSTREL_RENDER_GOLDEN
#error "OSTREL_RENDER_GOLDEN names the folder of the golden data"
#endif

namespace ostrel::render {
namespace {

std::string read_golden_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(OSTREL_RENDER_GOLDEN) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string unescape_line_breaks(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What a row asks of a value of one type: its text in the named form, or the read's error.
using FormWriter = std::function<std::string(std::string_view form, std::string_view input)>;

template <class T>
std::string write_form(std::string_view form, std::string_view input) {
  auto value = json::from_text<T>(input);
  if (!value) return "read failed: " + value.error().message;
  if (form == "json") return json::to_text(*value);
  if (form == "pretty") return pretty_json_text(json::to_text(*value));
  if (form == "debug") return debug_text(*value);
  if constexpr (std::is_same_v<T, VideoSegmentKind>) {
    if (form == "source") {
      const auto source = render_video_source(*value);
      return source ? debug_text(*source) : "none";
    }
  }
  return "unknown form";
}

const std::map<std::string, FormWriter, std::less<>>& form_writers() {
  static const std::map<std::string, FormWriter, std::less<>> writers = {
      {"RenderTimeline", write_form<RenderTimeline>},
      {"VideoTrack", write_form<VideoTrack>},
      {"VideoSegment", write_form<VideoSegment>},
      {"VideoSegmentKind", write_form<VideoSegmentKind>},
      {"AudioSegment", write_form<AudioSegment>},
      {"LayoutSegment", write_form<LayoutSegment>},
      {"LayoutKind", write_form<LayoutKind>},
      {"ScreenBlurSegment", write_form<ScreenBlurSegment>},
      {"ScreenZoomSegment", write_form<ScreenZoomSegment>},
      {"CaptionsStyle", write_form<CaptionsStyle>},
      {"Captions", write_form<Captions>},
      {"GlobalProperties", write_form<GlobalProperties>},
      {"CustomLayoutSource", write_form<CustomLayoutSource>},
      {"Crop", write_form<Crop>},
  };
  return writers;
}

std::string read_corner_shape(std::string_view input) {
  auto tree = json::parse(input);
  if (!tree) return "input is not JSON";
  auto shape = read_custom_layout_corner_shape(*tree);
  if (!shape) return "!! " + shape.error().message;
  return std::string(variant_name(*shape));
}

TEST(RenderTimelineForms, GoldenTable) {
  std::istringstream table(read_golden_file("forms.table"));
  std::string line;
  std::string type;
  int rows = 0;
  for (int number = 1; std::getline(table, line); ++number) {
    if (line.empty() || line.starts_with('#')) continue;
    SCOPED_TRACE("forms.table:" + std::to_string(number));
    if (line.starts_with("type ")) {
      type = line.substr(5);
      continue;
    }
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string form = line.substr(0, space);
    const std::string_view rest = std::string_view(line).substr(space + 1);
    const bool failure = rest.find(" !! ") != std::string_view::npos;
    const auto arrow = failure ? rest.find(" !! ") : rest.find(" => ");
    ASSERT_NE(arrow, std::string_view::npos) << line;
    const std::string_view input = rest.substr(0, arrow);
    const std::string expected =
        form == "pretty" ? unescape_line_breaks(rest.substr(arrow + 4)) : std::string(rest.substr(arrow + 4));
    if (form == "tree") {
      ASSERT_EQ(type, "CustomLayoutCornerShape");
      EXPECT_EQ(read_corner_shape(input), failure ? "!! " + expected : expected) << input;
    } else {
      const auto writer = form_writers().find(type);
      ASSERT_NE(writer, form_writers().end()) << "no writer for type " << type;
      EXPECT_EQ(writer->second(form, input), expected) << input;
    }
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

TEST(RenderTimelineForms, DefaultTimelineText) {
  auto text = render_timeline_json(render_timeline_default());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, read_golden_file("default_timeline.json"));
}

TEST(RenderTimelineForms, PathThatIsNotUtf8FailsTheWholeText) {
  RenderTimeline timeline = render_timeline_default();
  VideoTrack track{"Screen:0", {}, TrackContentKind::Screen};
  VideoSegment segment;
  segment.kind = VideoSegmentKind::Image{std::filesystem::path(std::string("bad\xff.png"))};
  track.segments.push_back(std::make_shared<const VideoSegment>(segment));
  timeline.video.push_back(std::make_shared<const VideoTrack>(track));
  auto text = render_timeline_json(timeline);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
}

// Floats that are not finite have no JSON form: they are written as null.
TEST(RenderTimelineForms, NonFiniteFloatsAreNull) {
  const ScreenZoomSegment zoom{0.0, std::numeric_limits<double>::infinity(), std::nanf(""), std::nullopt};
  EXPECT_EQ(json::to_text(zoom),
            R"({"segment_start_time":0.0,"segment_end_time":null,"zoom_factor":null,"manual_focus_point":null})");
}

// Kinds that are equal as values (paths compared as paths) hash alike, so they share a source.
TEST(RenderTimelineForms, EqualVideoSegmentKindsHashAlike) {
  const VideoSegmentKind a = VideoSegmentKind::Video{std::filesystem::path("a/b.mp4"), std::nullopt, false};
  const VideoSegmentKind b = VideoSegmentKind::Video{std::filesystem::path("a//b.mp4"), std::nullopt, false};
  const VideoSegmentKind c = VideoSegmentKind::Video{std::filesystem::path("a/b.mp4"), std::nullopt, true};
  const VideoSegmentKind image = VideoSegmentKind::Image{std::filesystem::path("a/b.mp4")};
  EXPECT_EQ(a, b);
  EXPECT_EQ(VideoSegmentKindHash{}(a), VideoSegmentKindHash{}(b));
  EXPECT_NE(a, c);
  EXPECT_NE(a, image);
  EXPECT_NE(VideoSegmentKind::Image{std::nullopt}, image);
  EXPECT_EQ(VideoSegmentKind::Image{std::nullopt}, VideoSegmentKind::Image{std::nullopt});
}

}  // namespace
}  // namespace ostrel::render
