/*
 * Wraps sample memory in AVFrame shells for FFmpeg and maps formats, channel layouts and error
 * codes between the two sides. Both frame builders reject unusable input first, then allocate an
 * empty frame and fill in pointers, strides and format fields. They never set the frame's buf, so
 * the pointers stay valid only as long as the sample's own storage.
 */
#include "ostrel/sample_ffmpeg/frames.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace ostrel::sample_ffmpeg {

std::string ffmpeg_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  // An unknown code still gets a generic text from av_strerror, so its result can be ignored.
  av_strerror(code, buf, sizeof buf);
  return buf;
}

MediaError ffmpeg_error(int code) { return MediaError{ffmpeg_error_text(code), {}, code}; }

MediaError ffmpeg_error(std::string message, int code) {
  return MediaError{std::move(message), {ffmpeg_error_text(code)}, code};
}

AVPixelFormat av_pixel_format(sample::VideoPixelFormat format) {
  switch (format) {
    case sample::VideoPixelFormat::BGRA: return AV_PIX_FMT_BGRA;
    case sample::VideoPixelFormat::RGBA: return AV_PIX_FMT_RGBA;
    case sample::VideoPixelFormat::NV12: return AV_PIX_FMT_NV12;
  }
  return AV_PIX_FMT_NONE;
}

MediaResult<FramePtr> video_sample_to_av_frame(const sample::VideoSample& sample) {
  const auto lock = sample.lock();
  // data and linesize are fixed arrays of AV_NUM_DATA_POINTERS entries, so this check keeps the
  // loop below inside them.
  if (lock.planes.size() > AV_NUM_DATA_POINTERS) return sample::media_fail("Video sample has more than 8 planes");
  FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  for (size_t i = 0; i < lock.planes.size(); ++i) {
    frame->data[i] = const_cast<uint8_t*>(lock.planes[i].data.data());
    frame->linesize[i] = int(lock.planes[i].bytes_per_row);
  }
  frame->width = int(sample.width());
  frame->height = int(sample.height());
  frame->format = av_pixel_format(lock.format);
  return frame;
}

MediaResult<FramePtr> audio_sample_to_av_frame(const sample::AudioSample& sample) {
  const auto values = sample.data();
  const uint32_t channels = sample.channels().count();
  // Must come before the division that yields nb_samples.
  if (channels == 0) return sample::media_fail("Audio sample has no channels");
  FramePtr frame(av_frame_alloc());
  if (!frame) return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
  frame->data[0] = reinterpret_cast<uint8_t*>(const_cast<float*>(values.data()));
  // linesize counts bytes while nb_samples counts per channel: 960 stereo floats give 3840 and
  // 480.
  frame->linesize[0] = int(values.size() * sizeof(float));
  frame->nb_samples = int(values.size() / channels);
  frame->format = AV_SAMPLE_FMT_FLT;
  frame->sample_rate = int(sample.sample_rate());
  frame->ch_layout = ffmpeg_default_channel_layout(int(channels));
  return frame;
}

MediaResult<sample::AudioSampleFormat> audio_sample_format_from_ffmpeg(AVSampleFormat format) {
  if (format != AV_SAMPLE_FMT_FLT) return sample::media_fail("Unsupported format");
  return sample::AudioSampleFormat::F32Interleaved;
}

MediaResult<sample::AudioChannelLayout> audio_channel_layout_from_ffmpeg(const AVChannelLayout& layout) {
  const int k = layout.nb_channels;
  // Also guards the unsigned cast below, where -1 would become 4294967295 channels.
  if (k <= 0) return sample::media_fail("Unsupported channel layout: " + std::to_string(k));
  // Only the count survives; speaker positions in the FFmpeg layout are dropped.
  return sample::AudioChannelLayout::from_count(uint32_t(k));
}

AVChannelLayout ffmpeg_default_channel_layout(int channels) {
  AVChannelLayout layout{};
  av_channel_layout_default(&layout, channels);
  return layout;
}

}  // namespace ostrel::sample_ffmpeg
