#include "ostrel/disk_stats/disk_stats.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "ostrel/json/text_reader.hpp"

namespace ostrel::disk_stats {

std::expected<DiskSpace, DiskStatsError> read_disk_space(const std::filesystem::path& folder) {
  const std::string text = folder.string();
  if (!json::is_valid_utf8(text)) return std::unexpected(DiskStatsError{"Path contains invalid UTF-8"});
  struct statvfs st{};
  if (::statvfs(text.c_str(), &st) != 0) {
    const int err = errno;
    if (err == 0) return DiskSpace{};
    return std::unexpected(DiskStatsError{std::string("Failed to get disk space information: ") + std::strerror(err)});
  }
  return DiskSpace{uint64_t(st.f_blocks) * st.f_frsize, uint64_t(st.f_bfree) * st.f_frsize};
}

}  // namespace ostrel::disk_stats
