/*
 * Runs the project actor: one loop that takes queued requests, store updates and auto-save ticks
 * one at a time until it is stopped. A handle sends a request with a one-shot reply slot; the loop
 * works on the bundle files, changes the store by sending commands, and answers through the slot.
 * The table of open bundles is shared with the handles, so it is used under read and write turns,
 * and a save holds the write turn from reading the store until the file is written. Store updates
 * mark bundles dirty, and a save clears the mark. The recent projects list is refreshed beside the
 * loop by detached tasks that wait for each other on a lock.
 */
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/project/projects_folder.hpp"

#include <asio/this_coro.hpp>

#include <cstdlib>
#include <ctime>
#include <set>
#include <system_error>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/blocking.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "ostrel/store_core/sequence.hpp"

namespace ostrel::app::actors::project {

namespace {

namespace cmd = ::ostrel::store::cmd;
using store::GenericCommand;
using Status = store::ProjectStorageStatus;

// ---- texts ------------------------------------------------------------------------------------

std::string option_debug(const std::optional<std::string>& v) {
  // Tells an absent value from a present one in the log: no template prints None, the template
  // empty prints Some("empty").
  return v ? "Some(\"" + *v + "\")" : std::string("None");
}

// Used by `deliver` to show which answer was lost when nobody waits for the reply any more.
std::string metadata_debug(const ProjectMetadata& m) {
  return "ProjectMetadata { id: \"" + m.id + "\", path: \"" + m.path.string() + "\", name: \"" + m.name +
         "\", medias_path: \"" + m.medias_path.string() + "\" }";
}

ContextError closed_channel() { return ContextError::of("channel closed"); }

// Hands over each cause as a nested error of its own, so the chain stays apart from the message
// instead of being folded into one text.
void report(const ContextError& e, std::string_view context) {
  error_reporting::ReportedError reported;
  reported.message = e.message;
  for (const auto& cause : e.causes) reported.causes.push_back(error_reporting::ReportedError{"Error", cause, {}, {}});
  error_reporting::report_error_with_message(reported, context);
}

// Folds the causes into the text, because the result is built from a single string. With the
// prefix "Failed to close project: ", an error "write failed" caused by "disk full" becomes
// "Failed to close project: write failed" followed by a "Caused by:" block naming "disk full".
ContextError with_prefix(std::string prefix, const ContextError& e) { return ContextError::of(prefix + debug_form(e)); }

// ---- commands ---------------------------------------------------------------------------------

GenericCommand project_command(store::CommandKind kind, const std::string& project_id) {
  // The scope is what tells the store which project the command is meant for; the remaining fields
  // keep their defaults.
  GenericCommand c{std::move(kind), store::Scope(store::ProjectScope{project_id}), {}, {}, {}};
  return c;
}

// Success means that the channel took the command, not that the store has applied it. Code that
// reads the store right afterwards may still see the old state, which is the reason for the list
// of pending takes.
asio::awaitable<EmptyResult> send_command(const runtime::CommandSender& sender, GenericCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(closed_channel());
  co_return EmptyResult{};
}

asio::awaitable<EmptyResult> send_project_storage_status(const runtime::CommandSender& sender,
                                                         const std::string& project_id, Status status) {
  auto c = project_command(store::CommandKind(cmd::ProjectStorageStatusUpdate{status}), project_id);
  co_return co_await send_command(sender, std::move(c));
}

// Stands for a loading session the store has been told about. Closing and failing both take it by
// value, since either one is the last thing done with a session.
struct LoadingSessionHandle {
  runtime::CommandSender sender;
  std::string id;
};

asio::awaitable<std::expected<LoadingSessionHandle, ContextError>> open_loading_session(
    runtime::CommandSender sender, std::optional<std::string> message) {
  store::ProjectLoadingSession session{store::new_uuid_v4(),
                                       store::ProjectLoadingSessionStatus::Loading{std::nullopt, std::move(message)}};
  // Copied out before the session moves into the command; the later close or failure has to name
  // the same id.
  std::string id = session.id;
  GenericCommand c{store::CommandKind(cmd::ProjectLoadingSessionCreate{std::move(session)}), {}, {}, {}, {}};
  auto sent = co_await send_command(sender, std::move(c));
  if (!sent) co_return std::unexpected(sent.error());
  co_return LoadingSessionHandle{std::move(sender), std::move(id)};
}

GenericCommand session_command(store::CommandKind kind, const std::string& id) {
  return GenericCommand{std::move(kind), store::Scope(store::ProjectLoadingSessionScope{id}), {}, {}, {}};
}

asio::awaitable<EmptyResult> close_loading_session(LoadingSessionHandle handle) {
  auto c = session_command(store::CommandKind(cmd::ProjectLoadingSessionClose{}), handle.id);
  co_return co_await send_command(handle.sender, std::move(c));
}

// Leaves the session in the store with the status Error and the text, instead of closing it as a
// success does.
asio::awaitable<EmptyResult> fail_loading_session(LoadingSessionHandle handle, std::string error) {
  auto c = session_command(
      store::CommandKind(cmd::ProjectLoadingSessionStatusUpdate{store::ProjectLoadingSessionStatus::Error{std::move(error)}}),
      handle.id);
  co_return co_await send_command(handle.sender, std::move(c));
}

// ---- the actor --------------------------------------------------------------------------------

// A take that `save_new_take` wrote into its project's file while the store did not hold it yet
// (its creation was still on its way to the store).
struct PendingTake {
  // Where the take is put back at each save; when the scene has left the store's project, the
  // entry is dropped.
  std::string scene_id;
  store::Take take;
  // Written together with the take, so that the file does not hold the take without the media that
  // came with it.
  std::vector<store::Media> medias;
};

// State of the one loop. It lives in the frame of run_project_actor, and the request handlers
// borrow it by reference; since they run one after the other, `pending_takes` needs no lock, while
// `open` does because handles read it too.
struct Actor {
  runtime::CommandSender commands;
  // The actor's own way into its queue, used by the auto-save. As long as the actor holds it, the
  // queue does not close merely because the handles are gone; the loop ends through the stop token
  // or a closed store broadcast.
  async::Sender<ProjectActorRequest> self;
  store::StoreManagerHandle store;
  runtime::StoreView view;
  std::shared_ptr<OpenProjects> open;
  task::TaskActorHandle task;
  player::PlayerActorHandle player;
  playback::PlaybackActorHandle playback;
  ProjectActorOptions options;
  // Per open project, the new takes that every save adds to the store's copy until the store
  // holds them: a save that reads the store before a take's creation reaches it must not write
  // the project file again without that take. The entries go when their project is let go.
  std::unordered_map<std::string, std::vector<PendingTake>> pending_takes;
};

// Name for a new project's folder, from the local time. The clock part is written with hyphens,
// 09:03:07 as "09-03-07", because a colon is not allowed in file names on every platform. The
// result has 19 characters, well within the buffer.
std::string local_time_name() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M-%S", &tm);
  return buf;
}

asio::awaitable<std::expected<fs::path, ContextError>> project_folder_path(const Actor& a, bool create) {
  auto name = a.options.folders.dated_name();
  // spawn_project_actor fills in `paths` before the loop starts, so it can be dereferenced here.
  // The copy is consumed by the call.
  auto paths = *a.options.paths;
  co_return co_await path::project_folder_path(std::move(paths), std::move(name), create);
}

asio::awaitable<std::expected<store::Project, ContextError>> store_project(const Actor& a, const std::string& id) {
  // The pointer found below is valid only under this guard, hence the copy: the caller can spend
  // time writing the snapshot to disk without keeping the store locked.
  auto guard = co_await a.view.store->read();
  const store::Project* p = store::root_get_project(guard->root, id);
  if (!p) co_return std::unexpected(ContextError::of("Project not found: " + id));
  store::Project copy = *p;
  co_return copy;
}

bool project_holds_take(const store::Project& project, const std::string& take_id) {
  // Searches all scenes rather than the one the take was made for, so a take that has been moved
  // to another scene still counts as held.
  for (const auto& [scene_id, scene] : project.scenes) {
    if (scene.takes.contains(take_id)) return true;
  }
  return false;
}

// Adds to the store's copy of a project the new takes (and their media) that the store does not
// hold yet. A take the store holds leaves the list: from then on the store's copy is written, so
// that a take the user removes later is removed from the file too. A take whose scene the store
// no longer holds went with its scene.
void add_pending_takes(Actor& a, store::Project& project) {
  auto found = a.pending_takes.find(project.id);
  if (found == a.pending_takes.end()) return;
  // The predicate does the work as well: returning true takes the entry off the list, returning
  // false keeps it after its take has been merged into this save's copy.
  std::erase_if(found->second, [&](const PendingTake& pending) {
    if (project_holds_take(project, pending.take.id)) return true;
    auto scene = project.scenes.find(pending.scene_id);
    if (scene == project.scenes.end()) {
      ::ostrel::log::debug(kTarget, "Take {} left unsaved: its scene {} is gone", pending.take.id, pending.scene_id);
      return true;
    }
    // try_emplace leaves existing entries alone, so a medium the store already knows is written as
    // the store has it, not as it was when the take was recorded.
    scene->second.takes.try_emplace(pending.take.id, pending.take);
    for (const auto& media : pending.medias) project.medias.try_emplace(media.id, media);
    return false;
  });
  // Emptied lists are removed, so that the quick exit of drop_pending_takes_created applies again.
  if (found->second.empty()) a.pending_takes.erase(found);
}

// A take whose creation the store has broadcast is the store's from then on.
void drop_pending_takes_created(Actor& a, const store::GenericPatch& patch) {
  // Runs for each patch that arrives, so the usual case of nothing pending is settled first.
  if (a.pending_takes.empty()) return;
  const auto* scene = patch.kind.get_if<store::ScenePatch>();
  if (!scene) return;
  const std::string* project_id = store::project_id_of_scope(patch.scope);
  if (!project_id) return;
  auto found = a.pending_takes.find(*project_id);
  if (found == a.pending_takes.end()) return;
  // A take can arrive in two ways: as a single insertion (`takes_minsert`) or within a full
  // replacement of the scene's takes. Either one shows that the store has it, and later saves can
  // rely on the store's copy.
  std::erase_if(found->second, [&](const PendingTake& pending) {
    return scene->takes_minsert.contains(pending.take.id) || (scene->takes && scene->takes->contains(pending.take.id));
  });
  if (found->second.empty()) a.pending_takes.erase(found);
}

// Declared ahead because releasing a project saves it first.
asio::awaitable<EmptyResult> save_open_project(Actor& a, const std::string& id);

// Writes what the store holds of an open project into its database before the project is let
// go. A project the store does not hold has no unsaved changes.
asio::awaitable<EmptyResult> save_before_release(Actor& a, const std::string& id) {
  bool held = false;
  {
    // The guard ends with this block, since save_open_project reads the store itself.
    auto guard = co_await a.view.store->read();
    held = store::root_get_project(guard->root, id) != nullptr;
  }
  if (!held) co_return EmptyResult{};
  co_return co_await save_open_project(a, id);
}

// Registers the bundle under the project's id and hands the project to the store. A project of
// the same id open from another folder (the bundle was copied) is replaced; its unsaved changes
// go into its own database first, and when they cannot, the open fails and it stays open.
asio::awaitable<MetadataResult> register_project(Actor& a, ProjectBundle bundle, store::Project project,
                                                 fs::path folder) {
  // Put together first: the project and the bundle are both moved away before the answer is
  // returned.
  ProjectMetadata meta{project.id, std::move(folder), project.name, bundle.medias_path};
  bool replaces = false;
  {
    // The read turn has to end before the save below, which asks for the write turn of the same
    // table and would otherwise wait for this very coroutine.
    auto table = co_await a.open->read();
    replaces = table->contains(project.id);
  }
  if (replaces) {
    ::ostrel::log::info(kTarget, "Project {} is open from another folder, saving it before it is replaced", project.id);
    // Must come before the table entry is replaced: save_open_project looks the bundle up by id,
    // and after the replacement it would write the old project's contents into the new bundle's
    // file.
    if (auto saved = co_await save_before_release(a, project.id); !saved) {
      co_return std::unexpected(saved.error().context("Failed to save the open project of the same id"));
    }
  }
  {
    auto table = co_await a.open->write();
    table->insert_or_assign(project.id, std::move(bundle));
    // The takes pending for a replaced bundle belong to its file, not to this one.
    a.pending_takes.erase(project.id);
  }
  // Sent after the bundle is in the table, so that the updates the store broadcasts for this
  // project find its handle in mark_dirty, which can only warn about an unknown one.
  GenericCommand c{store::CommandKind(cmd::ProjectCreate{std::move(project)}), {}, {}, {}, {}};
  auto sent = co_await send_command(a.commands, std::move(c));
  if (!sent) co_return std::unexpected(sent.error());
  co_return meta;
}

// ---- create -----------------------------------------------------------------------------------

asio::awaitable<MetadataResult> create_project(Actor& a, std::optional<std::string> template_) {
  ::ostrel::log::info(kTarget, "Creating new project from template {}", option_debug(template_));
  // Comes before the folder is made: an unknown template name fails without leaving anything on
  // disk. No template means "empty".
  auto project = project_from_template(template_.value_or("empty"));
  if (!project) co_return std::unexpected(project.error());
  auto folder = co_await project_folder_path(a, true);
  if (!folder) co_return std::unexpected(folder.error());
  auto bundle = co_await create_project_bundle(*folder);
  if (!bundle) co_return std::unexpected(bundle.error().as_error());
  // The file is complete before the project is registered, so the store and the table never hear
  // of a new project whose first save failed.
  auto saved = co_await save_project_to_bundle(*bundle, *project);
  if (!saved) co_return std::unexpected(saved.error());
  co_return co_await register_project(a, std::move(*bundle), std::move(*project), *folder);
}

// ---- open -------------------------------------------------------------------------------------

asio::awaitable<MetadataResult> open_project_from_path(Actor& a, fs::path path,
                                                       std::optional<std::optional<std::string>> template_) {
  ::ostrel::log::info(kTarget, "Opening project from path: {}", path.string());
  // Both levels of `template_` matter. Outer empty: open only, never create. Outer set and inner
  // empty: create from "empty" when the folder holds no project. Both set: create from the named
  // template.
  fs::path folder;
  std::error_code ec;
  // Follows links, unlike the checks on the bundle's own files, so a link to a project folder is
  // accepted as a folder.
  auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    if (!template_) co_return std::unexpected(ContextError::of("Project does not exist in path: " + path.string()));
    folder = path;
  } else if (fs::is_directory(st)) {
    folder = path;
  } else {
    // A file chosen by the user stands for its folder: "/p/Demo.otprojbundle/project.otproj" opens
    // "/p/Demo.otprojbundle". Only the extension is tested here; the database itself is later
    // looked for under its fixed name.
    if (path.extension() != ".otproj") {
      co_return std::unexpected(
          ContextError::of("Project path must be a directory or a file with the .otproj extension"));
    }
    // A bare file name such as "project.otproj" has no folder part to open, and is refused instead
    // of being taken as relative to the working directory.
    if (!path.has_parent_path()) co_return std::unexpected(ContextError::of("Project path must be a directory"));
    folder = path.parent_path();
  }
  ::ostrel::log::info(kTarget, "Actualized project path to: {}", folder.string());

