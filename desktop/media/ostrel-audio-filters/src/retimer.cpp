/*
 * Changes the speed of an upstream source by running its audio through a chain of atempo filters.
 * read first hands out what is left of the last graph frame, then pulls the graph, feeds it
 * upstream blocks while it yields nothing, and flushes it when the source ends. The graph is built
 * on demand inside read, and a new rate, a seek or a different channel count discards it. Reported
 * positions count output frames from the last seek, while seek converts its target to source
 * frames through the rate.
 */
#include "ostrel/audio_filters/retimer.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/sample_ffmpeg/frames.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kRetimerTarget = "ostrel_audio_filter_retimer";

bool near_unity(float rate) { return std::abs(rate - 1.0f) < kRateEpsilon; }

}  // namespace

std::vector<float> retimer_tempo_factors(float rate) {
  std::vector<float> factors;
  float r = rate;
  // Splits the rate into stages between 0.5 and 2 whose product is the rate: 5 becomes 2, 2, 1.25,
  // and 0.2 becomes 0.5, 0.5, 0.8.
  while (r > 2.0f) {
    factors.push_back(2.0f);
    r = r * 0.5f;
  }
  while (r < 0.5f && r > 0.0f) {
    factors.push_back(0.5f);
    r = r + r;
  }
  if (!(std::abs(r - 1.0f) < kRateEpsilon)) factors.push_back(r);
  return factors;
}

std::string retimer_filter_chain(float rate) {
  if (near_unity(rate)) return "anull";
  std::string out;
  for (float f : retimer_tempo_factors(rate)) out += fmt::format("{}atempo={}", out.empty() ? "" : ",", f);
  return out.empty() ? "anull" : out;
}

uint64_t retimer_source_position(float rate, uint64_t position) {
  if (near_unity(rate)) return position;
  // At rate 1.5, output frame 1000 comes from source frame 1500.
  const double target = std::floor(double(rate) * double(int64_t(position)));
  if (std::isnan(target) || target <= 0.0) return 0;
  // Converting a double beyond the integer range is undefined, so large targets are capped first.
  if (target >= 9223372036854775807.0) return uint64_t(std::numeric_limits<int64_t>::max());
  return uint64_t(target);
}

RetimerAudioFilter::RetimerAudioFilter(AudioSourcePtr upstream) : source_(std::move(upstream)) {}

void RetimerAudioFilter::set_rate(float rate) {
  auto s = state_.enter();
  // NaN passes this clamp but fails the comparison with s->rate below, so it leaves the current
  // rate in force.
  if (!(rate > 0.0f) && !std::isnan(rate)) {
    log::warn(kRetimerTarget, "RetimerAudioFilter rate must be positive, clamping to 1.0");
    rate = 1.0f;
  }
  if (near_unity(rate)) rate = 1.0f;
  if (std::abs(s->rate - rate) > kRateEpsilon) {
    s->rate = rate;
    // The old graph has the previous rate built in, so it goes together with its output. The
    // position counters stay, and reported positions continue from where they were.
    s->pipeline.reset();
    s->leftover.reset();
    s->input_ended = false;
  }
}

float RetimerAudioFilter::rate() { return state_.enter()->rate; }

MediaResult<void> RetimerAudioFilter::seek(uint64_t position) {
  auto s = state_.enter();
  s->pipeline.reset();
  s->leftover.reset();
  s->input_ended = false;
  // Kept in output frames, as the caller gave it; only the upstream seek uses the converted value.
  // The local state is already reset if that seek fails.
  s->seek_position = position;
  s->frames_since_seek = 0;
  return source_.seek(retimer_source_position(s->rate, position));
}

MediaResult<void> RetimerAudioFilter::flush(Pipeline& p) {
  // A null frame tells the graph that no more input follows, which makes it release what it still
  // holds. flushed is set only on success.
  auto sent = p.graph.push(nullptr);
  if (!sent) return sent;
  p.flushed = true;
  return {};
}

