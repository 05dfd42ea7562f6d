#pragma once
// The feedback report actor: uploads the user's feedback reports to the maker's service and
// reports the upload's progress as "feedback_reporting.status.update" commands.
// It serves a bounded request queue of 8; its loop is not built yet, so the runtime starts
// nothing and every request fails with "Feedback report actor is not available".
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"

namespace ostrel::app::actors::feedback_report {

inline constexpr std::string_view kActorName = "Feedback report";
inline constexpr size_t kRequestCapacity = 8;

struct FeedbackReport {
  store::FeedbackReportKind kind = store::FeedbackReportKind::Bug;
  std::string description;
  std::optional<std::string> email;
  std::vector<std::filesystem::path> attachment_paths;
};

namespace request {
// Uploads the report; nothing answers, the status commands tell how it went.
struct Upload {
  FeedbackReport report;
};
}  // namespace request
using FeedbackReportActorRequest = std::variant<request::Upload>;

// The files that the user chose in the attachment picker of this run: only those are ever sent.
struct PickedAttachments {
  std::mutex mutex;
  std::set<std::string> paths;

  void add(const std::vector<std::string>& chosen) {
    std::lock_guard lock(mutex);
    paths.insert(chosen.begin(), chosen.end());
  }
  bool contains(const std::string& path) {
    std::lock_guard lock(mutex);
    return paths.contains(path);
  }
};

struct FeedbackReportActorHandle {
  RequestSender<FeedbackReportActorRequest> requests{kActorName};
  // Shared by every copy of the handle.
  std::shared_ptr<PickedAttachments> picked = std::make_shared<PickedAttachments>();

  bool available() const { return requests.available(); }
};

}  // namespace ostrel::app::actors::feedback_report
