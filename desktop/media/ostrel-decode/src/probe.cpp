#include "ostrel/decode/probe.hpp"

#include <algorithm>

#include "ffmpeg_common.hpp"
#include "memory_input.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::decode {

namespace {
constexpr std::string_view kProbeTarget = "ostrel_decode::ffmpeg::probe";

// What an opened input holds; the content bounds come from the companion of a file's `path`.
sample::MediaResult<MediaMetadataResult> probe_input(AVFormatContext* in, const std::filesystem::path* path,
                                                     std::optional<double> at_seconds) {
  using namespace detail;
  MediaMetadataResult result;
  const auto video = choose_stream(in, AVMEDIA_TYPE_VIDEO);
  result.has_video = video.has_value();
  result.has_audio = choose_stream(in, AVMEDIA_TYPE_AUDIO).has_value();
  result.duration = container_duration(in);
  if (!video) return result;
  auto codec = open_codec(in, *video, AVMEDIA_TYPE_VIDEO, 0);
  if (!codec) return std::unexpected(codec.error());
  MediaMetadataSize size;
  size.original = {uint32_t((*codec)->width), uint32_t((*codec)->height)};
  size.transformed = size.original;
  const auto rotation = stream_rotation(in->streams[*video]);
  auto metadata = path ? sample_metadata_codec::metadata_decoder_open(*path)
                       : MediaResult<std::optional<sample_metadata_codec::MetadataDecoder>>();
  if (!metadata) {
    log::error(kProbeTarget, "Failed to load content bounds: {}", metadata.error().message);
  } else if (*metadata) {
    time::Time at{0, time::kNanosPerSecond};
    if (at_seconds) {
      if (auto t = time::time_from_secs_f64(*at_seconds)) at = *t;
    }
    if (auto m = sample_metadata_codec::metadata_lookup(**metadata, at); m && m->content_bounds) {
      size.transformed = {std::min(m->content_bounds->width, size.original.first),
                          std::min(m->content_bounds->height, size.original.second)};
    }
  }
  if (rotation && *rotation % 180 != 0) std::swap(size.transformed.first, size.transformed.second);
  result.size = size;
  return result;
}

}  // namespace

sample::MediaResult<MediaMetadataResult> probe_media(const std::filesystem::path& path,
                                                     std::optional<double> at_seconds) {
  auto input = detail::open_input(path);
  if (!input) return std::unexpected(input.error());
  return probe_input(input->get(), &path, at_seconds);
}

MediaResult<MediaMetadataResult> detail::probe_media_memory(std::span<const uint8_t> bytes) {
  auto input = open_memory_input(bytes);
  if (!input) return std::unexpected(input.error());
  return probe_input(input->get(), nullptr, std::nullopt);
}

}  // namespace ostrel::decode
