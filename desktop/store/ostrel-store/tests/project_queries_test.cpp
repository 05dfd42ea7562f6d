// Scenes and project sources in stored order; the project sources that clips depend on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/project_queries.hpp"

namespace ostrel::store {
namespace {

// Reduces the result to ids so that a wrong order is readable in a failure. The pointers are
// dereferenced here, so what they point to must still be alive.
template <class T>
std::vector<std::string> ids(const std::vector<const T*>& items) {
  std::vector<std::string> out;
  for (const T* item : items) out.push_back(item->id);
  return out;
}

TEST(ProjectOrder, SortsBySeqBytesThenById) {
  Project p;
  // Upper case before lower case, a prefix before its extensions, equal keys by id; the map's
  // own order (by id) never shows.
  const std::pair<const char*, const char*> scenes[] = {
      {"a", "b"}, {"b", "B"}, {"c", "Ba"}, {"e", "O"}, {"d", "O"}, {"f", "\xC3\xA9"}, {"g", "z"}};
  // "e" and "d" share the key "O", so the id decides and "d" comes first. The last key starts with
  // byte 0xC3, which sorts after "z" only if bytes compare as unsigned.
  for (auto [id, seq] : scenes) p.scenes[id] = Scene{.id = id, .seq = LSeq{seq}};
  EXPECT_EQ(ids(project_scenes_ordered(p)), (std::vector<std::string>{"b", "c", "d", "e", "a", "g", "f"}));

  // "N" precedes "O", and "O" precedes its extension "O!", giving s3, s2, s1 although the map
  // holds s1 first.
  p.sources["s2"] = ProjectSource{.id = "s2", .seq = LSeq{"O"}};
  p.sources["s1"] = ProjectSource{.id = "s1", .seq = LSeq{"O!"}};
  p.sources["s3"] = ProjectSource{.id = "s3", .seq = LSeq{"N"}};
  EXPECT_EQ(ids(project_sources_ordered(p)), (std::vector<std::string>{"s3", "s2", "s1"}));
  EXPECT_TRUE(project_scenes_ordered(Project{}).empty());
}

// c1 and c4 reach ps1 through different media, and the set keeps it once. m2 has no project
// source, so c2 adds nothing and logs nothing; only c3, whose media is missing, logs a warning.
TEST(CollectClipProjectSources, AddsTheSourcesOfExistingMediaAndLogsMissingMedia) {
  log::Capture capture;
  Project p;
  p.medias["m1"] = Media{.id = "m1", .project_source = "ps1"};
  p.medias["m2"] = Media{.id = "m2"};
  p.medias["m3"] = Media{.id = "m3", .project_source = "ps1"};
  std::map<std::string, Clip> clips;
  clips["c1"] = Clip{.id = "c1", .media = "m1"};
  clips["c2"] = Clip{.id = "c2", .media = "m2"};
  clips["c3"] = Clip{.id = "c3", .media = "gone"};
  clips["c4"] = Clip{.id = "c4", .media = "m3"};
  EXPECT_EQ(collect_clip_project_sources(p, clips), (std::set<std::string>{"ps1"}));
  // Read before the last call below, where the empty project leaves every clip without its media.
  const auto logged = capture.records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  EXPECT_EQ(logged[0].target, "ostrel_store::store::project");
  EXPECT_EQ(logged[0].message, "Clip c3 is attached to a media that does not exist gone");
  EXPECT_TRUE(collect_clip_project_sources(Project{}, clips).empty());
}

}  // namespace
}  // namespace ostrel::store
