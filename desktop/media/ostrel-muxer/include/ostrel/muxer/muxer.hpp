#pragma once
// Joins a separately recorded audio file and video file (or either alone) into one output:
// both are decoded, an adjustable start of each is dropped, the remaining samples are moved back
// by that amount and re-encoded, interleaved by time. An MP4 output carries the audio as ALAC
// (this FFmpeg's MP4 muxer cannot hold float PCM); a WAV output keeps float PCM.
#include <chrono>
#include <filesystem>
#include <optional>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::muxer {

// The completed fraction of the export; the caller forwards it as task progress.
using ProgressSender = async::BroadcastSender<float>;

struct MuxInput {
  std::filesystem::path path;
  double start_offset = 0.0;  // seconds dropped from the start; not negative
};

struct MuxRecordingsArgs {
  std::filesystem::path output_path;
  std::optional<MuxInput> audio;
  std::optional<MuxInput> video;
  std::optional<ProgressSender> progress;
  encode::VideoEncoderKind preferred_video_encoder = encode::VideoEncoderKind::Hardware;
  // How often progress is computed and sent (tests send it after every sample).
  std::chrono::milliseconds progress_interval{500};
};

inline constexpr std::string_view kStartOffsetNegative = "Start offset must be non-negative";
inline constexpr std::string_view kExpectedLengthZero = "Inputs have no duration left after their start offsets";

sample::MediaResult<void> mux_recordings(MuxRecordingsArgs args);

}  // namespace ostrel::muxer
