// File dialog builder steps, filter patterns and the message-box flags and answers.
#include "ostrel/dialog/dialog.hpp"

#include <cctype>

namespace ostrel::dialog {

// Turns dialog descriptions into plain values that a backend can show, without calling a toolkit.
// The builder steps consume a temporary FileDialog and hand it back, so calls chain and a named
// dialog must be moved in. file_chooser_setup then draws on the filter, prefix and extension
// helpers to work out what one kind of chooser needs. message_box_flags and message_box_answer map
// a message description to a number and a numeric result to an answer.
FileDialog FileDialog::add_filter(std::string name, std::vector<std::string> extensions) && {
  filters.push_back(FileFilter{std::move(name), std::move(extensions)});
  return std::move(*this);
}
FileDialog FileDialog::set_directory(const std::filesystem::path& path) && {
  // An empty path clears a directory set earlier, so the chooser setup gets no folder at all.
  if (path.empty()) {
    starting_directory.reset();
  } else {
    starting_directory = path;
  }
  return std::move(*this);
}
FileDialog FileDialog::set_file_name(std::string name) && {
  file_name = std::move(name);
  return std::move(*this);
}
FileDialog FileDialog::set_title(std::string t) && {
  title = std::move(t);
  return std::move(*this);
}
FileDialog FileDialog::set_parent(intptr_t window) && {
  parent = window;
  return std::move(*this);
}

std::string filter_pattern(const FileFilter& filter) {
  std::string out;
  for (const auto& e : filter.extensions) {
    if (!out.empty()) out += ';';
    out += "*." + e;
  }
  return out;
}

// Only the first filter counts: if it has no extensions the result is none, even when a later
// filter has some.
std::optional<std::string> default_extension(const std::vector<FileFilter>& filters) {
  if (filters.empty() || filters.front().extensions.empty()) return std::nullopt;
  return filters.front().extensions.front();
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  const std::string s = path.string();
  // Searching from position 0 matches the prefix only at the start; its four characters are cut,
  // so \\?\C:\x becomes C:\x.
  if (s.rfind("\\\\?\\", 0) == 0) return std::filesystem::path(s.substr(4));
  return path;
}

std::string extension_glob(std::string_view extension) {
  std::string out = "*.";
  for (const char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // A glob character inside brackets stands for itself: t*2 gives *.[tT][*]2.
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::filesystem::path with_default_extension(std::filesystem::path chosen,
                                             const std::optional<std::string>& extension) {
  // An extension already there wins, and only the last path component is examined: /a/v1.2/take
  // with mp4 becomes /a/v1.2/take.mp4.
  if (!extension || extension->empty() || chosen.has_extension() || !chosen.has_filename()) return chosen;
  chosen += "." + *extension;
  return chosen;
}

FileChooserSetup file_chooser_setup(FileDialogKind kind, const FileDialog& dialog) {
  FileChooserSetup setup;
  setup.kind = kind;
  setup.title = dialog.title;
  if (dialog.starting_directory) setup.folder = strip_verbatim_prefix(*dialog.starting_directory);
  // Leaving here keeps filters, file name and default extension unset for the folder picker.
  if (kind == FileDialogKind::PickFolder) return setup;
  for (const auto& f : dialog.filters) {
    FileChooserFilter out{f.name, {}};
    for (const auto& e : f.extensions) out.patterns.push_back(extension_glob(e));
    setup.filters.push_back(std::move(out));
  }
  setup.file_name = dialog.file_name;
  setup.select_multiple = kind == FileDialogKind::PickFiles;
  if (kind == FileDialogKind::SaveFile) {
    setup.confirm_overwrite = true;
    setup.default_extension = default_extension(dialog.filters);
    // With mp4 as the default, a suggested "clip" is shown as "clip.mp4"; an empty name is left
    // alone.
    if (setup.file_name && !setup.file_name->empty()) {
      setup.file_name = with_default_extension(*setup.file_name, setup.default_extension).string();
    }
  }
  return setup;
}

uint32_t message_box_flags(const MessageDialog& d) {
  uint32_t level = 0x40;
  switch (d.level) {
    case MessageBoxLevel::Info: level = 0x40; break;
    case MessageBoxLevel::Warning: level = 0x30; break;
    case MessageBoxLevel::Error: level = 0x10; break;
  }
  uint32_t buttons = 0;
  switch (d.buttons) {
    case MessageBoxButtons::Ok: buttons = 0x0; break;
    case MessageBoxButtons::OkCancel: buttons = 0x1; break;
    case MessageBoxButtons::YesNo: buttons = 0x4; break;
    case MessageBoxButtons::YesNoCancel: buttons = 0x3; break;
  }
  // The modality enters by its numeric enum value, so renumbering that enum changes the flags.
  // Warning, YesNo and System give 0x30 | 0x4 | 0x1000 = 0x1034.
  return level | buttons | (uint32_t(d.modality) * 0x1000);
}

// Only 1, 6 and 7 carry an answer of their own; anything else, 0 included, counts as Cancel.
MessageBoxAnswer message_box_answer(int result) {
  switch (result) {
    case 1: return MessageBoxAnswer::Ok;
    case 6: return MessageBoxAnswer::Yes;
    case 7: return MessageBoxAnswer::No;
    default: return MessageBoxAnswer::Cancel;
  }
}

}  // namespace ostrel::dialog
