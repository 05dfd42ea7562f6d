#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>
#include <string>

#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

struct F64Case {
  double value;
  const char* text;
};

TEST(FloatText, F64Layout) {
  const F64Case cases[] = {
      // Digits, zeros, ".0" while the point stays within 16 digits.
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1500.0, "1500.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      // A point inside the digits.
      {12.34, "12.34"},
      {-1.5, "-1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.2345678901234567, "1.2345678901234567"},
      // "0." and up to four zeros before the digits.
      {0.1, "0.1"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {1.5e-5, "0.000015"},
      {-0.00001, "-0.00001"},
      // The exponent form: no "+", "-" when negative, a point only with more than one digit.
      {1e-6, "1e-6"},
      {1.2345e-6, "1.2345e-6"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1e100, "1e100"},
      {1.234e33, "1.234e33"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1.7976931348623157e308, "-1.7976931348623157e308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << "value " << c.value;
  }
}

struct F32Case {
  float value;
  const char* text;
};

TEST(FloatText, F32LayoutUsesTheShortestDigitsOfTheFloat) {
  const F32Case cases[] = {
      {0.1f, "0.1"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {0.3f, "0.3"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216.0"},
      // 32-bit floats stay plain up to 13 integer digits and down to five zeros after "0.".
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e15f, "1e15"},
      {1.5e12f, "1500000000000.0"},
      {0.00001f, "0.00001"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << "value " << c.value;
  }
  // The same float widened to double precision has the digits of the double.
  EXPECT_EQ(format_f64(double(0.1f)), "0.10000000149011612");
}

TEST(FloatText, NonFiniteValuesAreNull) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr float finf = std::numeric_limits<float>::infinity();
  for (double v : {std::nan(""), -std::nan(""), inf, -inf}) EXPECT_EQ(format_f64(v), "null");
  for (float v : {std::nanf(""), finf, -finf}) EXPECT_EQ(format_f32(v), "null");
}

TEST(FloatText, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "[";
  append_f64(out, 2.5);
  out += ',';
  append_f32(out, 0.1f);
  out += ',';
  append_f64(out, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(out, "[2.5,0.1,null");
}

// ---- Properties over many values -----------------------------------------------------------

// The significant digits of a text written by the formatter ("-0.00125" -> 3, "1.5e-7" -> 2).
int significant_digits(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e') break;
    if (c >= '0' && c <= '9') digits += c;
  }
  size_t b = digits.find_first_not_of('0');
  if (b == std::string::npos) return 1;
  size_t e = digits.find_last_not_of('0');
  return int(e - b + 1);
}

template <class F>
int shortest_digit_count(F v) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  return significant_digits(std::string(buf, end));
}

// True when the value rounded to `digits` significant digits reads back to the same value.
template <class F>
bool round_trips_with(F v, int digits) {
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1).ptr;
  F back{};
  std::from_chars(buf, end, back);
  return back == v;
}

template <class F, class Bits>
void check_text(F v) {
  const std::string text = std::is_same_v<F, double> ? format_f64(double(v)) : format_f32(float(v));
  F back{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(ec, std::errc()) << text;
  ASSERT_EQ(ptr, text.data() + text.size()) << text;
  ASSERT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(v)) << text;
  // A JSON reader must see a float, never an integer.
  ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  ASSERT_EQ(text.find('+'), std::string::npos) << text;
  const int n = significant_digits(text);
  ASSERT_EQ(n, shortest_digit_count(v)) << text;
  if (n > 1) {
    ASSERT_FALSE(round_trips_with(v, n - 1)) << text << " is not the shortest";
  }
}

TEST(FloatText, F64TextsReadBackExactlyAndAreShortest) {
  std::mt19937_64 rng(0x5eed0001);
  // Arbitrary bit patterns cover every exponent, subnormals included.
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    check_text<double, uint64_t>(v);
  }
  // Values around the switch between plain decimal and exponent form, and values with few digits.
  std::uniform_real_distribution<double> log_mag(-9.0, 19.0);
  std::uniform_int_distribution<int> few(1, 999999);
  std::uniform_int_distribution<int> exp10(-12, 22);
  for (int i = 0; i < 100000; ++i) {
    double v = std::pow(10.0, log_mag(rng));
    if (i & 1) v = -v;
    check_text<double, uint64_t>(v);
    const std::string s = std::to_string(few(rng)) + "e" + std::to_string(exp10(rng));
    double d{};
    std::from_chars(s.data(), s.data() + s.size(), d);
    check_text<double, uint64_t>(d);
  }
}

// The significant digits of a float text without leading or trailing zeros, and the decimal
// exponent of the first of them: "0.00125" and "1.25e-3" both give {"125", -3}.
std::pair<std::string, int> digits_and_exponent(const std::string& text) {
  const size_t e = text.find('e');
  const std::string mantissa = text.substr(text[0] == '-' ? 1 : 0, e == std::string::npos ? e : e - (text[0] == '-'));
  int exponent = e == std::string::npos ? 0 : std::stoi(text.substr(e + 1));
  const size_t point = mantissa.find('.');
  const std::string whole = mantissa.substr(0, point);
  std::string all = whole + (point == std::string::npos ? "" : mantissa.substr(point + 1));
  const size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0};
  exponent += int(whole.size()) - 1 - int(first);
  all = all.substr(first, all.find_last_not_of('0') - first + 1);
  return {all, exponent};
}

