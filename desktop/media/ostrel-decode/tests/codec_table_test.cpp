// Files as the ffmpeg command line writes them, one per common codec pair, decoded to the end
// with frame threads on: every frame and every audio sample that ffprobe counts comes out; and
// the decoder's RGBA frames against the command line's own conversion.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "../../ostrel-encode/tests/synthetic.hpp"
#include "ostrel/decode/decoder.hpp"

namespace ostrel::decode {
namespace {

using namespace media_test;

// The standard output of a shell command.
std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// ffprobe's count of the video frames it decodes from the file.
uint64_t probed_video_frames(const std::filesystem::path& file) {
  const std::string text = output_of("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 '" + file.string() + "'");
  return text.empty() ? 0 : std::stoull(text);
}

// ffprobe's count of the audio samples (per channel) it decodes from the file, of the frames at
// or after time 0 (a decoder drops what lies before its start).
uint64_t probed_audio_samples(const std::filesystem::path& file) {
  const std::string text = output_of("ffprobe -v error -select_streams a:0 -show_entries frame=pts_time,nb_samples "
                                     "-of csv=p=0 '" + file.string() + "'");
  uint64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    if (std::stod(line.substr(0, comma)) >= 0.0) total += std::stoull(line.substr(comma + 1));
  }
  return total;
}

TEST(CodecTable, DecodesEveryFrameAndSampleThatFfprobeCounts) {
  struct Case {
    const char* file;
    const char* video;  // the video encoder's arguments
    const char* audio;  // the audio encoder's arguments
  };
  // "bf"/"altref"/random-access rows hold frames stored out of display order.
  const Case cases[] = {
      {"h264_aac.mp4", "-c:v libx264 -bf 0", "-c:a aac"},
      {"h264_bf_opus.mkv", "-c:v libx264 -bf 3", "-c:a libopus"},
      {"hevc_opus.mkv", "-c:v libx265 -x265-params bframes=0:log-level=error", "-c:a libopus"},
      {"hevc_bf_aac.mp4", "-c:v libx265 -x265-params bframes=4:log-level=error", "-c:a aac"},
      {"vp9_aac.mp4", "-c:v libvpx-vp9 -lag-in-frames 0 -auto-alt-ref 0 -deadline realtime -cpu-used 8", "-c:a aac"},
      {"vp9_altref_opus.webm", "-c:v libvpx-vp9 -deadline good -cpu-used 8", "-c:a libopus"},
      {"av1_lowdelay_opus.webm", "-c:v libsvtav1 -preset 12 -svtav1-params pred-struct=1", "-c:a libopus"},
      {"av1_aac.mp4", "-c:v libsvtav1 -preset 12", "-c:a aac"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir.path() / c.file;
    ASSERT_TRUE(run(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=24 -f lavfi -i "
                                "sine=frequency=440:sample_rate=48000 -t 2 -ac 2 ") +
                    c.video + " " + c.audio + " '" + path.string() + "'"));
    const uint64_t frames = probed_video_frames(path);
    const uint64_t samples = probed_audio_samples(path);
    ASSERT_EQ(frames, 48u);
    ASSERT_GT(samples, 90000u);

    DecoderOptions o;
    o.path = path;
    o.backend = DecoderBackend::Ffmpeg;
    o.audio_sample_rate = 48000;
    o.audio_channels = sample::AudioChannelLayout::stereo();
    auto d = open_decoder(o);
    ASSERT_TRUE(d.has_value()) << d.error().chain();
    uint64_t got_frames = 0, got_samples = 0;
    double last_time = -1.0;
    while (true) {
      auto s = (*d)->next_sample();
      ASSERT_TRUE(s.has_value()) << "after " << got_frames << " frames: " << s.error().chain();
      if (!*s) break;
      if (auto* v = std::get_if<sample::VideoSamplePtr>(&**s)) {
        const double t = double((*v)->time().value) / (*v)->time().timescale;
        EXPECT_GT(t, last_time) << got_frames;
        last_time = t;
        ++got_frames;
      } else {
        got_samples += std::get<sample::AudioSamplePtr>(**s)->frame_count();
      }
    }
    EXPECT_EQ(got_frames, frames);
    EXPECT_EQ(got_samples, samples);
    // The end stays the end.
    auto after = (*d)->next_sample();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}


// The RGBA frames the decoder gives are byte for byte the ffmpeg CLI's bilinear conversion of
// the same frames: at full size and scaled down (rows converted on the scaler's threads), and at
// a width that is no multiple of 16 pixels (converted on one thread).
TEST(ScaledFrames, EqualTheCommandLinesBilinearRgba) {
  struct Case {
    const char* source;  // the lavfi source of the file
    std::optional<uint32_t> max_dimension;
    uint32_t width, height;  // of the decoded frames
  };
  const Case cases[] = {
      {"testsrc2=size=1920x1080:rate=30", std::nullopt, 1920, 1080},
      {"testsrc2=size=1920x1080:rate=30", 640, 640, 360},
      {"testsrc2=size=1000x600:rate=30", std::nullopt, 1000, 600},
      {"testsrc2=size=1000x600:rate=30", 500, 500, 300},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + std::to_string(c.width));
    const auto path = dir.path() / "frames.mp4";
    const auto raw = dir.path() / "frames.rgba";
    ASSERT_TRUE(run(std::string("ffmpeg -v error -y -f lavfi -i ") + c.source +
                    " -frames:v 12 -c:v libx264 -bf 2 -pix_fmt yuv420p '" + path.string() + "'"));
    ASSERT_TRUE(run("ffmpeg -v error -y -i '" + path.string() + "' -vf scale=" + std::to_string(c.width) + ":" +
                    std::to_string(c.height) + ":flags=bilinear,format=rgba -f rawvideo '" + raw.string() + "'"));
    std::ifstream in(raw, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), {});
    const size_t frame_bytes = size_t(c.width) * c.height * 4;
    ASSERT_EQ(expected.size(), 12 * frame_bytes);

    DecoderOptions o;
    o.path = path;
    o.streams = DecodeStreams::Video;
    o.backend = DecoderBackend::Ffmpeg;
    o.video.max_dimension = c.max_dimension;
    auto d = open_decoder(o);
    ASSERT_TRUE(d.has_value()) << d.error().chain();
    size_t frame = 0;
    while (true) {
      auto s = (*d)->next_sample();
      ASSERT_TRUE(s.has_value()) << s.error().chain();
      if (!*s) break;
      const auto& v = std::get<sample::VideoSamplePtr>(**s);
      ASSERT_EQ(v->width(), c.width);
      ASSERT_EQ(v->height(), c.height);
      ASSERT_LT(frame, 12u);
      const auto lock = v->lock();
      size_t differing_rows = 0;
      for (uint32_t r = 0; r < c.height; ++r) {
        const uint8_t* got = lock.planes[0].data.data() + size_t(r) * lock.planes[0].bytes_per_row;
        const char* want = expected.data() + frame * frame_bytes + size_t(r) * c.width * 4;
        if (std::memcmp(got, want, size_t(c.width) * 4) != 0) ++differing_rows;
      }
      EXPECT_EQ(differing_rows, 0u) << "frame " << frame;
      ++frame;
    }
    EXPECT_EQ(frame, 12u);
  }
}

}  // namespace
}  // namespace ostrel::decode
