#pragma once
// The pull interface of a clip's audio chain (decoder source, retimer, voice enhancement, noise
// cancelling, volume): the consumer reads the last node, each node reads its predecessor. Values
// are interleaved 32-bit floats; positions are frame indices at the graph rate (48000 Hz).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ostrel/log/fatal.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::audio_filters {

using sample::MediaError;
using sample::MediaResult;

inline constexpr uint32_t kGraphSampleRate = 48000;

// What a read wrote: `frames` frames starting at frame index `position`, at the start of the
// caller's buffer (the rest of the buffer is left alone).
struct AudioSpan {
  uint64_t position = 0;
  size_t frames = 0;
  friend bool operator==(const AudioSpan&, const AudioSpan&) = default;
};

// A span, nothing at the end of the stream, or an error.
using ReadResult = MediaResult<std::optional<AudioSpan>>;

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // The next read starts at frame `position`.
  virtual MediaResult<void> seek(uint64_t position) = 0;
  // At most buffer.size() / channels frames.
  virtual ReadResult read(size_t channels, std::span<float> buffer) = 0;
  // How much more audio the node must process before its output settles; none for nodes
  // without a warm-up.
  virtual std::optional<std::chrono::nanoseconds> warm_up_latency() { return std::nullopt; }
};

using AudioSourcePtr = std::shared_ptr<AudioSource>;

// A node's mutable state. Entering it while it is already entered is a fault of the program: a
// graph is driven by one thread and a node never reaches itself through its predecessors.
template <class T>
class Exclusive {
 public:
  Exclusive() = default;
  explicit Exclusive(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(Exclusive& owner) : owner_(&owner) {
      if (owner.held_) ostrel::fatal("audio node entered while it is already in use");
      owner.held_ = true;
    }
    ~Guard() { owner_->held_ = false; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

   private:
    Exclusive* owner_;
  };

  Guard enter() { return Guard(*this); }

 private:
  T value_{};
  bool held_ = false;
};

}  // namespace ostrel::audio_filters
