extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <limits>

#include "ffmpeg_common.hpp"
#include "memory_input.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::decode {

namespace {

using namespace detail;
constexpr std::string_view kFfmpegTarget = "ostrel_decode::ffmpeg";
constexpr std::string_view kVideoTarget = "ostrel_decode::ffmpeg::video";
// Room after an RGBA frame's last row for the scaler's vector writes.
constexpr size_t kRowOverrun = 128;

uint32_t clamp_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

// A scaled RGBA frame; the sample owns it.
class FFmpegVideoSample final : public sample::VideoSample {
 public:
  FFmpegVideoSample(sample_ffmpeg::FramePtr frame, time::Time time, int32_t rotation)
      : frame_(std::move(frame)), time_(time), rotation_(rotation) {}
  uint32_t width() const override { return uint32_t(frame_->width); }
  uint32_t height() const override { return uint32_t(frame_->height); }
  time::Time time() const override { return time_; }
  int32_t rotation() const override { return rotation_; }
  sample::VideoSampleLock lock() const override {
    const size_t size = size_t(frame_->linesize[0]) * size_t(frame_->height);
    return {sample::VideoPixelFormat::RGBA, {{{frame_->data[0], size}, uint32_t(frame_->linesize[0])}}, nullptr};
  }

 private:
  sample_ffmpeg::FramePtr frame_;
  time::Time time_;
  int32_t rotation_;
};

struct FFmpegVideoStream {
  std::optional<int32_t> rotation;
  SwsContext* scaler = nullptr;
  int in_width = 0, in_height = 0;
  AVPixelFormat in_format = AV_PIX_FMT_NONE;
  int out_width = 0, out_height = 0;
  int stream_index = -1;
  AVRational time_base{0, 1};
  CodecPtr codec;
  std::shared_ptr<shared_pool::SharedPoolProducer> pool;

  // The buffers of the RGBA frames: a buffer comes back when the last sample over it is
  // dropped, so a frame's 8 MB (at 1080p) are not mapped and faulted in afresh each time.
  AVBufferPool* buffers = nullptr;
  int out_linesize = 0;

  ~FFmpegVideoStream() {
    sws_freeContext(scaler);
    av_buffer_pool_uninit(&buffers);  // freed once the last frame handed out lets go
  }

  MediaResult<Receive<sample::VideoSamplePtr>> receive(double target) {
    sample_ffmpeg::FramePtr frame(av_frame_alloc());
    auto got = receive_decoded(codec.get(), frame.get(), time_base, target, "video");
    if (!got) return std::unexpected(got.error());
    if (*got) return outcome_as<sample::VideoSamplePtr>(**got);
    const AVRational tb = time_base;
    if (frame->format != in_format || frame->width != in_width || frame->height != in_height) {
      return sample::media_fail("Video frame size or format changed within the stream");
    }
    sample_ffmpeg::FramePtr rgba(av_frame_alloc());
    rgba->format = AV_PIX_FMT_RGBA;
    rgba->width = out_width;
    rgba->height = out_height;
    rgba->buf[0] = av_buffer_pool_get(buffers);
    if (!rgba->buf[0]) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    rgba->data[0] = rgba->buf[0]->data;
    rgba->linesize[0] = out_linesize;
    // The scaler's slice threads each convert a band of rows, as one thread would.
    if (int e = sws_scale_frame(scaler, rgba.get(), frame.get()); e < 0) return std::unexpected(ffmpeg_error(e));
    sample::VideoSamplePtr out = std::make_shared<FFmpegVideoSample>(
        std::move(rgba), time::Time{frame->pts * tb.num, tb.den}, rotation.value_or(0));
    if (pool) {
      auto shared = sample::video_sample_to_shared(std::move(out), pool);
      if (!shared) return std::unexpected(shared.error());
      out = std::move(*shared);
    }
    return out;
  }
};

class FFmpegDecoder final : public Decoder {
 public:
  InputPtr input;
  std::optional<int> video_index, audio_index;
  std::unique_ptr<FFmpegAudioStream> audio;
  std::filesystem::path path;
  std::optional<sample_metadata_codec::MetadataDecoder> metadata;
  std::unique_ptr<FFmpegVideoStream> video;
  double duration_ = 0.0;
  double target = 0.0;

