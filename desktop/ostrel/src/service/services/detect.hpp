#pragma once
// The source-detect and audio-output-detect services.
#include <asio/awaitable.hpp>

#include <optional>
#include <vector>

#include "service/services/context.hpp"
#include "service/types/send.hpp"

namespace ostrel::service {

inline constexpr std::chrono::seconds kAudioOutputRescanPeriod{10};

// Sends the current list of sources, then every list the manager publishes, until cancelled. A
// subscription that fell behind reads the current list again and sends it instead of ending.
asio::awaitable<ServiceResult> source_detect_service_main(SourceDetectArgs args,
                                                          ServiceContext<SourceDetectMainMessage> context,
                                                          const ServiceEnvironment& environment);

// True when there is no last list, the lengths differ, or two devices at one position differ.
bool output_devices_changed(const std::optional<std::vector<AudioOutputDevice>>& last,
                            const std::vector<AudioOutputDevice>& next);

// Lists the output devices at start, every 10 s and on RequestRescan; sends a list only when it
// differs from the last one sent.
asio::awaitable<ServiceResult> audio_output_detect_service_main(AudioOutputDetectArgs args,
                                                                ServiceContext<AudioOutputDetectMainMessage> context,
                                                                const ServiceEnvironment& environment);

}  // namespace ostrel::service
