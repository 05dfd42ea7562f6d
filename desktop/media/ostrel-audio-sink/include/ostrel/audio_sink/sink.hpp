#pragma once
// The audio sink: opens an output device (by name, else the default), chooses a stream
// configuration it supports, and plays by itself from then on: every device period is filled
// from the source through the resampler, converted to the device's sample format, silence when
// nothing is due. When the device goes away while playing, the loss is reported (log and the
// `on_device_lost` callback) and the sink reopens on the default device.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ostrel/audio_host/host.hpp"
#include "ostrel/audio_sink/source.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::audio_sink {

using audio_host::SampleFormat;

inline constexpr std::string_view kNoDefaultDevice = "Default output device is not available";
inline constexpr std::string_view kNoSuitableConfig = "No suitable audio output configuration found";

struct AudioSinkConfig {
  std::optional<std::string> override_device_name;
  AudioSampleSourcePtr source;
  // None: the process's host.
  audio_host::AudioHostPtr host;
  // Called on the sink's own recovery thread after a device loss, before it reopens.
  std::function<void(const audio_host::HostError&)> on_device_lost;
};

// The format order tried, first to last (I24 never).
inline constexpr SampleFormat kFormatPreference[] = {SampleFormat::F32, SampleFormat::I32, SampleFormat::U32,
                                                     SampleFormat::I16, SampleFormat::U16, SampleFormat::I8,
                                                     SampleFormat::U8,  SampleFormat::U64, SampleFormat::F64,
                                                     SampleFormat::I64};

// The nine passes over a device's ranges for one format; none when no range fits.
sample::MediaResult<std::optional<audio_host::StreamConfig>> choose_stream_config(const audio_host::AudioDevice& device,
                                                                                  SampleFormat format);

// Silence of `format` into `out` (count samples), then the first values converted.
void write_silence(void* out, size_t count, SampleFormat format);
void convert_samples(std::span<const float> in, void* out, SampleFormat format);

class AudioSink {
 public:
  ~AudioSink();
  AudioSink(const AudioSink&) = delete;
  AudioSink& operator=(const AudioSink&) = delete;

  // The configuration the current stream was built with.
  audio_host::StreamConfig config() const;
  SampleFormat format() const;
  std::string device_name() const;
  // Device losses seen, and streams reopened after them.
  uint64_t device_losses() const;
  uint64_t reopened() const;

  struct State;

 private:
  friend sample::MediaResult<std::unique_ptr<AudioSink>> audio_sink_new(AudioSinkConfig config);
  explicit AudioSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

sample::MediaResult<std::unique_ptr<AudioSink>> audio_sink_new(AudioSinkConfig config);

}  // namespace ostrel::audio_sink
