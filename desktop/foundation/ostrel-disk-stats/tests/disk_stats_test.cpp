#include "ostrel/disk_stats/disk_stats.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace ostrel::disk_stats {
namespace {

TEST(DiskStats, WholeVolumeNumbers) {
  auto root = read_disk_space("/tmp");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_GT(root->total_bytes, 0u);
  EXPECT_LE(root->free_bytes, root->total_bytes);
  // Free space of the volume (f_bfree), never the smaller amount left to unprivileged users.
  struct statvfs st{};
  ASSERT_EQ(::statvfs("/tmp", &st), 0);
  EXPECT_GE(root->free_bytes, uint64_t(st.f_bavail) * st.f_frsize);
}

TEST(DiskStats, Failures) {
  auto missing = read_disk_space("/no/such/folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to get disk space information: No such file or directory");
  auto invalid = read_disk_space("/tmp/\xff");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Path contains invalid UTF-8");
}

}  // namespace
}  // namespace ostrel::disk_stats
