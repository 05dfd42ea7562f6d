#pragma once
// The pull interface of played audio: the sink's resampler asks for one sample at a time on the
// output thread; nothing means nothing is due now (the sink plays silence).
#include <cstdint>
#include <optional>

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::audio_sink {

class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  virtual sample::MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() = 0;
  // Raised whenever audio that was already pulled belongs to a position left behind (a seek):
  // whoever buffers the source's audio drops it when the value changes.
  virtual uint64_t reset_epoch() const { return 0; }
  // True once the source has reached the end of its media (until a seek): what a stage still
  // buffers is then played out.
  virtual bool at_end() { return false; }
};

using AudioSampleSourcePtr = std::shared_ptr<AudioSampleSource>;

}  // namespace ostrel::audio_sink
