// Float texts of the JSON writers.
//
// std::to_chars in scientific form without a precision yields the shortest digit string that
// reads back to the same value ("1.234e+33", "5e-324"). We take the digits and the exponent
// from it and lay them out ourselves: for doubles plain decimal while the point falls at most 16
// digits to the right of the first digit and less than five zeros would follow "0.", the exponent
// form otherwise; 32-bit floats use the narrower bounds of 13 digits and six zeros, as their
// readers elsewhere in the system expect.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>

#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

// Longest text: "-0.0000" + 17 digits, or "-" + 17 digits + point + "e-308".
constexpr size_t kMaxFloatText = 32;

// Lays out `n` digits `d` (no leading or trailing zeros) with decimal exponent `kk` (the value
// is 0.d * 10^kk) after an optional sign. Returns the end of the text written into `out`.
struct Bounds {
  int max_kk;  // plain decimal while kk <= max_kk
  int min_kk;  // "0.000ddd" while kk > min_kk
};
constexpr Bounds kF64{16, -5};
constexpr Bounds kF32{13, -6};

char* layout(char* out, bool negative, const char* d, int n, int kk, Bounds b) {
  if (negative) *out++ = '-';
  const int k = kk - n;
  if (k >= 0 && kk <= b.max_kk) {
    // 1500.0: the digits, k zeros, ".0".
    std::memcpy(out, d, size_t(n));
    out += n;
    std::memset(out, '0', size_t(k));
    out += k;
    *out++ = '.';
    *out++ = '0';
  } else if (kk > 0 && kk <= b.max_kk) {
    // 12.34: a point after the first kk digits.
    std::memcpy(out, d, size_t(kk));
    out += kk;
    *out++ = '.';
    std::memcpy(out, d + kk, size_t(n - kk));
    out += n - kk;
  } else if (kk > b.min_kk && kk <= 0) {
    // 0.001234: "0.", -kk zeros, the digits.
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', size_t(-kk));
    out += -kk;
    std::memcpy(out, d, size_t(n));
    out += n;
  } else {
    // 1e16, 1.234e33, 1e-7.
    *out++ = d[0];
    if (n > 1) {
      *out++ = '.';
      std::memcpy(out, d + 1, size_t(n - 1));
      out += n - 1;
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

// Writes the text of a finite value into `buf` and returns its end.
template <class F>
char* format_finite(char* buf, F v) {
  const bool negative = std::signbit(v);
  constexpr Bounds bounds = sizeof(F) == sizeof(float) ? kF32 : kF64;
  if (v == 0) return layout(buf, negative, "0", 1, 1, bounds);
  if constexpr (sizeof(F) == sizeof(double)) {
    // A whole number below 2^52: the doubles there lie at most half apart, so its own digits are
    // the shortest that read back to it, and it has at most 16 of them. Its text is those digits
    // and ".0", as the layout below gives it, without the search for the shortest digits.
    const double a = std::fabs(v);
    if (a < 4503599627370496.0 && a == std::trunc(a)) {
      char* out = buf;
      if (negative) *out++ = '-';
      out = std::to_chars(out, out + 20, static_cast<uint64_t>(a)).ptr;
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    // A number with a few decimals (0.25, 1700000000.5): the fewest places p for which the
    // nearest m / 10^p reads back to it. m and 10^p are exact doubles, so their quotient is the
    // correctly rounded value of that decimal text, as every reader gives it. While m stays
    // below 2^49, ulp(v) is below an eighth of 10^-p: the product v * 10^p, rounded, is the only
    // decimal of p places that can read back, and the fewest places give the fewest digits, so
    // m's digits are those std::to_chars gives below (m ends in no zero, as p - 1 places would
    // have done).
    constexpr double k2To49 = 562949953421312.0;
    if (a < k2To49) {
      // kPow10[i] is 10^(i + 1), exact as a double up to 10^22.
      static constexpr double kPow10[] = {1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      for (int i = 0; i < int(std::size(kPow10)); ++i) {
        const double scaled = a * kPow10[i];
        if (scaled >= k2To49) break;
        const double m = std::nearbyint(scaled);
        if (m / kPow10[i] != a) continue;
        char digits[20];
        const int n = int(std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(m)).ptr - digits);
        const int places = i + 1;
        return layout(buf, negative, digits, n, n - places, bounds);
      }
    }
  }
  // Shortest round-trip digits in the form "d[.ddd]e[+-]xx" (no sign: we pass |v|).
  char sci[kMaxFloatText];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  (void)ec;  // the buffer is large enough for every finite value
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', size_t(end - sci)));
  // Collect the digits without the point.
  char digits[kMaxFloatText];
  int n = 0;
  for (const char* p = sci; p != e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  while (n > 1 && digits[n - 1] == '0') --n;  // shortest output has none; stay safe
  int exponent = 0;
  const char* q = e + 1;
  if (*q == '+') ++q;
  std::from_chars(q, end, exponent);
  return layout(buf, negative, digits, n, exponent + 1, bounds);
}

template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[kMaxFloatText];
  char* end = format_finite(buf, v);
  out.append(buf, size_t(end - buf));
}

}  // namespace

void append_f64(std::string& out, double v) { append_float(out, v); }
void append_f32(std::string& out, float v) { append_float(out, v); }

std::string format_f64(double v) {
  std::string s;
  append_f64(s, v);
  return s;
}

std::string format_f32(float v) {
  std::string s;
  append_f32(s, v);
  return s;
}

}  // namespace ostrel::json
