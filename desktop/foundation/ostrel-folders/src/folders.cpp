/*
 * Finds the program's folders from the environment and creates those it owns. A base folder is
 * resolved first, then ensure_dir makes the program's folder beneath it, and runtime_sub repeats
 * that step for the sub-folders. Nothing is cached, so a changed variable takes effect at the next
 * call. Failures come back as a FolderError with the path or the missing base in its message, and
 * an inner failure is passed up unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "ostrel/folders/folders.hpp"
#include "path_exists.hpp"

namespace ostrel::folders {

std::string FolderError::text() const {
  if (!cause) return message;
  return message + ": " + cause->message();
}

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, which lets callers look at front() without a length check.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<Path> home() {
  auto h = env("HOME");
  if (!h) return std::nullopt;
  return Path(*h);
}

using detail::path_exists;

// Steps 2 to 4 of every folder that is created when missing.
Result<Path> ensure_dir(Path path, std::string_view failure, mode_t mode = 0755) {
  // Whatever already exists under this path is returned untouched: its type is not checked and its
  // mode is not changed.
  if (path_exists(path)) return path;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error counts only if there is still no folder afterwards, so one that appeared in the
  // meantime is accepted.
  if (ec && !std::filesystem::is_directory(path)) {
    return std::unexpected(FolderError{std::string(failure) + path.string(), ec});
  }
  // create_directories takes no mode and its result depends on the umask, so a special mode is set
  // in a second step.
  if (mode != 0755) ::chmod(path.c_str(), mode);
  return path;
}

constexpr std::string_view kNoRuntime = "Failed to obtain the runtime directory for the current user.";

// The value of `name` (for example XDG_DOCUMENTS_DIR) in a user-dirs.dirs file, with $HOME expanded.
std::optional<Path> folder_from_user_dirs(const Path& file, const Path& home_dir, std::string_view name) {
  std::ifstream in(file);
  std::string line;
  // The "=" belongs to the key so that a longer variable name with the same beginning does not
  // match.
  const std::string key = std::string(name) + "=";
  while (std::getline(in, line)) {
    // The name must stand at the very start of the line, which also skips comment lines.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // The 5 is the length of "$HOME": with the home folder /home/u, "$HOME/Docs" becomes
    // "/home/u/Docs".
    if (value.rfind("$HOME", 0) == 0) value = home_dir.string() + value.substr(5);
    // The first matching line decides. A relative or empty value ends the search with none, even
    // if a later line would match.
    if (value.empty() || value.front() != '/') return std::nullopt;
    return Path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Path> local_data_base() {
  // A relative value is passed over and the home folder is used instead.
  if (auto x = env("XDG_DATA_HOME"); x && x->front() == '/') return Path(*x);
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<Path> documents_base() {
  if (auto x = env("XDG_DOCUMENTS_DIR"); x && x->front() == '/') return Path(*x);
  auto h = home();
  if (!h) return std::nullopt;
  Path config = *h / ".config";
  if (auto x = env("XDG_CONFIG_HOME"); x && x->front() == '/') config = *x;
  // A folder named in the file is returned without checking that it exists; only the Documents
  // guess below is checked.
  if (auto d = folder_from_user_dirs(config / "user-dirs.dirs", *h, "XDG_DOCUMENTS_DIR")) return d;
  if (path_exists(*h / "Documents")) return *h / "Documents";
  return *h;
}

std::optional<Path> user_dir(std::string_view name) {
  if (auto x = env(std::string(name).c_str()); x && x->front() == '/') return Path(*x);
  auto h = home();
  // The home folder is required even when XDG_CONFIG_HOME is set, because values in the file may
  // refer to $HOME.
  if (!h) return std::nullopt;
  Path config = *h / ".config";
  if (auto x = env("XDG_CONFIG_HOME"); x && x->front() == '/') config = *x;
  return folder_from_user_dirs(config / "user-dirs.dirs", *h, name);
}

Result<Path> executable_path() {
  std::error_code ec;
  Path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(FolderError{"Failed to get the path of the executable", ec});
  return p;
}

Result<Path> runtime_dir() {
  auto base = local_data_base();
  if (!base) return std::unexpected(FolderError{std::string(kNoRuntime), std::nullopt});
  return ensure_dir(*base / "ostrel", "Failed to create runtime directory: ");
}

Result<Path> default_projects_dir() {
  auto h = home();
  if (!h) return std::unexpected(FolderError{"Failed to obtain the home directory for the current user.", std::nullopt});
  return ensure_dir(*h / "Ostrel Projects", "Failed to create default projects directory: ");
}

namespace {
Result<Path> runtime_sub(std::string_view name, std::string_view failure, mode_t mode = 0755) {
  auto root = runtime_dir();
  // The error of the runtime folder is returned as it is, so a missing base gives the same message
  // for each sub-folder. The mode applies to the sub-folder alone.
  if (!root) return root;
  return ensure_dir(*root / name, failure, mode);
}
}  // namespace

Result<Path> ipc_dir() { return runtime_sub("ipc", "Failed to create IPC directory: ", 0700); }
Result<Path> temp_dir() { return runtime_sub("temp", "Failed to create temp directory: "); }
Result<Path> logs_dir() { return runtime_sub("logs", "Failed to create log directory: "); }
Result<Path> modules_dir() { return runtime_sub("modules", "Failed to create modules directory: "); }

Result<Path> cache_dir() {
  auto base = local_data_base();
  if (!base) {
    return std::unexpected(
        FolderError{"Failed to obtain the cache directory for the current user.", std::nullopt});
  }
  // This is the same folder as runtime_dir(); only the error messages differ.
  return ensure_dir(*base / "ostrel", "Failed to create cache directory: ");
}

Result<Path> activity_db_path() {
  auto root = runtime_dir();
  if (!root) return root;
  // The runtime folder is created on the way, but the database file is not.
  return *root / "activity.db";
}

Result<Path> settings_db_path() {
  auto root = runtime_dir();
  if (!root) return root;
  return *root / "settings.db";
}

Result<Path> diagnostics_archive_name() {
  auto docs = documents_base();
  if (!docs) {
    return std::unexpected(
        FolderError{"Failed to obtain the documents directory for the current user.", std::nullopt});
  }
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[64];
  // The stamp is in UTC, unlike the local time that unique_file_path puts in its names.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &utc);
  return *docs / (std::string("ostrel-diagnostics-") + stamp + ".zip");
}

namespace {
Result<Path> beside_executable(const Path& rest, std::string_view missing) {
  auto exe = executable_path();
  if (!exe) return exe;
  if (!exe->has_parent_path()) {
    return std::unexpected(FolderError{"Failed to get parent directory", std::nullopt});
  }
  Path p = exe->parent_path() / "resources" / rest;
  // The full path goes into the message so that a failed lookup shows where the file was expected.
  if (!path_exists(p)) return std::unexpected(FolderError{std::string(missing) + p.string(), std::nullopt});
  return p;
}
}  // namespace

Result<Path> resource_path(std::string_view name) {
  return beside_executable(Path(std::string(name)), "Resource not found: ");
}

Result<Path> assets_dir() { return beside_executable("assets", "Assets directory not found: "); }

}  // namespace ostrel::folders
