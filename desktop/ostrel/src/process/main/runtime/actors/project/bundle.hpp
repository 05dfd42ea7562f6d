#pragma once
// A project bundle on disk: a folder named "<name>.otprojbundle" holding the project database
// "project.otproj" and the folder "medias" of the media files; and the checks that every
// destructive operation makes on a bundle path that came from outside.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/sqlite_manager/sqlite_manager.hpp"
#include "ostrel/store/gen/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::project {

// The log target of the project actor and of its bundles.
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::project";

inline constexpr std::string_view kBundleExtension = ".otprojbundle";
inline constexpr std::string_view kDatabaseFileName = "project.otproj";
inline constexpr std::string_view kMediasFolderName = "medias";

// An opened bundle.
struct ProjectBundle {
  std::filesystem::path root_path;
  std::filesystem::path database_path;
  std::filesystem::path medias_path;
  sqlite_manager::SqliteManager database;
  // The store holds changes of the project that its database does not have yet.
  bool dirty = false;
};

struct CreateProjectBundleError {
  enum class Kind { ProjectAlreadyExists, Other };
  Kind kind = Kind::Other;
  ContextError error;  // Other only

  // "Project already exists", or the carried error's text.
  ContextError as_error() const;
};

struct OpenProjectBundleError {
  enum class Kind { ProjectNotFound, MalformedProject, Other };
  Kind kind = Kind::Other;
  ContextError error;  // MalformedProject and Other

  // "Project path does not exist"; "Project file is malformed: " and the carried error's text;
  // the carried error.
  ContextError as_error() const;
  // "ProjectNotFound", "MalformedProject(<carried debug form>)", "Other(<carried debug form>)".
  std::string debug() const;
};

// Makes "medias" and the project database in an existing folder.
asio::awaitable<std::expected<ProjectBundle, CreateProjectBundleError>> create_project_bundle(
    std::filesystem::path root_path);
// Opens the bundle at the folder; creates nothing. A "project.otproj" that is not a regular file
// (a link, whatever it names) makes the bundle malformed.
asio::awaitable<std::expected<ProjectBundle, OpenProjectBundleError>> open_project_bundle(
    std::filesystem::path root_path);
asio::awaitable<std::expected<store::Project, ContextError>> load_project_from_bundle(const ProjectBundle& bundle);
asio::awaitable<std::expected<void, ContextError>> save_project_to_bundle(ProjectBundle& bundle,
                                                                         const store::Project& project);

// The guard of every operation that moves, copies from or removes a bundle folder given by
// path: the path, made absolute and normalised without resolving links, must itself be a real
// directory (not a symbolic link) named "*.otprojbundle" holding a regular "project.otproj",
// no folder above it may be a bundle, and no component on the way may be a symbolic link.
// Returns the checked path, or an error saying what is wrong.
std::expected<std::filesystem::path, ContextError> checked_bundle_path(const std::filesystem::path& path);

// The first free folder "<base>.otprojbundle", "<base> 2.otprojbundle" ... "<base> 100.otprojbundle"
// in `parent`, made when `create` is set.
std::expected<std::filesystem::path, ContextError> unique_project_folder_path(const std::filesystem::path& parent,
                                                                              std::string_view base, bool create);

}  // namespace ostrel::app::actors::project
