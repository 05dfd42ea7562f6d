// Feeds arbitrary bytes, read from memory, to the media probe and to the decoder: opening it,
// then the first samples, every pixel and audio value of each read once.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "../src/memory_input.hpp"
#include "ostrel/log/log.hpp"

namespace {

constexpr int kSamplesRead = 8;
// FFmpeg sizes some buffers to lengths declared in the input (a WAV chunk can ask for 4 GiB);
// its allocator refuses more than this here, as a failed allocation, instead of the fuzzer
// stopping at the first large request.
constexpr size_t kMaxAllocation = size_t(256) << 20;

// Reads every byte of a sample, so that a plane shorter than its declared size is caught.
uint32_t touch(const ostrel::decode::DecodedSample& decoded) {
  uint32_t sum = 0;
  if (const auto* video = std::get_if<ostrel::sample::VideoSamplePtr>(&decoded)) {
    const auto lock = (*video)->lock();
    for (const auto& plane : lock.planes) {
      for (uint8_t b : plane.data) sum += b;
    }
  } else {
    for (float v : std::get<ostrel::sample::AudioSamplePtr>(decoded)->data()) sum += v > 0.0f ? 1u : 0u;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  av_max_alloc(kMaxAllocation);
  ostrel::log::set_max_level(ostrel::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::decode;
  const std::span<const uint8_t> bytes(data, size);
  (void)detail::probe_media_memory(bytes);
  DecoderOptions options;
  options.video.max_dimension = 64;
  options.audio_sample_rate = 8000;
  auto decoder = detail::ffmpeg_decoder_from_memory(bytes, options);
  if (!decoder) return 0;
  volatile uint32_t sink = 0;
  for (int i = 0; i < kSamplesRead; ++i) {
    auto next = (*decoder)->next_sample();
    if (!next || !*next) break;
    sink = sink + touch(**next);
  }
  return 0;
}
