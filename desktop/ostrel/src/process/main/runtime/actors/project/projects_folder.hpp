#pragma once
// The listing of the project bundles ("<name>.otprojbundle" folders) under the projects folder
// and the default one, newest first, for the recent projects. It walks the folders on the
// calling thread (a thread of the blocking pool), spends at most 1000 directory entries in all,
// and never enters a bundle or a link. A missing folder adds nothing; a folder that cannot be
// listed, or an entry that cannot be read, is skipped with a warning so that one damaged
// subfolder does not hide every other project.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/error.hpp"

namespace ostrel::app::actors::project {

inline constexpr std::string_view kProjectsFolderTarget = "ostrel::process::main::runtime::actors::path";
inline constexpr size_t kProjectScanBudget = 1000;

struct ProjectBundleEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// Test seam: a folder for which this gives an error is treated as one that cannot be listed.
using FolderOpenCheck = std::function<std::error_code(const std::filesystem::path&)>;

// Appends the bundles under `folder` to `found`, spending `budget`.
void scan_projects_directory(const std::filesystem::path& folder, std::vector<ProjectBundleEntry>& found,
                             size_t& budget, const FolderOpenCheck& check = {});

// The bundles of `projects_folder`, then of `default_folder` when budget remains and it is
// another folder; sorted newest first, stable among equal times.
std::vector<ProjectBundleEntry> list_project_bundles(const std::filesystem::path& projects_folder,
                                                     const std::filesystem::path& default_folder,
                                                     const FolderOpenCheck& check = {});

}  // namespace ostrel::app::actors::project
