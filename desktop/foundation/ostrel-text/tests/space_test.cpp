#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/text/space.hpp"

namespace {

TEST(TrimUnicodeSpace, BothEndsLoseEveryKindOfWhiteSpaceAndNothingElse) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {"word", "word"},
      {" \t\n\v\f\rword\r\n", "word"},
      {"\xC2\xA0word\xE3\x80\x80", "word"},                   // no-break space, ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A" "a b\xE2\x80\xAF", "a b"},  // inner spaces stay
      {"\xC2\x85\xE1\x9A\x80\xE2\x81\x9F", ""},               // nothing but white space
      {"\xE2\x80\x8Bword", "\xE2\x80\x8Bword"},               // zero width space is not white space
      {"caf\xC3\xA9", "caf\xC3\xA9"},                         // a multi-byte letter at the end stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ostrel::text::trim_unicode_space(in), out) << in;
}

}  // namespace
