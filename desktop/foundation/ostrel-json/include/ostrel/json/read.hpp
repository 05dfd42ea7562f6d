#pragma once
// The typed reading vocabulary. Generated readers are written once against three sources of
// one value each, which differ only where the JSON forms say they differ:
//
//   TextDe     JSON text under a TextReader cursor (document order, positions on errors,
//              a repeated record field is an error, a long record array is "trailing
//              characters", integer tags refused);
//   TreeDe     a value tree (keys in byte order, repeats already collapsed, a long array is
//              "fewer elements in array", integer tags refused);
//   ContentDe  buffered content (document order, a long array is "N elements in sequence",
//              an unsigned integer tag selects the variant by index).
//
// Each source offers scalar(), take_null(), take_key()-style map and sequence access, and
// to_content(); the combinators below (records, internally and externally tagged enums,
// optionals, lists, keyed maps, pairs) are written once over them. The first error ends a read
// and passes up unchanged.
#include <bitset>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/json/content.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::json {

// ---- error texts -----------------------------------------------------------------------------

// Descriptions of a value found where another was expected.
namespace found {
std::string boolean(bool b);                // boolean `true`
std::string integer(uint64_t u);            // integer `5`
std::string integer(int64_t i);             // integer `-5`
std::string floating(double f);             // floating point `2.0`, `NaN`, `inf`, `-inf`
std::string string(std::string_view s);     // string "a\"b"
inline constexpr std::string_view null = "null";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view unit_variant = "unit variant";
}  // namespace found

Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(size_t n, std::string_view expected);
// "unknown variant `x`, expected `A`" / "`A` or `B`" / "one of `A`, `B`, `C`"; with no names
// "unknown variant `x`, there are no variants".
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "1 element in sequence" / "N elements in sequence".
std::string elements_in_sequence(size_t n);
// "<what> with 1 element" / "<what> with N elements".
std::string with_elements(std::string_view what, size_t n);

// ---- descriptors (constexpr tables in generated code) ----------------------------------------

enum class FieldRule : uint8_t {
  Required,   // must be present (object form) and has an element (array form)
  Optional,   // absent or null reads as none; the array form still needs its element
  Defaulted,  // absent keeps the default; a trailing run of defaulted fields may be left out of an array
};

struct FieldDesc {
  std::string_view key;
  FieldRule rule = FieldRule::Required;
};

inline constexpr size_t kMaxFields = 256;

struct RecordDesc {
  std::string_view expecting;        // "struct R" or "struct variant E::V"
  std::string_view expecting_array;  // "struct R with N elements" (an array that is too short)
  std::span<const FieldDesc> fields;
  // Optional fast matcher: key -> field index, fields.size() for an unknown key.
  size_t (*match)(std::string_view key) = nullptr;

  size_t match_key(std::string_view key) const {
    if (match) return match(key);
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].key == key) return i;
    return fields.size();
  }
  // Elements an array must hold: up to the last field that is not defaulted.
  size_t min_array_len() const {
    size_t n = fields.size();
    while (n > 0 && fields[n - 1].rule == FieldRule::Defaulted) --n;
    return n;
  }
};

// Tuple: a variant of two unnamed values, an array of exactly two elements (externally tagged only).
enum class VariantShape : uint8_t { Unit, Newtype, Struct, Tuple };

struct VariantsDesc {
  std::string_view expecting;  // "internally tagged enum E" or "enum E"
  std::span<const std::string_view> names;
  std::span<const VariantShape> shapes = {};  // needed by externally tagged readers
  size_t (*match)(std::string_view name) = nullptr;
  // An internally tagged enum whose tag may also be the variant's index from every source, not
  // only from buffered content.
  bool index_tags = false;

  size_t match_name(std::string_view name) const {
    if (match) return match(name);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return names.size();
  }
};

// The names one descriptor identifies, given out by the generated codecs so that their lists
// can be checked against the documented ones: a record's (or struct variant's) field keys, or
// an enum's variant names. Exactly one of the two pointers is set.
struct NameList {
  std::string_view expecting;
  const RecordDesc* record = nullptr;
  const VariantsDesc* variants = nullptr;
};

// ---- scalars ---------------------------------------------------------------------------------

// The value under a source, as far as a scalar reader needs it. Arrays and objects are only
// named (Kind::Array, Kind::Object), not read.
struct Scalar {
  Kind kind = Kind::Null;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view s;
};

std::string describe(const Scalar& s);
std::string describe(const Value& v);
std::string describe(const Content& c);

// ---- the three sources -----------------------------------------------------------------------

class TextDe;