  // Already open: focus it. Entries whose folder vanished (moved or deleted while open) cannot
  // be compared and are passed over, so that they do not make every later open fail.
  {
    // Held through the whole comparison, including the query on a match, so that `bundle` cannot
    // be erased while it is in use.
    auto table = co_await a.open->read();
    if (!table->empty()) {
      // Both sides are resolved, so that the same folder reached through a link or another
      // spelling is recognised and not opened twice.
      fs::path wanted = fs::canonical(folder, ec);
      if (ec) co_return std::unexpected(ContextError{"Failed to resolve project path " + folder.string(), {ec.message()}});
      for (const auto& [id, bundle] : *table) {
        fs::path have = fs::canonical(bundle.root_path, ec);
        if (ec) {
          ::ostrel::log::warn(kTarget, "Open project {} has no folder at {} any more: {}", id,
                              bundle.root_path.string(), ec.message());
          continue;
        }
        if (have != wanted) continue;
        ::ostrel::log::warn(kTarget, "Requested to open project that is already open, focusing it instead");
        // The project is already in the store, so it is brought to the front and neither loaded
        // nor created again; unsaved changes stay as they are.
        auto focus = project_command(store::CommandKind(cmd::ProjectFocus{}), id);
        auto sent = co_await send_command(a.commands, std::move(focus));
        if (!sent) co_return std::unexpected(sent.error());
        auto tx = co_await sqlite_manager::acquire_connection(bundle.database);
        if (!tx) co_return std::unexpected(ContextError::of(tx.error().message));
        // The name comes from the open bundle's database, so it is the one last saved.
        auto stmt = tx->connection().prepare("SELECT name FROM projects");
        if (!stmt) co_return std::unexpected(ContextError::of(stmt.error().message));
        sqlite_manager::StatementReset rewind(**stmt);
        auto row = (*stmt)->step();
        if (!row) co_return std::unexpected(ContextError::of(row.error().message));
        // `step` has two ways to disappoint: an error, handled above, and success without a row,
        // which here means an empty projects table.
        if (!*row) co_return std::unexpected(ContextError::of("Project database holds no project"));
        int column = (*stmt)->column_index("name");
        if (column < 0 || (*stmt)->column_type(column) != SQLITE_TEXT) {
          co_return std::unexpected(ContextError::of("Project name is not text"));
        }
        // Carries the folder as it was requested, not the spelling under which the project was
        // first opened.
        co_return ProjectMetadata{id, folder, (*stmt)->column_text(column), bundle.medias_path};
      }
    }
  }

  auto opened = co_await open_project_bundle(folder);
  if (opened) {
    auto project = co_await load_project_from_bundle(*opened);
    if (!project) co_return std::unexpected(project.error());
    co_return co_await register_project(a, std::move(*opened), std::move(*project), folder);
  }
  // Only a folder without a project may go on to the creation below. A malformed bundle stops
  // here, so that damaged data is not covered by a new project.
  if (opened.error().kind != OpenProjectBundleError::Kind::ProjectNotFound) {
    co_return std::unexpected(opened.error().as_error());
  }
  // A folder without a project database: only a request that asks for a new project writes
  // anything into it.
  if (!template_) co_return std::unexpected(ContextError::of("Project does not exist in path: " + folder.string()));
  auto created = co_await create_project_bundle(folder);
  if (!created) co_return std::unexpected(created.error().as_error());
  ::ostrel::log::info(kTarget, "Project did not exist, creating new project from template: {}",
                      option_debug(*template_));
  auto project = project_from_template(template_->value_or("empty"));
  if (!project) co_return std::unexpected(project.error());
  // As in create_project, the new project reaches its file before it is registered.
  auto saved = co_await save_project_to_bundle(*created, *project);
  if (!saved) co_return std::unexpected(saved.error());
  co_return co_await register_project(a, std::move(*created), std::move(*project), folder);
}

// ---- save and close ---------------------------------------------------------------------------

// Every save reads the store while it holds the write turn of `open_projects`, so that saves
// write the project file in the order in which they read the store: a save never overwrites a
// newer snapshot with an older one.
asio::awaitable<EmptyResult> save_open_project(Actor& a, const std::string& id) {
  ::ostrel::log::info(kTarget, "Saving project... ({})", id);
  // Kept until the file is written. It also keeps `it` valid: nobody can erase or replace the
  // bundle while its database is being written.
  auto table = co_await a.open->write();
  auto project = co_await store_project(a, id);
  if (!project) co_return std::unexpected(project.error());
  auto it = table->find(id);
  if (it == table->end()) co_return std::unexpected(ContextError::of("Project handle not found for project: " + id));
  // Changes this snapshot alone; the store gets the takes through their own creation commands.
  add_pending_takes(a, *project);
  // Clears the dirty flag. A change broadcast while the save runs is still waiting in the update
  // channel and sets the flag again when the loop reaches it, so the worst case is one save more
  // than needed, not a lost change.
  auto saved = co_await save_project_to_bundle(it->second, *project);
  if (!saved) co_return std::unexpected(saved.error());
  ::ostrel::log::info(kTarget, "Project saved. ({})", id);
  co_return EmptyResult{};
}