  MediaResult<void> seek(double seconds) override {
    if (seconds < 0) {
      log::warn(kFfmpegTarget, "Time must be at least 0 for FFmpeg decoding, received {}", seconds);
      seconds = 0.0;
    }
    const double us = seconds * 1000000.0;
    int64_t ts = 0;
    if (std::isnan(us)) {
      ts = 0;
    } else if (us >= 9.2e18) {
      ts = std::numeric_limits<int64_t>::max();
    } else {
      ts = int64_t(us);
    }
    if (int r = avformat_seek_file(input.get(), -1, ts - 100, ts, ts, 0); r < 0) {
      return std::unexpected(ffmpeg_error(r));
    }
    target = seconds;
    av_packet_unref(pending_.get());
    has_pending_ = false;
    if (video) avcodec_flush_buffers(video->codec.get());
    if (audio) {
      avcodec_flush_buffers(audio->codec());
      audio->reset_timing();
    }
    return {};
  }

  MediaResult<std::optional<DecodedSample>> next_sample() override {
    using Out = std::optional<DecodedSample>;
    detail::PacketHolder packet;
    while (true) {
      // A packet a codec refused while its output was full goes again before the next read.
      const int read = has_pending_ ? take_pending(packet.get()) : av_read_frame(input.get(), packet.get());
      if (read < 0 && read != AVERROR_EOF) return std::unexpected(ffmpeg_error(read));
      if (read == AVERROR_EOF) {
        // A codec that still holds output answers the end of input with EAGAIN: its frames
        // are taken below and the next call sends the end again.
        if (video) {
          const int r = avcodec_send_packet(video->codec.get(), nullptr);
          if (r < 0 && r != AVERROR_EOF && r != AVERROR(EAGAIN)) {
            return std::unexpected(ffmpeg_error("Failed to send EOF to video decoder.", r));
          }
        }
        if (audio) {
          const int r = avcodec_send_packet(audio->codec(), nullptr);
          if (r < 0 && r != AVERROR_EOF && r != AVERROR(EAGAIN)) {
            return std::unexpected(ffmpeg_error("Failed to send EOF to audio decoder.", r));
          }
        }
      } else if (video && packet->stream_index == video->stream_index) {
        const int r = send_or_keep(video->codec.get(), packet.get());
        if (r < 0) return std::unexpected(ffmpeg_error("Failed to send packet to video decoder.", r));
        if (r == kKept) {
          // The codec's output is full (frame threads hold finished frames): take one out.
          auto v = receive_video();
          if (!v) return std::unexpected(v.error());
          if (auto* s = std::get_if<sample::VideoSamplePtr>(&*v)) return Out(DecodedSample(std::move(*s)));
          // Needs input: the receive took the codec's waiting packet in, so the kept one goes now.
          if (!std::holds_alternative<Drained>(*v)) continue;
          return sample::media_fail("The video decoder ended while a packet waited to be sent");
        }
      } else if (audio && packet->stream_index == audio->stream_index()) {
        const int r = send_or_keep(audio->codec(), packet.get());
        if (r < 0) return std::unexpected(ffmpeg_error("Failed to send packet to audio decoder.", r));
        auto got = audio->receive(target);
        if (!got) return std::unexpected(got.error());
        if (auto* s = std::get_if<sample::AudioSamplePtr>(&*got)) return Out(DecodedSample(std::move(*s)));
        if (r == kKept) {
          if (!std::holds_alternative<Drained>(*got)) continue;
          return sample::media_fail("The audio decoder ended while a packet waited to be sent");
        }
        if (!std::holds_alternative<Drained>(*got)) continue;
        if (!video) return Out();
        auto v = receive_video();
        if (!v) return std::unexpected(v.error());
        if (auto* s = std::get_if<sample::VideoSamplePtr>(&*v)) return Out(DecodedSample(std::move(*s)));
        if (std::holds_alternative<Drained>(*v)) return Out();
        continue;
      } else {
        av_packet_unref(packet.get());
        continue;
      }
      // Receive after a video packet or at the end of input.
      if (video) {
        auto v = receive_video();
        if (!v) return std::unexpected(v.error());
        if (auto* s = std::get_if<sample::VideoSamplePtr>(&*v)) return Out(DecodedSample(std::move(*s)));
        if (!std::holds_alternative<Drained>(*v)) continue;
      }
      if (!audio) return Out();
      auto a = audio->receive(target);
      if (!a) return std::unexpected(a.error());
      if (auto* s = std::get_if<sample::AudioSamplePtr>(&*a)) return Out(DecodedSample(std::move(*s)));
      if (std::holds_alternative<Drained>(*a)) return Out();
    }
  }