// out = s, a short text copied without a call where it fits the storage `out` has.
[[gnu::always_inline]] inline void assign_text(std::string& out, std::string_view s) {
  const size_t n = s.size();
  if (n > 16 || n > out.capacity()) {
    out.assign(s);
    return;
  }
  out.resize_and_overwrite(n, [&](char* to, size_t) {
    const char* from = s.data();
    // Two copies that overlap when fewer bytes than their sum are left.
    if (n >= 8) {
      uint64_t a = 0, b = 0;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else {
      for (size_t i = 0; i < n; ++i) to[i] = from[i];
    }
    return n;
  });
}

class TextDe {
 public:
  static constexpr bool kIntegerTags = false;
  explicit TextDe(TextReader& r) : r_(&r) {}

  // Reads a scalar (null, boolean, number, string); for '[' and '{' returns Kind::Array or
  // Kind::Object without consuming them.
  Result<Scalar> scalar();
  // Consumes a null and returns true; anything else is left in place.
  Result<bool> take_null() {
    if (r_->peek() != 'n') return false;
    if (r_->take_word("null")) return true;
    return take_broken_null();
  }
  Result<Value> to_value() { return r_->parse_value(); }
  Result<Content> to_content() { return r_->parse_content(); }
  Status skip() { return r_->skip_value(); }
  Result<std::string> take_string(std::string_view expected);
  // take_string() into `out`, reusing its storage.
  Status take_string_into(std::string& out, std::string_view expected) {
    if (r_->peek() == '"') {
      std::string_view plain;
      if (r_->take_plain_string(plain)) {
        assign_text(out, plain);
        return {};
      }
      auto str = r_->parse_string();
      if (!str) return std::unexpected(std::move(str.error()));
      out.assign(*str);
      return {};
    }
    auto s = take_string(expected);
    if (!s) return std::unexpected(std::move(s.error()));
    out = std::move(*s);
    return {};
  }
  // The number under the cursor when it stands on one (a '-' or a digit), read as scalar()
  // reads it; none, with nothing consumed, for anything else.
  std::optional<Result<Number>> take_number() {
    const int c = r_->peek();
    if (c == '-' || (c >= '0' && c <= '9')) return r_->parse_number();
    return std::nullopt;
  }

  class Map {
   public:
    explicit Map(TextReader& r) : r_(&r) {}
    Result<bool> next_key();
    std::string_view key() const { return key_; }
    std::string take_key() { return std::string(key_); }
    Result<TextDe> value();
    Status skip_value();
    Status end();

   private:
    TextReader* r_;
    std::string_view key_;
    std::string key_buf_;
    bool first_ = true;
  };

  class Seq {
   public:
    explicit Seq(TextReader& r) : r_(&r) {}
    Result<bool> next();
    TextDe value() { ++consumed_; return TextDe(*r_); }
    Status end();

   private:
    TextReader* r_;
    size_t consumed_ = 0;
    bool first_ = true;
  };

  template <class MapV, class SeqV>
  Status compound(std::string_view expected, bool accept_map, bool accept_seq, MapV&& on_map, SeqV&& on_seq);

  // Externally tagged enum: on_variant(index, TextDe* data) with data null for a bare name.
  template <class F>
  Status external(const VariantsDesc& desc, F&& on_variant);

  TextReader& reader() { return *r_; }

 private:
  // The error of a word that starts with 'n' and is not null.
  Result<bool> take_broken_null();

  TextReader* r_;
};

// Tree and buffered content are read alike; they differ in what a map and a sequence are, in
// whether an unsigned integer may name a variant, and in the text of an array that is too long.
template <class Node>
struct NodeTraits;

template <>
struct NodeTraits<Value> {
  static constexpr bool kIntegerTags = false;
  static Object& map(Value& v) { return v.as_object(); }
  static Array& seq(Value& v) { return v.as_array(); }
  static bool is_map(const Value& v) { return v.is_object(); }
  static bool is_seq(const Value& v) { return v.is_array(); }
  static Error long_seq(size_t total, size_t) { return invalid_length(total, "fewer elements in array"); }
  static Value take_value(Value& v) { return std::move(v); }
  static Content take_content(Value& v) { return json::to_content(std::move(v)); }
};

template <>
struct NodeTraits<Content> {
  static constexpr bool kIntegerTags = true;
  static ContentMap& map(Content& c) { return c.as_map(); }
  static ContentSeq& seq(Content& c) { return c.as_seq(); }
  static bool is_map(const Content& c) { return c.kind() == Kind::Object; }
  static bool is_seq(const Content& c) { return c.kind() == Kind::Array; }
  static Error long_seq(size_t total, size_t consumed) { return invalid_length(total, elements_in_sequence(consumed)); }
  static Value take_value(Content& c) { return json::to_value(std::move(c)); }
  static Content take_content(Content& c) { return std::move(c); }
};

template <class Node>
Scalar scalar_of(Node& v) {
  Scalar s;
  s.kind = v.kind();
  switch (s.kind) {
    case Kind::Bool: s.b = v.as_bool(); break;
    case Kind::U64: s.u = v.as_u64(); break;
    case Kind::I64: s.i = v.as_i64(); break;
    case Kind::F64: s.f = v.as_f64(); break;
    case Kind::String: s.s = v.as_string(); break;
    default: break;
  }
  return s;
}

template <class Node>
class NodeDe {
  using Traits = NodeTraits<Node>;

 public:
  static constexpr bool kIntegerTags = Traits::kIntegerTags;
  explicit NodeDe(Node& n) : n_(&n) {}

  Result<Scalar> scalar() { return scalar_of(*n_); }
  Result<bool> take_null() { return n_->is_null(); }
  Result<Value> to_value() { return Traits::take_value(*n_); }
  Result<Content> to_content() { return Traits::take_content(*n_); }
  Status skip() { return {}; }
  Node& node() { return *n_; }
  Result<std::string> take_string(std::string_view expected) {
    if (n_->kind() != Kind::String) return std::unexpected(invalid_type(describe(*n_), expected));
    if constexpr (std::is_same_v<Node, Value>) return std::string(n_->as_string());
    else return std::move(n_->as_string());
  }

  class Map {
    using Members = std::remove_reference_t<decltype(Traits::map(std::declval<Node&>()))>;
    using Iterator = decltype(std::declval<Members&>().begin());

   public:
    explicit Map(Members& m) : current_(m.begin()), end_(m.end()) {}
    Result<bool> next_key() {
      if (started_) ++current_;
      started_ = true;
      return current_ != end_;
    }
    std::string_view key() const { return current_->first; }
    std::string take_key() {
      if constexpr (std::is_same_v<Node, Value>) return std::string(current_->first.view());
      else return std::move(current_->first);
    }
    Result<NodeDe> value() { return NodeDe(current_->second); }
    Status skip_value() { return {}; }
    Status end() { return {}; }

   private:
    Iterator current_, end_;
    bool started_ = false;
  };

  class Seq {
    using Elements = std::remove_reference_t<decltype(Traits::seq(std::declval<Node&>()))>;

   public:
    explicit Seq(Elements& e) : e_(&e) {}
    Result<bool> next() { return consumed_ < e_->size(); }
    NodeDe value() { return NodeDe((*e_)[consumed_++]); }
    Status end() {
      if (consumed_ < e_->size()) return std::unexpected(Traits::long_seq(e_->size(), consumed_));
      return {};
    }

   private:
    Elements* e_;
    size_t consumed_ = 0;
  };

  template <class MapV, class SeqV>
  Status compound(std::string_view expected, bool accept_map, bool accept_seq, MapV&& on_map, SeqV&& on_seq) {
    if (accept_map && Traits::is_map(*n_)) {
      Map map(Traits::map(*n_));
      return on_map(map);
    }
    if (accept_seq && Traits::is_seq(*n_)) {
      Seq seq(Traits::seq(*n_));
      if (auto st = on_seq(seq); !st) return st;
      return seq.end();
    }
    return std::unexpected(invalid_type(describe(*n_), expected));
  }

  // Externally tagged enum: on_variant(index, NodeDe* data) with data null for a bare name.
  template <class F>
  Status external(const VariantsDesc& desc, F&& on_variant) {
    if (n_->kind() == Kind::String) {
      size_t index = desc.match_name(n_->as_string());
      if (index >= desc.names.size()) return std::unexpected(unknown_variant(n_->as_string(), desc.names));
      return on_variant(index, static_cast<NodeDe*>(nullptr));
    }
    if (Traits::is_map(*n_)) {
      auto& members = Traits::map(*n_);
      if (members.size() != 1) return std::unexpected(invalid_value(found::map, "map with a single key"));
      auto& member = *members.begin();
      size_t index = desc.match_name(member.first);
      if (index >= desc.names.size()) return std::unexpected(unknown_variant(member.first, desc.names));
      NodeDe data(member.second);
      return on_variant(index, &data);
    }
    return std::unexpected(invalid_type(describe(*n_), "string or map"));
  }

 private:
  Node* n_;
};

using TreeDe = NodeDe<Value>;
using ContentDe = NodeDe<Content>;

// ---- the codec trait -------------------------------------------------------------------------

// Specialised per type (generated code specialises it for every schema type):
//   template <class D> static Status read(D& de, T& out);
//   static void write(TextWriter& w, const T& v);
//   static Value to_tree(const T& v);
template <class T, class Enable = void>
struct Codec;

template <class D, class T>
Status read(D&& de, T& out) {
  return Codec<T>::read(de, out);
}
template <class T>
void write(TextWriter& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
Value to_tree(const T& v) {
  return Codec<T>::to_tree(v);
}

#define OSTREL_JSON_TRY(expr)                                              \
  do {                                                                     \
    if (auto _st = (expr); !_st) return std::unexpected(std::move(_st.error())); \
  } while (0)

// ---- combinators -----------------------------------------------------------------------------

// A reader of fields or variants called through pointers, one per kind of source it is handed
// (`Vs`): the loops of records and internally tagged enums are compiled once per source, in the
// library, instead of once per generated type.
template <class... Vs>
class ErasedReader {
  template <class V>
  using Fn = Status (*)(void*, size_t, V&);

 public:
  template <class F>
  explicit ErasedReader(F& f)
      : ctx_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))), fns_{&call<F, Vs>...} {}
  template <class V>
  Status operator()(size_t index, V& de) const {
    return std::get<Fn<V>>(fns_)(ctx_, index, de);
  }

 private:
  template <class F, class V>
  static Status call(void* f, size_t index, V& de) {
    return (*static_cast<F*>(f))(index, de);
  }
  void* ctx_;
  std::tuple<Fn<Vs>...> fns_;
};

