// The listing of project bundles on real folders: where bundles are found, the entry budget,
// the order, and folders that cannot be listed.
#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/project/projects_folder.hpp"

namespace ostrel::app::actors::project {
namespace {

namespace fs = std::filesystem;
using ::ostrel::log::Level;

// Gives each test a chosen and a default folder inside one temporary folder. Neither exists until
// a test creates it.
class ProjectsFolder : public ::testing::Test {
 protected:
  // Creates the folder with its parents and then sets its time, in whole seconds. The time must
  // come last, and anything added to the folder later would change it again.
  fs::path bundle(const fs::path& at, long mtime) {
    fs::create_directories(at);
    struct utimbuf t{mtime, mtime};
    ::utime(at.c_str(), &t);
    return at;
  }
  static std::vector<fs::path> paths(const std::vector<ProjectBundleEntry>& entries) {
    std::vector<fs::path> out;
    for (const auto& e : entries) out.push_back(e.path);
    return out;
  }
  test_support::TempDir dir{"ostrel-projects"};
  fs::path chosen = dir.path() / "chosen", fallback = dir.path() / "Ostrel Projects";
  ::ostrel::log::Capture capture;
};

// Times 300, 200 and 100 give the order b, c, a across both folders. Inner has the newest time,
// 400, and would come first if bundles were searched inside.
TEST_F(ProjectsFolder, BundlesInSubfoldersNewestFirstButNeverInsideABundle) {
  // Made before its parent gets its time, since creating it afterwards would replace A's time of
  // 100.
  bundle(chosen / "A.otprojbundle" / "Inner.otprojbundle", 400);
  auto a = bundle(chosen / "A.otprojbundle", 100);
  auto b = bundle(chosen / "work" / "deep" / "B.otprojbundle", 300);
  std::ofstream(chosen / "notes.otprojbundle") << "a file, not a bundle";
  auto c = bundle(fallback / "C.otprojbundle", 200);
  EXPECT_EQ(paths(list_project_bundles(chosen, fallback)), (std::vector<fs::path>{b, c, a}));
  EXPECT_EQ(paths(list_project_bundles(dir.path() / "missing", fallback)), (std::vector<fs::path>{c}));

  // One folder for both: listed once.
  capture.clear();
  // The same folder in another spelling, so comparing the plain path texts would scan it twice.
  EXPECT_EQ(paths(list_project_bundles(fallback, fallback / "." )), (std::vector<fs::path>{c}));
  EXPECT_EQ(capture.count(Level::Info, "Scanning project directory: "), 1u);
}

TEST_F(ProjectsFolder, EqualTimesKeepTheOrderOfDiscovery) {
  for (const char* name : {"x", "y", "z", "w"}) bundle(chosen / (std::string(name) + ".otprojbundle"), 500);
  std::vector<ProjectBundleEntry> discovered;
  size_t budget = kProjectScanBudget;
  // The order in which a directory yields its entries depends on the file system, so the expected
  // order is taken from a scan and not written down.
  scan_projects_directory(chosen, discovered, budget);
  EXPECT_EQ(paths(list_project_bundles(chosen, chosen)), paths(discovered));
  // Each entry looked at costs one: four bundles leave 996 of 1000.
  EXPECT_EQ(budget, kProjectScanBudget - 4);
}

TEST_F(ProjectsFolder, TheBudgetOfAThousandEntriesStopsTheListingBeforeTheDefaultFolder) {
  fs::create_directories(chosen);
  for (int i = 0; i < 1200; ++i) std::ofstream(chosen / ("f" + std::to_string(i) + ".otprojbundle"));
  bundle(fallback / "C.otprojbundle", 200);
  EXPECT_TRUE(list_project_bundles(chosen, fallback).empty());  // files cost budget, the default is never reached
  EXPECT_EQ(capture.count(Level::Warn, "Project scan entry limit reached (1000). Skipping remaining paths."), 1u);
  EXPECT_EQ(capture.count(Level::Info, "Scanning project directory: " + fallback.string()), 0u);
}

TEST_F(ProjectsFolder, AFolderThatCannotBeListedIsSkippedWithAWarning) {
  auto kept = bundle(chosen / "ok" / "Kept.otprojbundle", 100);
  bundle(chosen / "locked" / "Hidden.otprojbundle", 200);
  // Reports the refusal through the listing's own hook, so the test does not depend on real
  // permissions, which do not stop a root user.
  auto refuse = [&](const fs::path& p) {
    return p == chosen / "locked" ? std::make_error_code(std::errc::permission_denied) : std::error_code();
  };
  // Hidden has the newer time and would come first if its folder were read. Its refusal must not
  // stop the scan of the folder beside it.
  EXPECT_EQ(paths(list_project_bundles(chosen, chosen, refuse)), (std::vector<fs::path>{kept}));
  EXPECT_TRUE(capture.contains(Level::Warn, "Skipping project directory that cannot be read: " +
                                                (chosen / "locked").string() + ": Permission denied"));
}

}  // namespace
}  // namespace ostrel::app::actors::project
