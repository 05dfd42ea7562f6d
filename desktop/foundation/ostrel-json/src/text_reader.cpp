#include "ostrel/json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace ostrel::json {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  size_t avail = size_t(end - p);
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return (avail > 1 && p[1] >= 0xA0 && p[1] <= 0xBF && cont(2)) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(1) && cont(2)) ? 3 : 0;
  if (c == 0xED) return (avail > 1 && p[1] >= 0x80 && p[1] <= 0x9F && cont(2)) ? 3 : 0;
  if (c == 0xF0) return (avail > 1 && p[1] >= 0x90 && p[1] <= 0xBF && cont(2) && cont(3)) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return (cont(1) && cont(2) && cont(3)) ? 4 : 0;
  if (c == 0xF4) return (avail > 1 && p[1] >= 0x80 && p[1] <= 0x8F && cont(2) && cont(3)) ? 4 : 0;
  return 0;
}

// Bytes that end the fast scan of a string: quote, backslash, control characters, non-ASCII.
struct StopTable {
  bool stop[256];
  constexpr StopTable() : stop() {
    for (int i = 0; i < 256; ++i) stop[i] = i < 0x20 || i == '"' || i == '\\' || i >= 0x80;
  }
};
constexpr StopTable kStop;

#define OSTREL_TRY(expr)               \
  do {                                 \
    if (auto _s = (expr); !_s) return std::unexpected(std::move(_s.error())); \
  } while (0)

}  // namespace

int TextReader::peek_slow() {
  while (p_ != end_ && is_ws(*p_)) ++p_;
  return p_ == end_ ? -1 : static_cast<unsigned char>(*p_);
}

Error TextReader::error_at(size_t offset, Code code) const {
  uint32_t line = 1, column = 0;
  for (const char* q = begin_; q != begin_ + offset; ++q) {
    if (*q == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error::syntax(code, line, column);
}

Error TextReader::error(Code code) const { return error_at(offset(), code); }

Error TextReader::peek_error(Code code) const {
  size_t size = size_t(end_ - begin_);
  size_t at = offset() + 1;
  return error_at(at < size ? at : size, code);
}

Error TextReader::fix_position(Error e) const {
  if (e.has_position()) return e;
  Error at = error_at(offset(), Code::Data);
  e.line = at.line;
  e.column = at.column;
  return e;
}

Status TextReader::enter() {
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(Code::RecursionLimitExceeded));
  return {};
}

Status TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingValue));
    char c = *p_++;
    if (c != expected) return std::unexpected(error(Code::ExpectedIdent));
  }
  return {};
}