MediaResult<void> RetimerAudioFilter::pull_input(State& s, size_t channels) {
  s.input.assign(kRetimerPullFrames * channels, 0.0f);
  auto got = source_.read(kRetimerPullFrames, channels, std::span<float>(s.input));
  if (!got) return std::unexpected(got.error());
  Pipeline& p = *s.pipeline;
  // No span means the source has ended, unlike a span of zero frames below, after which read
  // simply asks again.
  if (!*got) {
    s.input_ended = true;
    if (!p.flushed) return flush(p);
    return {};
  }
  const AudioSpan span = **got;
  if (span.frames == 0) return {};
  const size_t samples = span.frames * channels;
  if (samples % p.channels != 0)
    return sample::media_fail(
        fmt::format("RetimerAudioFilter input is not aligned with channel count: {} vs {}", samples, p.channels));
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(sample_ffmpeg::ffmpeg_error(AVERROR(ENOMEM)));
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->nb_samples = int(samples / p.channels);
  frame->ch_layout = sample_ffmpeg::ffmpeg_default_channel_layout(int(p.channels));
  frame->sample_rate = int(p.sample_rate);
  frame->pts = int64_t(span.position);
  frame->time_base = AVRational{1, int(p.sample_rate)};
  // Sizes the buffer from the format, sample count and layout, so those fields must be set before
  // this call.
  if (const int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
    return std::unexpected(sample_ffmpeg::ffmpeg_error(rc));
  std::memcpy(frame->data[0], s.input.data(), samples * sizeof(float));
  return p.graph.push(frame.get());
}

ReadResult RetimerAudioFilter::read(size_t channels, std::span<float> buffer) {
  auto s = state_.enter();
  // At normal speed the graph is bypassed and upstream data goes straight into the caller's
  // buffer.
  if (near_unity(s->rate)) return source_.read(kRetimerPullFrames, channels, buffer);
  if (channels == 0) return sample::media_fail("RetimerAudioFilter requires at least one channel");
  const size_t wanted = buffer.size() / channels;
  if (wanted == 0) return sample::media_fail(fmt::format("Buffer is too small for {} channel(s)", channels));

  size_t produced = 0;
  std::optional<uint64_t> position;
  // Each pass does one step and starts over, so leftovers are always drained before the graph is
  // pulled, and the graph before the source is read.
  while (produced < wanted) {
    if (s->leftover) {
      Leftover& l = *s->leftover;
      const size_t available = l.samples.size() / channels - l.position;
      if (available == 0) {
        s->leftover.reset();
        continue;
      }
      // A graph frame may exceed the request: with 512 frames available and 480 wanted, 32 wait
      // for the next read.
      const size_t n = std::min(available, wanted - produced);
      std::copy_n(l.samples.begin() + l.position * channels, n * channels, buffer.begin() + produced * channels);
      // The returned position is that of the first frame copied, so it is taken once, before the
      // counter advances.
      if (!position) position = s->seek_position + s->frames_since_seek;
      s->frames_since_seek += n;
      l.position += n;
      produced += n;
      if (l.position * channels >= l.samples.size()) s->leftover.reset();
      continue;
    }
    if (!s->pipeline || s->pipeline->channels != channels) {
      if (s->pipeline)
        log::warn(kRetimerTarget, "RetimerAudioFilter channel layout changed from {} to {}, rebuilding pipeline",
                  s->pipeline->channels, channels);
      auto graph = audio_sink::AudioFilterGraph::build(kGraphSampleRate, uint32_t(channels),
                                                       retimer_filter_chain(s->rate), int(kRetimerPullFrames));
      if (!graph) return std::unexpected(graph.error());
      s->pipeline.emplace(Pipeline{channels, kGraphSampleRate, s->rate, std::move(*graph), false});
      s->leftover.reset();
      // A new graph has seen no end of input, so the source must be asked again.
      s->input_ended = false;
    }
    Pipeline& p = *s->pipeline;
    auto frame = p.graph.pull();
    if (!frame) return std::unexpected(frame.error());
    if (*frame) {
      const AVFrame& f = **frame;
      const size_t n = size_t(f.nb_samples) * size_t(f.ch_layout.nb_channels);
      const auto* values = reinterpret_cast<const float*>(f.data[0]);
      // The samples are copied out because the frame does not outlive this pass of the loop.
      s->leftover = Leftover{std::vector<float>(values, values + n), 0};
      continue;
    }
    // Nothing came out: the graph wants more input, or (once flushed) it has ended.
    if (!s->input_ended) {
      auto pulled = pull_input(*s, channels);
      if (!pulled) return std::unexpected(pulled.error());
      continue;
    }
    if (!p.flushed) {
      auto flushed = flush(p);
      if (!flushed) return std::unexpected(flushed.error());
      continue;
    }
    // The flushed graph is empty. Frames gathered so far are still returned, and the end is
    // reported only when there are none.
    break;
  }
  if (produced == 0) return std::optional<AudioSpan>{};
  return std::optional<AudioSpan>{AudioSpan{*position, produced}};
}

}  // namespace ostrel::audio_filters
