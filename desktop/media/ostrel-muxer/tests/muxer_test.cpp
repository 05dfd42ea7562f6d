/*
 * Encodes two short recordings once for the whole suite, then runs mux_recordings() over them with
 * different start offsets, output types and progress listeners. Results are judged by reading the
 * output back: decode_all() turns a file into frame times and an audio frame count, which the
 * tests compare with numbers worked out from the offsets. The recordings sit in one shared
 * temporary directory and are only read after the set-up, while the tests write outputs under
 * their own names beside them. Refusals are checked by their exact message, so rewording one in
 * the muxer fails here.
 */
#include "ostrel/muxer/muxer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../../ostrel-encode/tests/cut_recording.hpp"
#include "../../ostrel-encode/tests/synthetic.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::muxer {
namespace {

using namespace media_test;

double seconds(time::Time t) { return double(t.value) / t.timescale; }

class Muxer : public ::testing::Test {
 protected:
  // A 4 s screen recording (30 frames per second) and a 4 s microphone recording (48 kHz stereo).
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto v = encode::create_encoder({.path = *dir_ / "screen.mp4", .video = encode::VideoCodec::H264});
    // Frame i starts at i / 30 s, so the 120 frames start between 0 and 3.967 s and fill 4 s.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE((*v)->write_video_sample(nv12_frame(160, 120, ns(i / 30.0), i)).has_value());
    ASSERT_TRUE((*v)->finish().has_value());
    auto a = encode::create_encoder({.path = *dir_ / "mic.wav", .audio = encode::AudioCodec::Wav});
    // 400 blocks of 480 frames at 48 kHz are 10 ms each: 192000 frames, or 4 s, the same length as
    // the video.
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE((*a)->write_audio_sample(tone(48000, 2, uint64_t(i) * 480, 480, ns(i * 0.01))).has_value());
    }
    ASSERT_TRUE((*a)->finish().has_value());
  }
  static void TearDownTestSuite() { delete dir_; }

  struct Out {
    std::vector<double> video;
    uint64_t audio_frames = 0;
    // Stays empty when the file holds no audio, so a test may only dereference it once it knows
    // that audio was decoded.
    std::optional<double> first_audio;
  };
  static Out decode_all(const std::filesystem::path& path) {
    decode::DecoderOptions o;
    o.path = path;
    o.backend = decode::DecoderBackend::Ffmpeg;
    // With the output fixed at 48 kHz, audio_frames can be compared directly with seconds * 48000.
    o.audio_sample_rate = 48000;
    o.audio_channels = sample::AudioChannelLayout::stereo();
    auto d = decode::open_decoder(o);
    EXPECT_TRUE(d.has_value());
    Out out;
    // d does not change inside the loop, so the condition only guards against a failed open. The
    // loop ends by the break, both at the end of the file and on a decode error; an error
    // therefore shows up as too few frames.
    while (d) {
      auto s = (*d)->next_sample();
      if (!s || !*s) break;
      if (auto* v = std::get_if<sample::VideoSamplePtr>(&**s)) {
        out.video.push_back(seconds((*v)->time()));
      } else {
        auto& a = std::get<sample::AudioSamplePtr>(**s);
        if (!out.first_audio) out.first_audio = seconds(a->time());
        out.audio_frames += a->frame_count();
      }
    }
    return out;
  }
  static TempDir* dir_;
};
TempDir* Muxer::dir_ = nullptr;

// Audio starts 1.0 s into its file, video 2.5 s into its: both are moved to 0 and written into
// one MP4 whose audio is ALAC.
TEST_F(Muxer, JoinsBothFromTheirStartOffsets) {
  struct Case {
    double audio_offset, video_offset;
  };
  // The cases let audio start earlier, video start earlier, and both start at 0. The same output
  // path is used again for each of them.
  for (const auto& c : {Case{1.0, 2.5}, Case{2.5, 1.0}, Case{0.0, 0.0}}) {
    SCOPED_TRACE(c.audio_offset);
    const auto out = *dir_ / "joined.mp4";
    auto [progress, rx] = async::Broadcast<float>(64);
    auto r = mux_recordings({.output_path = out,
                             .audio = MuxInput{*dir_ / "mic.wav", c.audio_offset},
                             .video = MuxInput{*dir_ / "screen.mp4", c.video_offset},
                             .progress = progress});
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    while (auto v = rx.try_recv()) {
      EXPECT_GE(*v, 0.0f);
      EXPECT_LE(*v, 1.01f);
    }
    auto d = decode_all(out);
    // Frames before the offset are gone: 2.5 s * 30 = 75 leaves 45 frames, and 1.0 s leaves 90.
    // Subtracting 1e-9 keeps a product that lands just above a whole number from being rounded up
    // to one frame more.
    const size_t expected_frames = 120 - size_t(std::ceil(c.video_offset * 30 - 1e-9));
    ASSERT_EQ(d.video.size(), expected_frames);
    // Measured from the first frame rather than the previous one, so small errors cannot add up
    // unnoticed. The tolerance of 1/240 s is an eighth of a frame period.
    for (size_t i = 1; i < d.video.size(); ++i) EXPECT_NEAR(d.video[i] - d.video[0], i / 30.0, 1.0 / 240);
    EXPECT_LE(d.video[0], 1e-9);
    // For an offset of 1.0 s, 3.0 * 48000 = 144000 frames are expected; the tolerance of 4096
    // frames is about 85 ms.
    EXPECT_NEAR(double(d.audio_frames), (4.0 - c.audio_offset) * 48000, 4096);
    auto p = decode::probe_media(out);
    // The file lasts as long as its longer input, the one with the smaller offset: 3.0 s in both
    // of the first two cases.
    EXPECT_NEAR(p->duration, 4.0 - std::min(c.audio_offset, c.video_offset), 0.1);
  }
}

