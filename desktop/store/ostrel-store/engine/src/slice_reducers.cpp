// The small reducers of the application's children (activity, recent projects, one
// notification) and of the root's capture and feedback-reporting slices. Each writes at most one
// patch of its node and never fails.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "reducer_support.hpp"
#include "ostrel/store_core/sequence.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

// Log target of the activity reducer, used for the one case it reports: a project that is not in
// the root.
constexpr std::string_view kActivityTarget = "ostrel_store::store::app::activity";

// A draft holds at most this many attachments; later ones are dropped.
constexpr std::size_t kMaxAttachments = 10;

// The configs of the project's sources in their order (by key, then by id).
std::vector<LatestProjectSourceConfig> sources_configs(const Project& project) {
  std::vector<LatestProjectSourceConfig> configs;
  // Goes through sorted_map_values so that the list has a fixed order and the same sources give
  // the same list each time. The values arrive as pointers into the project's map, so the project
  // must stay in place during the loop.
  for (const ProjectSource* source : store_core::sorted_map_values(project.sources))
    configs.push_back(LatestProjectSourceConfig{source->kind, source->preferred_source_affinities});
  return configs;
}

// The latest background of one kind is remembered per kind and as the latest of all.
void remember_background(ActivityPatchBuilder& b, const BackgroundKind& kind) {
  // Each kind has a field of its own, and the other three keep what they last held. There is no
  // default case: a kind added without a case here would still reach the line after the switch and
  // be remembered only as the latest of all.
  switch (kind.kind()) {
    case BackgroundKind::Kind::Solid:
      activity_patch_set_latest_solid_background_kind(b, kind);
      break;
    case BackgroundKind::Kind::Gradient:
      activity_patch_set_latest_gradient_background_kind(b, kind);
      break;
    case BackgroundKind::Kind::Wallpaper:
      activity_patch_set_latest_wallpaper_background_kind(b, kind);
      break;
    case BackgroundKind::Kind::Media:
      activity_patch_set_latest_media_background_kind(b, kind);
      break;
  }
  activity_patch_set_latest_background_kind(b, kind);
}

// Linear search by ==. The capture lists and the attachment paths rely on it to stay free of
// duplicates.
template <class T>
bool holds(const std::vector<T>& items, const T& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// Takes the list by value: the slice's own list is copied and stays as it was, and the result is
// the full new list that the setters expect.
template <class T>
std::vector<T> with(std::vector<T> items, const T& item) {
  items.push_back(item);
  return items;
}

// Removes every equal element, not only the first: [a, b, a] without a gives [b]. Like the helper
// above, it works on a copy.
template <class T>
std::vector<T> without(std::vector<T> items, const T& item) {
  std::erase(items, item);
  return items;
}

// The draft that the editing commands start from: the current one, or an empty one.
FeedbackReportDraft working_draft(const FeedbackReporting& feedback) {
  // Returns a copy, so edits stay local until the whole draft is handed to the patch builder. With
  // no draft yet, the first edit thereby creates one.
  return feedback.draft.value_or(FeedbackReportDraft{});
}

}  // namespace