// The new take stays pending (added to every later save) until the store holds it; when the store
// holds it already, the store's copy is the one written.
asio::awaitable<EmptyResult> save_new_take(Actor& a, request::SaveNewTake& r) {
  ::ostrel::log::info(kTarget, "Saving project... ({})", r.project_id);
  // Same order as in save_open_project: write turn first, then the store. The take is put on the
  // pending list only after the project, its scene and its bundle have been found, so a refused
  // request leaves no entry behind.
  auto table = co_await a.open->write();
  auto project = co_await store_project(a, r.project_id);
  if (!project) co_return std::unexpected(project.error());
  if (!project->scenes.contains(r.scene_id)) {
    co_return std::unexpected(ContextError::of("Scene not found: " + r.scene_id));
  }
  auto it = table->find(r.project_id);
  if (it == table->end()) {
    co_return std::unexpected(ContextError::of("Project handle not found for project: " + r.project_id));
  }
  if (!project_holds_take(*project, r.take.id)) {
    auto& pending = a.pending_takes[r.project_id];
    // Asking again for the same take replaces the earlier entry, so one take is never pending
    // twice.
    std::erase_if(pending, [&](const PendingTake& p) { return p.take.id == r.take.id; });
    pending.push_back(PendingTake{r.scene_id, r.take, r.medias});
  }
  // Merges the take just added along with older pending ones. Should the save fail, the entry
  // stays on the list and any later save of the project brings the take along.
  add_pending_takes(a, *project);
  auto saved = co_await save_project_to_bundle(it->second, *project);
  if (!saved) co_return std::unexpected(saved.error());
  ::ostrel::log::info(kTarget, "Project saved. ({})", r.project_id);
  co_return EmptyResult{};
}

// Tells the store that the project is no longer closing, after a close or delete that failed.
asio::awaitable<void> clear_closing(Actor& a, const std::string& id) {
  // A failure here is logged and goes no further, because the caller already has an error of its
  // own to answer with.
  auto c = project_command(store::CommandKind(cmd::ProjectClosingUpdate{false}), id);
  auto sent = co_await send_command(a.commands, std::move(c));
  if (!sent) ::ostrel::log::error(kTarget, "Failed to clear the closing state of project {}: {}", id, sent.error().text());
}

// The sessions and tasks of a project live in these three actors; an actor that is not built
// holds none, so there is nothing to end in it.
template <class Handle, class Request>
asio::awaitable<EmptyResult> notify_actor(const Handle& handle, Request request) {
  if (!handle.available()) co_return EmptyResult{};
  // Success means that the request was queued; nothing here waits until the session has really
  // ended.
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  co_return EmptyResult{};
}

asio::awaitable<EmptyResult> close_project_inner(Actor& a, const std::string& id) {
  ::ostrel::log::info(kTarget, "Closing project... ({})", id);
  // The order is the point of this method: announce the closing, save, drop the bundle, close in
  // the store, then end the project's tasks and sessions. Until the save has succeeded the project
  // can still stay open, so a failed save takes the announcement back and leaves the bundle in the
  // table.
  auto closing = project_command(store::CommandKind(cmd::ProjectClosingUpdate{true}), id);
  if (auto sent = co_await send_command(a.commands, std::move(closing)); !sent) co_return sent;
  if (auto saved = co_await save_open_project(a, id); !saved) {
    co_await clear_closing(a, id);
    co_return saved;
  }
  // Held until the close is finished. Readers of the table, such as project_medias_path, wait
  // meanwhile and then find the project gone.
  auto table = co_await a.open->write();
  // Drops the bundle and with it the table's hold on the database, which rename_project relies on
  // before it moves the folder.
  if (table->erase(id) == 0) co_return std::unexpected(ContextError::of("Project handle not found for project: " + id));
  a.pending_takes.erase(id);
  auto close = project_command(store::CommandKind(cmd::ProjectClose{}), id);
  if (auto sent = co_await send_command(a.commands, std::move(close)); !sent) co_return sent;
  ::ostrel::log::info(kTarget, "Notifying actors about project close...");
  // The cancellation goes through the task actor's request queue.
  if (a.task.requests.available()) {
    // Unlike the player and playback notices, the cancellation is answered, and the close waits
    // for that answer. The tag pair ("project", id) selects the tasks to cancel.
    auto [reply, answer] = async::Oneshot<std::expected<void, ActorError>>();
    task::TaskActorRequest cancel{task::request::CancelTasksWithTags{{{"project", id}}, std::move(reply)}};
    if (auto sent = co_await a.task.requests.send(std::move(cancel)); !sent) {
      co_return std::unexpected(ContextError::of(sent.error().message));
    }
    auto cancelled = co_await answer.recv();
    // Two layers: the outer one is missing when the task actor dropped the reply slot, the inner
    // one is the error it answered with.
    if (!cancelled) co_return std::unexpected(ContextError::of("Task actor dropped the cancellation"));
    if (!*cancelled) co_return std::unexpected(ContextError::of(cancelled->error().message));
  }
  player::PlayerActorRequest player_teardown{player::request::TeardownProjectSession{id}};
  if (auto r = co_await notify_actor(a.player, std::move(player_teardown)); !r) co_return r;
  playback::PlaybackActorRequest playback_teardown{playback::request::TeardownProjectSession{id}};
  if (auto r = co_await notify_actor(a.playback, std::move(playback_teardown)); !r) co_return r;
  co_return EmptyResult{};
}

// ---- rename -----------------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> id_of_folder(Actor& a, const fs::path& folder) {
  auto table = co_await a.open->read();
  for (const auto& [id, bundle] : *table) {
    if (bundle.root_path == folder) co_return id;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<fs::path, ContextError>> folder_of_id(Actor& a, const std::string& id) {
  // Knows open projects only; a closed one has to be named by its path.
  auto table = co_await a.open->read();
  auto it = table->find(id);
  if (it == table->end()) co_return std::unexpected(ContextError::of("Project with id " + id + " not found"));
  co_return it->second.root_path;
}

std::string_view tool_name(store::ActiveProjectTool t) {
  switch (t) {
    case store::ActiveProjectTool::Script: return "Script";
    case store::ActiveProjectTool::Record: return "Record";
    case store::ActiveProjectTool::Edit: return "Edit";
  }
  return "Edit";
}

asio::awaitable<MetadataResult> rename_project(Actor& a, RenameProjectParams params) {
  ::ostrel::log::info(kTarget,
                      "Requested project rename: RenameProjectParams {{ project_path: {}, project_id: {}, new_name: \"{}\" }}",
                      params.project_path ? "Some(\"" + params.project_path->string() + "\")" : std::string("None"),
                      option_debug(params.project_id), params.new_name);
  // Renames in four steps: close the project if its id is known, move the folder, write the new
  // name into the database at the new place, and open it again. A given path decides the folder,
  // and a given id decides which project is closed; each is looked up from the other when absent.
  fs::path folder;
  std::optional<std::string> id;
  if (params.project_path) {
    folder = *params.project_path;
    id = params.project_id ? params.project_id : co_await id_of_folder(a, folder);
  } else if (params.project_id) {
    auto found = co_await folder_of_id(a, *params.project_id);
    if (!found) co_return std::unexpected(found.error());
    folder = *found;
    id = params.project_id;
  } else {
    co_return std::unexpected(ContextError::of("Either project path or project id must be provided"));
  }
  // Checked before the project is closed, so a refused path leaves it open and untouched.
  auto checked = checked_bundle_path(folder);
  if (!checked) co_return std::unexpected(checked.error());

  // Remembered now because the close takes the project out of the store; it is selected again
  // after the reopening. It stays empty for a project the store does not hold.
  std::optional<store::ActiveProjectTool> tool;
  if (id) {
    {
      auto guard = co_await a.view.store->read();
      if (const auto* p = store::root_get_project(guard->root, *id)) tool = p->active_tool;
    }
    ::ostrel::log::info(kTarget, "Closing project before renaming it ({})", option_debug(params.project_id));
    // A project still registered must not have its folder moved under its open database.
    if (auto closed = co_await close_project_inner(a, *id); !closed) {
      ::ostrel::log::error(kTarget, "Failed to close project before renaming it: {}", closed.error().message);
      co_return std::unexpected(closed.error().context("Failed to close project before renaming it"));
    }
  }
  fs::path source = *checked;
  if (!source.has_parent_path()) co_return std::unexpected(ContextError::of("Project path must be a directory"));
  fs::path parent = source.parent_path();
  // Only the folder's name is sanitised. The project itself gets `new_name` exactly as given,
  // further down.
  std::string new_name = folders::sanitize_file_name(params.new_name);
  // Asks for a free name without creating the folder, since the move itself brings the folder
  // there.
  auto target = co_await path::unique_project_path(std::move(parent), std::move(new_name), false);
  if (!target) co_return std::unexpected(target.error());
  ::ostrel::log::info(kTarget, "Renaming project from {} to {}", source.string(), target->string());

  bool moved = false;
  std::string last_error;
  // Up to five attempts with a second between them, so a folder that stays busy costs about four
  // seconds of waiting. There is no wait after the fifth.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // Runs on a background thread, so that a slow disk does not hold up the executor; it therefore
    // owns copies of both paths.
    auto rename = [from = source, to = *target]() -> std::optional<std::string> {
      std::error_code ec;
      fs::rename(from, to, ec);
      if (ec) return ec.message();
      return std::nullopt;
    };
    auto outcome = co_await async::spawn_blocking(std::move(rename));
    // An empty `outcome` means that the background task itself broke down; this counts as a failed
    // attempt like any other. Otherwise the inner optional is the error text, or empty on success.
    std::optional<std::string> failure = outcome ? *outcome : std::optional<std::string>("background task failed");
    if (!failure) {
      moved = true;
      break;
    }
    last_error = *failure;
    if (attempt < 5) {
      ::ostrel::log::warn(kTarget, "Project rename attempt {} failed: Some({}). Retrying in 1s...", attempt, *failure);
      async::Clock clock = a.options.clock;
      co_await async::sleep_for(std::move(clock), std::chrono::seconds(1));
    } else {
      ::ostrel::log::error(kTarget, "Project rename attempt {} failed: Some({})", attempt, *failure);
    }
  }
  // A move that failed for good is not fatal: the project keeps its old folder and still gets the
  // new name in its database.
  if (moved) {
    folder = *target;
  } else {
    ::ostrel::log::error(kTarget,
                         "Failed to rename project folder: {}. Keeping original project path and only renaming project "
                         "metadata.",
                         last_error);
    folder = source;
  }

  ::ostrel::log::info(kTarget, "Renaming project in project handle...");
  std::string renamed_id;
  {
    // Opened in a block of its own, so that this handle is gone before the project is opened again
    // through the usual way.
    auto bundle = co_await open_project_bundle(folder);
    if (!bundle) co_return std::unexpected(bundle.error().as_error());
    auto project = co_await load_project_from_bundle(*bundle);
    if (!project) co_return std::unexpected(project.error());
    project->name = params.new_name;
    auto saved = co_await save_project_to_bundle(*bundle, *project);
    if (!saved) co_return std::unexpected(saved.error());
    // Taken from the database because the caller may have given only a path, in which case no id
    // is known so far.
    renamed_id = project->id;
  }
  // Empty at the outer level: the reopening may not create a project if the folder holds none.
  std::optional<std::optional<std::string>> no_template;
  auto reopened = co_await open_project_from_path(a, folder, std::move(no_template));
  if (!reopened) co_return reopened;
  ::ostrel::log::info(kTarget, "Restoring active tool...");
  if (tool) {
    ::ostrel::log::debug(kTarget, "Active tool {}", tool_name(*tool));
    auto select = project_command(store::CommandKind(cmd::SelectActiveProjectTool{*tool}), renamed_id);
    if (auto sent = co_await send_command(a.commands, std::move(select)); !sent) co_return std::unexpected(sent.error());
  }
  co_return reopened;
}

