/*
 * Tests the system-info helpers against fixed inputs and the running host; the zone test sets TZ
 * for the whole process and unsets it at the end.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ostrel/system_info/system_info.hpp"

namespace ostrel::system_info {
namespace {

TEST(SystemInfo, ArchitectureNames) {
  struct Case {
    const char* machine;
    const char* text;
  } cases[] = {{"x86_64", "x86_64"}, {"aarch64", "aarch64"}, {"armv7l", "arm"}, {"ia64", "ia64"},
               {"i686", "i386"},     {"riscv64", "Unknown"}, {"", "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(arch_from_machine(c.machine), c.text) << c.machine;
  EXPECT_FALSE(os_version().empty());
  EXPECT_EQ(os_version().find('\n'), std::string::npos);
}

TEST(SystemInfo, ZoneNames) {
  EXPECT_EQ(zone_from_link("/usr/share/zoneinfo/Europe/Berlin"), "Europe/Berlin");
  // Both the relative prefix and the posix/ subdirectory are dropped from the name.
  EXPECT_EQ(zone_from_link("../usr/share/zoneinfo/posix/America/New_York"), "America/New_York");
  EXPECT_EQ(zone_from_link("/etc/localtime.bak"), std::nullopt);
  ::setenv("TZ", ":Asia/Tokyo", 1);
  // The leading colon, a form POSIX allows in TZ, is not part of the name.
  EXPECT_EQ(timezone_name(), "Asia/Tokyo");
  ::setenv("TZ", "/usr/share/zoneinfo/Europe/Paris", 1);
  EXPECT_EQ(timezone_name(), "Europe/Paris");
  ::unsetenv("TZ");
}

TEST(SystemInfo, UuidsAreVersionFourAndDistinct) {
  // The third group starts with version digit 4; the fourth starts with 8 to b, the variant bits
  // 10.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave 99.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace ostrel::system_info
