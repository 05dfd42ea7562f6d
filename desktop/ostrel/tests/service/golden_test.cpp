// Golden tables of the service protocol's JSON forms. Each data file under golden/ holds rows
//
//   <type> <source> <input JSON> => <expected>
//
// read from one source ("tree": the parsed value tree, the messages' path; "text": the JSON text;
// "content": buffered content), where <expected> is either "= <JSON>" (the value read, written
// back as a value tree and printed: the writer's bytes, keys in byte order) or "! <error text>"
// (the reader's exact error). Blank lines and lines starting with '#' are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <cmath>
#include <map>
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/service/gen/json.hpp"
#include "ostrel/service/gen/types.hpp"
#include "ostrel/service/packets.hpp"

namespace ostrel::service {
namespace {

struct Outcome {
  bool ok = false;
  std::string text;  // the printed tree, or the error text
};

using Reader = std::function<Outcome(const std::string& source, const std::string& input)>;

template <class T>
Outcome outcome_of(json::Result<T> r) {
  if (!r) return {false, r.error().message};
  return {true, json::print(json::to_tree(*r))};
}

template <class T>
Reader reader_of() {
  return [](const std::string& source, const std::string& input) -> Outcome {
    if (source == "text") return outcome_of(json::from_text<T>(input));
    if (source == "content") {
      auto c = json::parse_content(input);
      if (!c) return {false, "unparsable input: " + c.error().message};
      return outcome_of(json::from_content<T>(std::move(*c)));
    }
    auto v = json::parse(input);
    if (!v) return {false, "unparsable input: " + v.error().message};
    return outcome_of(json::from_tree<T>(std::move(*v)));
  };
}

const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> all = {
      {"LocalCaptureArgs", reader_of<LocalCaptureArgs>()},
      {"LocalCaptureSourceSpecRequest", reader_of<LocalCaptureSourceSpecRequest>()},
      {"LocalCaptureSourceConfiguration", reader_of<LocalCaptureSourceConfiguration>()},
      {"LocalCaptureRecordingOptions", reader_of<LocalCaptureRecordingOptions>()},
      {"MediaUpdate", reader_of<MediaUpdate>()},
      {"MediaAudioStats", reader_of<MediaAudioStats>()},
      {"LocalCaptureMainMessage", reader_of<LocalCaptureMainMessage>()},
      {"LocalCaptureServiceMessage", reader_of<LocalCaptureServiceMessage>()},
      {"LocalCaptureStatus", reader_of<LocalCaptureStatus>()},
      {"LocalCaptureError", reader_of<LocalCaptureError>()},
      {"LocalCaptureWarning", reader_of<LocalCaptureWarning>()},
      {"PlaybackArgs", reader_of<PlaybackArgs>()},
      {"PlaybackMainMessage", reader_of<PlaybackMainMessage>()},
      {"PlaybackServiceMessage", reader_of<PlaybackServiceMessage>()},
      {"VideoMetadata", reader_of<VideoMetadata>()},
      {"LayerBoundingBox", reader_of<LayerBoundingBox>()},
      {"CaptionsMetadata", reader_of<CaptionsMetadata>()},
      {"ScreenBlurMetadata", reader_of<ScreenBlurMetadata>()},
      {"ScreenBlurSourceRect", reader_of<ScreenBlurSourceRect>()},
      {"ScreenBlurSourceProjection", reader_of<ScreenBlurSourceProjection>()},
      {"CaptionsBoundingBox", reader_of<CaptionsBoundingBox>()},
      {"PlayerArgs", reader_of<PlayerArgs>()},
      {"PlayerMainMessage", reader_of<PlayerMainMessage>()},
      {"PlayerServiceMessage", reader_of<PlayerServiceMessage>()},
      {"SourceDetectArgs", reader_of<SourceDetectArgs>()},
      {"AudioOutputDetectArgs", reader_of<AudioOutputDetectArgs>()},
      {"TaskWorkerArgs", reader_of<TaskWorkerArgs>()},
      {"SourceMetadata", reader_of<SourceMetadata>()},
      {"SourceDetectServiceMessage", reader_of<SourceDetectServiceMessage>()},
      {"AudioOutputDevice", reader_of<AudioOutputDevice>()},
      {"LocalCaptureRecordingContext", reader_of<LocalCaptureRecordingContext>()},
      {"LocalCaptureSyncAdjustmentUpdate", reader_of<LocalCaptureSyncAdjustmentUpdate>()},
      {"VideoSamplePacket", reader_of<sample::VideoSamplePacket>()},
      {"Time", reader_of<time::Time>()},
      {"VideoSamplePacketData", reader_of<sample::VideoSamplePacketData>()},
      {"VideoPixelFormat", reader_of<sample::VideoPixelFormat>()},
  };
  return all;
}

struct Row {
  std::string file;
  int line = 0;
  std::string type, source, input, expected;
};

std::vector<Row> load_rows() {
  std::vector<Row> rows;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(OSTREL_GOLDEN_DIR))
    if (e.path().extension() == ".rows") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.empty() || line[0] == '#') continue;
      Row r{path.filename().string(), n};
      const auto sp1 = line.find(' ');
      const auto sp2 = line.find(' ', sp1 + 1);
      const auto arrow = line.find(" => ", sp2 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos || arrow == std::string::npos) {
        ADD_FAILURE() << r.file << ":" << n << ": malformed row";
        continue;
      }
      r.type = line.substr(0, sp1);
      r.source = line.substr(sp1 + 1, sp2 - sp1 - 1);
      r.input = line.substr(sp2 + 1, arrow - sp2 - 1);
      r.expected = line.substr(arrow + 4);
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

