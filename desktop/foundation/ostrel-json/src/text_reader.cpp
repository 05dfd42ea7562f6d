#include "ostrel/json/text_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "key_order.hpp"
#include "ostrel/json/read.hpp"
#include "tree.hpp"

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

// True when the eight bytes of `w` (in text order, little-endian) are all ASCII digits.
inline bool eight_digits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0) | (((w + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) == 0x3333333333333333;
}

// The value of eight ASCII digits loaded as above.
inline uint64_t eight_digit_value(uint64_t w) {
  w -= 0x3030303030303030;
  w = (w * 10) + (w >> 8);  // pairs of digits
  w = (((w & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((w >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >> 32;
  return w;
}

// The first byte from `p` that ends the fast scan of a string, or `end`.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed comparison with 0x20 finds both the control characters
  // and the bytes from 0x80 (negative as signed bytes).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmplt_epi8(v, space));
    const unsigned mask = unsigned(_mm_movemask_epi8(stop));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && !kStop.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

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

Error TextReader::fix_position(Error e) const { return position_at(offset(), std::move(e)); }

Error TextReader::position_at(size_t offset, Error e) const {
  if (e.has_position()) return e;
  Error at = error_at(offset, Code::Data);
  e.line = at.line;
  e.column = at.column;
  return e;
}

std::unexpected<Error> TextReader::refuse_level() const {
  return std::unexpected(peek_error(Code::RecursionLimitExceeded));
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
  const char* const start = p_;
  const char* const end = end_;
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end) {
    p_ = p;
    return std::unexpected(error(Code::EofWhileParsingValue));
  }
  const char first = *p++;
  // The integer digits, exactly while they fit 64 bits.
  uint64_t significand = 0;
  bool overflow = false;
  bool nonzero = false;  // some digit before the exponent is not 0
  if (first == '0') {
    if (p != end && is_digit(*p)) {
      p_ = p;
      return std::unexpected(peek_error(Code::InvalidNumber));
    }
  } else if (first >= '1' && first <= '9') {
    significand = uint64_t(first - '0');
    nonzero = true;
    int digits = 1;
    // Eight digits at a time while the total stays within 19 digits (below 2^64).
    while (digits <= 11 && end - p >= 8) {
      const uint64_t w = detail::load_unaligned<uint64_t>(p);
      if (!eight_digits(w)) break;
      significand = significand * 100000000 + eight_digit_value(w);
      digits += 8;
      p += 8;
    }
    for (; p != end && is_digit(*p); ++p) {
      const uint64_t d = uint64_t(*p - '0');
      if (overflow) continue;
      if (significand > (UINT64_MAX - d) / 10) overflow = true;
      else significand = significand * 10 + d;
    }
  } else {
    p_ = p;
    return std::unexpected(error(Code::InvalidNumber));
  }

  bool is_float = overflow;
  // For the exact fast path below: the decimal digits read so far as one integer (until it
  // would not fit 64 bits: `truncated`) and the power of ten that scales it.
  uint64_t mantissa = significand;
  bool truncated = overflow;
  int64_t exponent10 = 0;
  if (p != end && *p == '.') {
    is_float = true;
    ++p;
    if (p == end || !is_digit(*p)) {
      p_ = p;
      return std::unexpected(peek_error(p == end ? Code::EofWhileParsingValue : Code::InvalidNumber));
    }
    while (p != end && is_digit(*p)) {
      if (!truncated && mantissa < 100000000000 && end - p >= 8) {
        const uint64_t w = detail::load_unaligned<uint64_t>(p);
        if (eight_digits(w)) {
          const uint64_t v = eight_digit_value(w);
          nonzero = nonzero || v != 0;
          mantissa = mantissa * 100000000 + v;
          exponent10 -= 8;
          p += 8;
          continue;
        }
      }
      const uint64_t d = uint64_t(*p - '0');
      nonzero = nonzero || d != 0;
      if (!truncated && mantissa <= (UINT64_MAX - 9) / 10) {
        mantissa = mantissa * 10 + d;
        --exponent10;
      } else {
        truncated = true;
      }
      ++p;
    }
  }
  p_ = p;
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
  // Exact fast path: a mantissa up to 2^53 scaled by an exactly representable power of ten is
  // one correctly rounded multiplication or division.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!truncated && mantissa <= (uint64_t(1) << 53) && exponent10 >= -22 && exponent10 <= 22) {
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
    p_ = skip_plain(p_, end_);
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
  p_ = skip_plain(p_, end_);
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
// One grammar for the ways a value is taken whole: into a tree, into buffered content, or only
// checked and skipped. The builder decides what is made of each piece.
//
// Trees and content are built as containers close. Until then every scalar, key and finished
// child of an open container waits as one small plain node on a pending stack; when the
// container closes, it is made at its final size from the nodes at once.

namespace {

using detail::OrderKey;

enum class NodeKind : uint8_t { Null, False, True, U64, I64, F64, String, Key, Built };

struct PendingNode {
  uint64_t x;    // number bits; string offset; index of a finished container
  uint64_t len;  // string length
  NodeKind kind;
  bool decoded;  // string bytes in the decoded-text buffer rather than in the text
};


// A stack of trivially copyable items whose push is a store and an increment.
template <class T>
class PodStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodStack() = default;
  PodStack(const PodStack&) = delete;
  PodStack& operator=(const PodStack&) = delete;
  ~PodStack() { std::free(data_); }

  size_t size() const { return size_; }
  T* data() { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void push(const T& v) {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = v;
  }
  // Room for `n` items at the top, returned for the caller to fill.
  T* extend(size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    T* at = data_ + size_;
    size_ += n;
    return at;
  }
  void shrink_to(size_t n) { size_ = n; }
  // Empties the stack, releasing its memory when it holds more than `keep` items' room.
  void reset(size_t keep) {
    size_ = 0;
    if (capacity_ > keep) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  void grow(size_t need) {
    size_t cap = capacity_ ? capacity_ * 2 : 256;
    while (cap < need) cap *= 2;
    void* p = std::realloc(data_, cap * sizeof(T));
    if (!p) throw std::bad_alloc();
    data_ = static_cast<T*>(p);
    capacity_ = cap;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Scratch of the builders, kept per thread between reads up to a size that small reads stay
// within, so that most reads allocate nothing but their result.
constexpr size_t kScratchKeep = 1 << 10;

// Buffered content waits as plain nodes: strings as views of the text, or of a buffer for those
// that needed decoding. When a container closes, its vector is reserved at its final size and
// each element or member is constructed once, in place, in document order (repeated keys kept;
// a finished child container is moved in).
struct ContentScratch {
  PodStack<PendingNode> nodes;
  std::string decoded;         // strings that held escapes or multi-byte characters, decoded
  std::vector<Content> built;  // finished containers not yet taken by their parent

  void clear() {
    nodes.reset(kScratchKeep);
    if (decoded.capacity() > kScratchKeep * 16) std::string().swap(decoded);
    else decoded.clear();
    if (built.capacity() > kScratchKeep) std::vector<Content>().swap(built);
    else built.clear();
  }
};

// The entry calls of the two builders that keep their pending nodes on a stack: an element or a
// member only counts, its value having been put on the stack by the builder's own calls.
template <class Derived>
struct CountsEntries {
  template <class C, class X>
  void push(C& a, X&&) { ++a.count; }
  template <class C, class K, class X>
  void put(C& o, K&&, X&&) { ++o.count; }
  template <class C>
  void push_string(C& a, std::string_view s) {
    self().string(s);
    ++a.count;
  }
  template <class C, class K>
  void put_string(C& o, K&&, std::string_view s) {
    self().string(s);
    ++o.count;
  }
  template <class C>
  void push_number(C& a, const Number& n) {
    self().number(n);
    ++a.count;
  }
  template <class C, class K>
  void put_number(C& o, K&&, const Number& n) {
    self().number(n);
    ++o.count;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class ContentBuilder : public CountsEntries<ContentBuilder> {
 public:
  struct V {};
  struct K {};
  struct Arr {
    size_t nodes;    // first pending node of the container
    size_t built;    // first finished child
    size_t decoded;  // decoded bytes before the container's
    size_t count;    // elements or members so far
  };
  using Obj = Arr;

  ContentBuilder(ContentScratch& scratch, std::string_view text) : s_(scratch), text_(text) {}

  Arr begin_array() { return {s_.nodes.size(), s_.built.size(), s_.decoded.size(), 0}; }
  Obj begin_object() { return begin_array(); }
  V null() { return scalar(NodeKind::Null, 0); }
  V boolean(bool b) { return scalar(b ? NodeKind::True : NodeKind::False, 0); }
  V number(const Number& n) {
    switch (n.kind) {
      case Kind::U64: return scalar(NodeKind::U64, n.u);
      case Kind::I64: return scalar(NodeKind::I64, uint64_t(n.i));
      default: return scalar(NodeKind::F64, std::bit_cast<uint64_t>(n.f));
    }
  }
  V string(std::string_view s) {
    add_string(NodeKind::String, s);
    return {};
  }
  K key(Obj&, std::string_view k) {
    add_string(NodeKind::Key, k);
    return {};
  }

  V array(Arr a) {
    ContentSeq out;
    out.reserve(a.count);
    for (size_t i = a.nodes, end = s_.nodes.size(); i != end; ++i) emplace(out, i);
    return finish(a, Content(std::move(out)));
  }

  // Keys and values wait side by side: a member is a key node and the node after it.
  V object(Obj o) {
    ContentMap out;
    out.reserve(o.count);
    for (size_t i = o.nodes, end = s_.nodes.size(); i != end; i += 2) emplace(out, i + 1, str(i));
    return finish(o, Content(std::move(out)));
  }

  // The value read, once the grammar has accepted it.
  Content take_root() {
    if (s_.nodes[0].kind == NodeKind::Built) return std::move(s_.built.front());
    ContentSeq one;
    emplace(one, 0);
    return std::move(one.front());
  }

 private:
  std::string_view str(size_t i) const {
    const PendingNode& n = s_.nodes[i];
    return std::string_view((n.decoded ? s_.decoded.data() : text_.data()) + n.x, size_t(n.len));
  }

 public:
  // Appends the value of node `i` to `seq` (a sequence, or a map with `key` given), constructed
  // in place.
  template <class Seq, class... Key>
  void emplace(Seq& seq, size_t i, Key... key) {
    const PendingNode& n = s_.nodes[i];
    auto put = [&](auto&& v) {
      if constexpr (sizeof...(Key) == 0) {
        seq.emplace_back(std::forward<decltype(v)>(v));
      } else {
        seq.emplace_back(std::piecewise_construct, std::forward_as_tuple(key...),
                         std::forward_as_tuple(std::forward<decltype(v)>(v)));
      }
    };
    switch (n.kind) {
      case NodeKind::Null: put(nullptr); break;
      case NodeKind::False: put(false); break;
      case NodeKind::True: put(true); break;
      case NodeKind::U64: put(n.x); break;
      case NodeKind::I64: put(int64_t(n.x)); break;
      case NodeKind::F64: put(std::bit_cast<double>(n.x)); break;
      case NodeKind::Built: put(std::move(s_.built[n.x])); break;
      default: put(std::string(str(i))); break;
    }
  }

 private:
  V finish(const Arr& a, Content&& done) {
    s_.nodes.shrink_to(a.nodes);
    s_.built.resize(a.built);
    s_.decoded.resize(a.decoded);
    s_.built.push_back(std::move(done));
    return scalar(NodeKind::Built, s_.built.size() - 1);
  }
  V scalar(NodeKind kind, uint64_t x) {
    s_.nodes.push(PendingNode{x, 0, kind, false});
    return {};
  }
  void add_string(NodeKind kind, std::string_view s) {
    // A string without escapes or multi-byte characters is a view of the text; any other lives
    // in the reader's scratch until the next string and is copied out.
    const auto at = reinterpret_cast<uintptr_t>(s.data());
    const auto begin = reinterpret_cast<uintptr_t>(text_.data());
    const bool in_text = at >= begin && at - begin <= text_.size();
    uint64_t offset;
    if (in_text) {
      offset = at - begin;
    } else {
      offset = s_.decoded.size();
      s_.decoded.append(s);
    }
    s_.nodes.push(PendingNode{offset, s.size(), kind, !in_text});
  }

  ContentScratch& s_;
  std::string_view text_;
};

// Trees are built straight into their final form. Scalars, and keys, wait on a pending stack as
// the 16 bytes of a value (strings of up to 14 bytes inline, longer ones copied into the tree's
// arena); when a container closes, its block is allocated in the arena at its final size and
// the pending items are copied in at once. Object members go in key order (a repeated key keeps
// its last value), each member one 32-byte copy of its key and value, which wait side by side.
struct TreeScratch {
  PodStack<detail::RawValue> nodes;
  PodStack<OrderKey> order;
  // Where each pending key ends in the text, while repeated keys are refused.
  PodStack<size_t> key_ends;

  void clear() {
    nodes.reset(kScratchKeep);
    order.reset(kScratchKeep);
    key_ends.reset(kScratchKeep);
  }
};

class TreeBuilder : public CountsEntries<TreeBuilder> {
  using RawValue = detail::RawValue;
  using TreeAccess = detail::TreeAccess;

 public:
  struct V {};
  struct K {};
  struct Arr {
    size_t nodes;  // first pending item of the container
    size_t count;  // elements or members so far
  };
  using Obj = Arr;

  // `refusing` is the reader when a repeated key fails the read, else null.
  TreeBuilder(TreeScratch& scratch, size_t text_size, const TextReader* refusing)
      : s_(scratch), arena_(detail::Arena::create(text_size * 2 + 256)), refusing_(refusing) {}
  ~TreeBuilder() {
    if (arena_) arena_->destroy();
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  Arr begin_array() { return {s_.nodes.size(), 0}; }
  Obj begin_object() { return begin_array(); }
  V null() { return scalar(Kind::Null, 0); }
  V boolean(bool b) { return scalar(Kind::Bool, b ? 1 : 0); }
  V number(const Number& n) {
    switch (n.kind) {
      case Kind::U64: return scalar(Kind::U64, n.u);
      case Kind::I64: return scalar(Kind::I64, uint64_t(n.i));
      default: return scalar(Kind::F64, std::bit_cast<uint64_t>(n.f));
    }
  }
  V string(std::string_view s) {
    TreeAccess::set_string(*s_.nodes.extend(1), s, *arena_);
    return {};
  }
  K key(Obj&, std::string_view k) {
    string(k);
    if (refusing_) s_.key_ends.push(refusing_->offset());
    return {};
  }

  V array(Arr a) {
    RawValue done;
    TreeAccess::set_array(done, *arena_, s_.nodes.data() + a.nodes, s_.nodes.size() - a.nodes);
    s_.nodes.shrink_to(a.nodes);
    s_.nodes.push(done);
    return {};
  }

  Result<V> object(Obj o) {
    const RawValue* items = s_.nodes.data() + o.nodes;
    const size_t n = o.count;
    auto key_of = [items](size_t i) { return TreeAccess::view(items[2 * i]); };
    s_.order.shrink_to(0);
    detail::OrderKey* order = s_.order.extend(n);
    bool ascending = detail::prepare_order(key_of, n, order);
    if (refusing_ && !ascending) {
      if (auto repeat = first_repeat(key_of, order, n)) {
        const size_t at = s_.key_ends[s_.key_ends.size() - n + *repeat];
        return std::unexpected(refusing_->position_at(at, duplicate_field(key_of(*repeat))));
      }
    }
    if (refusing_) s_.key_ends.shrink_to(s_.key_ends.size() - n);
    const size_t kept = ascending ? n : detail::sort_and_dedupe(key_of, order, n);
    RawValue done;
    detail::ObjectRep* rep = TreeAccess::new_object(done, *arena_, kept);
    if (kept != 0) {
      char* to = reinterpret_cast<char*>(rep->data());
      if (ascending) {
        std::memcpy(to, items, n * 2 * sizeof(RawValue));
      } else {
        for (size_t i = 0; i < kept; ++i) std::memcpy(to + i * 2 * sizeof(RawValue), items + 2 * order[i].index, 2 * sizeof(RawValue));
      }
    }
    s_.nodes.shrink_to(o.nodes);
    s_.nodes.push(done);
    return {};
  }

  // The member (in document order) that first repeats an earlier key, if any: sorting a copy
  // of the order by key, then by place, puts each repeat right after an equal key.
  template <class KeyOf>
  static std::optional<size_t> first_repeat(KeyOf key_of, const detail::OrderKey* order, size_t n) {
    std::vector<detail::OrderKey> sorted(order, order + n);
    const detail::OrderLess<KeyOf> less{key_of};
    std::sort(sorted.begin(), sorted.end(), less);
    std::optional<size_t> first;
    for (size_t i = 1; i < n; ++i) {
      if (less.compare_keys(sorted[i - 1], sorted[i]) != 0) continue;
      if (!first || sorted[i].index < *first) first = sorted[i].index;
    }
    return first;
  }

  // The value read, once the grammar has accepted it; the tree's root owns the arena.
  Value take_root() {
    detail::Arena* arena = arena_;
    arena_ = nullptr;
    return TreeAccess::adopt_root(s_.nodes[0], arena);
  }

 private:
  V scalar(Kind k, uint64_t bits) {
    TreeAccess::set_scalar(*s_.nodes.extend(1), k, bits);
    return {};
  }

  TreeScratch& s_;
  detail::Arena* arena_;
  const TextReader* refusing_;
};

struct Skipper {
  struct V {};
  struct K {};
  struct Arr {};
  struct Obj {};
  Arr begin_array() { return {}; }
  Obj begin_object() { return {}; }
  V null() { return {}; }
  V boolean(bool) { return {}; }
  V number(const Number&) { return {}; }
  V string(std::string_view) { return {}; }
  K key(Obj&, std::string_view) { return {}; }
  void push(Arr&, V&&) {}
  void put(Obj&, K&&, V&&) {}
  void push_string(Arr&, std::string_view) {}
  void put_string(Obj&, K&&, std::string_view) {}
  void push_number(Arr&, const Number&) {}
  void put_number(Obj&, K&&, const Number&) {}
  V array(Arr) { return {}; }
  V object(Obj) { return {}; }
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
            b.push_number(items, *n);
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
          auto k = b.key(members, *key);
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
            b.put_number(members, std::move(k), *n);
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

namespace {

// The thread's builder scratch, emptied again (and shrunk after a large read) when the read is
// over. Should a read ever start while another is under way on the same thread, it gets scratch
// of its own.
template <class Scratch>
class ScratchLease {
 public:
  ScratchLease() {
    thread_local Scratch shared;
    thread_local bool busy = false;
    if (!busy) {
      busy_ = &busy;
      busy = true;
      scratch_ = &shared;
    } else {
      own_ = std::make_unique<Scratch>();
      scratch_ = own_.get();
    }
  }
  ~ScratchLease() {
    scratch_->clear();
    if (busy_) *busy_ = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() { return *scratch_; }

 private:
  Scratch* scratch_ = nullptr;
  bool* busy_ = nullptr;
  std::unique_ptr<Scratch> own_;
};

}  // namespace

template <class Made>
Result<bool> TextReader::parse_scalar(Made&& made) {
  switch (const int c = peek()) {
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      made(*s);
      return true;
    }
    case 'n': ++p_; OSTREL_TRY(parse_ident("ull")); made(nullptr); return true;
    case 't': ++p_; OSTREL_TRY(parse_ident("rue")); made(true); return true;
    case 'f': ++p_; OSTREL_TRY(parse_ident("alse")); made(false); return true;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case Kind::U64: made(n->u); break;
          case Kind::I64: made(n->i); break;
          default: made(n->f); break;
        }
        return true;
      }
      return false;
  }
}

template <class Out>
Result<Out> TextReader::build_value() {
  // A value that is one string, number or literal needs no builder: it is made directly, with
  // the same errors as the grammar below gives.
  std::optional<Out> scalar;
  auto is_scalar = parse_scalar([&](auto v) {
    if constexpr (std::is_same_v<decltype(v), std::string_view> && std::is_same_v<Out, Content>)
      scalar.emplace(std::string(v));
    else
      scalar.emplace(v);
  });
  if (!is_scalar) return std::unexpected(std::move(is_scalar.error()));
  if (*is_scalar) return std::move(*scalar);
  if constexpr (std::is_same_v<Out, Value>) {
    ScratchLease<TreeScratch> scratch;
    TreeBuilder b(*scratch, size_t(end_ - begin_), repeated_keys_ == RepeatedKeys::Refuse ? this : nullptr);
    OSTREL_TRY(parse_generic(b));
    return b.take_root();
  } else {
    ScratchLease<ContentScratch> scratch;
    ContentBuilder b(*scratch, std::string_view(begin_, size_t(end_ - begin_)));
    OSTREL_TRY(parse_generic(b));
    return b.take_root();
  }
}

Status TextReader::parse_content_into(Content& out) {
  auto is_scalar = parse_scalar([&](auto v) {
    if constexpr (std::is_same_v<decltype(v), std::string_view>) out.assign_string(v);
    else out = Content(v);
  });
  if (!is_scalar) return std::unexpected(std::move(is_scalar.error()));
  if (*is_scalar) return {};
  auto v = build_value<Content>();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

Result<Value> TextReader::parse_value() { return build_value<Value>(); }
Result<Content> TextReader::parse_content() { return build_value<Content>(); }

Status TextReader::skip_value() {
  Skipper b;
  OSTREL_TRY(parse_generic(b));
  return {};
}

bool is_valid_utf8(std::string_view s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto end = p + s.size();
  while (p != end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8 && (detail::load_unaligned<uint64_t>(reinterpret_cast<const char*>(p)) & 0x8080808080808080ull) == 0)
      p += 8;
    if (p == end) break;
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

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = utf8_sequence_length(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

Result<Value> parse(std::string_view text, RepeatedKeys repeated_keys) {
  TextReader r(text, repeated_keys);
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
