// Repairs of persisted JSON text.
#include "persisted_json.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::store_persistence::detail {

// Backs the repair templates of persisted_json.hpp with lossy UTF-8 conversion and one fixed
// wording for the warning about a saved column.
std::string replace_invalid_utf8(std::string_view text) { return json::lossy_utf8(text); }

void log_repair(std::string_view target, std::string_view column, std::string_view row, std::string_view what) {
  log::warn(target, "Saving {} of {}: {}", column, row, what);
}

}  // namespace ostrel::store_persistence::detail
