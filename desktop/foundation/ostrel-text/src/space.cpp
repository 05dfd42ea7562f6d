/*
 * Recognises white space in UTF-8 by comparing whole byte sequences at one end of the text, and
 * trims by repeating that test, character by character, until it returns 0.
 */
#include "ostrel/text/space.hpp"

namespace ostrel::text {

std::size_t unicode_space_at(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByteSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The whole sequence has to match, so a letter that merely shares a last byte is kept:
  // "\xC3\xA0" ends in A0 but not in C2 A0.
  for (std::string_view w : kMultiByteSpaces) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = unicode_space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = unicode_space_at(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace ostrel::text
