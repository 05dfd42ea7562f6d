/*
 * Exercises folder lookup, folder creation and file naming against the real file system. Tests
 * that depend on the environment use the Sandbox fixture, which gives each one an empty home
 * folder and clears the XDG variables, so results are compared with paths under root_. The others
 * work on plain text or on the folder of the test executable. Since the folder functions read the
 * environment at each call, a test can change a variable halfway and see the effect at once.
 */
#include "ostrel/folders/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::folders {
namespace {

// Points HOME and the XDG variables at a fresh temporary folder for one test.
class Sandbox : public ::testing::Test {
 protected:
  // Runs before each test, so a variable set or removed by one test does not reach the next
  // through the names listed here.
  void SetUp() override {
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DOCUMENTS_DIR");
    ::unsetenv("XDG_VIDEOS_DIR");
  }
  // Must stay declared before root_, which is initialised from it.
  test_support::TempDir dir_{"ostrel-folders"};
  Path root_ = dir_.path();
};

TEST_F(Sandbox, SubFoldersCreateTheRuntimeFolderFirst) {
  // Nothing exists below the home folder yet, so this one call has to create .local, share, ostrel
  // and logs.
  auto logs = logs_dir();
  ASSERT_TRUE(logs) << logs.error().text();
  EXPECT_EQ(*logs, root_ / ".local/share/ostrel/logs");
  EXPECT_TRUE(std::filesystem::is_directory(*logs));

  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  // The new base is used at once and gets its own ostrel folder; the one made under .local/share
  // is left alone.
  auto ipc = ipc_dir();
  ASSERT_TRUE(ipc);
  EXPECT_EQ(*ipc, root_ / "data/ostrel/ipc");
  struct stat st{};
  ASSERT_EQ(::stat(ipc->c_str(), &st), 0);
  // Only the permission bits are compared; st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*cache_dir(), root_ / "data/ostrel");
  EXPECT_EQ(*settings_db_path(), root_ / "data/ostrel/settings.db");
  // Asking for the path must not create the database.
  EXPECT_FALSE(std::filesystem::exists(root_ / "data/ostrel/settings.db"));
  // A relative XDG_DATA_HOME is ignored.
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(*runtime_dir(), root_ / ".local/share/ostrel");
}

TEST_F(Sandbox, AFileWhereAFolderShouldBeIsReturnedAsIs) {
  auto root = runtime_dir();
  ASSERT_TRUE(root);
  // A regular file takes the name before temp_dir() asks for it. The call succeeds because
  // ensure_dir only asks whether the path exists.
  std::ofstream(*root / "temp") << "x";
  auto temp = temp_dir();
  ASSERT_TRUE(temp);
  EXPECT_TRUE(std::filesystem::is_regular_file(*temp));
}

TEST_F(Sandbox, MissingBasesAndUncreatableFolders) {
  ::unsetenv("HOME");
  // With HOME gone and XDG_DATA_HOME cleared by SetUp, there is no base to build on. logs_dir()
  // reports the runtime folder's message because it fails in that step, while cache_dir() looks up
  // the base itself and has its own text.
  EXPECT_EQ(runtime_dir().error().message, "Failed to obtain the runtime directory for the current user.");
  EXPECT_EQ(logs_dir().error().message, "Failed to obtain the runtime directory for the current user.");
  EXPECT_EQ(cache_dir().error().message, "Failed to obtain the cache directory for the current user.");
  EXPECT_EQ(diagnostics_archive_name().error().message,
            "Failed to obtain the documents directory for the current user.");

  ::setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  // The base is now a regular file, so no folder can be created inside it. This failure comes from
  // the operating system and therefore carries a cause, unlike the missing bases above.
  std::ofstream(root_ / "file") << "x";
  auto r = runtime_dir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to create runtime directory: " + (root_ / "file/ostrel").string());
  EXPECT_TRUE(r.error().cause.has_value());
}

TEST_F(Sandbox, DefaultProjectsFolderIsMadeInHome) {
  auto dir = default_projects_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root_ / "Ostrel Projects");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  ::unsetenv("HOME");
  // The folder created above does not matter: without HOME its path cannot be formed.
  EXPECT_EQ(default_projects_dir().error().message, "Failed to obtain the home directory for the current user.");
}