// ---- duplicate --------------------------------------------------------------------------------

asio::awaitable<MetadataResult> duplicate_project(Actor& a, std::optional<fs::path> path, std::optional<std::string> id) {
  // As in the rename, a given path wins; an id alone works only for an open project.
  fs::path source;
  if (path) {
    source = *path;
  } else if (!id) {
    co_return std::unexpected(ContextError::of("Either project path or project id must be provided"));
  } else {
    auto found = co_await folder_of_id(a, *id);
    if (!found) co_return std::unexpected(found.error());
    source = *found;
  }
  ::ostrel::log::info(kTarget, "Duplicating project from path: {}", source.string());
  // A folder or link is checked before anything opens a database through it; any other path
  // fails in the open below as holding no project.
  std::error_code ec;
  // An error leaves a type that is neither a directory nor a link, so such a path goes on to the
  // open below and fails there.
  const auto kind = fs::symlink_status(source, ec).type();
  if (kind == fs::file_type::directory || kind == fs::file_type::symlink) {
    auto checked = checked_bundle_path(source);
    if (!checked) co_return std::unexpected(checked.error());
  }
  auto opened = co_await open_project_bundle(source);
  if (!opened) co_return std::unexpected(opened.error().as_error());
  // The copy is made from what the database holds; changes that the store has not saved yet are
  // not part of it.
  auto loaded = co_await load_project_from_bundle(*opened);
  if (!loaded) co_return std::unexpected(loaded.error());
  store::Project copy = *loaded;
  // A fresh id keeps the copy apart from its original. With the old id, register_project would
  // treat the copy as the same project opened from another folder and replace the original.
  copy.id = store::new_uuid_v4();
  copy.name = "Copy of " + loaded->name;
  auto folder = co_await project_folder_path(a, true);
  if (!folder) co_return std::unexpected(folder.error());
  ::ostrel::log::info(kTarget, "Duplicating project {} to path: {}", source.string(), folder->string());
  auto bundle = co_await create_project_bundle(*folder);
  if (!bundle) co_return std::unexpected(bundle.error().as_error());
  auto saved = co_await save_project_to_bundle(*bundle, copy);
  if (!saved) co_return std::unexpected(saved.error());
  ::ostrel::log::info(kTarget, "Copying medias to duplicate project...");
  // Read from the source's medias folder. The new database already refers to the media; the files
  // follow one at a time, and the first failure ends the duplication.
  fs::directory_iterator it(opened->medias_path, ec);
  if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return std::unexpected(ContextError::of(ec.message()));
    std::error_code kind_error;
    // Links are not followed: only regular files of the bundle itself are copied.
    if (!it->is_regular_file(kind_error) || it->is_symlink(kind_error)) continue;
    fs::path from = it->path();
    if (!from.has_filename()) {
      ::ostrel::log::warn(kTarget, "Media has no name: {}", from.string());
      continue;
    }
    fs::path to = bundle->medias_path / from.filename();
    ::ostrel::log::info(kTarget, "Copying media: {} -> {}", from.string(), to.string());
    auto copy_file = [from, to]() -> std::optional<std::string> {
      std::error_code e;
      // Without options, copy_file fails on an existing target instead of overwriting it.
      fs::copy_file(from, to, e);
      if (e) return e.message();
      return std::nullopt;
    };
    auto copied = co_await async::spawn_blocking(std::move(copy_file));
    if (!copied) co_return std::unexpected(ContextError::of("background task failed"));
    if (*copied) co_return std::unexpected(ContextError::of(**copied));
  }
  // A failed step may turn the iterator into the end one and leave the loop before the test inside
  // it runs, so the error is looked at once more. Otherwise a half-read folder would pass for a
  // complete copy.
  if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  // Registered last, so the store and the table learn of the copy only when its database and its
  // media files are all in place.
  co_return co_await register_project(a, std::move(*bundle), std::move(copy), *folder);
}

// ---- delete -----------------------------------------------------------------------------------

// A page-supplied path may name only a bundle in a projects folder or an open project's folder.
asio::awaitable<std::expected<fs::path, ContextError>> deletable_bundle(Actor& a, const fs::path& path) {
  // From here on the resolved path is compared and returned, never the one that came in, so links
  // cannot make a folder seem to lie elsewhere.
  auto checked = checked_bundle_path(path);
  if (!checked) co_return checked;
  std::vector<fs::path> places;
  auto paths = *a.options.paths;
  auto resolver = paths;
  auto chosen = co_await path::projects_directory(std::move(resolver));
  // Either place may be unavailable and is then passed over; with neither, only the folder of an
  // open project can still be deleted.
  if (chosen) places.push_back(*chosen);
  if (auto dir = paths.default_dir()) places.push_back(*dir);
  std::error_code ec;
  for (const auto& place : places) {
    fs::path base = fs::canonical(place, ec);
    if (ec) continue;
    // Both paths are resolved, so comparing text is enough. With the base "/p",
    // "/p/x.otprojbundle" gives "x.otprojbundle" and is accepted, while "/q/x.otprojbundle" gives
    // "../q/x.otprojbundle" and is not.
    auto rel = checked->lexically_relative(base);
    if (!rel.empty() && *rel.begin() != "..") co_return checked;
  }
  {
    auto table = co_await a.open->read();
    for (const auto& [id, bundle] : *table) {
      // The resolved path is compared before `ec` is read; a vanished folder yields an empty path,
      // which does not match.
      if (fs::canonical(bundle.root_path, ec) == *checked && !ec) co_return checked;
    }
  }
  co_return std::unexpected(
      ContextError::of("Refusing to act on " + path.string() + ": it lies outside the projects folder"));
}

asio::awaitable<EmptyResult> delete_project_inner(Actor& a, std::optional<std::string> id, std::optional<fs::path> path,
                                                  std::optional<std::string>& closing_sent) {
  // A given path wins over the id. `closing_sent` tells the caller which project has been
  // announced as closing, so that a failure after that point can be taken back.
  fs::path folder;
  if (path) {
    folder = *path;
  } else if (id) {
    auto found = co_await folder_of_id(a, *id);
    if (!found) co_return std::unexpected(found.error());
    folder = *found;
  } else {
    co_return std::unexpected(ContextError::of("Either project path or project id must be provided"));
  }
  auto checked = co_await deletable_bundle(a, folder);
  if (!checked) co_return std::unexpected(checked.error());
  ::ostrel::log::info(kTarget, "Deleting project from path: {}", checked->string());
  std::string project_id;
  {
    // Opened to learn the project's id, and closed again at the end of the block, before the files
    // are removed.
    auto bundle = co_await open_project_bundle(*checked);
    if (!bundle) {
      if (bundle.error().kind == OpenProjectBundleError::Kind::ProjectNotFound) {
        co_return std::unexpected(
            ContextError::of("unable to delete project, project not found in path: " + checked->string()));
      }
      co_return std::unexpected(bundle.error().as_error());
    }
    auto project = co_await load_project_from_bundle(*bundle);
    // The project has to be readable before anything is deleted: a bundle whose database cannot be
    // loaded stays on disk.
    if (!project) co_return std::unexpected(project.error());
    project_id = project->id;
  }
  // The closing state goes to the project that is actually deleted, the one of the database,
  // and only when it is open from this very folder: a copy of a bundle carries the id of its
  // original, and deleting the copy leaves the original open.
  bool open_here = false;
  {
    auto table = co_await a.open->read();
    if (auto it = table->find(project_id); it != table->end()) {
      std::error_code resolve_error;
      const fs::path open_folder = fs::canonical(it->second.root_path, resolve_error);
      open_here = !resolve_error && open_folder == *checked;
    }
  }
  if (open_here) {
    auto closing = project_command(store::CommandKind(cmd::ProjectClosingUpdate{true}), project_id);
    if (auto sent = co_await send_command(a.commands, std::move(closing)); !sent) co_return sent;
    // Set after the command went out and before the steps that can fail, so each later error
    // return leaves the id for clear_closing.
    closing_sent = project_id;
    // Saved before it is closed: when the folder cannot be removed, nothing is lost.
    if (auto saved = co_await save_before_release(a, project_id); !saved) co_return saved;
    // Taken after the save, which needs the write turn itself, and given back at the end of this
    // block, before the slow removal of the files.
    auto table = co_await a.open->write();
    a.pending_takes.erase(project_id);
    if (table->erase(project_id) > 0) {
      auto close = project_command(store::CommandKind(cmd::ProjectClose{}), project_id);
      if (auto sent = co_await send_command(a.commands, std::move(close)); !sent) co_return sent;
    }
  }
  ::ostrel::log::info(kTarget, "Deleting project files...");
  // Runs on a background thread with its own copy of the checked path. By now the table no longer
  // holds a bundle for this folder.
  auto remove = [folder = *checked]() -> std::optional<std::string> {
    std::error_code ec;
    // remove_all removes links themselves and never follows them.
    fs::remove_all(folder, ec);
    if (ec) return ec.message();
    return std::nullopt;
  };
  auto removed = co_await async::spawn_blocking(std::move(remove));
  if (!removed) co_return std::unexpected(ContextError::of("background task failed"));
  if (*removed) co_return std::unexpected(ContextError::of(**removed));
  // The files are gone, so there is no open project left to return to: from here on a failure must
  // not clear the closing state.
  closing_sent.reset();
  auto del = project_command(store::CommandKind(cmd::ProjectDelete{}), project_id);
  co_return co_await send_command(a.commands, std::move(del));
}