Result<Number> TextReader::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingValue));
  char first = *p_++;
  uint64_t significand = 0;
  bool overflow = false;
  int digits = 0;  // significant digits gathered into `significand` (integer and fraction)
  bool nonzero = false;  // some digit before the exponent is not 0
  if (first == '0') {
    if (p_ != end_ && is_digit(*p_)) return std::unexpected(peek_error(Code::InvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = uint64_t(first - '0');
    digits = 1;
    nonzero = true;
    while (p_ != end_ && is_digit(*p_)) {
      uint64_t d = uint64_t(*p_ - '0');
      if (!overflow) {
        if (significand > (UINT64_MAX - d) / 10) overflow = true;
        else significand = significand * 10 + d;
      }
      ++digits;
      ++p_;
    }
  } else {
    return std::unexpected(error(Code::InvalidNumber));
  }

  bool is_float = overflow;
  // For the exact fast path below: the decimal mantissa (integer and fraction digits) and the
  // power of ten that scales it.
  uint64_t mantissa = significand;
  int mantissa_digits = overflow ? 99 : digits;
  int64_t exponent10 = 0;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return std::unexpected(peek_error(Code::EofWhileParsingValue));
    if (!is_digit(*p_)) return std::unexpected(peek_error(Code::InvalidNumber));
    while (p_ != end_ && is_digit(*p_)) {
      if (*p_ != '0') nonzero = true;
      if (mantissa_digits < 19) {
        mantissa = mantissa * 10 + uint64_t(*p_ - '0');
        if (mantissa != 0) ++mantissa_digits;
        --exponent10;
      } else {
        mantissa_digits = 99;
      }
      ++p_;
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool negative_exponent = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
    if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingValue));
    char c = *p_++;
    if (!is_digit(c)) return std::unexpected(error(Code::InvalidNumber));
    int32_t e = c - '0';
    while (p_ != end_ && is_digit(*p_)) {
      const int32_t d = *p_++ - '0';
      if (e > (INT32_MAX - d) / 10) {
        // The exponent no longer fits 32 bits. A positive one on a non-zero number is out of
        // range, reported at this digit; anything else reads as zero whatever digits follow.
        if (!negative_exponent && nonzero) return std::unexpected(error(Code::NumberOutOfRange));
        while (p_ != end_ && is_digit(*p_)) ++p_;
        Number zero;
        zero.kind = Kind::F64;
        zero.f = negative ? -0.0 : 0.0;
        return zero;
      }
      e = e * 10 + d;
    }
    exponent10 += negative_exponent ? -e : e;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Kind::U64;
      n.u = significand;
    } else if (significand == 0) {
      n.kind = Kind::F64;  // "-0" has no negative integer form
      n.f = -0.0;
    } else if (significand <= uint64_t(INT64_MAX) + 1) {
      n.kind = Kind::I64;
      n.i = significand == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(significand);
    } else {
      n.kind = Kind::F64;
      n.f = -double(significand);
    }
    return n;
  }
  n.kind = Kind::F64;
  // Exact fast path: a mantissa below 2^53 scaled by an exactly representable power of ten is
  // one correctly rounded multiplication or division.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (mantissa_digits <= 15 && exponent10 >= -22 && exponent10 <= 22) {
    double m = double(mantissa);
    n.f = exponent10 < 0 ? m / kPow10[-exponent10] : m * kPow10[exponent10];
    if (negative) n.f = -n.f;
    return n;
  }
  auto [ptr, ec] = std::from_chars(start, p_, n.f, std::chars_format::general);
  if (ec == std::errc::result_out_of_range || ptr != p_) {
    // Tell overflow (an error) from underflow (reads as zero) with strtod.
    std::string copy(start, p_);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::unexpected(error(Code::NumberOutOfRange));
    n.f = v;
  } else if (std::isinf(n.f)) {
    return std::unexpected(error(Code::NumberOutOfRange));
  }
  return n;
}

Result<uint16_t> TextReader::decode_hex4() {
  if (end_ - p_ < 4) {
    p_ = end_;
    return std::unexpected(error(Code::EofWhileParsingString));
  }
  // The four characters are taken before they are checked: a bad one is reported after them.
  const char* digits = p_;
  p_ += 4;
  uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(digits[i]);
    if (h < 0) return std::unexpected(error(Code::InvalidEscape));
    n = uint16_t((n << 4) | h);
  }
  return n;
}

Status TextReader::decode_escape(std::string& out) {
  // The backslash is consumed.
  if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingString));
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error(Code::InvalidEscape));
  }
  auto n1 = decode_hex4();
  if (!n1) return std::unexpected(n1.error());
  uint32_t cp = *n1;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingString));
    if (*p_ != '\\') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
    ++p_;
    if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingString));
    if (*p_ != 'u') return std::unexpected(error(Code::UnexpectedEndOfHexEscape));
    ++p_;
    auto n2 = decode_hex4();
    if (!n2) return std::unexpected(n2.error());
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error(Code::LoneLeadingSurrogateInHexEscape));
    cp = (((cp - 0xD800) << 10) | (uint32_t(*n2) - 0xDC00)) + 0x10000;
  }
  append_utf8(out, cp);
  return {};
}

Status TextReader::parse_string_into(std::string& out) {
  // The opening quote is consumed. Appends the decoded text to `out`. The UTF-8 of a string is
  // judged once the string is read: a malformed sequence is reported at the closing quote,
  // after any escape, control-character or end-of-text error met before it.
  bool malformed = false;
  for (;;) {
    const char* run = p_;
    while (p_ != end_ && !kStop.stop[static_cast<unsigned char>(*p_)]) ++p_;
    out.append(run, p_);
    if (p_ == end_) return std::unexpected(error(Code::EofWhileParsingString));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      if (malformed) return std::unexpected(error(Code::InvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      ++p_;
      OSTREL_TRY(decode_escape(out));
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return std::unexpected(error(Code::ControlCharacterInString));
    }
    size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) {
      malformed = true;
      ++p_;
      continue;
    }
    out.append(p_, len);
    p_ += len;
  }
}

