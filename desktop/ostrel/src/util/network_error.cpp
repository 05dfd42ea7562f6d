#include "util/network_error.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <string>

namespace ostrel::app {

namespace {

constexpr std::array<std::string_view, 8> kNetworkWords = {
    "connection", "timeout", "network", "forcibly closed", "connection reset", "os error 10054", "broken pipe",
    "unreachable"};

// Full Unicode lower-casing (so that, say, a KELVIN SIGN becomes "k"); bytes that are not
// UTF-8 become U+FFFD and match nothing.
std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

bool is_network_error_text(std::string_view display_text) {
  const std::string lowered = lower_case(display_text);
  for (std::string_view word : kNetworkWords)
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

bool is_network_error(const ContextError& error) { return is_network_error_text(error.message); }

}  // namespace ostrel::app