class TaggedRestDe;

// The four sources whose record and tagged-enum loops are compiled in read.cpp.
template <class D>
inline constexpr bool kLibrarySource = std::is_same_v<D, TextDe> || std::is_same_v<D, TreeDe> ||
                                       std::is_same_v<D, ContentDe> || std::is_same_v<D, TaggedRestDe>;

// The sources a record's field is read from: the record's own, except that a record under the
// rest of a tagged text object reads a member straight from the text or, failing that, buffered.
template <class D>
using RecordFieldReader =
    std::conditional_t<std::is_same_v<D, TaggedRestDe>, ErasedReader<TextDe, ContentDe>, ErasedReader<D>>;

// The rests a tagged value's variant is read from: buffered content, and from text also the rest
// of an object whose tag came first.
template <class D>
using TaggedVariantReader =
    std::conditional_t<std::is_same_v<D, TextDe>, ErasedReader<ContentDe, TaggedRestDe>, ErasedReader<ContentDe>>;

template <class D, class OnField>
Status read_record_body(D& de, const RecordDesc& desc, OnField& on_field);

// The record loop of the four sources, compiled in read.cpp.
template <class D>
Status read_record_erased(D& de, const RecordDesc& desc, const RecordFieldReader<D>& on_field) {
  return read_record_body(de, desc, on_field);
}
extern template Status read_record_erased<TextDe>(TextDe&, const RecordDesc&, const ErasedReader<TextDe>&);
extern template Status read_record_erased<TreeDe>(TreeDe&, const RecordDesc&, const ErasedReader<TreeDe>&);
extern template Status read_record_erased<ContentDe>(ContentDe&, const RecordDesc&, const ErasedReader<ContentDe>&);
extern template Status read_record_erased<TaggedRestDe>(TaggedRestDe&, const RecordDesc&,
                                                        const ErasedReader<TextDe, ContentDe>&);

// Reads a record: object form (keys matched exactly, unknown keys skipped, a field met twice
// fails before its second value is read, the first missing required field in declared order
// is named) or array form (one element per field in declared order). on_field(index, de) reads
// the value of field `index` from `de`.
template <class D, class OnField>
Status read_record(D& de, const RecordDesc& desc, OnField&& on_field) {
  if constexpr (kLibrarySource<D>) {
    return read_record_erased(de, desc, RecordFieldReader<D>(on_field));
  } else {
    return read_record_body(de, desc, on_field);
  }
}

template <class D, class OnField>
Status read_record_body(D& de, const RecordDesc& desc, OnField& on_field) {
  const size_t n = desc.fields.size();
  return de.compound(
      desc.expecting, true, true,
      [&](auto& map) -> Status {
        std::bitset<kMaxFields> seen;
        for (;;) {
          auto more = map.next_key();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          size_t index = desc.match_key(map.key());
          if (index >= n) {
            OSTREL_JSON_TRY(map.skip_value());
            continue;
          }
          if (seen[index]) return std::unexpected(duplicate_field(desc.fields[index].key));
          seen[index] = true;
          if constexpr (requires { std::remove_reference_t<decltype(map)>::kReadsValueInPlace; }) {
            OSTREL_JSON_TRY(map.read_value([&](auto& d) { return on_field(index, d); }));
          } else {
            auto value = map.value();
            if (!value) return std::unexpected(std::move(value.error()));
            OSTREL_JSON_TRY(on_field(index, *value));
          }
        }
        for (size_t i = 0; i < n; ++i)
          if (!seen[i] && desc.fields[i].rule == FieldRule::Required)
            return std::unexpected(missing_field(desc.fields[i].key));
        return {};
      },
      [&](auto& seq) -> Status {
        const size_t min_len = desc.min_array_len();
        for (size_t i = 0; i < n; ++i) {
          auto more = seq.next();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) {
            if (i >= min_len) return {};
            return std::unexpected(invalid_length(i, desc.expecting_array));
          }
          auto value = seq.value();
          OSTREL_JSON_TRY(on_field(i, value));
        }
        return {};
      });
}

// Result of looking for the tag of an internally tagged value: the variant's index and
// everything else, kept in order (the object's other entries, or the array's other elements).
struct Tagged {
  size_t index = 0;
  Content rest;
};

// Reads the tag value: a string naming a variant; from buffered content (or from any source when
// the enum takes index tags) also an unsigned integer selecting the variant by index.
template <class D>
Result<size_t> read_variant_index(D& de, const VariantsDesc& desc) {
  auto s = de.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind == Kind::String) {
    size_t index = desc.match_name(s->s);
    if (index >= desc.names.size()) return std::unexpected(unknown_variant(s->s, desc.names));
    return index;
  }
  if (std::decay_t<D>::kIntegerTags || desc.index_tags) {
    if (s->kind == Kind::U64) {
      if (s->u >= desc.names.size())
        return std::unexpected(
            invalid_value(found::integer(s->u), "variant index 0 <= i < " + std::to_string(desc.names.size())));
      return size_t(s->u);
    }
  }
  return std::unexpected(invalid_type(describe(*s), "variant identifier"));
}

// The members of an object read while looking for its tag: the tag's value selects the variant
// (a second tag fails), every other member is buffered in order into `kept`. With `pending` the
// map already stands on a member whose key was read.
template <class Map>
Status tagged_members(Map& map, std::string_view tag_key, const VariantsDesc& desc, std::optional<size_t>& index,
                      ContentMap& kept, bool pending = false) {
  for (;;) {
    if (!pending) {
      auto more = map.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
    }
    pending = false;
    auto value = map.value();
    if (!value) return std::unexpected(std::move(value.error()));
    if (map.key() == tag_key) {
      if (index) return std::unexpected(duplicate_field(tag_key));
      auto i = read_variant_index(*value, desc);
      if (!i) return std::unexpected(std::move(i.error()));
      index = *i;
    } else {
      std::string key = map.take_key();
      auto c = value->to_content();
      if (!c) return std::unexpected(std::move(c.error()));
      if (kept.empty()) kept.reserve(12);  // room for the fields of most records without a regrowth
      kept.emplace_back(std::move(key), std::move(*c));
    }
  }
}

