// Compact and indented JSON writers.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

// Per byte: 0 = copied as is, 'u' = \u00xx, any other value = the letter after the backslash.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // Runs before the named letters are set: \b, \f, \n, \r and \t lie below 0x20 too, so in the
  // reverse order they would end up as 'u'.
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// The caller must have eight readable bytes at `p`. The copy allows any alignment, and byte order
// doesn't matter because needs_escape treats all eight bytes alike.
uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// True when one of the eight bytes of `x` is below 0x20, a quote or a backslash. Each test is
// exact (a borrow only starts at a byte that matches), so a false result means a plain block.
constexpr bool needs_escape(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t high = 0x8080808080808080ull;
  // XOR turns a matching byte into zero, which reduces the search for a quote or backslash to a
  // search for a zero byte.
  const uint64_t quote = x ^ (ones * '"');
  const uint64_t backslash = x ^ (ones * '\\');
  // The subtraction sets a byte's high bit when it wraps: 0x1f - 0x20 gives 0xff. The `& ~x` part
  // drops bytes that had the high bit already, so the UTF-8 byte 0xc3 (0xc3 - 0x20 = 0xa3) is no
  // hit.
  const uint64_t hits = ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  return (hits & high) != 0;
}

void append_u64(std::string& out, uint64_t v) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars can't run out of room and its error code needs no check.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, size_t(end - buf));
}

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, size_t(end - buf));
}

// Appends to `out` without clearing it, and recurses once per nesting level, so stack use grows
// with the depth of the tree.
void write_compact(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::U64: append_u64(out, v.as_u64()); return;
    case Kind::I64: append_i64(out, v.as_i64()); return;
    case Kind::F64: append_f64(out, v.as_f64()); return;
    case Kind::String: append_quoted(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_compact(e, out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, key);
        out += ':';
        write_compact(value, out);
      }
      out += '}';
      return;
    }
  }
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  // `indent` must not be negative, since the cast would make it a huge count; print_pretty clamps
  // it. Indent 2 at depth 3 gives six spaces, and indent 0 still gives the line break.
  out.append(size_t(indent) * size_t(depth), ' ');
}

void write_pretty(const Value& v, std::string& out, int indent, int depth) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& a = v.as_array();
      // Without this early return an empty array would be split over two lines by the newline
      // before the closing bracket.
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        write_pretty(e, out, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += ']';
      return;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, value] : o) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, depth + 1);
        append_quoted(out, key);
        out += ": ";
        write_pretty(value, out, indent, depth + 1);
      }
      newline(out, indent, depth);
      out += '}';
      return;
    }
    default: write_compact(v, out); return;
  }
}

}  // namespace

namespace {

// Appends `s` quoted when no byte of it needs an escape, in one write; false, with nothing
// appended, otherwise. `before` (0 for none) and `after` (0 for none) are written around it.
bool append_plain_quoted(std::string& out, std::string_view s, char before, char after) {
  const char* p = s.data();
  const char* const end = p + s.size();
  while (end - p >= 8 && !needs_escape(load_u64(p))) p += 8;
  // Checks the last bytes, fewer than eight, or the block that stopped the loop above; in that
  // block a match turns up within eight bytes.
  for (; p != end; ++p)
    if (kEscape[static_cast<unsigned char>(*p)] != 0) return false;
  // A short text is put together on the stack and appended at once; a long one in pieces.
  char buf[128];
  // The 4 covers two quotes plus `before` and `after`, so texts of up to 124 bytes fit the buffer.
  if (s.size() + 4 > sizeof buf) {
    if (before != 0) out += before;
    out += '"';
    out += s;
    out += '"';
    if (after != 0) out += after;
    return true;
  }
  char* w = buf;
  if (before != 0) *w++ = before;
  *w++ = '"';
  std::memcpy(w, s.data(), s.size());
  w += s.size();
  *w++ = '"';
  if (after != 0) *w++ = after;
  out.append(buf, size_t(w - buf));
  return true;
}

// Copies plain stretches whole and breaks them only at escapes: for a, line feed, b it appends
// "a", then the two-character escape, then "b" after the loop.
void append_escaped(std::string& out, std::string_view s) {
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the text not yet copied
  for (;;) {
    // Skip eight plain bytes at a time, then find the byte to escape within the next block.
    while (end - p >= 8 && !needs_escape(load_u64(p))) p += 8;
    // With eight or more bytes left, the block is known to hold a match, so the scan stops before
    // the limit. Otherwise the limit is the end of the text.
    const char* const limit = end - p >= 8 ? p + 8 : end;
    while (p != limit && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == limit) {
      if (p == end) break;
      continue;
    }
    out.append(run, size_t(p - run));
    const auto c = static_cast<unsigned char>(*p);
    const char esc = kEscape[c];
    if (esc == 'u') {
      const char seq[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(seq, 6);
    } else {
      const char seq[2] = {'\\', esc};
      out.append(seq, 2);
    }
    run = ++p;
  }
  out.append(run, size_t(end - run));
  out += '"';
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  // The fallback can start from scratch because a false result means nothing was appended.
  if (!append_plain_quoted(out, s, 0, 0)) append_escaped(out, s);
}

// ---- TextWriter ----------------------------------------------------------------------------

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      out_ += ',';
    }
  }
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::u64(uint64_t v) {
  before_value();
  append_u64(out_, v);
}

