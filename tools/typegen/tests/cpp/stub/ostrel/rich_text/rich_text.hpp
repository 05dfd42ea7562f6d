#pragma once
// Stand-in for the rich-text document in the tests of the generated store types: any type
// with value semantics and equality will do there.
#include <string>

namespace ostrel::rich_text {

struct RichText {
  std::string text;

  bool operator==(const RichText&) const = default;
};

}  // namespace ostrel::rich_text