// Finds the tag of an internally tagged value (tag key anywhere in an object, first element of
// an array) and buffers the rest.
template <class D>
Result<Tagged> read_tagged(D& de, std::string_view tag_key, const VariantsDesc& desc) {
  Tagged out;
  std::optional<size_t> index;
  auto st = de.compound(
      desc.expecting, true, true,
      [&](auto& map) -> Status {
        ContentMap kept;
        OSTREL_JSON_TRY(tagged_members(map, tag_key, desc, index, kept));
        if (!index) return std::unexpected(missing_field(tag_key));
        out.rest = Content(std::move(kept));
        return {};
      },
      [&](auto& seq) -> Status {
        auto more = seq.next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(missing_field(tag_key));
        auto first = seq.value();
        auto i = read_variant_index(first, desc);
        if (!i) return std::unexpected(std::move(i.error()));
        index = *i;
        ContentSeq kept;
        for (;;) {
          auto again = seq.next();
          if (!again) return std::unexpected(std::move(again.error()));
          if (!*again) break;
          auto element = seq.value();
          auto c = element.to_content();
          if (!c) return std::unexpected(std::move(c.error()));
          kept.push_back(std::move(*c));
        }
        out.rest = Content(std::move(kept));
        return {};
      });
  if (!st) return std::unexpected(std::move(st.error()));
  out.index = *index;
  return out;
}

// The rest of an object in text whose tag came first. The chosen variant reads the remaining
// members one at a time, instead of the whole rest being buffered before it is read. The
// outcome is the one of reading the buffered rest: a member that does not read only fails once
// the rest of the object has been read (see finish()), because a text error or a repeated tag
// further on would have been found first, while buffering.
//
// A record's member is read straight from the text first. Text reads accept less than buffered
// reads (no index tags, no other lengths of arrays) and give the same value where both succeed,
// so a success stands; on a failure the member is read again from its start, buffered, and that
// outcome (error, position and all) stands.
class TaggedRestDe {
 public:
  TaggedRestDe(TextReader& r, TextDe::Map& map, std::string_view tag_key) : r_(&r), map_(&map), tag_key_(tag_key) {}
  TaggedRestDe(const TaggedRestDe&) = delete;
  TaggedRestDe& operator=(const TaggedRestDe&) = delete;

  class Map {
   public:
    explicit Map(TaggedRestDe& rest) : rest_(&rest) {}
    Result<bool> next_key() {
      auto more = rest_->map_->next_key();
      if (!more) return rest_->text_error(std::move(more.error()));
      if (!*more) {
        rest_->state_ = State::AtEnd;
        return false;
      }
      if (key() == rest_->tag_key_) {
        // Found where buffering finds it: once the colon is read.
        if (auto v = rest_->map_->value(); !v) return rest_->text_error(std::move(v.error()));
        return rest_->text_error(duplicate_field(rest_->tag_key_));
      }
      rest_->state_ = State::KeyRead;
      return true;
    }
    std::string_view key() const { return rest_->map_->key(); }
    std::string take_key() { return rest_->map_->take_key(); }
    Result<ContentDe> value() {
      if (auto v = rest_->map_->value(); !v) return rest_->text_error(std::move(v.error()));
      return buffered_value();
    }

    // Reads the member's value with read(de), `de` a TextDe or a ContentDe (see above).
    static constexpr bool kReadsValueInPlace = true;
    template <class Read>
    Status read_value(Read&& read) {
      if (auto v = rest_->map_->value(); !v) return rest_->text_error(std::move(v.error()));
      TextReader& r = *rest_->r_;
      if (r.open_trials() < kMaxOpenTrials) {
        const TextReader::Mark start = r.mark();
        r.open_trial();
        TextDe direct(r);
        Status st = read(direct);
        r.close_trial();
        if (st) {
          rest_->state_ = State::Between;
          return st;
        }
        r.rewind(start);
      }
      auto buffered = buffered_value();
      if (!buffered) return std::unexpected(std::move(buffered.error()));
      return read(*buffered);
    }
    Status skip_value() {
      if (auto st = rest_->map_->skip_value(); !st) return rest_->text_error(std::move(st.error()));
      rest_->state_ = State::Between;
      return {};
    }
    Status end() { return {}; }

   private:
    // Nested members read straight from the text at most this deep; deeper ones are buffered.
    // A failing member is read once straight and once buffered at each open level.
    static constexpr int kMaxOpenTrials = 4;

    Result<ContentDe> buffered_value() {
      if (auto st = rest_->r_->parse_content_into(rest_->current_); !st)
        return rest_->text_error(std::move(st.error()));
      rest_->state_ = State::Between;
      return ContentDe(rest_->current_);
    }

    TaggedRestDe* rest_;
  };

  // A record reads the members where they stand; anything else reads them buffered.
  template <class MapV, class SeqV>
  Status compound(std::string_view expected, bool accept_map, bool accept_seq, MapV&& on_map, SeqV&& on_seq) {
    if (accept_map) {
      Map map(*this);
      return on_map(map);
    }
    auto rest = buffer();
    if (!rest) return std::unexpected(std::move(rest.error()));
    ContentDe de(*rest);
    return de.compound(expected, accept_map, accept_seq, std::forward<MapV>(on_map), std::forward<SeqV>(on_seq));
  }

  // The remaining members, buffered in order.
  Result<Content> buffer() {
    ContentMap kept;
    Map map(*this);
    for (;;) {
      auto more = map.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      std::string key = map.take_key();
      auto value = map.value();
      if (!value) return std::unexpected(std::move(value.error()));
      kept.emplace_back(std::move(key), std::move(current_));
    }
    return Content(std::move(kept));
  }

  // Ends the object after the variant was read with outcome `st`. A failure of the text itself
  // stands as it is; otherwise what is left of the object is read (a text error or a repeated
  // tag there is the outcome) and closed, and then `st` stands.
  Status finish(Status st) {
    if (!st && text_failed_) return st;
    Map rest(*this);
    if (state_ == State::KeyRead) OSTREL_JSON_TRY(rest.skip_value());
    while (state_ != State::AtEnd) {
      auto more = rest.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (*more) OSTREL_JSON_TRY(rest.skip_value());
    }
    r_->leave();
    OSTREL_JSON_TRY(map_->end());
    return st;
  }

 private:
  enum class State : uint8_t { Between, KeyRead, AtEnd };
  std::unexpected<Error> text_error(Error e) {
    text_failed_ = true;
    return std::unexpected(std::move(e));
  }

  TextReader* r_;
  TextDe::Map* map_;
  std::string_view tag_key_;
  Content current_;
  State state_ = State::Between;
  bool text_failed_ = false;
};

