#pragma once
// Writes video and audio samples into one MP4, QuickTime or WAV file through FFmpeg (H.264 by
// libx264, AAC by FFmpeg's own encoder, 32-bit float PCM), with the ".metadata" companion of the
// frames' content bounds. MP4 cannot carry float PCM on this FFmpeg: a `Wav` track in an MP4
// is written as ALAC (lossless) instead; WAV and QuickTime keep float PCM.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/sample/video.hpp"

namespace ostrel::encode {

using sample::MediaResult;

// The video track's time base: each frame's time is rounded to the nearest 1/120 s step, and a
// frame on the step of the frame before it is moved one step on, or dropped.
inline constexpr int kVideoStepsPerSecond = 120;

enum class VideoEncoderKind : uint8_t { Hardware = 0, HardwareLegacy = 1 };
enum class VideoCodec : uint8_t { H264 = 0 };
enum class AudioCodec : uint8_t { Aac = 0, Wav = 1 };

struct EncoderOptions {
  std::filesystem::path path;
  // Carried for the callers; FFmpeg's default H.264 encoder serves every value.
  VideoEncoderKind preferred_video_encoder = VideoEncoderKind::Hardware;
  std::optional<VideoCodec> video;
  // MP4 written as fragments ("frag_keyframe+empty_moov") that stay readable when cut short.
  bool fragmented = false;
  uint8_t quality = 2;  // 0, 1 or 2
  std::optional<AudioCodec> audio;
  // Live capture: H.264 with a fast preset and no look-ahead or frame reordering, and a keyframe
  // at least every 30 frames, so that encoding keeps up with the capture and the packets of a
  // fragmented file reach the disk within about a second (a take cut short keeps all but that).
  bool realtime = false;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual MediaResult<void> write_video_sample(sample::VideoSamplePtr sample) = 0;
  virtual MediaResult<void> write_audio_sample(sample::AudioSamplePtr sample) = 0;
  // A video frame that needs converting to the codec's format is converted on a thread of its
  // own while the frame before it is encoded, and reaches the codec with the next write. A
  // writer with nothing more to write for now calls this so that the frame being converted is
  // encoded (and its packets written) without waiting for the next one.
  virtual MediaResult<void> send_pending() { return {}; }
  // Video samples written but not encoded: a frame whose time falls on the step of the frame
  // before it is moved one step on, and the next one on the same step is dropped.
  virtual uint64_t skipped_video_samples() const { return 0; }
  // Ends both tracks, flushes the metadata file and writes the trailer.
  virtual MediaResult<void> finish() = 0;
};

MediaResult<std::unique_ptr<Encoder>> create_encoder(EncoderOptions options);

// The H.264 bit rate by the larger side of the first frame and the quality level.
int64_t video_bit_rate(uint32_t width, uint32_t height, uint8_t quality);
// The AAC (and PCM) bit rate by quality level.
int64_t audio_bit_rate(uint8_t quality);

}  // namespace ostrel::encode
