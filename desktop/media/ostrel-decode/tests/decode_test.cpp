#include "ostrel/decode/decoder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "../../ostrel-encode/tests/cut_recording.hpp"
#include "../../ostrel-encode/tests/synthetic.hpp"
#include "../src/memory_input.hpp"
#include "ostrel/decode/probe.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/spin_until.hpp"

namespace ostrel::decode {
namespace {

using namespace media_test;

double seconds(time::Time t) { return double(t.value) / t.timescale; }

// Threads of this process, from /proc.
size_t process_threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Media made once for the suite with the ffmpeg command-line tool.
class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path().string();
    const std::string ff = "ffmpeg -v error -y ";
    // 12 s at 10 frames per second, a keyframe every 2 s, with AAC audio.
    ASSERT_TRUE(run(ff + "-f lavfi -i testsrc=size=320x240:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                         "-t 12 -c:v libx264 -g 20 -keyint_min 20 -sc_threshold 0 -c:a aac -ac 2 " + d + "/seek.mp4"));
    ASSERT_TRUE(run(ff + "-i " + d + "/seek.mp4 -c copy -metadata:s:v:0 rotate=90 " + d + "/rot90.mp4"));
    ASSERT_TRUE(run(ff + "-i " + d + "/seek.mp4 -c copy -metadata:s:v:0 rotate=180 " + d + "/rot180.mp4"));
    ASSERT_TRUE(run(ff + "-f lavfi -i testsrc=size=1001x1001:rate=10 -t 0.2 -c:v ffv1 " + d + "/odd.mkv"));
    ASSERT_TRUE(run(ff + "-f lavfi -i testsrc=size=3840x2160:rate=10 -t 0.2 -c:v ffv1 " + d + "/uhd.mkv"));
    ASSERT_TRUE(run(ff + "-f lavfi -i sine=frequency=300:sample_rate=22050 -t 2 -c:a pcm_s16le " + d + "/a22.wav"));
    // A raw H.264 stream: its container reports no duration.
    ASSERT_TRUE(run(ff + "-f lavfi -i testsrc=size=64x64:rate=10 -t 1 -c:v libx264 -f h264 " + d + "/raw.h264"));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path file(const std::string& name) { return *dir_ / name; }

  static DecoderPtr open(DecoderOptions options) {
    auto d = open_decoder(std::move(options));
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().chain());
    return d ? std::move(*d) : nullptr;
  }
  static std::optional<sample::VideoSamplePtr> next_video(Decoder& d) {
    for (int i = 0; i < 1000; ++i) {
      auto s = d.next_sample();
      if (!s || !*s) return std::nullopt;
      if (auto* v = std::get_if<sample::VideoSamplePtr>(&**s)) return *v;
    }
    return std::nullopt;
  }

  // The threads a decoder opened with `options` adds while it decodes its first frame. A joined
  // thread's entry in /proc can outlive its join for a moment, and the count of the next
  // decoder would then start one too high: this waits until the closed decoder's threads have
  // all left.
  static size_t threads_added(DecoderOptions options) {
    const size_t before = process_threads();
    size_t with = before;
    {
      auto d = open(std::move(options));
      EXPECT_TRUE(d && next_video(*d).has_value());
      with = process_threads();
    }
    EXPECT_TRUE(test_support::spin_until([&] { return process_threads() <= before; }));
    return with - before;
  }

  static TempDir* dir_;
};
TempDir* Media::dir_ = nullptr;

TEST(DecoderFactory, ChoosesTheNativeSlotByExtensionBackendAndStreams) {
  struct Case {
    const char* path;
    DecoderBackend backend;
    DecodeStreams streams;
    bool native;
  };
  const Case cases[] = {
      {"CLIP.MP4", DecoderBackend::Auto, DecodeStreams::VideoAndAudio, true},
      {"a.mov", DecoderBackend::Auto, DecodeStreams::Video, true},
      {"a.mov", DecoderBackend::Auto, DecodeStreams::Audio, false},
      {"a.mov", DecoderBackend::MediaFoundation, DecodeStreams::Audio, true},
      {"a.mp4", DecoderBackend::Ffmpeg, DecodeStreams::Video, false},
      {"a.mkv", DecoderBackend::MediaFoundation, DecodeStreams::Video, false},
      {"take", DecoderBackend::Auto, DecodeStreams::Video, false},
      {"take.mp4.bak", DecoderBackend::Auto, DecodeStreams::Video, false},
      {".mp4", DecoderBackend::Auto, DecodeStreams::Video, false},
  };
  for (const auto& c : cases) {
    DecoderOptions o;
    o.path = c.path;
    o.backend = c.backend;
    o.streams = c.streams;
    EXPECT_EQ(wants_native_backend(o), c.native) << c.path;
  }
  EXPECT_EQ(file_extension_lower("dir/CLIP.MP4"), "mp4");
  EXPECT_EQ(file_extension_lower(".."), std::nullopt);
}

// A native back end that fails (as a GPU decoder does without a GPU context) leaves the file to
// FFmpeg with an error line; this platform's slot is empty and never tried.
TEST_F(Media, NativeSlotFallsBackToFfmpeg) {
  std::filesystem::copy_file(file("seek.mp4"), file("CLIP.MP4"), std::filesystem::copy_options::overwrite_existing);
  int native_calls = 0;
  const NativeDecoderFactory gpu_decoder = [&](const DecoderOptions& o) -> MediaResult<DecoderPtr> {
    ++native_calls;
    if (!o.gpu_context) return sample::media_fail(std::string(kGpuContextRequired));
    return sample::media_fail("no device");
  };
  {
    log::Capture logs;
    DecoderOptions o;
    o.path = file("CLIP.MP4");
    auto d = open_decoder_with(o, gpu_decoder);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(native_calls, 1);
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "Failed to create DX11 native video decoder, falling back to next option: "
                              "GPU context is required"));
    EXPECT_TRUE(next_video(**d).has_value());
  }
  {
    // Audio only from an MP4 never tries the native slot.
    DecoderOptions o;
    o.path = file("CLIP.MP4");
    o.streams = DecodeStreams::Audio;
    ASSERT_TRUE(open_decoder_with(o, gpu_decoder).has_value());
    EXPECT_EQ(native_calls, 1);
  }
  {
    log::Capture logs;
    DecoderOptions o;
    o.path = file("CLIP.MP4");
    EXPECT_FALSE(native_decoder_factory());
    ASSERT_TRUE(open_decoder(o).has_value());
    EXPECT_FALSE(logs.contains(log::Level::Error, "Failed to create DX11 native video decoder"));
  }
  // When both fail the FFmpeg error is the result.
  DecoderOptions missing;
  missing.path = file("missing.mp4");
  auto both = open_decoder_with(missing, gpu_decoder);
  EXPECT_EQ(native_calls, 2);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message, "Input file does not exist");
}

