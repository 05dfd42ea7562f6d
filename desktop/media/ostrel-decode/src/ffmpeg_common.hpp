#pragma once
// The FFmpeg steps shared by the decoder, its audio part and the probe.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "ostrel/decode/decoder.hpp"
#include "ostrel/sample_ffmpeg/frames.hpp"

struct SwrContext;  // libswresample

namespace ostrel::decode::detail {

using sample_ffmpeg::ffmpeg_error;

// Closes an input; one read through our own I/O (from memory) also frees that I/O.
struct InputClose {
  void operator()(AVFormatContext* c) const;
};
using InputPtr = std::unique_ptr<AVFormatContext, InputClose>;

struct CodecClose {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecClose>;

MediaResult<InputPtr> open_input(const std::filesystem::path& path);
// An input over bytes in memory (through an AVIOContext of our own); the bytes must outlive it.
MediaResult<InputPtr> open_memory_input(std::span<const uint8_t> bytes);
// The best stream of the type with a decoder, or nothing.
std::optional<int> choose_stream(AVFormatContext* input, AVMediaType type);
// The time base of a stream's frames. This FFmpeg's H.264 decoder replaces the codec context's
// time base with one derived from the stream's timing information while decoding, but frame
// timestamps stay in the stream's time base: frame times use this, not the context's field.
inline AVRational frame_time_base(const AVStream* stream) {
  return stream->time_base.num == 0 ? AVRational{0, 1} : stream->time_base;
}
// `thread_type` is FFmpeg's FF_THREAD_FRAME and/or FF_THREAD_SLICE, with `threads` threads (0: as
// many as the machine has cores); 0 decodes on the calling thread (a probe that decodes nothing).
MediaResult<CodecPtr> open_codec(AVFormatContext* input, int stream_index, AVMediaType type, int thread_type,
                                 int threads = 0);
// Refuses a video stream that a scaler cannot take: a pixel format FFmpeg does not know (a file
// cut before its first frame leaves the stream's format unknown) or one the scaler cannot read,
// and an empty frame size. libswscale would abort the process on the first.
MediaResult<void> check_video_codec(const AVCodecContext* codec);
// The display matrix rotation, rounded half away from zero and saturated (NaN gives 0).
std::optional<int32_t> stream_rotation(const AVStream* stream);
double container_duration(const AVFormatContext* input);
int32_t saturate_i32(double v);

// One attempt to take a frame out of a codec.
struct Skipped {};
struct Drained {};
struct NeedsInput {};
template <class S>
using Receive = std::variant<S, Skipped, Drained, NeedsInput>;

// Takes one frame out of the codec into `frame`: nothing when it is there and lies at or after
// the target, else the outcome that ends the attempt. `kind` ("video", "audio") names the
// stream in the errors.
MediaResult<std::optional<Receive<std::monostate>>> receive_decoded(AVCodecContext* codec, AVFrame* frame,
                                                                    AVRational time_base, double target,
                                                                    std::string_view kind);
template <class S>
Receive<S> outcome_as(const Receive<std::monostate>& r) {
  if (std::holds_alternative<Skipped>(r)) return Skipped{};
  if (std::holds_alternative<Drained>(r)) return Drained{};
  return NeedsInput{};
}

// The audio part of the FFmpeg decoder.
class FFmpegAudioStream {
 public:
  static MediaResult<std::optional<std::unique_ptr<FFmpegAudioStream>>> create(AVFormatContext* input,
                                                                              sample::AudioChannelLayout layout,
                                                                              uint32_t rate);
  ~FFmpegAudioStream();
  MediaResult<Receive<sample::AudioSamplePtr>> receive(double target);
  void reset_timing() {
    next_time_.reset();
    delay_ = 0;
  }
  void diagnostics() const;
  int stream_index() const { return stream_index_; }
  AVCodecContext* codec() const { return codec_.get(); }

 private:
  std::optional<int64_t> next_time_;
  ::SwrContext* resampler_ = nullptr;
  AVChannelLayout out_layout_{};
  uint32_t out_rate_ = 0;
  uint32_t in_rate_ = 0;
  int stream_index_ = -1;
  AVRational time_base_{0, 1};
  CodecPtr codec_;
  int64_t delay_ = 0;
};

}  // namespace ostrel::decode::detail

namespace ostrel::decode::detail {
struct PacketHolder {
  AVPacket* p = av_packet_alloc();
  ~PacketHolder() { av_packet_free(&p); }
  AVPacket* get() const { return p; }
  AVPacket* operator->() const { return p; }
};
}  // namespace ostrel::decode::detail