// Collects field changes in a builder made from the current activity and appends them to the
// patches with the commit at the end. Every return before that commit leaves the patches
// untouched. The root is only read, to find the project whose sources are to be remembered.
ReduceResult activity_handle_command(const Activity& activity, const Root& root, const GenericCommand& command,
                                     Patches& patches) {
  const CommandKind& k = command.kind;
  const ActivityScope scope;
  ActivityPatchBuilder b = activity_patch_builder_new(activity, scope);
  switch (k.id()) {
    case Id::AppActivityLatestProjectSourcesConfigsUpdate: {
      const std::string& project_id = payload<cmd::AppActivityLatestProjectSourcesConfigsUpdate>(k).latest_project_id;
      const auto project = root.projects.find(project_id);
      // The command names the project only by id, so it may be gone from the root by now. That is
      // logged and counts as success: the return skips the commit and the remembered configs stay
      // as they are.
      if (project == root.projects.end()) {
        log::error(kActivityTarget, "Project not found in root for latest project sources configs update");
        return {};
      }
      activity_patch_set_latest_project_sources_configs(b, sources_configs(project->second));
      break;
    }
    case Id::AppActivityLatestBackgroundKindUpdate:
      // Sets two fields in the same builder, so both travel in one patch and cannot be seen apart.
      remember_background(b, payload<cmd::AppActivityLatestBackgroundKindUpdate>(k).background_kind);
      break;
    case Id::AppActivityCursorHiddenInPreviewTooltipClose:
      activity_patch_set_has_closed_cursor_hidden_in_preview_tooltip(b, true);
      break;
    case Id::AppWizardDialogGetStartedClicked:
      activity_patch_set_has_clicked_get_started(b, true);
      break;
    case Id::AppWizardDialogScreenSkip:
      activity_patch_set_has_skipped_screen_recording_permissions(b, true);
      break;
    case Id::AppWizardDialogCameraSkip:
      activity_patch_set_has_skipped_camera_permissions(b, true);
      break;
    case Id::AppWizardDialogMicrophoneSkip:
      activity_patch_set_has_skipped_microphone_permissions(b, true);
      break;
    case Id::AppWizardDialogAccessibilitySkip:
      activity_patch_set_has_skipped_accessibility_permissions(b, true);
      break;
    case Id::AppWizardDialogSystemSoundSkip:
      activity_patch_set_has_skipped_system_sound_permissions(b, true);
      break;
    // Puts all five skip flags back in one patch. The get-started and tooltip flags are not skips
    // and keep their values.
    case Id::AppWizardDialogSkipsReset:
      activity_patch_set_has_skipped_screen_recording_permissions(b, false);
      activity_patch_set_has_skipped_camera_permissions(b, false);
      activity_patch_set_has_skipped_microphone_permissions(b, false);
      activity_patch_set_has_skipped_accessibility_permissions(b, false);
      activity_patch_set_has_skipped_system_sound_permissions(b, false);
      break;
    // A command that is not meant for this node is no error. Returning here, before the commit,
    // keeps it from adding a patch.
    default:
      return {};
  }
  commit_activity_patch(b, patches);
  return {};
}

// Writes the status and the list of projects, together or one at a time. A command that carries
// only one of them leaves the other as it is.
ReduceResult recent_projects_handle_command(const RecentProjects& recent_projects, const GenericCommand& command,
                                            Patches& patches) {
  const CommandKind& k = command.kind;
  const RecentProjectsScope scope;
  RecentProjectsPatchBuilder b = recent_projects_patch_builder_new(recent_projects, scope);
  switch (k.id()) {
    case Id::RecentProjectsUpdate: {
      // Both fields go into one patch, so a reader of the patches never gets the new status with
      // the old list.
      const auto& update = payload<cmd::RecentProjectsUpdate>(k);
      recent_projects_patch_set_status(b, update.status);
      recent_projects_patch_set_projects(b, update.projects);
      break;
    }
    case Id::RecentProjectsStatusUpdate:
      recent_projects_patch_set_status(b, payload<cmd::RecentProjectsStatusUpdate>(k).status);
      break;
    case Id::RecentProjectsProjectsUpdate:
      recent_projects_patch_set_projects(b, payload<cmd::RecentProjectsProjectsUpdate>(k).projects);
      break;
    default:
      return {};
  }
  commit_recent_projects_patch(b, patches);
  return {};
}

