#pragma once
// What the program reports about the machine it runs on: operating system, its version and the
// processor architecture, the local time zone's IANA name, and random ids.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::system_info {

inline constexpr std::string_view kUnknown = "Unknown";

// "Linux".
std::string os_name();
// The kernel release (uname), e.g. "6.1.0-18-amd64"; "Unknown" when it cannot be read.
std::string os_version();
// "x86_64", "aarch64", "arm", "ia64", "i386" from the machine name; "Unknown" otherwise.
std::string os_arch();
std::string arch_from_machine(std::string_view machine);

// The IANA name of the local zone: $TZ (without a leading ":"), else the target of
// /etc/localtime after "zoneinfo/", else the first line of /etc/timezone; nullopt when none.
std::optional<std::string> timezone_name();
// timezone_name() or "Unknown".
std::string timezone_or_unknown();
// The zone name from a link target such as "/usr/share/zoneinfo/Europe/Berlin".
std::optional<std::string> zone_from_link(std::string_view target);

// A random version-4 UUID: 36 characters, lowercase hexadecimal with hyphens.
std::string uuid_v4();

}  // namespace ostrel::system_info
