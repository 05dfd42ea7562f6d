// The project actor on real bundles in a temporary folder: its requests, the auto-save on a
// virtual clock, the checks on bundle paths and the recent projects.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/store_persistence/project.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "sandbox.hpp"

namespace ostrel::app::actors::project {
namespace {

namespace fs = std::filesystem;
namespace cmd = store::cmd;
using namespace std::chrono_literals;
using Level = ::ostrel::log::Level;

constexpr std::string_view kDated = "2024-05-17 09-03-41";

// Runs `io` on this thread until `done` holds. Blocking work (the databases) runs on pool
// threads and comes back through `io`; the wall-clock limit only stops a broken test.
template <class Pred>
void settle(asio::io_context& io, Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    io.restart();
    if (io.poll() == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the condition never held";
        throw std::runtime_error("stuck");
      }
      std::this_thread::yield();
    }
  }
}

template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  auto out = async::testing::start(io, std::move(task));
  settle(io, [&] { return out->done; });
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<T>) return std::move(*out->value);
}

std::string status_name(store::ProjectStorageStatus s) {
  switch (s) {
    case store::ProjectStorageStatus::New: return "New";
    case store::ProjectStorageStatus::Dirty: return "Dirty";
    case store::ProjectStorageStatus::Saving: return "Saving";
    case store::ProjectStorageStatus::Saved: return "Saved";
    case store::ProjectStorageStatus::Error: return "Error";
  }
  return "?";
}

struct Harness {
  // `configure` changes the actor's options before it is spawned.
  explicit Harness(const std::function<void(ProjectActorOptions&)>& configure = {}) {
    projects = box.root() / "Projects";
    fs::create_directories(projects);
    options.clock = clock;
    options.folders.default_dir = [this]() -> std::expected<fs::path, ContextError> { return projects; };
    options.folders.dated_name = [] { return std::string(kDated); };
    // The settings are loaded, as the settings actor leaves them: the projects folder is known.
    manager->store->blocking_write()->root.settings.loaded = true;
    auto queue = async::Channel<store::GenericCommand>(1000);
    commands = queue.sender;
    async::spawn_detached(io, apply_commands(std::move(queue.receiver)));
    // The actor has a stop of its own, so that a test can stop it while the command queue goes on.
    ProjectActorOptions actor_options = options;
    actor_options.stop = actor_stop;
    if (configure) configure(actor_options);
    handle = spawn_project_actor(io.get_executor(), *commands, manager, store::store_view_new(manager), task_h,
                                 player_h, playback_h, std::move(actor_options));
    // The first auto-save tick comes at once and finds nothing.
    async::run_ready(io);
  }

  // Stops the actor and the command queue, and lets every task of the test end.
  ~Harness() {
    options.stop.cancel();
    handle = ProjectActorHandle{};
    commands.reset();
    async::advance_and_run(io, clock, std::chrono::hours(1));
    settle(io, [this] { return applier_done; });
  }

  // The command actor's part: every command is noted and applied to the store.
  asio::awaitable<void> apply_commands(async::Receiver<store::GenericCommand> rx) {
    for (;;) {
      auto next = co_await rx.recv(options.stop);
      if (!next || !*next) break;
      auto& c = *next;
      std::string name(store::command_kind_name(c->kind));
      if (const auto* s = c->kind.get_if<cmd::ProjectStorageStatusUpdate>()) name += ":" + status_name(s->status);
      if (const auto* s = c->kind.get_if<cmd::ProjectClosingUpdate>()) name += s->closing ? ":true" : ":false";
      seen.push_back(name);
      auto applied = co_await store::store_manager_apply_command(manager, std::move(*c));
      if (!applied) ADD_FAILURE() << name << " was not applied";
    }
    applier_done = true;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return drive(io, std::move(task));
  }

  size_t count(std::string_view name) const { return std::count(seen.begin(), seen.end(), name); }

  std::optional<store::Project> store_project(const std::string& id) {
    auto snapshot = drive(io, store::store_view_snapshot(store::store_view_new(manager)));
    const auto* p = store::root_get_project(snapshot.root, id);
    if (!p) return std::nullopt;
    return *p;
  }

  asio::awaitable<void> apply(store::GenericCommand c) {
    auto applied = co_await store::store_manager_apply_command(manager, std::move(c));
    if (!applied) ADD_FAILURE() << "edit not applied";
  }

  asio::io_context io;
  testing::Sandbox box;
  fs::path projects;
  async::VirtualClock clock;
  ProjectActorOptions options;
  async::CancellationToken actor_stop = options.stop.child();
  store::StoreManagerHandle manager = store::store_manager_new();
  std::optional<runtime::CommandSender> commands;
  task::TaskActorHandle task_h;
  player::PlayerActorHandle player_h;
  playback::PlaybackActorHandle playback_h;
  ProjectActorHandle handle;
  std::vector<std::string> seen;
  bool applier_done = false;
};

store::GenericCommand scene_create(const std::string& project, const std::string& scene_id, std::string name) {
  store::Scene scene;
  scene.id = scene_id;
  scene.seq = store::LSeq{"O" + scene_id};
  scene.name = std::move(name);
  return store::GenericCommand{store::CommandKind(cmd::ProjectSceneCreate{std::move(scene), {}, {}, true}),
                               store::Scope(store::ProjectScope{project}), {}, {}, {}};
}

// The project as its database holds it, read through a connection of our own.
store::Project load_from_disk(asio::io_context& io, const fs::path& bundle) {
  auto load = [](fs::path db) -> asio::awaitable<store::Project> {
    auto opened = co_await store_persistence::open_project_database(db);
    EXPECT_TRUE(opened.has_value());
    auto tx = co_await sqlite_manager::acquire_connection(*opened);
    auto project = co_await store_persistence::load_project(*tx);
    EXPECT_TRUE(project.has_value());
    co_return *project;
  };
  return drive(io, load(bundle / "project.otproj"));
}

std::string integrity(const fs::path& db) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// ---- create, edit, auto-save, close, reopen -----------------------------------------------------

