// Differential test of the text reader against nlohmann-json, which serves here only as an
// oracle. Every input goes through our `parse`, `parse_content` and skipper, and through
// nlohmann's tree parser and its event parser; both sides must accept or refuse it alike and,
// when they accept, read the same values: the same tree (objects in byte order, the last of
// repeated keys wins, on both sides), the same document-order content (repeats kept), and
// numbers of the same kind (unsigned <-> U64, signed <-> I64, float <-> F64) with the same
// bits. The inputs are a table of corner cases, generated documents, mutations of generated
// documents and short token soups, all from fixed seeds.
//
// Where the two readers differ on purpose, `Differential::check` (and `same_number` for "-0")
// handles the difference in one place, with the reason next to it:
//   - "-0": nlohmann reads the signed integer 0, we read the float -0.0;
//   - nesting: we refuse the 128th nested array or object, nlohmann has no limit;
//   - a UTF-8 byte order mark at the start: nlohmann skips it, we refuse it;
//   - a NUL byte between tokens: nlohmann takes it for the end of the input, we refuse it.
// Nothing else differs: invalid UTF-8, raw control characters, lone surrogates, numbers beyond
// the double range and all the syntax errors are refused by both.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/json/content.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"

namespace ostrel::json {
namespace {

using namespace std::string_literals;
using Oracle = nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// An input as a C++ string literal body, for failure messages (long inputs are cut).
std::string shown(std::string_view s) {
  constexpr size_t kLimit = 300;
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < kLimit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X\"\"", c);  // "" so a following hex digit stays apart
      out += buf;
    }
  }
  out += '"';
  if (s.size() > kLimit) out += " ... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string kind_name(Kind k) {
  static constexpr const char* kNames[] = {"null", "bool", "u64", "i64", "f64", "string", "array", "object"};
  return kNames[size_t(k)];
}

// ---- numbers -----------------------------------------------------------------------------------

struct Num {
  Kind kind = Kind::Null;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

std::string show(const Num& n) {
  char buf[64];
  switch (n.kind) {
    case Kind::U64: std::snprintf(buf, sizeof buf, "u64 %llu", (unsigned long long)n.u); break;
    case Kind::I64: std::snprintf(buf, sizeof buf, "i64 %lld", (long long)n.i); break;
    case Kind::F64: std::snprintf(buf, sizeof buf, "f64 %.17g", n.f); break;
    default: std::snprintf(buf, sizeof buf, "%s", kind_name(n.kind).c_str());
  }
  return buf;
}

template <class V>
Num num_of(const V& v) {
  switch (v.kind()) {
    case Kind::U64: return {Kind::U64, v.as_u64(), 0, 0};
    case Kind::I64: return {Kind::I64, 0, v.as_i64(), 0};
    case Kind::F64: return {Kind::F64, 0, 0, v.as_f64()};
    default: return {v.kind()};
  }
}

Num num_of(const Oracle& o) {
  switch (o.type()) {
    case Oracle::value_t::number_unsigned: return {Kind::U64, o.get<uint64_t>(), 0, 0};
    case Oracle::value_t::number_integer: return {Kind::I64, 0, o.get<int64_t>(), 0};
    case Oracle::value_t::number_float: return {Kind::F64, 0, 0, o.get<double>()};
    default: return {};
  }
}

bool same_number(const Num& theirs, const Num& ours) {
  // Intended difference: nlohmann reads "-0" as the signed integer 0. Our integer kinds carry
  // the sign (I64 is always below zero), so "-0" has no integer form and reads as the float
  // -0.0, which keeps the sign for whoever writes it out again. nlohmann gives a signed integer
  // that is not negative for no other text, so this cannot hide another disagreement.
  if (theirs.kind == Kind::I64 && theirs.i == 0) {
    return ours.kind == Kind::F64 && ours.f == 0 && std::signbit(ours.f);
  }
  if (theirs.kind != ours.kind) return false;
  switch (theirs.kind) {
    case Kind::U64: return theirs.u == ours.u;
    case Kind::I64: return theirs.i == ours.i;
    // Bit equality: 0.0 and -0.0 differ, and neither side ever holds NaN.
    default: return std::bit_cast<uint64_t>(theirs.f) == std::bit_cast<uint64_t>(ours.f);
  }
}

// ---- the oracle's event stream as content -----------------------------------------------------

// Builds content from nlohmann's parse events: document order, repeated keys kept, so it is the
// reference for `parse_content`. Also records the deepest nesting the events reached.
class ContentBuilder {
 public:
  bool null() { return put(Content()); }
  bool boolean(bool b) { return put(Content(b)); }
  bool number_integer(Oracle::number_integer_t i) { return put(Content(int64_t(i))); }
  bool number_unsigned(Oracle::number_unsigned_t u) { return put(Content(uint64_t(u))); }
  bool number_float(Oracle::number_float_t f, const Oracle::string_t&) { return put(Content(double(f))); }
  bool string(Oracle::string_t& s) { return put(Content(std::move(s))); }
  bool binary(Oracle::binary_t&) { return false; }  // not produced when reading text
  bool start_object(std::size_t) { return open(Content(ContentMap{})); }
  bool key(Oracle::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Content(ContentSeq{})); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Oracle::exception&) { return false; }

  Content root;
  size_t max_depth = 0;

 private:
  struct Frame {
    Content c;
    std::string key;
  };
  bool open(Content c) {
    frames_.push_back({std::move(c), {}});
    max_depth = std::max(max_depth, frames_.size());
    return true;
  }
  bool close() {
    Content c = std::move(frames_.back().c);
    frames_.pop_back();
    return put(std::move(c));
  }
  bool put(Content v) {
    if (frames_.empty()) {
      root = std::move(v);
    } else if (Frame& f = frames_.back(); f.c.kind() == Kind::Array) {
      f.c.as_seq().push_back(std::move(v));
    } else {
      f.c.as_map().emplace_back(std::move(f.key), std::move(v));
    }
    return true;
  }
  std::vector<Frame> frames_;
};

// ---- structural comparison ------------------------------------------------------------------
// Each returns an empty string on a match, or where and how the two sides differ.

std::string sizes(const char* what, size_t theirs, size_t ours) {
  return std::string(": ") + what + " of " + std::to_string(theirs) + " read with " + std::to_string(ours);
}

