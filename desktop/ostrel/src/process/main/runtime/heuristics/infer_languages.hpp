#pragma once
// A first guess of the transcription languages from the machine's time zone: the languages
// commonly spoken where the zone lies, with English. Used when the settings hold no language yet.
#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::app::heuristics {

inline constexpr std::string_view kInferLanguagesTarget = "ostrel::process::main::runtime::heuristics::infer_languages";

struct ZoneLanguages {
  std::string_view zone;  // lower-case IANA name
  std::array<std::string_view, 4> codes;
  size_t count = 0;
};

// The languages of the whisper transcriber.
extern const std::array<std::string_view, 100> kSupportedLanguages;
// Sorted by zone name.
extern const std::array<ZoneLanguages, 198> kZoneLanguages;

// The IANA name of the machine's time zone (as the system reports it), or why it cannot be read.
using TimeZoneSource = std::function<std::expected<std::string, std::string>()>;

// $TZ when it names a zone ("Europe/Paris" or ":Europe/Paris"), else the target of
// /etc/localtime below a "zoneinfo/" folder, else the first line of /etc/timezone.
std::expected<std::string, std::string> system_time_zone();

// Appends `code` when it is a supported language not yet in `languages` (exact comparison).
void add_language(std::vector<std::string>& languages, std::string_view code);

// The list for a zone name: its row after full Unicode lower-casing of the whole name (no
// trimming, no partial match), or "en" alone when no row matches.
std::vector<std::string> languages_for_zone(std::string_view zone);

// Reads the time zone, logs "Current timezone: <name>" and returns languages_for_zone; fails
// only when the time zone cannot be read (with nothing logged).
std::expected<std::vector<std::string>, std::string> infer_languages(const TimeZoneSource& source = system_time_zone);

}  // namespace ostrel::app::heuristics
