// The command builder: a missing kind is its one error, the three states of the optional slots
// (unset, set to absent, set to a value), and builds that copy without consuming the builder.
#include <gtest/gtest.h>

#include "ostrel/json/read.hpp"
#include "ostrel/store/command_builder.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json.hpp"

namespace ostrel::store {
namespace {

// The builder does not check the link, so the tests can pass short texts such as "a".
CommandKind open_link(std::string url) { return CommandKind(cmd::RequestDeepLinkOpen{std::move(url)}); }

TEST(GenericCommandBuilder, AMissingKindIsTheOneErrorWhateverElseIsSet) {
  GenericCommandBuilder builder;
  // Fills every slot except the kind, so the error can only come from the kind.
  builder.scope(Scope{RootScope{}}).transaction(1).interaction(2).source_window(3);
  auto built = builder.build();
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().is<GenericCommandBuilderError::UninitializedField>());
  EXPECT_EQ(display_text(built.error()), "`kind` must be initialized");
  EXPECT_EQ(debug_text(built.error()), R"(UninitializedField("kind"))");
  // This error is made by hand to check its text: a validation message is shown as it is, without
  // added words.
  EXPECT_EQ(display_text(GenericCommandBuilderError{GenericCommandBuilderError::ValidationError{"bad scope"}}),
            "bad scope");
  // The failed build left the builder as it was: a kind completes it.
  auto after = builder.kind(open_link("ostrel://x")).build();
  ASSERT_TRUE(after.has_value());
  // These numbers were set before the failed build, so they show that the failure cleared nothing.
  EXPECT_EQ(after->transaction, 1u);
  EXPECT_EQ(after->source_window, 3u);
}

// Each row pairs a prepared builder with the JSON of the command it should give. A field missing
// from the JSON stands for an absent slot.
TEST(GenericCommandBuilder, UnsetAndAbsentSlotsGiveAbsentFieldsAndZeroStaysPresent) {
  struct Row {
    const char* name;
    GenericCommandBuilder builder;
    const char* json;
  };
  std::vector<Row> rows;
  rows.push_back({"only the kind", GenericCommandBuilder().kind(open_link("a")),
                  R"({"kind":{"kind":"request.deep_link.open","url":"a"}})"});
  // Setting a slot to absent must give the same command as never touching it, hence the same JSON
  // as in the row above.
  rows.push_back({"every slot set to absent",
                  GenericCommandBuilder()
                      .kind(open_link("a"))
                      .scope(std::nullopt)
                      .transaction(std::nullopt)
                      .interaction(std::nullopt)
                      .source_window(std::nullopt),
                  R"({"kind":{"kind":"request.deep_link.open","url":"a"}})"});
  // Guards against taking a slot's value for its presence: a check such as "if value" would lose
  // these zeros.
  rows.push_back({"zeros are values",
                  GenericCommandBuilder().kind(open_link("a")).transaction(0).interaction(0).source_window(0),
                  R"({"kind":{"kind":"request.deep_link.open","url":"a"},"transaction":0,"interaction":0,"source_window":0})"});
  // The last call wins, also when it clears: interaction goes from 7 to absent and is missing from
  // the JSON, while the second url replaces the first.
  rows.push_back({"a later set replaces the earlier one",
                  GenericCommandBuilder()
                      .kind(open_link("first"))
                      .kind(open_link("second"))
                      .scope(Scope{RootScope{}})
                      .interaction(7)
                      .interaction(std::nullopt),
                  R"({"kind":{"kind":"request.deep_link.open","url":"second"},"scope":{"kind":"Root"}})"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row is const here, so this compiles only while build can be called on a const builder.
    auto built = row.builder.build();
    ASSERT_TRUE(built.has_value());
    // The text is parsed and the commands are compared, so key order and spacing in a row do not
    // matter. A row that fails to parse stops the test and prints its text.
    auto expected = json::from_text<GenericCommand>(row.json);
    ASSERT_TRUE(expected.has_value()) << row.json;
    EXPECT_EQ(*built, *expected) << json::to_text(*built);
  }
}

TEST(GenericCommandBuilder, EachBuildIsAnIndependentCopy) {
  GenericCommandBuilder builder;
  builder.kind(open_link("ostrel://open")).scope(Scope{ClipScope{"s", "t", "c", "p"}}).interaction(4);
  // Goes through the free function, while the third build below uses the member, so both ways are
  // held to the same result.
  auto first = generic_command_build(builder);
  auto second = generic_command_build(builder);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // Changes the first command in both its kind and its scope. If the builds shared either one, the
  // second command would change too.
  first->kind.get_if<cmd::RequestDeepLinkOpen>()->url = "changed";
  first->scope->get_if<ClipScope>()->clip_id = "other";
  EXPECT_EQ(second->kind.get_if<cmd::RequestDeepLinkOpen>()->url, "ostrel://open");
  EXPECT_EQ(second->scope->get_if<ClipScope>()->clip_id, "c");
  // Built after those changes, so equality with the second command shows that the builder still
  // holds its original values.
  auto third = builder.build();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, *second);
}

}  // namespace
}  // namespace ostrel::store
