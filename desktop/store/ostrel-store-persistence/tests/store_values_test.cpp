// The readers of nested store values inside the store's own JSON: optional values that null
// clears and a missing key leaves alone, and tags read out of objects with other keys.
#include <gtest/gtest.h>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"

namespace ostrel::store {
namespace {

TEST(StoreValues, OptionalValuesOfTheRootPatch) {
  auto cleared = json::from_text<RootPatch>(R"({"rename_project_dialog":null})");
  // ASSERT stops the test here on a failed read, because the next line dereferences the result and
  // a failed read holds no value.
  ASSERT_TRUE(cleared) << cleared.error().text();
  EXPECT_TRUE(cleared->rename_project_dialog.is_cleared());
  auto untouched = json::from_text<RootPatch>(R"({})");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(untouched->rename_project_dialog.is_set());
  auto set = json::from_text<RootPatch>(
      R"({"rename_project_dialog":{"project_id":"p","project_path":"/x","old_name":"Old"}})");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->rename_project_dialog.has_value());
  // An object with only `project_id` fails the read of the whole patch; the incomplete dialog is
  // not treated as unset.
  EXPECT_FALSE(json::from_text<RootPatch>(R"({"rename_project_dialog":{"project_id":"p"}})"));

  // For the session map, null is accepted as well and leaves the field without a value.
  auto sessions = json::from_text<RootPatch>(R"({"project_loading_sessions":null})");
  ASSERT_TRUE(sessions);
  EXPECT_FALSE(sessions->project_loading_sessions.has_value());
  auto one = json::from_text<RootPatch>(
      R"({"project_loading_sessions":{"s1":{"id":"s1","status":{"kind":"Error","error":"x"}}}})");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->project_loading_sessions->size(), 1u);
}

TEST(StoreValues, TagsInsideObjectsWithOtherKeys) {
  // The tag comes second here, so the reader must pass over `name` to find `kind`.
  auto shape = json::from_text<LayoutCornerShape>(R"({"name":"x","kind":"Squircle"})");
  ASSERT_TRUE(shape);
  EXPECT_EQ(*shape, LayoutCornerShape::Squircle);
  EXPECT_TRUE(json::from_text<SourceStatus>(R"({"kind":"Disconnected","since":1})"));
  // Refused in turn: a tag value that names no status, a bare string in place of the object, a
  // repeated `kind` even though both values agree, and an object without `kind`.
  for (const char* bad : {R"({"kind":"Connecting"})", R"("Connected")", R"({"kind":"Connected","kind":"Connected"})",
                          R"({"status":1})"})
    EXPECT_FALSE(json::from_text<SourceStatus>(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::store
