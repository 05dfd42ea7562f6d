/*
 * Turns a project folder into a usable bundle and back: it creates or opens the folder's database,
 * loads and saves the project through it, and checks or picks folder paths. Creating and opening
 * both hand back a ProjectBundle that starts clean and carries the opened database, and loading
 * and saving need such a bundle. Failures come back as values, with a kind that lets the caller
 * tell a missing project from a damaged one. The path helpers touch no database content; they look
 * at the file system entries alone.
 */
#include "process/main/runtime/actors/project/bundle.hpp"

#include <system_error>

#include "ostrel/log/log.hpp"
#include "ostrel/store_persistence/project.hpp"

namespace ostrel::app::actors::project {

namespace fs = std::filesystem;
namespace sp = ::ostrel::store_persistence;

namespace {

// Looks at the entry itself, so a dangling link counts as existing. A path that cannot be examined
// counts as absent, because the error code is tested after the status call has filled it.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

ContextError db_error(const sp::Error& e) { return ContextError::of(e.message); }

}  // namespace

// For ProjectAlreadyExists the carried `error` is left empty by the creator, so the text is made
// here.
ContextError CreateProjectBundleError::as_error() const {
  if (kind == Kind::ProjectAlreadyExists) return ContextError::of("Project already exists");
  return error;
}

ContextError OpenProjectBundleError::as_error() const {
  switch (kind) {
    case Kind::ProjectNotFound:
      return ContextError::of("Project path does not exist");
    case Kind::MalformedProject: {
      // Works on a copy and changes the message alone, so the causes of the original error stay
      // attached.
      ContextError e = error;
      e.message = "Project file is malformed: " + e.message;
      return e;
    }
    case Kind::Other:
      break;
  }
  return error;
}

std::string OpenProjectBundleError::debug() const {
  switch (kind) {
    case Kind::ProjectNotFound:
      return "ProjectNotFound";
    case Kind::MalformedProject:
      return "MalformedProject(" + error.text() + ")";
    case Kind::Other:
      break;
  }
  return "Other(" + error.text() + ")";
}

asio::awaitable<std::expected<ProjectBundle, CreateProjectBundleError>> create_project_bundle(fs::path root_path) {
  using E = CreateProjectBundleError;
  fs::path database_path = root_path / kDatabaseFileName;
  // Any entry under the database's name stops the creation before something is written, so an
  // existing project is never replaced. This test comes before the one for the root folder.
  if (exists_no_follow(database_path)) co_return std::unexpected(E{E::Kind::ProjectAlreadyExists, {}});
  if (!exists_no_follow(root_path)) {
    co_return std::unexpected(
        E{E::Kind::Other, ContextError::of("Project root directory does not exist: " + root_path.string())});
  }
  fs::path medias_path = root_path / kMediasFolderName;
  std::error_code ec;
  fs::create_directories(medias_path, ec);
  // An error counts only when no directory is there afterwards.
  if (ec && !fs::is_directory(medias_path)) {
    co_return std::unexpected(E{E::Kind::Other, ContextError{"Failed to create project medias directory: " +
                                                                 medias_path.string(),
                                                             {ec.message()}}});
  }
  // The open call consumes its path, while `database_path` is still needed for the returned
  // bundle.
  fs::path db_path = database_path;
  auto db = co_await sp::open_project_database(std::move(db_path));
  if (!db) co_return std::unexpected(E{E::Kind::Other, db_error(db.error())});
  co_return ProjectBundle{std::move(root_path), std::move(database_path), std::move(medias_path), std::move(*db),
                          false};
}

asio::awaitable<std::expected<ProjectBundle, OpenProjectBundleError>> open_project_bundle(fs::path root_path) {
  using E = OpenProjectBundleError;
  fs::path database_path = root_path / kDatabaseFileName;
  // A missing folder and a missing database share one kind: open_project_from_path takes it as
  // leave to create a project, whereas a malformed bundle ends the open.
  if (!exists_no_follow(root_path)) co_return std::unexpected(E{E::Kind::ProjectNotFound, {}});
  if (!exists_no_follow(database_path)) co_return std::unexpected(E{E::Kind::ProjectNotFound, {}});
  // Only a regular file of the bundle itself is opened as its database: through a link SQLite
  // would create a database where a dangling link points, turn the file a link names into one,
  // or open another bundle's project.
  std::error_code kind_error;
  if (fs::symlink_status(database_path, kind_error).type() != fs::file_type::regular) {
    co_return std::unexpected(E{E::Kind::MalformedProject,
                                ContextError::of("Project database is not a regular file: " + database_path.string())});
  }
  fs::path medias_path = root_path / kMediasFolderName;
  // Tested before the database is opened, so a bundle refused here has not had its database
  // touched.
  if (!exists_no_follow(medias_path)) {
    co_return std::unexpected(E{E::Kind::MalformedProject,
                                ContextError::of("Project medias directory does not exist: " + medias_path.string())});
  }
  fs::path db_path = database_path;
  auto db = co_await sp::open_project_database(std::move(db_path));
  if (!db) co_return std::unexpected(E{E::Kind::Other, db_error(db.error())});
  co_return ProjectBundle{std::move(root_path), std::move(database_path), std::move(medias_path), std::move(*db),
                          false};
}

asio::awaitable<std::expected<store::Project, ContextError>> load_project_from_bundle(const ProjectBundle& bundle) {
  auto tx = co_await sqlite_manager::acquire_connection(bundle.database);
  if (!tx) co_return std::unexpected(db_error(tx.error()));
  auto project = co_await sp::load_project(*tx);
  if (!project) co_return std::unexpected(db_error(project.error()));
  co_return std::move(*project);
}

asio::awaitable<std::expected<void, ContextError>> save_project_to_bundle(ProjectBundle& bundle,
                                                                         const store::Project& project) {
  auto saved = co_await sp::save_project(bundle.database, project);
  if (!saved) co_return std::unexpected(db_error(saved.error()));
  // Reached after a successful save alone: a failed one leaves the flag set, and the next
  // auto-save picks the project up again.
  bundle.dirty = false;
  co_return std::expected<void, ContextError>{};
}

std::expected<fs::path, ContextError> checked_bundle_path(const fs::path& path) {
  // Gives every refusal the same beginning and names the path as the caller wrote it, not the
  // resolved one.
  auto refuse = [&](std::string why) {
    return std::unexpected(ContextError::of("Refusing to act on " + path.string() + ": " + std::move(why)));
  };
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return refuse(ec.message());
  // Purely textual: "a/x/../b" becomes "a/b" without looking at the disk.
  absolute = absolute.lexically_normal();
  // "a/b/" normalises to "a/b/" with an empty last component: drop it.
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  // The folder itself must not be a link: a link named like a bundle would lead the removal or
  // copy to whatever it points at.
  auto st = fs::symlink_status(absolute, ec);
  if (ec || st.type() == fs::file_type::not_found) return refuse("it does not exist");
  if (st.type() == fs::file_type::symlink) return refuse("it is a symbolic link");
  if (st.type() != fs::file_type::directory) return refuse("it is not a directory");
  // Links higher up are resolved once here, and the operation works on the resolved path.
  fs::path canonical = fs::canonical(absolute, ec);
  if (ec) return refuse(ec.message());
  // The extension is read from the resolved name. A folder called just ".otprojbundle" has no
  // extension by the rules of std::filesystem and is refused.
  if (canonical.extension() != kBundleExtension) return refuse("it is not a project bundle (*.otprojbundle)");
  auto db = fs::symlink_status(canonical / kDatabaseFileName, ec);
  if (ec || db.type() != fs::file_type::regular) return refuse("it holds no project database");
  // Walks up until the root, whose parent is itself. For "/p/a.otprojbundle/b.otprojbundle" the
  // first step meets "a.otprojbundle" and refuses.
  for (fs::path up = canonical.parent_path(); !up.empty() && up != up.parent_path(); up = up.parent_path()) {
    if (up.extension() == kBundleExtension) return refuse("it lies inside another project bundle");
  }
  return canonical;
}

std::expected<fs::path, ContextError> unique_project_folder_path(const fs::path& parent, std::string_view base,
                                                                 bool create) {
  // The first try carries no number: base "Demo" gives "Demo.otprojbundle", then "Demo
  // 2.otprojbundle", up to "Demo 100.otprojbundle"; when all of these are taken the call fails.
  for (int n = 1; n <= 100; ++n) {
    std::string name(base);
    if (n > 1) name += " " + std::to_string(n);
    name += kBundleExtension;
    fs::path candidate = parent / name;
    if (exists_no_follow(candidate)) {
      ::ostrel::log::info(kTarget, "Project file already exists, generating a new one: {}", candidate.string());
      continue;
    }
    if (parent.empty()) {
      return std::unexpected(ContextError::of("Failed to obtain the parent directory for the project path: " +
                                              candidate.string()));
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec && !fs::is_directory(parent)) {
      return std::unexpected(ContextError{"Failed to create parent directory: " + parent.string(), {ec.message()}});
    }
    // Without `create` the parent folder is still made, but the returned name stays free for the
    // caller to fill.
    if (create) {
      fs::create_directory(candidate, ec);
      if (ec) {
        return std::unexpected(ContextError{"Failed to create project directory: " + candidate.string(), {ec.message()}});
      }
    }
    return candidate;
  }
  return std::unexpected(ContextError::of("Failed to generate a unique project path for: " + std::string(base)));
}

}  // namespace ostrel::app::actors::project
