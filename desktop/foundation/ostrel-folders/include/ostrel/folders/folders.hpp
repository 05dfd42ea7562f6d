#pragma once
// The places where the program keeps its files, and safe file names.
//
// Bases, looked up again at every call (so tests sandbox them through the environment):
// - local application data: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// - documents: $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR line of user-dirs.dirs in
//   $XDG_CONFIG_HOME (else $HOME/.config), else $HOME/Documents when it exists, else $HOME;
// - the folder of the running executable (/proc/self/exe).
#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::folders {

// A message and, where there is one, the operating system's error as its cause.
struct FolderError {
  std::string message;
  std::optional<std::error_code> cause;

  // The message, followed by ": " and the cause when there is one.
  std::string text() const;
};

template <class T>
using Result = std::expected<T, FolderError>;
using Path = std::filesystem::path;

std::optional<Path> local_data_base();
std::optional<Path> documents_base();
// A user folder by its user-dirs name ("XDG_VIDEOS_DIR", "XDG_DOCUMENTS_DIR"): the environment
// variable of that name when it is absolute, else its line in user-dirs.dirs in $XDG_CONFIG_HOME
// (else $HOME/.config); none when neither sets it, with no guess at a default folder.
std::optional<Path> user_dir(std::string_view name);
Result<Path> executable_path();

// <local data>/ostrel and its sub-folders, created when missing.
Result<Path> runtime_dir();
Result<Path> ipc_dir();  // created with mode 0700: it holds the IPC sockets
Result<Path> temp_dir();
Result<Path> logs_dir();
Result<Path> modules_dir();
Result<Path> cache_dir();
Result<Path> activity_db_path();
Result<Path> settings_db_path();
// $HOME/Ostrel Projects, created with its parents when missing: where new projects go unless the
// settings name another folder.
Result<Path> default_projects_dir();
// <documents>/ostrel-diagnostics-<UTC %Y-%m-%d_%H-%M-%S>.zip; nothing is created.
Result<Path> diagnostics_archive_name();
// <executable's folder>/resources/<name> and .../resources/assets; they must exist.
Result<Path> resource_path(std::string_view name);
Result<Path> assets_dir();

// ---- file names ---------------------------------------------------------------------------------

// The longest file name the file systems take, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;
// What an empty sanitised name becomes.
inline constexpr std::string_view kFallbackFileName = "Untitled";

// Removes < > : " / \ | ? * and U+0000..U+001F, strips leading and trailing full stops and spaces.
// Never returns an empty text (kFallbackFileName instead) nor one longer than 255 bytes (cut at a
// character boundary, then stripped again).
std::string sanitize_file_name(std::string_view text);
// sanitize_file_name, then every space becomes "_".
std::string sanitize_file_name_underscore(std::string_view text);
// sanitize_file_name_underscore without the fallback: a text of removed characters only becomes
// empty. For the first part of a name that a suffix may follow ("_" and a time or a number).
std::string sanitize_file_name_underscore_or_empty(std::string_view text);
// <folder>/<name>[_<suffix>][.<extension>]; the stem is shortened (at a character boundary) so
// that the whole file name stays within 255 bytes.
Path candidate_file_path(const Path& folder, std::string_view name, std::string_view extension,
                         std::optional<std::string_view> suffix);
// A path in `folder` that does not exist at the time of the call: the plain name, then the local
// time as suffix, then up to 100 random numbers 1..9999; "failed to find unique filename" after.
Result<Path> unique_file_path(const Path& folder, std::string_view name, std::string_view extension);

}  // namespace ostrel::folders
