/*
 * Reads and writes thumbnails as JSON through two Codec specialisations, the one for the record
 * handing its format field to the one for the enum. Reading follows the static descriptions: the
 * reader reports the index of a variant or field, and the codec stores the matching value. Output
 * goes either straight to text or into a Value tree, and both routes have to give the same keys.
 */
#pragma once
// The JSON form of a thumbnail inside task results: {"format": "Jpeg", "bytes": [...], "width":
// w, "height": h}, the bytes as an array of numbers.
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/thumbnail/thumbnail.hpp"

namespace ostrel::json {

template <>
struct Codec<thumbnail::ThumbnailFormat> {
  static constexpr std::string_view kNames[] = {"Jpeg"};
  static constexpr VariantShape kShapes[] = {VariantShape::Unit};
  static constexpr VariantsDesc kDesc{"enum ThumbnailFormat", kNames, kShapes};

  template <class D>
  static Status read(D& de, thumbnail::ThumbnailFormat& out) {
    // The single variant is a unit, so the callback has no payload to read, and a successful index
    // can mean nothing but Jpeg.
    auto index = read_external(de, kDesc, [](size_t, auto&) -> Status { return {}; });
    if (!index) return std::unexpected(std::move(index.error()));
    out = thumbnail::ThumbnailFormat::Jpeg;
    return {};
  }
  static void write(TextWriter& w, thumbnail::ThumbnailFormat) { w.string("Jpeg"); }
  static Value to_tree(thumbnail::ThumbnailFormat) { return Value(std::string("Jpeg")); }
};

template <>
struct Codec<thumbnail::Thumbnail> {
  // The order fixes the indices used by the switch in `read`: 0 format, 1 bytes, 2 width, 3
  // height. Change both together.
  static constexpr FieldDesc kFields[] = {{"format", FieldRule::Required},
                                          {"bytes", FieldRule::Required},
                                          {"width", FieldRule::Required},
                                          {"height", FieldRule::Required}};
  static constexpr RecordDesc kDesc{"struct Thumbnail", "struct Thumbnail with 4 elements", kFields};

  template <class D>
  static Status read(D& de, thumbnail::Thumbnail& out) {
    // Values go straight into `out`, so an error partway can leave it partly filled.
    return read_record(de, kDesc, [&](size_t index, auto& field) -> Status {
      switch (index) {
        case 0: return Codec<thumbnail::ThumbnailFormat>::read(field, out.format);
        case 1: return Codec<std::vector<uint8_t>>::read(field, out.bytes);
        case 2: return Codec<uint32_t>::read(field, out.width);
        default: return Codec<uint32_t>::read(field, out.height);
      }
    });
  }
  static void write(TextWriter& w, const thumbnail::Thumbnail& t) {
    w.begin_object();
    w.key("format");
    Codec<thumbnail::ThumbnailFormat>::write(w, t.format);
    w.key("bytes");
    Codec<std::vector<uint8_t>>::write(w, t.bytes);
    w.key("width");
    w.u64(t.width);
    w.key("height");
    w.u64(t.height);
    w.end_object();
  }
  static Value to_tree(const thumbnail::Thumbnail& t) {
    // Mirrors `write` key for key; a field added to one belongs in the other and in kFields.
    Object o;
    o.insert("format", Codec<thumbnail::ThumbnailFormat>::to_tree(t.format));
    o.insert("bytes", Codec<std::vector<uint8_t>>::to_tree(t.bytes));
    o.insert("width", Value(uint64_t(t.width)));
    o.insert("height", Value(uint64_t(t.height)));
    return Value(std::move(o));
  }
};

}  // namespace ostrel::json
