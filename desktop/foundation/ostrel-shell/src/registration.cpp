/*
 * Makes an executable the current user's handler for a link scheme and the project file type.
 * register_for first builds the Exec value and finds both base folders, so a failure there leaves
 * the disk untouched. It then writes the desktop entry, the MIME package and the merged defaults
 * in that order, stopping at the first failure and leaving earlier files in place. The desktop's
 * cache tools run last because they read what was just written.
 */
#include "ostrel/shell/registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "ostrel/folders/folders.hpp"

namespace ostrel::shell {

namespace {

namespace fs = std::filesystem;

std::unexpected<RegistrationError> fail(std::string message) { return std::unexpected(RegistrationError{std::move(message)}); }

std::optional<fs::path> config_base() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead, as the XDG base directory
  // rules ask.
  if (x != nullptr && x[0] == '/') return fs::path(x);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
  return std::nullopt;
}

// Writes the whole file through a temporary one in the same folder, then renames it.
std::expected<void, RegistrationError> write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("unable to create " + path.parent_path().string() + ": " + ec.message());
  // Being in the same folder keeps the rename within one file system, where it replaces the target
  // in one step; readers see the old or the new content, not a part. The process id keeps two
  // processes registering at once off each other's temporary file.
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Pushes buffered bytes out so that a write error, such as a full disk, shows in the stream
    // state before the rename replaces the old file.
    out.flush();
    if (!out) return fail("unable to write " + tmp.string() + ": " + std::strerror(errno));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail("unable to write " + path.string() + ": " + ec.message());
  }
  return {};
}

// A missing file reads as empty text, from which merge_defaults builds a fresh list.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets `keys` in the [Default Applications] group of a mimeapps.list text, keeping everything
// else (other groups, other keys, comments) in place.
std::string merge_defaults(const std::string& text, const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  const std::string group = "[Default Applications]";
  std::vector<bool> written(keys.size(), false);
  std::vector<std::string> out;
  bool in_group = false;
  bool seen_group = false;
  // Adds the keys not yet placed and marks them, so a later call, for instance at the end of a
  // second group of the same name, adds nothing.
  auto flush = [&] {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!written[i]) out.push_back(keys[i].first + "=" + keys[i].second);
      written[i] = true;
    }
  };
  for (const auto& l : lines) {
    if (!l.empty() && l.front() == '[') {
      // A new header ends the group, the last point where missing keys can still be put inside it.
      // With "[Default Applications]", "text/plain=a.desktop", "[Added Associations]", they land
      // between the last two lines.
      if (in_group) flush();
      in_group = l == group;
      seen_group = seen_group || in_group;
      out.push_back(l);
      continue;
    }
    if (in_group) {
      bool replaced = false;
      for (size_t i = 0; i < keys.size(); ++i) {
        // Including "=" in the match stops a key from matching a longer one that starts the same.
        // The first match is replaced where it stands, and further lines for that key are dropped.
        if (l.rfind(keys[i].first + "=", 0) == 0) {
          if (!written[i]) out.push_back(keys[i].first + "=" + keys[i].second);
          written[i] = true;
          replaced = true;
        }
      }
      if (replaced) continue;
    }
    out.push_back(l);
  }
  // Covers a group that runs to the end of the text, where no header follows to trigger the flush.
  if (in_group) flush();
  if (!seen_group) {
    out.push_back(group);
    flush();
  }
  std::string result;
  for (const auto& l : out) result += l + "\n";
  return result;
}

// The type name repeats kProjectMimeType, which the desktop entry and the defaults use; change
// them together, or *.otproj files get a type without a handler.
constexpr std::string_view kMimePackage =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"application/x-ostrel-project\">\n"
    "    <comment>Ostrel Project</comment>\n"
    "    <glob pattern=\"*.otproj\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

}  // namespace

std::optional<std::string> desktop_exec_line(const fs::path& exe) {
  // Inside double quotes the desktop-entry rules escape " ` $ and \ with a backslash; the value
  // is then a key-file string, where every backslash is written twice, and "%" is written "%%".
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '\\') {
      quoted += "\\\\\\\\";  // the escaped backslash, each of its two written twice
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    // A single "%" would start a field code, like the %u appended at the end, which stands for the
    // address or file being opened.
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted += c;
  }
  return quoted + "\" %u";
}

std::expected<void, RegistrationError> register_for(scope::ExecutionScope scope, const fs::path& exe,
                                                    const Launcher& launch) {
  const std::string scheme(scope::url_scheme(scope));
  auto exec = desktop_exec_line(exe);
  if (!exec) return fail("the executable's path cannot be written into a desktop entry: " + exe.string());
  auto data = folders::local_data_base();
  auto config = config_base();
  if (!data || !config) return fail("Failed to obtain the data and configuration folders for the current user.");

  const std::string desktop_name = scheme + ".desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=Ostrel\nExec=" + *exec + "\n";
  const fs::path icon = exe.parent_path() / "resources" / "file-icon.ico";
  struct stat st{};
  // The icon is optional: without the file the entry has no Icon line. A line break in the path
  // would split the value into a second line of the entry.
  if (::stat(icon.c_str(), &st) == 0 && icon.string().find('\n') == std::string::npos) {
    entry += "Icon=" + icon.string() + "\n";
  }
  entry += "Terminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";" +
           std::string(kProjectMimeType) + ";\n";

  const fs::path applications = *data / "applications";
  if (auto w = write_file(applications / desktop_name, entry); !w) return w;
  if (auto w = write_file(*data / "mime" / "packages" / "ostrel.xml", std::string(kMimePackage)); !w) return w;
  const fs::path mimeapps = *config / "mimeapps.list";
  // Both types name the same desktop file. For the scheme "ostrel" the lines are
  // x-scheme-handler/ostrel=ostrel.desktop and application/x-ostrel-project=ostrel.desktop.
  const std::string merged = merge_defaults(
      read_file(mimeapps), {{"x-scheme-handler/" + scheme, desktop_name}, {std::string(kProjectMimeType), desktop_name}});
  if (auto w = write_file(mimeapps, merged); !w) return w;

  // The caches of the desktop; absent tools are no error.
  if (program_in_path("update-mime-database")) (void)launch({"update-mime-database", (*data / "mime").string()});
  // Exit codes and start errors of both tools are dropped: the registration files are already
  // written, so a failed cache update does not fail the call.
  if (program_in_path("update-desktop-database")) (void)launch({"update-desktop-database", applications.string()});
  return {};
}

std::expected<void, RegistrationError> register_url_protocol_and_file_type() {
  auto exe = folders::executable_path();
  if (!exe) return fail(exe.error().text());
  return register_for(scope::execution_scope(), *exe);
}

}  // namespace ostrel::shell
