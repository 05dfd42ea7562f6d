/*
 * Walks JSON text piece by piece for typed reading and words the errors for values that do not
 * fit. TextDe, its Map and its Seq work on one shared TextReader, so each value must be read to
 * its end before the next key or element is asked for. A map is read by next_key, then value or
 * skip_value, repeated until next_key returns false; a sequence by next and the element's own
 * read. False leaves the closing bracket in place, and end consumes it. Mismatches go through
 * describe, which turns whatever was found into the phrase that the error builders put into their
 * messages.
 */
#include "ostrel/json/read.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::json {

// ---- descriptions ----------------------------------------------------------------------------

namespace found {

std::string boolean(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string integer(uint64_t u) { return fmt::format("integer `{}`", u); }
std::string integer(int64_t i) { return fmt::format("integer `{}`", i); }

// NaN and the infinities get fixed words first, so format_f64 is handed finite numbers only.
std::string floating(double f) {
  if (std::isnan(f)) return "floating point `NaN`";
  if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
  return "floating point `" + format_f64(f) + "`";
}

// Quotes the text and escapes what would be unreadable in a message. Bytes of multi-byte
// characters pass through unchanged, except for the C1 controls handled below.
std::string string(std::string_view s) {
  std::string out = "string \"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
          // C1 control characters U+0080..U+009F
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
          ++i;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace found

// Scalars are described with their value, arrays and objects by a fixed phrase without their
// contents.
std::string describe(const Scalar& s) {
  switch (s.kind) {
    case Kind::Null: return std::string(found::null);
    case Kind::Bool: return found::boolean(s.b);
    case Kind::U64: return found::integer(s.u);
    case Kind::I64: return found::integer(s.i);
    case Kind::F64: return found::floating(s.f);
    case Kind::String: return found::string(s.s);
    case Kind::Array: return std::string(found::sequence);
    case Kind::Object: return std::string(found::map);
  }
  // Reached only by a kind that matches no case above.
  return {};
}

// Tree values and buffered content are both reduced to a Scalar first, so a mismatch reads the
// same whichever source it came from.
std::string describe(const Value& v) { return describe(scalar_of(v)); }
std::string describe(const Content& c) { return describe(scalar_of(c)); }

// ---- error builders --------------------------------------------------------------------------

Error missing_field(std::string_view name) { return Error::data(fmt::format("missing field `{}`", name)); }
// TreeBuilder::object also uses this for refused repeated keys and adds the place of the repeat
// through position_at.
Error duplicate_field(std::string_view name) { return Error::data(fmt::format("duplicate field `{}`", name)); }
// `f` is the finished phrase for what was found, as describe gives it; it is inserted without
// further quoting.
Error invalid_type(std::string_view f, std::string_view expected) {
  return Error::data(fmt::format("invalid type: {}, expected {}", f, expected));
}
Error invalid_value(std::string_view f, std::string_view expected) {
  return Error::data(fmt::format("invalid value: {}, expected {}", f, expected));
}
Error invalid_length(size_t n, std::string_view expected) {
  return Error::data(fmt::format("invalid length {}, expected {}", n, expected));
}

// The wording follows the number of names: with a, b and c it ends in "expected one of `a`, `b`,
// `c`", with two names they are joined by "or", and an empty list has its own sentence.
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = fmt::format("unknown variant `{}`, ", name);
  if (names.empty()) {
    text += "there are no variants";
  } else if (names.size() == 1) {
    text += fmt::format("expected `{}`", names[0]);
  } else if (names.size() == 2) {
    text += fmt::format("expected `{}` or `{}`", names[0], names[1]);
  } else {
    text += "expected one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) text += ", ";
      text += fmt::format("`{}`", names[i]);
    }
  }
  return Error::data(std::move(text));
}

std::string elements_in_sequence(size_t n) {
  return n == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view what, size_t n) {
  return n == 1 ? fmt::format("{} with 1 element", what) : fmt::format("{} with {} elements", what, n);
}

// An object passes whatever members it holds, an array only when empty. Anything else is a type
// error worded with `expecting_unit`.
Status check_unit(Content& rest, std::string_view expecting_unit) {
  switch (rest.kind()) {
    case Kind::Object: return {};
    case Kind::Array:
      if (rest.as_seq().empty()) return {};
      return std::unexpected(invalid_length(rest.as_seq().size(), "0 elements in sequence"));
    default: return std::unexpected(invalid_type(describe(rest), expecting_unit));
  }
}

// ---- text source -----------------------------------------------------------------------------

Result<Scalar> TextDe::scalar() {
  Scalar s;
  int c = r_->peek();
  switch (c) {
    case -1: return std::unexpected(r_->peek_error(Code::EofWhileParsingValue));
    case 'n':
      r_->bump();
      // The first letter was recognised by peek and consumed by bump, so only the remainder is
      // matched.
      OSTREL_JSON_TRY(r_->parse_ident("ull"));
      s.kind = Kind::Null;
      return s;
    case 't':
      r_->bump();
      OSTREL_JSON_TRY(r_->parse_ident("rue"));
      s.kind = Kind::Bool;
      s.b = true;
      return s;
    case 'f':
      r_->bump();
      OSTREL_JSON_TRY(r_->parse_ident("alse"));
      s.kind = Kind::Bool;
      return s;
    case '"': {
      auto str = r_->parse_string();
      if (!str) return std::unexpected(std::move(str.error()));
      s.kind = Kind::String;
      // The view from parse_string may lie in the reader's scratch buffer, which a later string
      // that needs decoding overwrites.
      s.s = *str;
      return s;
    }
    // For a container only the kind is reported; its opening bracket stays unread.
    case '[': s.kind = Kind::Array; return s;
    case '{': s.kind = Kind::Object; return s;
    default:
      // parse_number looks at the current byte without an end check, so it may be called only once
      // a minus or digit has been seen.
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = r_->parse_number();
        if (!n) return std::unexpected(std::move(n.error()));
        s.kind = n->kind;
        s.u = n->u;
        s.i = n->i;
        s.f = n->f;
        return s;
      }
      return std::unexpected(r_->peek_error(Code::ExpectedValue));
  }
}

