#pragma once
// The audio output devices for audio-output detection, over the process's audio host
// (PulseAudio, or the null host with OSTREL_AUDIO_HOST=null).
//
// A device's id is the host's own key for it, its name what people see: two sinks of one
// description stay two devices, and only the default one of them is marked default.
#include <memory>
#include <vector>

#include "ostrel/audio_host/host.hpp"
#include "service/services/context.hpp"

namespace ostrel::service {

// In the host's enumeration order; a device whose name or id cannot be read, or whose name is
// empty, is left out with a warning. Fails with "Failed to enumerate output devices: <error>".
std::expected<std::vector<AudioOutputDevice>, app::ContextError> detect_audio_output_devices(
    audio_host::AudioHost& host);

class HostAudioOutputLister final : public AudioOutputLister {
 public:
  explicit HostAudioOutputLister(audio_host::AudioHostPtr host) : host_(std::move(host)) {}
  std::expected<std::vector<AudioOutputDevice>, app::ContextError> list() override {
    return detect_audio_output_devices(*host_);
  }

 private:
  audio_host::AudioHostPtr host_;
};

}  // namespace ostrel::service
