#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/scene_names.hpp"

namespace ostrel::store {
namespace {

TEST(DefaultSceneName, ContinuesTheNumbering) {
  struct Case {
    std::optional<std::string> base;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, "Scene 2"},
      {std::nullopt, {"Scene 1", "Scene 4", "Intro"}, "Scene 5"},
      {"Scene 1", {"Scene 1"}, "Scene 2"},
      {"Scene 3", {"Scene 1", "Scene 3", "Scene 10"}, "Scene 11"},  // integers, not text
      {"Intro", {"Intro"}, "Intro 2"},
      {"Intro", {"Intro", "Intro 2"}, "Intro 3"},
      {"Take5", {"Take5"}, "Take6"},                 // no space added after a numbered base
      {"Scene 3 copy", {"Scene 3 copy"}, "Scene 4"},  // text after the number is dropped
      {"  Take 7  ", {"  Take 7  "}, "Take 8"},
      {"2024", {"2024", "Scene 7"}, "2025"},         // empty prefix: every numbered name counts
      {"Intro 1.5", {"Intro 1.5"}, "Intro 1.6"},
      {"Scene 2", {"Scene 9", "Scene 0"}, "Scene 10"},
      {"Scene 5", {"Scene -3"}, "Scene 6"},          // the base number counts too
      {"Scene 0", {"Scene -3"}, "Scene 1"},          // a highest number of -3 counts as it is
      {"Scene 0", {"Scene 0"}, "Scene 1"},
      {"Scene 0", {"Other 7"}, "Scene 2"},           // no number carried: highest is 1
      {"Scene 007", {}, "Scene 8"},
      {"", {}, " 2"},
      {" \u3000 ", {"x"}, " 2"},
      {"Scene 2147483647", {}, "Scene 2147483648"},  // continues past the 32-bit range
      {"Scene 99999999999", {}, "Scene 2"},          // out of range: the base number is 1
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_scene_name(c.base, c.names), c.expected) << c.base.value_or("<none>");
}

TEST(DefaultSceneName, NumbersOfOtherScriptsEndThePrefix) {
  struct Case {
    std::string base;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Step \u2460", {}, "Step 2"},               // circled digit one (No)
      {"x\u00B2", {}, "x2"},                       // superscript two (No)
      {"Chapter \uFF11", {}, "Chapter 2"},         // full-width digit one (Nd)
      {"Teil \u0663", {}, "Teil 2"},               // Arabic-Indic digit three (Nd)
      {"Chapter \u2163", {}, "Chapter 2"},         // Roman numeral four (Nl)
      {"Act \u00BD", {}, "Act 2"},                 // vulgar fraction one half (No)
      {"Scene 1\u2460", {}, "Scene 2"},            // a mixed run holds a non-ASCII numeral
      {"\u573A\u666F5", {}, "\u573A\u666F6"},      // two CJK letters and 5
      {"\u573A\u666F5", {"\u573A\u666F 9"}, "\u573A\u666F10"},
      {"Step \u2460", {"Step 4"}, "Step 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_scene_name(c.base, c.names), c.expected) << c.base;
}

TEST(SceneNameNumber, LastWordMustBeIntegerTextUnderThePrefix) {
  struct Case {
    std::string name;
    std::optional<std::int32_t> expected;
  };
  const std::vector<Case> cases = {
      {"Scene 5", 5},
      {"Scenery 5", 5},  // the prefix may begin a longer word
      {"scene 9", std::nullopt},
      {"Scene -3", -3},
      {"Scene +4", 4},
      {"Scene 007", 7},
      {"Scene 2147483647", 2147483647},
      {"Scene -2147483648", -2147483648},
      {"Scene 2147483648", std::nullopt},
      {"Scene 99999999999", std::nullopt},
      {"Scene 000000000000005", 5},
      {"Scene 12b", std::nullopt},
      {"Scene +", std::nullopt},
      {"Scene \uFF11", std::nullopt},  // only ASCII digits form integer text
      {"Scene\u30007", 7},            // ideographic space separates words
      {"Scene", std::nullopt},
      {" Scene 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scene_name_number("Scene ", c.name), c.expected) << c.name;
  EXPECT_EQ(scene_name_number("", "  3  "), 3);
  EXPECT_EQ(scene_name_number("", ""), std::nullopt);
}

}  // namespace
}  // namespace ostrel::store
