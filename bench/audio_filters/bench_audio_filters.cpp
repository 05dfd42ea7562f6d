// CPU time per second of 48 kHz mono audio through the clip's audio nodes, read the way the
// clip graph reads them (8192-sample buffers); counter "cpu_s_per_audio_s" (0.1 is 10% of one
// core). The source is a generated voice-like signal (a 150 Hz tone with harmonics, switched
// on and off every 200 ms) over faint noise, so the processors have speech and pauses to work on.
// - BM_Source: the generated source alone, the share of every figure below that is not a node's.
// - BM_Volume: the volume node at -6.
// - BM_Retimer/<rate x 100>: the retimer at 0.5, 1.5 and 3 (seconds of output audio).
// - BM_VoiceEnhancement: the voice enhancement node, on, from statistics of a quiet medium.
// - BM_NoiseCancelling: the noise cancelling node at strength 1 with the recurrent-network
//   suppressor, over a weight file of the usual layer sizes (24, 24, 48, 96) with generated
//   weights (the cost does not depend on their values).
// - BM_ClipChain: retimer 1.5, voice enhancement, noise cancelling and volume in a row.
// - BM_SileroVad: Silero voice-activity detection per second of 16 kHz audio.
// - BM_AudioRendererMix/<tracks>: the renderer's audio half over generated sources without
//   filters, 1 and 4 tracks of one segment each: block lookup, the sources' chunk buffers, the
//   ramps and the mix, per second of rendered audio.
// - BM_AudioRendererClipGraph: the renderer's audio half over one whole clip graph (generated
//   decoder node, retimer 1.5, voice enhancement, noise cancelling, volume), per second of
//   rendered audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "ostrel/audio_filters/noise_cancelling.hpp"
#include "ostrel/audio_filters/retimer.hpp"
#include "ostrel/audio_filters/voice_enhancement.hpp"
#include "ostrel/audio_filters/volume.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/vad/silero.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::audio_filters;

float voice_like(uint64_t frame, uint32_t rate, uint32_t& noise) {
  noise = noise * 1664525u + 1013904223u;
  const float hiss = 0.002f * (float(noise >> 8) / float(1u << 23) - 1.0f);
  if ((frame * 5 / rate) % 2 == 1) return hiss;
  const double t = double(frame) / rate;
  double v = 0;
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * 150 * h * t) / h;
  return hiss + float(0.05 * v);
}

// An endless generated source.
class VoiceSource final : public AudioSource {
 public:
  MediaResult<void> seek(uint64_t p) override {
    position_ = p;
    return {};
  }
  ReadResult read(size_t channels, std::span<float> buffer) override {
    const size_t n = std::min<size_t>(4096, buffer.size() / channels);
    for (size_t f = 0; f < n; ++f)
      for (size_t c = 0; c < channels; ++c) buffer[f * channels + c] = voice_like(position_ + f, 48000, noise_);
    const AudioSpan span{position_, n};
    position_ += n;
    return std::optional<AudioSpan>{span};
  }

 private:
  uint64_t position_ = 0;
  uint32_t noise_ = 1;
};

