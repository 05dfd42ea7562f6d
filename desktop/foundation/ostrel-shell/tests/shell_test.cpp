/*
 * Checks how addresses, folders and files are handed to desktop programs, and what registering the
 * program writes below the user's data and config directories. Tests that could start a program
 * pass in a FakeLauncher and compare the argument lists it recorded with the expected ones. Before
 * each of these tests the fixture points HOME, the XDG directories and PATH at values of its own,
 * so the files read back lie in a temporary directory. The quoting table needs neither and calls
 * its function directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/shell/open.hpp"
#include "ostrel/shell/registration.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

// Records every program start; answers with the exit codes given, 0 afterwards.
struct FakeLauncher {
  // Program name first, then its arguments. A start is recorded before its outcome is decided, so
  // failed starts are listed too.
  std::vector<std::vector<std::string>> calls;
  // Used up from the front, one per start: {1, 0} lets the first program exit with 1 and the
  // second with 0.
  std::vector<int> codes;
  // Takes precedence over `codes`, which then stay untouched.
  bool fail_to_start = false;
  // The returned function holds `this`, so the FakeLauncher has to outlive it. Launchers taken
  // from one fake share its calls and codes.
  Launcher launcher() {
    return [this](const std::vector<std::string>& argv) -> std::expected<int, std::error_code> {
      calls.push_back(argv);
      if (fail_to_start) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      if (codes.empty()) return 0;
      int c = codes.front();
      codes.erase(codes.begin());
      return c;
    };
  }
};

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);  // no desktop cache tools
  }
  // A file that cannot be opened reads as an empty string. A check that some text is absent
  // therefore needs a check for present text on the same string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Declared before root_, because members are initialised in this order and root_ takes its value
  // from dir_.
  test_support::TempDir dir_{"ostrel-shell"};
  fs::path root_ = dir_.path();
};

TEST_F(Sandbox, OpenUrlOnlyOpensWebAndMailAddresses) {
  FakeLauncher fake;
  // Quotes, an ampersand, a semicolon and spaces have to arrive unchanged inside a single
  // argument.
  const std::string tricky = "https://example.com/a?q=\"x\"&b=%20;rm -rf";
  ASSERT_TRUE(open_url(tricky, fake.launcher()));
  // The scheme is matched without regard to case.
  ASSERT_TRUE(open_url("HTTP://example.com", fake.launcher()));
  ASSERT_TRUE(open_url("mailto:a@example.com", fake.launcher()));
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0], (std::vector<std::string>{"xdg-open", tricky}));
  for (const char* refused : {"file:///etc/passwd", "/usr/bin/xterm", "-e", "javascript:alert(1)", "", "ostrel://x",
                              "smb://host/share"}) {
    auto r = open_url(refused, fake.launcher());
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, "Failed to open URL");
  }
  EXPECT_EQ(fake.calls.size(), 3u);  // nothing started for them
  // A program that ran and exited with 4 and one that could not be started at all give the caller
  // the same message.
  fake.codes = {4};
  EXPECT_EQ(open_url("https://x", fake.launcher()).error().message, "Failed to open URL");
  fake.fail_to_start = true;
  EXPECT_EQ(open_url("https://x", fake.launcher()).error().message, "Failed to open URL");
}

TEST_F(Sandbox, OpenFolderPassesOneAbsoluteArgument) {
  FakeLauncher fake;
  ::chdir(root_.c_str());
  // The relative name is made absolute, so its leading dash cannot be read as an option. The
  // folder is never created: its existence is no condition for the start.
  ASSERT_TRUE(open_folder("-my folder", fake.launcher()));
  EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"xdg-open", (root_ / "-my folder").string()}));
  fake.codes = {1};
  EXPECT_EQ(open_folder("/does/not/exist", fake.launcher()).error().message, "Failed to open folder");
  EXPECT_EQ(fake.calls.back()[1], "/does/not/exist");
}

TEST_F(Sandbox, OpenFileInFolder) {
  FakeLauncher fake;
  auto missing = open_file_in_folder(root_ / "nope", fake.launcher());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_TRUE(fake.calls.empty());

  fs::create_directories(root_ / "a b");
  std::ofstream(root_ / "a b/c,d.mp4") << "x";
  // The ".." is resolved before the address is built, which is why "a b" appears once in the
  // expected text.
  ASSERT_TRUE(open_file_in_folder(root_ / "a b/../a b/c,d.mp4", fake.launcher()));
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0][0], "dbus-send");
  // The comma is escaped as %2C because dbus-send separates array elements with commas.
  EXPECT_EQ(fake.calls[0][7], "array:string:file://" + root_.string() + "/a%20b/c%2Cd.mp4");
  // No file manager on the bus: the parent folder is opened instead.
  fake.codes = {1, 0};
  ASSERT_TRUE(open_file_in_folder(root_ / "a b/c,d.mp4", fake.launcher()));
  EXPECT_EQ(fake.calls.back(), (std::vector<std::string>{"xdg-open", (root_ / "a b").string()}));
  // Both dbus-send and the xdg-open fallback fail here; only then is an error returned.
  fake.codes = {1, 3};
  EXPECT_EQ(open_file_in_folder(root_ / "a b/c,d.mp4", fake.launcher()).error().message, "Failed to open file in folder");
}

TEST_F(Sandbox, RegistrationWritesTheDesktopEntryMimeTypeAndDefaults) {
  fs::create_directories(root_ / "config");
  std::ofstream(root_ / "config/mimeapps.list")
      << "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\ntext/html=browser.desktop\n"
         "x-scheme-handler/ostrel=old.desktop\n";
  const fs::path exe = root_ / "my build" / "ostrel";
  FakeLauncher fake;
  ASSERT_TRUE(register_for(scope::ExecutionScope::Prod, exe, fake.launcher()));
  const std::string entry = read(root_ / "data/applications/ostrel.desktop");
  EXPECT_NE(entry.find("Exec=\"" + exe.string() + "\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/ostrel;application/x-ostrel-project;\n"), std::string::npos);
  EXPECT_EQ(entry.find("Icon="), std::string::npos);  // no icon file beside the executable
  EXPECT_NE(read(root_ / "data/mime/packages/ostrel.xml").find("<glob pattern=\"*.otproj\"/>"), std::string::npos);
  // The whole file is compared: foreign entries survive, old.desktop is replaced in place and the
  // missing file type is added at the end of its section.
  EXPECT_EQ(read(root_ / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/ostrel=ostrel.desktop\napplication/x-ostrel-project=ostrel.desktop\n");

  // The Dev scope keeps its own scheme; the file type follows whichever scope registered last.
  fs::create_directories(exe.parent_path() / "resources");
  std::ofstream(exe.parent_path() / "resources/file-icon.ico") << "i";
  ASSERT_TRUE(register_for(scope::ExecutionScope::Dev, exe, fake.launcher()));
  EXPECT_NE(read(root_ / "data/applications/ostrel-dev.desktop").find("Icon=" + (exe.parent_path() / "resources/file-icon.ico").string()),
            std::string::npos);
  const std::string defaults = read(root_ / "config/mimeapps.list");
  EXPECT_NE(defaults.find("x-scheme-handler/ostrel=ostrel.desktop\n"), std::string::npos);
  EXPECT_NE(defaults.find("x-scheme-handler/ostrel-dev=ostrel-dev.desktop\n"), std::string::npos);
  EXPECT_NE(defaults.find("application/x-ostrel-project=ostrel-dev.desktop\n"), std::string::npos);
  EXPECT_TRUE(fake.calls.empty());  // the cache tools are not installed here
}

TEST(DesktopExec, QuotingTable) {
  EXPECT_EQ(*desktop_exec_line("/opt/my app/ostrel"), "\"/opt/my app/ostrel\" %u");
  // Two layers of escaping add up: the quoted argument puts a backslash before each special
  // character, then the entry's string syntax doubles every backslash. A single backslash in the
  // path thus ends up as four.
  EXPECT_EQ(*desktop_exec_line("/opt/a\"b$c`d\\e/ostrel"), "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/ostrel\" %u");
  // A lone percent sign would start a field code such as %u, so it is doubled.
  EXPECT_EQ(*desktop_exec_line("/opt/100%/ostrel"), "\"/opt/100%%/ostrel\" %u");
  // A line break would end the entry's line, so such a path gives an error.
  EXPECT_FALSE(desktop_exec_line("/opt/a\nb/ostrel"));
}

}  // namespace
}  // namespace ostrel::shell
