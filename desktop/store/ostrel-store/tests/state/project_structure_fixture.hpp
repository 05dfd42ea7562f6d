#pragma once
// A recorded project for the tests of the project reducer's structure cases, and helpers to run
// a command on it and apply (and undo) what it produces.
//
// Project "p", render target 1920 × 1080:
// - project sources "cam" (camera), "mic" (microphone), "scr" (display), "sys" (system sound),
//   "win" (window), all enabled, and "mic-off" (microphone, disabled);
// - media "m-cam", "m-mic", "m-scr", "m-sys" (10 s each, recorded from those sources; the camera
//   prefers mirroring), "m-vid" and "m-aud" (imported, 10 s), "m-img" (an imported image);
// - scenes in order "s1" ("Intro", key "F"), "s2" ("Intro 2", key "O"), "s3" (unnamed, key "f");
//   "s1" is active;
// - take "t1" in "s1" with clips "c-cam", "c-mic", "c-scr", "c-sys"; its four clip segments run
//   from 1 s to 6 s ("v-cam", "a-mic", "v-scr", "a-sys"), with a custom layout "lay" (one locked
//   and one free box) and a zoom "zoom" over them;
// - take "t2" in "s2" with clips "c-vid", "c-aud" on segments "v2" and "a2" from 2 s to 5 s, and a
//   full-screen layout "full" from 5 s to 6 s.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/reducers.hpp"

namespace ostrel::store::structure_test {

inline const std::string kProject = "p";

inline Scope scene_scope(const std::string& scene_id) { return SceneScope{.project_id = kProject, .scene_id = scene_id}; }
inline Scope take_scope(const std::string& scene_id, const std::string& take_id) {
  return TakeScope{.project_id = kProject, .scene_id = scene_id, .take_id = take_id};
}
inline Scope project_scope() { return ProjectScope{kProject}; }

inline GenericCommand project_command(CommandKind kind, std::optional<Scope> scope = project_scope()) {
  GenericCommand c;
  c.kind = std::move(kind);
  c.scope = std::move(scope);
  return c;
}

inline ProjectSource project_source(const std::string& id, SourceKind kind, bool enabled = true) {
  ProjectSource s;
  s.id = id;
  s.seq = LSeq{id};
  s.name = id;
  s.kind = std::move(kind);
  s.enabled = enabled;
  return s;
}

inline Media media(const std::string& id, MediaTrack track, std::optional<std::string> source,
                   std::optional<double> duration = 10.0) {
  Media m;
  m.id = id;
  m.tracks = {track};
  m.status = MediaStatus::Ready{};
  m.project_source = std::move(source);
  m.duration = duration;
  return m;
}

inline Clip clip(const std::string& id, const std::string& media_id) {
  Clip c;
  c.id = id;
  c.media = media_id;
  return c;
}

inline SceneTimelineSegment segment(const std::string& id, double start, double duration,
                                    SceneTimelineSegmentKind kind, std::optional<std::string> group = std::nullopt) {
  SceneTimelineSegment s;
  s.id = id;
  s.start = start;
  s.duration = duration;
  s.kind = std::move(kind);
  s.group = std::move(group);
  s.created_at = 1700000000.0;
  return s;
}

inline SceneTimelineSegmentKind video_clip(const std::string& scene, const std::string& take, const std::string& clip_id,
                                           std::optional<VideoContentKind> content = std::nullopt) {
  SceneTimelineSegmentKind::VideoClip k;
  k.scene_id = scene;
  k.take_id = take;
  k.clip_id = clip_id;
  k.content_kind = content;
  return k;
}

inline SceneTimelineSegmentKind audio_clip(const std::string& scene, const std::string& take, const std::string& clip_id,
                                           std::optional<AudioContentKind> content = std::nullopt) {
  SceneTimelineSegmentKind::AudioClip k;
  k.scene_id = scene;
  k.take_id = take;
  k.clip_id = clip_id;
  k.content_kind = content;
  return k;
}

inline CustomLayoutSource layout_box(double width_ratio, double height_ratio, bool locked) {
  CustomLayoutSource box;
  box.source = LayoutSource{VideoContentKind::Camera, 0};
  box.width_ratio = width_ratio;
  box.height_ratio = height_ratio;
  box.lock_aspect_ratio = locked;
  return box;
}

inline SceneTimelineSegmentKind custom_layout(std::vector<CustomLayoutSource> boxes) {
  return SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Custom{std::move(boxes)}}};
}

inline Scene scene(const std::string& id, const std::string& seq, std::optional<std::string> name) {
  Scene s;
  s.id = id;
  s.seq = LSeq{seq};
  s.name = std::move(name);
  return s;
}

