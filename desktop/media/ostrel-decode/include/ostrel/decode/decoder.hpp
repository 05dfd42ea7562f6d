#pragma once
// Media files to decoded samples: the options every caller fills, the decoder interface, and the
// factory that chooses a back end. FFmpeg decodes everything in software. The native hardware
// slot (a GPU video decoder for MP4 and MOV, tried first and left for FFmpeg when it fails) is
// empty on this platform, so every file goes to FFmpeg.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/gpu/gpu.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/sample_metadata_codec/codec.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::decode {

using sample::MediaError;
using sample::MediaResult;

enum class DecodeStreams : uint8_t { Video = 0, Audio = 1, VideoAndAudio = 2 };
enum class DecoderBackend : uint8_t { Auto = 0, Ffmpeg = 1, MediaFoundation = 2 };

// How the video decoder spreads its work over threads. Frame threads decode several frames at
// once and give the most frames per second, but hold back the first frame until each thread has
// a packet; slice threads split each frame and add no delay, for callers that wait on the first
// frame (a player showing where it was asked to start).
enum class DecodeThreading : uint8_t { Frame = 0, Slice = 1 };

struct VideoDecoderOptions {
  std::vector<sample::VideoPixelFormat> accepted_formats{sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA,
                                                         sample::VideoPixelFormat::RGBA};
  std::optional<uint32_t> max_dimension;
  std::optional<uint32_t> max_frame_rate;
  DecodeThreading threading = DecodeThreading::Frame;
  // How many threads decode; none: one per core (as many frames in flight, each with its own
  // buffers). Frames decode the same on any number of threads.
  std::optional<uint32_t> threads;
  // With `threads`: one thread for each started this many pixels of the stream's frames, up to
  // `threads` (frame threads beyond what a frame size needs cost CPU and memory for nothing).
  std::optional<uint32_t> pixels_per_thread;
};

struct DecoderOptions {
  std::filesystem::path path;
  DecodeStreams streams = DecodeStreams::VideoAndAudio;
  DecoderBackend backend = DecoderBackend::Auto;
  VideoDecoderOptions video;
  uint32_t audio_sample_rate = 44100;
  sample::AudioChannelLayout audio_channels = sample::AudioChannelLayout::mono();
  std::optional<gpu::GpuContext> gpu_context;
  std::shared_ptr<shared_pool::SharedPoolProducer> shared_pool;
};

using DecodedSample = std::variant<sample::VideoSamplePtr, sample::AudioSamplePtr>;

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual MediaResult<void> seek(double seconds) = 0;
  // Nothing once the media is exhausted (until a seek).
  virtual MediaResult<std::optional<DecodedSample>> next_sample() = 0;
  virtual MediaResult<double> duration() const = 0;
  virtual void log_diagnostics() const = 0;
};

using DecoderPtr = std::unique_ptr<Decoder>;
using NativeDecoderFactory = std::function<MediaResult<DecoderPtr>(const DecoderOptions&)>;

inline constexpr std::string_view kGpuContextRequired = "GPU context is required";

// The native hardware back end of this platform: none (an empty function).
NativeDecoderFactory native_decoder_factory();
MediaResult<DecoderPtr> ffmpeg_decoder_new(DecoderOptions options);

MediaResult<DecoderPtr> open_decoder(DecoderOptions options);
// The same choice with a given native back end; an empty one is never tried.
MediaResult<DecoderPtr> open_decoder_with(DecoderOptions options, const NativeDecoderFactory& native);

// Lowercased text after the last '.', nothing for "", ".x" or "..".
std::optional<std::string> file_extension_lower(const std::filesystem::path& path);
// Whether the factory tries the native back end for these options.
bool wants_native_backend(const DecoderOptions& options);

// The container duration in seconds, 0.0 when the container reports none.
MediaResult<double> ffmpeg_media_duration(const std::filesystem::path& path);

// The companion metadata of a media file for a decoder. A damaged companion is logged and
// ignored (nothing is returned), so that a good video stays decodable without content bounds.
std::optional<sample_metadata_codec::MetadataDecoder> decoder_metadata_open(const std::filesystem::path& media_path);

// Attaches the metadata in force at the sample's time, its bounds rescaled from the codec's
// width (`source_width`) to the delivered frame's.
sample::VideoSamplePtr apply_content_bounds(const sample_metadata_codec::MetadataDecoder& metadata,
                                            sample::VideoSamplePtr sample, uint32_t source_width);

}  // namespace ostrel::decode
