// DeepFilterNet on networks of the real layer sizes (nb_erb 32, nb_df 96, 64 channels, 256 hidden,
// df_order 5) with random weights, made at start by the engine's graph script (python3-onnx);
// counter "cpu_s_per_audio_s" is CPU time per second of 48 kHz audio (100 frames of 480 samples).
// - BM_DfnEngineNetworks: the streaming engine, frame by frame, encoder then both decoders.
// - BM_DfnOrtNetworks: ONNX Runtime (one thread) running the same three graphs over the whole
//   second at once (every frame known in advance, which streaming cannot have).
// - BM_DfnNoiseCancelling: the noise cancelling node at strength 1 with DeepFilterNet (transforms,
//   features, networks, deep filter), read the way the clip graph reads it.
// - BM_DfnClipChain: the chain an exported clip gets: retimer 1.5, voice enhancement, noise
//   cancelling with DeepFilterNet, volume.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "ort_reference.hpp"
#include "ostrel/audio_filters/noise_cancelling.hpp"
#include "ostrel/audio_filters/retimer.hpp"
#include "ostrel/audio_filters/voice_enhancement.hpp"
#include "ostrel/audio_filters/volume.hpp"
#include "ostrel/dfn_engine/engine.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace {

using namespace ostrel;
using dfn_engine::Dim;
using dfn_engine::Tensor;

constexpr int64_t kFrames = 100;  // one second
// These sizes are declared as the graphs' input dimensions below, so they have to agree with what
// the script generates for the full size. kEmb is 64 * 32 / 4 = 512, the same count as the 64
// channels by 8 bands of e3.
constexpr int64_t kErb = 32, kDf = 96, kCh = 64, kEmb = kCh * kErb / 4;

// Generates the graphs on the first call and returns the same directory afterwards. Both statics
// live until the process exits, so the files outlast each benchmark that reads them.
const std::filesystem::path& dfn_models() {
  static test_support::TempDir dir("ostrel-bench-dfn");
  // The initializer runs the script once, however many benchmarks ask for the models. It uses dir,
  // which therefore has to be declared first.
  static const bool made = [] {
    const std::string cmd = std::string(OSTREL_PYTHON) + " " + OSTREL_DFN_GRAPHS_SCRIPT + " " + dir.string() +
                            " --size full --no-small-graphs";
    return std::system(cmd.c_str()) == 0;
  }();
  if (!made) std::abort();
  return dir.path();
}