// Hands `read` the buffered rest of an internally tagged value: buffered content as it is, the
// rest of a text object buffered now.
template <class F>
Status with_buffered(ContentDe& de, F&& read) {
  return read(de);
}
template <class F>
Status with_buffered(TaggedRestDe& de, F&& read) {
  auto rest = de.buffer();
  if (!rest) return std::unexpected(std::move(rest.error()));
  ContentDe d(*rest);
  return read(d);
}

template <class D, class ReadVariant>
Status read_internally_tagged_body(D& de, std::string_view tag_key, const VariantsDesc& desc,
                                   ReadVariant& read_variant);

// The loop of an internally tagged value of the four sources, compiled in read.cpp.
template <class D>
Status read_internally_tagged_erased(D& de, std::string_view tag_key, const VariantsDesc& desc,
                                     const TaggedVariantReader<D>& read_variant) {
  return read_internally_tagged_body(de, tag_key, desc, read_variant);
}
extern template Status read_internally_tagged_erased<TextDe>(TextDe&, std::string_view, const VariantsDesc&,
                                                             const ErasedReader<ContentDe, TaggedRestDe>&);
extern template Status read_internally_tagged_erased<TreeDe>(TreeDe&, std::string_view, const VariantsDesc&,
                                                             const ErasedReader<ContentDe>&);
extern template Status read_internally_tagged_erased<ContentDe>(ContentDe&, std::string_view, const VariantsDesc&,
                                                                const ErasedReader<ContentDe>&);
extern template Status read_internally_tagged_erased<TaggedRestDe>(TaggedRestDe&, std::string_view, const VariantsDesc&,
                                                                   const ErasedReader<ContentDe>&);

// Reads an internally tagged value: read_variant(index, rest) reads the chosen variant from the
// rest, a ContentDe or (text whose tag comes first in an object) a TaggedRestDe. Every source
// gives the outcome of finding the tag and buffering the rest first.
template <class D, class ReadVariant>
Status read_internally_tagged(D& de, std::string_view tag_key, const VariantsDesc& desc, ReadVariant&& read_variant) {
  if constexpr (kLibrarySource<D>) {
    return read_internally_tagged_erased(de, tag_key, desc, TaggedVariantReader<D>(read_variant));
  } else {
    return read_internally_tagged_body(de, tag_key, desc, read_variant);
  }
}

template <class D, class ReadVariant>
Status read_internally_tagged_body(D& de, std::string_view tag_key, const VariantsDesc& desc,
                                   ReadVariant& read_variant) {
  if constexpr (std::is_same_v<D, TextDe>) {
    TextReader& r = de.reader();
    if (r.peek() == '{') {
      OSTREL_JSON_TRY(r.enter());
      r.bump();
      TextDe::Map map(r);
      auto more = map.next_key();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return std::unexpected(missing_field(tag_key));
      if (map.key() == tag_key) {
        auto value = map.value();
        if (!value) return std::unexpected(std::move(value.error()));
        auto index = read_variant_index(*value, desc);
        if (!index) return std::unexpected(std::move(index.error()));
        TaggedRestDe rest(r, map, tag_key);
        return rest.finish(read_variant(*index, rest));
      }
      // The tag comes later: the object is buffered whole, as from the other sources.
      ContentMap kept;
      std::optional<size_t> index;
      OSTREL_JSON_TRY(tagged_members(map, tag_key, desc, index, kept, true));
      if (!index) return std::unexpected(missing_field(tag_key));
      r.leave();
      OSTREL_JSON_TRY(map.end());
      Content rest(std::move(kept));
      ContentDe rest_de(rest);
      return read_variant(*index, rest_de);
    }
  }
  auto tagged = read_tagged(de, tag_key, desc);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  ContentDe rest_de(tagged->rest);
  return read_variant(tagged->index, rest_de);
}

// A variant without fields: an object rest is ignored whatever it holds; an array rest must be
// empty. `expecting_unit` is "unit variant E::V".
Status check_unit(Content& rest, std::string_view expecting_unit);
inline Status check_unit(ContentDe& rest, std::string_view expecting_unit) {
  return check_unit(rest.node(), expecting_unit);
}

// An internally tagged enum whose variants have no fields: the chosen variant's index, with the
// outcome of finding the tag and checking the buffered rest with check_unit (`units` holds each
// variant's "unit variant E::V"). Text whose tag comes first only steps over the other members.
// The variant an object of the tag alone names, {"<tag>":"<name>"} with nothing else in it and a
// name of a variant, read from text in one pass; none, with the cursor where it was, for any
// other text, which the full reader then reads (and reports).
std::optional<size_t> read_lone_tag(TextReader& r, std::string_view tag_key, const VariantsDesc& desc);

template <class D>
Result<size_t> read_unit_tagged(D& de, std::string_view tag_key, const VariantsDesc& desc,
                                std::span<const std::string_view> units) {
  if constexpr (std::is_same_v<D, TextDe>) {
    if (auto index = read_lone_tag(de.reader(), tag_key, desc)) return *index;
  }
  size_t chosen = 0;
  auto st = read_internally_tagged(de, tag_key, desc, [&](size_t index, auto& rest) -> Status {
    chosen = index;
    // The rest of a text object is an object, which check_unit accepts whatever it holds.
    if constexpr (std::is_same_v<std::decay_t<decltype(rest)>, TaggedRestDe>) return {};
    else return check_unit(rest, units[index]);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return chosen;
}

// Externally tagged enum: a bare string names a variant without data; an object of one key
// holds the variant's data. on_variant(index, de) reads the data of a variant with data.
template <class D, class OnVariant>
Result<size_t> read_external(D& de, const VariantsDesc& desc, OnVariant&& on_variant) {
  size_t chosen = 0;
  auto st = de.external(desc, [&](size_t index, auto* data) -> Status {
    chosen = index;
    VariantShape shape = index < desc.shapes.size() ? desc.shapes[index] : VariantShape::Unit;
    if (data == nullptr) {
      if (shape == VariantShape::Unit) return {};
      return std::unexpected(invalid_type(found::unit_variant, shape == VariantShape::Newtype  ? "newtype variant"
                                                               : shape == VariantShape::Tuple ? "tuple variant"
                                                                                              : "struct variant"));
    }
    if (shape == VariantShape::Unit) {
      auto s = data->scalar();
      if (!s) return std::unexpected(std::move(s.error()));
      if (s->kind != Kind::Null) return std::unexpected(invalid_type(describe(*s), "unit"));
      return {};
    }
    return on_variant(index, *data);
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return chosen;
}

// The data of a variant of two values: an array of exactly two elements. Not an array: "tuple
// variant"; an empty array: the variant's own expectation (it reads as no value); one element:
// the length text `expecting_len`; more than two: the source's text of a long array.
template <class D, class First, class Second>
Status read_tuple_variant(D& de, std::string_view expecting, std::string_view expecting_len, First&& first,
                          Second&& second) {
  // A body that is no array is refused naming the variant, as an empty array is.
  return de.compound(
      expecting, false, true, [](auto&) -> Status { return {}; },
      [&](auto& seq) -> Status {
        auto more = seq.next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_type("unit value", expecting));
        auto a = seq.value();
        OSTREL_JSON_TRY(first(a));
        more = seq.next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(1, expecting_len));
        auto b = seq.value();
        OSTREL_JSON_TRY(second(b));
        return {};
      });
}

template <class D, class T, class F>
Status read_optional(D& de, std::optional<T>& out, F&& read_inner) {
  auto null = de.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  T value{};
  OSTREL_JSON_TRY(read_inner(de, value));
  out = std::move(value);
  return {};
}

// A JSON array; each(de) reads one element.
template <class D, class Each>
Status read_seq(D& de, Each&& each) {
  return de.compound(
      "a sequence", false, true, [](auto&) -> Status { return {}; },
      [&](auto& seq) -> Status {
        for (;;) {
          auto more = seq.next();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          auto element = seq.value();
          OSTREL_JSON_TRY(each(element));
        }
      });
}

// A JSON object read as a keyed map; each(key, de) reads one entry (a later repeat of a key
// replaces the earlier value in the caller).
template <class D, class Each>
Status read_map(D& de, Each&& each) {
  return de.compound(
      "a map", true, false,
      [&](auto& map) -> Status {
        for (;;) {
          auto more = map.next_key();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          std::string key = map.take_key();
          auto value = map.value();
          if (!value) return std::unexpected(std::move(value.error()));
          OSTREL_JSON_TRY(each(std::move(key), *value));
        }
      },
      [](auto&) -> Status { return {}; });
}

// A pair: an array of exactly two elements.
template <class D, class First, class Second>
Status read_pair(D& de, First&& first, Second&& second) {
  return de.compound(
      "a tuple of size 2", false, true, [](auto&) -> Status { return {}; },
      [&](auto& seq) -> Status {
        auto more = seq.next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(0, "a tuple of size 2"));
        auto a = seq.value();
        OSTREL_JSON_TRY(first(a));
        more = seq.next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(invalid_length(1, "a tuple of size 2"));
        auto b = seq.value();
        OSTREL_JSON_TRY(second(b));
        return {};
      });
}

// Primitive readers, with the expectation texts of each kind.
template <class D>
Status read_bool(D& de, bool& out) {
  auto s = de.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind != Kind::Bool) return std::unexpected(invalid_type(describe(*s), "a boolean"));
  out = s->b;
  return {};
}