TEST(ProjectActor, EditsSurviveAutoSaveCloseAndReopen) {
  Harness h;
  auto created = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const fs::path bundle = h.projects / (std::string(kDated) + ".otprojbundle");
  EXPECT_EQ(created->path, bundle);
  EXPECT_EQ(created->medias_path, bundle / "medias");
  EXPECT_EQ(created->name, "Untitled");
  EXPECT_TRUE(fs::is_regular_file(bundle / "project.otproj"));
  EXPECT_TRUE(fs::is_directory(bundle / "medias"));
  EXPECT_EQ(h.count("project_loading_session.create"), 1u);
  EXPECT_EQ(h.count("project_loading_session.close"), 1u);
  EXPECT_EQ(h.count("project.create"), 1u);

  // A new scene, then its new name in a second batch: one Dirty for the project, not two.
  h.run(h.apply(scene_create(created->id, "s1", "Intro")));
  store::GenericCommand rename{store::CommandKind(cmd::ProjectSceneNameUpdate{std::string("Outro")}),
                               store::Scope(store::SceneScope{created->id, "s1"}), {}, {}, {}};
  h.run(h.apply(std::move(rename)));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 1; });
  async::run_ready(h.io);
  EXPECT_EQ(h.count("project.storage_status.update:Dirty"), 1u);
  EXPECT_EQ(load_from_disk(h.io, bundle).scenes.size(), 0u) << "nothing saved before the tick";

  async::advance_and_run(h.io, h.clock, 5s);
  settle(h.io, [&] { return h.count("project.storage_status.update:Saved") == 1; });
  EXPECT_EQ(h.count("project.storage_status.update:Saving"), 1u);
  auto saved = load_from_disk(h.io, bundle);
  ASSERT_EQ(saved.scenes.size(), 1u);
  ASSERT_TRUE(saved.scenes.contains("s1"));
  EXPECT_EQ(saved.scenes.at("s1").name, std::optional<std::string>("Outro"));
  // The saved status itself changes nothing that is stored: no second Dirty.
  async::advance_and_run(h.io, h.clock, 5s);
  async::run_ready(h.io);
  EXPECT_EQ(h.count("project.storage_status.update:Dirty"), 1u);
  EXPECT_EQ(h.count("project.storage_status.update:Saving"), 1u);

  auto before_close = h.store_project(created->id);
  ASSERT_TRUE(before_close);
  auto closed = h.run(h.handle.close_project(created->id));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_FALSE(h.store_project(created->id));
  EXPECT_EQ(h.count("project.closing.update:true"), 1u);
  EXPECT_EQ(h.count("project.close"), 1u);
  EXPECT_EQ(integrity(bundle / "project.otproj"), "ok");

  auto reopened = h.run(h.handle.open_project(bundle / "project.otproj", std::nullopt));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(reopened->id, created->id);
  auto after = h.store_project(created->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, before_close->name);
  EXPECT_EQ(after->scenes, before_close->scenes);
  EXPECT_EQ(after->sources, before_close->sources);
  EXPECT_EQ(after->medias, before_close->medias);
  EXPECT_EQ(after->render_target, before_close->render_target);
}

