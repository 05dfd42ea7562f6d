/*
 * Turns a path or an address into arguments for dbus-send or xdg-open and runs them through the
 * launcher passed in, so a caller can substitute its own. Input is checked or resolved first, and
 * a refusal returns before the launcher is called. A failure to start and a non-zero exit code
 * both come back as an OpenError, the exit code as its cause.
 */
#include "ostrel/shell/open.hpp"

#include <cctype>

#include "ostrel/json/text_reader.hpp"

namespace ostrel::shell {

namespace {

OpenError error(std::string message, std::optional<std::string> cause = std::nullopt) {
  return OpenError{std::move(message), std::move(cause)};
}

// Runs the program; a start failure is returned as is, a non-zero exit as `failure`.
OpenResult run(const Launcher& launch, const std::vector<std::string>& argv, std::string_view failure) {
  auto code = launch(argv);
  if (!code) return std::unexpected(error(code.error().message()));
  if (*code != 0) return std::unexpected(error(std::string(failure), "exit code " + std::to_string(*code)));
  return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

OpenResult open_file_in_folder(const std::filesystem::path& item, const Launcher& launch) {
  std::error_code ec;
  // canonical fails for a missing item and follows symbolic links, so a link is shown in the
  // folder of its target.
  const std::filesystem::path resolved = std::filesystem::canonical(item, ec);
  if (ec) return std::unexpected(error(ec.message()));
  if (!json::is_valid_utf8(resolved.string())) return std::unexpected(error("Failed to convert path to string"));
  // The file manager selects the item; the URI is percent-encoded, so no "," splits the array.
  auto shown = launch({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                       "--type=method_call", "/org/freedesktop/FileManager1",
                       "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(resolved), "string:"});
  // A dbus-send that cannot start and one that exits non-zero both lead to the fallback, whose
  // result alone is reported.
  if (shown && *shown == 0) return {};
  return run(launch, {"xdg-open", resolved.parent_path().string()}, "Failed to open file in folder");
}

OpenResult open_folder(const std::filesystem::path& folder, const Launcher& launch) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) absolute = folder;
  return run(launch, {"xdg-open", absolute.string()}, "Failed to open folder");
}

OpenResult open_url(std::string_view url, const Launcher& launch) {
  const size_t colon = url.find(':');
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return std::unexpected(error("Failed to open URL", "only http, https and mailto addresses are opened"));
  }
  // Not done through run, which would make the start error the message; here it becomes the cause
  // under "Failed to open URL".
  auto code = launch({"xdg-open", std::string(url)});
  if (!code) return std::unexpected(error("Failed to open URL", code.error().message()));
  if (*code != 0) return std::unexpected(error("Failed to open URL", "exit code " + std::to_string(*code)));
  return {};
}

}  // namespace ostrel::shell
