/*
 * Queues samples until each enabled track has one, because the muxer's header needs every stream
 * to be set up first. The write that completes the set opens the track encoders, writes the header
 * and replays the queues; later writes go straight to their encoder. Both tracks share one output
 * context and measure time from one start. finish() has to be called to complete the file, as
 * destruction only releases resources.
 */
#include "ostrel/encode/encoder.hpp"

#include <vector>

#include "ffmpeg_internal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/sample_metadata_codec/codec.hpp"

namespace ostrel::encode {

namespace {

using namespace detail;

// The output's start time in another track's timescale: the tracks of one output may count in
// different units (the muxer's decoded video and audio do), and each track measures its PTS
// from the same instant.
time::Time start_in(time::Time start, int32_t timescale) {
  if (start.timescale == timescale || start.timescale == 0) return {start.value, timescale};
  // A start of 90000 in 1/90000 s becomes 48000 for a track counting in 1/48000 s. A zero
  // timescale, which cannot be divided by, took the branch above.
  return {av_rescale_q(start.value, AVRational{1, start.timescale}, AVRational{1, timescale}), timescale};
}
constexpr std::string_view kEncoderTarget = "ostrel_encode";

// Owns the output context and its I/O; routes samples to the track encoders once every enabled
// track has delivered its first sample.
class FFmpegEncoder final : public Encoder {
 public:
  FFmpegEncoder(AVFormatContext* output, EncoderOptions options) : output_(output), options_(std::move(options)) {}
  // Writes no trailer. The encoders go first, then the file is closed while the context still
  // holds its handle. The flag test matches the one in create_encoder(), which opens the file only
  // for formats that need it.
  ~FFmpegEncoder() override {
    video_.reset();
    audio_.reset();
    if (output_) {
      if (!(output_->oformat->flags & AVFMT_NOFILE)) avio_closep(&output_->pb);
      avformat_free_context(output_);
    }
  }

  MediaResult<void> write_video_sample(sample::VideoSamplePtr s) override {
    if (!options_.video) return sample::media_fail("Sent video sample, but video is not enabled");
    // Checked before video_, since a start that failed half-way may have left an encoder set. Each
    // later write gets the first error again.
    if (failed_start_) return std::unexpected(*failed_start_);
    if (video_) return encode_video(std::move(s));
    pending_video_.push_back(std::move(s));
    return start();
  }

  MediaResult<void> write_audio_sample(sample::AudioSamplePtr s) override {
    if (!options_.audio) return sample::media_fail("Sent audio sample, but audio is not enabled");
    if (failed_start_) return std::unexpected(*failed_start_);
    if (audio_) return audio_->write(output_, std::move(s));
    pending_audio_.push_back(std::move(s));
    return start();
  }

  MediaResult<void> send_pending() override {
    // Before the start, frames are only queued and none is being converted.
    if (!video_) return {};
    return video_->send_pending(output_);
  }

  uint64_t skipped_video_samples() const override { return video_ ? video_->skipped_frames() : 0; }

  // Each track hands over its delayed packets before the trailer, which closes the file's index
  // and so must come last. The first failure returns at once and leaves the trailer unwritten.
  MediaResult<void> finish() override {
    if (!video_ && !audio_) {
      return sample::media_fail(
          "Encoder has not been initialized correctly, this usually means some outputs did not receive any sample.");
    }
    if (video_) {
      if (auto r = video_->send_end(output_); !r) return r;
      if (auto r = video_->drain(output_); !r) return r;
    }
    if (audio_) {
      if (auto r = audio_->flush(output_); !r) return r;
    }
    if (metadata_) {
      if (auto r = metadata_->flush(); !r) return r;
    }
    if (int r = av_write_trailer(output_); r < 0) return std::unexpected(ffmpeg_error(r));
    return {};
  }

 private:
  MediaResult<void> encode_video(sample::VideoSamplePtr s) {
    if (!video_) return sample::media_fail("Video encoder not initialized");
    // Time and metadata are read now because the sample is moved away by the write below. The
    // metadata is stored with the sample's own time, not counted from the output's start, and only
    // after the frame was accepted.
    const time::Time t = s->time();
    const auto m = metadata_ ? s->metadata() : std::nullopt;
    if (auto r = video_->write(output_, std::move(s)); !r) return r;
    if (m) {
      if (auto r = metadata_->write(t, *m); !r) return r;
    }
    return {};
  }

  MediaResult<void> start() {
    // Not an error: the sample stays queued and the caller sees success until the other track
    // delivers.
    if ((options_.video && pending_video_.empty()) || (options_.audio && pending_audio_.empty())) return {};
    auto started = start_output();
    // A start that failed part-way leaves streams in the output: the output is refused from then on.
    if (!started) failed_start_ = started.error();
    return started;
  }

