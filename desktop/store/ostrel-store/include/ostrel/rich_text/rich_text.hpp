#pragma once
// Placeholder of the rich-text document of a scene's script, until the rich-text model exists:
// the document is kept as the JSON value it was read from, so it is read and written unchanged.
#include <string>
#include <utility>

#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"

namespace ostrel::rich_text {

struct RichText {
  json::Value document;

  bool operator==(const RichText&) const = default;
};

// Debug text: the document as compact JSON.
inline void append_debug_text(std::string& out, const RichText& value) {
  out += "RichText { document: ";
  out += json::print(value.document);
  out += " }";
}

}  // namespace ostrel::rich_text

namespace ostrel::json {

// Any JSON value.
template <>
struct Codec<::ostrel::rich_text::RichText> {
  template <class D>
  static Status read(D& de, ::ostrel::rich_text::RichText& out) {
    return Codec<Value>::read(de, out.document);
  }
  static void write(TextWriter& w, const ::ostrel::rich_text::RichText& v) { Codec<Value>::write(w, v.document); }
  static Value to_tree(const ::ostrel::rich_text::RichText& v) { return v.document; }
};

}  // namespace ostrel::json