// A take that has just been created is in the project file at once, with its media, whether or
// not its creation has reached the store yet; no auto-save tick is needed.
TEST(ProjectActor, ANewTakeIsSavedWithItsMediaBeforeAnyTick) {
  Harness h;
  auto created = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  const fs::path bundle = h.projects / (std::string(kDated) + ".otprojbundle");
  h.run(h.apply(scene_create(created->id, "s1", "Intro")));
  store::Media media;
  media.id = "m1";
  media.status = store::MediaStatus::Recording{};
  media.tracks = {store::MediaTrack::Audio};
  media.location = (bundle / "medias" / "m1.wav").string();
  store::Take take;
  take.id = "t1";
  take.started_at = 1700000000.5;
  store::Clip clip;
  clip.id = "c1";
  clip.media = "m1";
  clip.media_track = store::MediaTrack::Audio;
  take.clips.emplace(clip.id, clip);
  // The store does not hold the take: its creation is still on its way.
  auto saved = h.run(h.handle.save_new_take(created->id, "s1", take, {media}));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto on_disk = load_from_disk(h.io, bundle);
  ASSERT_TRUE(on_disk.scenes.contains("s1"));
  ASSERT_TRUE(on_disk.scenes.at("s1").takes.contains("t1"));
  EXPECT_EQ(on_disk.scenes.at("s1").takes.at("t1").clips.size(), 1u);
  ASSERT_TRUE(on_disk.medias.contains("m1"));
  EXPECT_EQ(on_disk.medias.at("m1").tracks, media.tracks);
  // A scene the project does not have fails, and saves nothing.
  auto missing = h.run(h.handle.save_new_take(created->id, "nope", take, {media}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Scene not found: nope");
}

// A take as the recorder makes it: one clip on one audio media in the project's medias folder.
struct RecordedTake {
  store::Take take;
  store::Media media;
};

RecordedTake recorded_take(const std::string& take_id, const std::string& media_id, const fs::path& bundle) {
  RecordedTake out;
  out.media.id = media_id;
  out.media.status = store::MediaStatus::Recording{};
  out.media.tracks = {store::MediaTrack::Audio};
  out.media.location = (bundle / "medias" / (media_id + ".wav")).string();
  out.take.id = take_id;
  out.take.started_at = 1700000000.5;
  store::Clip clip;
  clip.id = "clip-" + take_id;
  clip.media = media_id;
  clip.media_track = store::MediaTrack::Audio;
  out.take.clips.emplace(clip.id, clip);
  return out;
}

store::GenericCommand take_create(const std::string& project, const std::string& scene, const RecordedTake& t) {
  return store::GenericCommand{store::CommandKind(cmd::TakeCreate{t.take, {t.media}}),
                               store::Scope(store::SceneScope{project, scene}), {}, {}, {}};
}

// Lets one auto-save tick pass and waits until its save has written the project file.
void auto_save_once(Harness& h) {
  const size_t saved = h.count("project.storage_status.update:Saved");
  async::run_ready(h.io);
  async::advance_and_run(h.io, h.clock, 5s);
  settle(h.io, [&] { return h.count("project.storage_status.update:Saved") == saved + 1; });
}

// What a kill leaves: the bundle's files as they are, opened by a new process (a fresh actor and
// store) the way the product opens a project.
std::optional<store::Project> open_after_kill(const fs::path& bundle, const fs::path& copy, const std::string& id) {
  fs::copy(bundle, copy, fs::copy_options::recursive);
  Harness after;
  auto opened = after.run(after.handle.open_project(copy, std::nullopt));
  EXPECT_TRUE(opened.has_value()) << opened.error().message;
  return after.store_project(id);
}

// A new project with the scene "s1" in the store.
struct ProjectWithScene {
  std::string id;
  fs::path bundle;
};
std::optional<ProjectWithScene> project_with_scene(Harness& h) {
  auto created = h.run(h.handle.create_project(std::nullopt));
  if (!created) {
    ADD_FAILURE() << created.error().message;
    return std::nullopt;
  }
  h.run(h.apply(scene_create(created->id, "s1", "Intro")));
  return ProjectWithScene{created->id, created->path};
}

// The saves that follow a new take read a store that may not hold the take yet (its creation is
// still on its way). None of them writes the project file without it, so a kill at any point
// keeps the take's records; once the store holds the take, the store's copy is written, and a
// take removed from the store then leaves the file.
TEST(ProjectActor, ANewTakeStaysInEverySaveUntilTheStoreHoldsIt) {
  Harness h;
  const auto project = project_with_scene(h);
  ASSERT_TRUE(project);
  const std::string& id = project->id;
  const fs::path& bundle = project->bundle;
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 1; });
  const auto first = recorded_take("t1", "m1", bundle);
  const auto second = recorded_take("t2", "m2", bundle);

  // Two takes in a row, neither in the store: the second take's save keeps the first.
  ASSERT_TRUE(h.run(h.handle.save_new_take(id, "s1", first.take, {first.media})));
  ASSERT_TRUE(h.run(h.handle.save_new_take(id, "s1", second.take, {second.media})));
  auto after_takes = load_from_disk(h.io, bundle);
  ASSERT_TRUE(after_takes.scenes.contains("s1"));
  EXPECT_EQ(after_takes.scenes.at("s1").takes.size(), 2u) << "the second take's save dropped the first take";

  // An edit, then the auto-save: its snapshot of the store holds neither take.
  store::GenericCommand rename{store::CommandKind(cmd::ProjectSceneNameUpdate{std::string("Outro")}),
                               store::Scope(store::SceneScope{id, "s1"}), {}, {}, {}};
  h.run(h.apply(std::move(rename)));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 2; });
  ASSERT_FALSE(h.store_project(id)->scenes.at("s1").takes.contains("t1"));
  auto_save_once(h);
  auto saved = load_from_disk(h.io, bundle);
  ASSERT_TRUE(saved.scenes.contains("s1"));
  EXPECT_EQ(saved.scenes.at("s1").name, std::optional<std::string>("Outro"));
  EXPECT_TRUE(saved.scenes.at("s1").takes.contains("t1"));
  EXPECT_TRUE(saved.scenes.at("s1").takes.contains("t2"));
  EXPECT_TRUE(saved.medias.contains("m1"));
  EXPECT_TRUE(saved.medias.contains("m2"));

  // Killed right here: the next start finds both takes and their media.
  auto reopened = open_after_kill(bundle, h.box.root() / "killed.otprojbundle", id);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->scenes.contains("s1"));
  EXPECT_EQ(reopened->scenes.at("s1").takes.size(), 2u);
  ASSERT_TRUE(reopened->scenes.at("s1").takes.contains("t1"));
  EXPECT_EQ(reopened->scenes.at("s1").takes.at("t1").clips, first.take.clips);
  EXPECT_TRUE(reopened->medias.contains("m1"));
  EXPECT_TRUE(reopened->medias.contains("m2"));

  // The creations reach the store, with a name the store gave the first take: the store's copy
  // is what the next save writes.
  RecordedTake named = first;
  named.take.name = "Take 1";
  h.run(h.apply(take_create(id, "s1", named)));
  h.run(h.apply(take_create(id, "s1", second)));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 3; });
  auto_save_once(h);
  auto stored = load_from_disk(h.io, bundle);
  ASSERT_TRUE(stored.scenes.at("s1").takes.contains("t1"));
  EXPECT_EQ(stored.scenes.at("s1").takes.at("t1").name, std::optional<std::string>("Take 1"));

  // The user removes the first take: it leaves the file, the second stays.
  store::GenericCommand remove{store::CommandKind(cmd::TakeDelete{}), store::Scope(store::TakeScope{id, "s1", "t1"}),
                               {}, {}, {}};
  h.run(h.apply(std::move(remove)));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 4; });
  auto_save_once(h);
  auto removed = load_from_disk(h.io, bundle);
  EXPECT_FALSE(removed.scenes.at("s1").takes.contains("t1"));
  EXPECT_TRUE(removed.scenes.at("s1").takes.contains("t2"));
}

// Closing a project saves its new take even when the store never got it; the take then comes
// back from the file on reopening, and what the user does with it from there is what is saved.
TEST(ProjectActor, ANewTakeSurvivesCloseAndIsTheStoresOnceReopened) {
  Harness h;
  const auto project = project_with_scene(h);
  ASSERT_TRUE(project);
  const std::string& id = project->id;
  const fs::path& bundle = project->bundle;
  const auto take = recorded_take("t1", "m1", bundle);
  ASSERT_TRUE(h.run(h.handle.save_new_take(id, "s1", take.take, {take.media})));
  auto closed = h.run(h.handle.close_project(id));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  auto on_disk = load_from_disk(h.io, bundle);
  ASSERT_TRUE(on_disk.scenes.contains("s1"));
  EXPECT_TRUE(on_disk.scenes.at("s1").takes.contains("t1")) << "the close's save dropped the take";

  auto reopened = h.run(h.handle.open_project(bundle, std::nullopt));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  ASSERT_TRUE(h.store_project(id)->scenes.at("s1").takes.contains("t1"));
  store::GenericCommand remove{store::CommandKind(cmd::TakeDelete{}), store::Scope(store::TakeScope{id, "s1", "t1"}),
                               {}, {}, {}};
  h.run(h.apply(std::move(remove)));
  // Reopening may have marked the project dirty already; the removal leaves it dirty either way.
  settle(h.io, [&] {
    auto table = h.handle.open_projects->try_read();
    return table && (*table)->contains(id) && (*table)->at(id).dirty;
  });
  auto_save_once(h);
  EXPECT_FALSE(load_from_disk(h.io, bundle).scenes.at("s1").takes.contains("t1"));
}

