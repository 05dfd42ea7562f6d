#pragma once
// The FFmpeg encoders of one output: the H.264 video track and the AAC / PCM / ALAC audio track.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Converts one frame at a time to the encoder's format on a thread of its own, so that the
// writing thread can hand the codec the frame before meanwhile. Ownership is explicit: from
// start() until take() returns them, the source and the target belong to the conversion thread
// alone (the writing thread keeps no pointer to either); take() gives both back to the writing
// thread, which releases the source there and sends the target on.
class FrameConversion {
 public:
  struct Done {
    sample_ffmpeg::FramePtr source;
    sample_ffmpeg::FramePtr target;
    int status = 0;  // the conversion's result: negative, an AVERROR
  };

  // Converts with `scaler`; without one, RGBA or BGRA to 4:2:0 at the same size (see
  // yuv420_conversion.hpp).
  explicit FrameConversion(SwsContext* scaler);
  ~FrameConversion();
  FrameConversion(const FrameConversion&) = delete;
  FrameConversion& operator=(const FrameConversion&) = delete;

  // Starts converting `source` into `target` (a picture that nothing else references). At most
  // one conversion at a time: busy() must be false.
  void start(sample_ffmpeg::FramePtr source, sample_ffmpeg::FramePtr target);
  // Whether a conversion was started and not yet taken (asked by the writing thread only).
  bool busy() const { return busy_; }
  // Waits for the conversion started last and gives its frames back.
  Done take();

 private:
  void run();
  // 0, or a negative AVERROR for pictures that do not convert this way.
  static int convert_packed(AVFrame* target, const AVFrame* source);

  SwsContext* scaler_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The job, guarded by mutex_: set by start(), converted by the thread, emptied by take().
  std::optional<Done> job_;
  bool converted_ = false;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

class VideoEncoder {
 public:
  static MediaResult<std::unique_ptr<VideoEncoder>> open(AVFormatContext* output, const VideoEncoderConfig& config);
  // Takes a frame. A frame that needs converting is converted on the conversion thread while
  // the frame before it goes to the codec: it reaches the codec on the next write, on
  // send_pending or at the end.
  MediaResult<void> write(AVFormatContext* output, sample::VideoSamplePtr sample);
  // Waits for the frame being converted, if any, and sends it to the codec.
  MediaResult<void> send_pending(AVFormatContext* output);
  // Sends the frame still being converted, then the end of the stream.
  MediaResult<void> send_end(AVFormatContext* output);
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
  // A picture to convert into that nothing else references: a spare one the codec has let go
  // of, else a new one.
  MediaResult<sample_ffmpeg::FramePtr> conversion_target();
  // Sets up libswscale's conversion from `source` to the codec's format and size.
  MediaResult<void> make_scaler(AVPixelFormat source);
  // Keeps a picture sent to the codec for reuse once the codec has let go of it.
  void recycle(sample_ffmpeg::FramePtr picture);
  // Sends a picture to the codec at `pts` (a reference of its own carries the frame's time and
  // picture type, so the picture itself stays clean for reuse) and writes the packets out.
  MediaResult<void> send(AVFormatContext* output, const AVFrame& picture, int64_t pts);

  std::chrono::steady_clock::time_point stats_timer_;
  VideoEncoderConfig config_;
  std::unique_ptr<SwsContext, SwsFree> scaler_;
  int conversion_threads_ = 1;
  // Converted pictures sent to the codec, each reused once the codec holds no reference to it.
  std::vector<sample_ffmpeg::FramePtr> spare_pictures_;
  CodecContextPtr codec_;
  // Declared after the scaler and the pictures: destroyed first, it ends its thread before them.
  std::unique_ptr<FrameConversion> conversion_;
  // The PTS of the frame being converted.
  int64_t converting_pts_ = 0;
  int64_t last_pts_ = -1;
  // The PTS of the last frame sent to the codec (the frame being converted is not sent yet).
  int64_t last_sent_pts_ = -1;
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
