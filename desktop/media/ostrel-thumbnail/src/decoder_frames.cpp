/*
 * Adapts the media decoder to the frame source interface that the thumbnail code reads from. An
 * opener turns a frame request into decoder options and wraps the opened decoder; the wrapper
 * forwards seeks and turns each decoded sample into a frame, an other-sample marker or an end
 * marker. Decoder errors leave as thumbnail errors that carry the text of their chain. Pixels are
 * not copied: a frame points into the decoder's sample and carries an owner that keeps that memory
 * alive.
 */
#include "ostrel/thumbnail/decoder_frames.hpp"

#include <cmath>

#include "ostrel/decode/decoder.hpp"

namespace ostrel::thumbnail {
namespace {

std::unexpected<ThumbnailError> media_failure(const sample::MediaError& error) {
  return std::unexpected(ThumbnailError{error.chain()});
}

sample::VideoPixelFormat to_sample_format(FramePixelFormat format) {
  switch (format) {
    case FramePixelFormat::Bgra: return sample::VideoPixelFormat::BGRA;
    case FramePixelFormat::Rgba: return sample::VideoPixelFormat::RGBA;
    case FramePixelFormat::Nv12: return sample::VideoPixelFormat::NV12;
  }
  return sample::VideoPixelFormat::BGRA;
}

FramePixelFormat to_frame_format(sample::VideoPixelFormat format) {
  switch (format) {
    case sample::VideoPixelFormat::BGRA: return FramePixelFormat::Bgra;
    case sample::VideoPixelFormat::RGBA: return FramePixelFormat::Rgba;
    case sample::VideoPixelFormat::NV12: return FramePixelFormat::Nv12;
  }
  return FramePixelFormat::Bgra;
}

class DecoderFrameSource final : public VideoFrameSource {
 public:
  explicit DecoderFrameSource(decode::DecoderPtr decoder) : decoder_(std::move(decoder)) {}

  Result<void> seek(double seconds) override {
    if (auto sought = decoder_->seek(seconds); !sought) return media_failure(sought.error());
    return {};
  }

  Result<NextSample> next_sample() override {
    auto next = decoder_->next_sample();
    if (!next) return media_failure(next.error());
    // A successful read that holds no sample means the input has ended, which is kept apart from
    // the error above.
    if (!next->has_value()) return NextSample{EndOfInput{}};
    const auto* video = std::get_if<sample::VideoSamplePtr>(&**next);
    // A sample that is not video, or a null video pointer, is reported as passed over so that the
    // caller reads on instead of stopping.
    if (video == nullptr || *video == nullptr) return NextSample{OtherSample{}};
    const sample::VideoSample& s = **video;
    VideoFrame frame;
    const time::Time t = s.time();
    // Value over timescale gives seconds: 3000 at a timescale of 600 is 5.0. A timescale of zero
    // or less gives 0 instead of being divided by.
    frame.time = t.timescale > 0 ? double(t.value) / double(t.timescale) : 0.0;
    frame.width = s.width();
    frame.height = s.height();
    frame.rotation = s.rotation();
    if (auto metadata = s.metadata(); metadata && metadata->content_bounds) {
      frame.content_bounds = std::pair(metadata->content_bounds->width, metadata->content_bounds->height);
    }
    sample::VideoSampleLock lock = s.lock();
    frame.format = to_frame_format(lock.format);
    for (const auto& plane : lock.planes) frame.planes.push_back(FramePlane{plane.data, plane.bytes_per_row});
    // The planes borrow from the lock's holder and from the sample itself.
    frame.owner = std::make_shared<std::pair<std::shared_ptr<const void>, sample::VideoSamplePtr>>(lock.hold, *video);
    return NextSample{std::move(frame)};
  }

 private:
  decode::DecoderPtr decoder_;
};

}  // namespace

OpenVideoFrames decoder_video_frames() {
  return [](const VideoFrameRequest& request) -> Result<std::unique_ptr<VideoFrameSource>> {
    decode::DecoderOptions options;
    options.path = request.path;
    options.streams = decode::DecodeStreams::Video;
    // Cleared first so that the list holds just the request's formats, in the request's order.
    options.video.accepted_formats.clear();
    for (FramePixelFormat format : request.accepted) options.video.accepted_formats.push_back(to_sample_format(format));
    // Zero means no limit was asked for and leaves the option at its default.
    if (request.max_dimension > 0) options.video.max_dimension = request.max_dimension;
    // The limit loses its fraction, so 29.97 becomes 29; a value below 1 would become 0 and is not
    // passed on.
    if (std::isfinite(request.max_frame_rate) && request.max_frame_rate >= 1) {
      options.video.max_frame_rate = uint32_t(request.max_frame_rate);
    }
    auto decoder = decode::open_decoder(std::move(options));
    if (!decoder) return media_failure(decoder.error());
    return std::make_unique<DecoderFrameSource>(std::move(*decoder));
  };
}

}  // namespace ostrel::thumbnail