TEST(ProjectActor, SecondCreateInTheSameSecondGetsANumberedFolderAndUnknownTemplateFails) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  auto b = h.run(h.handle.create_project(std::string("example")));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->path.filename(), std::string(kDated) + " 2.otprojbundle");
  EXPECT_NE(a->id, b->id);

  ::ostrel::log::Capture logs;
  auto bad = h.run(h.handle.create_project(std::string("Empty")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to create project: Unknown project template: Empty");
  EXPECT_FALSE(fs::exists(h.projects / (std::string(kDated) + " 3.otprojbundle")));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle project actor request: Unknown project template: Empty"));
  EXPECT_EQ(h.count("project_loading_session.status.update"), 1u);
}

// New projects go to the projects folder that the path actor names: the folder chosen in the
// settings when it is one, else the default folder (with an error line for an unusable choice).
// Until the settings are loaded the creation waits for them.
TEST(ProjectActor, NewProjectsGoToTheProjectsFolderOfThePathActor) {
  struct Row {
    const char* label;
    enum { None, Folder, File } chosen;
    bool chosen_folder_used;
    bool error_logged;
  };
  const Row rows[] = {
      {"no choice", Row::None, false, false},
      {"a chosen folder", Row::Folder, true, false},
      {"a chosen file", Row::File, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Harness h;
    const fs::path chosen = h.box.root() / "Chosen";
    if (row.chosen == Row::Folder) fs::create_directories(chosen);
    if (row.chosen == Row::File) std::ofstream(chosen) << "not a folder";
    {
      auto store = h.manager->store->blocking_write();
      store->root.settings.loaded = false;
      if (row.chosen != Row::None) store->root.settings.override_projects_dir = chosen.string();
    }
    ::ostrel::log::Capture logs;
    auto created = async::testing::start(h.io, h.handle.create_project(std::nullopt));
    async::advance_and_run(h.io, h.clock, 300ms);
    EXPECT_FALSE(created->done) << "created before the settings were loaded";
    h.manager->store->blocking_write()->root.settings.loaded = true;
    async::advance_and_run(h.io, h.clock, 100ms);
    settle(h.io, [&] { return created->done; });
    ASSERT_TRUE(created->value && *created->value) << (created->value ? created->value->error().message : "");
    const fs::path folder = row.chosen_folder_used ? chosen : h.projects;
    EXPECT_EQ((*created->value)->path, folder / (std::string(kDated) + ".otprojbundle"));
    EXPECT_EQ(logs.contains(Level::Error, "Override projects directory is not valid"), row.error_logged);
  }
}

TEST(ProjectActor, TemplateHasFourOrderedSources) {
  auto p = project_from_template("empty");
  ASSERT_TRUE(p);
  std::vector<std::pair<std::string, std::string>> by_key;
  for (const auto& [id, s] : p->sources) by_key.emplace_back(s.seq.value, s.name);
  std::sort(by_key.begin(), by_key.end());
  std::vector<std::string> names;
  for (auto& [k, n] : by_key) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Camera", "Microphone", "Screen", "System Sound"}));
  for (const auto& [id, s] : p->sources) EXPECT_EQ(s.enabled, s.name != "System Sound");
  for (std::string bad : {"Empty", "", "empty "}) {
    auto e = project_from_template(bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, "Unknown project template: " + bad);
  }
}

// ---- open -----------------------------------------------------------------------------------------

TEST(ProjectActor, OpenResolvesPathsAndFocusesOpenProjects) {
  Harness h;
  auto created = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(created);
  auto closed = h.run(h.handle.close_project(created->id));
  ASSERT_TRUE(closed);
  const fs::path bundle = created->path;
  const fs::path plain = h.box.root() / "plain";
  fs::create_directories(plain);
  std::ofstream(h.box.root() / "notes.OTPROJ") << "x";
  fs::create_directory_symlink(bundle, h.box.root() / "link.otprojbundle");

  struct Row {
    fs::path path;
    std::string expected_error;  // empty: opens (or focuses) the project
  };
  const Row rows[] = {
      {bundle, ""},
      {bundle / "project.otproj", ""},                // focus: already open from the first row
      {h.box.root() / "link.otprojbundle", ""},       // focus through a link
      {bundle.string() + "/", ""},                     // focus with a trailing separator
      {h.box.root() / "missing", "Failed to open project: Project does not exist in path: " +
                                     (h.box.root() / "missing").string()},
      {plain, "Failed to open project: Project does not exist in path: " + plain.string()},
      {h.box.root() / "notes.OTPROJ",
       "Failed to open project: Project path must be a directory or a file with the .otproj extension"},
  };
  for (const auto& row : rows) {
    auto opened = h.run(h.handle.open_project(row.path, std::nullopt));
    if (row.expected_error.empty()) {
      ASSERT_TRUE(opened.has_value()) << row.path << ": " << opened.error().message;
      EXPECT_EQ(opened->id, created->id) << row.path;
      EXPECT_EQ(opened->name, "Untitled");
    } else {
      ASSERT_FALSE(opened.has_value()) << row.path;
      EXPECT_EQ(opened.error().message, row.expected_error);
    }
  }
  EXPECT_EQ(h.count("project.create"), 2u) << "created once, opened once; the rest focused";
  EXPECT_EQ(h.count("project.focus"), 3u);
  // Opening a plain folder without a template writes nothing into it.
  EXPECT_TRUE(fs::is_empty(plain));
}

// A bundle whose "project.otproj" is a link is refused, whatever the link names and whether or
// not the open may create a project: nothing is written through the link.
TEST(ProjectActor, OpenRefusesADatabaseThatIsALink) {
  Harness h;
  auto other = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(other);
  const fs::path outside = h.box.root() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "empty.db").close();
  const auto other_db_bytes = fs::file_size(other->path / "project.otproj");

  struct Row {
    std::string name;
    fs::path target;
    bool with_template;
  };
  const Row rows[] = {
      {"dangling", outside / "created-here.db", false},
      {"dangling-template", outside / "created-here.db", true},
      {"empty-file", outside / "empty.db", false},
      {"empty-file-template", outside / "empty.db", true},
      {"other-bundle", other->path / "project.otproj", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path bundle = h.projects / (row.name + ".otprojbundle");
    fs::create_directories(bundle / "medias");
    fs::create_symlink(row.target, bundle / "project.otproj");
    std::optional<std::optional<std::string>> template_;
    if (row.with_template) template_.emplace(std::nullopt);
    auto opened = h.run(h.handle.open_project(bundle, template_));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "Failed to open project: Project file is malformed: Project database is not a "
                                      "regular file: " + (bundle / "project.otproj").string());
    EXPECT_TRUE(fs::is_symlink(bundle / "project.otproj"));
  }
  EXPECT_FALSE(fs::exists(outside / "created-here.db"));
  EXPECT_EQ(fs::file_size(outside / "empty.db"), 0u);
  EXPECT_EQ(fs::file_size(other->path / "project.otproj"), other_db_bytes);
  EXPECT_EQ(h.count("project.create"), 1u) << "only the other bundle's own creation";
  EXPECT_EQ(h.count("project.focus"), 0u);
}

TEST(ProjectActor, OpenEntryWhoseFolderVanishedDoesNotBlockLaterOpens) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  auto b = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a && b);
  auto closed = h.run(h.handle.close_project(b->id));
  ASSERT_TRUE(closed);
  fs::remove_all(a->path);  // removed behind the actor's back while open
  auto opened = h.run(h.handle.open_project(b->path, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->id, b->id);
}

