#pragma once
// The JSON text reader: a pull cursor over UTF-8 text with line and column positions, a
// nesting budget of 128 levels and the fixed syntax-error texts.
//
// Positions: lines count from 1; the column is the number of bytes of the current line up to
// and including the byte at which the error was found (0 when the error is found before the
// first byte of a line, for example "EOF while parsing a value at line 1 column 0" for an
// empty text). Every error raised while reading text, data errors of typed readers included,
// carries the position of the cursor at the moment the error was made. Three places follow from
// how the pieces are read: a `\u` escape takes its four characters before checking them (a bad
// one is reported at the fourth); a string's UTF-8 is judged once the string is read (malformed
// bytes are reported at the closing quote); an exponent is out of range at the digit that takes
// it beyond 32 bits, while a value too large for a double is reported after its last digit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ostrel/json/content.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/json/value.hpp"

namespace ostrel::json {

// Each object and array takes one level; the level that would use up the budget fails with
// "recursion limit exceeded", so 127 nested levels read and the 128th fails.
inline constexpr int kNestingBudget = 128;

// A parsed number in one of its three kinds.
struct Number {
  Kind kind = Kind::U64;  // U64, I64 (always below zero) or F64
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// What a value tree read from text does with a key that occurs twice in one object: keep the
// last value (the tree's own rule), or refuse the text with ``duplicate field `key` `` at the
// repeated key, the error a record read from text gives (for trees that records are read from
// and that come from a peer, where a repeated key must not pick a value silently).
enum class RepeatedKeys : uint8_t { KeepLast, Refuse };

class TextReader {
 public:
  explicit TextReader(std::string_view text, RepeatedKeys repeated_keys = RepeatedKeys::KeepLast)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), repeated_keys_(repeated_keys) {}

