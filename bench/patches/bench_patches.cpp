// Cost of applying a node patch and then its inverse, on stores of two sizes: a project of 20
// scenes, 500 timeline segments and 100 media, and one ten times as large (200 scenes, 5,000
// segments, 1,000 media). A patch reaches its node through the ids of its scope and changes
// only that node, so the cost per patch should not grow with the rest of the store:
//
// - one field: the name of a scene, through a `GenericPatch` with a scene scope;
// - one project field: the project's name, whose node holds every scene and media;
// - a map patch of 1,000 entries: a scene timeline that gets 1,000 new segments, then loses
//   them again through the inverse.
//
// Each iteration applies the patch and then its inverse, so the store is the same before every
// iteration. Compare the rows of the two sizes: equal times mean a constant cost per patch.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/patches.hpp"

namespace store = ostrel::store;

namespace {

std::string id(const char* prefix, int n) { return prefix + std::to_string(n); }

store::SceneTimelineSegment segment(std::string segment_id, double start) {
  store::SceneTimelineSegment s;
  s.id = std::move(segment_id);
  s.start = start;
  s.duration = 1.5;
  s.kind = store::SceneTimelineSegmentKind::VideoClip{};
  return s;
}

// A root with one project "p": `scenes` scenes with 25 segments and one take each, and
// `medias` media.
store::Root make_root(int scenes, int medias) {
  store::Root root = store::store_new();
  store::Project project;
  project.id = "p";
  project.name = "Benchmark";
  for (int i = 0; i < scenes; ++i) {
    store::Scene scene;
    scene.id = id("scene-", i);
    scene.seq = store::LSeq{id("O", i)};
    scene.name = id("Scene ", i);
    store::Take take;
    take.id = id("take-", i);
    store::Clip clip;
    clip.id = id("clip-", i);
    clip.media = id("media-", i % medias);
    take.clips.emplace(clip.id, clip);
    scene.takes.emplace(take.id, take);
    for (int k = 0; k < 25; ++k) {
      auto s = segment(id("segment-", i * 25 + k), k * 1.5);
      scene.timeline.segments.emplace(s.id, s);
    }
    project.scenes.emplace(scene.id, std::move(scene));
  }
  for (int i = 0; i < medias; ++i) {
    store::Media media;
    media.id = id("media-", i);
    media.location = "/tmp/" + media.id + ".mov";
    project.medias.emplace(media.id, std::move(media));
  }
  root.projects.emplace("p", std::move(project));
  return root;
}

// The two sizes: range(0) = 1 or 10.
store::Root root_of(const benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  return make_root(20 * scale, 100 * scale);
}

void apply_and_undo(benchmark::State& state, store::Root& root, const store::GenericPatch& patch) {
  for (auto _ : state) {
    auto inverse = store::apply_generic_patch(root, patch);
    auto redo = store::apply_generic_patch(root, *inverse);
    benchmark::DoNotOptimize(redo);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["scenes"] = static_cast<double>(root.projects.at("p").scenes.size());
}

void BM_SceneFieldPatch(benchmark::State& state) {
  store::Root root = root_of(state);
  store::ScenePatch rename;
  rename.name = std::string("Renamed");
  const store::GenericPatch patch{rename, store::SceneScope{"p", "scene-7"}};
  apply_and_undo(state, root, patch);
}
BENCHMARK(BM_SceneFieldPatch)->Arg(1)->Arg(10);

void BM_ProjectFieldPatch(benchmark::State& state) {
  store::Root root = root_of(state);
  store::ProjectPatch rename;
  rename.name = "Renamed";
  const store::GenericPatch patch{rename, store::ProjectScope{"p"}};
  apply_and_undo(state, root, patch);
}
BENCHMARK(BM_ProjectFieldPatch)->Arg(1)->Arg(10);

void BM_MapPatchOf1000Entries(benchmark::State& state) {
  store::Root root = root_of(state);
  store::SceneTimelinePatch add;
  for (int i = 0; i < 1000; ++i) {
    auto s = segment(id("added-", i), i * 0.5);
    add.segments_minsert.emplace(s.id, s);
  }
  const store::GenericPatch patch{add, store::SceneTimelineScope{"p", "scene-3"}};
  apply_and_undo(state, root, patch);
}
BENCHMARK(BM_MapPatchOf1000Entries)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