Result<std::string_view> TextReader::parse_string() {
  ++p_;  // opening quote
  const char* start = p_;
  while (p_ != end_ && !kStop.stop[static_cast<unsigned char>(*p_)]) ++p_;
  if (p_ != end_ && *p_ == '"') {
    ++p_;
    return std::string_view(start, size_t(p_ - 1 - start));
  }
  scratch_.assign(start, p_);
  OSTREL_TRY(parse_string_into(scratch_));
  return std::string_view(scratch_);
}

Status TextReader::finish() {
  if (peek() != -1) return std::unexpected(peek_error(Code::TrailingCharacters));
  return {};
}

// ---- whole values ----------------------------------------------------------------------------

// ---- whole values ----------------------------------------------------------------------------
// One grammar for the three ways a value is taken whole: into a tree, into buffered content, or
// only checked and skipped. The builder decides what is made of each piece.

namespace {

// Builders keep the pending elements and members of every open container on one stack each,
// so a finished container is moved out at its exact size instead of growing one element at a
// time.
template <class V_, class Member>
struct StackBuilder {
  using V = V_;
  struct Arr { size_t start; };
  struct Obj { size_t start; };
  std::vector<V> elements;
  std::vector<Member> members;
  Arr begin_array() { return {elements.size()}; }
  Obj begin_object() { return {members.size()}; }
  void push(Arr&, V&& v) { elements.push_back(std::move(v)); }
  void put(Obj&, std::string&& k, V&& v) { members.emplace_back(std::move(k), std::move(v)); }
  // Scalars are built in place on the stacks, without a temporary value.
  void push_string(Arr&, std::string_view s) { elements.emplace_back(std::string(s)); }
  void put_string(Obj&, std::string&& k, std::string_view s) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                         std::forward_as_tuple(std::string(s)));
  }
  template <class N>
  void push_number(Arr&, N n) { elements.emplace_back(n); }
  template <class N>
  void put_number(Obj&, std::string&& k, N n) {
    members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)), std::forward_as_tuple(n));
  }
  std::vector<V> take_elements(Arr a) {
    std::vector<V> out(std::make_move_iterator(elements.begin() + ptrdiff_t(a.start)),
                       std::make_move_iterator(elements.end()));
    elements.resize(a.start);
    return out;
  }
  static constexpr bool kKeepKeys = true;
};

struct TreeBuilder : StackBuilder<Value, Object::Member> {
  V null() { return Value(); }
  V boolean(bool b) { return Value(b); }
  V number(const Number& n) {
    switch (n.kind) {
      case Kind::U64: return Value(n.u);
      case Kind::I64: return Value(n.i);
      default: return Value(n.f);
    }
  }
  V string(std::string_view s) { return Value(std::string(s)); }
  V array(Arr a) { return Value(take_elements(a)); }
  V object(Obj o) {
    Object obj = Object::from_unsorted(std::span<Object::Member>(members).subspan(o.start));
    members.resize(o.start);
    return Value(std::move(obj));
  }
};

struct ContentBuilder : StackBuilder<Content, ContentEntry> {
  V null() { return Content(); }
  V boolean(bool b) { return Content(b); }
  V number(const Number& n) {
    switch (n.kind) {
      case Kind::U64: return Content(n.u);
      case Kind::I64: return Content(n.i);
      default: return Content(n.f);
    }
  }
  V string(std::string_view s) { return Content(std::string(s)); }
  V array(Arr a) { return Content(take_elements(a)); }
  V object(Obj o) {
    ContentMap out(std::make_move_iterator(members.begin() + ptrdiff_t(o.start)),
                   std::make_move_iterator(members.end()));
    members.resize(o.start);
    return Content(std::move(out));
  }
};

struct Skipper {
  struct V {};
  struct Arr {};
  struct Obj {};
  Arr begin_array() { return {}; }
  Obj begin_object() { return {}; }
  V null() { return {}; }
  V boolean(bool) { return {}; }
  V number(const Number&) { return {}; }
  V string(std::string_view) { return {}; }
  void push(Arr&, V&&) {}
  void put(Obj&, std::string&&, V&&) {}
  void push_string(Arr&, std::string_view) {}
  void put_string(Obj&, std::string&&, std::string_view) {}
  template <class N>
  void push_number(Arr&, N) {}
  template <class N>
  void put_number(Obj&, std::string&&, N) {}
  V array(Arr) { return {}; }
  V object(Obj) { return {}; }
  static constexpr bool kKeepKeys = false;
};

}  // namespace

