/*
 * Chooses the back end that opens a media file, and puts companion metadata onto decoded video
 * samples. open_decoder hands the platform's native factory to open_decoder_with, which falls back
 * to FFmpeg when that factory is empty, not wanted or fails. The metadata functions serve an
 * opened decoder: one loads the companion, the other is applied to each video sample.
 */
#include "ostrel/decode/decoder.hpp"

#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"

namespace ostrel::decode {

namespace {

constexpr std::string_view kDecoderTarget = "ostrel_decode";
constexpr std::string_view kMetadataTarget = "ostrel_decode::shared::metadata";

uint32_t round_clamp_u32(float v) {
  const float r = std::round(v);
  // The negated test also sends NaN to 0. The float limit below is really 2^32, so >= keeps the
  // cast in range.
  if (!(r > 0.0f)) return 0;
  if (r >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return uint32_t(r);
}

}  // namespace

std::optional<std::string> file_extension_lower(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // ".." needs its own test because its last dot is at index 1. A name such as "clip." passes and
  // gives an empty extension, not nothing.
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // tolower is undefined for negative char values, hence the cast.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool wants_native_backend(const DecoderOptions& options) {
  const auto ext = file_extension_lower(options.path);
  if (!ext || (*ext != "mp4" && *ext != "mov")) return false;
  // An explicit MediaFoundation choice holds even for audio alone; Auto leaves audio alone to
  // FFmpeg.
  return options.backend == DecoderBackend::MediaFoundation ||
         (options.backend == DecoderBackend::Auto && options.streams != DecodeStreams::Audio);
}

NativeDecoderFactory native_decoder_factory() { return {}; }

MediaResult<DecoderPtr> open_decoder_with(DecoderOptions options, const NativeDecoderFactory& native) {
  if (native && wants_native_backend(options)) {
    auto attempt = native(options);
    if (attempt) return attempt;
    log::error(kDecoderTarget, "Failed to create DX11 native video decoder, falling back to next option: {}",
               attempt.error().message);
  }
  return ffmpeg_decoder_new(std::move(options));
}

MediaResult<DecoderPtr> open_decoder(DecoderOptions options) {
  return open_decoder_with(std::move(options), native_decoder_factory());
}

std::optional<sample_metadata_codec::MetadataDecoder> decoder_metadata_open(const std::filesystem::path& media_path) {
  auto opened = sample_metadata_codec::metadata_decoder_open(media_path);
  if (!opened) {
    log::warn(kMetadataTarget, "Ignoring damaged metadata file {}, decoding without content bounds: {}",
              sample_metadata_codec::metadata_file_path(media_path).string(), opened.error().message);
    return std::nullopt;
  }
  return std::move(*opened);
}

sample::VideoSamplePtr apply_content_bounds(const sample_metadata_codec::MetadataDecoder& metadata,
                                            sample::VideoSamplePtr s, uint32_t source_width) {
  auto found = sample_metadata_codec::metadata_lookup(metadata, s->time());
  if (!found) return s;
  if (found->content_bounds && found->content_bounds->width != s->width() && s->width() != 0) {
    // The ratio of the widths serves both sides: a 1920 wide source delivered at 960 gives 2, so
    // bounds of 1000x600 become 500x300.
    const float r = float(source_width) / float(s->width());
    found->content_bounds->width = round_clamp_u32(float(found->content_bounds->width) / r);
    found->content_bounds->height = round_clamp_u32(float(found->content_bounds->height) / r);
  }
  return sample::video_sample_attach_metadata(std::move(s), *found);
}

}  // namespace ostrel::decode
