#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/opt.h>
}

#include "ffmpeg_internal.hpp"
#include "yuv420_conversion.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::encode {

int64_t video_bit_rate(uint32_t width, uint32_t height, uint8_t quality) {
  const uint32_t m = std::max(width, height);
  const int64_t q = quality;
  if (m <= 720) return 5000000 * (1 + q);
  if (m <= 1080) return 10000000 * (1 + q);
  return 20000000 + 30000000 * q;
}

namespace detail {

namespace {

constexpr std::string_view kVideoTarget = "ostrel_encode::ffmpeg::video";
constexpr AVRational kCodecTimeBase{1, kVideoStepsPerSecond};
// The longest duration a packet is given (1/30 s in the codec's time base). A packet's duration
// is the time since the frame before it; a screen that stays still delivers no frames, so after
// a still spell that time can be seconds, which as the last packet's duration would stretch the
// file that long past its last frame.
constexpr int64_t kMaxPacketDuration = 4;
// Keyframes of a live capture: a fragment of a fragmented file ends at each one. At most 30
// frames apart, and at most a second of media time apart: a still screen delivers few frames,
// and a take cut short must still find its first fragment on disk after about a second.
constexpr int kRealtimeKeyframeInterval = 30;
constexpr int64_t kRealtimeKeyframeSpacing = kCodecTimeBase.den;  // 1 s in the codec's time base
// The threads that convert a frame to the encoder's format, each a band of rows. The encoder
// keeps the other cores busy; conversion on the calling thread alone holds it back.
constexpr int kMaxConversionThreads = 4;
// Frames smaller than this many rows per thread are converted on fewer threads.
constexpr int kMinRowsPerConversionThread = 128;
// Converted pictures kept for reuse: one being converted, one the codec may still hold, one spare.
constexpr size_t kMaxSparePictures = 3;

struct HeldSample {
  sample::VideoSamplePtr sample;
  sample::VideoSampleLock lock;
};

void release_held_sample(void* opaque, uint8_t*) { delete static_cast<HeldSample*>(opaque); }

// The slice threads of a live capture's encoder (libx264 with zerolatency encodes each frame in
// slices on that many threads before it returns). A frame is done when its slowest slice is: on
// a busy machine a thread per core leaves every frame waiting for a thread that was not
// scheduled, and the recording fell far behind the capture; six slices encode a
// 1080p frame well within a 60 fps frame's time.
constexpr int kMaxRealtimeEncodeThreads = 6;

int realtime_encode_threads() {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(cores, kMaxRealtimeEncodeThreads);
}

int conversion_thread_count(int height) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(std::min(cores / 2, height / kMinRowsPerConversionThread), 1, kMaxConversionThreads);
}

std::string_view av_format_name(AVPixelFormat f) {
  switch (f) {
    case AV_PIX_FMT_BGRA: return "BGRA";
    case AV_PIX_FMT_RGBA: return "RGBA";
    case AV_PIX_FMT_NV12: return "NV12";
    case AV_PIX_FMT_YUV420P: return "YUV420P";
    default: return "unknown";
  }
}

}  // namespace

MediaResult<sample_ffmpeg::FramePtr> video_sample_to_held_frame(sample::VideoSamplePtr sample) {
  auto held = std::make_unique<HeldSample>(HeldSample{sample, sample->lock()});
  const auto& planes = held->lock.planes;
  if (planes.empty()) return sample::media_fail("Video sample has no planes");
  if (planes.size() > AV_NUM_DATA_POINTERS) return sample::media_fail("Video sample has more than 8 planes");
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  for (size_t i = 0; i < planes.size(); ++i) {
    frame->data[i] = const_cast<uint8_t*>(planes[i].data.data());
    frame->linesize[i] = int(planes[i].bytes_per_row);
  }
  frame->width = int(sample->width());
  frame->height = int(sample->height());
  frame->format = sample_ffmpeg::av_pixel_format(held->lock.format);
  uint8_t* first = frame->data[0];
  const size_t size = planes[0].data.size();
  frame->buf[0] = av_buffer_create(first, size, release_held_sample, held.get(), AV_BUFFER_FLAG_READONLY);
  if (!frame->buf[0]) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  held.release();  // now owned by the buffer
  return frame;
}

MediaResult<void> write_packet(AVFormatContext* output, AVPacket* packet) {
  if (packet->size == 0) return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
  const int r = av_interleaved_write_frame(output, packet);
  if (r != 0 && r != 1) return std::unexpected(ffmpeg_error(r));
  return {};
}