// The current byte is consumed unchecked, so the cursor must already stand on the `n`. If `ull`
// does not follow, parse_ident's error is returned.
Result<bool> TextDe::take_broken_null() {
  r_->bump();
  OSTREL_JSON_TRY(r_->parse_ident("ull"));
  return true;
}

Result<std::string> TextDe::take_string(std::string_view expected) {
  if (r_->peek() == '"') {
    auto str = r_->parse_string();
    if (!str) return std::unexpected(std::move(str.error()));
    return std::string(*str);
  }
  // Reading the other value first lets malformed text fail with its syntax error, while a
  // well-formed 12 gives "invalid type: integer `12`, expected ...".
  auto s = scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind != Kind::String) return std::unexpected(invalid_type(describe(*s), expected));
  return std::string(s->s);
}

// Returns true with the key in key_ and the cursor just after its closing quote, or false at `}`,
// which is not consumed. Only keys after the first need a comma before them.
Result<bool> TextDe::Map::next_key() {
  int c = r_->peek();
  if (first_) {
    first_ = false;
    if (c == '}') return false;
    if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingObject));
  } else {
    if (c == '}') return false;
    if (c != ',') {
      if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingObject));
      return std::unexpected(r_->peek_error(Code::ExpectedObjectCommaOrEnd));
    }
    r_->bump();
    c = r_->peek();
    if (c == '}') return std::unexpected(r_->peek_error(Code::TrailingComma));
    // Text ending after a comma gets a different code from text ending after `{` or a member, the
    // same distinction parse_generic makes.
    if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingValue));
  }
  if (c != '"') return std::unexpected(r_->peek_error(Code::KeyMustBeAString));
  auto key = r_->parse_string();
  if (!key) return std::unexpected(std::move(key.error()));
  // A key without escapes is a view of the text, which outlives the map; only a decoded key,
  // which the next string would overwrite, is copied.
  if (r_->in_text(*key)) {
    key_ = *key;
  } else {
    // key_ then views key_buf_, so a decoded key holds only until the next decoded key replaces
    // it.
    key_buf_.assign(*key);
    key_ = key_buf_;
  }
  return true;
}

// Consumes the colon and returns a TextDe on the same reader; the value itself is still unread.
Result<TextDe> TextDe::Map::value() {
  int c = r_->peek();
  if (c != ':') {
    if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingObject));
    return std::unexpected(r_->peek_error(Code::ExpectedColon));
  }
  r_->bump();
  return TextDe(*r_);
}

// The skipped value still runs through the full grammar, so a syntax error inside an ignored
// member fails the read.
Status TextDe::Map::skip_value() {
  auto v = value();
  if (!v) return std::unexpected(std::move(v.error()));
  return r_->skip_value();
}

Status TextDe::Map::end() {
  int c = r_->peek();
  if (c == '}') {
    r_->bump();
    return {};
  }
  // A comma is reported at once, without looking at what follows it; Seq::end does look.
  if (c == ',') return std::unexpected(r_->peek_error(Code::TrailingComma));
  if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingObject));
  return std::unexpected(r_->peek_error(Code::TrailingCharacters));
}

Result<bool> TextDe::Seq::next() {
  int c = r_->peek();
  // Tested before first_, so an empty array ends here without being asked for a comma.
  if (c == ']') return false;
  if (first_) {
    first_ = false;
    if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingList));
    // No check that an element really starts here: whatever reads the element judges that.
    return true;
  }
  if (c != ',') {
    if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingList));
    return std::unexpected(r_->peek_error(Code::ExpectedListCommaOrEnd));
  }
  r_->bump();
  c = r_->peek();
  if (c == ']') return std::unexpected(r_->peek_error(Code::TrailingComma));
  if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingValue));
  return true;
}

