#pragma once
// Samples handed to FFmpeg without copying: frames whose data pointers borrow the sample's
// memory (no FFmpeg buffer references, so av_frame_free leaves the memory alone); FFmpeg's audio
// descriptions back into the program's; FFmpeg error values as media errors.
#include <memory>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"
#include "ostrel/sample/video.hpp"

namespace ostrel::sample_ffmpeg {

using sample::MediaError;
using sample::MediaResult;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// FFmpeg's text of an error code.
std::string ffmpeg_error_text(int code);
// The FFmpeg error itself.
MediaError ffmpeg_error(int code);
// `message` with the FFmpeg error as its cause.
MediaError ffmpeg_error(std::string message, int code);

AVPixelFormat av_pixel_format(sample::VideoPixelFormat format);

// The caller keeps `sample` alive while the frame is in use. More than 8 planes: an error.
MediaResult<FramePtr> video_sample_to_av_frame(const sample::VideoSample& sample);
// Interleaved float; `Custom(0)` channels is an error.
MediaResult<FramePtr> audio_sample_to_av_frame(const sample::AudioSample& sample);

// Only interleaved 32-bit float: anything else is "Unsupported format".
MediaResult<sample::AudioSampleFormat> audio_sample_format_from_ffmpeg(AVSampleFormat format);
MediaResult<sample::AudioChannelLayout> audio_channel_layout_from_ffmpeg(const AVChannelLayout& layout);
AVChannelLayout ffmpeg_default_channel_layout(int channels);

}  // namespace ostrel::sample_ffmpeg