TEST_F(Media, ScalesDownToTheMaximumDimension) {
  struct Case {
    const char* file;
    std::optional<uint32_t> max;
    uint32_t w, h;
  };
  const Case cases[] = {{"uhd.mkv", 1280, 1280, 720}, {"uhd.mkv", 4096, 3840, 2160}, {"uhd.mkv", std::nullopt, 3840, 2160},
                        {"odd.mkv", 500, 499, 499},   {"seek.mp4", 160, 160, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    DecoderOptions o;
    o.path = file(c.file);
    o.video.max_dimension = c.max;
    auto d = open(o);
    ASSERT_TRUE(d);
    auto v = next_video(*d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ((*v)->width(), c.w);
    EXPECT_EQ((*v)->height(), c.h);
    const auto lock = (*v)->lock();
    EXPECT_EQ(lock.format, sample::VideoPixelFormat::RGBA);
    ASSERT_EQ(lock.planes.size(), 1u);
    EXPECT_GE(lock.planes[0].bytes_per_row, c.w * 4);
    EXPECT_EQ(lock.planes[0].data.size(), size_t(lock.planes[0].bytes_per_row) * c.h);
  }
}

TEST_F(Media, SeeksToTheFirstFrameAtOrAfterTheTarget) {
  DecoderOptions o;
  o.path = file("seek.mp4");
  o.streams = DecodeStreams::Video;
  auto d = open(o);
  ASSERT_TRUE(d);
  EXPECT_NEAR(*d->duration(), 12.0, 0.1);
  struct Case {
    double target, first;
  };
  // Between keyframes (every 2 s) the frames before the target are decoded and dropped.
  const Case cases[] = {{10.0, 10.0}, {3.05, 3.1}, {0.0, 0.0}, {7.0, 7.0}, {-3.0, 0.0}, {11.95, std::nan("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log::Capture logs;
    ASSERT_TRUE(d->seek(c.target).has_value());
    auto v = next_video(*d);
    if (std::isnan(c.first)) {
      EXPECT_FALSE(v.has_value());
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_NEAR(seconds((*v)->time()), c.first, 1e-6);
    EXPECT_EQ(logs.contains(log::Level::Warn, "Time must be at least 0"), c.target < 0);
  }
  // After the end nothing comes until a seek.
  ASSERT_TRUE(d->seek(11.5).has_value());
  int frames = 0;
  while (next_video(*d)) ++frames;
  EXPECT_EQ(frames, 5);
  EXPECT_FALSE(next_video(*d).has_value());
  ASSERT_TRUE(d->seek(0.0).has_value());
  EXPECT_TRUE(next_video(*d).has_value());
}

// Frame threads and slice threads deliver the same frames, in order, from the start and after
// a seek (a seek drops the frames the threads still hold).
TEST_F(Media, ThreadingKeepsFramesAndOrder) {
  struct Frame {
    double time;
    uint64_t sum;
    bool operator==(const Frame&) const = default;
  };
  auto frames = [&](DecodeThreading threading, std::optional<double> seek, std::optional<uint32_t> threads = {}) {
    DecoderOptions o;
    o.path = file("seek.mp4");
    o.streams = DecodeStreams::Video;
    o.video.threading = threading;
    o.video.threads = threads;
    auto d = open(o);
    std::vector<Frame> out;
    if (!d) return out;
    if (seek) {
      EXPECT_TRUE(d->seek(*seek).has_value());
    }
    while (auto v = next_video(*d)) {
      const auto lock = (*v)->lock();
      uint64_t sum = 0;
      for (size_t i = 0; i < lock.planes[0].data.size(); i += 97) sum = sum * 31 + lock.planes[0].data[i];
      out.push_back({seconds((*v)->time()), sum});
    }
    return out;
  };
  for (std::optional<double> seek : {std::optional<double>(), std::optional<double>(7.05)}) {
    const auto by_frame = frames(DecodeThreading::Frame, seek);
    const auto by_slice = frames(DecodeThreading::Slice, seek);
    EXPECT_EQ(by_frame.size(), seek ? 49u : 120u);
    EXPECT_TRUE(by_frame == by_slice);
    EXPECT_TRUE(by_frame == frames(DecodeThreading::Frame, seek, 2u));
    for (size_t i = 1; i < by_frame.size(); ++i) EXPECT_LT(by_frame[i - 1].time, by_frame[i].time) << i;
  }
}


TEST_F(Media, DecodesOnTheThreadsAskedFor) {
  // The threads an open decoder adds (its codec's and its scaler's), by the count asked for.
  auto added = [&](std::optional<uint32_t> threads) {
    DecoderOptions o;
    o.path = file("seek.mp4");
    o.streams = DecodeStreams::Video;
    o.video.threads = threads;
    return threads_added(o);
  };
  const size_t two = added(2u), five = added(5u);
  EXPECT_EQ(five - two, 3u);
  // One per core unless asked: at least as many as five on a machine with five cores or more.
  if (std::thread::hardware_concurrency() >= 5) {
    EXPECT_GE(added(std::nullopt), five);
  }
}

// A frame size's share of the threads asked for: one for each started `pixels_per_thread` of
// a 320x240 frame (76800 pixels), never more than asked and at least one.
TEST_F(Media, DecodesOnThreadsByFrameSize) {
  auto added = [&](uint32_t threads, std::optional<uint32_t> pixels_per_thread) {
    DecoderOptions o;
    o.path = file("seek.mp4");
    o.streams = DecodeStreams::Video;
    o.video.threads = threads;
    o.video.pixels_per_thread = pixels_per_thread;
    return threads_added(o);
  };
  struct Case {
    uint32_t threads;
    std::optional<uint32_t> pixels_per_thread;
    size_t codec_threads;  // threads of its own (one decodes on the calling thread)
  };
  const Case cases[] = {
      {5, std::nullopt, 5}, {5, 76800, 0}, {5, 1000000, 0}, {5, 38400, 2},
      {5, 20000, 4},        {2, 100, 2},   {5, 0, 5},
  };
  // The scaler's threads are the same in every row: the difference to a decoder on one thread
  // is the codec's own.
  const size_t one = added(1, std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " +
                 (c.pixels_per_thread ? std::to_string(*c.pixels_per_thread) : std::string("no")) +
                 " pixels per thread");
    EXPECT_EQ(added(c.threads, c.pixels_per_thread) - one, c.codec_threads);
  }
}

TEST_F(Media, AudioIsResampledAndContiguous) {
  struct Case {
    const char* file;
    uint32_t rate;
    sample::AudioChannelLayout layout;
    double expected_frames;
  };
  const Case cases[] = {{"a22.wav", 44100, sample::AudioChannelLayout::mono(), 88200},
                        {"seek.mp4", 44100, sample::AudioChannelLayout::mono(), 12 * 44100.0},
                        {"seek.mp4", 48000, sample::AudioChannelLayout::stereo(), 12 * 48000.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    log::Capture logs;
    DecoderOptions o;
    o.path = file(c.file);
    o.streams = DecodeStreams::Audio;
    o.audio_sample_rate = c.rate;
    o.audio_channels = c.layout;
    auto d = open(o);
    ASSERT_TRUE(d);
    uint64_t total = 0;
    std::optional<int64_t> next;
    while (true) {
      auto s = d->next_sample();
      ASSERT_TRUE(s.has_value());
      if (!*s) break;
      auto a = std::get<sample::AudioSamplePtr>(**s);
      EXPECT_EQ(a->sample_rate(), c.rate);
      EXPECT_EQ(a->channels(), c.layout);
      EXPECT_EQ(a->time().timescale, int32_t(c.rate));
      EXPECT_EQ(a->data().size(), a->frame_count() * c.layout.count());
      if (next) {
        EXPECT_EQ(a->time().value, *next);
      }
      next = a->time().value + int64_t(a->frame_count());
      total += a->frame_count();
    }
    EXPECT_NEAR(double(total), c.expected_frames, 1100.0);
    EXPECT_FALSE(logs.contains(log::Level::Warn, "Audio PTS drift detected"));
  }
}

TEST_F(Media, RotationAndProbing) {
  struct Case {
    const char* file;
    int32_t rotation;
    std::pair<uint32_t, uint32_t> transformed;
  };
  const Case cases[] = {{"seek.mp4", 0, {320, 240}}, {"rot90.mp4", 90, {240, 320}}, {"rot180.mp4", 180, {320, 240}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = probe_media(file(c.file));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->has_video);
    EXPECT_TRUE(p->has_audio);
    EXPECT_NEAR(p->duration, 12.0, 0.1);
    ASSERT_TRUE(p->size.has_value());
    EXPECT_EQ(p->size->original, std::make_pair(320u, 240u));
    EXPECT_EQ(p->size->transformed, c.transformed);
    DecoderOptions o;
    o.path = file(c.file);
    auto d = open(o);
    auto v = next_video(*d);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::abs((*v)->rotation()), c.rotation);
    EXPECT_EQ((*v)->width(), 320u);  // pixels stay unrotated
  }
  auto audio = probe_media(file("a22.wav"));
  ASSERT_TRUE(audio.has_value());
  EXPECT_FALSE(audio->has_video);
  EXPECT_TRUE(audio->has_audio);
  EXPECT_FALSE(audio->size.has_value());
  EXPECT_NEAR(audio->duration, 2.0, 0.01);
}

TEST_F(Media, OnlyRgbaOutputIsOffered) {
  DecoderOptions o;
  o.path = file("seek.mp4");
  o.streams = DecodeStreams::Video;
  o.video.accepted_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA};
  auto d = ffmpeg_decoder_new(o);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "Unsupported video format: this decoder supports only RGBA");
  o.path = file("a22.wav");
  EXPECT_TRUE(ffmpeg_decoder_new(o).has_value());
}

// Missing, empty, random and truncated files give errors or an early end, never a crash.
TEST_F(Media, BadInputGivesClearErrors) {
  std::mt19937 rng(7);
  std::vector<char> noise(64 * 1024);
  for (auto& b : noise) b = char(rng());
  std::ofstream(file("random.mp4"), std::ios::binary).write(noise.data(), std::streamsize(noise.size()));
  std::ofstream(file("empty.mp4"), std::ios::binary).close();
  const auto full = std::filesystem::file_size(file("seek.mp4"));
  std::filesystem::copy_file(file("seek.mp4"), file("cut.mp4"), std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(file("cut.mp4"), full / 2);

  DecoderOptions o;
  o.path = file("nothing-here.mp4");
  EXPECT_EQ(open_decoder(o).error().message, "Input file does not exist");
  for (const char* name : {"random.mp4", "empty.mp4"}) {
    SCOPED_TRACE(name);
    o.path = file(name);
    auto d = open_decoder(o);
    ASSERT_FALSE(d.has_value());
    EXPECT_FALSE(d.error().message.empty());
    EXPECT_FALSE(probe_media(file(name)).has_value());
  }
  // A plain MP4 cut in half has lost its index at the end: it does not open.
  o.path = file("cut.mp4");
  auto cut = open_decoder(o);
  if (cut) {
    int errors = 0;
    while (errors < 50) {
      auto s = (*cut)->next_sample();
      if (!s) {
        ++errors;
      } else if (!*s) {
        break;
      }
    }
  } else {
    EXPECT_FALSE(cut.error().message.empty());
  }
}

// A companion with content bounds is applied to the scaled frames; a damaged one is ignored with
// a warning and the video still decodes.
TEST_F(Media, ContentBoundsFromTheCompanion) {
  const auto path = file("bounds.mp4");
  {
    auto e = encode::create_encoder({.path = path, .video = encode::VideoCodec::H264});
    ASSERT_TRUE(e.has_value());
    const sample::VideoSampleMetadata m{sample::VideoContentBounds{200, 100}};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE((*e)->write_video_sample(nv12_frame(320, 240, ns(i / 10.0), i, m)).has_value());
    ASSERT_TRUE((*e)->finish().has_value());
  }
  DecoderOptions o;
  o.path = path;
  o.video.max_dimension = 160;
  {
    auto d = open(o);
    auto v = next_video(*d);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE((*v)->metadata().has_value());
    EXPECT_EQ((*v)->metadata()->content_bounds, (sample::VideoContentBounds{100, 50}));
    auto p = probe_media(path);
    EXPECT_EQ(p->size->transformed, std::make_pair(200u, 100u));
  }
  // An event of an unknown kind (7) after the good one.
  const char damaged[26] = {0, 0, 0, 0x16, 7};
  std::ofstream(file("bounds.mp4.metadata"), std::ios::binary | std::ios::app).write(damaged, sizeof damaged);
  log::Capture logs;
  auto d = open(o);
  ASSERT_TRUE(d);
  auto v = next_video(*d);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*v)->metadata().has_value());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Ignoring damaged metadata file"));
  auto p = probe_media(path);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size->transformed, std::make_pair(320u, 240u));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load content bounds: "));
}