std::string diff(const Oracle& o, const Value& v) {
  using T = Oracle::value_t;
  switch (o.type()) {
    case T::null:
      return v.is_null() ? "" : ": null read as " + kind_name(v.kind());
    case T::boolean:
      if (v.is_bool() && v.as_bool() == o.get<bool>()) return "";
      return ": " + o.dump() + " read as " +
             (v.is_bool() ? std::string(v.as_bool() ? "true" : "false") : kind_name(v.kind()));
    case T::number_unsigned:
    case T::number_integer:
    case T::number_float: {
      Num theirs = num_of(o), ours = num_of(v);
      return same_number(theirs, ours) ? "" : ": " + show(theirs) + " read as " + show(ours);
    }
    case T::string:
      if (v.is_string() && v.as_string() == o.get_ref<const std::string&>()) return "";
      return ": string " + shown(o.get_ref<const std::string&>()) + " read as " +
             (v.is_string() ? shown(v.as_string()) : kind_name(v.kind()));
    case T::array: {
      if (!v.is_array()) return ": array read as " + kind_name(v.kind());
      const Array& a = v.as_array();
      if (a.size() != o.size()) return sizes("array", o.size(), a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        if (auto d = diff(o[i], a[i]); !d.empty()) return "[" + std::to_string(i) + "]" + d;
      }
      return "";
    }
    case T::object: {
      if (!v.is_object()) return ": object read as " + kind_name(v.kind());
      const auto& theirs = o.get_ref<const Oracle::object_t&>();
      const Object& ours = v.as_object();
      if (theirs.size() != ours.size()) return sizes("object", theirs.size(), ours.size());
      // Both iterate in byte order of the keys.
      auto t = theirs.begin();
      for (const auto& [key, value] : ours) {
        if (key != t->first) return ": member " + shown(t->first) + " read as " + shown(key);
        if (auto d = diff(t->second, value); !d.empty()) return "." + shown(key) + d;
        ++t;
      }
      return "";
    }
    default:
      return ": unexpected oracle value " + o.dump();
  }
}

std::string diff(const Content& theirs, const Content& ours) {
  switch (theirs.kind()) {
    case Kind::Null:
      return ours.is_null() ? "" : ": null read as " + kind_name(ours.kind());
    case Kind::Bool:
      return ours.kind() == Kind::Bool && ours.as_bool() == theirs.as_bool() ? "" : ": bool read differently";
    case Kind::U64:
    case Kind::I64:
    case Kind::F64: {
      Num t = num_of(theirs), o = num_of(ours);
      return same_number(t, o) ? "" : ": " + show(t) + " read as " + show(o);
    }
    case Kind::String:
      if (ours.kind() == Kind::String && ours.as_string() == theirs.as_string()) return "";
      return ": string " + shown(theirs.as_string()) + " read as " +
             (ours.kind() == Kind::String ? shown(ours.as_string()) : kind_name(ours.kind()));
    case Kind::Array: {
      if (ours.kind() != Kind::Array) return ": sequence read as " + kind_name(ours.kind());
      const auto& t = theirs.as_seq();
      const auto& o = ours.as_seq();
      if (t.size() != o.size()) return sizes("sequence", t.size(), o.size());
      for (size_t i = 0; i < t.size(); ++i) {
        if (auto d = diff(t[i], o[i]); !d.empty()) return "[" + std::to_string(i) + "]" + d;
      }
      return "";
    }
    case Kind::Object: {
      if (ours.kind() != Kind::Object) return ": map read as " + kind_name(ours.kind());
      const auto& t = theirs.as_map();
      const auto& o = ours.as_map();
      if (t.size() != o.size()) return sizes("map", t.size(), o.size());
      for (size_t i = 0; i < t.size(); ++i) {
        const std::string at = "#" + std::to_string(i);
        if (t[i].first != o[i].first) return at + ": key " + shown(t[i].first) + " read as " + shown(o[i].first);
        if (auto d = diff(t[i].second, o[i].second); !d.empty()) return at + "." + shown(t[i].first) + d;
      }
      return "";
    }
  }
  return ": unknown kind";
}

// ---- memory held by a result ----------------------------------------------------------------

size_t heap_bytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}

// A tree's strings of more than 14 bytes and its containers' blocks (which a read tree has at
// their exact size).
size_t heap_bytes(std::string_view s) { return s.size() > 14 ? s.size() : 0; }

size_t footprint(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return heap_bytes(v.as_string());
    case Kind::Array: {
      size_t n = v.as_array().size() * sizeof(Value);
      for (const Value& x : v.as_array()) n += footprint(x);
      return n;
    }
    case Kind::Object: {
      size_t n = v.as_object().size() * sizeof(Object::Member);
      for (const auto& [k, x] : v.as_object()) n += heap_bytes(k.view()) + footprint(x);
      return n;
    }
    default: return 0;
  }
}

size_t footprint(const Content& c) {
  switch (c.kind()) {
    case Kind::String: return heap_bytes(c.as_string());
    case Kind::Array: {
      size_t n = c.as_seq().capacity() * sizeof(Content);
      for (const Content& x : c.as_seq()) n += footprint(x);
      return n;
    }
    case Kind::Object: {
      size_t n = c.as_map().capacity() * sizeof(ContentEntry);
      for (const auto& [k, x] : c.as_map()) n += heap_bytes(k) + footprint(x);
      return n;
    }
    default: return 0;
  }
}

// The densest texts ("[0,0,0,...]": two bytes per 40-byte content element, in a vector that may
// have doubled) need about 40 bytes per input byte; anything far beyond is a reader fault.
size_t memory_bound(std::string_view text) { return 64 * text.size() + 4096; }

// ---- error positions --------------------------------------------------------------------------