asio::awaitable<EmptyResult> delete_medias_inner(Actor& a, const std::string& id) {
  // Works for open projects only. It removes files and sends no command, so what the project
  // records about its media stays as it is.
  fs::path medias;
  {
    auto table = co_await a.open->read();
    auto it = table->find(id);
    if (it == table->end()) co_return std::unexpected(ContextError::of("Project handle not found for project: " + id));
    // Even a path from the actor's own table is checked again, since the folder may have been
    // replaced on disk after it was opened.
    auto checked = checked_bundle_path(it->second.root_path);
    if (!checked) co_return std::unexpected(checked.error());
    medias = *checked / kMediasFolderName;
  }
  ::ostrel::log::info(kTarget, "Deleting project medias from path: {}", medias.string());
  // The medias folder must be a real directory: iterating over a link would delete the files of
  // whatever folder it points at.
  auto st = fs::symlink_status(medias);
  if (st.type() != fs::file_type::directory) {
    co_return std::unexpected(ContextError::of("Refusing to act on " + medias.string() + ": it is not a directory"));
  }
  std::error_code ec;
  fs::directory_iterator it(medias, ec);
  if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return std::unexpected(ContextError::of(ec.message()));
    ::ostrel::log::info(kTarget, "Deleting media: {}", it->path().string());
    std::error_code kind_error;
    // A link is removed as a link; what it points at is left alone. Folders stay.
    auto type = it->symlink_status(kind_error).type();
    if (type != fs::file_type::regular && type != fs::file_type::symlink) continue;
    fs::remove(it->path(), ec);
    if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  }
  // Catches a failed step that ended the loop by itself, as in duplicate_project.
  if (ec) co_return std::unexpected(ContextError::of(ec.message()));
  co_return EmptyResult{};
}

// ---- saving at the end ---------------------------------------------------------------------------

// The ids of the open projects with unsaved changes, in id order.
asio::awaitable<std::vector<std::string>> dirty_project_ids(Actor& a) {
  // Copies the ids, so that the read turn is over before the caller starts saves, which need the
  // write turn.
  std::vector<std::string> dirty;
  auto table = co_await a.open->read();
  for (const auto& [id, bundle] : *table) {
    if (bundle.dirty) dirty.push_back(id);
  }
  std::sort(dirty.begin(), dirty.end());
  co_return dirty;
}

// Every dirty project is saved, one failure does not stop the others. The storage status is
// still told, but the save does not depend on it: at the end of the application the command
// actor may already be gone.
asio::awaitable<EmptyResult> save_unsaved(Actor& a) {
  // A snapshot of the ids taken once. The statuses are sent around each save in the same order as
  // for a single save request, but their results are dropped.
  const std::vector<std::string> dirty = co_await dirty_project_ids(a);
  std::vector<std::string> failed;
  for (const auto& id : dirty) {
    (void)co_await send_project_storage_status(a.commands, id, Status::Saving);
    auto saved = co_await save_open_project(a, id);
    if (saved) {
      (void)co_await send_project_storage_status(a.commands, id, Status::Saved);
      continue;
    }
    ::ostrel::log::error(kTarget, "Failed to save project: {}", debug_form(saved.error()));
    report(saved.error(), "Failed to save project");
    (void)co_await send_project_storage_status(a.commands, id, Status::Error);
    failed.push_back(id);
  }
  if (failed.empty()) co_return EmptyResult{};
  std::string list;
  // Names all that failed: with a, b and c dirty and b and c failing, a is saved and the error
  // reads "Failed to save projects: b, c".
  for (const auto& id : failed) list += (list.empty() ? "" : ", ") + id;
  co_return std::unexpected(ContextError::of("Failed to save projects: " + list));
}

// ---- request handling -------------------------------------------------------------------------

template <class T>
EmptyResult deliver(async::OneshotSender<std::expected<T, ContextError>>& reply, std::expected<T, ContextError> value) {
  // Both the outcome and its text are taken before the value moves into the reply, as they are
  // needed afterwards if the reply cannot be delivered.
  const bool ok = value.has_value();
  std::string shown;
  if (ok) {
    // The branch is chosen at compile time, since a result without a value has nothing to print.
    if constexpr (std::is_same_v<T, ProjectMetadata>) shown = metadata_debug(*value);
    else shown = "()";
  } else {
    shown = debug_form(value.error());
  }
  // Sending fails when the asker has stopped waiting. That becomes the handler's error, so the
  // lost answer at least shows in the log.
  if (reply.send(std::move(value))) return EmptyResult{};
  if (ok) return std::unexpected(ContextError::of("Failed to send reply to project actor: " + shown));
  return std::unexpected(ContextError::of("Failed to send reply to project actor " + shown));
}

// What differs between the requests that run inside a loading session: the text shown while
// working, the context of the error report and the prefix of the failed reply. `return_error` says
// whether a failure is also returned to serve_request and logged there; among the kinds built
// below only creating sets it.
struct LoadingKind {
  std::string_view message;
  std::string_view context;
  std::string_view reply_prefix;
  bool return_error;
};

// Wraps a long operation in a loading session. On success the session is closed before the answer
// goes out; on failure the session receives the bare message, the report the full chain of causes,
// and the asker the prefixed text. If a session command cannot be sent, it returns without
// answering, and the asker gets "channel closed" once the reply slot is dropped.
asio::awaitable<EmptyResult> loading_frame(Actor& a, LoadingKind kind, MetadataReply& reply,
                                           std::function<asio::awaitable<MetadataResult>()> work) {
  std::optional<std::string> message(kind.message);
  auto session = co_await open_loading_session(a.commands, std::move(message));
  if (!session) co_return std::unexpected(session.error());
  // `work` is called only now, so the session is announced before the operation begins.
  auto result = co_await work();
  if (result) {
    if (auto closed = co_await close_loading_session(std::move(*session)); !closed) co_return closed;
    co_return deliver(reply, std::move(result));
  }
  ContextError e = result.error();
  if (auto failed = co_await fail_loading_session(std::move(*session), e.message); !failed) co_return failed;
  report(e, kind.context);
  auto delivered = deliver(reply, MetadataResult(std::unexpected(with_prefix(std::string(kind.reply_prefix), e))));
  if (!delivered) co_return delivered;
  if (kind.return_error) co_return std::unexpected(e);
  co_return EmptyResult{};
}

