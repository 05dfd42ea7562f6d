// libFuzzer target for the ".cursor" reader: any byte string must give events and an end, or an
// error, never a crash, a hang or an allocation the bytes ask for; every event read and written
// again must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ostrel/cursor_format/cursor_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reader = ostrel::cursor::cursor_bytes_open(std::span<const uint8_t>(data, size));
  if (!reader) return 0;
  for (;;) {
    auto event = ostrel::cursor::cursor_file_read(*reader);
    if (!event || !event->has_value()) break;
    const auto bytes = ostrel::cursor::serialize_cursor_event(**event);
    auto parsed = ostrel::cursor::parse_serialized_cursor_event(bytes);
    if (!parsed) std::abort();
    auto again = ostrel::cursor::cursor_event_from_serialized(*parsed);
    if (!again) std::abort();
    // NaN coordinates compare unequal; compare the bytes instead.
    if (ostrel::cursor::serialize_cursor_event(*again) != bytes) std::abort();
  }
  return 0;
}
