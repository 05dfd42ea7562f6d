// Feeds arbitrary bytes to the ".metadata" reader and looks every parsed entry up again.
#include <cstddef>
#include <cstdint>

#include "ostrel/sample_metadata_codec/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::sample_metadata_codec;
  auto entries = metadata_events_parse({data, size});
  if (entries) {
    MetadataDecoder decoder{std::move(*entries)};
    for (const auto& e : decoder.entries) (void)metadata_lookup(decoder, e.time);
  }
  return 0;
}
