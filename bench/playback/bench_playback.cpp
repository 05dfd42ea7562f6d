// Playback audio path costs and timing.
// - BM_PlaybackChain: CPU time per second of audio for decoding an AAC file at 44.1 kHz stereo,
//   the tempo stage at 1.5, the sink's resampler to 48 kHz and the conversion to 16-bit output
//   in 10 ms device periods (counter "cpu_s_per_audio_s").
// - BM_SyncDelta: 60 s of playback on the null audio host paced by a virtual clock, stepped
//   every 5 ms like the session; the distribution of the audio channel's sync delta (media time
//   of the sample it examined minus the clock), median and 99th percentile in milliseconds.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "ostrel/audio_host/null_host.hpp"
#include "ostrel/audio_sink/resampler.hpp"
#include "ostrel/audio_sink/sink.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/playback/audio.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace {

using namespace ostrel;

// Also the timescale of the sample times made below, so a time's value is simply a frame index.
constexpr uint32_t kRate = 44100;
// Sets both the file's length and the numerator of cpu_s_per_audio_s, so the two stay in step.
constexpr int kSeconds = 10;

std::filesystem::path bench_dir() {
  static const test_support::TempDir dir("ostrel-bench-playback");
  return dir.path();
}

// A 10 s stereo AAC file of a two-tone signal at 44.1 kHz.
const std::filesystem::path& aac_file() {
  // Encoded once, on the first call; later calls return the stored path. BM_PlaybackChain calls
  // this ahead of its timed loop, which keeps the encoding out of the measurement.
  static const std::filesystem::path path = [] {
    auto p = bench_dir() / "tone.mp4";
    encode::EncoderOptions options;
    options.path = p;
    options.audio = encode::AudioCodec::Aac;
    auto enc = encode::create_encoder(options);
    if (!enc) std::abort();
    const size_t chunk = 1024;
    // Only whole chunks are written: 441000 frames take 431 chunks, or 441344 frames, so the file
    // runs about 8 ms past 10 s.
    for (size_t at = 0; at < size_t(kRate) * kSeconds; at += chunk) {
      std::vector<float> v(chunk * 2);
      for (size_t i = 0; i < chunk; ++i) {
        // Taken from the absolute frame index, so the phase of both tones carries on across chunk
        // borders.
        const double t = double(at + i) / kRate;
        v[2 * i] = float(0.4 * std::sin(2 * M_PI * 440 * t));
        v[2 * i + 1] = float(0.3 * std::sin(2 * M_PI * 660 * t));
      }
      auto s = std::make_shared<sample::OwnedAudioSample>(std::move(v), time::Time{int64_t(at), int32_t(kRate)}, 2, kRate);
      if (!(*enc)->write_audio_sample(s)) std::abort();
    }
    if (!(*enc)->finish()) std::abort();
    return p;
  }();
  return path;
}

// The decoder's audio as a sample source.
class DecoderSource final : public audio_sink::AudioSampleSource {
 public:
  explicit DecoderSource(decode::DecoderPtr d) : decoder_(std::move(d)) {}
  // Pulls from the decoder until an audio sample turns up and passes over other kinds. An error is
  // passed on as it is; an empty optional means the end of the stream.
  sample::MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override {
    for (;;) {
      auto next = decoder_->next_sample();
      if (!next) return std::unexpected(next.error());
      if (!*next) {
        ended_ = true;
        return std::optional<sample::AudioSamplePtr>{};
      }
      if (auto* a = std::get_if<sample::AudioSamplePtr>(&**next)) return std::optional<sample::AudioSamplePtr>{*a};
    }
  }
  bool at_end() override { return ended_; }

 private:
  decode::DecoderPtr decoder_;
  // Set when the decoder reports its end, not when the last sample is handed out, so at_end()
  // turns true one call later than that sample.
  bool ended_ = false;
};

void BM_PlaybackChain(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  const auto& path = aac_file();
  // One 10 ms period at 48 kHz: 480 frames of two interleaved channels, 960 values.
  std::vector<float> scratch(480 * 2);
  std::vector<int16_t> device(480 * 2);
  uint64_t produced = 0;
  for (auto _ : state) {
    decode::DecoderOptions options;
    options.path = path;
    options.streams = decode::DecodeStreams::Audio;
    options.audio_sample_rate = kRate;
    options.audio_channels = sample::AudioChannelLayout::stereo();
    // A fresh decoder for each iteration, since a pass reads the file to its end; opening it is
    // part of the measured time.
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) {
      state.SkipWithError(decoder.error().chain().c_str());
      return;
    }
    auto source = std::make_shared<DecoderSource>(std::move(*decoder));
    auto tempo = std::make_shared<playback::TempoStage>(source);
    tempo->set_tempo_blocking(1.5f);
    // Each read pulls backwards through the chain: resampler, tempo stage, DecoderSource, decoder.
    audio_sink::Resampler resampler(48000, 2, tempo);
    for (;;) {
      auto n = resampler.read(scratch);
      if (!n) {
        state.SkipWithError(n.error().chain().c_str());
        return;
      }
      if (*n == 0) break;
      // Silence goes in first so that a short last read leaves no values of the previous period
      // behind: with 200 values read, the other 760 stay silent.
      audio_sink::write_silence(device.data(), device.size(), audio_host::SampleFormat::I16);
      audio_sink::convert_samples(std::span<const float>(scratch.data(), *n), device.data(),
                                  audio_host::SampleFormat::I16);
      produced += *n;
      benchmark::DoNotOptimize(device.data());
    }
  }
  // Seconds of source audio played per iteration: the whole file.
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(kSeconds) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // read() counts single values, hence the division by two channels. At tempo 1.5, 10 s of source
  // should give about 320000 frames at 48 kHz.
  state.counters["output_frames_per_iter"] = double(produced) / 2 / double(state.iterations());
}
BENCHMARK(BM_PlaybackChain)->Unit(benchmark::kMillisecond);

