#pragma once
// Unicode character classes of UTF-8 text, from ICU's character database: White_Space (word
// boundaries and trimming) and the numeric general categories Nd, Nl and No (the numbers that
// scene names carry).
#include <string_view>
#include <vector>

namespace ostrel::store {

bool is_white_space(char32_t c);
// Decimal digits, letter numbers and other numbers of any script.
bool is_numeric_character(char32_t c);

// The characters of a text with their byte positions. A byte sequence that is not well-formed
// UTF-8 counts as one character that is neither white space nor numeric.
struct Utf8Character {
  char32_t code_point = 0;  // U+FFFD for an ill-formed sequence
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<Utf8Character> utf8_characters(std::string_view text);
// The number of those characters, and the byte position where the character with the given
// index begins (the text's size when the index is the count or more); neither allocates.
std::size_t utf8_character_count(std::string_view text);
std::size_t utf8_character_offset(std::string_view text, std::size_t index);

// The maximal runs of characters without the White_Space property, in text order.
std::vector<std::string_view> split_words(std::string_view text);

// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace ostrel::store