// ---- rename and duplicate -------------------------------------------------------------------------

TEST(ProjectActor, RenameMovesTheFolderAndKeepsTheNameAsGiven) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  fs::create_directory(h.projects / "abc.otprojbundle");  // the name is taken
  auto renamed = h.run(h.handle.rename_project(RenameProjectParams{std::nullopt, a->id, "a/b:c"}));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message;
  EXPECT_EQ(renamed->path, h.projects / "abc 2.otprojbundle");
  EXPECT_EQ(renamed->name, "a/b:c");
  EXPECT_EQ(renamed->id, a->id);
  EXPECT_FALSE(fs::exists(a->path));
  EXPECT_EQ(load_from_disk(h.io, renamed->path).name, "a/b:c");
  ASSERT_TRUE(h.store_project(a->id));
  EXPECT_EQ(h.store_project(a->id)->name, "a/b:c");
  EXPECT_EQ(h.count("select.active_project_tool"), 1u);

  auto missing = h.run(h.handle.rename_project(RenameProjectParams{std::nullopt, std::string("nope"), "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to rename project: Project with id nope not found");
}

TEST(ProjectActor, DuplicateCopiesMediaFilesUnderANewId) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  std::ofstream(a->medias_path / "m1.wav") << "audio";
  fs::create_directory(a->medias_path / "sub");
  std::ofstream(a->medias_path / "sub" / "inner.wav") << "x";
  auto copy = h.run(h.handle.duplicate_project(std::nullopt, a->id));
  ASSERT_TRUE(copy.has_value()) << copy.error().message;
  EXPECT_NE(copy->id, a->id);
  EXPECT_EQ(copy->name, "Copy of Untitled");
  EXPECT_EQ(copy->path.filename(), std::string(kDated) + " 2.otprojbundle");
  EXPECT_TRUE(fs::is_regular_file(copy->medias_path / "m1.wav"));
  EXPECT_FALSE(fs::exists(copy->medias_path / "sub"));
  EXPECT_EQ(load_from_disk(h.io, copy->path).id, copy->id);

  auto by_file = h.run(h.handle.duplicate_project(a->path / "project.otproj", std::nullopt));
  ASSERT_FALSE(by_file);
  EXPECT_EQ(by_file.error().message, "Failed to duplicate project: Project path does not exist");
}

TEST(ProjectActor, RenameStopsWhenTheCloseFails) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  // The store loses the project behind the actor's back: its save, and so its close, fail.
  store::GenericCommand drop{store::CommandKind(cmd::ProjectClose{}), store::Scope(store::ProjectScope{a->id}), {}, {}, {}};
  h.run(h.apply(std::move(drop)));
  auto renamed = h.run(h.handle.rename_project(RenameProjectParams{std::nullopt, a->id, "New"}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message,
            "Failed to rename project: Failed to close project before renaming it\n\nCaused by:\n    Project not found: " + a->id);
  // The folder of the still registered project did not move.
  EXPECT_TRUE(fs::exists(a->path / "project.otproj"));
  EXPECT_FALSE(fs::exists(h.projects / "New.otprojbundle"));
  auto medias = h.run(h.handle.project_medias_path(a->id));
  ASSERT_TRUE(medias);
  EXPECT_EQ(*medias, a->medias_path);
}

TEST(ProjectActor, RenameAndDuplicateRefuseSourcesThatAreNoBundles) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  auto closed = h.run(h.handle.close_project(a->id));
  ASSERT_TRUE(closed);
  const fs::path link = h.projects / "link.otprojbundle";
  fs::create_directory_symlink(a->path, link);
  const fs::path plain = h.box.root() / "folder";
  fs::create_directories(plain / "medias");
  fs::copy_file(a->path / "project.otproj", plain / "project.otproj");

  auto renamed = h.run(h.handle.rename_project(RenameProjectParams{link, std::nullopt, "x"}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message,
            "Failed to rename project: Refusing to act on " + link.string() + ": it is a symbolic link");
  auto renamed_plain = h.run(h.handle.rename_project(RenameProjectParams{plain, std::nullopt, "x"}));
  ASSERT_FALSE(renamed_plain);
  EXPECT_EQ(renamed_plain.error().message, "Failed to rename project: Refusing to act on " + plain.string() +
                                               ": it is not a project bundle (*.otprojbundle)");
  auto copied = h.run(h.handle.duplicate_project(link, std::nullopt));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message,
            "Failed to duplicate project: Refusing to act on " + link.string() + ": it is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(plain / "project.otproj"));
  EXPECT_EQ(h.count("project.create"), 1u);
}

// ---- delete ---------------------------------------------------------------------------------------

