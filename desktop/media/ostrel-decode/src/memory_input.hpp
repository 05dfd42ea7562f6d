#pragma once
// Decoding and probing media held in memory, read through an AVIOContext of our own instead of
// a file (the fuzz target feeds its inputs this way). No companion metadata is read.
#include <cstdint>
#include <optional>
#include <span>

#include "ostrel/decode/decoder.hpp"
#include "ostrel/decode/probe.hpp"

namespace ostrel::decode::detail {

// `options.path` names nothing here; the bytes must outlive the decoder.
MediaResult<DecoderPtr> ffmpeg_decoder_from_memory(std::span<const uint8_t> bytes, DecoderOptions options);
MediaResult<MediaMetadataResult> probe_media_memory(std::span<const uint8_t> bytes);

}  // namespace ostrel::decode::detail
