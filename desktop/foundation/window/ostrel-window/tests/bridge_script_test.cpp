// The bridge script's placeholders as a window fills them in.
#include <gtest/gtest.h>

#include "ostrel/window/bridge_script.hpp"

namespace ostrel::window {
namespace {

TEST(BridgeScript, FillsEveryPlaceholderEscaped) {
  const auto template_text = bridge_script_template();
  for (const auto placeholder : {"###PLATFORM###", "###ARCH###", "###EXECUTION_SCOPE###", "###ROOT###",
                                 "###VERSION###", "###INITIAL_THEME###"}) {
    EXPECT_NE(template_text.find(placeholder), std::string_view::npos) << placeholder;
  }
  const auto filled = bridge_script({"linux", "x86_64", "prod", std::string("recorder"), "1.0.0", "dark"});
  EXPECT_EQ(filled.find("###"), std::string::npos);
  EXPECT_NE(filled.find(R"(const OSTREL_PLATFORM = "linux";)"), std::string::npos);
  EXPECT_NE(filled.find(R"(const OSTREL_ROOT = "recorder";)"), std::string::npos);
  // Without a root the placeholder text stays, as the pages expect.
  EXPECT_NE(bridge_script({"linux", "x86_64", "prod", std::nullopt, "1.0.0", "light"}).find(R"("###ROOT###")"),
            std::string::npos);
  // A value cannot end its string literal or the script.
  const auto hostile = bridge_script({"linux", "x86_64", "prod", std::string("a\";alert(1);//</script>\n"), "1", "dark"});
  EXPECT_NE(hostile.find(R"(const OSTREL_ROOT = "a\";alert(1);//\x3c/script>\n";)"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::window
