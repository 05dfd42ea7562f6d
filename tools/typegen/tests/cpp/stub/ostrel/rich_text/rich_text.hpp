#pragma once
// Stand-in for the rich-text document in the tests of the generated store types: any type
// with value semantics and equality will do there.
#include <string>

namespace ostrel::rich_text {

struct RichText {
  std::string text;

  bool operator==(const RichText&) const = default;
};

// The debug text that the generated code finds for an extern type: declared with the type.
inline void append_debug_text(std::string& out, const RichText& value) {
  out += "RichText { text: \"";
  out += value.text;
  out += "\" }";
}

}  // namespace ostrel::rich_text
