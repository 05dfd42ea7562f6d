/*
 * Turns the variable-sized reads of an upstream node into reads of exactly as many frames as the
 * caller asks for. What a pull brings beyond the request stays in a chunk, and the next read hands
 * out that remainder before it pulls again. A span falls short when the stream ends or upstream
 * fails part-way; such an error is stored and given to the following read. The end of the stream
 * is remembered too, and upstream is left alone until a seek succeeds.
 */
#include "ostrel/audio_filters/buffer.hpp"

#include <algorithm>

#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kBufferTarget = "ostrel_audio_filter::buffer";

}  // namespace

AudioPullBuffer::AudioPullBuffer(AudioSourcePtr upstream) : upstream_(std::move(upstream)) {}

ReadResult AudioPullBuffer::read(size_t frames, size_t channels, std::span<float> buffer) {
  auto s = state_.enter();
  if (channels == 0) return sample::media_fail("AudioPullBuffer requires at least one channel");
  if (frames * channels > buffer.size())
    return sample::media_fail(
        fmt::format("Buffer is too small. Requested {} samples, but buffer only has size {}", frames, buffer.size()));
  if (s->pending) {
    MediaError e = std::move(*s->pending);
    s->pending.reset();
    return std::unexpected(std::move(e));
  }
  if (s->ended) return std::optional<AudioSpan>{};
  // Values of another channel count cannot be handed out as this one's frames.
  if (s->has_chunk && s->chunk.channels != channels) s->has_chunk = false;
  Chunk& c = s->chunk;
  // A request for no frames tells where the next one would come from: a chunk at 960 with 100
  // frames consumed gives 1060.
  if (frames == 0) return std::optional<AudioSpan>{AudioSpan{s->has_chunk ? c.position + c.consumed : 0, 0}};

  size_t delivered = 0;
  std::optional<uint64_t> first;
  // Copies what the chunk holds (up to the request) after the frames already delivered.
  auto take = [&] {
    const size_t n = std::min(c.frames - c.consumed, frames - delivered);
    std::copy_n(c.samples.begin() + c.consumed * channels, n * channels, buffer.begin() + delivered * channels);
    c.consumed += n;
    delivered += n;
  };
  if (s->has_chunk && c.consumed < c.frames) {
    first = c.position + c.consumed;
    take();
    if (delivered == frames) return std::optional<AudioSpan>{AudioSpan{*first, frames}};
  }
  while (delivered < frames) {
    // The old chunk is given up before the pull, so a failed or ended pull leaves no stale samples
    // to hand out.
    s->has_chunk = false;
    c.samples.fill(0.0f);
    auto got = upstream_->read(channels, std::span<float>(c.samples));
    if (!got) {
      if (delivered == 0) return std::unexpected(got.error());
      // The frames already copied are kept; the error waits for the next read.
      s->pending = got.error();
      return std::optional<AudioSpan>{AudioSpan{*first, delivered}};
    }
    if (!*got) {
      s->ended = true;
      if (delivered > 0) return std::optional<AudioSpan>{AudioSpan{*first, delivered}};
      return std::optional<AudioSpan>{};
    }
    const AudioSpan span = **got;
    // A larger count would make take() copy from beyond the end of the chunk.
    if (span.frames * channels > kPullChunkValues)
      return sample::media_fail(fmt::format("Upstream reported {} frames, more than its buffer of {} values holds",
                                            span.frames, kPullChunkValues));
    // A gap is logged and the frames are still joined, so the returned span counts on from its
    // first position.
    if (first && span.position != *first + delivered)
      log::warn(kBufferTarget, "Buffered audio is not contiguous. Expected {} but got {}", *first + delivered,
                span.position);
    c.position = span.position;
    c.frames = span.frames;
    c.consumed = 0;
    c.channels = channels;
    s->has_chunk = true;
    if (!first) first = span.position;
    take();
  }
  return std::optional<AudioSpan>{AudioSpan{*first, frames}};
}

MediaResult<void> AudioPullBuffer::seek(uint64_t position) {
  auto s = state_.enter();
  auto done = upstream_->seek(position);
  // After a failed seek the remainder, the end mark and the stored error stay as they were.
  if (!done) return done;
  s->has_chunk = false;
  s->ended = false;
  s->pending.reset();
  return {};
}

}  // namespace ostrel::audio_filters
