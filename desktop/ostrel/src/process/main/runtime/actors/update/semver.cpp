/*
 * Parses version texts, ranks the parsed versions and answers whether a remote version is newer
 * than the current one. The last step parses both texts and compares the results: core numbers
 * first, then the pre-release list, then the build list. The list comparison leans on what the
 * parser lets through, identifiers that are non-empty and hold only ASCII letters, digits and
 * hyphens. The functions share no state and depend on their arguments alone.
 */
#include "process/main/runtime/actors/update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace ostrel::app::actors::update {

namespace {

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// the callers' checks can refuse doubled or trailing dots. The views point into the text behind
// `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char by) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(by, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Numeric strings without sign: by value (leading zeros aside), any length.
int compare_numeric(std::string_view a, std::string_view b) {
  // The last digit always stays, so "000" becomes "0". After that a longer text is a larger number
  // and equal lengths compare digit by digit, with no conversion that could overflow.
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  const std::string_view x = strip(a), y = strip(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Identifier lists: numeric below alphanumeric, numbers by value, text in ASCII order, a prefix
// below the longer list. With `zeros_break_ties`, equal numbers with fewer leading zeros first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b, bool zeros_break_ties) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    int c = 0;
    if (an && bn) {
      c = compare_numeric(a[i], b[i]);
      // For example "7" and "007" are equal by value, and the sizes 1 and 3 put "7" first.
      if (c == 0 && zeros_break_ties && a[i].size() != b[i].size()) c = a[i].size() < b[i].size() ? -1 : 1;
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = a[i].compare(b[i]) < 0 ? -1 : a[i] == b[i] ? 0 : 1;
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("invalid version: " + std::string(text) + " (" + std::string(why) + ")");
  };
  std::string_view rest = text;
  SemVer v;
  // The build part is cut off first because it may hold hyphens itself: in "1.2.3+a-b" the search
  // for a pre-release must not find that one.
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.')) {
      if (!identifier_chars(id)) return fail("bad build metadata");
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  // Only the first hyphen separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single pre-release identifier "x-y".
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return fail("bad pre-release");
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return fail("leading zero in pre-release");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return fail("expected major.minor.patch");
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    if (!all_digits(core[i])) return fail("expected a number");
    if (core[i].size() > 1 && core[i].front() == '0') return fail("leading zero");
    auto [end, ec] = std::from_chars(core[i].data(), core[i].data() + core[i].size(), *parts[i]);
    // A number beyond the uint64_t range is refused here rather than wrapped.
    if (ec != std::errc() || end != core[i].data() + core[i].size()) return fail("number too large");
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
  if (int c = compare_identifiers(a.pre, b.pre, false); c != 0) return c;
  // Reached only when the core numbers and pre-releases are equal: "1.0.0+1" ranks above "1.0.0"
  // because the empty list is the shorter one.
  return compare_identifiers(a.build, b.build, true);
}

std::expected<bool, std::string> is_newer_version(std::string_view current, std::string_view remote) {
  auto c = parse_semver(current);
  if (!c) return std::unexpected(c.error());
  auto r = parse_semver(remote);
  if (!r) return std::unexpected(r.error());
  return compare_semver(*r, *c) > 0;
}

}  // namespace ostrel::app::actors::update
