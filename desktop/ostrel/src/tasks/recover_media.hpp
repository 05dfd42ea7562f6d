#pragma once
// The recovery of one interrupted recording: the readable content is rewritten into
// "recovery-<name>" beside it, which then takes the damaged file's place.
#include <filesystem>

#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kRecoverMediaTarget = "ostrel::tasks::recover_media";
inline constexpr size_t kRecoverProgressCapacity = 8;

// "<folder>/recovery-<name>".
std::filesystem::path recovery_output_path(const std::filesystem::path& path);
// The damaged file's name with its extension replaced by "ostrel-old" (take -> take.ostrel-old).
std::filesystem::path recovery_backup_path(const std::filesystem::path& path);

}  // namespace ostrel::app::tasks
