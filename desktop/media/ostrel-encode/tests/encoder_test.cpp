#include "ostrel/encode/encoder.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ostrel/decode/decoder.hpp"
#include "ostrel/log/log.hpp"
#include "synthetic.hpp"

namespace ostrel::encode {
namespace {

using namespace media_test;

struct Decoded {
  std::vector<sample::VideoSamplePtr> video;
  std::vector<sample::AudioSamplePtr> audio;
  uint64_t audio_frames = 0;
  int errors = 0;
};

// Decodes the whole file; read errors (a cut-off file) are counted and decoding goes on.
Decoded decode_all(const std::filesystem::path& path, uint32_t rate = 48000,
                   sample::AudioChannelLayout layout = sample::AudioChannelLayout::stereo()) {
  decode::DecoderOptions options;
  options.path = path;
  options.backend = decode::DecoderBackend::Ffmpeg;
  options.audio_sample_rate = rate;
  options.audio_channels = layout;
  auto decoder = decode::open_decoder(std::move(options));
  EXPECT_TRUE(decoder.has_value()) << (decoder ? "" : decoder.error().chain());
  Decoded out;
  if (!decoder) return out;
  while (out.errors < 20) {
    auto s = (*decoder)->next_sample();
    if (!s) {
      ++out.errors;
      continue;
    }
    if (!*s) break;
    if (auto* v = std::get_if<sample::VideoSamplePtr>(&**s)) {
      out.video.push_back(*v);
    } else {
      auto& a = std::get<sample::AudioSamplePtr>(**s);
      out.audio_frames += a->frame_count();
      out.audio.push_back(a);
    }
  }
  return out;
}

double seconds(time::Time t) { return double(t.value) / t.timescale; }

// Frames 1/30 s apart. A fragmented MP4 has no edit list, so its first frame keeps the
// composition delay of the B-frames (two frames with libx264's defaults), as FFmpeg writes it.
void expect_frame_times(const std::vector<sample::VideoSamplePtr>& video) {
  ASSERT_FALSE(video.empty());
  const double first = seconds(video[0]->time());
  EXPECT_LE(first, 2.0 / 30 + 1e-9);
  for (size_t i = 0; i < video.size(); ++i) {
    EXPECT_NEAR(seconds(video[i]->time()) - first, i / 30.0, 1.0 / 240) << i;
  }
}

std::string stream_codec(const std::filesystem::path& path, int index) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return "unreadable";
  avformat_find_stream_info(ctx, nullptr);
  std::string name = index < int(ctx->nb_streams) ? avcodec_get_name(ctx->streams[index]->codecpar->codec_id) : "none";
  avformat_close_input(&ctx);
  return name;
}

// The times of the keyframes of the file's first stream, in seconds.
std::vector<double> keyframe_times(const std::filesystem::path& path) {
  std::vector<double> out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return out;
  avformat_find_stream_info(ctx, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(ctx, packet) >= 0) {
    if (packet->stream_index == 0 && (packet->flags & AV_PKT_FLAG_KEY)) {
      out.push_back(double(packet->pts) * av_q2d(ctx->streams[0]->time_base));
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&ctx);
  return out;
}

// Writes `frames` video frames at 30 per second and 480-frame audio chunks covering them.
void write_av(Encoder& e, uint32_t w, uint32_t h, int frames, bool audio) {
  const double seconds = frames / 30.0;
  int audio_chunks = audio ? int(seconds * 100) : 0;
  int a = 0;
  for (int i = 0; i < frames; ++i) {
    ASSERT_TRUE(e.write_video_sample(nv12_frame(w, h, ns(i / 30.0), uint32_t(i))).has_value());
    while (a < audio_chunks && a * 0.01 <= i / 30.0) {
      auto r = e.write_audio_sample(tone(48000, 2, uint64_t(a) * 480, 480, ns(a * 0.01)));
      ASSERT_TRUE(r.has_value()) << r.error().chain();
      ++a;
    }
  }
  while (a < audio_chunks) {
    ASSERT_TRUE(e.write_audio_sample(tone(48000, 2, uint64_t(a) * 480, 480, ns(a * 0.01))).has_value());
    ++a;
  }
}

TEST(Encoder, OptionErrorsAndTrackChecks) {
  TempDir dir;
  auto none = create_encoder({.path = dir / "none.mp4"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "At least one of audio or video must be enabled");
  EXPECT_FALSE(std::filesystem::exists(dir / "none.mp4"));

  auto video_only = create_encoder({.path = dir / "v.mp4", .video = VideoCodec::H264});
  ASSERT_TRUE(video_only.has_value());
  EXPECT_EQ((*video_only)->write_audio_sample(tone(48000, 1, 0, 480, ns(0))).error().message,
            "Sent audio sample, but audio is not enabled");
  EXPECT_EQ((*video_only)->finish().error().message,
            "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.");

  auto audio_only = create_encoder({.path = dir / "a.wav", .audio = AudioCodec::Wav});
  ASSERT_TRUE(audio_only.has_value());
  EXPECT_EQ((*audio_only)->write_video_sample(nv12_frame(16, 16, ns(0), 0)).error().message,
            "Sent video sample, but video is not enabled");
}

TEST(Encoder, WaitsForEveryTrackBeforeTheHeader) {
  TempDir dir;
  const auto path = dir / "wait.mp4";
  auto e = create_encoder({.path = path, .video = VideoCodec::H264, .audio = AudioCodec::Aac});
  ASSERT_TRUE(e.has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*e)->write_video_sample(nv12_frame(64, 64, ns(1 + i / 30.0), i)).has_value());
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ((*e)->finish().error().message,
            "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.");
  ASSERT_TRUE((*e)->write_audio_sample(tone(48000, 2, 0, 4800, ns(1.0))).has_value());
  ASSERT_TRUE((*e)->finish().has_value());
  auto d = decode_all(path);
  ASSERT_EQ(d.video.size(), 10u);
  // Times are measured from the first video sample's time.
  EXPECT_EQ(d.video[0]->time().value * 1.0 / d.video[0]->time().timescale, 0.0);
}

// MP4 with H.264 and AAC, plain and fragmented, decoded back: frame count, size, times, audio
// length. A plain MP4 trims the AAC priming through its edit list; a fragmented one has no edit
// list, so its decoded audio also holds the encoder's 1024 priming samples.
TEST(Encoder, Mp4RoundTrip) {
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "plain");
    TempDir dir;
    const auto path = dir / "take.mp4";
    auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = fragmented, .audio = AudioCodec::Aac});
    ASSERT_TRUE(e.has_value());
    write_av(**e, 320, 240, 60, true);
    ASSERT_TRUE((*e)->finish().has_value());
    auto d = decode_all(path);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.video.size(), 60u);
    expect_frame_times(d.video);
    for (const auto& v : d.video) {
      EXPECT_EQ(v->width(), 320u);
      EXPECT_EQ(v->height(), 240u);
    }
    const double priming = fragmented ? 1024.0 : 0.0;
    EXPECT_NEAR(double(d.audio_frames), 96000.0 + priming, 1024.0);
    EXPECT_EQ(stream_codec(path, 0), "h264");
    EXPECT_EQ(stream_codec(path, 1), "aac");
  }
}

