/*
 * Mixes the audio tracks of a render timeline into consecutive blocks of at most kAudioBlockFrames
 * frames. A frame cursor says where the next block starts: seek sets it, a later requested time
 * pushes it forward, and a finished block moves it to its end. For a block, render_block fetches
 * the frames of the segments of each track through the source manager, fades them, lays them into
 * a silent track buffer, adds that buffer to the output and clamps the sum. The factory at the end
 * wraps creation for callers that hold only RendererOptions.
 */
#include "ostrel/render/audio_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/queries.hpp"

namespace ostrel::render::audio {

namespace {

// x truncated toward zero to a frame index: NaN and negatives 0, too large the largest.
uint64_t audio_saturating_u64(double x) {
  // The test is negated because NaN compares false with everything; written as x <= 0 it would let
  // NaN through to the cast, which is undefined for it.
  if (!(x > 0)) return 0;
  // The literal has no exact double and rounds up to 2^64, so the test catches just the values the
  // cast cannot hold.
  if (x >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(x);
}

// x truncated toward zero: NaN 0, out of range the nearest end.
int64_t audio_saturating_i64(double x) {
  if (std::isnan(x)) return 0;
  // Here too the literal rounds up, to 2^63; the next double below it still fits an int64_t.
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(x);
}

// A speed that is absent, not positive or within kRateEpsilon of 1 becomes exactly 1.0F. The
// source manager keys its sources by the bits of the speed, so such segments share one source per
// file.
float audio_segment_speed(const AudioSegment& segment) {
  if (segment.media_speed && *segment.media_speed > 0 &&
      std::fabs(*segment.media_speed - 1.0F) >= audio_filters::kRateEpsilon) {
    return *segment.media_speed;
  }
  return 1.0F;
}

// What one segment adds to a block: its frames, and its bounds in timeline seconds, which the
// fades need because a ramp can begin or end outside the block.
struct AudioMixEntry {
  AudioFrame frame;
  double segment_start = 0;
  double segment_end = 0;
  uint64_t position = 0;  // frames into the block
  double time = 0;        // seconds of its first frame
  uint64_t frame_count = 0;
};

// Multiplies linear ramps into the frames in place. In a segment shorter than two fades both ramps
// cover the same frames and their gains multiply.
void audio_apply_fades(AudioMixEntry& entry, double block_start, double block_end, double rate) {
  auto samples = entry.frame.samples_mut();
  const size_t channels = entry.frame.channels;
  // A source may hand back fewer frames than were asked for. The smaller count keeps the ramps in
  // bounds, and audio_copy_into reports the shortfall afterwards.
  const uint64_t frames = std::min<uint64_t>(entry.frame_count, entry.frame.frames);
  const auto scale = [&](uint64_t k, double gain) {
    for (size_t c = 0; c < channels; ++c) samples[size_t(k) * channels + c] *= float(gain);
  };
  const double start = entry.segment_start;
  // A block that does not touch the ramp after the segment's start skips the loop, so the middle
  // of a long segment costs just this comparison.
  if (start <= block_end && block_start <= start + kAudioFadeSeconds) {
    // A frame of the segment that lies a fraction of a frame before its start (a start between
    // two frames, or rounding of the block's time) rises from silence too: left at full level it
    // would click at the seam the ramp is there to smooth.
    for (uint64_t k = 0; k < frames; ++k) {
      const double t = entry.time + double(k) / rate;
      if (t > start + kAudioFadeSeconds) break;
      scale(k, std::max(0.0, (t - start) / kAudioFadeSeconds));
    }
  }
  const double end = entry.segment_end;
  if (block_start <= end && end - kAudioFadeSeconds <= block_end) {
    for (uint64_t k = 0; k < frames; ++k) {
      const double t = entry.time + double(k) / rate;
      if (t < end - kAudioFadeSeconds) continue;
      // Past the end the formula below would turn negative and invert the samples.
      if (t > end) break;
      // The gain falls from 1 where the ramp begins to 0 at the segment's end; halfway through it
      // is 0.5.
      scale(k, 1.0 - (t - (end - kAudioFadeSeconds)) / kAudioFadeSeconds);
    }
  }
}

// Overwrites instead of adding: where two segments of one track overlap, the later entry wins.
// Summing happens between tracks, in audio_add_into.
RenderResult<void> audio_copy_into(AudioFrame& track, const AudioMixEntry& entry) {
  if (track.channels != entry.frame.channels) {
    return sample::media_fail("Cannot copy audio frames with different channel counts");
  }
  if (entry.position + entry.frame_count > track.frames) {
    return sample::media_fail("Cannot copy audio frame that exceeds the destination frame");
  }
  if (entry.frame.frames < entry.frame_count) {
    return sample::media_fail(fmt::format("Cannot copy audio frame that exceeds the source frame: self {} - other: {}",
                                          entry.frame_count, entry.frame.frames));
  }
  const auto from = entry.frame.samples();
  auto to = track.samples_mut();
  const size_t channels = track.channels;
  // Samples are interleaved, so frame positions are scaled by the channel count: with 2 channels,
  // position 10 starts at sample 20.
  std::copy_n(from.begin(), size_t(entry.frame_count) * channels,
              to.begin() + ptrdiff_t(size_t(entry.position) * channels));
  return {};
}

RenderResult<void> audio_add_into(AudioFrame& out, const AudioFrame& track) {
  if (out.channels != track.channels) {
    return sample::media_fail(fmt::format("Cannot add audio frames with different channel counts. Self {} other {}",
                                          out.channels, track.channels));
  }
  // The loop below indexes both buffers by the size of the first, so unequal lengths have to be
  // refused here.
  if (out.frames != track.frames) {
    return sample::media_fail(fmt::format("Cannot add audio frames with different sample counts. Self {} other {}",
                                          out.frames, track.frames));
  }
  auto to = out.samples_mut();
  const auto from = track.samples();
  for (size_t i = 0; i < to.size(); ++i) to[i] += from[i];
  return {};
}

// The mix leaves the renderer within full scale: tracks that add up beyond it would otherwise
// reach the encoder unclipped. A NaN (from a broken filter) becomes silence.
void audio_clamp_mix(AudioFrame& out) {
  // NaN is tested first because std::clamp's comparisons are false for it and would hand it back
  // unchanged.
  for (auto& v : out.samples_mut()) v = std::isnan(v) ? 0.0F : std::clamp(v, -1.0F, 1.0F);
}

constexpr std::string_view kRenderFailed = "Failed to render audio frame";

}  // namespace

sample::AudioChannelLayout RenderedAudioSample::channels() const {
  if (frame_.channels == 1) return sample::AudioChannelLayout::mono();
  if (frame_.channels == 2) return sample::AudioChannelLayout::stereo();
  ostrel::fatal("Unsupported channel count");
}

// build_graph stays empty here. audio_renderer_factory fills it in, and AudioSourceManager falls
// back to its default builder when nobody does.
AudioRendererOptions audio_renderer_options(const RendererOptions& options) {
  AudioRendererOptions out;
  out.sample_rate = options.sample_rate;
  out.channels = options.channels;
  out.realtime = options.realtime;
  out.deepfilternet_model_path = options.deepfilternet_model_path;
  out.nnnoiseless_model_path = options.nnnoiseless_model_path;
  out.pool = options.shared_pool;
  out.clock = options.clock;
  return out;
}

AudioRenderer::AudioRenderer(AudioRendererOptions options)
    : source_manager_(AudioSourceManagerOptions{options.sample_rate, options.channels, options.realtime,
                                                options.deepfilternet_model_path, options.nnnoiseless_model_path,
                                                options.clock, std::move(options.build_graph)}),
      pool_(std::move(options.pool)),
      sample_rate_(options.sample_rate),
      channels_(options.channels.count()),
      cursor_frame_(0) {}

// Mono is also what the empty source returns: in a stereo track its one-channel frames would be
// refused by audio_copy_into.
RenderResult<std::unique_ptr<AudioRenderer>> AudioRenderer::create(AudioRendererOptions options) {
  if (!(options.channels == sample::AudioChannelLayout::mono())) {
    return sample::media_fail("AudioRenderer only supports mono audio at the moment");
  }
  return std::unique_ptr<AudioRenderer>(new AudioRenderer(std::move(options)));
}

// The cursor as a frame count over the sample rate, each clamped to its signed type: frame 24000
// at 48000 Hz is half a second.
time::Time AudioRenderer::cursor() const {
  return time::Time{int64_t(std::min<uint64_t>(cursor_frame_, uint64_t(std::numeric_limits<int64_t>::max()))),
                    int32_t(std::min<uint32_t>(sample_rate_, uint32_t(std::numeric_limits<int32_t>::max())))};
}

double AudioRenderer::position() const {
  return sample_rate_ == 0 ? 0.0 : double(cursor_frame_) / double(sample_rate_);
}

// Moves only the cursor. The decoders reposition later, when the next block asks them for frames.
// The fraction of a frame is dropped, and NaN ends up at frame 0.
void AudioRenderer::seek(double seconds) {
  if (seconds < 0) {
    log::warn(kAudioTarget, "Time must be >= 0 for audio decoding, but received {}", seconds_plain_text(seconds));
    seconds = 0;
  }
  cursor_frame_ = audio_saturating_u64(seconds * double(sample_rate_));
}

// An empty optional means that the timeline has ended, which is not an error. A requested time
// before the cursor is ignored, and the block continues from the cursor.
RenderResult<std::optional<RenderedAudioSamplePtr>> AudioRenderer::render_block(const RenderTimeline& timeline,
                                                                                double duration,
                                                                                std::optional<double> requested) {
  using Out = std::optional<RenderedAudioSamplePtr>;
  const double rate = double(sample_rate_);
  uint64_t start = cursor_frame_;
  double current = double(start) / rate;
  if (requested && *requested > current) {
    if (std::fabs(*requested - current) > 0.1) {
      log::warn(kAudioTarget, "Requested audio samples after time {}, but current time is {}. Jumping",
                seconds_plain_text(*requested), seconds_plain_text(current));
    }
    // The jump is stored before anything can fail, so it stays in force even when this call
    // returns no block.
    cursor_frame_ = start = audio_saturating_u64(*requested * rate);
    current = *requested;
  }
  if (!(current < duration)) return Out{};
  // The duration is rounded to the nearest frame and the last block is cut short there. The start
  // is compared with the maximum first because start + kAudioBlockFrames could wrap around.
  const uint64_t end = std::min(audio_saturating_u64(std::round(duration * rate)),
                                start > std::numeric_limits<uint64_t>::max() - kAudioBlockFrames
                                    ? std::numeric_limits<uint64_t>::max()
                                    : start + kAudioBlockFrames);
  // A remainder of less than half a frame passes the check above yet holds no frame: with a
  // duration worth 48000.4 frames and start 48000, end is 48000 too.
  if (end <= start) return Out{};
  constexpr auto i64_max = uint64_t(std::numeric_limits<int64_t>::max());
  // The code below converts frame indices to int64_t and the rate to int32_t, so values that do
  // not fit are refused first.
  if (start > i64_max || end > i64_max || sample_rate_ > uint32_t(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(sample::MediaError{std::string(time::kConversionError), {}, 0});
  }
  const auto rate_i32 = int32_t(sample_rate_);
  const uint64_t frames = end - start;

  auto output = audio_frame_new(pool_, frames, channels_);
  if (!output) return std::unexpected(output.error().wrap(std::string(kRenderFailed)));

  const double block_start = double(start) / rate;
  const double block_end = double(end) / rate;
  const auto tracks = timeline.audio;  // a snapshot: the blocks of one call see one track list
  for (const auto& track : tracks) {
    if (!track) continue;
    // Starts silent, so gaps between the segments of a track need no handling.
    auto track_buffer = audio_frame_silent(frames, channels_);
    std::vector<AudioMixEntry> entries;
    for (const auto& segment : audio_segments_in_range(timeline, block_start, block_end, track->id)) {
      const float speed = audio_segment_speed(*segment);
      PipelineAudioSourcePtr source;
      if (!segment->path) {
        source = source_manager_.empty_source();
      } else {
        auto found = source_manager_.get_or_create_clip_source(*segment->path, speed, segment->audio_stats);
        if (!found) return std::unexpected(found.error().wrap(std::string(kRenderFailed)));
        source = std::move(*found);
      }
      // In whole frames, the segment's share of the block is [first, last). With a block of 47500
      // to 48500 and a segment from 48000 to 96000, first is 48000, last 48500 and position 500.
      // The outer max gives an empty range, not a negative one, when the segment rounds to
      // nothing.
      const int64_t s0 = audio_saturating_i64(segment->segment_start_time * rate);
      const int64_t first = std::max(s0, int64_t(start));
      const int64_t last = std::max(first, std::min(int64_t(end), audio_saturating_i64(segment->segment_end_time * rate)));
      // Source frames are counted after the speed change, hence the division: media time 4 s at
      // speed 2 is 2 s into the source, or frame 96000 at 48000 Hz.
      const int64_t offset = audio_saturating_i64(segment->media_start_time / double(speed) * rate);
      auto frame = pipeline_source_frames_in_range(*source, first - s0 + offset, rate_i32, last - s0 + offset,
                                                   rate_i32, segment->filters);
      if (!frame) {
        return std::unexpected(
            frame.error().wrap("Failed to get audio frame in range").wrap(std::string(kRenderFailed)));
      }
      const auto position = uint64_t(first - int64_t(start));
      entries.push_back(AudioMixEntry{std::move(*frame), segment->segment_start_time, segment->segment_end_time,
                                      position, block_start + double(position) / rate, uint64_t(last - first)});
    }
    // Fades come before the copies, while each segment still has frames of its own; in the track
    // buffer a ramp would also hit its neighbours.
    for (auto& entry : entries) audio_apply_fades(entry, block_start, block_end, rate);
    for (const auto& entry : entries) {
      if (auto copied = audio_copy_into(track_buffer, entry); !copied) {
        return std::unexpected(copied.error().wrap(std::string(kRenderFailed)));
      }
    }
    if (auto added = audio_add_into(*output, track_buffer); !added) {
      return std::unexpected(added.error().wrap(std::string(kRenderFailed)));
    }
  }
  // Clamping waits for the full sum, since tracks may cancel each other out and a partial sum
  // beyond full scale is harmless.
  audio_clamp_mix(*output);

  auto block = std::make_shared<const RenderedAudioSample>(std::move(*output), time::Time{int64_t(start), rate_i32},
                                                           sample_rate_);
  // Advanced only once the block exists, so after an error the next call tries the same block
  // again.
  cursor_frame_ = end;
  return Out{std::move(block)};
}

// Nothing is awaited inside: the block is rendered in one go. The body does not run until the
// awaitable is awaited, so the timeline reference must stay valid until then.
asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> AudioRenderer::render(
    const RenderTimeline& timeline, double duration, std::optional<double> requested) {
  using Out = RenderResult<std::optional<sample::AudioSamplePtr>>;
  auto block = render_block(timeline, duration, requested);
  if (!block) co_return Out(std::unexpected(std::move(block.error())));
  if (!*block) co_return Out(std::optional<sample::AudioSamplePtr>{});
  co_return Out(std::optional<sample::AudioSamplePtr>{std::move(**block)});
}

RenderResult<std::optional<RenderedAudioSamplePtr>> audio_renderer_render(AudioRenderer& renderer,
                                                                          const RenderTimeline& timeline,
                                                                          double duration,
                                                                          std::optional<double> requested) {
  return renderer.render_block(timeline, duration, requested);
}

void audio_renderer_seek(AudioRenderer& renderer, double seconds) { renderer.seek(seconds); }

AudioRendererFactory audio_renderer_factory(ClipGraphBuilder build_graph) {
  return [build_graph = std::move(build_graph)](const RendererOptions& options)
             -> RenderResult<std::unique_ptr<render::AudioRenderer>> {
    auto audio_options = audio_renderer_options(options);
    // Copied, not moved, because the factory can be called more than once.
    audio_options.build_graph = build_graph;
    auto made = AudioRenderer::create(std::move(audio_options));
    if (!made) return std::unexpected(std::move(made.error()));
    return std::unique_ptr<render::AudioRenderer>(std::move(*made));
  };
}

}  // namespace ostrel::render::audio
