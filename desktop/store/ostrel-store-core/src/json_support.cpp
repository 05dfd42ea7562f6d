#include "ostrel/store_core/json_support.hpp"

#include "ostrel/json/text_reader.hpp"

namespace ostrel::store_core::json_support {

std::string path_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (json::is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const size_t n = json::utf8_sequence_length(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace ostrel::store_core::json_support
