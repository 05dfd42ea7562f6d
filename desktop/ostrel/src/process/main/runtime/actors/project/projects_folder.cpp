/*
 * Collects project bundle folders from up to two roots and returns them newest first.
 * list_project_bundles owns the result list and one entry budget, and hands both by reference to
 * scan_projects_directory, which calls itself for each ordinary subfolder. What one subfolder
 * spends is therefore gone for its siblings and for the second root. Sorting waits until both
 * scans are done.
 */
#include "process/main/runtime/actors/project/projects_folder.hpp"

#include <algorithm>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"

namespace ostrel::app::actors::project {

namespace fs = std::filesystem;

void scan_projects_directory(const fs::path& folder, std::vector<ProjectBundleEntry>& found, size_t& budget,
                             const FolderOpenCheck& check) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return;  // missing: nothing to list
  ::ostrel::log::info(kProjectsFolderTarget, "Scanning project directory: {}", folder.string());
  // The check runs before the folder is opened, and its error takes the same path as a failed
  // open. An empty check counts as no error.
  std::error_code open_error = check ? check(folder) : std::error_code();
  fs::directory_iterator it;
  if (!open_error) it = fs::directory_iterator(folder, open_error);
  if (open_error) {
    ::ostrel::log::warn(kProjectsFolderTarget, "Skipping project directory that cannot be read: {}: {}",
                        folder.string(), open_error.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ::ostrel::log::warn(kProjectsFolderTarget, "Skipping the rest of project directory {}: {}", folder.string(),
                          ec.message());
      return;
    }
    if (budget == 0) {
      ::ostrel::log::warn(kProjectsFolderTarget, "Project scan entry limit reached ({}). Skipping remaining paths.",
                          kProjectScanBudget);
      return;
    }
    // Files and links cost budget too, not just bundles. With 1000 entries in all the scan ends
    // without the warning above, which needs a further entry to be met at zero.
    --budget;
    std::error_code kind_error;
    // Links are not entered: a link cycle must not loop the scan.
    if (it->is_symlink(kind_error) || !it->is_directory(kind_error)) continue;
    // A bundle is recorded and not descended into, so folders inside it are neither listed nor
    // paid for.
    if (it->path().extension() == kBundleExtension) {
      auto time = it->last_write_time(kind_error);
      if (!kind_error) found.push_back({it->path(), time});
      continue;
    }
    scan_projects_directory(it->path(), found, budget, check);
  }
}

namespace {

// Paths compared by their parts: "a/b", "a/b/" and "a/./b" are one folder.
fs::path comparable(const fs::path& p) {
  fs::path normal = p.lexically_normal();
  // Normalising "a/b/" keeps the trailing slash, which shows as an empty filename; its parent path
  // is "a/b". A root such as "/" also has no filename and is left as it is.
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

std::vector<ProjectBundleEntry> list_project_bundles(const fs::path& projects_folder, const fs::path& default_folder,
                                                     const FolderOpenCheck& check) {
  std::vector<ProjectBundleEntry> found;
  size_t budget = kProjectScanBudget;
  scan_projects_directory(projects_folder, found, budget, check);
  if (budget > 0 && comparable(projects_folder) != comparable(default_folder))
    scan_projects_directory(default_folder, found, budget, check);
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return found;
}

}  // namespace ostrel::app::actors::project