MediaResult<std::unique_ptr<VideoEncoder>> VideoEncoder::open(AVFormatContext* output,
                                                              const VideoEncoderConfig& config) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) return sample::media_fail("Could not find codec for format H264");
  if (!av_codec_is_encoder(codec)) return std::unexpected(ffmpeg_error(AVERROR_ENCODER_NOT_FOUND));
  auto enc = std::unique_ptr<VideoEncoder>(new VideoEncoder());
  enc->config_ = config;
  enc->codec_.reset(avcodec_alloc_context3(codec));
  if (!enc->codec_) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  AVCodecContext* c = enc->codec_.get();
  if (config.width % 2 || config.height % 2) {
    log::warn(kVideoTarget, "using adjusted width and height for window, this might result in artifacts");
  }
  c->width = int(config.width + config.width % 2);
  c->height = int(config.height + config.height % 2);
  c->pix_fmt = config.pixel_format == sample::VideoPixelFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  c->bit_rate = video_bit_rate(config.width, config.height, config.quality);
  c->time_base = kCodecTimeBase;
  // libx264 picks its thread count from the cores (FFmpeg's default of one thread would bind it);
  // a live capture sets it (see realtime_encode_threads).
  c->thread_count = config.realtime ? realtime_encode_threads() : 0;
  if (config.global_header) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* codec_options = nullptr;
  if (config.realtime) {
    c->gop_size = kRealtimeKeyframeInterval;
    c->max_b_frames = 0;
    // Options of the H.264 encoder FFmpeg picks (libx264); another encoder leaves them unused.
    av_dict_set(&codec_options, "preset", "veryfast", 0);
    av_dict_set(&codec_options, "tune", "zerolatency", 0);
    // A keyframe asked for (by media time, below) is an IDR picture, where a fragment may start.
    av_dict_set(&codec_options, "forced-idr", "1", 0);
  }
  const int opened = avcodec_open2(c, codec, &codec_options);
  av_dict_free(&codec_options);
  if (opened < 0) return std::unexpected(ffmpeg_error(opened));

  const AVPixelFormat source = sample_ffmpeg::av_pixel_format(config.pixel_format);
  const bool size_differs = int(config.width) != c->width || int(config.height) != c->height;
  if (source != c->pix_fmt || size_differs) {
    log::warn(kVideoTarget, "Encoding requires explicit conversion, this will require more resources:");
    if (size_differs) {
      log::warn(kVideoTarget, " - width and height are different from the encoder's ({}x{}) vs target ({}x{})",
                config.width, config.height, c->width, c->height);
    }
    if (source != c->pix_fmt) {
      log::warn(kVideoTarget, " - pixel format is different from the encoder's (source={}, target={})",
                av_format_name(source), av_format_name(c->pix_fmt));
    }
    // RGBA or BGRA at the encoder's size converts in one vector pass on the conversion thread
    // (the same bytes as libswscale's); other pictures go through libswscale, which converts
    // the frame in bands of rows on its own threads (sws_scale_frame).
    const bool packed = source == AV_PIX_FMT_RGBA || source == AV_PIX_FMT_BGRA;
    if (packed && !size_differs && c->pix_fmt == AV_PIX_FMT_YUV420P &&
        yuv420_conversion_fits(c->width, c->height)) {
      try {
        enc->conversion_ = std::make_unique<FrameConversion>(nullptr);
      } catch (const std::system_error& e) {
        return sample::media_fail(std::string("Could not start the frame conversion thread: ") + e.what());
      }
    } else if (auto made = enc->make_scaler(source); !made) {
      return std::unexpected(made.error());
    }
  }
  AVStream* stream = avformat_new_stream(output, nullptr);
  if (!stream) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  if (int r = avcodec_parameters_from_context(stream->codecpar, c); r < 0) return std::unexpected(ffmpeg_error(r));
  stream->time_base = kCodecTimeBase;
  enc->stats_timer_ = std::chrono::steady_clock::now();
  return enc;
}

