/*
 * Turns the audio host's output devices into the protocol's list and marks at most one of them as
 * default. The default device is read first, then each enumerated id is compared with it. Trouble
 * with the default costs only the mark and trouble with one device only that device, but a failed
 * enumeration fails the call.
 */
#include "service/services/listings/audio_outputs.hpp"

#include <optional>
#include <string>

#include "ostrel/log/log.hpp"

namespace ostrel::service {

namespace {
constexpr std::string_view kAudioOutputsTarget = "ostrel::service::services::audio_output_detect";
}

std::expected<std::vector<AudioOutputDevice>, app::ContextError> detect_audio_output_devices(
    audio_host::AudioHost& host) {
  std::optional<std::string> default_id;
  std::optional<std::string> default_name;
  if (auto device = host.default_output_device()) {
    auto id = (*device)->id();
    auto name = (*device)->name();
    // Both must be readable although only the id decides the mark: a default without a readable
    // name leaves the whole list unmarked.
    if (id && name) {
      default_id = std::move(*id);
      default_name = std::move(*name);
    }
  }
  log::debug(kAudioOutputsTarget, "Default output device: {}",
             default_name ? "Some(\"" + *default_name + "\")" : "None");
  auto devices = host.output_devices();
  if (!devices) {
    const std::string line = "Failed to enumerate output devices: " + devices.error().message;
    log::error(kAudioOutputsTarget, "{}", line);
    return std::unexpected(app::ContextError::of(line));
  }
  std::vector<AudioOutputDevice> out;
  bool default_marked = false;
  for (const auto& device : *devices) {
    auto name = device->name();
    if (!name) {
      log::warn(kAudioOutputsTarget, "Failed to get device name: {}", name.error().message);
      continue;
    }
    if (name->empty()) {
      log::warn(kAudioOutputsTarget, "Skipping device with empty name");
      continue;
    }
    auto id = device->id();
    if (!id) {
      log::warn(kAudioOutputsTarget, "Failed to get device id: {}", id.error().message);
      continue;
    }
    // Only one device is the default, even where a host's ids repeat.
    const bool is_default = !default_marked && default_id && *id == *default_id;
    // With ids a, b, b and default b, the second device is marked and the third is not.
    default_marked = default_marked || is_default;
    out.push_back({std::move(*id), std::move(*name), is_default});
  }
  return out;
}

}  // namespace ostrel::service