// Builds a runnable plan from one generated graph. The order of ins is the order in which callers
// pass tensors to run, and the order of outs fixes the indices they use on the result. Every
// dimension is a fixed number except the time axis, which callers give as Dim::frames().
std::shared_ptr<const dfn_engine::Plan> dfn_plan(const char* file, std::vector<std::pair<std::string, std::vector<Dim>>> ins,
                                                 std::vector<std::string> outs) {
  std::ifstream in(dfn_models() / "full" / file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto m = dfn_engine::Model::read(bytes);
  std::vector<std::string> names;
  // Facts are set by position while names are collected for the selection by name, so pair k has
  // to describe input k in both senses.
  for (size_t k = 0; k < ins.size(); ++k) {
    (void)m->set_input_fact(k, ins[k].second);
    names.push_back(ins[k].first);
  }
  (void)m->select_inputs(names);
  (void)m->select_outputs(outs);
  // The || runs the three passes strictly left to right and stops at the first failure, since each
  // pass works on the model the previous one left behind.
  if (!m->into_typed() || !m->into_streaming() || !m->optimize()) std::abort();
  auto p = m->into_plan();
  if (!p) std::abort();
  return *p;
}

// Fills a tensor with values from -1 up to 1. The generator is taken by reference so that
// successive tensors continue one sequence instead of repeating the same numbers.
Tensor dfn_random(std::vector<int64_t> shape, std::mt19937& rng) {
  Tensor t = Tensor::zeros(std::move(shape));
  std::uniform_real_distribution<float> d(-1, 1);
  for (float& v : t.f) v = d(rng);
  return t;
}

void BM_DfnEngineNetworks(benchmark::State& state) {
  const auto d = dfn_engine::dim;
  const Dim S = Dim::frames();
  // The position of each name here is its index in the encoder's result: e0 to e3 are 0 to 3, emb
  // is 4, c0 is 5 and lsnr is 6. Reordering this list means changing the indices in the loop
  // below.
  dfn_engine::StreamState enc(dfn_plan("enc.onnx", {{"feat_erb", {d(1), d(1), S, d(kErb)}}, {"feat_spec", {d(1), d(2), S, d(kDf)}}},
                                       {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}));
  dfn_engine::StreamState erb(dfn_plan("erb_dec.onnx",
                                       {{"emb", {d(1), S, d(kEmb)}},
                                        {"e3", {d(1), d(kCh), S, d(kErb / 4)}},
                                        {"e2", {d(1), d(kCh), S, d(kErb / 4)}},
                                        {"e1", {d(1), d(kCh), S, d(kErb / 2)}},
                                        {"e0", {d(1), d(kCh), S, d(kErb)}}},
                                       {"m"}));
  dfn_engine::StreamState df(dfn_plan("df_dec.onnx", {{"emb", {d(1), S, d(kEmb)}}, {"c0", {d(1), d(kCh), S, d(kDf)}}},
                                      {"coefs"}));
  std::mt19937 rng(1);
  std::vector<std::array<Tensor, 2>> frames;
  // Inputs are made before the timed loop so that random number generation is not measured. Each
  // tensor has length 1 on the time axis, for example 1 x 1 x 1 x 32 for feat_erb, because the
  // engine is fed a single frame per run.
  for (int64_t t = 0; t < kFrames; ++t) frames.push_back({dfn_random({1, 1, 1, kErb}, rng), dfn_random({1, 2, 1, kDf}, rng)});
  for (auto _ : state) {
    // The three stream states are created outside the timed loop, so whatever they carry between
    // frames continues from frame 99 of one iteration into frame 0 of the next.
    for (const auto& f : frames) {
      auto e = enc.run(std::span<const Tensor>(f));
      // Rearranges the encoder outputs into the decoder's declared order: emb, e3, e2, e1, e0.
      // Only pointers are passed, so e has to stay alive until both decoders have run.
      const Tensor* erb_in[] = {&(*e)[4], &(*e)[3], &(*e)[2], &(*e)[1], &(*e)[0]};
      auto m = erb.run(std::span<const Tensor* const>(erb_in));
      const Tensor* df_in[] = {&(*e)[4], &(*e)[5]};
      auto c = df.run(std::span<const Tensor* const>(df_in));
      benchmark::DoNotOptimize(m);
      benchmark::DoNotOptimize(c);
    }
  }
  // kIsRate divides the iterations by the measured CPU time and kInvert flips the result, giving
  // CPU seconds per iteration, and an iteration is one second of audio. For example, 50 iterations
  // in 5 s give 10 per second, reported as 0.1.
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfnEngineNetworks)->Unit(benchmark::kMillisecond);

void BM_DfnOrtNetworks(benchmark::State& state) {
  using dfn_engine::testing::OrtReference;
  OrtReference enc(dfn_models() / "full" / "enc.onnx");
  OrtReference erb(dfn_models() / "full" / "erb_dec.onnx");
  OrtReference df(dfn_models() / "full" / "df_dec.onnx");
  std::mt19937 rng(1);
  // All 100 frames sit on the time axis of one tensor. The seed matches the engine benchmark, but
  // the values are drawn in another order, all of feat_erb first, so the two benchmarks do not see
  // identical frames.
  const Tensor feat_erb = dfn_random({1, 1, kFrames, kErb}, rng), feat_spec = dfn_random({1, 2, kFrames, kDf}, rng);
  for (auto _ : state) {
    // The requested order of outputs sets the indices used for the decoders, the same numbering as
    // in the engine benchmark.
    auto e = enc.run({{"feat_erb", feat_erb}, {"feat_spec", feat_spec}}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"});
    auto m = erb.run({{"emb", e[4]}, {"e3", e[3]}, {"e2", e[2]}, {"e1", e[1]}, {"e0", e[0]}}, {"m"});
    auto c = df.run({{"emb", e[4]}, {"c0", e[5]}}, {"coefs"});
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(c);
  }
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfnOrtNetworks)->Unit(benchmark::kMillisecond);

// A tone with harmonics over faint noise, endless.
class DfnBenchSource final : public audio_filters::AudioSource {
 public:
  // Moves only the position. The noise generator keeps running, so reading a range again gives the
  // same tone under different noise.
  sample::MediaResult<void> seek(uint64_t p) override {
    pos_ = p;
    return {};
  }
  // Fills as many whole interleaved frames as the buffer holds, with the same value in each
  // channel. channels must not be zero, as it is a divisor.
  audio_filters::ReadResult read(size_t channels, std::span<float> buffer) override {
    const size_t n = buffer.size() / channels;
    for (size_t f = 0; f < n; ++f) {
      noise_ = noise_ * 1664525u + 1013904223u;
      // Time comes from the absolute position, which keeps the tone continuous across reads of any
      // size.
      const double t = double(pos_ + f) / 48000.0;
      // The shift leaves 24 bits, which a float holds exactly; dividing by 2^23 and subtracting 1
      // maps them to -1 up to 1 before scaling to 0.01.
      const float v = float(0.3 * std::sin(2 * M_PI * 180 * t) + 0.1 * std::sin(2 * M_PI * 540 * t)) +
                      0.01f * (float(noise_ >> 8) / float(1u << 23) - 1.0f);
      for (size_t c = 0; c < channels; ++c) buffer[f * channels + c] = v;
    }
    // The span has to record the start position before pos_ moves past the block.
    const audio_filters::AudioSpan span{pos_, n};
    pos_ += n;
    return std::optional(span);
  }
  std::optional<std::chrono::nanoseconds> warm_up_latency() override { return std::nullopt; }

 private:
  uint64_t pos_ = 0;
  uint32_t noise_ = 1;
};

void BM_DfnNoiseCancelling(benchmark::State& state) {
  auto models = audio_filters::noise_cancelling_models_load(dfn_models() / "full" / "deepfilternet.tar.gz",
                                                            dfn_models() / "none.rnn");
  // Waits for the model before timing starts, so that loading is not part of the measured cost.
  if (!models.deepfilternet.slot->wait_ready()) {
    state.SkipWithError(models.deepfilternet.slot->error().value_or("no model").c_str());
    return;
  }
  audio_filters::NoiseCancellingAudioFilter filter(models, std::make_shared<DfnBenchSource>());
  filter.set_model(0);
  filter.set_strength(1.0f);
  std::vector<float> buffer(8192);
  for (auto _ : state) {
    size_t got = 0;
    // Reads until at least 48000 frames have arrived. Full reads of 8192 would take six, 49152
    // frames in total; the count starts again from zero in the next iteration.
    while (got < 48000) {
      auto r = filter.read(1, buffer);
      // An error (!r) and the end of the stream (!*r) both end the benchmark, as the source itself
      // is endless.
      if (!r || !*r) {
        state.SkipWithError("the filter stopped");
        return;
      }
      got += (*r)->frames;
    }
  }
  // With no processed frames the timing would not include the network, so the result is marked as
  // skipped instead of being reported as a cheap run.
  if (filter.processed_frames() == 0) state.SkipWithError("DeepFilterNet did not run");
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfnNoiseCancelling)->Unit(benchmark::kMillisecond);

void BM_DfnClipChain(benchmark::State& state) {
  auto models = audio_filters::noise_cancelling_models_load(dfn_models() / "full" / "deepfilternet.tar.gz",
                                                            dfn_models() / "none.rnn");
  if (!models.deepfilternet.slot->wait_ready()) {
    state.SkipWithError(models.deepfilternet.slot->error().value_or("no model").c_str());
    return;
  }
  // Each node owns a reference to the one before it, and reading the last one pulls audio through
  // them all. At rate 1.5, one second of output takes about 1.5 seconds of source audio.
  auto retimer = std::make_shared<audio_filters::RetimerAudioFilter>(std::make_shared<DfnBenchSource>());
  retimer->set_rate(1.5f);
  audio_stats::AudioStats stats;
  stats.overall_lufs_db = -30.0f;
  stats.snr_db = 25.0f;
  auto voice = audio_filters::VoiceEnhancementAudioFilter::create(retimer, stats);
  if (!voice) {
    state.SkipWithError("no processor");
    return;
  }
  (*voice)->set_enabled(true);
  // Kept as a shared pointer because the volume node reads from it while processed_frames is still
  // needed here after the loop.
  auto noise = std::make_shared<audio_filters::NoiseCancellingAudioFilter>(models, *voice);
  noise->set_model(0);
  noise->set_strength(1.0f);
  audio_filters::VolumeAudioFilter volume(noise);
  volume.set_gain(2.0f);
  std::vector<float> buffer(8192);
  for (auto _ : state) {
    size_t got = 0;
    while (got < 48000) {
      auto r = volume.read(1, buffer);
      if (!r || !*r) {
        state.SkipWithError("the chain stopped");
        return;
      }
      got += (*r)->frames;
    }
  }
  if (noise->processed_frames() == 0) state.SkipWithError("DeepFilterNet did not run");
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DfnClipChain)->Unit(benchmark::kMillisecond);

}  // namespace