TEST(ProjectActor, DeleteRefusesForgedPaths) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  auto closed = h.run(h.handle.close_project(a->id));
  ASSERT_TRUE(closed);
  // A folder with a project database that is not a bundle.
  const fs::path fake = h.projects / "Documents";
  fs::create_directories(fake);
  std::ofstream(fake / "project.otproj") << "x";
  std::ofstream(fake / "precious.txt") << "keep";
  // A link to a real bundle.
  const fs::path link = h.projects / "link.otprojbundle";
  fs::create_directory_symlink(a->path, link);
  // A real bundle outside the projects folder.
  const fs::path outside = h.box.root() / "elsewhere" / "x.otprojbundle";
  fs::create_directories(outside / "medias");
  fs::copy_file(a->path / "project.otproj", outside / "project.otproj");
  // A bundle inside another bundle.
  const fs::path nested = a->path / "medias" / "n.otprojbundle";
  fs::create_directories(nested / "medias");
  fs::copy_file(a->path / "project.otproj", nested / "project.otproj");

  struct Row {
    fs::path path;
    std::string why;
  } rows[] = {{fake, "it is not a project bundle (*.otprojbundle)"},
              {link, "it is a symbolic link"},
              {outside, "it lies outside the projects folder"},
              {nested, "it lies inside another project bundle"}};
  for (const auto& row : rows) {
    auto deleted = h.run(h.handle.delete_project(std::nullopt, row.path));
    ASSERT_FALSE(deleted) << row.path;
    EXPECT_EQ(deleted.error().message,
              "Failed to delete project: Refusing to act on " + row.path.string() + ": " + row.why);
  }
  EXPECT_TRUE(fs::exists(fake / "precious.txt"));
  EXPECT_TRUE(fs::exists(a->path / "project.otproj"));
  EXPECT_TRUE(fs::exists(outside / "project.otproj"));
  EXPECT_EQ(h.count("project.delete"), 0u);
  EXPECT_EQ(h.count("project.closing.update:true"), 1u) << "only the close sent one";
}

TEST(ProjectActor, DeleteOfAnOpenProjectClosesThenDeletes) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  h.seen.clear();
  auto deleted = h.run(h.handle.delete_project(a->id, std::nullopt));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_EQ(h.seen, (std::vector<std::string>{"project.closing.update:true", "project.close", "project.delete"}));
  EXPECT_FALSE(fs::exists(a->path));
  auto medias = h.run(h.handle.project_medias_path(a->id));
  ASSERT_FALSE(medias);
  EXPECT_EQ(medias.error().message, "Project not found");

  // By path, closed: no closing state and no close, only the delete.
  auto b = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(b);
  ASSERT_TRUE(h.run(h.handle.close_project(b->id)));
  h.seen.clear();
  auto by_path = h.run(h.handle.delete_project(std::string("some other id"), b->path));
  ASSERT_TRUE(by_path.has_value()) << by_path.error().message;
  EXPECT_EQ(h.seen, (std::vector<std::string>{"project.delete"}));
  EXPECT_FALSE(fs::exists(b->path));
}

// A copied bundle carries the id of its original. Opening the copy replaces the open original,
// whose unsaved change is written to its own database first; deleting the copy leaves the open
// original alone.
TEST(ProjectActor, ACopyOfAnOpenBundleNeverCostsTheOriginalItsUnsavedChanges) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  const fs::path copy = h.projects / "copy.otprojbundle";
  fs::copy(a->path, copy, fs::copy_options::recursive);
  // Unsaved: no tick has passed since.
  h.run(h.apply(scene_create(a->id, "s1", "Intro")));
  ASSERT_EQ(load_from_disk(h.io, a->path).scenes.size(), 0u);

  // Deleting the copy: the original stays open and keeps its change in the store.
  auto deleted = h.run(h.handle.delete_project(std::nullopt, copy));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(h.count("project.close"), 0u);
  EXPECT_EQ(h.count("project.closing.update:true"), 0u);
  ASSERT_TRUE(h.run(h.handle.project_medias_path(a->id)));
  ASSERT_TRUE(h.store_project(a->id));
  EXPECT_TRUE(h.store_project(a->id)->scenes.contains("s1"));

  // Opening a copy: the original's change is in its own database before the copy replaces it.
  fs::copy(a->path, copy, fs::copy_options::recursive);
  auto opened = h.run(h.handle.open_project(copy, std::nullopt));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->id, a->id);
  EXPECT_EQ(opened->path, copy);
  auto original = load_from_disk(h.io, a->path);
  ASSERT_TRUE(original.scenes.contains("s1"));
  EXPECT_EQ(original.scenes.at("s1").name, std::optional<std::string>("Intro"));
  auto medias = h.run(h.handle.project_medias_path(a->id));
  ASSERT_TRUE(medias);
  EXPECT_EQ(*medias, copy / "medias");
}

