#pragma once
// Exact-size reads over a predecessor that delivers chunks of any size: the nodes that work on
// fixed blocks (retimer, voice enhancement, noise cancelling) read through one of these.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "ostrel/audio_filters/source.hpp"

namespace ostrel::audio_filters {

inline constexpr size_t kPullChunkValues = 4096;

class AudioPullBuffer {
 public:
  explicit AudioPullBuffer(AudioSourcePtr upstream);

  // Exactly `frames` frames of `channels` values into the start of `buffer`, fewer only when
  // upstream ends; nothing when the stream has ended before any frame. An upstream error after
  // some frames were copied returns those frames as a short read and the error on the next read.
  ReadResult read(size_t frames, size_t channels, std::span<float> buffer);
  // Seeks upstream; on success forgets the chunk, the end mark and a pending error.
  MediaResult<void> seek(uint64_t position);

  const AudioSourcePtr& upstream() const { return upstream_; }

 private:
  struct Chunk {
    std::array<float, kPullChunkValues> samples{};
    uint64_t position = 0;
    size_t frames = 0;
    size_t consumed = 0;
    size_t channels = 0;
  };
  struct State {
    Chunk chunk;
    bool has_chunk = false;
    bool ended = false;
    std::optional<MediaError> pending;
  };
  AudioSourcePtr upstream_;
  Exclusive<State> state_;
};

}  // namespace ostrel::audio_filters