// Float PCM stays float in WAV and QuickTime; in MP4 it becomes ALAC, lossless to 24 bits.
TEST(Encoder, PcmByContainer) {
  struct Case {
    const char* name;
    bool video;
    const char* codec;
    double tolerance;
  };
  const Case cases[] = {
      {"a.wav", false, "pcm_f32le", 0.0},
      {"a.mov", true, "pcm_f32le", 0.0},
      {"a.mp4", true, "alac", 1.0 / (1 << 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / c.name;
    EncoderOptions options{.path = path, .audio = AudioCodec::Wav};
    if (c.video) options.video = VideoCodec::H264;
    auto e = create_encoder(options);
    ASSERT_TRUE(e.has_value());
    write_av(**e, 64, 64, c.video ? 30 : 0, true);
    if (!c.video) {
      for (int a = 0; a < 100; ++a) {
        ASSERT_TRUE((*e)->write_audio_sample(tone(48000, 2, uint64_t(a) * 480, 480, ns(a * 0.01))).has_value());
      }
    }
    auto finished = (*e)->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().chain();
    EXPECT_EQ(stream_codec(path, c.video ? 1 : 0), c.codec);
    auto d = decode_all(path);
    EXPECT_EQ(d.audio_frames, 48000u);
    // Compare the first decoded values with the tone.
    ASSERT_FALSE(d.audio.empty());
    const auto first = d.audio[0]->data();
    const auto reference = tone(48000, 2, 0, 64, ns(0));
    const auto expected = reference->data();
    for (size_t i = 0; i < 128 && i < first.size(); ++i) EXPECT_NEAR(first[i], expected[i], c.tolerance) << i;
  }
}

TEST(Encoder, MetadataCompanionFromTheFirstFrame) {
  TempDir dir;
  const sample::VideoSampleMetadata bounds{sample::VideoContentBounds{1920, 1080}};
  {
    auto e = create_encoder({.path = dir / "m.mp4", .video = VideoCodec::H264});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*e)->write_video_sample(nv12_frame(64, 64, ns(i / 30.0), i, bounds)).has_value());
    ASSERT_TRUE((*e)->finish().has_value());
  }
  std::ifstream in(dir / "m.mp4.metadata", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> expected = {0, 0, 0, 1, 0, 0, 0, 0x16, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0x3b, 0x9a, 0xca, 0x00, 1, 0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38};
  EXPECT_EQ(bytes, expected);

  // A first frame without metadata: no companion, whatever later frames carry.
  auto e = create_encoder({.path = dir / "n.mp4", .video = VideoCodec::H264});
  ASSERT_TRUE((*e)->write_video_sample(nv12_frame(64, 64, ns(0), 0)).has_value());
  ASSERT_TRUE((*e)->write_video_sample(nv12_frame(64, 64, ns(0.1), 1, bounds)).has_value());
  ASSERT_TRUE((*e)->finish().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "n.mp4.metadata"));
}

