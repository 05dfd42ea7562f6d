#pragma once
// Semantic Versioning 2.0.0 versions: parsing by the grammar (three numbers without leading
// zeros, an optional pre-release after "-" and build metadata after "+"), and the ranking the
// update check uses. Pre-releases rank by SemVer precedence; build metadata, which SemVer leaves
// out of precedence, still breaks ties: none ranks below any, then identifier by identifier.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::actors::update {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// "invalid version: <text>" with what is wrong.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// <0, 0, >0 as `a` ranks below, equal to or above `b`.
int compare_semver(const SemVer& a, const SemVer& b);
// True when `remote` ranks strictly above `current`; fails when either does not parse.
std::expected<bool, std::string> is_newer_version(std::string_view current, std::string_view remote);

}  // namespace ostrel::app::actors::update