// Every refusal names its place: "<message> at line L column C" with L >= 1, and the place lies
// inside the text (C counts the bytes of line L up to the offending byte, so it is at most the
// length of that line).
std::string position_problem(std::string_view text, const Error& e) {
  const std::string t = e.text();
  const std::string_view marker = " at line ";
  size_t at = t.rfind(marker);
  if (at == std::string::npos || at == 0) return "error without position: " + t;
  if (!e.is_syntax() || t.substr(0, at) != e.message) return "unexpected error text: " + t;
  const char* p = t.data() + at + marker.size();
  const char* end = t.data() + t.size();
  unsigned long line = 0, column = 0;
  auto r1 = std::from_chars(p, end, line);
  std::string_view mid(r1.ptr, size_t(end - r1.ptr));
  if (r1.ec != std::errc() || !mid.starts_with(" column ")) return "malformed position: " + t;
  auto r2 = std::from_chars(r1.ptr + 8, end, column);
  if (r2.ec != std::errc() || r2.ptr != end) return "malformed position: " + t;
  if (line < 1) return "line below 1: " + t;
  if (line != e.line || column != e.column) return "position fields disagree with the text: " + t;
  size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return "line beyond the text: " + t;
    start = nl + 1;
  }
  size_t stop = std::min(text.find('\n', start), text.size());
  if (column > stop - start) return "column beyond the line: " + t;
  return "";
}

// Byte offset of the byte an error points at (column C of line L is the C-th byte of that line).
size_t offset_of(std::string_view text, const Error& e) {
  size_t start = 0;
  for (uint32_t l = 1; l < e.line; ++l) start = text.find('\n', start) + 1;
  return start + e.column - 1;
}

// ---- our reader, with its own consistency checks -----------------------------------------------

struct OurRead {
  Result<Value> tree;
  Result<Content> content;
  std::string problem;  // non-empty when our readers disagree among themselves
};

OurRead read_ours(std::string_view text) {
  OurRead r{parse(text), parse_content(text), {}};
  TextReader skipper(text);
  Status skipped = skipper.skip_value();
  if (skipped) skipped = skipper.finish();
  if (r.tree.has_value() != r.content.has_value() || r.tree.has_value() != skipped.has_value()) {
    r.problem = "parse/parse_content/skip_value disagree: " + std::string(r.tree ? "accept" : "refuse") + "/" +
                (r.content ? "accept" : "refuse") + "/" + (skipped ? "accept" : "refuse");
    return r;
  }
  if (!r.tree) {
    if (!(r.tree.error() == r.content.error()) || !(r.tree.error() == skipped.error())) {
      r.problem = "readers refuse with different errors: " + r.tree.error().text() + " / " + r.content.error().text() +
                  " / " + skipped.error().text();
    } else if (auto p = position_problem(text, r.tree.error()); !p.empty()) {
      r.problem = p;
    }
    return r;
  }
  if (!(to_value(Content(*r.content)) == *r.tree)) {
    r.problem = "content converted to a tree differs from the tree";
  } else if (size_t n = std::max(footprint(*r.tree), footprint(*r.content)); n > memory_bound(text)) {
    r.problem = "result holds " + std::to_string(n) + " bytes for a text of " + std::to_string(text.size());
  }
  return r;
}

std::string oracle_error(std::string_view text) {
  try {
    Oracle parsed = Oracle::parse(text.data(), text.data() + text.size());
    (void)parsed;
  } catch (const Oracle::exception& e) {
    return e.what();
  }
  return "accepted";
}

// ---- the differential check -------------------------------------------------------------------

struct Stats {
  size_t inputs = 0;
  size_t both_accept = 0;
  size_t both_refuse = 0;
  size_t too_deep = 0;  // refused by us for nesting, read by nlohmann
  size_t bom = 0;
  size_t nul = 0;
};

class Differential {
 public:
  // Empty when the two readers agree on `text` (up to the intended differences), otherwise a
  // description of the disagreement.
  std::string check(std::string_view text) {
    ++stats.inputs;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const Oracle dom = Oracle::parse(first, last, nullptr, /*allow_exceptions=*/false);
    ContentBuilder events;
    const bool theirs_ok = Oracle::sax_parse(first, last, &events);
    if (theirs_ok == dom.is_discarded()) return "nlohmann's tree and event parsers disagree";

    std::string_view view = text;
    if (text.starts_with(kBom)) {
      // Intended difference: nlohmann skips a UTF-8 byte order mark at the start of the input.
      // Our texts are UTF-8 by definition and a mark is not white space, so we refuse it at its
      // first byte; what follows the mark must then read the same on both sides.
      ++stats.bom;
      auto marked = parse(text);
      if (marked) return "accepted a text that starts with a byte order mark";
      if (marked.error().text() != "expected value at line 1 column 1") {
        return "byte order mark refused with " + marked.error().text();
      }
      view.remove_prefix(kBom.size());
    }
    OurRead ours = read_ours(view);
    if (!ours.problem.empty()) return ours.problem;

    // Intended difference: our nesting budget refuses the 128th nested array or object, where
    // nlohmann has no limit. The budget must bite exactly when nlohmann's events went 128
    // levels deep (both meet the same brackets in the same order), and never otherwise.
    const bool ours_too_deep = !ours.tree && ours.tree.error().code == Code::RecursionLimitExceeded;
    if (events.max_depth >= size_t(kNestingBudget) || ours_too_deep) {
      if (!ours_too_deep) {
        return "nlohmann nested " + std::to_string(events.max_depth) + " levels, we " +
               (ours.tree ? "accepted" : "refused with " + ours.tree.error().text());
      }
      if (events.max_depth < size_t(kNestingBudget)) {
        return "recursion limit with nlohmann nesting only " + std::to_string(events.max_depth) + " levels";
      }
      ++stats.too_deep;
      return "";
    }

    // Intended difference: nlohmann stops at a NUL byte where a token may start, taking it for
    // the end of a C string. We read the whole text, so a NUL after the value is a trailing
    // character; what comes before it must read the same on both sides.
    if (theirs_ok && !ours.tree && ours.tree.error().code == Code::TrailingCharacters) {
      size_t at = offset_of(view, ours.tree.error());
      if (at < view.size() && view[at] == '\0') {
        ++stats.nul;
        view = view.substr(0, at);
        ours = read_ours(view);
        if (!ours.problem.empty()) return "before the NUL byte: " + ours.problem;
      }
    }

    if (theirs_ok != ours.tree.has_value()) {
      if (theirs_ok) return "nlohmann accepts, we refuse: " + ours.tree.error().text();
      return "we accept, nlohmann refuses: " + oracle_error(text);
    }
    if (!theirs_ok) {
      ++stats.both_refuse;
      return "";
    }
    ++stats.both_accept;
    if (auto d = diff(dom, *ours.tree); !d.empty()) return "trees differ at $" + d;
    if (auto d = diff(events.root, *ours.content); !d.empty()) return "contents differ at $" + d;
    return "";
  }