// BGRA of odd size is converted; frames in the same 1/120 step are shifted once, then dropped.
TEST(Encoder, ConversionAndMonotonicGuard) {
  TempDir dir;
  log::Capture logs;
  auto e = create_encoder({.path = dir / "g.mp4", .video = VideoCodec::H264});
  ASSERT_TRUE((*e)->write_video_sample(bgra_frame(63, 41, ns(0), 0)).has_value());
  ASSERT_TRUE((*e)->write_video_sample(bgra_frame(63, 41, ns(0.001), 1)).has_value());  // same step: last + 1
  ASSERT_TRUE((*e)->write_video_sample(bgra_frame(63, 41, ns(0.002), 2)).has_value());  // dropped
  ASSERT_TRUE((*e)->write_video_sample(bgra_frame(63, 41, ns(0.1), 3)).has_value());
  ASSERT_TRUE((*e)->finish().has_value());
  EXPECT_EQ((*e)->skipped_video_samples(), 1u);  // the one dropped, not the one moved on
  EXPECT_TRUE(logs.contains(log::Level::Warn, "using adjusted width and height for window"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "(63x41) vs target (64x42)"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "(source=BGRA, target=YUV420P)"));
  EXPECT_EQ(logs.count(log::Level::Warn, "PTS is not monotonic, compensating (received 0, setting 1)"), 1u);
  auto d = decode_all(dir / "g.mp4");
  ASSERT_EQ(d.video.size(), 3u);
  EXPECT_EQ(d.video[0]->width(), 64u);
  EXPECT_EQ(d.video[0]->height(), 42u);
}

// Tracks counting in different units measure from the same start instant: audio at the video's
// first frame time is at PTS 0, not shifted by the difference of the raw values.
TEST(Encoder, TracksInDifferentTimescalesShareTheStart) {
  TempDir dir;
  log::Capture logs;
  auto e = create_encoder({.path = dir / "mixed.mov", .video = VideoCodec::H264, .audio = AudioCodec::Wav});
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE((*e)->write_video_sample(nv12_frame(64, 64, time::Time{1024 + i * 512, 15360}, i)).has_value());
  }
  for (int a = 0; a < 100; ++a) {
    ASSERT_TRUE((*e)->write_audio_sample(tone(48000, 2, uint64_t(a) * 480, 480, time::Time{3200 + a * 480, 48000})).has_value());
  }
  ASSERT_TRUE((*e)->finish().has_value());
  EXPECT_FALSE(logs.contains(log::Level::Warn, "PTS is not monotonic"));
  auto d = decode_all(dir / "mixed.mov");
  ASSERT_FALSE(d.audio.empty());
  EXPECT_NEAR(seconds(d.audio[0]->time()), seconds(d.video[0]->time()), 0.001);
  EXPECT_EQ(d.audio_frames, 48000u);
}