TEST(ProjectActor, DeleteMediasRemovesFilesOnlyAndNeverFollowsLinks) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  const fs::path keep = h.box.root() / "outside.txt";
  std::ofstream(keep) << "keep";
  std::ofstream(a->medias_path / "m.wav") << "x";
  fs::create_symlink(keep, a->medias_path / "link.wav");
  fs::create_directory(a->medias_path / "sub");
  std::ofstream(a->medias_path / "sub" / "k.wav") << "x";
  auto done = h.run(h.handle.delete_project_medias(a->id));
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_FALSE(fs::exists(a->medias_path / "m.wav"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a->medias_path / "link.wav")));
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_TRUE(fs::exists(a->medias_path / "sub" / "k.wav"));

  // A "medias" that is a link to another folder is refused: its files are not the project's.
  const fs::path elsewhere = h.box.root() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious.wav") << "keep";
  fs::remove_all(a->medias_path);
  fs::create_directory_symlink(elsewhere, a->medias_path);
  auto refused = h.run(h.handle.delete_project_medias(a->id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Refusing to act on " + a->medias_path.string() + ": it is not a directory");
  EXPECT_TRUE(fs::exists(elsewhere / "precious.wav"));
}

// ---- close --------------------------------------------------------------------------------------

TEST(ProjectActor, CloseTearsDownTheProjectsTasksAndSessions) {
  Harness h;
  auto tasks = async::Channel<task::TaskActorRequest>(4);
  auto players = async::Channel<player::PlayerActorRequest>(4);
  auto playbacks = async::Channel<playback::PlaybackActorRequest>(4);
  h.handle = spawn_project_actor(h.io.get_executor(), *h.commands, h.manager, store::store_view_new(h.manager),
                                 task::TaskActorHandle{RequestSender<task::TaskActorRequest>(task::kActorName, tasks.sender)},
                                 player::PlayerActorHandle{RequestSender<player::PlayerActorRequest>(player::kActorName, players.sender)},
                                 playback::PlaybackActorHandle{
                                     RequestSender<playback::PlaybackActorRequest>(playback::kActorName, playbacks.sender)},
                                 h.options);
  std::map<std::string, std::string> cancelled_tags;
  auto fake_task = [&]() -> asio::awaitable<void> {
    auto r = co_await tasks.receiver.recv();
    auto& cancel = std::get<task::request::CancelTasksWithTags>(*r);
    cancelled_tags = cancel.tags;
    (void)cancel.reply.send({});
  };
  async::spawn_detached(h.io, fake_task());
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  auto closed = h.run(h.handle.close_project(a->id));
  ASSERT_TRUE(closed.has_value()) << closed.error().message;
  EXPECT_EQ(cancelled_tags, (std::map<std::string, std::string>{{"project", a->id}}));
  auto player_request = players.receiver.try_recv();
  ASSERT_TRUE(player_request);
  EXPECT_EQ(std::get<player::request::TeardownProjectSession>(*player_request).project_id, a->id);
  auto playback_request = playbacks.receiver.try_recv();
  ASSERT_TRUE(playback_request);
  EXPECT_EQ(std::get<playback::request::TeardownProjectSession>(*playback_request).project_id, a->id);

  auto again = h.run(h.handle.close_project(a->id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Failed to close project: Project not found: " + a->id);
}

TEST(ProjectActor, FailedCloseClearsTheClosingState) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  // A project the store holds but the actor never opened fails at the save.
  auto stray = project_from_template("empty");
  store::GenericCommand create{store::CommandKind(cmd::ProjectCreate{*stray}), {}, {}, {}, {}};
  h.run(h.apply(std::move(create)));
  auto closed = h.run(h.handle.close_project(stray->id));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "Failed to close project: Project handle not found for project: " + stray->id);
  EXPECT_EQ(h.count("project.closing.update:true"), 1u);
  EXPECT_EQ(h.count("project.closing.update:false"), 1u);
  EXPECT_FALSE(h.store_project(stray->id)->closing);
}

// ---- auto-save never waits on its own queue -------------------------------------------------------

TEST(ProjectActor, AutoSaveWithAFullQueueDoesNotBlockTheActor) {
  Harness h;
  auto a = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(a);
  h.run(h.apply(scene_create(a->id, "s1", "Intro")));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 1; });
  // Fill the queue with saves before the tick, so that the tick finds no room.
  // Twice the queue's room: the flood keeps the queue full while the actor serves it, so the
  // tick meets a full queue (a tick that waited for room in its own queue would never be served).
  std::vector<async::OneshotReceiver<EmptyResult>> answers;
  auto flood = [&]() -> asio::awaitable<void> {
    for (size_t i = 0; i < 2 * kRequestCapacity; ++i) {
      auto [reply, answer] = async::Oneshot<EmptyResult>();
      answers.push_back(std::move(answer));
      ProjectActorRequest request{request::DeleteMedias{"unknown", std::move(reply)}};
      auto sent = co_await h.handle.requests.send(std::move(request));
      EXPECT_TRUE(sent.has_value());
    }
  };
  auto flooding = async::testing::start(h.io, flood());
  h.clock.advance(5s);
  settle(h.io, [&] {
    return flooding->done && std::all_of(answers.begin(), answers.end(), [](auto& a) { return a.is_ready(); });
  });
  for (auto& answer : answers) {
    auto out = answer.try_recv();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error().message, "Project handle not found for project: unknown");
  }
  // The project stayed dirty: a later tick saves it, once.
  for (int tick = 0; tick < 3 && h.count("project.storage_status.update:Saving") == 0; ++tick) {
    async::advance_and_run(h.io, h.clock, 5s);
  }
  settle(h.io, [&] { return h.count("project.storage_status.update:Saved") >= 1; });
  EXPECT_EQ(load_from_disk(h.io, a->path).scenes.size(), 1u);
}

// ---- the auto-save turned off, and the stop ---------------------------------------------------------

// OSTREL_AUTO_SAVE as the main process reads it: only "off" turns the periodic auto-save off.
TEST(ProjectActor, AutoSavePeriodFromTheEnvironment) {
  struct Row {
    const char* value;  // nullptr: unset
    std::optional<async::Duration> period;
  };
  const Row rows[] = {
      {nullptr, kAutoSavePeriod}, {"", kAutoSavePeriod}, {"off", std::nullopt}, {"10", kAutoSavePeriod}};
  const std::string name(kAutoSaveVariable);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value) ::setenv(name.c_str(), row.value, 1);
    else ::unsetenv(name.c_str());
    EXPECT_EQ(auto_save_period_from_environment(), row.period);
  }
  ::unsetenv(name.c_str());
}

// With the auto-save off, a dirty project stays unsaved however long the actor runs, and a save
// that is asked for still writes it.
TEST(ProjectActor, AutoSaveOffSavesOnlyWhenAsked) {
  Harness h([](ProjectActorOptions& o) { o.auto_save_period = std::nullopt; });
  auto created = h.run(h.handle.create_project(std::nullopt));
  ASSERT_TRUE(created.has_value()) << created.error().message;
  h.run(h.apply(scene_create(created->id, "s1", "Intro")));
  settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 1; });
  async::advance_and_run(h.io, h.clock, std::chrono::hours(1));
  EXPECT_EQ(h.count("project.storage_status.update:Saving"), 0u);
  EXPECT_EQ(h.clock.pending_timers(), 0u) << "a tick is still scheduled";
  EXPECT_EQ(load_from_disk(h.io, created->path).scenes.size(), 0u);
  auto saved = h.run(h.handle.save_unsaved_projects());
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(load_from_disk(h.io, created->path).scenes.size(), 1u);
}

