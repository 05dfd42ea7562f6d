/*
 * Turns the machine's time zone into a short list of language codes. infer_languages asks its
 * source for the zone name, by default system_time_zone, and languages_for_zone looks that name up
 * in a sorted table, with add_language filtering each code on its way into the list.
 */
#include "process/main/runtime/heuristics/infer_languages.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ostrel/log/log.hpp"

namespace ostrel::app::heuristics {

namespace {

std::string lower_case(std::string_view text) {
  std::string out;
  // The root locale keeps the result the same on every machine; under Turkish rules, for example,
  // "I" would become a dotless i and miss its row.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// "Region/City" shapes only: an absolute path or POSIX rule is not a zone name.
bool looks_like_zone(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.find('/') != std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> system_time_zone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    // A TZ value such as "UTC" has no slash, so it does not count here and the search goes on with
    // /etc/localtime.
    if (looks_like_zone(name)) return std::string(name);
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    if (auto at = text.find("zoneinfo/"); at != std::string::npos) return text.substr(at + 9);
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line) && !line.empty()) return line;
  return std::unexpected(std::string("the time zone of this machine cannot be read"));
}

void add_language(std::vector<std::string>& languages, std::string_view code) {
  if (std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), code) == kSupportedLanguages.end()) return;
  if (std::find(languages.begin(), languages.end(), code) != languages.end()) return;
  languages.emplace_back(code);
}

std::vector<std::string> languages_for_zone(std::string_view zone) {
  const std::string key = lower_case(zone);
  std::vector<std::string> languages;
  // The binary search needs the table sorted by the same plain string comparison. It yields the
  // first row not less than the key, which may be another zone, hence the equality test.
  auto row = std::lower_bound(kZoneLanguages.begin(), kZoneLanguages.end(), key,
                              [](const ZoneLanguages& r, const std::string& k) { return r.zone < k; });
  if (row != kZoneLanguages.end() && row->zone == key) {
    for (size_t i = 0; i < row->count; ++i) add_language(languages, row->codes[i]);
  }
  // Also covers a row whose codes were all turned away by add_language, so the fallback does not
  // depend on a missing row alone.
  if (languages.empty()) add_language(languages, "en");
  return languages;
}

std::expected<std::vector<std::string>, std::string> infer_languages(const TimeZoneSource& source) {
  auto zone = source();
  if (!zone) return std::unexpected(zone.error());
  log::info(kInferLanguagesTarget, "Current timezone: {}", *zone);
  return languages_for_zone(*zone);
}

}  // namespace ostrel::app::heuristics