TEST(ServiceProtocolGolden, EveryRow) {
  const auto rows = load_rows();
  ASSERT_GT(rows.size(), 50u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file + ":" + std::to_string(r.line));
    auto it = readers().find(r.type);
    ASSERT_NE(it, readers().end()) << "unknown type " << r.type;
    ASSERT_TRUE(r.source == "tree" || r.source == "text" || r.source == "content") << r.source;
    const Outcome got = it->second(r.source, r.input);
    ASSERT_TRUE(r.expected.starts_with("= ") || r.expected.starts_with("! ")) << r.expected;
    const bool want_ok = r.expected[0] == '=';
    const std::string want = r.expected.substr(2);
    EXPECT_EQ(got.ok, want_ok) << r.input << " gave " << got.text;
    EXPECT_EQ(got.text, want) << r.input;
  }
}

// A ratio of the frame geometry beyond the 32-bit range is read as an infinity of its own sign
// (the tree writes either as null, so the rows cannot show the sign).
TEST(ServiceProtocolReaders, FrameRatiosBeyondTheFloatRangeKeepTheirSign) {
  auto rect = json::from_tree<ScreenBlurSourceRect>(*json::parse(R"([1e300,-1e300,1e-300,-0.0])"));
  ASSERT_TRUE(rect.has_value());
  EXPECT_TRUE(std::isinf(rect->x_ratio) && !std::signbit(rect->x_ratio));
  EXPECT_TRUE(std::isinf(rect->y_ratio) && std::signbit(rect->y_ratio));
  EXPECT_EQ(rect->width_ratio, 0.0f);
  EXPECT_TRUE(rect->height_ratio == 0.0f && std::signbit(rect->height_ratio));
}

}  // namespace
}  // namespace ostrel::service

namespace ostrel::service {
namespace {

// A number that is not finite is written as null: an optional statistic then reads back as
// empty, a required number makes the message unreadable on the other side.
TEST(ServiceProtocolWriters, NonFiniteNumbersBecomeNull) {
  const MediaAudioStats stats{std::nanf(""), 0.5f, std::nullopt, INFINITY};
  const auto tree = json::to_tree(stats);
  EXPECT_EQ(json::print(tree), R"({"max_lufs_db":null,"max_peak":0.5,"overall_lufs_db":null,"snr_db":null})");
  auto back = json::from_tree<MediaAudioStats>(tree);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (MediaAudioStats{std::nullopt, 0.5f, std::nullopt, std::nullopt}));

  PlaybackServiceMessage update = PlaybackServiceMessage::UpdatePlayback{{}, 1.0, std::nan(""), 1.0, nullptr};
  const auto written = json::print(json::to_tree(update));
  EXPECT_NE(written.find(R"("duration":null)"), std::string::npos) << written;
  auto read = json::from_tree<PlaybackServiceMessage>(*json::parse(written));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "invalid type: null, expected f64");

  LocalCaptureServiceMessage level = LocalCaptureServiceMessage::AudioLevelUpdate{"mic", std::nanf(""), -20.0f};
  EXPECT_FALSE(json::from_tree<LocalCaptureServiceMessage>(json::to_tree(level)).has_value());
}

}  // namespace
}  // namespace ostrel::service