  MediaResult<double> duration() const override { return duration_; }

  void log_diagnostics() const override {
    log::info(kFfmpegTarget, "Decoder diagnostics:");
    log::info(kFfmpegTarget, " - Input file: {}", path.string());
    log::info(kFfmpegTarget, " - Duration: {} seconds", duration_);
    if (video) {
      log::info(kVideoTarget, " - Video diagnostics:");
      log::info(kVideoTarget, "  - Stream index: {}", video->stream_index);
    }
    if (audio) audio->diagnostics();
  }

 private:
  // send_or_keep's answer when the codec refused the packet for now and it was kept.
  static constexpr int kKept = 1;
  // The packet refused with EAGAIN, sent again at the next turn; empty when there is none.
  detail::PacketHolder pending_;
  bool has_pending_ = false;

  int take_pending(AVPacket* packet) {
    av_packet_move_ref(packet, pending_.get());
    has_pending_ = false;
    return 0;
  }
  // Sends a packet and releases it; a packet refused with EAGAIN (the codec's output is full)
  // is kept to be sent again once a frame has been taken out, with kKept as the answer.
  int send_or_keep(AVCodecContext* codec, AVPacket* packet) {
    const int r = avcodec_send_packet(codec, packet);
    if (r == AVERROR(EAGAIN)) {
      av_packet_move_ref(pending_.get(), packet);
      has_pending_ = true;
      return kKept;
    }
    av_packet_unref(packet);
    return r < 0 ? r : 0;
  }