// Picks the handler by the request's type. The return value says whether something is left for
// serve_request to log; the asker's answer goes through the reply slot instead.
asio::awaitable<EmptyResult> handle_request(Actor& a, ProjectActorRequest request) {
  if (auto* r = std::get_if<request::Create>(&request.value)) {
    // The argument is copied out of the request, because the reply slot in the same request is
    // still needed by loading_frame. The actor is captured by reference; it outlives each request.
    auto work = [&a, t = r->template_]() { return create_project(a, t); };
    LoadingKind kind{"Creating project...", "Failed to create project", "Failed to create project: ", true};
    std::function<asio::awaitable<MetadataResult>()> job = std::move(work);
    co_return co_await loading_frame(a, kind, r->reply, std::move(job));
  }
  if (auto* r = std::get_if<request::Open>(&request.value)) {
    auto work = [&a, p = r->path, t = r->template_]() { return open_project_from_path(a, p, t); };
    LoadingKind kind{"Opening project...", "Failed to open project", "Failed to open project: ", false};
    std::function<asio::awaitable<MetadataResult>()> job = std::move(work);
    co_return co_await loading_frame(a, kind, r->reply, std::move(job));
  }
  if (auto* r = std::get_if<request::Duplicate>(&request.value)) {
    // Path and id are passed on as they came; duplicate_project refuses the case where both are
    // missing.
    auto work = [&a, p = r->project_path, i = r->project_id]() { return duplicate_project(a, p, i); };
    LoadingKind kind{"Duplicating project...", "Failed to duplicate project", "Failed to duplicate project: ", false};
    std::function<asio::awaitable<MetadataResult>()> job = std::move(work);
    co_return co_await loading_frame(a, kind, r->reply, std::move(job));
  }
  if (auto* r = std::get_if<request::Rename>(&request.value)) {
    auto work = [&a, p = r->params]() { return rename_project(a, p); };
    LoadingKind kind{"Renaming project...", "Failed to rename project", "Failed to rename project: ", false};
    std::function<asio::awaitable<MetadataResult>()> job = std::move(work);
    co_return co_await loading_frame(a, kind, r->reply, std::move(job));
  }
  if (auto* r = std::get_if<request::Close>(&request.value)) {
    auto closed = co_await close_project_inner(a, r->project_id);
    if (closed) co_return deliver(r->reply, EmptyResult{});
    report(closed.error(), "Failed to close project");
    // The asker gets the error with its prefix, while the plain one is returned for the log.
    auto delivered = deliver(r->reply, EmptyResult(std::unexpected(with_prefix("Failed to close project: ", closed.error()))));
    if (!delivered) co_return delivered;
    co_return closed;
  }
  if (auto* r = std::get_if<request::Save>(&request.value)) {
    // This request has no reply: the storage status is how its outcome becomes visible. If not
    // even Saving can be sent, the command channel is closed and the save is not tried, in
    // contrast to save_unsaved.
    if (auto s = co_await send_project_storage_status(a.commands, r->project_id, Status::Saving); !s) co_return s;
    auto saved = co_await save_open_project(a, r->project_id);
    if (saved) co_return co_await send_project_storage_status(a.commands, r->project_id, Status::Saved);
    ::ostrel::log::error(kTarget, "Failed to save project: {}", debug_form(saved.error()));
    report(saved.error(), "Failed to save project");
    // A failed save has been logged and reported by now, so telling the status counts as having
    // handled the request.
    co_return co_await send_project_storage_status(a.commands, r->project_id, Status::Error);
  }
  if (auto* r = std::get_if<request::SaveUnsaved>(&request.value)) {
    co_return deliver(r->reply, co_await save_unsaved(a));
  }
  if (auto* r = std::get_if<request::SaveNewTake>(&request.value)) {
    // Sends no storage status: the outcome goes to the asker through the reply alone.
    auto saved = co_await save_new_take(a, *r);
    if (!saved) report(saved.error(), "Failed to save project");
    co_return deliver(r->reply, std::move(saved));
  }
  if (auto* r = std::get_if<request::Delete>(&request.value)) {
    // Filled by delete_project_inner while a project is marked as closing, and still set
    // afterwards only if the deletion failed in between.
    std::optional<std::string> closing;
    auto deleted = co_await delete_project_inner(a, r->project_id, r->project_path, closing);
    if (deleted) co_return deliver(r->reply, EmptyResult{});
    // Cleared before the reply goes out, so the command to end the closing state is on its way
    // when the asker learns of the failure.
    if (closing) co_await clear_closing(a, *closing);
    report(deleted.error(), "Failed to delete project");
    co_return deliver(r->reply, EmptyResult(std::unexpected(with_prefix("Failed to delete project: ", deleted.error()))));
  }
  if (auto* r = std::get_if<request::DeleteMedias>(&request.value)) {
    auto deleted = co_await delete_medias_inner(a, r->project_id);
    if (!deleted) report(deleted.error(), "Failed to delete project medias");
    co_return deliver(r->reply, std::move(deleted));
  }
  co_return EmptyResult{};
}

// ---- dirty marking and auto-save --------------------------------------------------------------

asio::awaitable<EmptyResult> mark_dirty(Actor& a, const std::vector<store::GenericPatchRecord>& records) {
  // Works in three steps: gather the projects the patches touch, mark their bundles, then tell the
  // store. `ids` keeps the order of first appearance while `seen` filters repeats: patches for A,
  // B and A give A, B.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& record : records) {
    // Comes before the filter below, so each patch is looked at for pending takes, whether it
    // changes saved data or not.
    if (record.patch) drop_pending_takes_created(a, *record.patch);
    if (!record.patch || !patch_changes_saved_data(*record.patch)) continue;
    const std::string* id = store::project_id_of_scope(record.patch->scope);
    if (id && seen.insert(*id).second) ids.push_back(*id);
  }
  std::vector<std::string> marked;
  {
    auto table = co_await a.open->write();
    for (const auto& id : ids) {
      auto it = table->find(id);
      if (it == table->end()) {
        ::ostrel::log::warn(kTarget, "Received store update, but project handle not found for project: {}", id);
      } else if (!it->second.dirty) {
        // Only the change from clean to dirty is announced: a long run of edits sends one Dirty
        // status, and the next follows after a save has cleared the flag.
        it->second.dirty = true;
        ::ostrel::log::debug(kTarget, "Project {} has unsaved changes", id);
        marked.push_back(id);
      }
    }
  }
  // Sent after the table has been released, so that waiting for the command channel does not keep
  // others from the open projects.
  for (const auto& id : marked) {
    if (auto s = co_await send_project_storage_status(a.commands, id, Status::Dirty); !s) co_return s;
  }
  co_return EmptyResult{};
}

// Marks dirty what the updates already waiting in the broadcast changed.
asio::awaitable<void> mark_pending_updates(Actor& a, async::BroadcastReceiver<store::StoreUpdate>& updates) {
  for (;;) {
    // Takes what is already there and does not wait for more. A lag report is followed by another
    // try, while an empty or closed channel ends the loop.
    auto update = updates.try_recv();
    if (!update) {
      if (update.error().is_lagged()) {
        ::ostrel::log::warn(kTarget, "Project actor lagged store updates: {}", update.error().missed);
        continue;
      }
      co_return;
    }
    const auto* patch = update->get_if<store::StoreUpdate::Patch>();
    if (!patch) continue;
    if (auto marked = co_await mark_dirty(a, patch->records); !marked) {
      ::ostrel::log::error(kTarget, "Failed to handle store update: {}", debug_form(marked.error()));
    }
  }
}

// Queues a save of every dirty project. It never waits for room in its own queue: the actor
// that would have to make the room is this one. A save that finds the queue full is queued by
// a later tick, since the project stays dirty until it is saved.
asio::awaitable<EmptyResult> auto_save(Actor& a) {
  const std::vector<std::string> dirty = co_await dirty_project_ids(a);
  for (const auto& id : dirty) {
    // Queued as an ordinary save request rather than saved on the spot, so it takes its turn among
    // the others and sends the same status commands.
    auto sent = a.self.try_send(ProjectActorRequest{request::Save{id}});
    if (sent) continue;
    if (sent.error().kind == async::SendErrorKind::Full) {
      ::ostrel::log::debug(kTarget, "Project actor queue full, the save of {} waits for the next tick", id);
      // The remaining projects would find the queue just as full, so the rest of the list is left
      // for the next tick too.
      break;
    }
    co_return std::unexpected(ContextError::of("Failed to send request to project actor: " +
                                               std::string(sent.error().text())));
  }
  co_return EmptyResult{};
}

// The auto-save's ticks as a source of the actor's wait: with the auto-save off there is no
// interval, and the source is never ready.
class AutoSaveTicks {
 public:
  AutoSaveTicks(const async::Clock& clock, std::optional<async::Duration> period) {
    if (period) interval_.emplace(clock, *period, async::MissedTicks::Delay);
  }

  using select_output = async::TimePoint;
  std::optional<async::TimePoint> select_poll() { return interval_ ? interval_->select_poll() : std::nullopt; }
  // Watching and unwatching follow the same test, so with the auto-save off no waker is registered
  // that would have to be removed.
  void select_watch(const std::shared_ptr<async::detail::Waker>& waker, const asio::any_io_executor& executor) {
    if (interval_) interval_->select_watch(waker, executor);
  }
  void select_unwatch(const std::shared_ptr<async::detail::Waker>& waker) {
    if (interval_) interval_->select_unwatch(waker);
  }

 private:
  std::optional<async::Interval> interval_;
};

// The end of the line for a request's errors: they are logged here, and the loop carries on with
// the next event.
asio::awaitable<void> serve_request(Actor& a, async::BroadcastReceiver<store::StoreUpdate>& updates,
                                    ProjectActorRequest request) {
  if (std::holds_alternative<request::SaveUnsaved>(request.value)) {
    // Changes the store has already broadcast count as unsaved too.
    co_await mark_pending_updates(a, updates);
  }
  auto handled = co_await handle_request(a, std::move(request));
  if (!handled) {
    ::ostrel::log::error(kTarget, "Failed to handle project actor request: {}", debug_form(handled.error()));
  }
}

using ActorEvent = std::variant<std::optional<ProjectActorRequest>, std::expected<store::StoreUpdate, async::RecvError>,
                                async::TimePoint, async::Cancelled>;

// The next event of the actor's loop: from the source the options put first, else from a random
// one. Each select is awaited in a statement of its own: g++ 12 mishandles a co_await in an
// operand of the conditional operator (the request taken came out destroyed, its reply closed).
asio::awaitable<ActorEvent> next_event(const Actor& a, async::Receiver<ProjectActorRequest>& requests,
                                       async::BroadcastReceiver<store::StoreUpdate>& updates, AutoSaveTicks& tick,
                                       async::CancellationToken& stop) {
  // The order of the sources is fixed by ActorEvent, because the loop tells them apart by index: 0
  // a request, 1 a store update, 2 a tick, 3 the stop. Both selects have to name them in that
  // order.
  if (a.options.select_start) {
    co_return co_await async::select_starting(a.options.select_start, requests, updates, tick, stop);
  }
  co_return co_await async::select_random(requests, updates, tick, stop);
}

