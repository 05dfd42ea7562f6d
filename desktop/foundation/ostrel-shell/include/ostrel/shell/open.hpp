#pragma once
// Handing a file, a folder or a web address to the desktop: xdg-open, and for a file shown
// selected in its folder the file manager's ShowItems call over D-Bus (dbus-send), falling back
// to opening the parent folder. Programs are started with an argument vector, never a shell,
// and every call blocks until the started program has exited: run them off the async runtime.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/shell/launch.hpp"

namespace ostrel::shell {

struct OpenError {
  std::string message;
  std::optional<std::string> cause;
};

using OpenResult = std::expected<void, OpenError>;

// The item must exist; it is resolved to its canonical path first.
OpenResult open_file_in_folder(const std::filesystem::path& item, const Launcher& launch = system_launcher());
// The path is made absolute (so it can never be read as an option) but not checked.
OpenResult open_folder(const std::filesystem::path& folder, const Launcher& launch = system_launcher());
// Only http, https and mailto addresses are opened; anything else is refused before any program
// starts. The address is passed unchanged as one argument.
OpenResult open_url(std::string_view url, const Launcher& launch = system_launcher());

// "file://" and the path, percent-encoded (unreserved characters and "/" stay).
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace ostrel::shell
