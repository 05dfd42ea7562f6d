#include <fmt/format.h>

#include <bit>
#include <cstdio>

#include "ostrel/capture/types.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

Error Error::context(std::string context) const {
  std::vector<std::string> c;
  c.push_back(message);
  c.insert(c.end(), causes.begin(), causes.end());
  return Error(std::move(context), std::move(c));
}

std::string Error::with_causes() const {
  if (causes.empty()) return message;
  std::string out = message + "\n\nCaused by:";
  for (size_t i = 0; i < causes.size(); ++i) {
    out += causes.size() > 1 ? fmt::format("\n    {}: {}", i, causes[i]) : "\n    " + causes[i];
  }
  return out;
}

std::string Error::alternate() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string CaptureBackendError::display() const {
  switch (kind) {
    case Kind::Disconnected: return "disconnected";
    case Kind::SckTimeout: return "sck timeout";
    case Kind::SckStreamError: return fmt::format("sck stream error: {}", code);
    case Kind::AvSessionRuntimeError: return fmt::format("av session runtime error: {}", code);
    case Kind::AvSessionInterrupted: return fmt::format("av session interrupted: {}", code);
    case Kind::Other: return other.message;
  }
  return {};
}

std::string CaptureBackendError::alternate() const { return kind == Kind::Other ? other.alternate() : display(); }

std::string_view pixel_format_name(VideoPixelFormat f) {
  switch (f) {
    case VideoPixelFormat::BGRA: return "BGRA";
    case VideoPixelFormat::RGBA: return "RGBA";
    case VideoPixelFormat::NV12: return "NV12";
  }
  return "Unsupported format";
}

std::string VideoSamplePlane::debug() const {
  return fmt::format("VideoSamplePlane {{ data.len(): {}, bytes_per_row: {} }}", data.size(), bytes_per_row);
}

std::string VideoSampleMetadata::debug() const {
  if (!content_bounds) return "VideoSampleMetadata { content_bounds: None }";
  return fmt::format("VideoSampleMetadata {{ content_bounds: Some(VideoContentBounds {{ width: {}, height: {} }}) }}",
                     content_bounds->width, content_bounds->height);
}

std::string VideoSample::print_line() const {
  std::string planes_text = "[";
  auto ps = planes();
  for (size_t i = 0; i < ps.size(); ++i) planes_text += (i ? ", " : "") + ps[i].debug();
  planes_text += "]";
  auto md = metadata();
  return fmt::format("VideoSample: width={}, height={}, time={}, format={}, planes={}, rotation={}, metadata={}",
                     width(), height(), time::time_debug(time()), pixel_format_name(format()), planes_text, rotation(),
                     md ? "Some(" + md->debug() + ")" : std::string("None"));
}

void VideoSample::print() const { std::fputs((print_line() + "\n").c_str(), stdout); }

std::vector<VideoSamplePlane> PooledVideoSample::planes() const {
  std::vector<VideoSamplePlane> out;
  auto bytes = buffer_.data();
  for (const auto& p : layout_) {
    if (p.offset + p.size > bytes.size()) continue;  // a layout is built with its buffer; never past it
    out.push_back({bytes.subspan(size_t(p.offset), size_t(p.size)), p.bytes_per_row});
  }
  return out;
}

std::optional<VideoSharedRef> PooledVideoSample::shared_ref() const {
  return VideoSharedRef{buffer_.ref(), layout_, format_};
}

std::optional<VideoSampleMetadata> PooledVideoSample::metadata() const {
  if (!content_bounds_) return std::nullopt;
  return VideoSampleMetadata{content_bounds_};
}

std::string ScreenCaptureRegion::debug() const {
  return fmt::format("ScreenCaptureRegion {{ x: {}, y: {}, width: {}, height: {} }}", x, y, width, height);
}

CaptureOptions capture_options_default() { return CaptureOptions{}; }

size_t channel_capacity(size_t requested) { return std::bit_ceil(requested == 0 ? size_t(1) : requested); }

void report_thread_error(std::string_view target, const std::string& logged, const ErrorSender* errors,
                         const SharedSource& source, const Error& error, std::string_view failed_send_prefix) {
  log::error(target, "{}", logged);
  if (!errors) return;
  auto packet = CaptureErrorPacket{source, std::make_shared<const CaptureBackendError>(CaptureBackendError::from(error))};
  if (auto sent = errors->send(std::move(packet)); !sent) {
    log::error(target, "{}{}", failed_send_prefix, sent.error().text());
  }
}

}  // namespace ostrel::capture