TEST_F(Sandbox, DocumentsFolderAndDiagnosticsName) {
  // The steps below add one source at a time, from weakest to strongest: the bare home folder, an
  // existing Documents folder, then the line in user-dirs.dirs.
  EXPECT_EQ(*documents_base(), root_);
  std::filesystem::create_directories(root_ / "Documents");
  EXPECT_EQ(*documents_base(), root_ / "Documents");
  std::filesystem::create_directories(root_ / ".config");
  std::ofstream(root_ / ".config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  // Docs was never created, which shows that a configured folder is taken without an existence
  // check.
  EXPECT_EQ(*documents_base(), root_ / "Docs");

  ::setenv("TZ", "Asia/Tokyo", 1);
  // Tokyo is nine hours ahead of UTC, so a name built from local time would show a different hour.
  auto name = diagnostics_archive_name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->parent_path(), root_ / "Docs");
  const std::string file = name->filename().string();
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(ostrel-diagnostics-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)")))
      << file;
  // UTC, not local time: the hour in the name is the UTC hour.
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char hour[8];
  std::strftime(hour, sizeof hour, "_%H-", &utc);
  EXPECT_NE(file.find(hour), std::string::npos) << file;
  // The function only proposes a name; writing the archive is left to the caller.
  EXPECT_FALSE(std::filesystem::exists(*name));
}

