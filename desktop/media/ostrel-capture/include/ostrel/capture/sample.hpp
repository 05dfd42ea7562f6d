#pragma once
// The samples the capture delivers. Screen and camera frames are pool-backed video samples
// (their packets carry the pool reference, never the pixels); microphone and system sound
// packets are interleaved f32 values in a pool buffer, with the id of their source. Samples are
// immutable and shared between threads by reference counting.
#include <cstdint>
#include <string>

#include "ostrel/sample/pooled_audio.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::capture {

using time::Time;

// BGRA or RGBA in one plane, or NV12 in two, with content bounds in the metadata when set.
using ScreenCaptureSample = sample::PooledVideoSample;
// BGRA in one plane or NV12 in two; rotation 0, no metadata.
using CameraCaptureSample = sample::PooledVideoSample;

// One captured audio packet: frames x channels f32 values in a pool buffer.
class CaptureAudioSample : public sample::PooledAudioSample {
 public:
  CaptureAudioSample(std::string source_id, shared_pool::SharedBuffer buffer, Time time, uint64_t frames,
                     uint32_t channels, uint32_t sample_rate)
      : PooledAudioSample(std::move(buffer), time, frames, channels, sample_rate), source_id_(std::move(source_id)) {}
  const std::string& source_id() const { return source_id_; }

 private:
  std::string source_id_;
};

class MicrophoneAudioSample final : public CaptureAudioSample {
 public:
  using CaptureAudioSample::CaptureAudioSample;
};

class SystemSoundAudioSample final : public CaptureAudioSample {
 public:
  using CaptureAudioSample::CaptureAudioSample;
};

}  // namespace ostrel::capture
