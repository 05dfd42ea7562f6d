#pragma once
// A project with two scenes for the timeline cases of the project reducer, and helpers that run
// one command through the reducer and apply its patches.
//
// Scene "A" (seq "a", 0 s to 10 s):
//   "va"  screen video 0-4 s, group "g1"      "aa"  microphone audio 0-4 s, group "g1"
//   "vc"  camera video 4-10 s                  "ac"  microphone audio 4-10 s
//   "la"  layout (full-screen camera) 4-10 s   "za"  screen zoom 1-3 s    "ba" screen blur 5-7 s
// Scene "B" (seq "b", 10 s to 20 s):
//   "vb"  screen video 0-10 s, group "g2"      "ab"  microphone audio 0-10 s, group "g2"
//   "zb"  screen zoom 2-4 s
// Every clip plays its own 30 s clip of medium "m-<segment id>"; the audio media are
// transcribed.
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "../timeline_fixture.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/reducers.hpp"

namespace ostrel::store::test {

inline void give_clip(Project& project, Scene& scene, const std::string& segment_id, double seconds = 30.0) {
  add_clip(scene, segment_id, "m-" + segment_id);
  scene.takes["take"].clips["clip-" + segment_id].duration = seconds;
  Media& media = project.medias["m-" + segment_id];
  media.id = "m-" + segment_id;
  media.duration = seconds;
}

inline Project timeline_project() {
  Project project;
  project.id = "p";
  project.name = "Timeline";
  Scene& a = add_scene(project, "A", "a");
  add_video(a, "va", 0, 4, VideoContentKind::Screen).group = "g1";
  add_audio(a, "aa", 0, 4, AudioContentKind::Microphone).group = "g1";
  add_video(a, "vc", 4, 6, VideoContentKind::Camera);
  add_audio(a, "ac", 4, 6, AudioContentKind::Microphone);
  add_layout(a, "la", 4, 6, fullscreen(VideoContentKind::Camera, 0));
  add_segment(a, "za", 1, 2, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.0, std::nullopt}});
  add_segment(a, "ba", 5, 2, SceneTimelineSegmentKind::ScreenBlur{});
  Scene& b = add_scene(project, "B", "b");
  add_video(b, "vb", 0, 10, VideoContentKind::Screen).group = "g2";
  add_audio(b, "ab", 0, 10, AudioContentKind::Microphone).group = "g2";
  add_segment(b, "zb", 2, 2, SceneTimelineSegmentKind::ScreenZoom{});
  for (Scene* scene : {&a, &b})
    for (const auto& [id, segment] : scene->timeline.segments)
      if (segment.kind.is<SceneTimelineSegmentKind::VideoClip>() ||
          segment.kind.is<SceneTimelineSegmentKind::AudioClip>())
        give_clip(project, *scene, id);
  // Each audio medium says "w0 w1 ... w9" over its first 10 s, one word a second.
  for (const char* id : {"m-aa", "m-ac", "m-ab"}) {
    std::vector<Token> words;
    for (int i = 0; i < 10; ++i) words.push_back({"w" + std::to_string(i), double(i), double(i + 1)});
    project.medias[id].transcription_status = TranscriptionStatus::Success{transcription_of({words})};
  }
  return project;
}

inline Root root_with(Project project) {
  Root root = store_new();
  root.projects.emplace(project.id, std::move(project));
  return root;
}

inline TimelineSelection sel(const std::string& scene, const std::string& segment) {
  return TimelineSelection::Segment{scene, segment};
}

inline TimelinePosition at(double seconds) { return TimelinePosition::Absolute{seconds}; }
inline TimelinePosition in_scene(const std::string& scene, double seconds) {
  return TimelinePosition::Relative{scene, seconds};
}
inline TimelineRange range(double from, double to) { return TimelineRange{at(from), at(to), std::nullopt}; }

inline GenericCommand project_command(CommandKind kind, const std::string& project_id = "p") {
  GenericCommand command;
  command.kind = std::move(kind);
  command.scope = Scope::Project{project_id};
  return command;
}

// The patches of one command through the project reducer, on the project "p" of `root`.
inline std::expected<Patches, ReducerError> reduce(const Root& root, const GenericCommand& command) {
  Patches patches;
  const Project& project = root.projects.at("p");
  if (auto done = project_handle_command(project, root, "p", command, patches); !done)
    return std::unexpected(done.error());
  return patches;
}

inline std::expected<Patches, ReducerError> reduce(const Root& root, CommandKind kind) {
  return reduce(root, project_command(std::move(kind)));
}

// Applies the patches in order; returns their inverses, newest first.
inline std::vector<GenericPatch> apply_all(Root& root, const Patches& patches) {
  std::vector<GenericPatch> inverses;
  for (const GenericPatch& patch : patches)
    if (auto inverse = apply_generic_patch(root, patch)) inverses.insert(inverses.begin(), std::move(*inverse));
  return inverses;
}

// The project after the command, which must succeed.
inline Project after(const Root& root, CommandKind kind) {
  auto patches = reduce(root, std::move(kind));
  EXPECT_TRUE(patches.has_value()) << (patches ? "" : patches.error().message);
  Root changed = root;
  if (patches) apply_all(changed, *patches);
  return changed.projects.at("p");
}

inline const SceneTimelineSegment& seg(const Project& project, const std::string& scene, const std::string& id) {
  return project.scenes.at(scene).timeline.segments.at(id);
}

}  // namespace ostrel::store::test
