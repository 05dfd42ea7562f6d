/*
 * Reports which streams a file or memory buffer holds, its duration and its picture size, and
 * separately measures the time its packets cover. Both probes open an input and hand it to
 * probe_input, which reads the size from an opened codec without taking any frame from it.
 * media_stream_extent instead reads through the packets and relies on their timestamps, not on the
 * container's stated duration.
 */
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
  // Without a decodable video stream the size stays unset, and the result is still a success.
  if (!video) return result;
  auto codec = open_codec(in, *video, AVMEDIA_TYPE_VIDEO, 0);
  if (!codec) return std::unexpected(codec.error());
  MediaMetadataSize size;
  size.original = {uint32_t((*codec)->width), uint32_t((*codec)->height)};
  size.transformed = size.original;
  const auto rotation = stream_rotation(in->streams[*video]);
  // With no path this is a success holding nothing, so both branches below are passed over.
  auto metadata = path ? sample_metadata_codec::metadata_decoder_open(*path)
                       : MediaResult<std::optional<sample_metadata_codec::MetadataDecoder>>();
  // A companion that fails to load is only logged; the probe goes on with the original size.
  if (!metadata) {
    log::error(kProbeTarget, "Failed to load content bounds: {}", metadata.error().message);
  } else if (*metadata) {
    // Time 0 is looked up when no time is given or the given one cannot be converted.
    time::Time at{0, time::kNanosPerSecond};
    if (at_seconds) {
      if (auto t = time::time_from_secs_f64(*at_seconds)) at = *t;
    }
    if (auto m = sample_metadata_codec::metadata_lookup(**metadata, at); m && m->content_bounds) {
      size.transformed = {std::min(m->content_bounds->width, size.original.first),
                          std::min(m->content_bounds->height, size.original.second)};
    }
  }
  // A quarter turn swaps the sides: at 90 or -90 degrees 1920x1080 becomes 1080x1920, while 180
  // leaves it alone. Only the transformed size changes, and only after the bounds were limited by
  // the unrotated original.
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

sample::MediaResult<double> media_stream_extent(const std::filesystem::path& path) {
  auto input = detail::open_input(path);
  if (!input) return std::unexpected(input.error());
  AVFormatContext* in = input->get();
  detail::PacketHolder packet;
  if (!packet.get()) return std::unexpected(detail::ffmpeg_error(AVERROR(ENOMEM)));
  bool any = false;
  double first = 0, last = 0;
  // Any negative result ends the scan, the end of the file included; the extent covers the packets
  // read until then.
  while (av_read_frame(in, packet.get()) >= 0) {
    const AVStream* stream = in->streams[packet->stream_index];
    const AVMediaType type = stream->codecpar->codec_type;
    const int64_t at = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if ((type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO) && at != AV_NOPTS_VALUE &&
        stream->time_base.den > 0 && stream->time_base.num > 0) {
      const double unit = av_q2d(stream->time_base);
      const double start = double(at) * unit;
      const double end = double(at + std::max<int64_t>(packet->duration, 0)) * unit;
      // Packets arrive in decode order and from several streams, so neither the first nor the last
      // one read need be an extreme. Video from 0 to 2.0 s with audio from -0.02 to 1.98 s gives
      // 2.02 s.
      first = any ? std::min(first, start) : start;
      last = any ? std::max(last, end) : end;
      any = true;
    }
    // Runs for ignored packets too: each read hands over a new reference that must be dropped
    // before the packet is reused.
    av_packet_unref(packet.get());
  }
  return any ? std::max(0.0, last - first) : 0.0;
}

// Without a path no content bounds are looked up, so the transformed size differs from the
// original only by rotation.
MediaResult<MediaMetadataResult> detail::probe_media_memory(std::span<const uint8_t> bytes) {
  auto input = open_memory_input(bytes);
  if (!input) return std::unexpected(input.error());
  return probe_input(input->get(), nullptr, std::nullopt);
}

}  // namespace ostrel::decode
