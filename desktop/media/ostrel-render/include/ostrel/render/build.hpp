#pragma once
// Building the render timeline from a project of the store, and the sources of the project.
//
//   auto provider = std::make_shared<ProjectProvider>(std::make_shared<const store::Project>(copy));
//   auto adapter = co_await build_render_timeline(provider, /*selection_aware=*/false);
//
// The conversion is a pure function of one project: it reads the store types, never changes
// them, and owns everything it produces. The project is resolved to absolute times; each video
// and audio lane becomes a track named "<Kind>:<lane>" ("Screen:0", "Microphone:1", "Video:2"),
// each clip segment a segment of its track; layouts, backgrounds, zooms, blurs, captions and the
// cursor settings follow. References that cannot be resolved (scene, take, clip, medium) are
// logged and leave a gap (target "ostrel::shared::timeline::render").
//
// The playback service keeps its own copy of the store in a PlaybackStoreProvider: the patch
// records it receives are applied to it, and the timeline is built from it, under one async
// mutex, so a conversion never sees a half-applied batch.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/lock.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/gen/root.hpp"

namespace ostrel::render {

inline constexpr std::string_view kBuildLogTarget = "ostrel::shared::timeline::render";

struct TimelineBuildError {
  std::string message;
};

// Holds a project for as long as it lives; for the playback service's provider it also holds
// the provider's lock.
class ProjectGuard {
 public:
  virtual ~ProjectGuard() = default;
  // The project, or null when the source has none.
  virtual const store::Project* project() const = 0;
};

class TimelineProvider {
 public:
  virtual ~TimelineProvider() = default;
  virtual asio::awaitable<std::expected<std::unique_ptr<ProjectGuard>, TimelineBuildError>> get_project() = 0;
};

// A copy of one project (the export task and the development export).
class ProjectProvider final : public TimelineProvider {
 public:
  explicit ProjectProvider(std::shared_ptr<const store::Project> project) : project_(std::move(project)) {}
  asio::awaitable<std::expected<std::unique_ptr<ProjectGuard>, TimelineBuildError>> get_project() override;

 private:
  std::shared_ptr<const store::Project> project_;
};

// The playback service's store copy and the id of the project it plays.
class PlaybackStoreProvider final : public TimelineProvider {
 public:
  PlaybackStoreProvider(store::Store store, std::string project_id);

  // Waits for the lock; the guard keeps it. The project is null when the store has no project
  // with the id.
  asio::awaitable<std::expected<std::unique_ptr<ProjectGuard>, TimelineBuildError>> get_project() override;

  // Applies the records to the store copy under the lock. Gives whether the played project's
  // timeline selection changed (entry by entry), or the application's error.
  asio::awaitable<std::expected<bool, TimelineBuildError>> apply_patch_records(
      const std::vector<store::GenericPatchRecord>& records);

 private:
  struct State {
    store::Store store;
    std::string project_id;
  };
  async::AsyncMutex<State> state_;
};

// What build_render_timeline gives: the timeline with its length, and what it was built from,
// for rebuilding.
struct TimelineAdapter {
  RenderTimeline timeline;
  std::shared_ptr<TimelineProvider> provider;
  double duration = 0;  // seconds
  bool selection_aware = false;
};

struct ConvertedTimeline {
  RenderTimeline timeline;
  double duration = 0;  // seconds
};

// The render timeline of the project. With `selection_aware`, a layout segment that the
// project's selection names gets `transition` false (the editor shows it without the move from
// the layout before).
std::expected<ConvertedTimeline, TimelineBuildError> convert_timeline_to_render_timeline(const store::Project& project,
                                                                                         bool selection_aware);

// Obtains the project from the provider and converts it, holding the guard until the timeline is
// built. A provider error is passed on; a provider without the project gives the default
// timeline (duration 0) after the warning "Project not found, using default timeline".
asio::awaitable<std::expected<TimelineAdapter, TimelineBuildError>> build_render_timeline(
    std::shared_ptr<TimelineProvider> provider, bool selection_aware);

// Builds the adapter's timeline again from its provider with its flag, replacing timeline and
// duration.
asio::awaitable<std::expected<void, TimelineBuildError>> rebuild_render_timeline(TimelineAdapter& adapter);

}  // namespace ostrel::render