  // Checks `text` and records a disagreement; `what` says where the input came from.
  void run(std::string_view text, const std::string& what = "") {
    std::string d = check(text);
    if (d.empty()) return;
    if (++failures_ <= kShown) {
      ADD_FAILURE() << (what.empty() ? "" : what + ": ") << shown(text) << "\n  " << d;
    }
  }

  // Call once at the end: counts the disagreements beyond those shown.
  void finish() {
    if (failures_ > kShown) ADD_FAILURE() << failures_ << " disagreements in total, the first " << kShown << " shown";
  }

  Stats stats;

 private:
  static constexpr size_t kShown = 12;
  size_t failures_ = 0;
};

// ---- generated documents ----------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t bits() { return g_(); }
  size_t below(size_t n) { return size_t(g_() % n); }
  int between(int lo, int hi) { return lo + int(below(size_t(hi - lo + 1))); }
  bool percent(unsigned p) { return below(100) < p; }
  template <class C>
  const auto& pick(const C& c) { return c[below(std::size(c))]; }

 private:
  std::mt19937_64 g_;
};

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

struct Document {
  std::string text;
  bool in_range = true;  // false when a number may lie beyond the double range
  // Objects with members, for the repeated-key mutation: the offsets just after '{' and of
  // '}', and the key tokens as written.
  struct Spot {
    size_t open = 0;
    size_t close = 0;
    std::vector<std::string> keys;
  };
  std::vector<Spot> objects;
};

// Key spellings; the spellings of one group decode to the same bytes, so picking two from a
// group repeats a key the reader must recognise after decoding. The groups also cover the
// byte order of keys: "" < "B" < "a" < "a\0" < "ab" < "b" < DEL < U+00E9 < U+FFFF < U+1F600.
const std::vector<std::vector<std::string>> kKeyGroups = {
    {R"("a")", R"("\u0061")"},
    {R"("B")", R"("\u0042")"},
    {R"("ab")", R"("a\u0062")"},
    {R"("b")"},
    {R"("")"},
    {"\"\xC3\xA9\"", R"("\u00e9")", R"("\u00E9")"},
    {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")", R"("\uD83D\uDE00")"},
    {"\"\xEF\xBF\xBF\"", R"("\uffff")"},
    {R"("a\u0000")"},
    {R"("a/b")", R"("a\/b")"},
    {R"("\"")", R"("\u0022")"},
    {R"("\n")", R"("\u000a")", R"("\u000A")"},
    {"\"\x7F\""},
};

class Generator {
 public:
  explicit Generator(Rng& rng) : rng_(rng) {}

  Document make() {
    doc_ = Document{};
    budget_ = size_t(16) << rng_.below(9);  // 16 bytes .. 4 KiB
    max_depth_ = rng_.between(0, 9);
    blank_percent_ = rng_.pick(std::array{0, 0, 10, 30, 80});
    edgy_ = rng_.percent(15);
    blank();
    if (rng_.percent(4)) {
      chain(rng_.between(90, 117));
    } else {
      value(0);
    }
    blank();
    return std::move(doc_);
  }

  // A lone scalar (literal, number or string), for insertions.
  std::string scalar_text() {
    std::string saved = std::move(doc_.text);
    doc_.text.clear();
    scalar();
    std::string s = std::move(doc_.text);
    doc_.text = std::move(saved);
    return s;
  }

 private:
  std::string& out() { return doc_.text; }
  bool room() const { return doc_.text.size() < budget_; }

  void blank() {
    if (!rng_.percent(blank_percent_)) return;
    for (int n = rng_.between(1, 3); n > 0; --n) out() += rng_.pick(std::array{' ', '\t', '\n', '\r'});
  }

  void value(int depth) {
    if (depth < max_depth_ && room() && rng_.percent(depth == 0 ? 85 : 45)) {
      if (rng_.percent(50)) {
        array(depth + 1);
      } else {
        object(depth + 1);
      }
    } else {
      scalar();
    }
  }

  void array(int depth) {
    out() += '[';
    blank();
    int n = rng_.between(0, rng_.percent(10) ? 40 : 6);
    for (int i = 0; i < n && room(); ++i) {
      if (i) {
        blank();
        out() += ',';
        blank();
      }
      value(depth);
    }
    blank();
    out() += ']';
  }

  void object(int depth) {
    out() += '{';
    Document::Spot spot;
    spot.open = out().size();
    blank();
    std::vector<size_t> groups;  // key group of each member, or SIZE_MAX
    int n = rng_.between(0, rng_.percent(10) ? 30 : 6);
    for (int i = 0; i < n && room(); ++i) {
      if (i) {
        blank();
        out() += ',';
        blank();
      }
      std::string key;
      size_t group = SIZE_MAX;
      if (!spot.keys.empty() && rng_.percent(20)) {
        // Repeat an earlier key, respelt when its group has other spellings.
        size_t j = rng_.below(spot.keys.size());
        group = groups[j];
        key = group == SIZE_MAX ? spot.keys[j] : rng_.pick(kKeyGroups[group]);
      } else if (rng_.percent(50)) {
        group = rng_.below(kKeyGroups.size());
        key = rng_.pick(kKeyGroups[group]);
      } else {
        std::string saved = std::move(out());
        out().clear();
        string_token();
        key = std::move(out());
        out() = std::move(saved);
      }
      out() += key;
      spot.keys.push_back(key);
      groups.push_back(group);
      blank();
      out() += ':';
      blank();
      value(depth);
    }
    blank();
    spot.close = out().size();
    out() += '}';
    if (!spot.keys.empty()) doc_.objects.push_back(std::move(spot));
  }

