// The sources of the project that a render timeline is built from.
#include <algorithm>

#include "ostrel/render/build.hpp"
#include "ostrel/store/store_engine.hpp"

namespace ostrel::render {
namespace {

// Shares ownership of the project, so it stays alive for as long as the guard does, without a
// lock.
class SharedProjectGuard final : public ProjectGuard {
 public:
  explicit SharedProjectGuard(std::shared_ptr<const store::Project> project) : project_(std::move(project)) {}
  const store::Project* project() const override { return project_.get(); }

 private:
  std::shared_ptr<const store::Project> project_;
};

// Returns null for an unknown id. The pointer leads into the store's own map, so it may be used
// only while the state is locked.
template <class State>
const store::Project* played_project(const State& state) {
  const auto found = state.store.root.projects.find(state.project_id);
  return found == state.store.root.projects.end() ? nullptr : &found->second;
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ProjectGuard>, TimelineBuildError>> ProjectProvider::get_project() {
  co_return std::make_unique<SharedProjectGuard>(project_);
}

PlaybackStoreProvider::PlaybackStoreProvider(store::Store store, std::string project_id)
    : state_(State{std::move(store), std::move(project_id)}) {}

// The returned guard keeps the store locked for its whole lifetime, so patches wait until it is
// dropped. A holder must release it before awaiting apply_patch_records, which takes the same
// lock.
asio::awaitable<std::expected<std::unique_ptr<ProjectGuard>, TimelineBuildError>> PlaybackStoreProvider::get_project() {
  class LockedGuard final : public ProjectGuard {
   public:
    explicit LockedGuard(async::AsyncMutex<State>::Guard guard) : guard_(std::move(guard)) {}
    // Looks the project up on each call, under the lock the guard holds.
    const store::Project* project() const override { return played_project(*guard_); }

   private:
    async::AsyncMutex<State>::Guard guard_;
  };
  auto guard = co_await state_.lock();
  co_return std::make_unique<LockedGuard>(std::move(guard));
}

// Reports whether the patches changed the timeline selection of the played project; other changes
// are applied but give false. A missing project counts as an empty selection.
asio::awaitable<std::expected<bool, TimelineBuildError>> PlaybackStoreProvider::apply_patch_records(
    const std::vector<store::GenericPatchRecord>& records) {
  auto guard = co_await state_.lock();
  std::vector<store::TimelineSelection> before;
  // Copied, because patching may alter or remove the project behind the pointer; it is looked up
  // again afterwards for the same reason.
  if (const store::Project* project = played_project(*guard)) before = project->timeline_selection;
  auto applied = store::store_apply_patch_records(guard->store, records);
  if (!applied) co_return std::unexpected(TimelineBuildError{store::store_error_display(applied.error())});
  std::vector<store::TimelineSelection> after;
  if (const store::Project* project = played_project(*guard)) after = project->timeline_selection;
  co_return before != after;
}

}  // namespace ostrel::render
