#pragma once
// The FFmpeg encoders of one output: the H.264 video track and the AAC / PCM / ALAC audio track.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ostrel/encode/audio_padder.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/sample_ffmpeg/frames.hpp"

namespace ostrel::encode::detail {

using sample::MediaError;
using sample_ffmpeg::ffmpeg_error;

struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
struct SwsFree {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrFree {
  void operator()(SwrContext* c) const { swr_free(&c); }
};
struct GraphFree {
  void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct VideoEncoderConfig {
  time::Time start;
  AVRational input_time_base{0, 1};
  int stream_index = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  sample::VideoPixelFormat pixel_format = sample::VideoPixelFormat::NV12;
  uint8_t quality = 2;
  bool global_header = false;
  bool realtime = false;
};

// Holds a video sample (and the lock its planes borrow from) for as long as FFmpeg references
// the frame made from it: the scaler and the encoder then take the pixels without copying them
// (FFmpeg copies a frame that has no buffer references whenever it keeps one).
MediaResult<sample_ffmpeg::FramePtr> video_sample_to_held_frame(sample::VideoSamplePtr sample);

class VideoEncoder {
 public:
  static MediaResult<std::unique_ptr<VideoEncoder>> open(AVFormatContext* output, const VideoEncoderConfig& config);
  MediaResult<void> write(AVFormatContext* output, sample::VideoSamplePtr sample);
  MediaResult<void> send_end();
  MediaResult<void> drain(AVFormatContext* output);
  void set_stream_time_base(AVRational tb) { stream_time_base_ = tb; }
  const VideoEncoderConfig& config() const { return config_; }
  AVCodecContext* codec() const { return codec_.get(); }
  uint64_t total_frames() const { return total_; }
  uint64_t skipped_frames() const { return skipped_; }
  uint64_t compensated_frames() const { return compensated_; }
  // How many threads convert each frame before the encoder (1 when no conversion is needed).
  int conversion_threads() const { return conversion_threads_; }

 private:
  MediaResult<sample_ffmpeg::FramePtr> convert(const AVFrame& source);

  std::chrono::steady_clock::time_point stats_timer_;
  VideoEncoderConfig config_;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
  int conversion_threads_ = 1;
  // The converted picture, reused for the next frame once the encoder has let go of it.
  sample_ffmpeg::FramePtr converted_;
  CodecContextPtr codec_;
  int64_t last_pts_ = -1;
  // The last interval between frames, in 1/120 s: the duration given to packets that come
  // without one, so that the MP4 muxer keeps the last frame inside the track.
  int64_t frame_interval_ = 1;
  uint64_t total_ = 0, skipped_ = 0, compensated_ = 0;
  std::optional<AVRational> stream_time_base_;
  bool compensating_ = false;
  // The PTS of the last keyframe (from the encoder's packets, or forced here).
  std::optional<int64_t> last_key_pts_;
};

struct AudioEncoderConfig {
  time::Time start;
  AVRational input_time_base{0, 1};
  int stream_index = 0;
  uint32_t input_rate = 0, output_rate = 0;
  uint16_t input_channels = 0, output_channels = 0;
  uint8_t quality = 2;
  AudioCodec codec = AudioCodec::Aac;
  bool global_header = false;
};

class AudioEncoder {
 public:
  static MediaResult<std::unique_ptr<AudioEncoder>> open(AVFormatContext* output, const AudioEncoderConfig& config);
  MediaResult<void> read_stream_time_base(AVFormatContext* output);
  MediaResult<void> write(AVFormatContext* output, sample::AudioSamplePtr sample);
  MediaResult<void> flush(AVFormatContext* output);
  AVCodecContext* codec() const { return codec_.get(); }
  // The abuffer arguments, for the diagnostics.
  const std::string& source_args() const { return source_args_; }

 private:
  MediaResult<void> write_one(AVFormatContext* output, const sample::AudioSample& sample);
  MediaResult<void> drain_filter(AVFormatContext* output);
  MediaResult<void> write_packets(AVFormatContext* output);

  AudioPadder padder_;
  std::unique_ptr<SwrContext, SwrFree> resampler_;
  AudioEncoderConfig config_;
  AVRational stream_time_base_{1, 1};
  std::unique_ptr<AVFilterGraph, GraphFree> graph_;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  CodecContextPtr codec_;
  AVSampleFormat codec_format_ = AV_SAMPLE_FMT_FLTP;
  int64_t last_pts_ = -1;
  std::string source_args_;
};

// Writes a packet already rescaled to its stream; 0 and 1 are success.
MediaResult<void> write_packet(AVFormatContext* output, AVPacket* packet);

}  // namespace ostrel::encode::detail