MediaResult<void> VideoEncoder::make_scaler(AVPixelFormat source) {
  const AVCodecContext* c = codec_.get();
  scaler_.reset(sws_alloc_context());
  if (!scaler_) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  SwsContext* sws = scaler_.get();
  conversion_threads_ = conversion_thread_count(c->height);
  av_opt_set_int(sws, "srcw", int(config_.width), 0);
  av_opt_set_int(sws, "srch", int(config_.height), 0);
  av_opt_set_int(sws, "src_format", source, 0);
  av_opt_set_int(sws, "dstw", c->width, 0);
  av_opt_set_int(sws, "dsth", c->height, 0);
  av_opt_set_int(sws, "dst_format", c->pix_fmt, 0);
  av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
  av_opt_set_int(sws, "threads", conversion_threads_, 0);
  if (int r = sws_init_context(sws, nullptr, nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  try {
    conversion_ = std::make_unique<FrameConversion>(sws);
  } catch (const std::system_error& e) {
    return sample::media_fail(std::string("Could not start the frame conversion thread: ") + e.what());
  }
  return {};
}

FrameConversion::FrameConversion(SwsContext* scaler) : scaler_(scaler) {
  thread_ = std::thread([this] { run(); });
}

FrameConversion::~FrameConversion() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FrameConversion::start(sample_ffmpeg::FramePtr source, sample_ffmpeg::FramePtr target) {
  {
    std::lock_guard lock(mutex_);
    job_.emplace(Done{std::move(source), std::move(target), 0});
    converted_ = false;
  }
  busy_ = true;
  changed_.notify_all();
}

FrameConversion::Done FrameConversion::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return converted_; });
  Done out = std::move(*job_);
  job_.reset();
  converted_ = false;
  busy_ = false;
  return out;
}

void FrameConversion::run() {
  log::set_thread_name("frame-conversion");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || (job_ && !converted_); });
    // A job in flight is finished before the thread ends: its frames are freed with this object.
    if (!job_ || converted_) return;
    AVFrame* target = job_->target.get();
    const AVFrame* source = job_->source.get();
    lock.unlock();
    const int status = scaler_ ? sws_scale_frame(scaler_, target, source) : convert_packed(target, source);
    lock.lock();
    job_->status = status;
    converted_ = true;
    changed_.notify_all();
  }
}

int FrameConversion::convert_packed(AVFrame* target, const AVFrame* source) {
  if (source->width != target->width || source->height != target->height ||
      (source->format != AV_PIX_FMT_RGBA && source->format != AV_PIX_FMT_BGRA) ||
      target->format != AV_PIX_FMT_YUV420P || !yuv420_conversion_fits(target->width, target->height)) {
    return AVERROR(EINVAL);
  }
  const PackedPicture from{source->data[0], source->linesize[0], source->format == AV_PIX_FMT_BGRA};
  const PlanarPicture to{target->data[0],     target->data[1],     target->data[2],
                         target->linesize[0], target->linesize[1], target->linesize[2]};
  convert_to_yuv420(from, to, target->width, target->height);
  return 0;
}

MediaResult<sample_ffmpeg::FramePtr> VideoEncoder::conversion_target() {
  // A picture the codec still references (libx264 copies a picture in when it takes it, but
  // another encoder may keep it) is never written to: it stays spare until it is let go of.
  for (auto it = spare_pictures_.begin(); it != spare_pictures_.end(); ++it) {
    if (av_frame_is_writable(it->get())) {
      sample_ffmpeg::FramePtr picture = std::move(*it);
      spare_pictures_.erase(it);
      return picture;
    }
  }
  sample_ffmpeg::FramePtr picture(av_frame_alloc());
  if (!picture) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  picture->format = codec_->pix_fmt;
  picture->width = codec_->width;
  picture->height = codec_->height;
  if (int r = av_frame_get_buffer(picture.get(), 32); r < 0) {
    return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", r));
  }
  return picture;
}

void VideoEncoder::recycle(sample_ffmpeg::FramePtr picture) {
  // The oldest spare goes first (its buffer lives on for as long as the codec holds it).
  if (spare_pictures_.size() >= kMaxSparePictures) spare_pictures_.erase(spare_pictures_.begin());
  spare_pictures_.push_back(std::move(picture));
}

