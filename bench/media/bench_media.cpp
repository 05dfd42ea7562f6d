// Encoding 300 frames of 1920x1080 screen-like content to H.264 (libx264 at the encoder's
// settings) through the media library, beside the same encode through the `ffmpeg` command line
// fed the same raw frames on a pipe (the floor a user would get), and beside libx264 alone
// encoding the same frames already in 4:2:0 at the same settings (what the conversion and the
// muxing cost on top); then decoding that file with scaling to RGBA, beside the `ffmpeg` command
// line decoding it (`ffmpeg -i f -f null -`). Figures are frames per second ("fps"); the
// comparisons run both sides in the same iteration and report both and their ratio.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../desktop/media/ostrel-encode/tests/synthetic.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace ostrel;
constexpr int kFrames = 300;
constexpr uint32_t kW = 1920, kH = 1080;

// 30 distinct frames (text-like rows scrolling), cycled: memory stays at about 250 MB.
const std::vector<sample::VideoSamplePtr>& source_frames(bool nv12) {
  static std::vector<sample::VideoSamplePtr> bgra, yuv;
  auto& frames = nv12 ? yuv : bgra;
  if (frames.empty()) {
    for (uint32_t i = 0; i < 30; ++i) {
      frames.push_back(nv12 ? media_test::nv12_frame(kW, kH, {0, 1}, i) : media_test::bgra_frame(kW, kH, {0, 1}, i));
    }
  }
  return frames;
}

const std::filesystem::path& work_dir() {
  static media_test::TempDir dir;
  return dir.path();
}

