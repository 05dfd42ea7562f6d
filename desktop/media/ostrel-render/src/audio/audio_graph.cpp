/*
 * Builds and drives the chain of filters that turns one audio clip's file into processed sound.
 * Audio is pulled from the end: a read on the volume filter asks noise cancelling, which asks
 * voice enhancement, then the retimer when the speed is not 1, and last the decoder source. The
 * graph keeps a handle to each stage because a seek also brings the filter settings up to date
 * before it moves the chain. Those settings are applied nowhere else, so a graph needs a seek
 * before its first read. Decoded audio that did not fit a read waits in the decoder source, under
 * its lock, until the next read or seek.
 */
#include "ostrel/render/audio_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "ostrel/log/fatal.hpp"

namespace ostrel::render::audio {

namespace {

// Returns the stage that the voice filter reads from. When a retimer is needed it is also stored
// in `retimer`, so that the graph keeps a handle to it; otherwise `retimer` is left as it was.
audio_filters::AudioSourcePtr graph_upstream_for_speed(audio_filters::AudioSourcePtr source, float speed,
                                                       std::shared_ptr<audio_filters::RetimerAudioFilter>& retimer) {
  // Within 2^-23 of 1 the retimer would run at exactly 1 (its own snap): no retimer at all.
  if (std::fabs(speed - 1.0F) <= audio_filters::kRateEpsilon) return source;
  retimer = std::make_shared<audio_filters::RetimerAudioFilter>(std::move(source));
  retimer->set_rate(speed);
  return retimer;
}

// Missing stats stay missing rather than turning into zeros, which would read as measured values.
// Fields other than these two keep their defaults.
std::optional<audio_stats::AudioStats> graph_stats_of(const std::optional<AudioSegmentStats>& stats) {
  if (!stats) return std::nullopt;
  audio_stats::AudioStats out;
  out.overall_lufs_db = stats->overall_lufs_db;
  out.snr_db = stats->snr_db;
  return out;
}

}  // namespace

// The sample rate converts seek positions to seconds and is what each decoded sample's timescale
// is checked against. With an empty path, decoder errors pass through without the "Unable to
// decode" text.
GraphDecoderSource::GraphDecoderSource(decode::DecoderPtr decoder, uint32_t sample_rate, std::filesystem::path path)
    : state_(State{std::move(decoder)}), sample_rate_(sample_rate), path_(std::move(path)) {}

// `position` counts frames at the source's rate: 96000 at 48000 Hz seeks the decoder to 2.0 s.
audio_filters::MediaResult<void> GraphDecoderSource::seek(uint64_t position) {
  auto state = state_.enter();
  // The kept rest belongs to the old position. It goes before the decoder is asked, so that even a
  // failed seek leaves no stale audio for the next read.
  state->pending.reset();
  state->pending_offset = 0;
  auto sought = state->decoder->seek(double(position) / double(sample_rate_));
  if (!sought && !path_.empty()) return std::unexpected(sought.error().wrap("Unable to decode " + path_.string()));
  return sought;
}

namespace {

// Copies what fits of `sample` from `offset` on; the span's position counts the frames before.
audio_filters::AudioSpan graph_decoder_copy(const sample::AudioSample& sample, size_t offset, size_t channels,
                                            std::span<float> buffer, size_t& copied) {
  const auto values = sample.data();
  // Rounds the buffer down to whole frames, so a frame is never split between two reads: 1025
  // values with 2 channels take at most 1024.
  const size_t whole = channels == 0 ? 0 : (buffer.size() / channels) * channels;
  // The offset must not lie beyond the sample's end, or this unsigned subtraction would wrap;
  // read() drops a pending sample as soon as its offset reaches the end.
  copied = std::min(values.size() - offset, whole);
  std::copy_n(values.begin() + ptrdiff_t(offset), copied, buffer.begin());
  const auto start = uint64_t(std::max<int64_t>(sample.time().value, 0));
  // The offset counts single values, the position counts frames: offset 512 in a stereo sample
  // that starts at 1000 gives position 1256.
  const size_t frames_before = channels == 0 ? 0 : offset / channels;
  return audio_filters::AudioSpan{start + frames_before, channels == 0 ? 0 : copied / channels};
}

}  // namespace

// Hands out audio from one decoded sample per call, so a span may be shorter than the buffer. A
// kept rest is used up before the decoder is asked again. An empty optional means the end of the
// stream, while a failure is an error.
audio_filters::ReadResult GraphDecoderSource::read(size_t channels, std::span<float> buffer) {
  auto state = state_.enter();
  if (state->pending) {
    size_t copied = 0;
    const auto span = graph_decoder_copy(*state->pending, state->pending_offset, channels, buffer, copied);
    state->pending_offset += copied;
    if (state->pending_offset >= state->pending->data().size()) state->pending.reset();
    return std::optional<audio_filters::AudioSpan>{span};
  }
  for (;;) {
    auto next = state->decoder->next_sample();
    if (!next && !path_.empty()) return std::unexpected(next.error().wrap("Unable to decode " + path_.string()));
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::optional<audio_filters::AudioSpan>{};
    auto* audio = std::get_if<sample::AudioSamplePtr>(&**next);
    if (audio == nullptr) continue;  // a video sample: not ours
    const auto& sample = **audio;
    const auto time = sample.time();
    // The sample's time value is used directly as a frame position, which holds only if its
    // timescale is the source's rate. The sign is tested first because a negative timescale would
    // turn into a large number in the cast.
    if (time.timescale < 0 || uint32_t(time.timescale) != sample_rate_) {
      ostrel::fatal(fmt::format("Received sample with unexpected timescale. Received: {}, expected: {}",
                                time.timescale, sample_rate_));
    }
    // Without room for one whole frame nothing could be copied and the reader would make no
    // progress.
    if (channels == 0 || buffer.size() < channels) return sample::media_fail("Sample is larger than buffer");
    // Codecs and containers with large frames (PCM in big chunks) give samples larger than the
    // reader's buffer: the rest is kept for the next reads rather than failing the clip.
    size_t copied = 0;
    const auto span = graph_decoder_copy(sample, 0, channels, buffer, copied);
    // For example, 4096 stereo values read into a buffer of 1024 leave 3072 pending, which the
    // next three reads deliver.
    if (copied < sample.data().size()) {
      state->pending = *audio;
      state->pending_offset = copied;
    }
    return std::optional<audio_filters::AudioSpan>{span};
  }
}

RenderResult<std::shared_ptr<GraphDecoderSource>> open_graph_decoder_source(const std::filesystem::path& path,
                                                                            uint32_t sample_rate,
                                                                            sample::AudioChannelLayout channels) {
  decode::DecoderOptions options;
  options.path = path;
  // The decoder is asked for the same rate that the source later insists on for each sample.
  options.audio_sample_rate = sample_rate;
  options.audio_channels = channels;
  options.streams = decode::DecodeStreams::Audio;
  auto decoder = decode::open_decoder(std::move(options));
  if (!decoder) return std::unexpected(decoder.error().wrap("Unable to decode " + path.string()));
  return std::make_shared<GraphDecoderSource>(std::move(*decoder), sample_rate, path);
}

// An explicit mode wins whatever the playback; Auto acts as Speed in realtime and as Quality
// otherwise.
audio_filters::NoiseCancellingModel noise_cancelling_model_for(NoiseCancellingMode mode, bool realtime) {
  switch (mode) {
    case NoiseCancellingMode::Quality:
      return audio_filters::NoiseCancellingModel::DeepFilterNet;
    case NoiseCancellingMode::Speed:
      return audio_filters::NoiseCancellingModel::RecurrentNetwork;
    case NoiseCancellingMode::Auto:
      break;
  }
  return realtime ? audio_filters::NoiseCancellingModel::RecurrentNetwork
                  : audio_filters::NoiseCancellingModel::DeepFilterNet;
}

// Wires the stages from the source outwards, each taking the one before it as its upstream. The
// source is a parameter, so that a graph can also be built over something other than a decoded
// file.
RenderResult<std::unique_ptr<AudioGraph>> build_clip_audio_graph_over(std::shared_ptr<audio_filters::AudioSource> source,
                                                                      const ClipGraphRequest& request) {
  if (request.sample_rate != kClipGraphSampleRate) return sample::media_fail(std::string(kGraphSampleRateError));
  auto graph = std::make_unique<AudioGraph>();
  // Copied here because the next line moves `source` away.
  graph->source = source;
  auto upstream = graph_upstream_for_speed(std::move(source), request.speed, graph->retimer);
  auto voice = audio_filters::VoiceEnhancementAudioFilter::create(std::move(upstream), graph_stats_of(request.stats));
  if (!voice) return sample::media_fail(voice.error().message());
  graph->voice_enhancement = std::move(*voice);
  graph->noise_cancelling =
      std::make_shared<audio_filters::NoiseCancellingAudioFilter>(request.noise_models, graph->voice_enhancement);
  // An export waits for the noise model's load, so that its first seconds are processed too.
  graph->noise_cancelling->set_wait_for_model(!request.realtime);
  graph->volume = std::make_shared<audio_filters::VolumeAudioFilter>(graph->noise_cancelling);
  // The last stage is the head; reads and seeks enter the chain there.
  graph->head = graph->volume;
  graph->channel_count = request.channels.count();
  graph->realtime = request.realtime;
  return graph;
}

RenderResult<std::unique_ptr<AudioGraph>> build_clip_audio_graph(const ClipGraphRequest& request) {
  // Checked before the file is opened, so that a wrong rate fails without starting a decoder.
  if (request.sample_rate != kClipGraphSampleRate) return sample::media_fail(std::string(kGraphSampleRateError));
  auto source = open_graph_decoder_source(request.path, kClipGraphSampleRate, request.channels);
  if (!source) return std::unexpected(std::move(source.error()));
  return build_clip_audio_graph_over(std::move(*source), request);
}

// Passes on the settings that changed since the last seek, moves the whole chain, and returns how
// long the filters need to warm up, or none when that is under a millisecond. Unchanged settings
// are not sent to the filters again.
RenderResult<std::optional<std::chrono::nanoseconds>> seek_clip_audio_graph(AudioGraph& graph, int64_t position,
                                                                            const AudioSegmentFilters& filters) {
  {
    auto applied = graph.applied.enter();
    // Nothing has been applied before the first seek, so each setting is sent then, even one that
    // equals its default.
    const bool first = !applied->has_value();
    const AppliedAudioFilters before = first ? AppliedAudioFilters{} : **applied;
    // Floats compare with != so that a NaN setting always counts as a change.
    if (first || before.volume != filters.volume) graph.volume->set_gain(filters.volume);
    if (first || before.noise_cancelling_strength != filters.noise_cancelling_strength) {
      graph.noise_cancelling->set_strength(filters.noise_cancelling_strength);
    }
    if (first || before.noise_cancelling_mode != filters.noise_cancelling_mode) {
      graph.noise_cancelling->set_model(
          uint8_t(noise_cancelling_model_for(filters.noise_cancelling_mode, graph.realtime)));
    }
    if (first || before.voice_enhancement_enabled != filters.voice_enhancement_enabled) {
      graph.voice_enhancement->set_enabled(filters.voice_enhancement_enabled);
    }
    *applied = AppliedAudioFilters{filters.volume, filters.noise_cancelling_strength, filters.noise_cancelling_mode,
                                   filters.voice_enhancement_enabled};
  }
  // The settings are in place and recorded before the chain moves, and they stay recorded if the
  // seek fails. A negative position seeks to the start.
  if (auto sought = graph.head->seek(uint64_t(std::max<int64_t>(position, 0))); !sought) {
    return std::unexpected(std::move(sought.error()));
  }
  const auto voice = graph.voice_enhancement->warm_up_latency().value_or(std::chrono::nanoseconds{0});
  const auto noise = graph.noise_cancelling->warm_up_latency().value_or(std::chrono::nanoseconds{0});
  // The longer of the two warm-ups counts, not their sum.
  const auto longest = std::max(voice, noise);
  // The cast drops fractions: 0.9 ms counts as no warm-up, while 1.5 ms is returned in full.
  if (std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() == 0) return std::nullopt;
  return longest;
}

RenderResult<std::optional<std::chrono::nanoseconds>> AudioGraph::seek(int64_t position,
                                                                       const AudioSegmentFilters& filters) {
  return seek_clip_audio_graph(*this, position, filters);
}

audio_filters::ReadResult AudioGraph::read(size_t channels, std::span<float> buffer) {
  return head->read(channels, buffer);
}

// Wraps the file-based build as a callable that returns the graph through its ClipAudioGraph
// interface; errors pass through unchanged.
ClipGraphBuilder clip_audio_graph_builder() {
  return [](const ClipGraphRequest& request) -> RenderResult<std::unique_ptr<ClipAudioGraph>> {
    auto graph = build_clip_audio_graph(request);
    if (!graph) return std::unexpected(std::move(graph.error()));
    return std::unique_ptr<ClipAudioGraph>(std::move(*graph));
  };
}

}  // namespace ostrel::render::audio