  // Narrow nesting `levels` deep (kept below 120), with the odd sibling on the way.
  void chain(int levels) {
    std::vector<char> closes;
    for (int i = 0; i < levels; ++i) {
      if (rng_.percent(50)) {
        out() += '[';
        if (rng_.percent(20)) {
          scalar();
          out() += ',';
        }
        closes.push_back(']');
      } else {
        out() += '{';
        out() += rng_.pick(rng_.pick(kKeyGroups));
        out() += ':';
        closes.push_back('}');
      }
      blank();
    }
    max_depth_ = 2;
    value(0);
    while (!closes.empty()) {
      if (rng_.percent(20)) {
        out() += ',';
        if (closes.back() == '}') out() += R"("z":)";
        scalar();
      }
      out() += closes.back();
      closes.pop_back();
    }
  }

  void scalar() {
    switch (rng_.below(10)) {
      case 0: out() += "null"; break;
      case 1: out() += "true"; break;
      case 2: out() += "false"; break;
      case 3:
      case 4:
      case 5:
      case 6: number(); break;
      default: string_token();
    }
  }

  void digits(int n, bool leading_nonzero) {
    for (int i = 0; i < n; ++i) out() += char('0' + rng_.between(i == 0 && leading_nonzero ? 1 : 0, 9));
  }

