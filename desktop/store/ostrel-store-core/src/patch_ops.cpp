/*
 * Logs a warning about a list index out of range; skipping the entry is left to the caller.
 */
#include "ostrel/store_core/patch_ops.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::store_core::patch_ops {

void warn_index_out_of_range(std::string_view entry, std::uint32_t index, std::size_t length) {
  log::warn("ostrel_store_core::patch", "Skipped {} index {}: outside a list of {} items", entry, index, length);
}

}  // namespace ostrel::store_core::patch_ops
