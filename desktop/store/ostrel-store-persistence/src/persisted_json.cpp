// Repairs of persisted JSON text.
#include "persisted_json.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::store_persistence::detail {

std::string replace_invalid_utf8(std::string_view text) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    size_t n = json::utf8_sequence_length(text);
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void log_repair(std::string_view target, std::string_view column, std::string_view row, std::string_view what) {
  log::warn(target, "Saving {} of {}: {}", column, row, what);
}

}  // namespace ostrel::store_persistence::detail
