/*
 * Delivers exact frame ranges of clip audio as interleaved floats, with silence where the media
 * has none. AudioSourceManager keeps one source per file and speed and drops those left idle. A
 * PipelineAudioSource is either empty, giving silence, or wraps a DecoderAudioSource that one
 * reader at a time may enter. The decoder source answers a range from its buffered chunks, reads
 * on from its graph when they fall short, and seeks the graph when they do not cover the start.
 * Sequential reads therefore seldom seek.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"

namespace ostrel::render::audio {

// The span borrows the bytes of data, so it must not outlive the frame, and the buffer has to hold
// frames * channels floats.
std::span<const float> AudioFrame::samples() const {
  const auto bytes = data.data();
  return {reinterpret_cast<const float*>(bytes.data()), size_t(frames) * channels};
}

std::span<float> AudioFrame::samples_mut() {
  const auto bytes = data.data_mut();
  return {reinterpret_cast<float*>(bytes.data()), size_t(frames) * channels};
}

// Zero bytes read as 0.0F, so the raw buffer is silence as it stands. 100 frames of 2 channels
// take 800 bytes.
AudioFrame audio_frame_silent(uint64_t frames, uint32_t channels) {
  std::vector<uint8_t> bytes(size_t(frames) * channels * sizeof(float), 0);
  return AudioFrame{FrameBuffer(FrameBuffer::Owned{std::move(bytes)}), frames, channels};
}

// Gives silence from either kind of memory. Without a pool it comes from the heap; a failed pool
// allocation is passed on and not replaced by heap memory.
RenderResult<AudioFrame> audio_frame_new(const std::shared_ptr<shared_pool::SharedPoolProducer>& pool, uint64_t frames,
                                         uint32_t channels) {
  if (!pool) return audio_frame_silent(frames, channels);
  auto buffer = allocate_frame_buffer(pool, frames * channels * sizeof(float));
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  AudioFrame frame{std::move(*buffer), frames, channels};
  auto samples = frame.samples_mut();
  std::fill(samples.begin(), samples.end(), 0.0F);  // a reused pool slot holds an older block
  return frame;
}

// ---------------------------------------------------------------------------------------------
// DecoderAudioSource

namespace {

// A duration as its debug text: in the largest unit whose whole part is not zero (1.5s, 250ms,
// 12µs, 7ns).
std::string audio_source_duration_text(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  if (ns >= 1e9) return fmt::format("{}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{}µs", ns / 1e3);
  return fmt::format("{}ns", d.count());
}

}  // namespace

DecoderAudioSource::DecoderAudioSource(std::unique_ptr<ClipAudioGraph> graph, uint32_t sample_rate, uint32_t channels,
                                       bool warmup)
    : graph_(std::move(graph)), sample_rate_(sample_rate), channels_(channels), warmup_(warmup) {}

// An empty optional is the end of the stream, not an error.
RenderResult<std::optional<AudioChunkPtr>> DecoderAudioSource::read_audio_chunk(const AudioSegmentFilters& filters) {
  auto chunk = std::make_shared<AudioChunk>();
  auto span = graph_->read(channels_, chunk->samples);
  if (!span) return std::unexpected(std::move(span.error()));
  if (!*span) return std::optional<AudioChunkPtr>{};
  // The sample limit counts all channels together, so it is divided to get frames; the max avoids
  // a division by zero.
  const auto max_frames = kAudioChunkSamples / std::max<uint32_t>(channels_, 1);
  chunk->start = int64_t(std::min<uint64_t>((*span)->position, uint64_t(std::numeric_limits<int64_t>::max())));
  chunk->frames = std::min<uint64_t>((*span)->frames, max_frames);
  // Recorded so that read can recognise chunks made with other filter settings.
  chunk->filters = filters;
  return std::optional<AudioChunkPtr>{std::move(chunk)};
}

// Puts the graph a little before start, by kAudioPreRollFrames, or at 0 when start is closer to
// the beginning than that. The buffer and flags are reset only after the seeks have succeeded.
RenderResult<void> DecoderAudioSource::reposition(int64_t start, const AudioSegmentFilters& filters) {
  static constexpr std::string_view seek_failed =
      "Failed to seek to the start time of the audio range when finding frames in range";
  const int64_t position = start > kAudioPreRollFrames ? start - kAudioPreRollFrames : 0;
  auto warm = graph_->seek(position, filters);
  if (!warm) return std::unexpected(warm.error().wrap(std::string(seek_failed)));
  // The graph is run for the warm-up time and its output discarded; the second seek then returns
  // to position, so the audio kept begins there and not after the warm-up. The warm-up time of
  // that second seek is ignored, or this would never finish.
  if (*warm && warmup_) {
    const auto duration = **warm;
    log::debug(kAudioSourceTarget, "DecoderAudioSource seeking requires warmup for {}",
               audio_source_duration_text(duration));
    const float seconds = std::chrono::duration<float>(duration).count();
    // Rounded up so the warm-up is not cut short: 0.25 s at 11025 Hz is 2756.25 frames, so 2757
    // are needed.
    const auto needed = uint64_t(std::ceil(float(sample_rate_) * seconds));
    uint64_t discarded = 0;
    while (discarded < needed) {
      auto chunk = read_audio_chunk(filters);
      if (!chunk) return std::unexpected(chunk.error().wrap(std::string(seek_failed)));
      // Media shorter than the warm-up just ends it early.
      if (!*chunk) break;
      discarded += (**chunk)->frames;
    }
    if (auto again = graph_->seek(position, filters); !again) {
      return std::unexpected(again.error().wrap(std::string(seek_failed)));
    }
  }
  // Buffered chunks belong to the old position and would break the ascending order that read
  // relies on. read_end_ restarts at position, to grow again with the chunks read from there.
  end_of_stream_ = false;
  buffer_.clear();
  read_end_ = position;
  return {};
}

// Returns exactly end - start frames; whatever the chunks do not cover stays silent. Ranges have
// to be given in the source's own sample rate, and a mismatch is fatal instead of an error result.
RenderResult<AudioFrame> DecoderAudioSource::read(int64_t start, int32_t start_timescale, int64_t end,
                                                  int32_t end_timescale, const AudioSegmentFilters& filters) {
  if (start_timescale < 0 || uint32_t(start_timescale) != sample_rate_) ostrel::fatal("Start sample timescale mismatch");
  if (end_timescale != start_timescale) ostrel::fatal("End sample timescale mismatch");
  if (end < start) return sample::media_fail("Invalid range: end < start");
  auto out = audio_frame_silent(uint64_t(end - start), channels_);
  if (end == start) return out;

  // Chunks made with other filters would sound wrong in this range. Dropping them leaves nothing
  // to collect, which forces a reposition with the new filters.
  std::erase_if(buffer_, [&](const AudioChunkPtr& chunk) { return !(chunk->filters == filters); });

  // Past the end of the media: once a read has found where the stream ends, ranges from there on
  // are silence without repositioning (the chain would only seek and read to its end again).
  if (stream_end_ && start >= *stream_end_) return out;

  std::vector<AudioChunkPtr> collected;
  bool repositioning = false;
  for (const auto& chunk : buffer_) {
    // Touching counts as overlapping. For a range of 1024 to 2048, a chunk of 0 to 1024 gives no
    // samples but shows that the graph can read on from 1024, which saves a seek.
    if (chunk->start <= end && chunk->start + int64_t(chunk->frames) >= start) {
      // The first usable chunk starts too late, so the front of the range is no longer buffered
      // and only a seek can bring it back.
      if (collected.empty() && chunk->start > start) {
        repositioning = true;
        break;
      }
      collected.push_back(chunk);
    }
  }
  if (collected.empty()) repositioning = true;
  if (repositioning) {
    collected.clear();
    if (auto done = reposition(start, filters); !done) return std::unexpected(std::move(done.error()));
  }

  // Reads on only when the collected chunks stop short of end. After the end of the stream the
  // rest of the range stays silent.
  if (!end_of_stream_ &&
      (collected.empty() || collected.back()->start + int64_t(collected.back()->frames) < end)) {
    for (;;) {
      // Drops the oldest chunk to bound memory. collected holds its own shared pointers, so a
      // chunk dropped here can still be copied below.
      if (buffer_.size() > kAudioChunkBufferLimit) buffer_.pop_front();
      auto next = read_audio_chunk(filters);
      if (!next) return std::unexpected(next.error().wrap("Failed to read frame when finding frames in range"));
      if (!*next) {
        end_of_stream_ = true;
        // The furthest frame read becomes the known end of the media, which lets later reads past
        // it return silence at once.
        stream_end_ = read_end_;
        break;
      }
      auto chunk = std::move(**next);
      read_end_ = std::max(read_end_, chunk->start + int64_t(chunk->frames));
      // Chunks that do not move forward are dropped, which keeps the starts in collected strictly
      // ascending.
      if (!collected.empty() && chunk->start <= collected.back()->start) {
        log::warn(kAudioSourceTarget, "Frame out of order. Last frame time: {}, new frame time: {}",
                  collected.back()->start, chunk->start);
        continue;
      }
      buffer_.push_back(chunk);
      // Pre-roll chunks that end before start are passed over. Once something is collected, the
      // first chunk beyond the range ends the loop; it is already buffered for the next read.
      if (chunk->start + int64_t(chunk->frames) < start || chunk->start > end) {
        if (!collected.empty()) break;
        continue;
      }
      collected.push_back(std::move(chunk));
    }
  }

  auto samples = out.samples_mut();
  const size_t channels = channels_;
  for (const auto& chunk : collected) {
    // The part of the chunk inside the range: for start 1000 and a chunk of 512 to 1536, from is
    // 1000, so copying begins 488 frames into the chunk.
    const int64_t from = std::max(chunk->start, start);
    const int64_t to = std::min(chunk->start + int64_t(chunk->frames), end);
    if (to <= from) continue;
    size_t source_begin = size_t(from - chunk->start) * channels;
    size_t source_end = size_t(to - chunk->start) * channels;
    // Bounds the copy by the chunk's sample array, whatever its frame count says.
    const size_t available = std::min<size_t>(size_t(chunk->frames) * channels, kAudioChunkSamples);
    if (source_end > available) {
      log::debug(kAudioSourceTarget, "Source frame end index exceeds source length by {}, clipping it",
                 source_end - available);
      source_end = available;
    }
    if (source_begin >= source_end) continue;
    // Each part goes to its own place in the output; the chain's chunks are contiguous, so this
    // lays them end to end.
    const size_t write = size_t(from - start) * channels;
    size_t count = source_end - source_begin;
    if (write + count > samples.size()) {
      log::debug(kAudioSourceTarget, "Frame end index exceeds output frame length by {}, clipping it",
                 write + count - samples.size());
      count = samples.size() - write;
    }
    std::copy_n(chunk->samples.begin() + ptrdiff_t(source_begin), count, samples.begin() + ptrdiff_t(write));
    if (write + count >= samples.size()) break;
  }
  return out;
}

RenderResult<AudioFrame> audio_source_read(DecoderAudioSource& source, int64_t start, int32_t start_timescale,
                                           int64_t end, int32_t end_timescale, const AudioSegmentFilters& filters) {
  return source.read(start, start_timescale, end, end_timescale, filters);
}

RenderResult<std::optional<AudioChunkPtr>> read_audio_chunk(DecoderAudioSource& source,
                                                            const AudioSegmentFilters& filters) {
  return source.read_audio_chunk(filters);
}

// ---------------------------------------------------------------------------------------------
// PipelineAudioSource

std::shared_ptr<PipelineAudioSource> PipelineAudioSource::empty() { return std::make_shared<PipelineAudioSource>(); }

std::shared_ptr<PipelineAudioSource> PipelineAudioSource::clip(DecoderAudioSource source) {
  auto out = std::make_shared<PipelineAudioSource>();
  out->clip_ = std::make_unique<audio_filters::Exclusive<DecoderAudioSource>>(std::move(source));
  return out;
}

RenderResult<AudioFrame> pipeline_source_frames_in_range(PipelineAudioSource& source, int64_t start,
                                                         int32_t start_timescale, int64_t end, int32_t end_timescale,
                                                         const AudioSegmentFilters& filters) {
  if (auto* clip = source.clip_source()) {
    // Held until the read returns, because read changes the buffer and the graph's position and
    // two reads must not interleave.
    auto borrowed = clip->enter();
    return borrowed->read(start, start_timescale, end, end_timescale, filters);
  }
  if (start_timescale != end_timescale) {
    return sample::media_fail("Empty audio source must have the same timescale for start and end");
  }
  if (end < start) return sample::media_fail("Invalid range: end < start");
  return audio_frame_silent(uint64_t(end - start), 1);
}

// ---------------------------------------------------------------------------------------------
// AudioSourceManager

size_t AudioSourceManager::KeyHash::operator()(const Key& key) const {
  // The hash of a small integer may be the integer itself; multiplying spreads its bits before
  // they are mixed with the path's hash.
  return std::filesystem::hash_value(key.path) ^ (std::hash<uint32_t>{}(key.speed_bits) * 0x9E3779B97F4A7C15ULL);
}

// Members are initialised in the order of their declaration, so options_ has to be declared after
// noise_models_, which still reads the model paths before options is moved from.
AudioSourceManager::AudioSourceManager(AudioSourceManagerOptions options)
    : noise_models_(audio_filters::noise_cancelling_models_load(options.deepfilternet_model_path,
                                                                options.nnnoiseless_model_path)),
      empty_source_(PipelineAudioSource::empty()),
      options_(std::move(options)) {
  if (!options_.build_graph) options_.build_graph = clip_audio_graph_builder();
}

RenderResult<AudioSourceManager> audio_source_manager_new(AudioSourceManagerOptions options) {
  return AudioSourceManager(std::move(options));
}

// Finds or builds the source for a path and speed. Callers share ownership, so a source they hold
// survives its removal from the map.
RenderResult<PipelineAudioSourcePtr> AudioSourceManager::get_or_create_clip_source(
    const std::filesystem::path& path, float speed, const std::optional<AudioSegmentStats>& stats) {
  const auto now = options_.clock.now();
  // Segments faster than the limit play as silence, and no graph is built for them.
  if (speed > kAudioMaxSpeed) return empty_source_;
  // Idle sources are freed only during such calls; there is no timer. This runs before the lookup,
  // so a source idle for too long is rebuilt even when it is the one asked for.
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (now - it->second.last_used > kAudioSourceIdleTimeout) {
      log::info(kAudioManagerTarget, "[AudioSourceManager GC] Freed source after timeout: {} @{}x", it->first.path.string(),
                it->second.speed);
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
  // The speed is compared bit by bit, so two speeds that differ in the last bit get separate
  // sources.
  Key key{path, std::bit_cast<uint32_t>(speed)};
  if (auto found = sources_.find(key); found != sources_.end()) {
    found->second.last_used = now;
    return found->second.source;
  }
  ClipGraphRequest request;
  request.path = path;
  request.sample_rate = options_.sample_rate;
  request.channels = options_.channels;
  request.noise_models = noise_models_;
  request.realtime = options_.realtime;
  request.speed = speed;
  // Not part of the key: a source keeps the stats of the request that created it.
  request.stats = stats;
  auto graph = options_.build_graph(request);
  // A failed build is not stored, so the next request for the clip tries again.
  if (!graph) return std::unexpected(std::move(graph.error()));
  // The last argument turns warm-up on only outside realtime rendering, so realtime seeks do not
  // wait for it.
  auto source = PipelineAudioSource::clip(
      DecoderAudioSource(std::move(*graph), options_.sample_rate, options_.channels.count(), !options_.realtime));
  sources_.emplace(std::move(key), Entry{source, now, speed});
  return source;
}

}  // namespace ostrel::render::audio