template <class D>
Status read_f64(D& de, double& out, std::string_view expected = "f64") {
  if constexpr (std::is_same_v<D, TextDe>) {
    // A number in text is read straight, without the description of a scalar; a short one
    // without the general number parser.
    TextReader& r = de.reader();
    const int c = r.peek();
    if ((c == '-' || (c >= '0' && c <= '9')) && r.take_short_decimal(out)) return {};
    if (auto n = de.take_number()) {
      if (!*n) return std::unexpected(std::move(n->error()));
      switch ((*n)->kind) {
        case Kind::U64: out = double((*n)->u); return {};
        case Kind::I64: out = double((*n)->i); return {};
        default: out = (*n)->f; return {};
      }
    }
  }
  auto s = de.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  switch (s->kind) {
    case Kind::U64: out = double(s->u); return {};
    case Kind::I64: out = double(s->i); return {};
    case Kind::F64: out = s->f; return {};
    default: return std::unexpected(invalid_type(describe(*s), expected));
  }
}

template <class D>
Status read_f32(D& de, float& out) {
  double d = 0;
  OSTREL_JSON_TRY(read_f64(de, d, "f32"));
  out = float(d);
  return {};
}

template <class I, class D>
Status read_int(D& de, I& out, std::string_view expected) {
  auto s = de.scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  if (s->kind == Kind::U64) {
    if (s->u > uint64_t(std::numeric_limits<I>::max()))
      return std::unexpected(invalid_value(found::integer(s->u), expected));
    out = I(s->u);
    return {};
  }
  if (s->kind == Kind::I64) {
    if constexpr (std::is_signed_v<I>) {
      if (s->i >= int64_t(std::numeric_limits<I>::min())) {
        out = I(s->i);
        return {};
      }
    }
    return std::unexpected(invalid_value(found::integer(s->i), expected));
  }
  return std::unexpected(invalid_type(describe(*s), expected));
}