// The stop comes while requests wait in the queue and an auto-save tick is due. Wherever the
// loop looks first (each row fixes the first source: 0 requests, 1 store updates, 2 the tick,
// 3 the stop), the actor ends the same way: the queued requests are served in order (the unsaved
// project saved once, the other answered with its error), the tick queues no save of its own,
// and the queue refuses requests afterwards.
TEST(ProjectActor, AStopServesTheQueuedRequestsWhereverTheLoopLooksFirst) {
  std::optional<std::vector<std::string>> first_ending;
  for (size_t first = 0; first < 4; ++first) {
    SCOPED_TRACE("first source looked at: " + std::to_string(first));
    Harness h([first](ProjectActorOptions& o) { o.select_start = [first](size_t) { return first; }; });
    const auto project = project_with_scene(h);
    ASSERT_TRUE(project);
    settle(h.io, [&] { return h.count("project.storage_status.update:Dirty") == 1; });
    async::run_ready(h.io);
    const size_t stop_at = h.seen.size();

    // Nothing runs the actor until every source is set: two requests queued, the tick due, the stop.
    auto [save_reply, save_answer] = async::Oneshot<EmptyResult>();
    auto [delete_reply, delete_answer] = async::Oneshot<EmptyResult>();
    ASSERT_TRUE(h.handle.requests.try_send(ProjectActorRequest{request::SaveUnsaved{std::move(save_reply)}}));
    ASSERT_TRUE(
        h.handle.requests.try_send(ProjectActorRequest{request::DeleteMedias{"unknown", std::move(delete_reply)}}));
    h.clock.advance(kAutoSavePeriod);
    h.actor_stop.cancel();

    settle(h.io, [&] { return save_answer.is_ready() && delete_answer.is_ready(); });
    // The actor is gone once its queue refuses a request.
    settle(h.io, [&] {
      auto [reply, answer] = async::Oneshot<EmptyResult>();
      return !h.handle.requests.try_send(ProjectActorRequest{request::DeleteMedias{"late", std::move(reply)}});
    });
    auto saved = save_answer.try_recv();
    ASSERT_TRUE(saved.has_value()) << "the queued save was dropped unanswered";
    EXPECT_TRUE(saved->has_value()) << saved->error().message;
    auto deleted = delete_answer.try_recv();
    ASSERT_TRUE(deleted.has_value()) << "the queued request was dropped unanswered";
    ASSERT_FALSE(deleted->has_value());
    EXPECT_EQ(deleted->error().message, "Project handle not found for project: unknown");
    EXPECT_EQ(load_from_disk(h.io, project->bundle).scenes.size(), 1u);
    EXPECT_EQ(h.count("project.storage_status.update:Saving"), 1u);

    async::run_ready(h.io);
    const std::vector<std::string> ending(h.seen.begin() + stop_at, h.seen.end());
    if (!first_ending) first_ending = ending;
    EXPECT_EQ(ending, *first_ending);
  }
}

// ---- recent projects ------------------------------------------------------------------------------

TEST(ProjectActor, RecentProjectsListTheNewestBundlesAndSkipBadOnes) {
  Harness h;
  std::vector<ProjectMetadata> made;
  for (int i = 0; i < 12; ++i) {
    auto created = h.run(h.handle.create_project(std::nullopt));
    ASSERT_TRUE(created);
    made.push_back(*created);
  }
  // Known modification times: bundle i at 1,000,000 + i seconds.
  for (int i = 0; i < 12; ++i) {
    struct utimbuf t{1000000 + i, 1000000 + i};
    ::utime(made[i].path.c_str(), &t);
  }
  fs::remove_all(made[11].medias_path);  // the newest is malformed: missing, not replaced

  ::ostrel::log::Capture logs;
  h.handle.spawn_recent_projects_refresh();
  settle(h.io, [&] { return h.count("recent_projects.update") == 1; });
  EXPECT_EQ(h.count("recent_projects.status.update"), 1u);
  auto snapshot = h.run(store::store_view_snapshot(store::store_view_new(h.manager)));
  const auto& recent = snapshot.root.app.recent_projects.projects;
  // Ten newest: 11 (malformed, left out), 10 .. 2; 1 and 0 are never opened.
  ASSERT_EQ(recent.size(), 9u);
  EXPECT_EQ(recent.front().id, made[10].id);
  EXPECT_EQ(recent.back().id, made[2].id);
  EXPECT_DOUBLE_EQ(recent.front().last_modified_at, 1000010.0);
  EXPECT_EQ(recent.front().path, made[10].path.string());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to open project handle for recent projects resolution: MalformedProject("));
  EXPECT_TRUE(logs.contains(Level::Info, "Refreshed recent projects: 9"));

  // A bundle dated before 1970 is left out; the others are still listed.
  for (int i = 3; i < 12; ++i) fs::remove_all(made[i].path);
  struct utimbuf old{-100, -100};
  ::utime(made[2].path.c_str(), &old);
  h.handle.spawn_recent_projects_refresh();
  settle(h.io, [&] { return h.count("recent_projects.update") == 2; });
  EXPECT_EQ(h.count("recent_projects.status.update"), 2u);
  snapshot = h.run(store::store_view_snapshot(store::store_view_new(h.manager)));
  const auto& second = snapshot.root.app.recent_projects.projects;
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].id, made[1].id);
  EXPECT_EQ(second[1].id, made[0].id);
}

TEST(ProjectActor, RecentProjectsRefreshGivesUpAfterThreeSeconds) {
  Harness h;
  // The resolution waits on the store's lock, which this test holds: it never finishes.
  auto held = h.run(h.manager->store->write());
  h.handle.spawn_recent_projects_refresh();
  settle(h.io, [&] { return h.count("recent_projects.status.update") == 1 && h.clock.pending_timers() >= 2; });
  async::advance_and_run(h.io, h.clock, 3s);
  held.unlock();
  settle(h.io, [&] { return h.count("recent_projects.status.update") == 2; });
  auto snapshot = h.run(store::store_view_snapshot(store::store_view_new(h.manager)));
  const auto* error = std::get_if<store::RecentProjectsStatus::Error>(&snapshot.root.app.recent_projects.status.value);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "Timed out while refreshing recent projects");
}

TEST(ProjectActor, DirtyMarkingIgnoresUnsavedDataAndUnknownProjects) {
  Harness h;
  ::ostrel::log::Capture logs;
  auto stray = project_from_template("empty");
  store::GenericCommand create{store::CommandKind(cmd::ProjectCreate{*stray}), {}, {}, {}, {}};
  h.run(h.apply(std::move(create)));
  h.run(h.apply(scene_create(stray->id, "s1", "x")));
  settle(h.io, [&] { return logs.contains(Level::Warn, "project handle not found for project: " + stray->id); });
  store::GenericPatch status{store::PatchKind(store::ProjectPatch{}), store::Scope(store::ProjectScope{"p"})};
  status.kind.get_if<store::ProjectPatch>()->storage_status = store::ProjectStorageStatus::Dirty;
  EXPECT_FALSE(patch_changes_saved_data(status));
  store::GenericPatch renamed{store::PatchKind(store::ProjectPatch{}), store::Scope(store::ProjectScope{"p"})};
  renamed.kind.get_if<store::ProjectPatch>()->name = "n";
  EXPECT_TRUE(patch_changes_saved_data(renamed));
  EXPECT_EQ(h.count("project.storage_status.update:Dirty"), 0u);
}

}  // namespace
}  // namespace ostrel::app::actors::project