// Reads one second of output (48000 frames) a iteration.
void pull_seconds(benchmark::State& state, AudioSource& node) {
  std::vector<float> buffer(8192);
  for (auto _ : state) {
    size_t got = 0;
    while (got < 48000) {
      auto r = node.read(1, buffer);
      if (!r || !*r) {
        state.SkipWithError("read failed");
        return;
      }
      got += (*r)->frames;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

audio_stats::AudioStats quiet_medium() {
  audio_stats::AudioStats s;
  s.overall_lufs_db = -30.0f;
  s.snr_db = 25.0f;
  return s;
}

// A weight file of the usual layer sizes with pseudo-random weights, and the models over it.
struct GeneratedModels {
  test_support::TempDir dir{"ostrel-bench-noise"};
  NoiseCancellingModels models;
  GeneratedModels() {
    std::vector<uint8_t> bytes;
    uint32_t seed = 3;
    auto layer = [&](bool gru, uint8_t in, uint8_t n, uint8_t activation) {
      bytes.insert(bytes.end(), {in, n, activation});
      const size_t count = gru ? 3 * in * n + 3 * n * n + 3 * n : in * n + n;
      for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes.push_back(uint8_t(int8_t((seed >> 24) % 64) - 32));
      }
    };
    layer(false, 42, 24, 0);
    layer(true, 24, 24, 1);
    layer(true, 24 + 24 + 42, 48, 2);
    layer(true, 48 + 24 + 42, 96, 0);
    layer(false, 96, 22, 1);
    layer(false, 24, 1, 1);
    const auto path = dir.path() / "nnnoiseless.rnn";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    models = noise_cancelling_models_load(dir.path() / "deepfilternet.tar.gz", path);
    (void)models.recurrent.slot->wait_ready();
  }
};

void BM_Source(benchmark::State& state) {
  VoiceSource source;
  pull_seconds(state, source);
}
BENCHMARK(BM_Source);

void BM_Volume(benchmark::State& state) {
  VolumeAudioFilter volume(std::make_shared<VoiceSource>());
  volume.set_gain(-6.0f);
  pull_seconds(state, volume);
}
BENCHMARK(BM_Volume);

void BM_Retimer(benchmark::State& state) {
  RetimerAudioFilter retimer(std::make_shared<VoiceSource>());
  retimer.set_rate(float(state.range(0)) / 100.0f);
  pull_seconds(state, retimer);
}
BENCHMARK(BM_Retimer)->Arg(50)->Arg(150)->Arg(300);

void BM_VoiceEnhancement(benchmark::State& state) {
  auto node = VoiceEnhancementAudioFilter::create(std::make_shared<VoiceSource>(), quiet_medium());
  if (!node) {
    state.SkipWithError("no processor");
    return;
  }
  (*node)->set_enabled(true);
  pull_seconds(state, **node);
}
BENCHMARK(BM_VoiceEnhancement);

void BM_NoiseCancelling(benchmark::State& state) {
  GeneratedModels generated;
  NoiseCancellingAudioFilter noise(generated.models, std::make_shared<VoiceSource>());
  noise.set_strength(1.0f);
  pull_seconds(state, noise);
  if (noise.processed_frames() == 0) state.SkipWithError("the suppressor did not run");
}
BENCHMARK(BM_NoiseCancelling);

void BM_ClipChain(benchmark::State& state) {
  GeneratedModels generated;
  auto retimer = std::make_shared<RetimerAudioFilter>(std::make_shared<VoiceSource>());
  retimer->set_rate(1.5f);
  auto voice = VoiceEnhancementAudioFilter::create(retimer, quiet_medium());
  if (!voice) {
    state.SkipWithError("no processor");
    return;
  }
  (*voice)->set_enabled(true);
  auto noise = std::make_shared<NoiseCancellingAudioFilter>(generated.models, *voice);
  noise->set_strength(1.0f);
  VolumeAudioFilter volume(noise);
  volume.set_gain(2.0f);
  pull_seconds(state, volume);
}
BENCHMARK(BM_ClipChain);

void BM_SileroVad(benchmark::State& state) {
  auto vad = vad::silero_vad_new(OSTREL_SILERO_MODEL, 0.5f);
  if (!vad) {
    state.SkipWithError(vad.error().message.c_str());
    return;
  }
  std::vector<float> second(16000);
  uint32_t noise = 1;
  for (size_t i = 0; i < second.size(); ++i) second[i] = voice_like(i, 16000, noise);
  for (auto _ : state) {
    auto found = vad::silero_vad_detect_speech(*vad, second);
    benchmark::DoNotOptimize(found);
  }
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SileroVad);

// A timeline of `tracks` tracks, each one segment of the same generated medium at `speed`,
// with these filters.
ostrel::render::RenderTimeline renderer_timeline(int tracks, float speed, const render::AudioSegmentFilters& filters) {
  auto timeline = render::render_timeline_default();
  for (int i = 0; i < tracks; ++i) {
    render::AudioSegment segment;
    segment.path = "/generated/voice-" + std::to_string(i);
    segment.segment_start_time = 0;
    segment.segment_end_time = 1e6;
    segment.media_speed = speed;
    segment.filters = filters;
    timeline.audio.push_back(std::make_shared<const render::AudioTrack>(
        render::AudioTrack{"Track:" + std::to_string(i), {std::make_shared<const render::AudioSegment>(segment)}}));
  }
  return timeline;
}

// Renders one second (48000 frames) a iteration, block after block.
void render_seconds(benchmark::State& state, render::audio::AudioRenderer& renderer,
                    const render::RenderTimeline& timeline) {
  for (auto _ : state) {
    uint64_t frames = 0;
    while (frames < 48000) {
      auto block = render::audio::audio_renderer_render(renderer, timeline, 1e6, std::nullopt);
      if (!block || !*block) {
        state.SkipWithError(block ? "no block" : block.error().chain().c_str());
        return;
      }
      frames += (**block)->frame_count();
      benchmark::DoNotOptimize((**block)->data().data());
    }
  }
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A chain without filters over the generated source.
class PlainGraph final : public render::audio::ClipAudioGraph {
 public:
  render::RenderResult<std::optional<std::chrono::nanoseconds>> seek(int64_t position,
                                                                     const render::AudioSegmentFilters&) override {
    if (auto done = source_.seek(uint64_t(position)); !done) return std::unexpected(done.error());
    return std::nullopt;
  }
  ReadResult read(size_t channels, std::span<float> buffer) override { return source_.read(channels, buffer); }
  size_t channels() const override { return 1; }

 private:
  VoiceSource source_;
};

void BM_AudioRendererMix(benchmark::State& state) {
  render::audio::AudioRendererOptions options;
  options.build_graph = [](const render::audio::ClipGraphRequest&)
      -> render::RenderResult<std::unique_ptr<render::audio::ClipAudioGraph>> {
    return std::unique_ptr<render::audio::ClipAudioGraph>(std::make_unique<PlainGraph>());
  };
  auto renderer = render::audio::AudioRenderer::create(std::move(options));
  if (!renderer) {
    state.SkipWithError("no renderer");
    return;
  }
  render_seconds(state, **renderer, renderer_timeline(int(state.range(0)), 1.0f, {}));
}
BENCHMARK(BM_AudioRendererMix)->Arg(1)->Arg(4);

void BM_AudioRendererClipGraph(benchmark::State& state) {
  GeneratedModels generated;
  render::audio::AudioRendererOptions options;
  options.nnnoiseless_model_path = generated.models.recurrent.model_path;
  options.build_graph = [](const render::audio::ClipGraphRequest& request)
      -> render::RenderResult<std::unique_ptr<render::audio::ClipAudioGraph>> {
    (void)request.noise_models.recurrent.slot->wait_ready();
    auto graph = render::audio::build_clip_audio_graph_over(std::make_shared<VoiceSource>(), request);
    if (!graph) return std::unexpected(graph.error());
    return std::unique_ptr<render::audio::ClipAudioGraph>(std::move(*graph));
  };
  auto renderer = render::audio::AudioRenderer::create(std::move(options));
  if (!renderer) {
    state.SkipWithError("no renderer");
    return;
  }
  render::AudioSegmentFilters filters;
  filters.volume = 2.0f;
  filters.noise_cancelling_mode = render::NoiseCancellingMode::Speed;
  filters.noise_cancelling_strength = 1.0f;
  filters.voice_enhancement_enabled = true;
  render_seconds(state, **renderer, renderer_timeline(1, 1.5f, filters));
}
BENCHMARK(BM_AudioRendererClipGraph);

}  // namespace

int main(int argc, char** argv) {
  ostrel::log::set_max_level(ostrel::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
