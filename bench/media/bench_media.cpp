// Encoding 300 frames of 1920x1080 screen-like content to H.264 (libx264 at the encoder's
// settings) through the media library, beside the same encode through the `ffmpeg` command line
// fed the same raw frames on a pipe (the floor a user would get); then decoding that file with
// scaling to RGBA. Figures are frames per second ("fps").
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../../desktop/media/ostrel-encode/tests/synthetic.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"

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

void BM_DecodeScaleRgba(benchmark::State& state) {
  log::set_max_level(log::Level::Error);
  const auto path = work_dir() / "own.mp4";
  if (!std::filesystem::exists(path)) {
    state.SkipWithError("run BM_EncodeOwnBgra first");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    decode::DecoderOptions o;
    o.path = path;
    o.streams = decode::DecodeStreams::Video;
    o.backend = decode::DecoderBackend::Ffmpeg;
    auto d = decode::open_decoder(o);
    if (!d) {
      state.SkipWithError(d.error().message.c_str());
      return;
    }
    while (true) {
      auto s = (*d)->next_sample();
      if (!s || !*s) break;
      ++frames;
    }
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_EncodeOwnBgra)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeOwnNv12)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_EncodeFfmpegCli)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DecodeScaleRgba)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