// Media read from memory (as the fuzz target reads it) decodes and probes as the file does: the
// reader's seeks serve formats that look at their end first.
TEST_F(Media, FromMemoryAsFromTheFile) {
  for (const char* name : {"seek.mp4", "a22.wav", "odd.mkv"}) {
    SCOPED_TRACE(name);
    std::ifstream in(file(name), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto count = [](Decoder& d) {
      std::pair<int, uint64_t> n{0, 0};
      while (true) {
        auto s = d.next_sample();
        EXPECT_TRUE(s.has_value());
        if (!s || !*s) return n;
        if (std::holds_alternative<sample::VideoSamplePtr>(**s)) {
          ++n.first;
        } else {
          n.second += std::get<sample::AudioSamplePtr>(**s)->frame_count();
        }
      }
    };
    DecoderOptions o;
    o.path = file(name);
    auto from_file = open(o);
    auto from_memory = detail::ffmpeg_decoder_from_memory(bytes, o);
    ASSERT_TRUE(from_memory.has_value()) << from_memory.error().chain();
    EXPECT_EQ(*(*from_memory)->duration(), *from_file->duration());
    EXPECT_EQ(count(**from_memory), count(*from_file));
    auto probed = detail::probe_media_memory(bytes);
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->has_video, probe_media(file(name))->has_video);
    EXPECT_EQ(probed->size.has_value(), probe_media(file(name))->size.has_value());
  }
}