asio::awaitable<void> run_project_actor(Actor a, async::Receiver<ProjectActorRequest> requests) {
  // Subscribed before the first request is served, so the updates that the actor's own commands
  // cause are seen as well.
  auto updates = store::store_manager_subscribe(a.store);
  AutoSaveTicks tick(a.options.clock, a.options.auto_save_period);
  async::CancellationToken stop = a.options.stop;
  for (;;) {
    auto event = co_await next_event(a, requests, updates, tick, stop);
    // Leaves for the draining part below; the other ways out of this loop end the actor at once.
    if (event.index() == 3) break;
    if (event.index() == 0) {
      auto& request = std::get<0>(event);
      // An empty request means that the queue is closed and used up, so nothing is left to serve.
      if (!request) co_return;
      co_await serve_request(a, updates, std::move(*request));
    } else if (event.index() == 1) {
      auto& update = std::get<1>(event);
      if (!update) {
        if (update.error().is_lagged()) {
          ::ostrel::log::warn(kTarget, "Project actor lagged store updates: {}", update.error().missed);
          continue;
        }
        ::ostrel::log::error(kTarget, "Failed to receive store update: Closed");
        co_return;
      }
      const auto* patch = update->get_if<store::StoreUpdate::Patch>();
      // Other kinds of store update carry no patch records and cannot make a project dirty.
      if (!patch) continue;
      if (auto marked = co_await mark_dirty(a, patch->records); !marked) {
        ::ostrel::log::error(kTarget, "Failed to handle store update: {}", debug_form(marked.error()));
      }
    } else if (event.index() == 2) {
      // A tick taken once the stop has come queues nothing: the saves it would queue would be
      // served or not depending on which source the wait looked at first.
      if (stop.is_cancelled()) continue;
      if (auto saved = co_await auto_save(a); !saved) {
        ::ostrel::log::error(kTarget, "Failed to handle auto save interval: {}", debug_form(saved.error()));
      }
    }
  }
  // The stop ends the actor as a closed queue would, wherever the wait stood: the queue takes no
  // more requests (a send fails with "channel closed"), and the requests already in it are
  // served in order, so that none that was accepted is dropped unanswered (a save among them
  // included).
  requests.close();
  // Never waits: it takes what was queued before the close and ends at the first empty answer.
  // Updates are no longer listened to, but a SaveUnsaved among the remaining requests still
  // collects the waiting ones through serve_request.
  for (;;) {
    auto request = requests.try_recv();
    if (!request) co_return;
    co_await serve_request(a, updates, std::move(*request));
  }
}

// ---- recent projects --------------------------------------------------------------------------

asio::awaitable<void> recent_projects_refresh_task(std::shared_ptr<async::AsyncMutex<>> lock,
                                                   runtime::CommandSender commands, runtime::StoreView view,
                                                   ProjectActorOptions options) {
  // Held until the task ends, so refreshes run one after the other and the Loading of one cannot
  // land between the Loading and the result of another.
  auto held = co_await lock->lock();
  GenericCommand loading{store::CommandKind(cmd::RecentProjectsStatusUpdate{store::RecentProjectsStatus::Loading{}}),
                         {}, {}, {}, {}};
  // With the command channel gone there is nobody to show a list to, so the scan is not even
  // started.
  if (!co_await commands.send(std::move(loading))) co_return;
  ::ostrel::log::info(kTarget, "Refreshing recent projects...");
  auto executor = co_await asio::this_coro::executor;
  // spawn_project_actor fills in `paths`, so this covers options that come without it.
  if (!options.paths) {
    options.paths = path::build_path_actor(view, options.clock);
    options.paths->default_dir = options.folders.default_dir;
  }
  auto resolve = resolve_recent_projects(*options.paths);
  // Started as a task of its own, so that it can be raced against the deadline and aborted.
  auto job = async::spawn(executor, std::move(resolve));
  async::Timer deadline(options.clock, kRecentProjectsLimit);
  // Begins as the timeout error and is replaced only when the job finishes first.
  std::expected<std::vector<store::RecentProject>, ContextError> result =
      std::unexpected(ContextError::of("Timed out while refreshing recent projects"));
  auto event = co_await async::select(job, deadline);
  if (event.index() == 0) {
    auto& joined = std::get<0>(event);
    // The outer layer tells whether the task itself came to an end, the inner one whether the list
    // could be resolved; both failures end up in the same `result`.
    if (joined) result = std::move(*joined);
    else result = std::unexpected(ContextError::of(joined.error().text()));
  } else {
    // Without this the scan would go on opening project databases after its result has been given
    // up.
    job.abort();
  }
  if (result) {
    ::ostrel::log::info(kTarget, "Refreshed recent projects: {}", result->size());
    // Status and list travel in one command, so the store does not show Loaded beside an old list.
    GenericCommand update{store::CommandKind(cmd::RecentProjectsUpdate{store::RecentProjectsStatus::Loaded{},
                                                                       std::move(*result)}),
                          {}, {}, {}, {}};
    (void)co_await commands.send(std::move(update));
  } else {
    ::ostrel::log::error(kTarget, "Failed to refresh recent projects: {}", debug_form(result.error()));
    report(result.error(), "Failed to refresh recent projects");
    // Carries the message without its causes; those are in the log and the report.
    GenericCommand failed{store::CommandKind(cmd::RecentProjectsStatusUpdate{
                              store::RecentProjectsStatus::Error{result.error().message}}),
                          {}, {}, {}, {}};
    (void)co_await commands.send(std::move(failed));
  }
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------

std::string debug_form(const ContextError& error) {
  // An error without causes is just its message. A single cause is listed without a number;
  // several are numbered from 0, so "open failed" with the causes "locked" and "busy" lists "0:
  // locked" and "1: busy".
  if (error.causes.empty()) return error.message;
  std::string out = error.message + "\n\nCaused by:";
  if (error.causes.size() == 1) return out + "\n    " + error.causes.front();
  for (size_t i = 0; i < error.causes.size(); ++i) out += "\n    " + std::to_string(i) + ": " + error.causes[i];
  return out;
}

std::optional<async::Duration> auto_save_period_from_environment() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary copy
  // lives until the call is over.
  const char* value = std::getenv(std::string(kAutoSaveVariable).c_str());
  if (value == nullptr || *value == '\0') return kAutoSavePeriod;
  // The one value with an effect. An unset or empty variable gives the usual period silently; any
  // other value gives it with a warning, so a misspelt "off" does not quietly stop the saving.
  if (std::string_view(value) == "off") {
    ::ostrel::log::info(kTarget, "{}=off: projects are not saved periodically", kAutoSaveVariable);
    return std::nullopt;
  }
  ::ostrel::log::warn(kTarget, "Ignoring {}={}: only \"off\" is known", kAutoSaveVariable, value);
  return kAutoSavePeriod;
}

// Folder and name are function objects, evaluated at each use: a change of the default folder or
// of the clock shows in the next project that is created.
ProjectFolders default_project_folders() {
  ProjectFolders f;
  f.default_dir = []() -> std::expected<fs::path, ContextError> {
    auto dir = folders::default_projects_dir();
    if (!dir) return std::unexpected(ContextError::of(dir.error().text()));
    return *dir;
  };
  f.dated_name = local_time_name;
  return f;
}

std::expected<store::Project, ContextError> project_from_template(std::string_view name) {
  // The names are matched exactly, before anything is built.
  if (name != "empty" && name != "example") {
    return std::unexpected(ContextError::of("Unknown project template: " + std::string(name)));
  }
  store::Project p = store::project_new_default();
  // A new id at each call, so two projects made from the same template can be open side by side.
  p.id = store::new_uuid_v4();
  p.name = "Untitled";
  // The default project's own sources are replaced by the four listed below.
  p.sources.clear();
  std::string cursor = store_core::lseq_new();
  using Kind = capture_support::SourceKind;
  const std::pair<std::string_view, Kind> sources[] = {
      {"Camera", Kind(Kind::Camera{})},
      {"Microphone", Kind(Kind::Microphone{})},
      {"Screen", Kind(Kind::Screen{false})},
      {"System Sound", Kind(Kind::SystemSound{})},
  };
  for (const auto& [source_name, kind] : sources) {
    store::ProjectSource s;
    s.id = store::new_uuid_v4();
    auto key = store_core::lseq_next(cursor);
    s.seq = store::LSeq{key ? *key : cursor};
    s.name = std::string(source_name);
    s.kind = kind;
    // System sound starts switched off; the other three sources start enabled.
    s.enabled = source_name != "System Sound";
    p.sources.emplace(s.id, std::move(s));
  }
  // The templates differ in this alone: "example" starts without scenes, "empty" keeps those of
  // the default project.
  if (name == "example") p.scenes.clear();
  return p;
}

// Decides whether a patch makes its project dirty, and so whether the auto-save writes it. For a
// project patch just the fields named here count, whether a map is replaced as a whole or single
// entries are inserted or removed. Kinds without a case below never count, so a new kind of saved
// data needs a case here or its changes will not trigger a save.
bool patch_changes_saved_data(const store::GenericPatch& patch) {
  using K = store::PatchKind::Kind;
  const auto& kind = patch.kind;
  switch (kind.kind()) {
    case K::Project: {
      // The pointer cannot be null here, since the switch has already established the kind; the
      // same holds for the cases below.
      const auto& p = *kind.get_if<store::ProjectPatch>();
      return p.id || p.name || p.scenes || !p.scenes_minsert.empty() || !p.scenes_mremove.empty() || p.sources ||
             !p.sources_minsert.empty() || !p.sources_mremove.empty() || p.medias || !p.medias_minsert.empty() ||
             !p.medias_mremove.empty() || p.timeline || p.render_target || p.active_tool;
    }
    case K::Scene: return store::scene_patch_has_changes(*kind.get_if<store::ScenePatch>());
    case K::Take: return store::take_patch_has_changes(*kind.get_if<store::TakePatch>());
    case K::Clip: return store::clip_patch_has_changes(*kind.get_if<store::ClipPatch>());
    case K::Media: return store::media_patch_has_changes(*kind.get_if<store::MediaPatch>());
    case K::SceneTimeline: return store::scene_timeline_patch_has_changes(*kind.get_if<store::SceneTimelinePatch>());
    case K::SceneTimelineSegment:
      return store::scene_timeline_segment_patch_has_changes(*kind.get_if<store::SceneTimelineSegmentPatch>());
    case K::ProjectSource: return store::project_source_patch_has_changes(*kind.get_if<store::ProjectSourcePatch>());
    case K::ProjectTimeline: return store::project_timeline_patch_has_changes(*kind.get_if<store::ProjectTimelinePatch>());
    case K::ProjectBackground:
      return store::project_background_patch_has_changes(*kind.get_if<store::ProjectBackgroundPatch>());
    case K::RenderTarget: return store::render_target_patch_has_changes(*kind.get_if<store::RenderTargetPatch>());
    default: return false;
  }
}

