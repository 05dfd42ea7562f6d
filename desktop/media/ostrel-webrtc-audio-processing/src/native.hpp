#pragma once
// What an `ApmHandle` holds: the WebRTC 0.3 instance and the gain stages it lacks.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <optional>
#include <vector>

#include "gain_stage.hpp"
#include "ostrel/webrtc_audio_processing/apm.h"

struct ApmHandle {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  bool echo = false;
  // The pre-amplifier's factor, when it is on.
  std::optional<float> pre_amplifier;
  std::optional<ostrel::webrtc_audio_processing::GainController2Stage> gain_controller2;
  std::vector<std::vector<float>> amplified;  // the amplified input channels
  std::vector<const float*> amplified_ptrs;
};

namespace ostrel::webrtc_audio_processing {

// The instance inside a handle, for tests that look at its settings.
inline webrtc::AudioProcessing* apm_webrtc(ApmHandle* handle) { return handle ? handle->apm.get() : nullptr; }

}  // namespace ostrel::webrtc_audio_processing