TEST_F(Media, NoContainerDurationIsZero) {
  EXPECT_EQ(*ffmpeg_media_duration(file("raw.h264")), 0.0);
  EXPECT_EQ(probe_media(file("raw.h264"))->duration, 0.0);
  DecoderOptions o;
  o.path = file("raw.h264");
  auto d = open(o);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->duration(), 0.0);
  // Its frames carry no timestamps either: refused, not given a made-up time.
  std::optional<std::string> error;
  for (int i = 0; i < 100 && !error; ++i) {
    auto s = d->next_sample();
    if (!s) error = s.error().message;
  }
  EXPECT_EQ(error, "No PTS for video frame");
}

// With a pool, every frame is handed out in a shared buffer, ready to go to another process.
TEST_F(Media, FramesIntoTheSharedPool) {
  ::setenv("XDG_RUNTIME_DIR", dir_->path().c_str(), 1);
  shared_pool::SharedPoolConfig config;
  config.scope = "decodetest-" + std::to_string(::getpid());
  DecoderOptions o;
  o.path = file("seek.mp4");
  o.streams = DecodeStreams::Video;
  o.shared_pool = shared_pool::shared_pool_producer_new(config);
  auto d = open(o);
  ASSERT_TRUE(d);
  for (int i = 0; i < 3; ++i) {
    auto v = next_video(*d);
    ASSERT_TRUE(v.has_value());
    auto descriptor = (*v)->shared_descriptor();
    ASSERT_TRUE(descriptor.has_value());
    EXPECT_EQ(descriptor->format, sample::VideoPixelFormat::RGBA);
    ASSERT_EQ(descriptor->planes.size(), 1u);
    EXPECT_EQ(descriptor->planes[0].offset, 0u);
    EXPECT_EQ(descriptor->planes[0].size, descriptor->planes[0].bytes_per_row * 240u);
    EXPECT_EQ(seconds((*v)->time()), i / 10.0);
  }
}

