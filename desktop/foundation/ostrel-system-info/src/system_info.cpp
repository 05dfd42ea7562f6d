/*
 * Answers questions about the host from uname, the environment and files under /etc, and makes
 * random ids. Parsing is split from reading: the machine name and zone paths go through functions
 * that take plain text and work without the system. The zone lookup tries its sources in turn,
 * using one path parser for the first two. The only state kept between calls is a random generator
 * per thread.
 */
#include "ostrel/system_info/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace ostrel::system_info {

std::string os_name() { return "Linux"; }

std::string os_version() {
  struct utsname u {};
  if (::uname(&u) != 0 || u.release[0] == '\0') return std::string(kUnknown);
  return u.release;
}

std::string arch_from_machine(std::string_view m) {
  if (m == "x86_64" || m == "amd64") return "x86_64";
  if (m == "aarch64" || m == "arm64") return "aarch64";
  // Must come after the "arm64" test, which this prefix would also match; "armv7l" gives "arm".
  if (m.starts_with("arm")) return "arm";
  if (m == "ia64") return "ia64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "i386";
  return std::string(kUnknown);
}

std::string os_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::string(kUnknown);
  return arch_from_machine(u.machine);
}

std::optional<std::string> zone_from_link(std::string_view target) {
  auto at = target.find("zoneinfo/");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/posix/Europe/Berlin" leaves
  // "posix/Europe/Berlin", and then "Europe/Berlin".
  std::string_view zone = target.substr(at + 9);
  if (zone.starts_with("posix/")) zone.remove_prefix(6);
  else if (zone.starts_with("right/")) zone.remove_prefix(6);
  if (zone.empty()) return std::nullopt;
  return std::string(zone);
}

std::optional<std::string> timezone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    std::string_view v = tz;
    if (v.starts_with(':')) v.remove_prefix(1);
    if (auto z = zone_from_link(v)) return z;
    // An absolute path without "zoneinfo/" is no zone name, so the search goes on to the system
    // files.
    if (!v.empty() && v.front() != '/') return std::string(v);
  }
  std::error_code ec;
  // With the error code, a missing or ordinary file does not throw but leads to the next source.
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    if (auto z = zone_from_link(target.string())) return z;
  }
  std::ifstream f("/etc/timezone");
  std::string line;
  if (f && std::getline(f, line) && !line.empty()) return line;
  return std::nullopt;
}

std::string timezone_or_unknown() { return timezone_name().value_or(std::string(kUnknown)); }

std::string uuid_v4() {
  static thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  std::array<unsigned char, 16> b{};
  uint64_t a = rng(), c = rng();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(a >> (8 * i));
    b[8 + i] = static_cast<unsigned char>(c >> (8 * i));
  }
  // The high half of byte 6 becomes 4, the version: 0xab turns into 0x4b. Byte 8 gets the top bits
  // 10, so its first digit is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace ostrel::system_info
