#pragma once
// A small state tree for the tests: a root with one project "p" holding scene "s" (take "t"
// with clip "c", segment "seg"), media "m", project source "ps" and wallpaper "w"; an
// application with notification "n" and source "src"; a project-loading session "ls".
#include <string>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/patches.hpp"

namespace ostrel::store::test {

inline Root fixture_root() {
  Root root = store_new();
  Project project;
  project.id = "p";
  project.name = "Project";
  Scene scene;
  scene.id = "s";
  scene.seq = LSeq{"O"};
  Take take;
  take.id = "t";
  take.started_at = 10.0;
  Clip clip;
  clip.id = "c";
  clip.media = "m";
  take.clips.emplace("c", clip);
  scene.takes.emplace("t", take);
  SceneTimelineSegment segment;
  segment.id = "seg";
  segment.duration = 2.0;
  segment.kind = SceneTimelineSegmentKind::Layout{};
  scene.timeline.segments.emplace("seg", segment);
  project.scenes.emplace("s", scene);
  Media media;
  media.id = "m";
  project.medias.emplace("m", media);
  ProjectSource source;
  source.id = "ps";
  project.sources.emplace("ps", source);
  Wallpaper wallpaper;
  wallpaper.id = "w";
  project.wallpapers.emplace("w", wallpaper);
  root.projects.emplace("p", project);

  Notification notification;
  notification.id = "n";
  notification.title = "Saved";
  root.app.notifications.emplace("n", notification);
  Source app_source;
  app_source.id = "src";
  root.app.sources.emplace("src", app_source);
  ProjectLoadingSession session;
  session.id = "ls";
  root.project_loading_sessions.emplace("ls", session);
  return root;
}

inline GenericPatch generic(PatchKind kind, Scope scope) {
  GenericPatch g;
  g.kind = std::move(kind);
  g.scope = std::move(scope);
  return g;
}

}  // namespace ostrel::store::test