  MediaResult<void> start_output() {
    // With both tracks on, the first video frame is time zero even if audio began earlier;
    // AudioEncoder::write_one() lifts such negative times.
    const time::Time start = options_.video ? pending_video_.front()->time() : pending_audio_.front()->time();
    const bool global_header = output_->oformat->flags & AVFMT_GLOBALHEADER;
    if (options_.video) {
      const auto& first = *pending_video_.front();
      VideoEncoderConfig config;
      config.start = start_in(start, first.time().timescale);
      config.input_time_base = AVRational{1, first.time().timescale};
      config.stream_index = 0;
      config.width = first.width();
      config.height = first.height();
      config.pixel_format = first.lock().format;
      config.quality = options_.quality;
      config.global_header = global_header;
      config.realtime = options_.realtime;
      auto v = VideoEncoder::open(output_, config);
      if (!v) return std::unexpected(v.error());
      video_ = std::move(*v);
      // The first frame decides: if it has no metadata, no companion file is made and metadata on
      // later frames is ignored.
      if (first.metadata()) {
        auto m = sample_metadata_codec::MetadataEncoder::create(options_.path);
        if (!m) return std::unexpected(m.error());
        metadata_.emplace(std::move(*m));
      }
    }
    if (options_.audio) {
      const auto& first = *pending_audio_.front();
      AudioEncoderConfig config;
      config.start = start_in(start, first.time().timescale);
      config.input_time_base = AVRational{1, first.time().timescale};
      // Video is opened first, so audio is the second stream when both are on and the first when
      // alone.
      config.stream_index = options_.video ? 1 : 0;
      // Input and output are set alike, so neither rate nor channel count is converted.
      config.input_rate = config.output_rate = first.sample_rate();
      config.input_channels = config.output_channels = uint16_t(first.channels().count());
      config.quality = options_.quality;
      config.codec = *options_.audio;
      config.global_header = global_header;
      auto a = AudioEncoder::open(output_, config);
      if (!a) return std::unexpected(a.error());
      audio_ = std::move(*a);
    }
    AVDictionary* header_options = nullptr;
    if (options_.fragmented) {
      av_dict_set(&header_options, "movflags", "frag_keyframe+empty_moov", 0);
      // Each fragment goes to the file as soon as it is complete, not when the output buffer
      // happens to fill: a recording cut short keeps what it had finished.
      av_dict_set(&header_options, "flush_packets", "1", 0);
    }
    // Both streams must exist by now. The muxer may replace their time bases here, which is why
    // they are read only afterwards.
    const int written = avformat_write_header(output_, &header_options);
    av_dict_free(&header_options);
    if (written < 0) return std::unexpected(ffmpeg_error(written));
    if (video_) {
      if (0 >= int(output_->nb_streams)) return sample::media_fail("Could not get stream with index 0");
      const AVRational tb = output_->streams[0]->time_base;
      if (tb.num != 0) video_->set_stream_time_base(tb);
      // The whole video queue is replayed before the audio one. Moving it to a local leaves the
      // member empty, and an error midway drops the samples not yet written.
      auto pending = std::move(pending_video_);
      pending_video_.clear();
      for (auto& s : pending) {
        if (auto r = encode_video(std::move(s)); !r) return r;
      }
    }
    if (audio_) {
      // Has to come before the first queued sample, whose packets are rescaled with it.
      if (auto r = audio_->read_stream_time_base(output_); !r) return r;
      auto pending = std::move(pending_audio_);
      pending_audio_.clear();
      for (auto& s : pending) {
        if (auto r = audio_->write(output_, std::move(s)); !r) return r;
      }
    }
    return {};
  }

  // Owned: released by the destructor together with its file handle.
  AVFormatContext* output_;
  EncoderOptions options_;
  std::optional<sample_metadata_codec::MetadataEncoder> metadata_;
  std::unique_ptr<AudioEncoder> audio_;
  std::vector<sample::VideoSamplePtr> pending_video_;
  std::vector<sample::AudioSamplePtr> pending_audio_;
  std::unique_ptr<VideoEncoder> video_;
  // Set once by start() and not cleared, so a failed encoder cannot be started again.
  std::optional<sample::MediaError> failed_start_;
};

}  // namespace

// The container is guessed from the path's extension, and the file is opened at once, before any
// sample arrives.
MediaResult<std::unique_ptr<Encoder>> create_encoder(EncoderOptions options) {
  log::info(kEncoderTarget, "Using FFmpegEncoder for file: {}", options.path.string());
  if (!options.video && !options.audio) return sample::media_fail("At least one of audio or video must be enabled");
  AVFormatContext* output = nullptr;
  if (int r = avformat_alloc_output_context2(&output, nullptr, nullptr, options.path.c_str()); r < 0 || !output) {
    return std::unexpected(ffmpeg_error(r < 0 ? r : AVERROR_MUXER_NOT_FOUND));
  }
  if (!(output->oformat->flags & AVFMT_NOFILE)) {
    if (int r = avio_open(&output->pb, options.path.c_str(), AVIO_FLAG_WRITE); r < 0) {
      // No FFmpegEncoder owns the context yet, so this path frees it itself.
      avformat_free_context(output);
      return std::unexpected(ffmpeg_error(r));
    }
  }
  return std::unique_ptr<Encoder>(new FFmpegEncoder(output, std::move(options)));
}

}  // namespace ostrel::encode