TEST_F(Sandbox, UserFoldersComeFromTheUserDirsFileAndAreNoneWhenUnset) {
  // Each row gives the content of the user-dirs file, the value of the environment variable and
  // the folder expected from the two.
  struct Row {
    const char* label;
    std::string file;  // empty: no user-dirs.dirs
    std::optional<std::string> env;
    std::optional<Path> videos;
  };
  const std::vector<Row> rows = {
      {"no file", "", std::nullopt, std::nullopt},
      {"no line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt, std::nullopt},
      {"home relative", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", std::nullopt, root_ / "Videos"},
      {"absolute", "XDG_VIDEOS_DIR=\"/srv/films\"\n", std::nullopt, Path("/srv/films")},
      {"relative value refused", "XDG_VIDEOS_DIR=\"Videos\"\n", std::nullopt, std::nullopt},
      {"environment first", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n", "/data/v", Path("/data/v")},
  };
  std::filesystem::create_directories(root_ / ".config");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The file of the previous row is removed first, so that a row without a file really runs
    // without one.
    std::filesystem::remove(root_ / ".config/user-dirs.dirs");
    if (!row.file.empty()) std::ofstream(root_ / ".config/user-dirs.dirs") << row.file;
    if (row.env) ::setenv("XDG_VIDEOS_DIR", row.env->c_str(), 1);
    else ::unsetenv("XDG_VIDEOS_DIR");
    EXPECT_EQ(user_dir("XDG_VIDEOS_DIR"), row.videos);
  }
  ::unsetenv("XDG_VIDEOS_DIR");
  // Unlike the documents base, no default folder is guessed.
  std::filesystem::create_directories(root_ / "Documents");
  // The last row's file still exists but has no line for documents, and the existing Documents
  // folder must not be used in its place.
  EXPECT_EQ(user_dir("XDG_DOCUMENTS_DIR"), std::nullopt);
}

TEST(Resources, MissingResourceNamesItsPath) {
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  auto r = resource_path("no-such-resource.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Resource not found: " + (exe->parent_path() / "resources/no-such-resource.bin").string());
  // The expected messages rely on the test executable having no resources folder beside it.
  EXPECT_FALSE(std::filesystem::exists(exe->parent_path() / "resources"));
  EXPECT_EQ(assets_dir().error().message,
            "Assets directory not found: " + (exe->parent_path() / "resources/assets").string());
}

TEST(FileNames, SanitizeTable) {
  struct Row {
    std::string in, out;
  };
  // In the first row the colon, quotes and question mark go first, leaving "  My Demo.. ", and the
  // strip then gives "My Demo". Inner spaces and full stops stay, as do U+007F and non-ASCII
  // bytes, because only control characters below U+0020 are removed.
  const Row rows[] = {
      {"  My: \"Demo\"?.. ", "My Demo"},
      {"a.b", "a.b"},
      {"tab\there\nline\r", "tabhereline"},
      {"<>|*/\\x", "x"},
      {"Caf\xC3\xA9 \x7F", "Caf\xC3\xA9 \x7F"},
      // Never empty: what would be empty gets the fallback name.
      {"...", "Untitled"},
      {"", "Untitled"},
      {" ?:. ", "Untitled"},
  };
  for (const auto& r : rows) EXPECT_EQ(sanitize_file_name(r.in), r.out) << r.in;
  // The form without the fallback: what would be "Untitled" is empty.
  for (const auto& r : rows)
    EXPECT_EQ(sanitize_file_name_underscore_or_empty(r.in), r.out == "Untitled" ? "" : sanitize_file_name_underscore(r.in))
        << r.in;
  EXPECT_EQ(sanitize_file_name_underscore("My Demo Video"), "My_Demo_Video");
  // The tab is removed rather than turned into an underscore; only the space is replaced.
  EXPECT_EQ(sanitize_file_name_underscore("a\tb c"), "ab_c");
}

TEST(FileNames, SanitizeNeverExceeds255BytesNorSplitsACharacter) {
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // 400 bytes
  std::string out = sanitize_file_name(long_name);
  EXPECT_LE(out.size(), 255u);
  // Byte 255 would split the 128th two-byte character, so 127 whole characters remain, which is
  // 254 bytes.
  EXPECT_EQ(out.size(), 254u);
  // A cut that leaves a trailing space strips it again.
  std::string spaced = std::string(254, 'a') + " b";
  // The input has 256 bytes. Cutting at 255 drops the "b" and leaves a space at the end, and
  // stripping that gives 254.
  EXPECT_EQ(sanitize_file_name(spaced), std::string(254, 'a'));
}

TEST_F(Sandbox, UniqueFilePathOrder) {
  auto first = unique_file_path(root_, "Demo", "mp4");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, root_ / "Demo.mp4");
  // The returned path is not created by the call, so the test creates it to force the next
  // candidate.
  std::ofstream(*first) << "x";

  // The leading full stop is stripped from the extension, so ".mp4" and "mp4" give the same names.
  auto second = unique_file_path(root_, "Demo", ".mp4");
  ASSERT_TRUE(second);
  const std::string s = second->filename().string();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(Demo_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.mp4)"))) << s;
  std::ofstream(*second) << "x";

  auto third = unique_file_path(root_, "Demo", "mp4");
  ASSERT_TRUE(third);
  const std::string t = third->filename().string();
  // Either a number (the usual case) or, if the clock moved on by a second, a new time.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(Demo_([1-9]\d{0,3}|\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)\.mp4)"))) << t;

  // An empty extension adds no full stop.
  EXPECT_EQ(*unique_file_path(root_, "My Video", ""), root_ / "My_Video");
  // An empty name still gives a visible file name.
  EXPECT_EQ(*unique_file_path(root_, "..", "mp4"), root_ / "Untitled.mp4");
}

TEST_F(Sandbox, UniqueFilePathGivesUpAfterTheNumberedCandidates) {
  // The empty extension used below makes the candidates bare names: "D", then "D_" with a time or
  // a number.
  std::ofstream(root_ / "D") << "x";
  std::time_t now = std::time(nullptr);
  // Stamps for five seconds are occupied, because the clock may move on before the call builds its
  // own.
  for (std::time_t t = now; t < now + 5; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "D_%Y-%m-%d_%H-%M-%S", &local);
    std::ofstream(root_ / stamp) << "x";
  }
  // Every number that can be drawn is taken, so the outcome does not depend on the random seed.
  for (int i = 1; i <= 9999; ++i) std::ofstream(root_ / ("D_" + std::to_string(i))) << "x";
  auto r = unique_file_path(root_, "D", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to find unique filename");
}

TEST(FileNames, CandidateKeepsTheWholeNameWithin255Bytes) {
  std::string stem(300, 'a');
  Path p = candidate_file_path("/x", stem, "mp4", std::string_view("12"));
  // The tail "_12.mp4" has 7 bytes, which leaves 248 of the 300 for the stem.
  EXPECT_EQ(p.filename().string().size(), 255u);
  EXPECT_TRUE(p.filename().string().ends_with("a_12.mp4"));
}

}  // namespace
}  // namespace ostrel::folders