// Also catches sequences longer than the caller wanted: after two elements of [1,2,3] the comma is
// consumed and TrailingCharacters is reported at the 3, not at the comma.
Status TextDe::Seq::end() {
  int c = r_->peek();
  if (c == ']') {
    r_->bump();
    return {};
  }
  if (c == ',') {
    r_->bump();
    if (r_->peek() == ']') return std::unexpected(r_->peek_error(Code::TrailingComma));
    return std::unexpected(r_->peek_error(Code::TrailingCharacters));
  }
  if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingList));
  return std::unexpected(r_->peek_error(Code::TrailingCharacters));
}

namespace {
// A key whose bytes stand in the text as they are: no quote, backslash or control character.
bool lone_tag_key_is_plain(std::string_view key) {
  // The cast matters where char is signed: bytes from 0x80 would be negative, compare below 0x20
  // and make a non-ASCII key count as not plain.
  for (char c : key)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}
}  // namespace

// Returns the variant's index when the object has the tag as its sole member and names a known
// variant: {"kind":"b"} with the names a and b gives 1. In every other case, malformed text
// included, the reader goes back to where it started and nothing is reported, so the caller can
// read the value the general way.
std::optional<size_t> read_lone_tag(TextReader& r, std::string_view tag_key, const VariantsDesc& desc) {
  const TextReader::Mark start = r.mark();
  auto give_up = [&]() -> std::optional<size_t> {
    r.rewind(start);
    return std::nullopt;
  };
  if (r.peek() != '{') return give_up();
  // The form the writer writes, {"<tag>":"<name>"} without white space, told by its bytes when
  // the tag's key needs no escape; the level it enters it leaves.
  if (r.can_enter() && lone_tag_key_is_plain(tag_key)) {
    r.bump();
    std::string_view name;
    if (r.take_literal("\"") && r.take_word(tag_key) && r.take_literal("\":") && r.peek() == '"') {
      if (r.take_plain_string(name)) {
        const size_t index = desc.match_name(name);
        // An index at or past the number of names means no match. Requiring the brace directly
        // after the name turns away objects with further members.
        if (index < desc.names.size() && r.take_literal("}")) return index;
      }
    }
    r.rewind(start);
    // The mark was taken before the first peek and may stand on white space; peeking again moves
    // to the brace that the bump below consumes.
    r.peek();
  }
  if (!r.enter()) return give_up();
  r.bump();
  if (r.peek() != '"') return give_up();
  auto key = r.parse_string();
  // The key is compared in decoded form, so an escaped spelling of the tag matches too. This must
  // come before the name is parsed, which may overwrite the scratch the key lies in.
  if (!key || *key != tag_key || r.peek() != ':') return give_up();
  r.bump();
  if (r.peek() != '"') return give_up();
  auto name = r.parse_string();
  if (!name) return give_up();
  const size_t index = desc.match_name(*name);
  if (index >= desc.names.size() || r.peek() != '}') return give_up();
  r.bump();
  r.leave();
  return index;
}

// The record loops of the four sources, declared extern in read.hpp.
template Status read_record_erased<TextDe>(TextDe&, const RecordDesc&, const ErasedReader<TextDe>&);
// These instantiations must agree with the extern declarations; dropping one can leave users of
// the header with an unresolved symbol at link time.
template Status read_record_erased<TreeDe>(TreeDe&, const RecordDesc&, const ErasedReader<TreeDe>&);
template Status read_record_erased<ContentDe>(ContentDe&, const RecordDesc&, const ErasedReader<ContentDe>&);
template Status read_record_erased<TaggedRestDe>(TaggedRestDe&, const RecordDesc&,
                                                 const ErasedReader<TextDe, ContentDe>&);

// The loops of internally tagged values of the four sources, declared extern in read.hpp.
template Status read_internally_tagged_erased<TextDe>(TextDe&, std::string_view, const VariantsDesc&,
                                                      const ErasedReader<ContentDe, TaggedRestDe>&);
// Of the four sources, TextDe alone has a reader that also covers TaggedRestDe; the other three
// take ContentDe only.
template Status read_internally_tagged_erased<TreeDe>(TreeDe&, std::string_view, const VariantsDesc&,
                                                      const ErasedReader<ContentDe>&);
template Status read_internally_tagged_erased<ContentDe>(ContentDe&, std::string_view, const VariantsDesc&,
                                                         const ErasedReader<ContentDe>&);
template Status read_internally_tagged_erased<TaggedRestDe>(TaggedRestDe&, std::string_view, const VariantsDesc&,
                                                            const ErasedReader<ContentDe>&);

}  // namespace ostrel::json