void TextWriter::i64(int64_t v) {
  before_value();
  append_i64(out_, v);
}

// Counts non-finite values in either mode. In Null mode the value passes through unchanged to
// append_f64 or append_f32; otherwise NaN becomes 0 and an infinity the largest finite value of
// its sign.
template <class F>
F TextWriter::finite_or_null(F v) {
  if (std::isfinite(v)) return v;
  ++non_finite_count_;
  if (non_finite_mode_ == NonFinite::Null) return v;
  if (std::isnan(v)) return F(0);
  return v > 0 ? std::numeric_limits<F>::max() : std::numeric_limits<F>::lowest();
}

void TextWriter::f64(double v) {
  before_value();
  append_f64(out_, finite_or_null(v));
}

void TextWriter::f32(float v) {
  before_value();
  append_f32(out_, finite_or_null(v));
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// `json` is copied unchecked, so it must be one complete JSON value; only the comma before it is
// handled here.
void TextWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

// Must be followed by exactly one value: `after_key_` stays set until the next before_value()
// call, which then skips the comma.
void TextWriter::key(std::string_view k) {
  char comma = 0;
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      comma = ',';
    }
  }
  // The separator, the quoted key and the colon in one write when the key needs no escape.
  if (!append_plain_quoted(out_, k, comma, ':')) {
    if (comma != 0) out_ += comma;
    append_escaped(out_, k);
    out_ += ':';
  }
  after_key_ = true;
}

// `text` must run from the opening brace through the first key's colon, such as {"a": with the
// value written next. The flag starts false because the first member has already begun.
void TextWriter::begin_object_to_key(std::string_view text) {
  before_value();
  out_ += text;
  first_.push_back(false);
  after_key_ = true;
}

// `text` must hold the brace and at least one whole member, such as {"a":1 since the next key()
// puts a comma first.
void TextWriter::begin_object_members(std::string_view text) {
  before_value();
  out_ += text;
  first_.push_back(false);
}

void TextWriter::end_object() {
  out_ += '}';
  // An unmatched end still writes its bracket, but the check avoids popping an empty stack.
  if (!first_.empty()) first_.pop_back();
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void TextWriter::end_array() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
}

// ---- Trees ---------------------------------------------------------------------------------

void print(const Value& v, std::string& out) { write_compact(v, out); }

std::string print(const Value& v) {
  std::string out;
  write_compact(v, out);
  return out;
}

void print_pretty(const Value& v, std::string& out, int indent) {
  // A negative indent counts as 0: line breaks without leading spaces.
  write_pretty(v, out, indent < 0 ? 0 : indent, 0);
}

std::string print_pretty(const Value& v, int indent) {
  std::string out;
  print_pretty(v, out, indent);
  return out;
}

}  // namespace ostrel::json