TEST(Encoder, BitRateBrackets) {
  struct Case {
    uint32_t w, h;
    uint8_t q;
    int64_t rate;
  };
  const Case cases[] = {{1920, 1080, 2, 80000000}, {1919, 1081, 0, 20000000}, {1280, 720, 1, 50000000},
                        {720, 480, 2, 15000000},   {1024, 768, 0, 10000000},  {1080, 1080, 2, 30000000},
                        {1081, 600, 0, 20000000}};
  for (const auto& c : cases) EXPECT_EQ(video_bit_rate(c.w, c.h, c.q), c.rate) << c.w << "x" << c.h;
  EXPECT_EQ(audio_bit_rate(0), 50000);
  EXPECT_EQ(audio_bit_rate(2), 180000);
}

// A recording killed with SIGKILL in the middle of writing stays readable up to its last
// complete fragment. The child tells through a pipe how far it got; then it is killed.
TEST(Encoder, FragmentedMp4SurvivesAKilledWriter) {
  TempDir dir;
  const auto path = dir / "killed.mp4";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = true});
    if (!e) ::_exit(2);
    for (int i = 0; i < 420; ++i) {
      if (!(*e)->write_video_sample(nv12_frame(320, 240, ns(i / 30.0), uint32_t(i)))) ::_exit(3);
    }
    const char done = 'k';
    if (::write(ready[1], &done, 1) != 1) ::_exit(4);
    while (true) ::pause();  // killed here, without a trailer
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto d = decode_all(path);
  // The complete fragments (each from one keyframe to the next) are on disk; the partial last
  // one gives read errors, never a crash. Frames from the start are there without a gap (the
  // last few, around the cut, may come out of order).
  EXPECT_GE(d.video.size(), 100u);
  EXPECT_LT(d.video.size(), 420u);
  d.video.resize(d.video.size() - 4);
  expect_frame_times(d.video);
}

TEST(Encoder, LiveCaptureGetsAKeyframeAtLeastEverySecondOfMediaTime) {
  // A still screen delivers few frames; 30 frames between keyframes would span seconds there.
  struct Case {
    double frame_rate;
    int frames;
    double longest_gap;  // between keyframes, in seconds
  };
  const std::vector<Case> cases = {
      {4.0, 17, 1.0},         // a frame every 250 ms: a keyframe each second
      {1.0 / 1.5, 5, 1.5},    // frames further apart than a second: each one is a keyframe
      {60.0, 120, 0.5},       // a busy screen keeps its 30-frame interval
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "live.mp4";
    auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = true, .realtime = true});
    ASSERT_TRUE(e);
    for (int i = 0; i < c.frames; ++i) {
      ASSERT_TRUE((*e)->write_video_sample(nv12_frame(320, 240, ns(i / c.frame_rate), uint32_t(i))));
    }
    ASSERT_TRUE((*e)->finish());
    const auto keys = keyframe_times(path);
    const double span = (c.frames - 1) / c.frame_rate;
    ASSERT_GE(keys.size(), size_t(span / c.longest_gap)) << c.frame_rate;
    EXPECT_NEAR(keys.front(), 0.0, 1e-6);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], c.longest_gap + 1e-6) << c.frame_rate;
  }
}

struct PacketInfo {
  int64_t pos;
  double time;
  bool key;
};

// The video packets of a file in file order, with their byte offsets.
std::vector<PacketInfo> video_packets(const std::filesystem::path& path) {
  std::vector<PacketInfo> out;
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) return out;
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(ctx, packet) >= 0) {
    const AVRational tb = ctx->streams[packet->stream_index]->time_base;
    out.push_back({packet->pos, double(packet->pts) * tb.num / tb.den, (packet->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&ctx);
  return out;
}

// A live capture of a still screen sends a frame now and then. Its fragmented file still gets a
// keyframe, and so a fragment, at least once a second of media time: each fragment starts at a
// keyframe, and a file cut right after its first fragment decodes.
TEST(Encoder, LiveCaptureKeyframesAtLeastEverySecondOfMediaTime) {
  TempDir dir;
  const auto path = dir / "still.mp4";
  auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = true, .realtime = true});
  ASSERT_TRUE(e.has_value());
  // 3.2 s of media time at 2.5 frames a second, the picture barely changing.
  for (int i = 0; i <= 8; ++i) ASSERT_TRUE((*e)->write_video_sample(nv12_frame(320, 240, ns(i * 0.4), 0)).has_value());
  ASSERT_TRUE((*e)->finish().has_value());

  const auto packets = video_packets(path);
  ASSERT_EQ(packets.size(), 9u);
  std::optional<double> last_key;
  for (const auto& p : packets) {
    if (!last_key || p.time - *last_key >= 1.0 - 1e-9) {
      EXPECT_TRUE(p.key) << p.time;
    }
    if (p.key) last_key = p.time;
  }
  const auto fragments = fragment_offsets(path);
  EXPECT_GE(fragments.size(), 3u);
  for (size_t f = 0; f < fragments.size(); ++f) {
    const auto first = std::find_if(packets.begin(), packets.end(),
                                    [&](const PacketInfo& p) { return p.pos > int64_t(fragments[f]); });
    ASSERT_NE(first, packets.end()) << f;
    EXPECT_TRUE(first->key) << "fragment " << f << " starts at " << first->time;
  }

  ASSERT_GE(fragments.size(), 2u);
  const auto cut = cut_copy(path, dir / "cut.mp4", fragments[1]);
  const auto frames_in_first = size_t(std::count_if(packets.begin(), packets.end(), [&](const PacketInfo& p) {
    return p.pos < int64_t(fragments[1]);
  }));
  auto d = decode_all(cut);
  EXPECT_EQ(d.errors, 0);
  EXPECT_EQ(d.video.size(), frames_in_first);
  EXPECT_GE(d.video.size(), 1u);
}

