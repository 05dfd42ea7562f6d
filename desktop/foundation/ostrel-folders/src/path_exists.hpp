#pragma once
// Whether a path names anything (its stat succeeds), without the exceptions or error codes of
// std::filesystem::exists. Shared by the folder and file-name sources.
#include <sys/stat.h>

#include "ostrel/folders/folders.hpp"

namespace ostrel::folders::detail {

inline bool path_exists(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace ostrel::folders::detail
