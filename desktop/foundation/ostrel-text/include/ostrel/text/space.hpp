#pragma once
// Unicode white space (the White_Space property: ASCII space, tab to carriage return, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8 text.
#include <cstddef>
#include <string_view>

namespace ostrel::text {

// The length in bytes of the white space character that `s` starts with (or, with `back`, ends
// with); 0 when there is none.
std::size_t unicode_space_at(std::string_view s, bool back);

// `s` without the white space at both ends.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace ostrel::text