void encode_own(benchmark::State& state, bool nv12) {
  log::set_max_level(log::Level::Error);
  const auto& frames = source_frames(nv12);
  const auto path = work_dir() / (nv12 ? "own-nv12.mp4" : "own.mp4");
  for (auto _ : state) {
    auto e = encode::create_encoder({.path = path, .video = encode::VideoCodec::H264, .fragmented = true});
    if (!e) {
      state.SkipWithError(e.error().message.c_str());
      return;
    }
    for (int i = 0; i < kFrames; ++i) {
      auto f = sample::video_sample_retime(frames[i % frames.size()], media_test::ns(i / 30.0));
      if (auto r = (*e)->write_video_sample(std::move(f)); !r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
    }
    if (auto r = (*e)->finish(); !r) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodeOwnBgra(benchmark::State& state) { encode_own(state, false); }
void BM_EncodeOwnNv12(benchmark::State& state) { encode_own(state, true); }

// The same frames and settings through the ffmpeg command line: BGRA in, point scaling to
// YUV 4:2:0, 80 Mb/s, fragmented MP4.
void BM_EncodeFfmpegCli(benchmark::State& state) {
  const auto& frames = source_frames(false);
  const auto path = work_dir() / "cli.mp4";
  const std::string command = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s 1920x1080 -r 30 -i - -c:v libx264 "
                              "-b:v 80M -sws_flags neighbor -pix_fmt yuv420p -movflags frag_keyframe+empty_moov " +
                              path.string();
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) {
      state.SkipWithError("ffmpeg could not be started");
      return;
    }
    for (int i = 0; i < kFrames; ++i) {
      const auto plane = frames[i % frames.size()]->lock().planes[0].data;
      std::fwrite(plane.data(), 1, plane.size(), pipe);
    }
    if (::pclose(pipe) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["fps"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Decodes every video frame of the file (scaled to RGBA, as the decoder gives them) and counts
// them; the decoder's error text when it cannot be opened.
std::expected<int64_t, std::string> decode_video_frames(const std::filesystem::path& path,
                                                        decode::DecodeThreading threading) {
  decode::DecoderOptions o;
  o.path = path;
  o.streams = decode::DecodeStreams::Video;
  o.backend = decode::DecoderBackend::Ffmpeg;
  o.video.threading = threading;
  auto d = decode::open_decoder(o);
  if (!d) return std::unexpected(d.error().message);
  int64_t frames = 0;
  while (true) {
    auto s = (*d)->next_sample();
    if (!s || !*s) break;
    ++frames;
  }
  return frames;
}

void BM_DecodeScaleRgba(benchmark::State& state) {
  log::set_max_level(log::Level::Error);
  const auto path = work_dir() / "own.mp4";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run BM_EncodeOwnBgra first");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    const auto decoded = decode_video_frames(path, decode::DecodeThreading::Frame);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    frames += *decoded;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bench's frames converted once to YUV 4:2:0 (point sampling, as the encoder converts).
const std::vector<AVFrame*>& yuv420_frames() {
  static std::vector<AVFrame*> frames;
  if (frames.empty()) {
    SwsContext* sws = sws_getContext(int(kW), int(kH), AV_PIX_FMT_BGRA, int(kW), int(kH), AV_PIX_FMT_YUV420P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    for (const auto& s : source_frames(false)) {
      AVFrame* f = av_frame_alloc();
      f->format = AV_PIX_FMT_YUV420P;
      f->width = int(kW);
      f->height = int(kH);
      av_frame_get_buffer(f, 32);
      const auto plane = s->lock().planes[0];
      const uint8_t* src[1] = {plane.data.data()};
      const int stride[1] = {int(plane.bytes_per_row)};
      sws_scale(sws, src, stride, 0, int(kH), f->data, f->linesize);
      frames.push_back(f);
    }
    sws_freeContext(sws);
  }
  return frames;
}

// libx264 through libavcodec at the encoder's settings for 1920x1080 at quality 2 (80 Mb/s, time
// base 1/120, libx264's own threads; live capture: veryfast, zerolatency on at most 6 slice
// threads as the encoder sets it, no B-frames, a keyframe every 30 frames), fed the 4:2:0
// frames; packets are taken and dropped. Seconds taken.
std::optional<double> encode_libx264_alone(bool realtime) {
  const auto& frames = yuv420_frames();
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = int(kW);
  c->height = int(kH);
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->bit_rate = encode::video_bit_rate(kW, kH, 2);
  c->time_base = AVRational{1, 120};
  c->thread_count = 0;
  AVDictionary* options = nullptr;
  if (realtime) {
    c->thread_count = int(std::min(std::max(1u, std::thread::hardware_concurrency()), 6u));
    c->gop_size = 30;
    c->max_b_frames = 0;
    av_dict_set(&options, "preset", "veryfast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const int opened = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (opened < 0) {
    avcodec_free_context(&c);
    return std::nullopt;
  }
  AVPacket* packet = av_packet_alloc();
  bool ok = true;
  for (int i = 0; i <= kFrames && ok; ++i) {
    AVFrame* f = nullptr;
    if (i < kFrames) {
      f = frames[size_t(i) % frames.size()];
      f->pts = int64_t(i) * 4;
    }
    ok = avcodec_send_frame(c, f) >= 0;
    while (ok && avcodec_receive_packet(c, packet) >= 0) av_packet_unref(packet);
  }
  const double taken = seconds_since(start);
  av_packet_free(&packet);
  avcodec_free_context(&c);
  if (!ok) return std::nullopt;
  return taken;
}

// The media library's encoder on the BGRA frames (conversion, encoding and writing the
// fragmented MP4). Seconds taken.
std::optional<double> encode_own_bgra(bool realtime, const std::filesystem::path& path) {
  const auto& frames = source_frames(false);
  const auto start = std::chrono::steady_clock::now();
  auto e = encode::create_encoder(
      {.path = path, .video = encode::VideoCodec::H264, .fragmented = true, .realtime = realtime});
  if (!e) return std::nullopt;
  for (int i = 0; i < kFrames; ++i) {
    auto f = sample::video_sample_retime(frames[size_t(i) % frames.size()], media_test::ns(i / 30.0));
    if (!(*e)->write_video_sample(std::move(f))) return std::nullopt;
  }
  if (!(*e)->finish()) return std::nullopt;
  return seconds_since(start);
}

// Arg 0: the encoder's default settings; 1: live capture settings.
void BM_EncodeBesideLibx264Alone(benchmark::State& state) {
  log::set_max_level(log::Level::Error);
  const bool realtime = state.range(0) == 1;
  (void)source_frames(false);
  (void)yuv420_frames();
  double own = 0, alone = 0;
  for (auto _ : state) {
    auto a = encode_libx264_alone(realtime);
    auto o = encode_own_bgra(realtime, work_dir() / "beside.mp4");
    if (!a || !o) {
      state.SkipWithError("encoding failed");
      return;
    }
    alone += *a;
    own += *o;
  }
  const double n = double(kFrames) * double(state.iterations());
  state.counters["own_fps"] = n / own;
  state.counters["libx264_fps"] = n / alone;
  state.counters["own_vs_libx264"] = alone / own;
}

// The file every decode below reads: 1080p H.264 at 80 Mb/s (the encoder's default settings).
std::optional<std::filesystem::path> decode_input() {
  const auto path = work_dir() / "decode-input.mp4";
  if (!std::filesystem::exists(path) && !encode_own_bgra(false, path)) return std::nullopt;
  return path;
}

// CPU seconds (user + system) of this process and of its waited-for children so far.
std::pair<double, double> cpu_seconds() {
  auto seconds = [](const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {seconds(self), seconds(children)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

// Arg 0: frame threads (the default); 1: slice threads. Each iteration is one pair, the ffmpeg
// CLI then our decoder on the same file; "own_vs_cli" is the median of the pairs' speed ratios
// (above 1: ours is faster), with each side's median wall and CPU seconds and the machine's load
// (one-minute average) at the start and the end.
void BM_DecodeBesideFfmpegCli(benchmark::State& state) {
  log::set_max_level(log::Level::Error);
  const auto path = decode_input();
  if (!path) {
    state.SkipWithError("could not write the input");
    return;
  }
  const std::string command = "ffmpeg -v error -nostdin -i " + path->string() + " -f null -";
  double load_start = 0, load_end = 0;
  ::getloadavg(&load_start, 1);
  std::vector<double> ratios, own_wall, cli_wall, own_cpu, cli_cpu;
  int64_t frames = 0;
  for (auto _ : state) {
    auto [self0, children0] = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double cli = seconds_since(start);
    auto [self1, children1] = cpu_seconds();
    start = std::chrono::steady_clock::now();
    const auto decoded = decode_video_frames(
        *path, state.range(0) == 1 ? decode::DecodeThreading::Slice : decode::DecodeThreading::Frame);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      return;
    }
    const double own = seconds_since(start);
    auto [self2, children2] = cpu_seconds();
    frames = *decoded;
    ratios.push_back(cli / own);
    own_wall.push_back(own);
    cli_wall.push_back(cli);
    own_cpu.push_back(self2 - self1);
    cli_cpu.push_back(children1 - children0);
  }
  ::getloadavg(&load_end, 1);
  state.counters["own_fps"] = double(frames) / median(own_wall);
  state.counters["ffmpeg_cli_fps"] = double(frames) / median(cli_wall);
  state.counters["own_vs_cli"] = median(ratios);
  state.counters["own_cpu_s"] = median(own_cpu);
  state.counters["cli_cpu_s"] = median(cli_cpu);
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_end;
}

BENCHMARK(BM_EncodeOwnBgra)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeOwnNv12)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeFfmpegCli)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DecodeScaleRgba)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeBesideLibx264Alone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DecodeBesideFfmpegCli)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