// BGRA frames at the encoder's size are converted to 4:2:0 in one pass, 32 pixels a step and
// the rest one by one; every band of rows lands in its place (the decoded picture matches the
// source throughout).
TEST(Encoder, ConvertedFramesMatchTheSourceAcrossBands) {
  struct Case {
    uint32_t w, h;
  };
  for (const Case c : {Case{640, 720}, Case{64, 42}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    TempDir dir;
    const auto path = dir / "bands.mp4";
    auto e = create_encoder({.path = path, .video = VideoCodec::H264});
    ASSERT_TRUE(e.has_value());
    std::vector<sample::VideoSamplePtr> sources;
    for (int i = 0; i < 3; ++i) {
      sources.push_back(bgra_frame(c.w, c.h, ns(i / 30.0), uint32_t(i * 5)));
      ASSERT_TRUE((*e)->write_video_sample(sources.back()).has_value());
    }
    ASSERT_TRUE((*e)->finish().has_value());
    const auto d = decode_all(path);
    ASSERT_EQ(d.video.size(), sources.size());
    for (size_t f = 0; f < sources.size(); ++f) {
      const auto in = sources[f]->lock().planes[0];
      const auto out = d.video[f]->lock().planes[0];
      // The mean error of each band of 16 rows: a band out of place shows as a large one.
      for (uint32_t band = 0; band < c.h / 16; ++band) {
        double error = 0;
        for (uint32_t r = band * 16; r < band * 16 + 16; ++r) {
          for (uint32_t x = 0; x < c.w; ++x) {
            const uint8_t* s = in.data.data() + size_t(r) * in.bytes_per_row + x * 4;  // BGRA
            const uint8_t* o = out.data.data() + size_t(r) * out.bytes_per_row + x * 4;  // RGBA
            error += std::abs(int(s[2]) - int(o[0])) + std::abs(int(s[1]) - int(o[1])) + std::abs(int(s[0]) - int(o[2]));
          }
        }
        EXPECT_LT(error / (16.0 * c.w * 3), 12.0) << "frame " << f << " rows " << band * 16;
      }
    }
  }
}

// A BGRA frame of one flat grey level, so that a decoded frame tells which one it was.
sample::VideoSamplePtr flat_bgra_frame(uint32_t w, uint32_t h, time::Time t, uint8_t level) {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(size_t(w) * h * 4, level), w * 4});
  for (size_t i = 3; i < planes[0].data.size(); i += 4) planes[0].data[i] = 255;
  return std::make_shared<sample::OwnedVideoSample>(w, h, t, sample::VideoPixelFormat::BGRA, std::move(planes));
}

// The grey level at the centre of a decoded frame.
int centre_level(const sample::VideoSamplePtr& frame) {
  const auto plane = frame->lock().planes[0];
  const size_t row = frame->height() / 2, column = frame->width() / 2;
  return plane.data[row * plane.bytes_per_row + column * 4 + 1];
}

