#pragma once
// The size and the free space of the volume that holds a path (statvfs).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::disk_stats {

struct DiskSpace {
  uint64_t total_bytes = 0;  // f_blocks x f_frsize
  uint64_t free_bytes = 0;   // f_bfree x f_frsize: the whole volume's free space, not the caller's share
  friend bool operator==(const DiskSpace&, const DiskSpace&) = default;
};

struct DiskStatsError {
  std::string message;
};

// "Path contains invalid UTF-8", or "Failed to get disk space information: <system error>".
std::expected<DiskSpace, DiskStatsError> read_disk_space(const std::filesystem::path& folder);

}  // namespace ostrel::disk_stats