// A recording cut before its first whole frame leaves a video stream whose pixel format nobody
// could look at: opening a decoder on it is refused with a media error (libswscale would abort
// the process), while probing still reports the stream's declared size. Cut later, the frames
// before the cut decode and the cut itself is an error or the end, never a crash.
TEST(CutRecording, RefusedOrDecodedUpToTheCut) {
  TempDir dir;
  const auto cuts = write_cut_recordings(dir.path());
  ASSERT_EQ(cuts.size(), 5u);
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    auto p = probe_media(c.path);
    ASSERT_TRUE(p.has_value()) << p.error().chain();
    EXPECT_TRUE(p->has_video);
    ASSERT_TRUE(p->size.has_value());
    EXPECT_EQ(p->size->original, std::make_pair(320u, 240u));
    for (auto streams : {DecodeStreams::VideoAndAudio, DecodeStreams::Video}) {
      DecoderOptions o;
      o.path = c.path;
      o.streams = streams;
      auto d = open_decoder(o);
      if (!c.holds_frames) {
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().message, "Video stream has an unknown pixel format");
        continue;
      }
      ASSERT_TRUE(d.has_value()) << d.error().chain();
      int frames = 0;
      for (int i = 0; i < 200; ++i) {
        auto s = (*d)->next_sample();
        if (!s || !*s) break;
        if (std::holds_alternative<sample::VideoSamplePtr>(**s)) ++frames;
      }
      EXPECT_GE(frames, 1);
    }
  }
}

TEST(ContentBounds, RescaledToTheDeliveredWidth) {
  sample_metadata_codec::MetadataDecoder m{{{time::Time{1, 10}, {sample::VideoContentBounds{1920, 1080}}}}};
  auto frame = [](uint32_t w, uint32_t h, time::Time t) {
    return std::make_shared<sample::OwnedVideoSample>(w, h, t, sample::VideoPixelFormat::RGBA,
                                                      std::vector<sample::OwnedVideoSample::Plane>{});
  };
  auto scaled = apply_content_bounds(m, frame(1280, 720, {5, 10}), 3840);
  EXPECT_EQ(scaled->metadata()->content_bounds, (sample::VideoContentBounds{640, 360}));
  auto same_width = apply_content_bounds(m, frame(1920, 500, {5, 10}), 1920);
  EXPECT_EQ(same_width->metadata()->content_bounds, (sample::VideoContentBounds{1920, 1080}));
  auto before = frame(1280, 720, {0, 10});
  EXPECT_EQ(apply_content_bounds(m, before, 3840), before);
}

}  // namespace
}  // namespace ostrel::decode