TEST_F(Muxer, AudioOnlyIntoWav) {
  const auto out = *dir_ / "audio.wav";
  auto [progress, rx] = async::Broadcast<float>(4);
  auto r = mux_recordings({.output_path = out, .audio = MuxInput{*dir_ / "mic.wav", 0.5}, .progress = progress});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  auto d = decode_all(out);
  // 3.5 s remain after the offset of 0.5 s, and 3.5 * 48000 gives the 168000 frames below.
  EXPECT_TRUE(d.video.empty());
  // Decoded frames that start before the offset are dropped whole.
  EXPECT_NEAR(double(d.audio_frames), 168000.0, 1024.0);
  EXPECT_EQ(*d.first_audio, 0.0);
}

TEST_F(Muxer, RefusesWhatCannotBeMuxed) {
  const auto out = *dir_ / "refused.mp4";
  auto negative = mux_recordings({.output_path = out, .video = MuxInput{*dir_ / "screen.mp4", -0.1}});
  EXPECT_EQ(negative.error().message, "Start offset must be non-negative");
  // This check and the next one depend on nothing having written refused.mp4 yet, so the
  // successful export to the same path has to stay last.
  EXPECT_FALSE(std::filesystem::exists(out));
  // Offsets past both ends leave nothing to mux (and an expected length of 0).
  auto nothing_left = mux_recordings({.output_path = out,
                                      .audio = MuxInput{*dir_ / "mic.wav", 10.0},
                                      .video = MuxInput{*dir_ / "screen.mp4", 10.0}});
  EXPECT_EQ(nothing_left.error().message, std::string(kExpectedLengthZero));
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(mux_recordings({.output_path = out}).error().message, "At least one of audio or video must be enabled");
  // One offset past its end: the other input is written alone.
  auto video_alone = mux_recordings({.output_path = out,
                                     .audio = MuxInput{*dir_ / "mic.wav", 10.0},
                                     .video = MuxInput{*dir_ / "screen.mp4", 0.0}});
  ASSERT_TRUE(video_alone.has_value()) << video_alone.error().chain();
  EXPECT_EQ(decode_all(out).video.size(), 120u);
}

// Progress after every sample: it grows to the end; when nobody listens any more, the export
// still completes (with one warning).
TEST_F(Muxer, ProgressIsAdvisory) {
  // The receiver is read only after the export has returned, so the channel has to hold the values
  // of the whole run.
  auto [progress, rx] = async::Broadcast<float>(100000);
  auto heard = mux_recordings({.output_path = *dir_ / "heard.mp4",
                               .audio = MuxInput{*dir_ / "mic.wav", 0.0},
                               .video = MuxInput{*dir_ / "screen.mp4", 0.0},
                               .progress = progress,
                               .progress_interval = std::chrono::milliseconds(0)});
  ASSERT_TRUE(heard.has_value());
  std::vector<float> values;
  while (auto v = rx.try_recv()) values.push_back(*v);
  ASSERT_GT(values.size(), 100u);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_NEAR(values.back(), 1.0f, 0.02f);

  { auto gone = std::move(rx); }
  // Created after the receiver is gone and just before the second export, so that the count below
  // covers that run alone.
  log::Capture logs;
  auto unheard = mux_recordings({.output_path = *dir_ / "unheard.mp4",
                                 .audio = MuxInput{*dir_ / "mic.wav", 0.0},
                                 .video = MuxInput{*dir_ / "screen.mp4", 0.0},
                                 .progress = progress,
                                 .progress_interval = std::chrono::milliseconds(0)});
  EXPECT_TRUE(unheard.has_value());
  EXPECT_EQ(logs.count(log::Level::Warn, "Failed to send muxing progress, continuing"), 1u);
  EXPECT_EQ(decode_all(*dir_ / "unheard.mp4").video.size(), 120u);
}

// A screen recording cut before its first whole frame is refused with the decoder's media error
// instead of aborting inside libswscale; cut later, muxing ends with the result of the decode.
TEST_F(Muxer, CutScreenRecordingIsAnError) {
  TempDir cut_dir;
  const auto cuts = write_cut_recordings(cut_dir.path());
  // Without this check an empty list would skip the loop and the test would pass having tried
  // nothing.
  ASSERT_FALSE(cuts.empty());
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    auto r = mux_recordings({.output_path = cut_dir / "out.mp4",
                             .audio = MuxInput{*dir_ / "mic.wav", 0.0},
                             .video = MuxInput{c.path, 0.0}});
    // For cuts that still hold frames neither success nor failure is demanded; it is enough that
    // the call returns.
    if (!c.holds_frames) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "Video stream has an unknown pixel format");
    }
  }
}

}  // namespace
}  // namespace ostrel::muxer