MediaResult<void> VideoEncoder::write(AVFormatContext* output, sample::VideoSamplePtr sample) {
  total_ += 1;
  const auto now = std::chrono::steady_clock::now();
  if (now - stats_timer_ >= std::chrono::seconds(2)) {
    log::info(kVideoTarget, "Video Encoder Stats: total_frames={}, skipped_frames={}, compensated_frames={}", total_,
              skipped_, compensated_);
    stats_timer_ = now;
  }
  const auto t = sample->time();
  if (t.timescale != config_.input_time_base.den) {
    return sample::media_fail("Video sample timescale " + std::to_string(t.timescale) +
                              " differs from the output's " + std::to_string(config_.input_time_base.den));
  }
  auto wrapped = video_sample_to_held_frame(std::move(sample));
  if (!wrapped) return std::unexpected(wrapped.error());
  sample_ffmpeg::FramePtr frame = std::move(*wrapped);
  if (conversion_ && (frame->width != int(config_.width) || frame->height != int(config_.height) ||
                  frame->format != sample_ffmpeg::av_pixel_format(config_.pixel_format))) {
    return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", AVERROR_INVALIDDATA));
  }
  const int64_t d = t.value - config_.start.value;
  int64_t pts = av_rescale_q(d, config_.input_time_base, kCodecTimeBase);
  if (pts > last_pts_) {
    compensating_ = false;
  } else if (compensating_) {
    skipped_ += 1;
    return {};
  } else {
    log::warn(kVideoTarget,
              "PTS is not monotonic, compensating (received {}, setting {}) (original {} timebase Rational({}/{}))",
              pts, last_pts_ + 1, d, config_.input_time_base.num, config_.input_time_base.den);
    compensating_ = true;
    compensated_ += 1;
    pts = last_pts_ + 1;
  }
  if (!conversion_) {
    const int64_t previous_last = last_pts_;
    last_pts_ = pts;
    auto sent = send(output, *frame, pts);
    if (!sent) last_pts_ = previous_last;
    return sent;
  }
  // This frame starts converting, and the one before it (converted meanwhile) goes to the codec
  // while it does.
  auto target = conversion_target();
  if (!target) return std::unexpected(target.error());
  std::optional<FrameConversion::Done> previous;
  const int64_t previous_pts = converting_pts_;
  if (conversion_->busy()) previous = conversion_->take();
  conversion_->start(std::move(frame), std::move(*target));
  converting_pts_ = pts;
  last_pts_ = pts;
  if (!previous) return {};
  // The source sample goes back to its pool from this thread, as without the conversion thread.
  previous->source.reset();
  if (previous->status < 0) {
    return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", previous->status));
  }
  auto sent = send(output, *previous->target, previous_pts);
  recycle(std::move(previous->target));
  return sent;
}

MediaResult<void> VideoEncoder::send(AVFormatContext* output, const AVFrame& picture, int64_t pts) {
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  if (int r = av_frame_ref(frame.get(), &picture); r < 0) return std::unexpected(ffmpeg_error(r));
  frame->pts = pts;
  frame->time_base = kCodecTimeBase;
  const bool force_key = config_.realtime && (!last_key_pts_ || pts - *last_key_pts_ >= kRealtimeKeyframeSpacing);
  frame->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (int r = avcodec_send_frame(codec_.get(), frame.get()); r < 0) return std::unexpected(ffmpeg_error(r));
  // Packets that come without a duration get the time since the frame sent before.
  if (last_sent_pts_ >= 0) frame_interval_ = std::min(pts - last_sent_pts_, kMaxPacketDuration);
  last_sent_pts_ = pts;
  if (force_key) last_key_pts_ = pts;
  return drain(output);
}

MediaResult<void> VideoEncoder::send_pending(AVFormatContext* output) {
  if (!conversion_ || !conversion_->busy()) return {};
  FrameConversion::Done last = conversion_->take();
  last.source.reset();
  if (last.status < 0) return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", last.status));
  auto sent = send(output, *last.target, converting_pts_);
  recycle(std::move(last.target));
  return sent;
}

MediaResult<void> VideoEncoder::send_end(AVFormatContext* output) {
  if (auto r = send_pending(output); !r) return r;
  if (int r = avcodec_send_frame(codec_.get(), nullptr); r < 0) return std::unexpected(ffmpeg_error(r));
  return {};
}

MediaResult<void> VideoEncoder::drain(AVFormatContext* output) {
  PacketPtr packet(av_packet_alloc());
  while (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
    if (!stream_time_base_) {
      av_packet_unref(packet.get());
      return sample::media_fail("Could not get time base from stream, did you recalibrate it?");
    }
    if ((packet->flags & AV_PKT_FLAG_KEY) && packet->pts != AV_NOPTS_VALUE &&
        (!last_key_pts_ || packet->pts > *last_key_pts_)) {
      last_key_pts_ = packet->pts;
    }
    packet->stream_index = config_.stream_index;
    if (packet->duration == 0) packet->duration = frame_interval_;
    av_packet_rescale_ts(packet.get(), kCodecTimeBase, *stream_time_base_);
    auto written = write_packet(output, packet.get());
    av_packet_unref(packet.get());
    if (!written) return written;
  }
  return {};
}

}  // namespace detail
}  // namespace ostrel::encode