asio::awaitable<std::expected<std::vector<store::RecentProject>, ContextError>> resolve_recent_projects(
    path::PathActorHandle paths) {
  // A copy, since the call consumes its handle and `default_dir` is needed from this one
  // afterwards.
  auto resolver = paths;
  auto projects_dir = co_await path::projects_directory(std::move(resolver));
  if (!projects_dir) co_return std::unexpected(projects_dir.error());
  auto default_dir = paths.default_dir();
  if (!default_dir) co_return std::unexpected(default_dir.error());
  // Scans on a background thread, with its own copies of both folders.
  auto scan = [a = *projects_dir, b = *default_dir] { return list_project_bundles(a, b); };
  auto scanned = co_await async::spawn_blocking(std::move(scan));
  if (!scanned) co_return std::unexpected(ContextError::of(scanned.error().text()));
  std::vector<store::RecentProject> out;
  size_t taken = 0;
  for (const auto& [path, time] : *scanned) {
    // Counts the bundles looked at, not those listed. One that cannot be opened or loaded, or that
    // has an odd date, uses up its place, so the list may be shorter than the limit; in return, a
    // folder full of broken bundles is not opened to the last one.
    if (taken++ == kRecentProjectsCount) break;
    // Each bundle lives for one round of the loop, so its database is let go before the next is
    // opened.
    auto bundle = co_await open_project_bundle(path);
    if (!bundle) {
      ::ostrel::log::error(kTarget, "Failed to open project handle for recent projects resolution: {}",
                           bundle.error().debug());
      continue;
    }
    auto project = co_await load_project_from_bundle(*bundle);
    if (!project) {
      ::ostrel::log::error(kTarget, "Failed to load project for recent projects resolution: {}",
                           debug_form(project.error()));
      continue;
    }
    // The epoch of file_clock is up to the implementation; the time is only comparable with 1970
    // after the conversion to the system clock.
    auto system = std::chrono::file_clock::to_sys(time);
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
    // A folder dated before 1970 is passed over: one odd date must not empty the whole list.
    if (since < 0) {
      ::ostrel::log::warn(kTarget, "Skipping project {} for recent projects: its modification time lies before 1970",
                          path.string());
      continue;
    }
    // Nanoseconds become seconds with a fraction: 1500000000 gives 1.5.
    out.push_back(store::RecentProject{project->id, project->name, path.string(), static_cast<double>(since) / 1e9});
  }
  co_return out;
}

ProjectActorHandle spawn_project_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                       runtime::StoreManagerHandle store_manager, runtime::StoreView store_view,
                                       task::TaskActorHandle task, player::PlayerActorHandle player,
                                       playback::PlaybackActorHandle playback, ProjectActorOptions options) {
  // Filled in before the options are copied into the actor, because project_folder_path and
  // deletable_bundle dereference `paths` without asking. The folder function is taken over, so
  // both ways to the default folder agree.
  if (!options.paths) {
    options.paths = path::build_path_actor(store_view, options.clock);
    options.paths->default_dir = options.folders.default_dir;
  }
  auto [sender, receiver] = async::Channel<ProjectActorRequest>(kRequestCapacity);
  auto open = std::make_shared<OpenProjects>();
  // The command sender, queue sender and store view are copied, since the handle keeps its own
  // further down; what only the actor needs is moved in. The table is shared by both.
  Actor actor{command_sender, sender, std::move(store_manager), store_view, open, std::move(task), std::move(player),
              std::move(playback), options};
  // Nobody waits for this coroutine. It owns the actor state and ends by itself through the stop
  // token or a closed channel.
  async::spawn_detached(executor, run_project_actor(std::move(actor), std::move(receiver)));
  ProjectActorHandle handle;
  handle.requests = RequestSender<ProjectActorRequest>(kActorName, std::move(sender));
  handle.open_projects = std::move(open);
  // Shared by the copies of the handle, so refreshes started from different copies still wait for
  // each other.
  handle.refresh_lock = std::make_shared<async::AsyncMutex<>>();
  handle.command_sender = std::move(command_sender);
  handle.store_view = std::move(store_view);
  handle.executor = executor;
  handle.options = std::move(options);
  return handle;
}

// ---- handle operations ------------------------------------------------------------------------

namespace {

// How a request that cannot be queued fails once the actor is gone: with the channel's error
// after "Failed to send request to project actor: " (create, open, duplicate, close), or with the
// channel's error alone (rename, delete, delete medias).
enum class QueueFailure { Prefixed, Bare };

// One round trip to the actor: build the request around a one-shot reply slot, queue it, wait for
// the answer. `make` is called exactly once, which lets the callers move their arguments into the
// request.
template <class T, class Make>
asio::awaitable<std::expected<T, ContextError>> ask(const ProjectActorHandle& h, Make make,
                                                    QueueFailure failure = QueueFailure::Prefixed) {
  auto [reply, answer] = async::Oneshot<std::expected<T, ContextError>>();
  ProjectActorRequest request = make(std::move(reply));
  // An actor that was never built is reported with the prefix whatever `failure` says; the choice
  // applies only to a queue that has been closed.
  if (!h.requests.available()) {
    co_return std::unexpected(
        ContextError::of("Failed to send request to project actor: " + not_available(kActorName).message));
  }
  // The queue is bounded, so this waits while it is full.
  auto sent = co_await h.requests.send(std::move(request));
  if (!sent) {
    const std::string channel = std::string(closed_channel().message);
    if (failure == QueueFailure::Bare) co_return std::unexpected(ContextError::of(channel));
    co_return std::unexpected(ContextError::of("Failed to send request to project actor: " + channel));
  }
  auto out = co_await answer.recv();
  // The actor let go of the reply slot without using it, for example when a loading session could
  // not be opened.
  if (!out) co_return std::unexpected(ContextError::of("channel closed"));
  co_return std::move(*out);
}

}  // namespace

asio::awaitable<MetadataResult> ProjectActorHandle::create_project(std::optional<std::string> t) const {
  // Captures by reference are enough: the parameters live in this coroutine's frame until `ask`
  // has finished. The other operations below follow the same pattern.
  auto make = [&](MetadataReply r) {
    return ProjectActorRequest{request::Create{std::move(t), std::move(r)}};
  };
  co_return co_await ask<ProjectMetadata>(*this, make);
}

asio::awaitable<MetadataResult> ProjectActorHandle::open_project(fs::path path,
                                                                 std::optional<std::optional<std::string>> t) const {
  // `t` is passed on with both levels intact, as the outer one decides whether a project may be
  // created at all.
  auto make = [&](MetadataReply r) {
    return ProjectActorRequest{request::Open{std::move(path), std::move(t), std::move(r)}};
  };
  co_return co_await ask<ProjectMetadata>(*this, make);
}

asio::awaitable<MetadataResult> ProjectActorHandle::duplicate_project(std::optional<fs::path> path,
                                                                      std::optional<std::string> id) const {
  auto make = [&](MetadataReply r) {
    return ProjectActorRequest{request::Duplicate{std::move(path), std::move(id), std::move(r)}};
  };
  co_return co_await ask<ProjectMetadata>(*this, make);
}

asio::awaitable<MetadataResult> ProjectActorHandle::rename_project(RenameProjectParams params) const {
  auto make = [&](MetadataReply r) {
    return ProjectActorRequest{request::Rename{std::move(params), std::move(r)}};
  };
  co_return co_await ask<ProjectMetadata>(*this, make, QueueFailure::Bare);
}

asio::awaitable<EmptyResult> ProjectActorHandle::delete_project(std::optional<std::string> id,
                                                                std::optional<fs::path> path) const {
  auto make = [&](EmptyReply r) {
    return ProjectActorRequest{request::Delete{std::move(id), std::move(path), std::move(r)}};
  };
  co_return co_await ask<void>(*this, make, QueueFailure::Bare);
}

asio::awaitable<EmptyResult> ProjectActorHandle::delete_project_medias(std::string id) const {
  auto make = [&](EmptyReply r) {
    return ProjectActorRequest{request::DeleteMedias{std::move(id), std::move(r)}};
  };
  co_return co_await ask<void>(*this, make, QueueFailure::Bare);
}

asio::awaitable<EmptyResult> ProjectActorHandle::close_project(std::string id) const {
  auto make = [&](EmptyReply r) {
    return ProjectActorRequest{request::Close{std::move(id), std::move(r)}};
  };
  co_return co_await ask<void>(*this, make);
}

asio::awaitable<EmptyResult> ProjectActorHandle::save_unsaved_projects() const {
  // Store updates broadcast before the request is served are taken into account first, so edits
  // made just before the call are saved too.
  auto make = [](EmptyReply r) { return ProjectActorRequest{request::SaveUnsaved{std::move(r)}}; };
  co_return co_await ask<void>(*this, make);
}

// The answer arrives after the project file has been written, so success means that the take is on
// disk even if the store has not seen its creation yet.
asio::awaitable<EmptyResult> ProjectActorHandle::save_new_take(std::string project_id, std::string scene_id,
                                                               store::Take take, std::vector<store::Media> medias) const {
  auto make = [&](EmptyReply r) {
    return ProjectActorRequest{
        request::SaveNewTake{std::move(project_id), std::move(scene_id), std::move(take), std::move(medias), std::move(r)}};
  };
  co_return co_await ask<void>(*this, make);
}

asio::awaitable<std::expected<fs::path, ContextError>> ProjectActorHandle::project_medias_path(std::string id) const {
  // Reads the shared table directly instead of queueing a request, so it can answer while the
  // actor is busy with something else; it waits only while a save or a close holds the write turn.
  // The table is missing in a handle that spawn_project_actor did not fill.
  if (!open_projects) co_return std::unexpected(ContextError::of(not_available(kActorName).message));
  auto table = co_await open_projects->read();
  auto it = table->find(id);
  if (it == table->end()) co_return std::unexpected(ContextError::of("Project not found"));
  co_return it->second.medias_path;
}

void ProjectActorHandle::spawn_recent_projects_refresh() const {
  // These three are set together by spawn_project_actor; a default handle has none of them.
  if (!executor || !command_sender || !store_view) {
    ::ostrel::log::error(kTarget, "Failed to refresh recent projects: Project actor is not available");
    return;
  }
  // Returns at once and bypasses the request queue, so a slow scan does not delay saves. The
  // results reach the store as commands.
  async::spawn_detached(*executor, recent_projects_refresh_task(refresh_lock, *command_sender, *store_view, options));
}

}  // namespace ostrel::app::actors::project
