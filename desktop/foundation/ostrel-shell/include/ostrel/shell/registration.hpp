#pragma once
// Registration of the deep-link scheme ("ostrel", or "ostrel-dev" in the Dev scope) and of the
// project file type (*.otproj, application/x-ostrel-project) for the current user, both opening
// the running executable:
//   <data>/applications/<scheme>.desktop     Exec="<exe>" %u, MimeType=x-scheme-handler/<scheme>;...
//   <data>/mime/packages/ostrel.xml          the glob *.otproj
//   <config>/mimeapps.list                   [Default Applications] for both types
// where <data> is the local data base (XDG_DATA_HOME) and <config> XDG_CONFIG_HOME or
// $HOME/.config. Files are rewritten every time (atomically); other entries of mimeapps.list are
// kept. update-mime-database and update-desktop-database run when they are installed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/shell/launch.hpp"

namespace ostrel::shell {

inline constexpr std::string_view kProjectMimeType = "application/x-ostrel-project";

struct RegistrationError {
  std::string message;
};

std::expected<void, RegistrationError> register_url_protocol_and_file_type();
// The same for a given scope and executable (the operation above passes the process's own).
std::expected<void, RegistrationError> register_for(scope::ExecutionScope scope, const std::filesystem::path& exe,
                                                    const Launcher& launch = system_launcher());

// The Exec value: the executable quoted by the desktop-entry rules, then " %u"; nullopt when
// the path holds a character that no desktop entry can carry (line breaks, NUL).
std::optional<std::string> desktop_exec_line(const std::filesystem::path& exe);

}  // namespace ostrel::shell