template <class B>
Result<typename B::V> TextReader::parse_generic(B& b) {
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(peek_error(Code::EofWhileParsingValue));
    case 'n': ++p_; OSTREL_TRY(parse_ident("ull")); return b.null();
    case 't': ++p_; OSTREL_TRY(parse_ident("rue")); return b.boolean(true);
    case 'f': ++p_; OSTREL_TRY(parse_ident("alse")); return b.boolean(false);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return b.string(*s);
    }
    case '[': {
      OSTREL_TRY(enter());
      ++p_;
      auto items = b.begin_array();
      int d = peek();
      if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingList));
      if (d != ']') {
        for (;;) {
          d = peek();
          if (d == '"') {
            auto str = parse_string();
            if (!str) return std::unexpected(std::move(str.error()));
            b.push_string(items, *str);
          } else if (d == '-' || (d >= '0' && d <= '9')) {
            auto n = parse_number();
            if (!n) return std::unexpected(std::move(n.error()));
            switch (n->kind) {
              case Kind::U64: b.push_number(items, n->u); break;
              case Kind::I64: b.push_number(items, n->i); break;
              default: b.push_number(items, n->f); break;
            }
          } else {
            auto v = parse_generic(b);
            if (!v) return std::unexpected(std::move(v.error()));
            b.push(items, std::move(*v));
          }
          d = peek();
          if (d == ',') {
            ++p_;
            if (peek() == ']') return std::unexpected(peek_error(Code::TrailingComma));
            continue;
          }
          if (d == ']') break;
          if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingList));
          return std::unexpected(peek_error(Code::ExpectedListCommaOrEnd));
        }
      }
      ++p_;
      leave();
      return b.array(items);
    }
    case '{': {
      OSTREL_TRY(enter());
      ++p_;
      auto members = b.begin_object();
      int d = peek();
      if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingObject));
      if (d != '}') {
        for (;;) {
          if (d != '"') {
            if (d == '}') return std::unexpected(peek_error(Code::TrailingComma));
            if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingValue));
            return std::unexpected(peek_error(Code::KeyMustBeAString));
          }
          auto key = parse_string();
          if (!key) return std::unexpected(std::move(key.error()));
          std::string k;
          if constexpr (B::kKeepKeys) k.assign(*key);
          d = peek();
          if (d != ':') {
            if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingObject));
            return std::unexpected(peek_error(Code::ExpectedColon));
          }
          ++p_;
          d = peek();
          if (d == '"') {
            auto str = parse_string();
            if (!str) return std::unexpected(std::move(str.error()));
            b.put_string(members, std::move(k), *str);
          } else if (d == '-' || (d >= '0' && d <= '9')) {
            auto n = parse_number();
            if (!n) return std::unexpected(std::move(n.error()));
            switch (n->kind) {
              case Kind::U64: b.put_number(members, std::move(k), n->u); break;
              case Kind::I64: b.put_number(members, std::move(k), n->i); break;
              default: b.put_number(members, std::move(k), n->f); break;
            }
          } else {
            auto v = parse_generic(b);
            if (!v) return std::unexpected(std::move(v.error()));
            b.put(members, std::move(k), std::move(*v));
          }
          d = peek();
          if (d == ',') {
            ++p_;
            d = peek();
            continue;
          }
          if (d == '}') break;
          if (d == -1) return std::unexpected(peek_error(Code::EofWhileParsingObject));
          return std::unexpected(peek_error(Code::ExpectedObjectCommaOrEnd));
        }
      }
      ++p_;
      leave();
      return b.object(members);
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        return b.number(*n);
      }
      return std::unexpected(peek_error(Code::ExpectedValue));
  }
}

Result<Value> TextReader::parse_value() {
  TreeBuilder b;
  return parse_generic(b);
}
Result<Content> TextReader::parse_content() {
  ContentBuilder b;
  return parse_generic(b);
}
Status TextReader::skip_value() {
  Skipper b;
  auto r = parse_generic(b);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len = utf8_sequence(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  if (*p < 0x80) return 1;
  return utf8_sequence(p, p + s.size());
}

Result<Value> parse(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_value();
  if (!v) return v;
  OSTREL_TRY(r.finish());
  return v;
}

Result<Content> parse_content(std::string_view text) {
  TextReader r(text);
  auto v = r.parse_content();
  if (!v) return v;
  OSTREL_TRY(r.finish());
  return v;
}

}  // namespace ostrel::json
