/*
 * Appends debug text for strings, floating-point numbers, paths and JSON values to a caller's
 * string. Strings are walked one code point at a time: decode_utf8 tells text from stray bytes,
 * and the two escape helpers write what must not appear raw. Both float widths share one template,
 * which takes the shortest round-trip digits from to_chars and lays them out in plain or exponent
 * form. Paths are quoted like strings, and JSON goes to the JSON printer.
 */
#include "ostrel/store_core/debug_text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::store_core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u{";
  char digits[8];
  int n = 0;
  // Digits come out lowest first, so they are buffered and then written backwards: 0x1B is stored
  // as 'b', '1' and written as 1b. Testing after the step gives zero one digit, and eight places
  // hold a full 32-bit value.
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out += digits[--n];
  out += '}';
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Characters that take no visible room, or that change the layout or direction of the text
// around them: written escaped so that a log line shows what the text really holds.
bool is_invisible_format(char32_t cp) {
  return cp == 0x00AD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// The code point of the well-formed UTF-8 sequence at `text[i]` and its length, or a length
// of 0 when the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF included).
std::pair<char32_t, size_t> decode_utf8(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Bytes 0xC0 and 0xC1 could only begin overlong forms and 0xF5 upwards only values above
  // U+10FFFF, so no branch takes them. ASCII also falls through to length 0; callers must handle
  // it first.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which reads up to `len` bytes: a lead byte at the end of the text
  // stops here.
  if (i + len > text.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches the overlong forms that the lead byte does not show: E0 80 AF decodes to 0x2F,
  // which is below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The shortest round-trip digits of a finite non-zero value, as written by `to_chars` in
// scientific form: `digits` without the point, `exponent` of the first digit.
struct Shortest {
  std::string digits;
  int exponent = 0;
  bool negative = false;
};

// The to_chars overload follows F, so a float gets the digits that identify it among floats, not
// among doubles.
template <class F>
Shortest shortest(F value) {
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<size_t>(end - buffer));
  Shortest s;
  size_t i = 0;
  if (text[i] == '-') {
    s.negative = true;
    ++i;
  }
  // For -2.5e-5 this collects the digits "25" and stops at the `e`; the exponent read after it is
  // -5.
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') s.digits += text[i];
  }
  // The exponent: `e`, a sign, at least two digits.
  std::from_chars(text.data() + i + 1 + (text[i + 1] == '+' ? 1 : 0), text.data() + text.size(), s.exponent);
  return s;
}

template <class F>
void append_float(std::string& out, F value, F exponent_below, F exponent_from) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Negative zero compares equal to zero, so its sign has to come from signbit. Zero must leave
  // here because `shortest` is meant for non-zero values.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Shortest s = shortest(value);
  if (s.negative) out += '-';
  const F magnitude = std::abs(value);
  const int n = static_cast<int>(s.digits.size());
  // The lower bound itself is written in plain form and the upper bound itself with an exponent.
  if (magnitude < exponent_below || magnitude >= exponent_from) {
    out += s.digits[0];
    // The point is written only when digits follow it: "1" with exponent 16 gives 1e16, "12345"
    // with exponent 20 gives 1.2345e20.
    if (n > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += 'e';
    append_debug_integer(out, s.exponent);
    return;
  }
  // 0.00012 has the digits "12" and exponent -4, so three zeros go between the point and the
  // digits.
  if (s.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exponent - 1), '0');
    out += s.digits;
    return;
  }
  const int whole = s.exponent + 1;
  // 1920 has the digits "192" and exponent 3: four whole places, so one zero is added and then
  // ".0". 123.456 has six digits for three whole places and is split after the third.
  if (n <= whole) {
    out += s.digits;
    out.append(static_cast<size_t>(whole - n), '0');
    out += ".0";
  } else {
    out.append(s.digits, 0, static_cast<size_t>(whole));
    out += '.';
    out.append(s.digits, static_cast<size_t>(whole));
  }
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_code_point_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto [cp, len] = decode_utf8(text, i);
    // Only one byte is consumed, so decoding starts again at the next one: E2 82 followed by 'x'
    // gives two byte escapes and a plain x.
    if (len == 0) {
      append_byte_escape(out, c);
      ++i;
      continue;
    }
    // ASCII was handled above, so the first test covers just the C1 controls, U+0080 to U+009F.
    if (cp <= 0x9F || is_invisible_format(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void append_debug_float(std::string& out, double value) { append_float(out, value, 1e-4, 1e16); }

// Widening to double first would print 0.1f as 0.10000000149011612.
void append_debug_float(std::string& out, float value) { append_float(out, value, 1e-4f, 1e16f); }

void append_debug_path(std::string& out, const std::filesystem::path& path) { append_debug_string(out, path.native()); }

void append_debug_json(std::string& out, const json::Value& value) { json::print(value, out); }

}  // namespace ostrel::store_core
