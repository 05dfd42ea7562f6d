#pragma once
// Rewrites a recording whose capture ended abnormally (a fragmented MP4 or MOV without its
// finishing boxes, a WAV without its final sizes) into a complete file of the same kind. The
// single stream is copied packet by packet through libavformat, without decoding, into a new
// container whose header and trailer are written properly. The result is the estimated duration
// in seconds: the latest packet time plus the average packet spacing.
//
// The checks that can fail run before the output file is created, and an output that was created
// is removed again when the recovery fails, so a failure never leaves a half-written file for the
// caller to mistake for a recovered one. A damaged packet at the very end (the write the crash
// interrupted) ends the copy there; a damaged packet with more packets after it fails the
// recovery, so a recording is never silently cut short.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ostrel/async/broadcast.hpp"

extern "C" {
struct AVPacket;
}

namespace ostrel::recovery {

// The completed fraction of the copy (0..1), sent about twice a second; sending never blocks.
using ProgressSender = async::BroadcastSender<float>;

struct RecoverRecordingArgs {
  std::filesystem::path input_path;
  // The container is chosen from this name's extension.
  std::filesystem::path output_path;
  std::optional<ProgressSender> progress;
};

struct RecoveryError {
  std::string message;
  friend bool operator==(const RecoveryError&, const RecoveryError&) = default;
};

// The estimated duration in seconds, or the error. Synchronous.
std::expected<double, RecoveryError> recover_recording(RecoverRecordingArgs args);

namespace detail {
// Sees every packet of the input right after it is read (tests mark packets damaged with it).
using PacketHook = std::function<void(AVPacket& packet)>;
// The clock of the progress updates (tests step it by hand).
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;
std::expected<double, RecoveryError> recover_recording(RecoverRecordingArgs args, const PacketHook& hook,
                                                       const ProgressClock& clock = {});
}  // namespace detail

}  // namespace ostrel::recovery
