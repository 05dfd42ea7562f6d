// The store snapshot that pages and the playback service receive: a fixture store written as
// compact text (keys in declared order) and as a value tree (printed with sorted keys), each
// compared byte for byte with its stored expected text, and both read back to the same store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/json.hpp"
#include "project_fixture.hpp"

#ifndef OSTREL_SNAPSHOT_GOLDEN
#error "OSTREL_SNAPSHOT_GOLDEN names the folder of the expected snapshot texts"
#endif

namespace ostrel::store_persistence {
namespace {

namespace st = ::ostrel::store;

// The default store with the fixture project open, a running task, present disk statistics
// with one recommended amount absent, an open wizard dialog and a loading session.
st::Store fixture_store() {
  st::Store store;
  store.root = st::store_new();
  store.patch_sequence = 4294967295u;
  auto project = testing::make_project();
  store.root.projects.emplace(project.id, std::move(project));
  store.root.running_tasks.emplace("task-1", st::RunningTask{"task-1", "export_video"});
  store.root.disk_stats = st::DiskStats{500.0, 12.5, 2.0, 250.0, 0.1, std::nullopt};
  store.root.app.wizard_dialog = st::WizardDialog{};
  st::ProjectLoadingSession session;
  session.id = "load-1";
  store.root.project_loading_sessions.emplace(session.id, session);
  return store;
}

std::string expected(const char* name) {
  std::ifstream in(std::filesystem::path(OSTREL_SNAPSHOT_GOLDEN) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(StoreSnapshot, TextAndTreeAreTheStoredTexts) {
  const st::Store store = fixture_store();
  const std::string text = json::to_text(store);
  const std::string tree = json::print(json::to_tree(store));
  EXPECT_EQ(text, expected("store.text.json"));
  EXPECT_EQ(tree, expected("store.tree.json"));

  // Both forms read back to the same store on every path.
  auto from_text = json::from_text<st::Store>(text);
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, store);
  auto parsed = json::parse(tree);
  ASSERT_TRUE(parsed);
  auto from_tree = json::from_tree<st::Store>(std::move(*parsed));
  ASSERT_TRUE(from_tree) << from_tree.error().text();
  EXPECT_EQ(*from_tree, store);
  auto content = json::parse_content(text);
  ASSERT_TRUE(content);
  auto from_content = json::from_content<st::Store>(std::move(*content));
  ASSERT_TRUE(from_content) << from_content.error().text();
  EXPECT_EQ(*from_content, store);
}

TEST(StoreSnapshot, EmptySlicesAndAbsentValues) {
  st::Store store;
  store.root = st::store_new();
  const std::string text = json::to_text(store);
  // Empty maps are objects, absent optionals null, the sequence a plain integer.
  EXPECT_TRUE(text.starts_with(R"({"root":{"app":{)")) << text;
  EXPECT_TRUE(text.ends_with(R"("changelog_dialog":null},"patch_sequence":0})")) << text;
  for (const char* part : {R"("projects":{})", R"("running_tasks":{})", R"("disk_stats":null)",
                           R"("wizard_dialog":null)", R"("teleprompter_transparency":null)"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  const std::string tree = json::print(json::to_tree(store));
  EXPECT_TRUE(tree.starts_with(R"({"patch_sequence":0,"root":{"app":{)")) << tree;
  EXPECT_TRUE(tree.ends_with(R"("windows":{"recorder_window":null,"teleprompter_window":null}}})")) << tree;
}

}  // namespace
}  // namespace ostrel::store_persistence
