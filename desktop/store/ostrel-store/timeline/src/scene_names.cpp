#include "ostrel/store/scene_names.hpp"

#include <algorithm>
#include <charconv>

#include "ostrel/store/unicode_text.hpp"

namespace ostrel::store {
namespace {

// An optional "+" or "-" and one or more ASCII digits, within the signed 32-bit range.
std::optional<std::int32_t> integer_text_value(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Leading zeros may make the digits longer than any 32-bit value; drop them first.
  const auto digits = text.find_first_not_of('0');
  text = digits == std::string_view::npos ? std::string_view("0") : text.substr(digits);
  if (text.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::int32_t> scene_name_number(std::string_view prefix, std::string_view name) {
  const std::string_view trimmed = trim_white_space(prefix);
  if (!name.starts_with(trimmed)) return std::nullopt;
  const auto words = split_words(name);
  if (words.empty()) return std::nullopt;
  return integer_text_value(words.back());
}

std::string default_scene_name(const std::optional<std::string>& base, const std::vector<std::string>& names) {
  std::string prefix = "Scene";
  std::int64_t base_number = 1;
  if (base) {
    const std::string_view trimmed = trim_white_space(*base);
    const auto characters = utf8_characters(trimmed);
    auto last_numeric = std::find_if(characters.rbegin(), characters.rend(),
                                     [](const Utf8Character& c) { return is_numeric_character(c.code_point); });
    if (last_numeric == characters.rend()) {
      prefix = std::string(trimmed) + " ";
    } else {
      auto run_begin = std::find_if(last_numeric, characters.rend(),
                                    [](const Utf8Character& c) { return !is_numeric_character(c.code_point); });
      const std::size_t run_start = run_begin == characters.rend() ? 0 : run_begin->end;
      const std::size_t run_end = last_numeric->end;
      prefix = std::string(trimmed.substr(0, run_start));
      // Only a run of ASCII digits within range is a number; other numerals count as 1.
      base_number = integer_text_value(trimmed.substr(run_start, run_end - run_start)).value_or(1);
    }
  }

  std::optional<std::int64_t> highest;
  for (const std::string& name : names) {
    if (const auto number = scene_name_number(prefix, name)) highest = std::max<std::int64_t>(highest.value_or(*number), *number);
  }
  // 64-bit, so that a highest number of 2147483647 continues with 2147483648 instead of wrapping.
  const std::int64_t next = std::max(highest.value_or(1), base_number) + 1;
  if (!base) return std::string(trim_white_space(prefix)) + " " + std::to_string(next);
  return prefix + std::to_string(next);
}

}  // namespace ostrel::store
