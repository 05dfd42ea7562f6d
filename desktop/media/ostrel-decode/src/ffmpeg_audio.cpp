extern "C" {
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdlib>

#include "ffmpeg_common.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::decode::detail {

namespace {

constexpr std::string_view kFfmpegAudioTarget = "ostrel_decode::ffmpeg::audio";
// Counted in samples at the output rate: at 48000 Hz, 100 samples are about 2.1 ms. A difference
// of exactly 100 is still tolerated.
constexpr int64_t kDriftThreshold = 100;

// A converted frame of interleaved floats at the requested rate and layout.
class FFmpegAudioSample final : public sample::AudioSample {
 public:
  FFmpegAudioSample(int64_t value, uint32_t timescale, sample_ffmpeg::FramePtr frame)
      : value_(value), timescale_(timescale), frame_(std::move(frame)) {}
  uint32_t sample_rate() const override { return uint32_t(frame_->sample_rate); }
  sample::AudioChannelLayout channels() const override {
    return sample::AudioChannelLayout::from_count(uint32_t(frame_->ch_layout.nb_channels));
  }
  time::Time time() const override { return {value_, int32_t(timescale_)}; }
  uint64_t frame_count() const override { return uint64_t(frame_->nb_samples); }
  // The samples are packed, so every channel lies in plane 0: 1024 stereo samples give a span of
  // 2048 floats. The span points into the frame this object owns and is valid only as long as the
  // object lives.
  std::span<const float> data() const override {
    return {reinterpret_cast<const float*>(frame_->data[0]),
            size_t(frame_->nb_samples) * size_t(frame_->ch_layout.nb_channels)};
  }

 private:
  int64_t value_;
  uint32_t timescale_;
  sample_ffmpeg::FramePtr frame_;
};

}  // namespace

// An input without a decodable audio stream gives an empty optional, not an error, so callers must
// check both levels of the result.
MediaResult<std::optional<std::unique_ptr<FFmpegAudioStream>>> FFmpegAudioStream::create(
    AVFormatContext* input, sample::AudioChannelLayout layout, uint32_t rate) {
  using Out = std::optional<std::unique_ptr<FFmpegAudioStream>>;
  const auto index = choose_stream(input, AVMEDIA_TYPE_AUDIO);
  if (!index) return Out();
  // Audio samples report Mono or Stereo; more channels cannot be expressed, so they are refused.
  if (layout.count() == 0 || layout.count() > 2) {
    return sample::media_fail("Decoded audio supports 1 or 2 channels, not " + std::to_string(layout.count()));
  }
  auto codec = open_codec(input, *index, AVMEDIA_TYPE_AUDIO, FF_THREAD_FRAME | FF_THREAD_SLICE);
  if (!codec) return std::unexpected(codec.error());
  AVCodecContext* c = codec->get();
  // The resampler is made from these: refused here with a media error, as the video scaler is.
  if (c->sample_fmt == AV_SAMPLE_FMT_NONE || c->sample_rate <= 0 || c->ch_layout.nb_channels <= 0) {
    return sample::media_fail("Audio stream has an unknown sample format, rate or channel count");
  }
  // Some streams give only a channel count. The count is read first, because the uninit clears it;
  // the default layout for that count then takes its place, so 2 channels become stereo.
  if (c->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    const int n = c->ch_layout.nb_channels;
    av_channel_layout_uninit(&c->ch_layout);
    av_channel_layout_default(&c->ch_layout, n);
  }
  auto stream = std::unique_ptr<FFmpegAudioStream>(new FFmpegAudioStream());
  av_channel_layout_default(&stream->out_layout_, int(layout.count()));
  stream->out_rate_ = rate;
  stream->in_rate_ = uint32_t(c->sample_rate);
  stream->stream_index_ = *index;
  stream->time_base_ = frame_time_base(input->streams[*index]);
  SwrContext* swr = nullptr;
  if (int r = swr_alloc_set_opts2(&swr, &stream->out_layout_, AV_SAMPLE_FMT_FLT, int(rate), &c->ch_layout,
                                  c->sample_fmt, c->sample_rate, 0, nullptr);
      r < 0) {
    return std::unexpected(ffmpeg_error(r));
  }
  // The stream owns the resampler before swr_init runs, so a failed init still frees it through
  // the destructor.
  stream->resampler_ = swr;
  if (int r = swr_init(swr); r < 0) return std::unexpected(ffmpeg_error(r));
  stream->codec_ = std::move(*codec);
  return Out(std::move(stream));
}

FFmpegAudioStream::~FFmpegAudioStream() { swr_free(&resampler_); }

// Pulls one decoded frame, converts it to the output format and stamps it in output samples. Times
// follow a running count of the samples given out, and the frame's own PTS takes over only when
// the two drift too far apart. After a seek, reset_timing() must clear that count and the stored
// delay, or the old position carries over.
MediaResult<Receive<sample::AudioSamplePtr>> FFmpegAudioStream::receive(double target) {
  sample_ffmpeg::FramePtr frame(av_frame_alloc());
  auto got = receive_decoded(codec_.get(), frame.get(), time_base_, target, "audio");
  if (!got) return std::unexpected(got.error());
  // A value here means there is no frame to convert; the resampler, next_time_ and delay_ stay as
  // they were.
  if (*got) return outcome_as<sample::AudioSamplePtr>(**got);
  const AVRational tb = time_base_;

  const double ratio = double(out_rate_) / double(in_rate_);
  sample_ffmpeg::FramePtr out(av_frame_alloc());
  // Format, layout and rate size the buffer below and must match the resampler's setup:
  // swr_convert_frame reports a difference as an error instead of adapting to it.
  out->format = AV_SAMPLE_FMT_FLT;
  // Room for the converted samples. When the rate goes down the input count is enough; otherwise
  // the scaled count gets 10 spare: 1024 samples from 44100 to 48000 Hz give 1114.56 + 10, cut to
  // 1124. The conversion then sets nb_samples to the number really written.
  out->nb_samples = ratio < 1.0 ? frame->nb_samples : int(std::min(ratio * frame->nb_samples + 10, double(INT32_MAX)));
  av_channel_layout_copy(&out->ch_layout, &out_layout_);
  out->sample_rate = int(out_rate_);
  if (int e = av_frame_get_buffer(out.get(), 0); e < 0) return std::unexpected(ffmpeg_error("Failed to resample audio frame", e));
  if (int e = swr_convert_frame(resampler_, out.get(), frame.get()); e != 0) {
    return std::unexpected(ffmpeg_error("Failed to resample audio frame", e));
  }
  // What the resampler still holds back after this frame, in output samples. A delay that reads as
  // zero in microseconds keeps the previous value.
  const int64_t measured = swr_get_delay(resampler_, 1000000) != 0 ? swr_get_delay(resampler_, out_rate_) : delay_;
  // The output begins with samples held back from earlier input, so it starts before this frame's
  // PTS by the old delay. With a PTS of 1000 in a 1/1000 time base, 48000 Hz out and a delay of
  // 16, s is 48000 - 16 = 47984. delay_ may be replaced only after this line.
  const int64_t s = av_rescale_q_rnd(frame->pts, tb, AVRational{1, int(out_rate_)}, AV_ROUND_NEAR_INF) - delay_;
  delay_ = measured;
  // The first frame, or the first after a reset, takes its time from the PTS. Later ones continue
  // the count, so rounding in the PTS leaves no small gaps or overlaps.
  int64_t t = next_time_ ? *next_time_ : s;
  if (std::llabs(s - t) > kDriftThreshold) {
    log::warn(
        kFfmpegAudioTarget,
        "Audio PTS drift detected: {} samples (threshold: {}). Snapping to reported PTS and restarting continuity.",
        s - t, kDriftThreshold);
    t = s;
  }
  // Uses the count really written: a start of 47984 with 1114 samples puts the next frame at
  // 49098. It must be read before the frame is moved into the sample below.
  next_time_ = t + out->nb_samples;
  return sample::AudioSamplePtr(std::make_shared<FFmpegAudioSample>(t, out_rate_, std::move(out)));
}

void FFmpegAudioStream::diagnostics() const {
  log::info(kFfmpegAudioTarget, " - Audio diagnostics:");
  log::info(kFfmpegAudioTarget, "  - Stream index: {}", stream_index_);
}

}  // namespace ostrel::decode::detail
