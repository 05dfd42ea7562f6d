/*
 * Gives a path as UTF-8 text: valid native bytes come back unchanged, others through a lossy
 * conversion.
 */
#include "ostrel/store_core/json_support.hpp"

#include "ostrel/json/text_reader.hpp"

namespace ostrel::store_core::json_support {

std::string path_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (json::is_valid_utf8(bytes)) return bytes;
  return json::lossy_utf8(bytes);
}

}  // namespace ostrel::store_core::json_support
