// Timeline resolution, cutting a range, and the selection commands of the project reducer on a
// two-hour project, at several segment counts: every caller resolves anew and each edit walks the
// whole scene, so the cost per call must grow about linearly with the number of segments.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/reducers.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "ostrel/store/timeline_resolve.hpp"

namespace {

using namespace ostrel::store;
namespace timeline_ops = ostrel::timeline_ops;

constexpr int kScenes = 40;
constexpr double kSceneSeconds = 7200.0 / kScenes;

// `segments` segments spread over 40 scenes of 3 minutes: in each scene, runs of screen and
// camera clips (overlapping at their ends, so a second layer is used), microphone audio,
// placed layouts and zooms, in slots along the scene.
Project two_hour_project(int segments) {
  Project project;
  project.render_target.width = 1920;
  project.render_target.height = 1080;
  const int per_scene = segments / kScenes;
  const double slot = kSceneSeconds / (per_scene / 5 + 1);
  int n = 0;
  for (int s = 0; s < kScenes; ++s) {
    const std::string scene_id = "scene-" + std::to_string(s);
    Scene& scene = project.scenes[scene_id];
    scene.id = scene_id;
    scene.seq.value = "S" + std::to_string(1000 + s);
    for (int i = 0; i < per_scene; ++i) {
      const std::string id = "seg-" + std::to_string(n++);
      SceneTimelineSegment& segment = scene.timeline.segments[id];
      segment.id = id;
      const int run = i / 5;
      segment.start = run * slot;
      segment.duration = slot * 1.05;  // overlaps the next run a little
      switch (i % 5) {
        case 0: {
          SceneTimelineSegmentKind::VideoClip clip;
          clip.content_kind = VideoContentKind::Screen;
          segment.kind = clip;
          break;
        }
        case 1: {
          SceneTimelineSegmentKind::VideoClip clip;
          clip.content_kind = VideoContentKind::Camera;
          segment.start += slot / 2;  // camera cuts fall between screen cuts
          segment.kind = clip;
          break;
        }
        case 2: {
          SceneTimelineSegmentKind::AudioClip clip;
          clip.content_kind = AudioContentKind::Microphone;
          segment.kind = clip;
          break;
        }
        case 3:
          segment.duration = slot / 4;
          segment.kind = SceneTimelineSegmentKind::Layout{
              LayoutKind::Fullscreen{LayoutSource{VideoContentKind::Camera, 0}, std::nullopt}};
          break;
        default:
          segment.duration = slot / 3;
          segment.kind = SceneTimelineSegmentKind::ScreenZoom{};
          break;
      }
    }
  }
  return project;
}

void BM_ResolveProjectTimeline(benchmark::State& state) {
  const Project project = two_hour_project(static_cast<int>(state.range(0)));
  std::size_t layouts = 0;
  for (auto _ : state) {
    auto timeline = resolve_project_timeline(project);
    layouts = timeline.layouts.size();
    benchmark::DoNotOptimize(timeline);
  }
  state.SetComplexityN(state.range(0));
  state.counters["layouts"] = static_cast<double>(layouts);
  state.counters["per_segment"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveProjectTimeline)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(30000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

// Cutting a range out of a two-hour scene and closing the gap: every segment map lookup, the
// per-layer gap computation and the ripple over all later segments of each layer.
Project two_hour_scene(int segments) {
  Project project;
  project.render_target.width = 1920;
  project.render_target.height = 1080;
  Scene& scene = project.scenes["scene"];
  scene.id = "scene";
  scene.seq.value = "S1000";
  const int per_kind = segments / 4;
  const double slot = 7200.0 / per_kind;
  for (int i = 0; i < segments; ++i) {
    const std::string id = "seg-" + std::to_string(i);
    SceneTimelineSegment& segment = scene.timeline.segments[id];
    segment.id = id;
    segment.start = (i / 4) * slot;
    segment.duration = slot;
    switch (i % 4) {
      case 0: {
        SceneTimelineSegmentKind::VideoClip clip;
        clip.content_kind = VideoContentKind::Screen;
        segment.kind = clip;
        break;
      }
      case 1: {
        SceneTimelineSegmentKind::AudioClip clip;
        clip.content_kind = AudioContentKind::Microphone;
        segment.kind = clip;
        break;
      }
      case 2:
        segment.duration = slot / 2;
        segment.kind = SceneTimelineSegmentKind::ScreenZoom{};
        break;
      default:
        segment.kind = SceneTimelineSegmentKind::Layout{};
        break;
    }
  }
  return project;
}

void BM_CutRange(benchmark::State& state) {
  const Project project = two_hour_scene(static_cast<int>(state.range(0)));
  const Scene& scene = project.scenes.at("scene");
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  const SceneSegmentMap segments = collect_edit_segments(project, timeline, scene);
  // Ten minutes out of the middle, every layer.
  const Tick start = 3000 * timeline_ops::kTicksPerSecond;
  const Tick end = 3600 * timeline_ops::kTicksPerSecond;
  std::size_t changes = 0;
  for (auto _ : state) {
    auto result = timeline_cut_range({}, segments, start, end, true);
    changes = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(state.range(0));
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_CutRange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

// The project reducer on the two-hour project, one command per iteration: the selection commands
// and the layout update carry every segment of the project, the delete one segment in the middle.
Root root_with_two_hour_project(int segments) {
  Project project = two_hour_project(segments);
  project.id = "p";
  Root root = store_new();
  root.projects.emplace("p", std::move(project));
  return root;
}

std::vector<TimelineSelection> every_segment(const Project& project) {
  std::vector<TimelineSelection> selection;
  for (const auto& [scene_id, scene] : project.scenes)
    for (const auto& [segment_id, segment] : scene.timeline.segments)
      selection.push_back(TimelineSelection::Segment{scene_id, segment_id});
  return selection;
}

void run_project_command(benchmark::State& state, const Root& root, CommandKind kind) {
  GenericCommand command;
  command.kind = std::move(kind);
  command.scope = Scope::Project{"p"};
  const Project& project = root.projects.at("p");
  std::size_t patches_written = 0;
  for (auto _ : state) {
    Patches patches;
    auto done = project_handle_command(project, root, "p", command, patches);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    patches_written = patches.size();
    benchmark::DoNotOptimize(patches);
  }
  state.SetComplexityN(state.range(0));
  state.counters["patches"] = static_cast<double>(patches_written);
}

void BM_LayoutUpdateForAllSegments(benchmark::State& state) {
  const Root root = root_with_two_hour_project(static_cast<int>(state.range(0)));
  LayoutUpdate update;
  update.layout_kind = LayoutKind::Fullscreen{LayoutSource{VideoContentKind::Screen, 0}, std::nullopt};
  run_project_command(state, root,
                      cmd::ProjectTimelineLayoutUpdateForSelection{every_segment(root.projects.at("p")), update});
}

void BM_BlurUpdateForAllSegments(benchmark::State& state) {
  const Root root = root_with_two_hour_project(static_cast<int>(state.range(0)));
  ScreenBlurUpdate update;
  update.x_ratio = 0.25;
  run_project_command(state, root,
                      cmd::ProjectTimelineScreenBlurUpdateForSelection{every_segment(root.projects.at("p")), update});
}

void BM_SelectionAddAllSegments(benchmark::State& state) {
  const Root root = root_with_two_hour_project(static_cast<int>(state.range(0)));
  run_project_command(state, root, cmd::ProjectTimelineSelectionAdd{every_segment(root.projects.at("p"))});
}

// Half of the project is selected before; the toggle takes that half out and puts the other in.
void BM_SelectionXorAllSegments(benchmark::State& state) {
  Root root = root_with_two_hour_project(static_cast<int>(state.range(0)));
  Project& project = root.projects.at("p");
  const std::vector<TimelineSelection> all = every_segment(project);
  for (std::size_t i = 0; i < all.size(); i += 2) project.timeline_selection.push_back(all[i]);
  run_project_command(state, root, cmd::ProjectTimelineSelectionXor{all});
}

void BM_DeleteOneSegment(benchmark::State& state) {
  const Root root = root_with_two_hour_project(static_cast<int>(state.range(0)));
  const Scene& scene = root.projects.at("p").scenes.at("scene-20");
  const std::string& segment_id = scene.timeline.segments.begin()->first;
  run_project_command(state, root,
                      cmd::ProjectTimelineDelete{{TimelineSelection::Segment{scene.id, segment_id}}, true});
}

#define SELECTION_BENCHMARK(name) \
  BENCHMARK(name)->Arg(500)->Arg(5000)->Arg(20000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN)
SELECTION_BENCHMARK(BM_LayoutUpdateForAllSegments);
SELECTION_BENCHMARK(BM_BlurUpdateForAllSegments);
SELECTION_BENCHMARK(BM_SelectionAddAllSegments);
SELECTION_BENCHMARK(BM_SelectionXorAllSegments);
SELECTION_BENCHMARK(BM_DeleteOneSegment);

}  // namespace

BENCHMARK_MAIN();
