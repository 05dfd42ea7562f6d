/*
 * Builds the font list in two steps within one job on the blocking pool: fontconfig is asked for
 * its families, then the raw names are filtered, sorted and thinned out. The second step depends
 * on its input alone, so it can be tried with a made-up list. A failure of the pool's job becomes
 * a task error, while trouble inside fontconfig shows as an empty list.
 */
#include "tasks/list_fonts.hpp"

#include <fontconfig/fontconfig.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "ostrel/async/blocking.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::tasks {

namespace {

// The root locale keeps the order independent of the user's settings: under a Turkish default
// locale "I" would become a dotless i and sort elsewhere.
std::string unicode_lower(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// Folds A to Z only, so "É" and "é" stay different. The sizes must be compared first, because
// std::equal reads as many bytes of b as a has.
bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
  const auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::vector<std::string> font_list_from_families(std::vector<std::string> families) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(families.size());
  for (auto& name : families) {
    if (!task::is_valid_utf8(name)) {
      log::warn(kListFontsTarget, "Skipping a font family whose name is not valid UTF-8");
      continue;
    }
    // The key has to be made before the name is moved from.
    std::string key = unicode_lower(name);
    keyed.emplace_back(std::move(key), std::move(name));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [key, name] : keyed) {
    // For example "Noto Sans", "arial", "Arial" sort to "arial", "Arial", "Noto Sans"; "Arial" is
    // then dropped, as "arial" came first in the input.
    if (!out.empty() && equal_ignoring_ascii_case(out.back(), name)) continue;
    out.push_back(std::move(name));
  }
  std::erase_if(out, [](const std::string& name) { return name.empty(); });
  return out;
}

std::vector<std::string> system_font_families() {
  std::vector<std::string> families;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) {
    log::warn(kListFontsTarget, "fontconfig could not load its configuration");
    return families;
  }
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (fonts) {
    for (int i = 0; i < fonts->nfont; ++i) {
      // The pattern owns this string, so it is copied into the vector before the font set is
      // destroyed.
      FcChar8* family = nullptr;
      if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
        families.emplace_back(reinterpret_cast<const char*>(family));
    }
    FcFontSetDestroy(fonts);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return families;
}

RunResult<::ostrel::tasks::ListFontsTask> list_fonts_run(const ::ostrel::tasks::ListFontsTaskArgs&,
                                                         std::shared_ptr<TaskUpdateSink>) {
  // Loading fontconfig's cache reads many files: the blocking pool.
  auto list = [] { return font_list_from_families(system_font_families()); };
  auto listed = co_await async::spawn_blocking(std::move(list));
  if (!listed) co_return std::unexpected(TaskError::other(listed.error().text()));
  co_return ::ostrel::tasks::ListFontsTaskResult{std::move(*listed)};
}

}  // namespace ostrel::app::tasks
