#pragma once
// Checks of written media files through the ffmpeg tools: the streams ffprobe reports, the
// colour of a pixel of a decoded frame, and the pitch of the decoded sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test_support::media_checks {

namespace fs = std::filesystem;

inline std::string run_text(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

inline void ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// "key=value" lines of ffprobe, one map per stream (index 0 is the format).
inline std::vector<std::map<std::string, std::string>> probe(const fs::path& file) {
  const std::string text = run_text(
      "ffprobe -v error -show_entries format=format_name,duration -show_entries "
      "stream=codec_type,codec_name,width,height,avg_frame_rate,sample_rate,channels,duration "
      "-of default=nw=0 '" +
      file.string() + "'");
  std::vector<std::map<std::string, std::string>> out;
  std::istringstream lines(text);
  std::string line;
  std::map<std::string, std::string> current;
  std::vector<std::map<std::string, std::string>> streams;
  std::map<std::string, std::string> format;
  while (std::getline(lines, line)) {
    if (line == "[STREAM]" || line == "[FORMAT]") {
      current.clear();
    } else if (line == "[/STREAM]") {
      streams.push_back(current);
    } else if (line == "[/FORMAT]") {
      format = current;
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      current[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  out.push_back(format);
  out.insert(out.end(), streams.begin(), streams.end());
  return out;
}

struct Rgb {
  int r, g, b;
};

// One decoded frame at `seconds` as packed RGB.
inline std::vector<uint8_t> frame_at(const fs::path& file, double seconds, int width, int height) {
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -ss " + std::to_string(seconds) + " -i '" +
                                   file.string() + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  EXPECT_EQ(raw.size(), size_t(width * height * 3));
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

inline Rgb pixel(const std::vector<uint8_t>& frame, int width, double x, double y, int height) {
  const size_t at = (size_t(y * height) * size_t(width) + size_t(x * width)) * 3;
  if (at + 2 >= frame.size()) return {-1, -1, -1};
  return {frame[at], frame[at + 1], frame[at + 2]};
}

// "red", "green", "blue", "white", "grey" or "other" for a decoded colour.
inline std::string colour(Rgb c) {
  if (c.r > 180 && c.g < 80 && c.b < 80) return "red";
  if (c.g > 100 && c.r < 60 && c.b < 60) return "green";
  if (c.b > 180 && c.r < 80 && c.g < 80) return "blue";
  if (c.r > 200 && c.g > 200 && c.b > 200) return "white";
  // The synthetic camera's picture: mid grey.
  if (std::abs(c.r - c.g) < 20 && std::abs(c.g - c.b) < 20 && c.r > 90 && c.r < 170) return "grey";
  return "other";
}

// The dominant frequency of the decoded sound between two times, from its zero crossings.
inline double pitch_of(const fs::path& file, double from, double to) {
  const std::string raw =
      run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() + "' -ac 1 -ar 48000 -f f32le -");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  const size_t begin = size_t(from * 48000), end = std::min(samples.size(), size_t(to * 48000));
  if (end <= begin + 1) return 0;
  size_t crossings = 0;
  for (size_t i = begin + 1; i < end; ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return double(crossings) / 2.0 / (double(end - begin) / 48000.0);
}

// The integrated loudness (LUFS) of the file's sound, as ffmpeg's ebur128 filter measures it;
// none when the measurement does not read.
inline std::optional<double> loudness_of(const fs::path& file) {
  const std::string text = run_text("ffmpeg -hide_banner -nostats -i '" + file.string() +
                                    "' -map 0:a:0 -filter:a ebur128 -f null - 2>&1");
  // The summary at the end: "Integrated loudness:" then "I: <value> LUFS".
  const size_t summary = text.rfind("Integrated loudness:");
  if (summary == std::string::npos) return std::nullopt;
  const size_t at = text.find("I:", summary);
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(text.substr(at + 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The presentation times (seconds) of the first video stream's frames, in order.
inline std::vector<double> frame_times(const fs::path& file) {
  const std::string text = run_text("ffprobe -v error -select_streams v:0 -show_entries frame=best_effort_timestamp_time "
                                    "-of csv=p=0 '" + file.string() + "'");
  std::vector<double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    try {
      out.push_back(std::stod(line));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The index of the latest of a file's frames (`times`, from frame_times()) at or before
// `media_time`, counted from its first frame; none before the first.
inline std::optional<size_t> latest_frame_at(const std::vector<double>& times, double media_time) {
  std::optional<size_t> out;
  for (size_t j = 0; j < times.size(); ++j)
    if (times[j] - times.front() <= media_time) out = j;
  return out;
}

// One row of pixels of every decoded frame (packed RGB, `width` pixels each), at the fraction
// `y` of the height, in the order of frame_times().
inline std::vector<std::vector<uint8_t>> frame_rows(const fs::path& file, double y, int width) {
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() +
                                   "' -map 0:v:0 -fps_mode passthrough -vf 'format=rgb24,crop=iw:1:0:trunc(ih*" + std::to_string(y) +
                                   ")' -f rawvideo -pix_fmt rgb24 -");
  std::vector<std::vector<uint8_t>> out;
  const size_t row = size_t(width) * 3;
  for (size_t at = 0; row > 0 && at + row <= raw.size(); at += row) out.emplace_back(raw.begin() + at, raw.begin() + at + row);
  return out;
}

// The centre (in pixels from the left) of the white pixels of a row; none without any.
inline std::optional<double> white_centre(const std::vector<uint8_t>& row) {
  double sum = 0;
  size_t count = 0;
  for (size_t x = 0; x * 3 + 2 < row.size(); ++x) {
    if (row[3 * x] > 200 && row[3 * x + 1] > 200 && row[3 * x + 2] > 200) {
      sum += double(x);
      ++count;
    }
  }
  if (count == 0) return std::nullopt;
  return sum / double(count);
}

// Interleaved float samples of the file's first audio stream, decoded at 48000 Hz with
// `channels` channels.
inline std::vector<float> decoded_audio(const fs::path& file, int channels) {
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() + "' -map 0:a:0 -ac " +
                                   std::to_string(channels) + " -ar 48000 -f f32le -");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// The start time ffprobe reports for the streams `stream` selects ("a", "v:0"...); none when it
// reports none.
inline std::optional<double> stream_start(const fs::path& file, const std::string& stream) {
  const std::string text = run_text("ffprobe -v error -select_streams " + stream +
                                    " -show_entries stream=start_time -of csv=p=0 '" + file.string() + "'");
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file's first audio stream decoded to mono float samples at 48000 Hz (the channels
// averaged), and the time of its first sample (the stream's start time; 0 when it has none).
struct DecodedSound {
  std::vector<float> samples;
  double start = 0;
};
inline DecodedSound decoded_sound(const fs::path& file) {
  return {decoded_audio(file, 1), stream_start(file, "a:0").value_or(0.0)};
}

// The times (seconds of the file) at which the sound's magnitude first reaches `threshold`
// after at least `quiet` seconds below it: the starts of louder bursts.
inline std::vector<double> burst_onsets(const DecodedSound& sound, float threshold, double quiet) {
  std::vector<double> out;
  const auto gap = int64_t(quiet * 48000);
  int64_t last_loud = -gap - 1;
  for (size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::fabs(sound.samples[i]) < threshold) continue;
    if (int64_t(i) - last_loud > gap) out.push_back(sound.start + double(i) / 48000.0);
    last_loud = int64_t(i);
  }
  return out;
}

// How many pixels of each decoded frame (in the order of frame_times()), scaled to `width` x
// `height`, have the colour `name` (see colour()).
inline std::vector<size_t> colour_counts(const fs::path& file, int width, int height, std::string_view name) {
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() +
                                   "' -map 0:v:0 -fps_mode passthrough -vf 'scale=" + std::to_string(width) + ":" +
                                   std::to_string(height) + ",format=rgb24' -f rawvideo -pix_fmt rgb24 -");
  std::vector<size_t> out;
  const size_t frame = size_t(width) * size_t(height) * 3;
  for (size_t at = 0; frame > 0 && at + frame <= raw.size(); at += frame) {
    size_t count = 0;
    for (size_t i = at; i < at + frame; i += 3)
      count += colour({uint8_t(raw[i]), uint8_t(raw[i + 1]), uint8_t(raw[i + 2])}) == name ? 1 : 0;
    out.push_back(count);
  }
  return out;
}

// The numbers the synthetic camera writes into the first row of each frame it makes (32 bits,
// lowest first, each an 8-pixel run, light for 1 and dark for 0), read from every decoded frame
// of the file's first video stream in the order of frame_times().
inline std::vector<uint32_t> synthetic_numbers(const fs::path& file) {
  constexpr int kBits = 32, kBlock = 8, kWidth = kBits * kBlock;
  // Two rows: a crop of one row of a 4:2:0 picture is refused.
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() +
                                   "' -map 0:v:0 -fps_mode passthrough -vf 'format=gray,crop=" + std::to_string(kWidth) +
                                   ":2:0:0' -f rawvideo -pix_fmt gray -");
  std::vector<uint32_t> out;
  for (size_t at = 0; at + 2 * kWidth <= raw.size(); at += 2 * kWidth) {
    uint32_t n = 0;
    for (int bit = 0; bit < kBits; ++bit)
      if (uint8_t(raw[at + size_t(bit * kBlock + kBlock / 2)]) > 128) n |= 1u << bit;
    out.push_back(n);
  }
  return out;
}

// The streams of a probe by their "codec_type" ("video", "audio"); the format is left out.
inline std::map<std::string, std::map<std::string, std::string>> by_type(
    const std::vector<std::map<std::string, std::string>>& streams) {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (size_t i = 1; i < streams.size(); ++i) out[streams[i].at("codec_type")] = streams[i];
  return out;
}

// The colour expected of a decoded frame at `at` seconds, at the fractions `x`, `y` of its
// width and height, and why.
struct PixelCheck {
  double at, x, y;
  std::string expected;
  const char* why;
};

inline void expect_pixels(const fs::path& file, int width, int height, const std::vector<PixelCheck>& checks) {
  for (const auto& check : checks) {
    SCOPED_TRACE(check.why);
    auto frame = frame_at(file, check.at, width, height);
    EXPECT_EQ(colour(pixel(frame, width, check.x, check.y, height)), check.expected);
  }
}

inline bool contains_box(const fs::path& file, std::string_view box) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  return bytes.find(box) != std::string::npos;
}

}  // namespace ostrel::test_support::media_checks