// Drives the io context on the calling thread until the task has stored its result. The virtual
// clock stands still meanwhile, so the task must not depend on the caller advancing it.
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The task and the result pointer are parameters, not captures, so they live in the coroutine's
  // own frame.
  auto wrap = [](asio::awaitable<T> t, std::optional<T>* o) -> asio::awaitable<void> { o->emplace(co_await std::move(t)); };
  asio::co_spawn(io, wrap(std::move(task), &out), asio::detached);
  while (!out) {
    // A context that has run out of work is stopped, and poll() would then run nothing until
    // restart().
    io.restart();
    io.poll();
  }
  return std::move(*out);
}
// Separate overload because std::optional<void> is not possible; a flag marks completion instead.
void run_coro(asio::io_context& io, asio::awaitable<void> task) {
  bool done = false;
  auto wrap = [](asio::awaitable<void> t, bool* d) -> asio::awaitable<void> {
    co_await std::move(t);
    *d = true;
  };
  asio::co_spawn(io, wrap(std::move(task), &done), asio::detached);
  while (!done) {
    io.restart();
    io.poll();
  }
}

// Each step sets the channel's clock, fills the channel, advances time by 5 ms, lets the host
// catch up and then records the delta. 60 s makes 12000 steps.
void BM_SyncDelta(benchmark::State& state) {
  log::set_max_level(log::Level::Warn);
  constexpr double kPlaySeconds = 60;
  std::vector<double> deltas;
  for (auto _ : state) {
    asio::io_context io;
    async::VirtualClock clock;
    auto host = audio_host::NullHost::create(audio_host::NullHost::standard_devices(), "Null Output", clock);
    auto [tx, rx] = playback::playback_channel<playback::AudioPayload>(15);
    auto channel = std::make_shared<playback::AudioChannel>(std::move(rx), 15, clock);
    auto tempo = std::make_shared<playback::TempoStage>(channel);
    auto sink = audio_sink::audio_sink_new({std::nullopt, tempo, host, {}});
    if (!sink) {
      state.SkipWithError(sink.error().chain().c_str());
      return;
    }
    // 1024-frame samples at 44.1 kHz mono, as a decoder gives them.
    size_t next = 0;
    const auto start = clock.now();
    deltas.clear();
    for (;;) {
      const double t = std::chrono::duration<double>(clock.now() - start).count();
      if (t >= kPlaySeconds) break;
      // Media time equals the elapsed virtual time, so both run one to one from zero.
      playback::ClockSnapshot snap{clock.now(), t, 1.0, true};
      run_coro(io, channel->set_clock(snap));
      // Asked again after each send, so a step queues as many samples as the channel wants,
      // possibly none.
      while (run_coro(io, channel->needs_samples())) {
        std::vector<float> v(1024, 0.25f);
        // Times are contiguous: sample 1 starts at 1024/44100 s, about 23.2 ms, so one sample
        // spans between four and five steps.
        auto s = std::make_shared<sample::OwnedAudioSample>(std::move(v), time::Time{int64_t(next * 1024), int32_t(kRate)}, 1,
                                                            kRate);
        if (!tx.send(playback::PlaybackItem<playback::AudioPayload>::sample(0, std::move(s)))) break;
        ++next;
      }
      clock.advance(std::chrono::milliseconds(5));
      // The zero timeout keeps this thread from blocking, so handlers on the io context run
      // between checks.
      while (!host->wait_caught_up("Null Output", std::chrono::milliseconds(0))) {
        io.restart();
        io.poll();
      }
      deltas.push_back(channel->sync_delta());
    }
  }
  std::sort(deltas.begin(), deltas.end());
  // The index is truncated: for 12000 deltas the median is element 5999 and the 99th percentile
  // element 11879. Needs the sorted order; seconds become milliseconds.
  auto at = [&](double q) { return deltas.empty() ? 0.0 : deltas[size_t(q * double(deltas.size() - 1))] * 1000.0; };
  std::vector<double> abs_deltas;
  // In signed order large negative deltas sit at the low end and never reach the 99th percentile;
  // absolute values count both directions.
  for (double d : deltas) abs_deltas.push_back(std::abs(d));
  std::sort(abs_deltas.begin(), abs_deltas.end());
  state.counters["sync_median_ms"] = at(0.5);
  state.counters["sync_p99_ms"] = at(0.99);
  state.counters["sync_abs_p99_ms"] =
      abs_deltas.empty() ? 0.0 : abs_deltas[size_t(0.99 * double(abs_deltas.size() - 1))] * 1000.0;
  state.counters["steps"] = double(deltas.size());
}
BENCHMARK(BM_SyncDelta)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