  void number() {
    static const char* const kIntegerEdges[] = {
        "0", "-0", "1", "-1", "9223372036854775807", "9223372036854775808", "-9223372036854775807",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "-18446744073709551615", "-18446744073709551616", "4294967296", "9007199254740993", "-9007199254740993",
    };
    static const char* const kFloatEdges[] = {
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
        "1e308", "1e309", "10e307", "0.1e310", "2.2250738585072014e-308", "2.2250738585072011e-308",
        "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-324", "1e-400",
        "-1e-400", "1e400", "0e999999", "-0.0e-999999", "1e-99999999999999999999", "1e99999999999999999999",
    };
    switch (rng_.below(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        if (rng_.percent(30)) out() += '-';
        out() += std::to_string(rng_.below(rng_.percent(50) ? 10 : 100000));
        break;
      case 6:
      case 7:
        out() += rng_.pick(kIntegerEdges);
        break;
      case 8:
        out() += rng_.percent(50) ? std::to_string(rng_.bits()) : std::to_string(int64_t(rng_.bits()));
        break;
      case 9:  // long integers, read as floats
        if (rng_.percent(30)) out() += '-';
        digits(rng_.between(20, 300), true);
        break;
      case 10:
      case 11:
      case 12:
      case 13: {  // decimal forms: fraction and exponent, mixed case and signs, padded exponents
        if (rng_.percent(30)) out() += '-';
        if (rng_.percent(30)) {
          out() += '0';
        } else {
          digits(rng_.between(1, 20), true);
        }
        bool fraction = rng_.percent(60);
        if (fraction) {
          out() += '.';
          digits(rng_.between(1, 25), false);
        }
        if (!fraction || rng_.percent(50)) {
          out() += rng_.percent(50) ? 'e' : 'E';
          out() += rng_.pick(std::array{"", "+", "-"});
          if (rng_.percent(10)) out() += "00";
          out() += std::to_string(rng_.below(40));
        }
        break;
      }
      case 14:
      case 15: {  // any finite double, printed round-trip or shortest
        double d;
        do {
          d = std::bit_cast<double>(rng_.bits());
        } while (!std::isfinite(d));
        char buf[64];
        if (rng_.percent(50)) {
          std::snprintf(buf, sizeof buf, "%.17g", d);
          out() += buf;
        } else {
          out().append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
        }
        break;
      }
      case 16: {  // long fractions, long exponent-compensated forms
        if (rng_.percent(50)) {
          out() += "0.";
          digits(rng_.between(50, 400), false);
        } else {
          int n = rng_.between(20, 250);
          digits(n, true);
          out() += "e-" + std::to_string(n + rng_.between(-10, 10));
        }
        break;
      }
      default:
        if (!edgy_) {
          out() += std::to_string(rng_.below(1000)) + ".5";
          break;
        }
        // Near and beyond the ends of the double range.
        doc_.in_range = false;
        if (rng_.percent(50)) {
          out() += rng_.pick(kFloatEdges);
        } else if (rng_.percent(50)) {
          digits(rng_.between(1, 17), true);
          out() += 'e';
          out() += rng_.percent(50) ? std::to_string(rng_.between(280, 330))
                                    : "-" + std::to_string(rng_.between(300, 345));
        } else {
          digits(rng_.between(300, 320), true);
        }
    }
  }

  void hex4(uint32_t v) {
    bool upper = rng_.percent(50);
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", v);
    out() += buf;
  }

  void string_token() {
    out() += '"';
    int pieces = rng_.percent(3) ? rng_.between(50, 150) : rng_.between(0, 8);
    for (int i = 0; i < pieces; ++i) {
      switch (rng_.below(8)) {
        case 0:
        case 1:
          for (int n = rng_.between(1, 8); n > 0; --n) {
            char c;
            do {
              c = char(rng_.between(0x20, 0x7E));
            } while (c == '"' || c == '\\');
            out() += c;
          }
          break;
        case 2:
          out() += rng_.pick(std::array{"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"});
          break;
        case 3: {  // \uXXXX outside the surrogates, often small (NUL and controls included)
          uint32_t v;
          do {
            v = uint32_t(rng_.percent(40) ? rng_.below(0x80) : rng_.below(0x10000));
          } while (v >= 0xD800 && v <= 0xDFFF);
          hex4(v);
          break;
        }
        case 4:  // a surrogate pair
          hex4(0xD800 + uint32_t(rng_.below(0x400)));
          hex4(0xDC00 + uint32_t(rng_.below(0x400)));
          break;
        case 5:
        case 6: {  // raw UTF-8 of two, three or four bytes
          uint32_t cp;
          switch (rng_.below(3)) {
            case 0: cp = 0x80 + uint32_t(rng_.below(0x800 - 0x80)); break;
            case 1:
              do {
                cp = 0x800 + uint32_t(rng_.below(0x10000 - 0x800));
              } while (cp >= 0xD800 && cp <= 0xDFFF);
              break;
            default: cp = 0x10000 + uint32_t(rng_.below(0x110000 - 0x10000));
          }
          append_utf8(out(), cp);
          break;
        }
        default:
          // DEL and the code points next to the edges of the UTF-8 ranges
          out() += rng_.pick(
              std::array{"\x7F", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xC2\x80", "\xED\x9F\xBF", "\xEE\x80\x80"});
      }
    }
    out() += '"';
  }

  Rng& rng_;
  Document doc_;
  size_t budget_ = 0;
  int max_depth_ = 0;
  unsigned blank_percent_ = 0;
  bool edgy_ = false;
};

// ---- mutations --------------------------------------------------------------------------------

// Bytes that matter to the grammar, to UTF-8 decoding and to C strings.
constexpr unsigned char kInteresting[] = {
    0x00, 0x01, 0x1F, ' ', '\t', '\n', '\r', '"', '\\', '/', ',', ':', '[', ']', '{', '}', '-', '+', '.', 'e',
    'E', '0', '1', '9', 'u', 'n', 't', 'f', 'a', 'x', 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0,
    0xF4, 0xF5, 0xFF,
};

// Tokens and token pieces, for insertions and for token soups.
const char* const kPieces[] = {
    "[", "]", "{", "}", ",", ":", "\"", "\\", "0", "1", "-", ".", "e", "E+", "true", "nul", "null", "false",
    " ", "\n", "\"a\"", "\\u", "d800", "\\udc00", "\xC3", "\xA9", "\xEF\xBB\xBF", "-0", "1e400", "0.5", "\"\\u0000\"",
};

std::string mutate_bytes(Rng& rng, std::string s) {
  int rounds = rng.percent(70) ? 1 : rng.between(2, 4);
  for (; rounds > 0; --rounds) {
    size_t pos = rng.below(s.size() + 1);
    size_t in = s.empty() ? 0 : std::min(pos, s.size() - 1);  // a position holding a byte
    switch (rng.below(9)) {
      case 0:
        if (!s.empty()) s[in] = char(s[in] ^ (1 << rng.below(8)));
        break;
      case 1:
        if (!s.empty()) s[in] = char(rng.pick(kInteresting));
        break;
      case 2:
        s.insert(s.begin() + ptrdiff_t(pos), char(rng.pick(kInteresting)));
        break;
      case 3:
        if (!s.empty()) s.erase(in, 1);
        break;
      case 4:
        if (!s.empty()) s.erase(in, size_t(rng.between(1, 16)));
        break;
      case 5:
        s.resize(pos);
        break;
      case 6: {  // a copy of a slice somewhere else (can deepen nesting)
        if (s.empty()) break;
        size_t from = rng.below(s.size());
        std::string slice = s.substr(from, size_t(rng.between(1, 32)));
        s.insert(pos, slice);
        break;
      }
      case 7:
        s.insert(pos, rng.pick(kPieces));
        break;
      default:
        if (s.size() > 1) std::swap(s[in], s[rng.below(s.size())]);
    }
  }
  return s;
}

// Repeats a key of one of the document's objects, before or after the original: still valid
// JSON, and the tree must keep whichever comes last.
std::string repeat_key(Rng& rng, Generator& gen, const Document& doc) {
  const Document::Spot& spot = rng.pick(doc.objects);
  const std::string& key = rng.pick(spot.keys);
  std::string s = doc.text;
  if (rng.percent(50)) {
    s.insert(spot.open, key + ":" + gen.scalar_text() + ",");
  } else {
    s.insert(spot.close, "," + key + ":" + gen.scalar_text());
  }
  return s;
}

// ---- tests --------------------------------------------------------------------------------------

std::string nest(std::string_view open, std::string_view inner, std::string_view close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(DifferentialTable, CornerCases) {
  const std::string dbl_max_half =  // 2^1024 - 2^970: halfway between DBL_MAX and 2^1024
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416"
      "692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959"
      "622842914819860834936475292719074168444365510704342711559699508093042880177904174497792";
  std::string below_half = dbl_max_half;
  below_half.back() = '1';
  const std::vector<std::string> cases = {
      // Literals, structure, separators, trailing text.
      "", " ", "\t\r\n", "null", "true", "false", "nul", "nulll", "True", "NULL", "tru", "truex", "fals", "n",
      "[]", "{}", "[ ]", "{ }", "[,]", "[1,]", "[,1]", "[1,,2]", "[1 2]", "[", "]", "{", "}", ":", ",", "[1]]",
      "[[1]", "{\"a\"}", "{\"a\":}", "{\"a\" 1}", "{\"a\":1,}", "{,}", "{\"a\":1 \"b\":2}", "{\"a\"::1}",
      "{1:2}", "{null:1}", "{'a':1}", "['a']", "{\"a\":1}}", "{\"a\":1", "{\"a\",1}", "[1:2]", "{\"a\":1;\"b\":2}",
      "1 2", "[] []", "\"a\" \"b\"", "[1]x", " [1] ", "\v1", "\f1", "\xC2\xA0" "1", "/*c*/1", "1//c", "#1",
      "[1;2]", "{\"a\"=1}", "[1\n,\n2]", "\r\n{\r\n\"a\"\r\n:\r\n1\r\n}\r\n", " \t\n\r[ \t\n\r1 \t\n\r] \t\n\r",
      "[true,false,null,[],{},\"\"]", "[[[]],[[]],{}]",
      // Numbers: kinds, edges of the integer kinds, grammar, double range, rounding of long texts.
      "0", "-0", "+0", "00", "01", "-01", "0.0", "-0.0", "0e0", "-0e0", "0E-0", "-0.0e+0", "[-0,0,-0.0,0.0,-0e0]",
      "1", "-1", "1.", ".1", "-.1", "1.e1", "1e", "1e+", "1e-", "1e+1", "1E1", "1e01", "1e001", "1ee1",
      "1e1.5", "0x10", "1_000", "Infinity", "-Infinity", "NaN", "nan", "inf", "-", "--1", "-+1", "1-", "1.0.0",
      "9223372036854775807", "9223372036854775808", "-9223372036854775807", "-9223372036854775808",
      "-9223372036854775809", "18446744073709551615", "18446744073709551616", "-18446744073709551615",
      "-18446744073709551616", "184467440737095516150", "99999999999999999999", "00000",
      "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
      dbl_max_half, below_half, "-" + dbl_max_half, dbl_max_half + ".0", below_half + "e0",
      "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9406564584124654e-324", "5e-324",
      "2.4703282292062327208828439643411068618252990130716238221279e-324",
      "2.4703282292062327208828439643411068618252990130716238221280e-324", "1e-324", "1e-400", "-1e-400",
      "1e400", "-1e400", "1e309", "[1e400]", "{\"a\":1e400}", "1e-99999999999999999999", "1e99999999999999999999",
      "0e99999999999999999999", "0.1e-2147483649", "123456789012345678901234567890", "0.1", "0.30000000000000004",
      "9007199254740993", "9007199254740993.0", "9007199254740993.0000000000000000001", "9007199254740995e0",
      "0." + std::string(800, '1'), "1" + std::string(400, '0'), "1" + std::string(308, '0'),
      "0." + std::string(350, '0') + "1", "0." + std::string(320, '0') + "1", "1" + std::string(400, '0') + "e-400",
      "0." + std::string(400, '0') + "1e401", "-" + std::string(500, '9'), std::string(300, '9') + ".5e-300",
      // Strings: escapes, \u forms, surrogates.
      "\"\"", "\"a\"", "\"\\\"\"", "\"\\\\\"", "\"\\/\"", "\"\\b\\f\\n\\r\\t\"", "\"\\a\"", "\"\\x41\"", "\"\\'\"",
      "\"\\u0041\"", "\"\\u00e9\\u00E9\"", "\"\\u0000\"", "\"\\u001f\"", "\"\\uFFFF\"", "\"\\uFFFE\"", "\"\\u12\"",
      "\"\\u12g4\"", "\"\\u\"", "\"\\U0041\"", "\"\\u+123\"", "\"\\u-123\"", "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"",
      "\"\\ud800\"", "\"\\ud800x\"", "\"\\ud800\\n\"", "\"\\ud800\\u0041\"", "\"\\ud800\\ud800\"", "\"\\udc00\"",
      "\"\\udfff\\ud800\"", "\"\\udbff\\udfff\"", "\"\\ud800\\udc00\"", "\"\\ud800\\", "\"\\ud800\\u",
      "\"\\ud800\\udc", "\"\\ud800\\udc0g\"", "\"abc", "\"\\", "\"\\\"", "\"",
      // Strings: raw bytes, controls, UTF-8 well and badly formed.
      "\"\t\"", "\"\n\"", "\"\r\"", "\"\x01\"", "\"\x1F\"", "\"\x7F\"", "\"\x20\"", "\"a\0b\""s, "\"\0\""s,
      "\"\xC3\xA9\"", "\"\xE2\x82\xAC\"", "\"\xF0\x9F\x98\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xC2\x80\"", "\"\xDF\xBF\"", "\"\xE0\x80\x80\"",
      "\"\xE0\x9F\xBF\"", "\"\xE0\xA0\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF0\x90\x80\x80\"", "\"\xED\xA0\x80\"",
      "\"\xED\xBF\xBF\"", "\"\xED\x9F\xBF\"", "\"\xEE\x80\x80\"", "\"\xEF\xBF\xBF\"", "\"\x80\"", "\"\xBF\"",
      "\"\xC3\"", "\"\xC3", "\"\xE2\x82\"", "\"\xF0\x9F\x98\"", "\"\xF0\x9F\x98", "\"\xFE\"", "\"\xFF\"",
      "\"\xC3\x28\"", "\"\xE2\x28\xA1\"", "\"\xF0\x28\x8C\xBC\"", "\"\xF8\x88\x80\x80\x80\"",
      "\"\xED\xA0\xBD\xED\xB8\x80\"", "\xC3\xA9", "[\xC3\xA9]", "{\"\xC3\xA9\":\xC3\xA9}", "\x80",
      // A byte order mark at the start (nlohmann skips it) and elsewhere.
      "\xEF\xBB\xBF", "\xEF\xBB\xBF" "1", "\xEF\xBB\xBF" "{\"a\":1}", "\xEF\xBB\xBF\xEF\xBB\xBF" "1",
      "\xEF\xBB" "1", " \xEF\xBB\xBF" "1", "\xEF\xBB\xBF" " [1,]", "[\xEF\xBB\xBF" "1]", "\"\xEF\xBB\xBF\"",
      // NUL bytes (nlohmann stops at one between tokens).
      "\0"s, " \0"s, "\0" "1"s, "1\0"s, "1\0" "2"s, "[1]\0"s, "[1]\0" "[2]"s, "[1\0]"s, "[1,\0 2]"s,
      "{\"a\":1}\0"s, "1 \0 x"s, "\"\\u0000\"\0"s, "{\"a\"\0:1}"s, "tr\0ue"s, "1\n\0"s,
      // Objects: repeated keys (also spelt differently), byte order of keys, no merging.
      "{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":[1],\"a\":{}}", "{\"a\":1,\"\\u0061\":2}", "{\"\\u00e9\":1,\"\xC3\xA9\":2}",
      "{\"\\ud83d\\ude00\":1,\"\xF0\x9F\x98\x80\":2}",
      "{\"b\":1,\"a\":2,\"B\":3,\"ab\":4,\"\":5,\"\x7F\":6,\"\xC3\xA9\":7,\"\xF0\x9F\x98\x80\":8,\"\xEF\xBF\xBF\":9}",
      "{\"a\\u0000\":1,\"a\":2,\"a\\u0000b\":3}", "{\"x\":{\"y\":1},\"x\":{\"z\":2}}", "{\"\":0,\"\":1}",
      "[{\"a\":1,\"a\":2},{\"a\":3}]", "{\"a\":1,\"b\":2,\"a\":3,\"b\":4,\"a\":5}",
      // Longer texts.
      "[" + std::string(2000, '7') + "]", "[0." + std::string(2000, '7') + "]", "\"" + std::string(3000, 'x') + "\"",
      [] {
        std::string s = "[0";
        for (int i = 0; i < 1500; ++i) s += ",0";
        return s + "]";
      }(),
      [] {
        std::string s = "\"";
        for (int i = 0; i < 600; ++i) s += "\\u00e9\\ud83d\\ude00";
        return s + "\"";
      }(),
      [] {
        std::string s = "{";
        for (int i = 0; i < 300; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i % 37) + "\":" + std::to_string(i);
        return s + "}";
      }(),
  };
  Differential d;
  for (const auto& c : cases) d.run(c);
  d.finish();
  // Each intended difference shows up in the table.
  EXPECT_GT(d.stats.bom, 0u);
  EXPECT_GT(d.stats.nul, 0u);
  EXPECT_GT(d.stats.both_accept, 50u);
  EXPECT_GT(d.stats.both_refuse, 100u);
}

// The intended differences, shown on both readers directly, so that the exceptions the
// comparison makes are known to be needed (and are noticed should either side change).
TEST(DifferentialTable, IntendedDifferencesAreReal) {
  auto theirs = [](std::string_view s) { return Oracle::parse(s.data(), s.data() + s.size(), nullptr, false); };

  Oracle minus_zero = theirs("-0");
  EXPECT_EQ(minus_zero.type(), Oracle::value_t::number_integer);
  auto ours = parse("-0");
  ASSERT_TRUE(ours.has_value());
  ASSERT_EQ(ours->kind(), Kind::F64);
  EXPECT_TRUE(std::signbit(ours->as_f64()));

  EXPECT_EQ(theirs("\xEF\xBB\xBF" "[1]"), Oracle::array({1}));
  EXPECT_EQ(parse("\xEF\xBB\xBF" "[1]").error().text(), "expected value at line 1 column 1");

  EXPECT_EQ(theirs("[1] \0 junk"s), Oracle::array({1}));
  EXPECT_EQ(parse("[1] \0 junk"s).error().text(), "trailing characters at line 1 column 5");

  std::string deep = nest("[", "", "]", 128);
  EXPECT_FALSE(theirs(deep).is_discarded());
  EXPECT_EQ(parse(deep).error().text(), "recursion limit exceeded at line 1 column 128");

  // And the comparison accepts each of them.
  Differential d;
  for (std::string_view s : {"-0"s, "\xEF\xBB\xBF" "[1]"s, "[1] \0 junk"s, deep}) d.run(s);
  d.finish();
  EXPECT_EQ(d.stats.bom, 1u);
  EXPECT_EQ(d.stats.nul, 1u);
  EXPECT_EQ(d.stats.too_deep, 1u);
}

TEST(DifferentialNesting, AroundTheBudget) {
  Differential d;
  struct Shape {
    std::string_view open, close;
    size_t levels;  // nesting levels each repetition adds
    size_t below;   // levels a sibling container adds below the innermost repetition
  };
  const Shape shapes[] = {
      {"[", "]", 1, 0}, {"{\"a\":", "}", 1, 0}, {"[{\"\":", "}]", 2, 0}, {"[1,", "]", 1, 0},
      {"{\"a\":[],\"b\":", "}", 1, 1}, {" [ ", " ] ", 1, 0}, {"[\n", "\n]", 1, 0},
  };
  for (const auto& [open, close, per, below] : shapes) {
    for (int depth : {1, 63, 64, 100, 126, 127, 128, 129, 200, 1000}) {
      for (std::string_view inner : {"1", "[]", "{}", "\"x\""}) {
        std::string text = nest(open, inner, close, depth);
        const size_t levels = depth * per + std::max<size_t>(below, inner == "[]" || inner == "{}" ? 1 : 0);
        d.run(text, "depth " + std::to_string(levels));
        auto r = parse(text);
        EXPECT_EQ(r.has_value(), levels < size_t(kNestingBudget)) << levels << " levels: " << shown(text);
        if (!r) {
          EXPECT_EQ(r.error().code, Code::RecursionLimitExceeded) << shown(text);
        }
      }
      // Unclosed: both refuse, ours for nesting once it gets that deep.
      d.run(nest(open, "", "", depth), "unclosed");
    }
  }
  // The budget is for depth, not for the number of containers: siblings at depth 127 read.
  std::string side = nest("[", "0", "]", 126);
  d.run("[" + side + "," + side + "]", "siblings at 127");
  EXPECT_TRUE(parse("[" + side + "," + side + "]").has_value());
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += i ? ",[{}]" : "[{}]";
  d.run(wide + "]", "wide");
  d.finish();
  EXPECT_GT(d.stats.too_deep, 50u);
}

TEST(DifferentialGenerated, Documents) {
  Rng rng(0x05'7e'1a'01);
  Generator gen(rng);
  Differential d;
  size_t in_range = 0;
  for (int i = 0; i < 4000; ++i) {
    Document doc = gen.make();
    d.run(doc.text, "document " + std::to_string(i));
    if (doc.in_range) {
      ++in_range;
      // Built valid: our reader must take it (the run above compared it with nlohmann).
      if (auto r = parse(doc.text); !r) {
        ADD_FAILURE() << "generated document refused: " << r.error().text() << "\n" << shown(doc.text);
      }
    }
  }
  d.finish();
  EXPECT_GT(in_range, 3000u);
  EXPECT_GE(d.stats.both_accept, in_range);
}

TEST(DifferentialMutated, Documents) {
  Rng rng(0x05'7e'1a'02);
  Generator gen(rng);
  Differential d;
  for (int i = 0; i < 3000; ++i) {
    Document doc = gen.make();
    for (int m = 0; m < 8; ++m) {
      bool keys = m == 0 && !doc.objects.empty();
      std::string text = keys ? repeat_key(rng, gen, doc) : mutate_bytes(rng, doc.text);
      d.run(text, "mutation of document " + std::to_string(i));
    }
  }
  d.finish();
  // The mutations must make both kinds of input in numbers.
  EXPECT_GT(d.stats.both_accept, d.stats.inputs / 10);
  EXPECT_GT(d.stats.both_refuse, d.stats.inputs / 3);
}

TEST(DifferentialFragments, TokenSoup) {
  Rng rng(0x05'7e'1a'03);
  Differential d;
  for (int i = 0; i < 10000; ++i) {
    std::string s;
    for (int n = rng.between(0, 10); n > 0; --n) {
      if (rng.percent(80)) {
        s += rng.pick(kPieces);
      } else {
        s += char(rng.pick(kInteresting));
      }
    }
    d.run(s);
  }
  d.finish();
  EXPECT_GT(d.stats.both_accept, 200u);
}

}  // namespace
}  // namespace ostrel::json