  // Skips white space (space, tab, line feed, carriage return) and returns the next byte
  // without consuming it, or -1 at the end of the text.
  [[gnu::always_inline]] int peek() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) > ' ') return static_cast<unsigned char>(*p_);
    return peek_slow();
  }
  void bump() { ++p_; }
  // Consumes `word` when the bytes under the cursor are `word`; consumes nothing otherwise.
  bool take_word(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || !same_bytes(p_, word.data(), word.size())) return false;
    p_ += word.size();
    return true;
  }
  // take_word() of a string literal, compared with loads of its known length.
  template <size_t N>
  [[gnu::always_inline]] bool take_literal(const char (&word)[N]) {
    constexpr size_t n = N - 1;
    if (size_t(end_ - p_) < n || !same_bytes(p_, word, n)) return false;
    p_ += n;
    return true;
  }
  // The string under the cursor (on '"') when none of its bytes needs a look (no escape, no
  // control character, nothing outside ASCII): `out` is then a view of the text, as
  // parse_string() gives it, and the cursor stands after the closing quote. False, with nothing
  // consumed, for any other string, which parse_string() then reads (and reports).
  [[gnu::always_inline]] bool take_plain_string(std::string_view& out) {
    const char* const start = p_ + 1;
    const char* p = start;
    for (; end_ - p >= 8; p += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p, 8);
      const uint64_t stops = stop_bytes(w);
      if (stops != 0) {
        p += size_t(__builtin_ctzll(stops)) / 8;
        return end_plain_string(start, p, out);
      }
    }
    while (p != end_ && plain_byte(*p)) ++p;
    return end_plain_string(start, p, out);
  }
  // The number under the cursor (on '-' or a digit) when it is an integer or a decimal of at
  // most 15 digits with no exponent, not followed by a digit, '.', 'e' or 'E': `out` is then
  // the double that parse_number() gives for it (as a U64, I64 or F64 number turned into a
  // double), read with one exact division, and the cursor stands after it. False, with
  // nothing consumed, for anything else, which parse_number() then reads (and reports).
  [[gnu::always_inline]] bool take_short_decimal(double& out) {
    const char* p = p_;
    const bool negative = p != end_ && *p == '-';
    if (negative) ++p;
    if (p == end_) return false;
    uint64_t m = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
    } else {
      for (; p != end_ && digit_byte(*p); ++p, ++digits) m = m * 10 + uint64_t(*p - '0');
      if (digits == 0) return false;
    }
    int decimals = 0;
    if (p != end_ && *p == '.') {
      ++p;
      for (; p != end_ && digit_byte(*p); ++p, ++decimals) m = m * 10 + uint64_t(*p - '0');
      if (decimals == 0) return false;
    }
    if (digits + decimals > 15) return false;
    if (p != end_ && (digit_byte(*p) || *p == '.' || *p == 'e' || *p == 'E')) return false;
    // Below 10^15, so below 2^53: the integer and the power of ten are exact and the division
    // is rounded once, as parse_number() rounds it.
    const double v = decimals == 0 ? double(m) : double(m) / kExactPowersOf10[decimals];
    out = negative ? -v : v;
    p_ = p;
    return true;
  }
  // True when enter() would succeed: one more level fits the nesting budget (for a reader that
  // reads a whole object or array by itself and leaves the budget as it found it).
  bool can_enter() const { return remaining_depth_ > 1; }
  bool at_end() const { return p_ == end_; }
  // True when `s` is a view of the text itself (not of a buffer that a later read overwrites).
  bool in_text(std::string_view s) const { return s.data() >= begin_ && s.data() + s.size() <= end_; }
  // Reads one value into `out` as parse_content() does; a string, number or literal replaces what
  // `out` holds in place, reusing its storage.
  Status parse_content_into(Content& out);
  size_t offset() const { return size_t(p_ - begin_); }

  // Whole values.
  Result<Value> parse_value();
  Result<Content> parse_content();
  Status skip_value();
  // Succeeds when only white space remains; otherwise "trailing characters".
  Status finish();

  // Pieces, for the typed readers. The cursor must stand on the first byte of the token
  // (after peek()).
  Result<std::string_view> parse_string();  // on '"'; the view lives until the next call
  Result<Number> parse_number();            // on '-' or a digit
  Status parse_ident(std::string_view rest);  // after the first letter of true/false/null was consumed

  // Depth bookkeeping for '[' and '{' (the check happens before the bracket is consumed).
  Status enter() {
    if (--remaining_depth_ == 0) [[unlikely]]
      return refuse_level();
    return {};
  }
  void leave() { ++remaining_depth_; }

  // A place in the text to read again from: the cursor and the nesting budget there.
  struct Mark {
    const char* p;
    int remaining_depth;
  };
  Mark mark() const { return {p_, remaining_depth_}; }
  void rewind(const Mark& m) {
    p_ = m.p;
    remaining_depth_ = m.remaining_depth;
  }
  // Reads that may be read again after a rewind, open around the cursor: a typed reader keeps
  // their nesting bounded, so that a failing value is never read more than a few times over.
  int open_trials() const { return open_trials_; }
  void open_trial() { ++open_trials_; }
  void close_trial() { --open_trials_; }

  // Errors at the cursor: `error_at_consumed` points at the last consumed byte, `peek_error` at
  // the byte under the cursor (serde-style positions).
  Error error(Code code) const;
  Error peek_error(Code code) const;
  // Gives a positionless error the cursor's position.
  Error fix_position(Error e) const;
  // Gives a positionless error the position of the byte before `offset` (the cursor's position
  // when it stood there).
  Error position_at(size_t offset, Error e) const;

 private:
  Error error_at(size_t offset, Code code) const;
  // The error of a level beyond the nesting budget, at the cursor.
  [[gnu::cold, gnu::noinline]] std::unexpected<Error> refuse_level() const;
  template <class Builder>
  Result<typename Builder::V> parse_generic(Builder& b);
  // Reads the value under the cursor when it is a string, number or literal, handing it to
  // `made` (as a std::string_view, nullptr, bool, uint64_t, int64_t or double); answers false,
  // with nothing consumed, for anything else, which the grammar then reads or reports.
  template <class Made>
  Result<bool> parse_scalar(Made&& made);
  template <class Out>
  Result<Out> build_value();
  int peek_slow();
  Status parse_string_into(std::string& out);
  Status decode_escape(std::string& out);
  Result<uint16_t> decode_hex4();

  [[gnu::always_inline]] static bool digit_byte(char c) { return static_cast<unsigned char>(c - '0') < 10; }
  [[gnu::always_inline]] static bool plain_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  }
  // The high bit of every byte of `w` that is not plain_byte(); above the lowest one, bytes may
  // be marked that are plain (the borrows of the subtractions), so only the lowest one counts.
  [[gnu::always_inline]] static uint64_t stop_bytes(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    const uint64_t control = (w - ones * 0x20) & ~w;
    return (w | control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
  }
  [[gnu::always_inline]] bool end_plain_string(const char* start, const char* p, std::string_view& out) {
    if (p == end_ || *p != '"') return false;
    out = std::string_view(start, size_t(p - start));
    p_ = p + 1;
    return true;
  }
  static constexpr double kExactPowersOf10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

  // memcmp(a, b, n) == 0 for the short words of take_word(), eight bytes at a time without a call.
  [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, size_t n) {
    uint64_t x = 0, y = 0;
    for (; n >= 8; n -= 8, a += 8, b += 8) {
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    if (n >= 4) {
      // The first and the last four bytes, which overlap when fewer than eight are left.
      uint32_t u = 0, v = 0, s = 0, t = 0;
      std::memcpy(&u, a, 4);
      std::memcpy(&v, b, 4);
      std::memcpy(&s, a + n - 4, 4);
      std::memcpy(&t, b + n - 4, 4);
      return u == v && s == t;
    }
    for (; n > 0; --n, ++a, ++b)
      if (*a != *b) return false;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  RepeatedKeys repeated_keys_;
  int remaining_depth_ = kNestingBudget;
  int open_trials_ = 0;
  std::string scratch_;
};

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// Length of the well-formed UTF-8 sequence at the start of `s` (1 for an ASCII byte), or 0 when
// `s` is empty or does not start with one.
size_t utf8_sequence_length(std::string_view s);
// `s` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Reads a whole text into a tree (members sorted, a repeated key keeps its last value unless
// `repeated_keys` refuses it) or into buffered content (document order, repeats kept). Only
// white space may follow the value.
Result<Value> parse(std::string_view text, RepeatedKeys repeated_keys = RepeatedKeys::KeepLast);
Result<Content> parse_content(std::string_view text);

}  // namespace ostrel::json