// Works on a single notification. The id is not looked up here: it only goes into the scope that
// addresses the patch, so the caller must pass the notification that belongs to it.
ReduceResult notification_handle_command(const Notification& notification, const std::string& notification_id,
                                         const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const NotificationScope scope{notification_id};
  NotificationPatchBuilder b = notification_patch_builder_new(notification, scope);
  switch (k.id()) {
    case Id::NotificationClose:
      notification_patch_set_closed(b, true);
      break;
    case Id::NotificationUpdate: {
      // Only what the update carries is written; a value wins over its clear flag.
      const NotificationUpdate& update = payload<cmd::NotificationUpdate>(k).update;
      // The title has no clear flag: an update can replace it but not remove it.
      if (update.title) notification_patch_set_title(b, *update.title);
      // Three outcomes: a description "x" with the clear flag true sets "x"; no description with
      // the flag true empties the field; no description with the flag false or absent leaves the
      // field alone. The progress below follows the same rule.
      if (update.description)
        notification_patch_set_description(b, update.description);
      else if (update.clear_description.value_or(false))
        notification_patch_set_description(b, std::nullopt);
      if (update.kind) notification_patch_set_kind(b, *update.kind);
      if (update.progress)
        notification_patch_set_progress(b, update.progress);
      else if (update.clear_progress.value_or(false))
        notification_patch_set_progress(b, std::nullopt);
      if (update.foreground) notification_patch_set_foreground(b, update.foreground);
      if (update.closeable) notification_patch_set_closeable(b, update.closeable);
      // Unlike the close command, which only sets the flag to true, an update can also set it back
      // to false.
      if (update.closed) notification_patch_set_closed(b, *update.closed);
      // The actions are replaced as a whole. A list that is present but empty therefore removes
      // them all, while an absent one keeps them.
      if (update.actions) notification_patch_set_actions(b, *update.actions);
      break;
    }
    default:
      return {};
  }
  commit_notification_patch(b, patches);
  return {};
}

// Treats errors, warnings and ready sources as sets kept in order of arrival. A change is computed
// from the current slice and written as the complete new list; an add or remove that would change
// nothing returns before the commit and yields no patch.
ReduceResult capture_handle_command(const Capture& capture, const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const CaptureScope scope;
  CapturePatchBuilder b = capture_patch_builder_new(capture, scope);
  switch (k.id()) {
    // Empties all four fields in one patch. For the errors this is the only way out in this
    // reducer, as there is no command that removes a single one.
    case Id::CaptureReset:
      capture_patch_set_ready_sources(b, {});
      capture_patch_set_errors(b, {});
      capture_patch_set_warnings(b, {});
      capture_patch_set_sync_adjustments(b, {});
      break;
    case Id::CaptureErrorsAdd: {
      const CaptureError& error = payload<cmd::CaptureErrorsAdd>(k).error;
      // With errors [e1], adding e1 again ends here without a patch, while adding e2 writes [e1,
      // e2].
      if (holds(capture.errors, error)) return {};
      capture_patch_set_errors(b, with(capture.errors, error));
      break;
    }
    case Id::CaptureWarningsAdd: {
      const CaptureWarning& warning = payload<cmd::CaptureWarningsAdd>(k).warning;
      if (holds(capture.warnings, warning)) return {};
      capture_patch_set_warnings(b, with(capture.warnings, warning));
      break;
    }
    case Id::CaptureWarningsRemove: {
      const CaptureWarning& warning = payload<cmd::CaptureWarningsRemove>(k).warning;
      // Removing a warning that is not held is no error, and it must not produce a patch that
      // rewrites the same list.
      if (!holds(capture.warnings, warning)) return {};
      capture_patch_set_warnings(b, without(capture.warnings, warning));
      break;
    }
    case Id::CaptureReadySourcesAdd: {
      const std::string& source = payload<cmd::CaptureReadySourcesAdd>(k).source;
      if (holds(capture.ready_sources, source)) return {};
      capture_patch_set_ready_sources(b, with(capture.ready_sources, source));
      break;
    }
    case Id::CaptureSyncAdjustmentsUpdate:
      // Replaces the earlier adjustments; nothing is merged with them.
      capture_patch_set_sync_adjustments(b, payload<cmd::CaptureSyncAdjustmentsUpdate>(k).sync_adjustments);
      break;
    default:
      return {};
  }
  commit_capture_patch(b, patches);
  return {};
}