template <class D>
Status read_string(D& de, std::string& out, std::string_view expected = "a string") {
  if constexpr (std::is_same_v<D, TextDe>) return de.take_string_into(out, expected);
  auto s = de.take_string(expected);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// ---- codecs of the building blocks -----------------------------------------------------------

template <>
struct Codec<bool> {
  template <class D>
  static Status read(D& de, bool& out) { return read_bool(de, out); }
  static void write(TextWriter& w, bool v) { w.boolean(v); }
  static Value to_tree(bool v) { return Value(v); }
};

template <>
struct Codec<double> {
  template <class D>
  static Status read(D& de, double& out) { return read_f64(de, out); }
  static void write(TextWriter& w, double v) { w.f64(v); }
  static Value to_tree(double v) { return Value(v); }
};

template <>
struct Codec<float> {
  template <class D>
  static Status read(D& de, float& out) { return read_f32(de, out); }
  static void write(TextWriter& w, float v) { w.f32(v); }
  static Value to_tree(float v) { return Value(double(v)); }
};

// Integer expectation texts: "i32", "i64", "u32", "u64", "usize" (size_t), "u8", "i8", ...
template <class I>
constexpr std::string_view int_expectation() {
  if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else return "u64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  template <class D>
  static Status read(D& de, I& out) { return read_int<I>(de, out, int_expectation<I>()); }
  static void write(TextWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.i64(int64_t(v)); else w.u64(uint64_t(v));
  }
  static Value to_tree(I v) {
    if constexpr (std::is_signed_v<I>) return Value(int64_t(v)); else return Value(uint64_t(v));
  }
};

// `usize` fields: a size_t read with the expectation "usize".
struct Usize {
  size_t value = 0;
  friend bool operator==(const Usize&, const Usize&) = default;
};
template <>
struct Codec<Usize> {
  template <class D>
  static Status read(D& de, Usize& out) { return read_int<size_t>(de, out.value, "usize"); }
  static void write(TextWriter& w, Usize v) { w.u64(v.value); }
  static Value to_tree(Usize v) { return Value(uint64_t(v.value)); }
};

template <>
struct Codec<std::string> {
  template <class D>
  static Status read(D& de, std::string& out) { return read_string(de, out); }
  static void write(TextWriter& w, const std::string& v) { w.string(v); }
  static Value to_tree(const std::string& v) { return Value(v); }
};

// Any JSON value ("json" fields).
template <>
struct Codec<Value> {
  template <class D>
  static Status read(D& de, Value& out) {
    auto v = de.to_value();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
  }
  static void write(TextWriter& w, const Value& v) { w.raw(print(v)); }
  static Value to_tree(const Value& v) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class D>
  static Status read(D& de, std::optional<T>& out) {
    return read_optional(de, out, [](auto& d, T& v) { return Codec<T>::read(d, v); });
  }
  static void write(TextWriter& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v); else w.null();
  }
  static Value to_tree(const std::optional<T>& v) { return v ? Codec<T>::to_tree(*v) : Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  template <class D>
  static Status read(D& de, std::vector<T>& out) {
    out.clear();
    return read_seq(de, [&](auto& d) -> Status {
      T v{};
      OSTREL_JSON_TRY(Codec<T>::read(d, v));
      out.push_back(std::move(v));
      return {};
    });
  }
  static void write(TextWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_tree(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Codec<T>::to_tree(e));
    return Value(std::move(a));
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  template <class D>
  static Status read(D& de, std::map<std::string, T>& out) {
    out.clear();
    return read_map(de, [&](std::string key, auto& d) -> Status {
      T v{};
      OSTREL_JSON_TRY(Codec<T>::read(d, v));
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    });
  }
  static void write(TextWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static Value to_tree(const std::map<std::string, T>& v) {
    Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.insert(k, Codec<T>::to_tree(e));
    return Value(std::move(o));
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  template <class D>
  static Status read(D& de, std::pair<A, B>& out) {
    return read_pair(
        de, [&](auto& d) { return Codec<A>::read(d, out.first); }, [&](auto& d) { return Codec<B>::read(d, out.second); });
  }
  static void write(TextWriter& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Value to_tree(const std::pair<A, B>& v) {
    Array a;
    a.push_back(Codec<A>::to_tree(v.first));
    a.push_back(Codec<B>::to_tree(v.second));
    return Value(std::move(a));
  }
};

// ---- direct readers of objects in text -------------------------------------------------------

// The walk of a generated direct reader over an object in text, which reads each member straight
// into its field. It takes only the plain form: an object whose keys are strings each followed by
// a colon, members separated by commas, each known key once, every required field present, and
// for an internally tagged value the tag first. At anything else it gives up and puts the cursor
// (and the nesting budget) back where the object started; the generic reader then reads the value
// from its start, so that every error, its text and its position, is the generic reader's. A
// direct read that succeeds reads what the generic reader reads, to the same place in the text.
//
// A direct read counts as an open trial of the reader (see TextReader::open_trials) and is only
// tried while few are open, so that a value that fails under nested direct reads is read at most
// a few times over.
class DirectObject {
 public:
  explicit DirectObject(TextReader& r) : r_(&r), start_(r.mark()) {}
  DirectObject(const DirectObject&) = delete;
  DirectObject& operator=(const DirectObject&) = delete;
  ~DirectObject() {
    if (open_) r_->close_trial();
  }

  // Enters the object under the cursor; false, with nothing consumed, when the cursor stands on
  // no object, the nesting budget is spent or enough reads are open around the cursor.
  bool open() {
    if (r_->open_trials() >= kMaxOpenDirect || r_->peek() != '{' || !r_->enter()) {
      r_->rewind(start_);
      return false;
    }
    r_->bump();
    r_->open_trial();
    open_ = true;
    return true;
  }

  enum class Step : uint8_t { Expected, Key, End, Other };
  // The next member: Expected when its key is the one `quoted` spells (the key with its quotes,
  // of characters that JSON writes as they are; empty for none), told without decoding the key,
  // else Key with its key in `key`; the cursor then stands after the colon. End when the object
  // closed (its brace consumed), Other for anything else. The key may live in the reader's
  // buffer: it is valid until the next string is read.
  [[gnu::always_inline]] Step next(std::string_view quoted, std::string_view& key) {
    int c = r_->peek();
    if (c == '}') {
      r_->bump();
      r_->leave();
      return Step::End;
    }
    if (!first_) {
      if (c != ',') return Step::Other;
      r_->bump();
      c = r_->peek();
    }
    first_ = false;
    if (c != '"') return Step::Other;
    if (!quoted.empty() && r_->take_word(quoted)) {
      if (r_->peek() != ':') return Step::Other;
      r_->bump();
      return Step::Expected;
    }
    auto k = r_->parse_string();
    if (!k || r_->peek() != ':') return Step::Other;
    r_->bump();
    key = *k;
    return Step::Key;
  }

  // The next member when it stands as the writer writes it: `lead` is its key with its quotes
  // and colon, after a comma unless it is the first member. False, with nothing consumed, for
  // anything else, which next() then reads.
  template <size_t N>
  [[gnu::always_inline]] bool lead(const char (&lead)[N]) {
    if (!r_->take_literal(lead)) return false;
    first_ = false;
    return true;
  }

  // The variant that the string under the cursor names; desc.names.size() when it is no string
  // or names no variant.
  size_t variant(const VariantsDesc& desc) {
    if (r_->peek() != '"') return desc.names.size();
    std::string_view plain;
    if (r_->take_plain_string(plain)) return desc.match_name(plain);
    auto name = r_->parse_string();
    if (!name) return desc.names.size();
    return desc.match_name(*name);
  }

  // The variant that a leading tag names: the first member is `tag_key` (`quoted_tag` with its
  // quotes, see next()) with the name of a variant; desc.names.size() otherwise.
  size_t leading_tag(std::string_view tag_key, std::string_view quoted_tag, const VariantsDesc& desc) {
    std::string_view key;
    switch (next(quoted_tag, key)) {
      case Step::Expected: break;
      case Step::Key:
        if (same_key(key, tag_key)) break;
        return desc.names.size();
      default: return desc.names.size();
    }
    return variant(desc);
  }

  // Steps over the value of a member that the reader does not know.
  bool skip() { return r_->skip_value().has_value(); }

  // Ends a read that succeeded (after Step::End).
  bool done() {
    close();
    return true;
  }
  // Gives up: the cursor goes back to the start of the object.
  bool give_up() {
    r_->rewind(start_);
    close();
    return false;
  }

  TextReader& reader() { return *r_; }

  static bool same_key(std::string_view key, std::string_view expected) {
    return key.size() == expected.size() && std::char_traits<char>::compare(key.data(), expected.data(), key.size()) == 0;
  }

 private:
  static constexpr int kMaxOpenDirect = 4;

  void close() {
    if (open_) r_->close_trial();
    open_ = false;
  }

  TextReader* r_;
  TextReader::Mark start_;
  bool open_ = false;
  bool first_ = true;
};

// A member's value read by a direct reader, into its field: true when it read, with the outcome
// of Codec<T>::read. The forms the writer writes of the common kinds (a string without escapes,
// a short decimal, a literal, null for an optional) are taken where they stand; anything else
// goes to the codec.
template <class T>
[[gnu::always_inline]] inline bool read_member(TextDe& d, T& out) {
  return Codec<T>::read(d, out).has_value();
}
[[gnu::always_inline]] inline bool read_member(TextDe& d, std::string& out) {
  TextReader& r = d.reader();
  std::string_view plain;
  if (r.peek() == '"' && r.take_plain_string(plain)) {
    assign_text(out, plain);
    return true;
  }
  return Codec<std::string>::read(d, out).has_value();
}
[[gnu::always_inline]] inline bool read_member(TextDe& d, double& out) {
  TextReader& r = d.reader();
  const int c = r.peek();
  if ((c == '-' || (c >= '0' && c <= '9')) && r.take_short_decimal(out)) return true;
  return Codec<double>::read(d, out).has_value();
}
[[gnu::always_inline]] inline bool read_member(TextDe& d, bool& out) {
  TextReader& r = d.reader();
  const int c = r.peek();
  if (c == 't' && r.take_literal("true")) {
    out = true;
    return true;
  }
  if (c == 'f' && r.take_literal("false")) {
    out = false;
    return true;
  }
  return Codec<bool>::read(d, out).has_value();
}
template <class T>
[[gnu::always_inline]] inline bool read_member(TextDe& d, std::optional<T>& out) {
  TextReader& r = d.reader();
  if (r.peek() == 'n') {
    if (!r.take_literal("null")) return Codec<std::optional<T>>::read(d, out).has_value();
    out.reset();
    return true;
  }
  // As read_optional() reads a value that is not null.
  T value{};
  if (!read_member(d, value)) return false;
  out = std::move(value);
  return true;
}

// The fields a direct reader must have seen, one bit a field: the required ones. A record of
// more than 64 fields is not read directly (see read_direct_members).
constexpr uint64_t required_fields(const RecordDesc& desc) {
  uint64_t mask = 0;
  for (size_t i = 0; i < desc.fields.size() && i < 64; ++i)
    if (desc.fields[i].rule == FieldRule::Required) mask |= uint64_t{1} << i;
  return mask;
}

// The members of the object `o` opened, up to its end: a known key's value read with
// read_field(index) (false gives up), a key met twice gives up, an unknown key's value is stepped
// over. `quoted` holds each field's key with its quotes where next() can tell it without decoding
// it (empty elsewhere): a key in declared order is told that way. `tag_key`, when given, is the
// tag that came first, which may not come again (and is the key of no field). True when the
// object ended with every field of `required` seen. `desc` has at most 64 fields.
//
// read_direct_members_from() goes on after the first `expected` fields were read in declared
// order (with DirectObject::lead()): `seen` has their bits.
template <class ReadField>
bool read_direct_members_from(DirectObject& o, const RecordDesc& desc, std::span<const std::string_view> quoted,
                              uint64_t required, const std::string_view* tag_key, uint64_t seen, size_t expected,
                              ReadField&& read_field) {
  const size_t n = desc.fields.size();
  std::string_view key;
  for (;;) {
    size_t i = expected;
    switch (o.next(expected < quoted.size() ? quoted[expected] : std::string_view(), key)) {
      case DirectObject::Step::Expected: break;
      case DirectObject::Step::Key:
        i = desc.match_key(key);
        if (i < n) break;
        if (tag_key != nullptr && DirectObject::same_key(key, *tag_key)) return false;
        if (!o.skip()) return false;
        continue;
      case DirectObject::Step::End: return (seen & required) == required;
      case DirectObject::Step::Other: return false;
    }
    const uint64_t bit = uint64_t{1} << i;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    if (!read_field(i)) return false;
    expected = i + 1;
  }
}

template <class ReadField>
bool read_direct_members(DirectObject& o, const RecordDesc& desc, std::span<const std::string_view> quoted,
                         uint64_t required, const std::string_view* tag_key, ReadField&& read_field) {
  return read_direct_members_from(o, desc, quoted, required, tag_key, 0, 0, read_field);
}

// The bits of the first `n` fields.
constexpr uint64_t first_fields(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// ---- entry points ----------------------------------------------------------------------------

// Reads a whole text: the value, then only white space. Every error carries the position of the
// cursor at the moment it was raised. `repeated_keys` is the rule of the value trees read on the
// way (a `Value` field, or a whole `Value`).
template <class T>
Result<T> from_text(std::string_view text, RepeatedKeys repeated_keys = RepeatedKeys::KeepLast) {
  TextReader r(text, repeated_keys);
  TextDe de(r);
  T out{};
  if (auto st = Codec<T>::read(de, out); !st) return std::unexpected(r.fix_position(std::move(st.error())));
  if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<T> from_tree(Value v) {
  TreeDe de(v);
  T out{};
  if (auto st = Codec<T>::read(de, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
Result<T> from_content(Content c) {
  ContentDe de(c);
  T out{};
  if (auto st = Codec<T>::read(de, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Compact text in declaration order.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  TextWriter w(out);
  Codec<T>::write(w, v);
  return out;
}

// ---- source templates ------------------------------------------------------------------------

template <class MapV, class SeqV>
Status TextDe::compound(std::string_view expected, bool accept_map, bool accept_seq, MapV&& on_map, SeqV&& on_seq) {
  int c = r_->peek();
  if (c == '{' && accept_map) {
    OSTREL_JSON_TRY(r_->enter());
    r_->bump();
    Map map(*r_);
    OSTREL_JSON_TRY(on_map(map));
    r_->leave();
    return map.end();
  }
  if (c == '[' && accept_seq) {
    OSTREL_JSON_TRY(r_->enter());
    r_->bump();
    Seq seq(*r_);
    OSTREL_JSON_TRY(on_seq(seq));
    r_->leave();
    return seq.end();
  }
  auto s = scalar();
  if (!s) return std::unexpected(std::move(s.error()));
  return std::unexpected(invalid_type(describe(*s), expected));
}

template <class F>
Status TextDe::external(const VariantsDesc& desc, F&& on_variant) {
  int c = r_->peek();
  if (c == '"') {
    auto s = r_->parse_string();
    if (!s) return std::unexpected(std::move(s.error()));
    size_t index = desc.match_name(*s);
    if (index >= desc.names.size()) return std::unexpected(unknown_variant(*s, desc.names));
    return on_variant(index, static_cast<TextDe*>(nullptr));
  }
  if (c == '{') {
    OSTREL_JSON_TRY(r_->enter());
    r_->bump();
    int k = r_->peek();
    if (k == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingValue));
    if (k != '"') {
      auto s = scalar();
      if (!s) return std::unexpected(std::move(s.error()));
      return std::unexpected(invalid_type(describe(*s), "variant identifier"));
    }
    auto name = r_->parse_string();
    if (!name) return std::unexpected(std::move(name.error()));
    size_t index = desc.match_name(*name);
    if (index >= desc.names.size()) return std::unexpected(unknown_variant(*name, desc.names));
    int colon = r_->peek();
    if (colon != ':') {
      if (colon == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingObject));
      return std::unexpected(r_->peek_error(Code::ExpectedColon));
    }
    r_->bump();
    TextDe data(*r_);
    OSTREL_JSON_TRY(on_variant(index, &data));
    r_->leave();
    int end = r_->peek();
    if (end == '}') {
      r_->bump();
      return {};
    }
    if (end == -1) return std::unexpected(r_->error(Code::EofWhileParsingObject));
    return std::unexpected(r_->error(Code::ExpectedValue));
  }
  if (c == -1) return std::unexpected(r_->peek_error(Code::EofWhileParsingValue));
  return std::unexpected(r_->peek_error(Code::ExpectedValue));
}

}  // namespace ostrel::json