// A frame that needs converting is converted on a thread of its own while the codec encodes the
// frame before it, into pictures that are reused once the codec has let go of them. Every frame
// still reaches the file once, in order, at its own time and with its own picture (a picture
// written to while the codec still held it would show another frame's level), the last one
// included (sent at the end); a live capture keeps a keyframe at least once a second; a frame
// the encoder cannot take is refused by the write that brought it, the frames before it kept.
TEST(Encoder, ConvertedFramesKeepTheirOrderTimesPicturesAndKeyframes) {
  struct Case {
    const char* name;
    uint32_t w, h;
    bool realtime;
    bool send_pending_between;  // the writer says it has nothing queued after every third frame
    bool bad_last_frame;
  };
  const Case cases[] = {
      {"default settings", 64, 48, false, false, false},
      {"live capture", 64, 48, true, false, false},
      {"live capture, idle now and then", 640, 720, true, true, false},
      {"live capture, a frame of another size last", 64, 48, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "converted.mp4";
    auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = c.realtime, .realtime = c.realtime});
    ASSERT_TRUE(e.has_value());
    // 12 frames at 30 a second, a still spell of 1.5 s, then 12 more at irregular steps.
    std::vector<double> times;
    for (int i = 0; i < 12; ++i) times.push_back(i / 30.0);
    for (double t = 1.9; times.size() < 24; t += 0.05 + 0.01 * double(times.size() % 3)) times.push_back(t);
    for (size_t i = 0; i < times.size(); ++i) {
      auto r = (*e)->write_video_sample(flat_bgra_frame(c.w, c.h, ns(times[i]), uint8_t(16 + 9 * i)));
      ASSERT_TRUE(r.has_value()) << i << ": " << r.error().chain();
      if (c.send_pending_between && i % 3 == 2) {
        ASSERT_TRUE((*e)->send_pending().has_value()) << i;
      }
    }
    if (c.bad_last_frame) {
      EXPECT_FALSE((*e)->write_video_sample(flat_bgra_frame(c.w / 2, c.h, ns(3.0), 0)).has_value());
    }
    auto finished = (*e)->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().chain();

    const auto d = decode_all(path);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.video.size(), times.size());
    const double first = seconds(d.video[0]->time());
    for (size_t f = 0; f < d.video.size(); ++f) {
      EXPECT_NEAR(seconds(d.video[f]->time()) - first, times[f], 1.0 / 240) << f;
      EXPECT_NEAR(centre_level(d.video[f]), 16 + 9 * int(f), 4) << "frame " << f;
    }
    if (c.realtime) {
      std::optional<double> last_key;
      for (const auto& p : video_packets(path)) {
        if (!last_key || p.time - *last_key >= 1.0 - 1e-9) {
          EXPECT_TRUE(p.key) << p.time;
        }
        if (p.key) last_key = p.time;
      }
    }
  }
}

// A live capture's writer with nothing queued sends on the frame still being converted: the
// keyframe a second into the take reaches the file then, closing the first fragment, without
// waiting for a next frame that a still screen may not send for seconds. The file as it stands
// (not finished) decodes to the frames of that first second.
TEST(Encoder, AFrameBeingConvertedIsEncodedWhenTheWriterIsIdle) {
  struct Case {
    const char* name;
    bool bgra;  // converted first; NV12 goes to the codec as it is
  };
  for (const Case c : {Case{"BGRA", true}, Case{"NV12", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "idle.mp4";
    auto e = create_encoder({.path = path, .video = VideoCodec::H264, .fragmented = true, .realtime = true});
    ASSERT_TRUE(e.has_value());
    // Frames 0.1 s apart up to the keyframe at 1 s.
    for (int i = 0; i <= 10; ++i) {
      auto frame = c.bgra ? flat_bgra_frame(320, 240, ns(i * 0.1), uint8_t(20 + 10 * i))
                          : nv12_frame(320, 240, ns(i * 0.1), uint32_t(i));
      ASSERT_TRUE((*e)->write_video_sample(std::move(frame)).has_value()) << i;
    }
    ASSERT_TRUE((*e)->send_pending().has_value());
    const auto fragments = fragment_offsets(path);
    ASSERT_EQ(fragments.size(), 1u);
    const auto copy = dir / "as-it-stands.mp4";
    std::filesystem::copy_file(path, copy);
    const auto d = decode_all(copy);
    ASSERT_EQ(d.video.size(), 10u);
    if (c.bgra) {
      for (size_t f = 0; f < d.video.size(); ++f) EXPECT_NEAR(centre_level(d.video[f]), 20 + 10 * int(f), 4) << f;
    }
    ASSERT_TRUE((*e)->finish().has_value());
    EXPECT_EQ(decode_all(path).video.size(), 11u);
  }
}

}  // namespace
}  // namespace ostrel::encode