inline Project fixture_project() {
  Project p = project_new_default();
  p.id = kProject;
  p.name = "Project";
  for (ProjectSource s : {project_source("cam", SourceKind::Camera{}), project_source("mic", SourceKind::Microphone{}),
                          project_source("scr", SourceKind::Screen{false}),
                          project_source("sys", SourceKind::SystemSound{}), project_source("win", SourceKind::Screen{true}),
                          project_source("mic-off", SourceKind::Microphone{}, false)})
    p.sources.emplace(s.id, s);
  Media cam = media("m-cam", MediaTrack::Video, "cam");
  cam.prefers_mirrored = true;
  for (Media m : {cam, media("m-mic", MediaTrack::Audio, "mic"), media("m-scr", MediaTrack::Video, "scr"),
                  media("m-sys", MediaTrack::Audio, "sys"), media("m-vid", MediaTrack::Video, std::nullopt),
                  media("m-aud", MediaTrack::Audio, std::nullopt),
                  media("m-img", MediaTrack::Image, std::nullopt, std::nullopt)})
    p.medias.emplace(m.id, m);

  Scene s1 = scene("s1", "F", "Intro");
  Take t1;
  t1.id = "t1";
  t1.started_at = 100.0;
  for (Clip c : {clip("c-cam", "m-cam"), clip("c-mic", "m-mic"), clip("c-scr", "m-scr"), clip("c-sys", "m-sys")})
    t1.clips.emplace(c.id, c);
  s1.takes.emplace("t1", t1);
  for (SceneTimelineSegment seg :
       {segment("v-cam", 1, 5, video_clip("s1", "t1", "c-cam", VideoContentKind::Camera), "g1"),
        segment("a-mic", 1, 5, audio_clip("s1", "t1", "c-mic", AudioContentKind::Microphone), "g1"),
        segment("v-scr", 1, 5, video_clip("s1", "t1", "c-scr", VideoContentKind::Screen), "g1"),
        segment("a-sys", 1, 5, audio_clip("s1", "t1", "c-sys", AudioContentKind::SystemSound), "g1"),
        segment("lay", 1, 5, custom_layout({layout_box(0.5, 0.5, true), layout_box(0.25, 0.25, false)})),
        segment("zoom", 2, 2, SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{}})})
    s1.timeline.segments.emplace(seg.id, seg);

  Scene s2 = scene("s2", "O", "Intro 2");
  Take t2;
  t2.id = "t2";
  t2.started_at = 200.0;
  for (Clip c : {clip("c-vid", "m-vid"), clip("c-aud", "m-aud")}) t2.clips.emplace(c.id, c);
  s2.takes.emplace("t2", t2);
  for (SceneTimelineSegment seg :
       {segment("v2", 2, 3, video_clip("s2", "t2", "c-vid")), segment("a2", 2, 3, audio_clip("s2", "t2", "c-aud")),
        segment("full", 5, 1,
                SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Fullscreen{LayoutSource{}, std::nullopt}}})})
    s2.timeline.segments.emplace(seg.id, seg);

  Scene s3 = scene("s3", "f", std::nullopt);
  for (Scene s : {s1, s2, s3}) p.scenes.emplace(s.id, s);
  p.active_scene = "s1";
  return p;
}

inline Root structure_root(Project project = fixture_project()) {
  Root root = store_new();
  root.projects.emplace(project.id, std::move(project));
  return root;
}

// What one command did: its outcome and its patches.
struct Outcome {
  ReduceResult result;
  Patches patches;
};

// The project reducer alone (with its sub-dispatch) on project "p" of `root`.
inline Outcome reduce(const Root& root, const GenericCommand& c) {
  Outcome out;
  out.result = project_handle_command(root.projects.at(kProject), root, kProject, c, out.patches);
  return out;
}

// Applies the patches in order; returns their inverses in order of application.
inline std::vector<GenericPatch> apply_all(Root& root, const Patches& patches) {
  std::vector<GenericPatch> inverses;
  for (const GenericPatch& patch : patches) {
    if (std::optional<GenericPatch> inverse = apply_generic_patch(root, patch)) inverses.push_back(std::move(*inverse));
  }
  return inverses;
}

// Runs a command that must succeed and returns project "p" after its patches.
inline Project after(const Root& root, const GenericCommand& c) {
  Outcome out = reduce(root, c);
  EXPECT_TRUE(out.result.has_value()) << (out.result ? "" : out.result.error().message);
  Root applied = root;
  apply_all(applied, out.patches);
  return applied.projects.at(kProject);
}

inline std::string error_of(const Outcome& out) { return out.result ? std::string("<success>") : out.result.error().message; }

}  // namespace ostrel::store::structure_test
