/*
 * Reads UTF-8 with ICU's U8_NEXT, one code point at a time, to list, count and locate characters,
 * split words and trim white space. The walks go on past ill-formed bytes: the macro hands back a
 * negative value and moves the index on, so such a piece counts as one character and never as
 * white space. Word splitting and trimming share one walk that reports byte ranges, and their
 * results are views into the caller's text, which must outlive them.
 */
#include "ostrel/store/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::store {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

bool is_numeric_character(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::vector<Utf8Character> utf8_characters(std::string_view text) {
  std::vector<Utf8Character> out;
  // A character takes at least one byte, so the byte count is an upper bound and the pushes never
  // reallocate.
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // The offsets are those of the source bytes, even where U+FFFD stands in for an ill-formed
    // piece.
    out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(begin),
                   static_cast<std::size_t>(i)});
  }
  return out;
}

std::size_t utf8_character_count(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  std::size_t count = 0;
  for (int32_t i = 0; i < length; ++count) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
  }
  return count;
}

std::size_t utf8_character_offset(std::string_view text, std::size_t index) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  // An index at or past the character count gives the text's size in bytes. In "aéb", index 2
  // gives offset 3, since é takes two bytes.
  for (std::size_t seen = 0; i < length && seen < index; ++seen) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
  }
  return static_cast<std::size_t>(i);
}

namespace {

// Calls visit(begin, end, white) for every character of the text.
template <class Visit>
void for_each_character(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // The sign test comes first so that an error value is never cast to a character.
    visit(static_cast<std::size_t>(begin), static_cast<std::size_t>(i), c >= 0 && is_white_space(static_cast<char32_t>(c)));
  }
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_begin = 0;
  bool in_word = false;
  for_each_character(text, [&](std::size_t begin, std::size_t, bool white) {
    if (white && in_word) {
      words.push_back(text.substr(word_begin, begin - word_begin));
      in_word = false;
    } else if (!white && !in_word) {
      word_begin = begin;
      in_word = true;
    }
  });
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.push_back(text.substr(word_begin));
  return words;
}

std::string_view trim_white_space(std::string_view text) {
  // No character begins at text.size(), so that value can mean that none but white space was seen.
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_character(text, [&](std::size_t begin, std::size_t end, bool white) {
    if (white) return;
    if (first == text.size()) first = begin;
    last = end;
  });
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

}  // namespace ostrel::store