// Edits the draft by copying it, changing one part and writing the whole draft back, so the parts
// that a command does not name survive. The draft outlives the dialog: it goes when a report
// succeeds or when a command replaces it.
ReduceResult feedback_reporting_handle_command(const FeedbackReporting& feedback, const GenericCommand& command,
                                               Patches& patches) {
  const CommandKind& k = command.kind;
  const FeedbackReportingScope scope;
  FeedbackReportingPatchBuilder b = feedback_reporting_patch_builder_new(feedback, scope);
  switch (k.id()) {
    case Id::FeedbackReportingDialogOpen: {
      FeedbackReportDraft draft = working_draft(feedback);
      // Only the kind is taken from the command. A description, email or attachments left from an
      // earlier opening are kept.
      draft.kind = payload<cmd::FeedbackReportingDialogOpen>(k).initial_kind;
      feedback_reporting_patch_set_draft(b, std::move(draft));
      b.patch().is_dialog_open = true;
      break;
    }
    // Touches only the flag, so the draft is still there when the dialog opens again.
    case Id::FeedbackReportingDialogClose:
      b.patch().is_dialog_open = false;
      break;
    case Id::FeedbackReportingDraftUpdate:
      // Replaces the whole draft instead of starting from the current one.
      feedback_reporting_patch_set_draft(b, payload<cmd::FeedbackReportingDraftUpdate>(k).draft);
      break;
    case Id::FeedbackReportingDraftKindUpdate: {
      FeedbackReportDraft draft = working_draft(feedback);
      draft.kind = payload<cmd::FeedbackReportingDraftKindUpdate>(k).report_kind;
      feedback_reporting_patch_set_draft(b, std::move(draft));
      break;
    }
    case Id::FeedbackReportingDraftDescriptionUpdate: {
      FeedbackReportDraft draft = working_draft(feedback);
      draft.description = payload<cmd::FeedbackReportingDraftDescriptionUpdate>(k).description;
      feedback_reporting_patch_set_draft(b, std::move(draft));
      break;
    }
    case Id::FeedbackReportingDraftEmailUpdate: {
      FeedbackReportDraft draft = working_draft(feedback);
      draft.email = payload<cmd::FeedbackReportingDraftEmailUpdate>(k).email;
      feedback_reporting_patch_set_draft(b, std::move(draft));
      break;
    }
    case Id::FeedbackReportingStatusUpdate: {
      // A report that went out takes its draft with it.
      const auto& status = payload<cmd::FeedbackReportingStatusUpdate>(k).status;
      // The status may be empty, which counts as not sent, so it is checked before its kind is
      // asked for.
      const bool sent = status && status->is<FeedbackReportingStatus::Success>();
      feedback_reporting_patch_set_status(b, status);
      // For every other status the current draft is written back as it is, so a report that did
      // not go out can be tried again with its text and attachments.
      feedback_reporting_patch_set_draft(b, sent ? std::nullopt : feedback.draft);
      break;
    }
    case Id::FeedbackReportingAttachmentAdd: {
      FeedbackReportDraft draft = working_draft(feedback);
      // Each path is checked against the growing list, so a path is also added just once when the
      // same command names it twice.
      for (const std::string& path : payload<cmd::FeedbackReportingAttachmentAdd>(k).paths)
        if (!holds(draft.attachment_paths, path)) draft.attachment_paths.push_back(path);
      // Cuts after the duplicates are gone, so they take up no room. New paths stand at the end
      // and are the ones to go: 8 held and 4 new make 12, and the last 2 new ones are dropped.
      if (draft.attachment_paths.size() > kMaxAttachments) draft.attachment_paths.resize(kMaxAttachments);
      feedback_reporting_patch_set_draft(b, std::move(draft));
      break;
    }
    case Id::FeedbackReportingAttachmentRemove: {
      FeedbackReportDraft draft = working_draft(feedback);
      // Paths that the draft does not hold are passed over without an error.
      for (const std::string& path : payload<cmd::FeedbackReportingAttachmentRemove>(k).paths)
        std::erase(draft.attachment_paths, path);
      feedback_reporting_patch_set_draft(b, std::move(draft));
      break;
    }
    default:
      return {};
  }
  commit_feedback_reporting_patch(b, patches);
  return {};
}

}  // namespace ostrel::store