  MediaResult<Receive<sample::VideoSamplePtr>> receive_video() {
    auto v = video->receive(target);
    if (!v) return v;
    if (auto* s = std::get_if<sample::VideoSamplePtr>(&*v); s && metadata) {
      *s = apply_content_bounds(*metadata, std::move(*s), uint32_t(video->codec->width));
    }
    return v;
  }
};

// The bilinear scaler to RGBA. Where both widths are multiples of 16 pixels it runs on four
// slice threads: the conversion of a 1080p frame takes about 4 ms on one thread, which on the
// calling thread alone set the pace of a decoder whose frame threads have free cores (that thread
// carried 1.8 times the work of each frame thread); four bands keep it under 1 ms with few
// threads to wake per frame, and on a busy machine few to wait for. Other widths convert on one thread: this libswscale's vector code writes a
// row's last pixels in whole groups of 8, past the row's end into the start of the next one, which
// a thread converting the band below may already have written.
SwsContext* make_scaler(int width, int height, AVPixelFormat format, int out_width, int out_height) {
  const int threads = width % 16 == 0 && out_width % 16 == 0 ? 4 : 1;
  SwsContext* c = sws_alloc_context();
  if (!c) return nullptr;
  const bool set = av_opt_set_int(c, "srcw", width, 0) >= 0 && av_opt_set_int(c, "srch", height, 0) >= 0 &&
                   av_opt_set_int(c, "src_format", format, 0) >= 0 && av_opt_set_int(c, "dstw", out_width, 0) >= 0 &&
                   av_opt_set_int(c, "dsth", out_height, 0) >= 0 &&
                   av_opt_set_int(c, "dst_format", AV_PIX_FMT_RGBA, 0) >= 0 &&
                   av_opt_set_int(c, "sws_flags", SWS_BILINEAR, 0) >= 0 && av_opt_set_int(c, "threads", threads, 0) >= 0;
  if (!set || sws_init_context(c, nullptr, nullptr) < 0) {
    sws_freeContext(c);
    return nullptr;
  }
  return c;
}

// The decoder over an opened input; the companion metadata is read for a file's path.
MediaResult<DecoderPtr> decoder_over(InputPtr input, const DecoderOptions& options, bool from_file) {
  auto decoder = std::make_unique<FFmpegDecoder>();
  decoder->input = std::move(input);
  decoder->path = options.path;
  AVFormatContext* in = decoder->input.get();
  if (options.streams != DecodeStreams::Audio) {
    if (auto index = choose_stream(in, AVMEDIA_TYPE_VIDEO)) {
      const auto& accepted = options.video.accepted_formats;
      if (std::find(accepted.begin(), accepted.end(), sample::VideoPixelFormat::RGBA) == accepted.end()) {
        return sample::media_fail("Unsupported video format: this decoder supports only RGBA");
      }
      const int threads = options.video.threading == DecodeThreading::Slice ? FF_THREAD_SLICE : FF_THREAD_FRAME;
      uint32_t count = std::min<uint32_t>(options.video.threads.value_or(0), 64);
      const auto* parameters = in->streams[*index]->codecpar;
      if (count > 0 && options.video.pixels_per_thread.value_or(0) > 0 && parameters->width > 0 &&
          parameters->height > 0) {
        const uint64_t pixels = uint64_t(parameters->width) * uint64_t(parameters->height);
        const uint64_t per = *options.video.pixels_per_thread;
        count = uint32_t(std::clamp<uint64_t>((pixels + per - 1) / per, 1, count));
      }
      auto codec = open_codec(in, *index, AVMEDIA_TYPE_VIDEO, threads, int(count));
      if (!codec) return std::unexpected(codec.error());
      const AVCodecContext* c = codec->get();
      if (auto checked = check_video_codec(c); !checked) return std::unexpected(checked.error());
      auto v = std::make_unique<FFmpegVideoStream>();
      float s = 1.0f;
      if (options.video.max_dimension) {
        s = std::max(float(std::max(c->width, c->height)) / float(*options.video.max_dimension), 1.0f);
      }
      v->in_width = c->width;
      v->in_height = c->height;
      v->in_format = c->pix_fmt;
      v->out_width = int(clamp_u32(float(c->width) / s));
      v->out_height = int(clamp_u32(float(c->height) / s));
      if (v->out_width <= 0 || v->out_height <= 0) {
        return sample::media_fail("Video frames would be scaled to nothing (" + std::to_string(v->out_width) + "x" +
                                  std::to_string(v->out_height) + ")");
      }
      v->scaler = make_scaler(c->width, c->height, c->pix_fmt, v->out_width, v->out_height);
      if (!v->scaler) return sample::media_fail("Could not create the video scaler");
      // Rows aligned to 32 bytes.
      v->out_linesize = FFALIGN(v->out_width * 4, 32);
      // The vector code may write a little past the last row, as into the buffers FFmpeg allocates.
      v->buffers = av_buffer_pool_init(size_t(v->out_linesize) * size_t(v->out_height) + kRowOverrun, nullptr);
      if (!v->buffers) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
      v->rotation = stream_rotation(in->streams[*index]);
      v->stream_index = *index;
      v->time_base = frame_time_base(in->streams[*index]);
      v->codec = std::move(*codec);
      v->pool = options.shared_pool;
      decoder->video_index = *index;
      decoder->video = std::move(v);
    }
  }
  if (options.streams != DecodeStreams::Video) {
    auto a = FFmpegAudioStream::create(in, options.audio_channels, options.audio_sample_rate);
    if (!a) return std::unexpected(a.error());
    if (*a) {
      decoder->audio_index = (**a)->stream_index();
      decoder->audio = std::move(**a);
    }
  }
  if (from_file) decoder->metadata = decoder_metadata_open(options.path);
  decoder->duration_ = container_duration(in);
  return DecoderPtr(std::move(decoder));
}

}  // namespace

MediaResult<DecoderPtr> ffmpeg_decoder_new(DecoderOptions options) {
  std::error_code ec;
  const auto status = std::filesystem::status(options.path, ec);
  if (ec || !std::filesystem::exists(status)) return sample::media_fail("Input file does not exist");
  log::info(kFfmpegTarget, "Using FFmpegDecoder for asset: {}", options.path.string());
  auto input = open_input(options.path);
  if (!input) return std::unexpected(input.error());
  return decoder_over(std::move(*input), options, true);
}

MediaResult<DecoderPtr> detail::ffmpeg_decoder_from_memory(std::span<const uint8_t> bytes, DecoderOptions options) {
  auto input = open_memory_input(bytes);
  if (!input) return std::unexpected(input.error());
  return decoder_over(std::move(*input), options, false);
}

MediaResult<double> ffmpeg_media_duration(const std::filesystem::path& path) {
  auto input = open_input(path);
  if (!input) return std::unexpected(input.error());
  return container_duration(input->get());
}

}  // namespace ostrel::decode