// Numbers with a fraction take the digits std::to_chars gives (the shortest, and of those the
// nearest), whichever path wrote them: few decimals, many, around 2^49 where the few-decimals
// path stops, and at the edges of binades.
TEST(FloatText, F64FractionsHaveTheDigitsOfToChars) {
  std::mt19937_64 rng(0x5eed0004);
  std::vector<double> values = {0.5,
                                0.25,
                                0.1,
                                0.2,
                                0.3,
                                1.25,
                                2.675,
                                1700000000.5,
                                1700000000.25,
                                0.001,
                                1e-5,
                                1.5e-7,
                                123456.789,
                                562949953421311.5,
                                562949953421312.5,
                                281474976710655.75,
                                4503599627370495.5,
                                0.1 + 0.2,
                                1.0 / 3,
                                2.0 / 3,
                                9.999999999999999e-1,
                                std::nextafter(0.5, 1.0),
                                std::nextafter(0.5, 0.0),
                                std::nextafter(1.0, 2.0),
                                std::nextafter(1.0, 0.0),
                                5e-324,
                                2.2250738585072014e-308};
  std::uniform_int_distribution<int> places(1, 17);
  for (int i = 0; i < 100000; ++i) {
    // A whole number of up to 17 digits over 10^places, as a reader gives it.
    const uint64_t m = rng() % 100000000000000000ull;
    const std::string s = std::to_string(m) + "e-" + std::to_string(places(rng));
    double d{};
    std::from_chars(s.data(), s.data() + s.size(), d);
    values.push_back(d);
    values.push_back(std::nextafter(d, 1e300));
    values.push_back(std::bit_cast<double>(rng()));
  }
  // Where a tenth or a hundredth is close to the spacing of the doubles: every double of a few
  // runs in each binade from 2^40 to 2^53.
  for (int e = 40; e < 53; ++e) {
    const double base = std::ldexp(1.0, e);
    const double ulp = std::ldexp(1.0, e - 52);
    for (int run = 0; run < 8; ++run) {
      const double start = base + std::floor(double(rng() % (1ull << 20))) * (base / double(1ull << 20));
      for (int j = 0; j < 64; ++j) values.push_back(start + j * ulp);
    }
  }
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    for (double s : {v, -v}) {
      char buf[64];
      const auto end = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::scientific).ptr;
      const std::string text = format_f64(s);
      ASSERT_EQ(digits_and_exponent(text), digits_and_exponent(std::string(buf, end))) << text;
      check_text<double, uint64_t>(s);
    }
  }
}

// Whole numbers, below and above 2^52 and 2^53 and up to where the exponent form starts: their
// own digits and ".0" while they have at most 16 digits.
TEST(FloatText, F64WholeNumbersAreTheirDigitsAndPointZero) {
  std::mt19937_64 rng(0x5eed0003);
  std::vector<double> values = {1, 2, 9, 10, 100, 1500, 123456789, 4503599627370495.0, 4503599627370496.0,
                                4503599627370497.0, 9007199254740991.0, 9007199254740992.0, 9007199254740994.0,
                                9999999999999998.0, 1e16, 1e17, 123456789012345678.0};
  for (int bits = 1; bits <= 60; ++bits)
    for (int i = 0; i < 200; ++i) values.push_back(double(rng() >> (64 - bits)));
  for (double v : values) {
    for (double s : {v, -v}) {
      check_text<double, uint64_t>(s);
      if (v != 0 && v < 1e16) {
        const std::string digits = std::to_string(static_cast<uint64_t>(v));
        EXPECT_EQ(format_f64(s), (s < 0 ? "-" : "") + digits + ".0");
      }
    }
  }
}

TEST(FloatText, F32TextsReadBackExactlyAndAreShortest) {
  std::mt19937 rng(0x5eed0002);
  for (int i = 0; i < 200000; ++i) {
    const float v = std::bit_cast<float>(uint32_t(rng()));
    if (!std::isfinite(v)) continue;
    check_text<float, uint32_t>(v);
  }
  std::uniform_real_distribution<float> log_mag(-9.0f, 19.0f);
  for (int i = 0; i < 100000; ++i) {
    const float v = std::pow(10.0f, log_mag(rng));
    check_text<float, uint32_t>(i & 1 ? -v : v);
  }
}

}  // namespace
}  // namespace ostrel::json
