#pragma once
// The failure of a thumbnail step, as the result type's error.
#include <expected>
#include <string>
#include <utility>

#include "ostrel/thumbnail/image.hpp"

namespace ostrel::thumbnail::detail {

inline std::unexpected<ThumbnailError> fail(std::string message) {
  return std::unexpected(ThumbnailError{std::move(message)});
}

}  // namespace ostrel::thumbnail::detail
