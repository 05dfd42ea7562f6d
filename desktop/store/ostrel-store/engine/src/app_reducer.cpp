// The reducer of the application node: the active screen (also moved by the commands that
// create, focus or close projects and loading sessions), permissions, the activity record as a
// whole, the wizard dialog, framebuffers, advices, notifications, capture sources, audio output
// devices and the projects-folder error. Each served command writes one application patch; then
// the command goes on to the application's children (activity, recent projects, notification).
#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "reducer_support.hpp"
#include "ostrel/store/source_affinities.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

// A command without a scope, or with one that names no node of a project.
bool application_level(const GenericCommand& command) {
  return !command.scope || scope_project_id(*command.scope) == nullptr;
}

template <class S>
const S* scope_as(const GenericCommand& command) {
  if (!command.scope) return nullptr;
  return std::get_if<S>(&command.scope->value);
}

Source source_of(const SourceUpdate& update) {
  Source source;
  source.id = update.id;
  source.kind = update.kind;
  source.name = update.name;
  source.status = update.status;
  source.supported_configurations = update.supported_configurations;
  source.is_default = update.is_default;
  source.transport = update.transport;
  return source;
}

bool listed(const std::vector<SourceUpdate>& sources, const std::string& id) {
  for (const SourceUpdate& source : sources)
    if (source.id == id) return true;
  return false;
}

void update_sources(const App& app, const cmd::SourcesUpdate& update, AppPatchBuilder& b) {
  // A hard refresh drops every source that the new list does not hold.
  if (update.hard_refresh.value_or(false))
    for (const auto& [id, source] : app.sources)
      if (!listed(update.sources, id)) app_patch_sources_mremove(b, id);
  for (const SourceUpdate& source : update.sources) app_patch_sources_minsert(b, source.id, source_of(source));
  for (const std::string& id : update.removals) app_patch_sources_mremove(b, id);
}

// The screen shown after the project `closed` goes: another open project (the first by id, so
// that the choice does not depend on anything but the open projects) or the new-project screen.
ActiveScreen screen_after_closing(const Root& root, const std::string& closed) {
  for (const auto& [id, project] : root.projects)
    if (id != closed) return ActiveScreen::Project{id};
  return ActiveScreen::NewProject{};
}

}  // namespace

std::vector<std::string> source_affinities(const Source& source) {
  switch (source.kind.kind()) {
    case SourceKind::Kind::Camera:
    case SourceKind::Kind::Microphone:
      return {source.id, source.name};
    case SourceKind::Kind::Screen:
      return {source.name};
    case SourceKind::Kind::SystemSound:
      return {source.id};
  }
  return {source.id};
}

ReduceResult app_handle_command(const App& app, const Root& root, const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const AppScope scope;
  AppPatchBuilder b = app_patch_builder_new(app, scope);
  switch (k.id()) {
    case Id::AppActiveScreenUpdate:
      app_patch_set_active_screen(b, payload<cmd::AppActiveScreenUpdate>(k).screen);
      break;
    case Id::AppPermissionsUpdate:
      app_patch_set_permissions(b, payload<cmd::AppPermissionsUpdate>(k).update);
      break;
    case Id::AppActivityUpdate:
      app_patch_set_activity(b, payload<cmd::AppActivityUpdate>(k).update);
      break;
    case Id::AppWizardDialogOpen:
      app_patch_set_wizard_dialog(b, payload<cmd::AppWizardDialogOpen>(k).dialog);
      break;
    case Id::AppWizardDialogClose:
      app_patch_set_wizard_dialog(b, std::nullopt);
      break;
    case Id::AppFramebufferMetadataUpdate:
      for (const FramebufferMetadata& metadata : payload<cmd::AppFramebufferMetadataUpdate>(k).metadatas)
        app_patch_framebuffers_minsert(b, metadata.id, metadata);
      break;
    case Id::AppOverrideProjectsDirValidationErrorUpdate:
      app_patch_set_override_projects_dir_validation_error(
          b, payload<cmd::AppOverrideProjectsDirValidationErrorUpdate>(k).error);
      break;
    case Id::AdviceCreate:
      // A project's advice is the project reducer's business.
      if (application_level(command)) {
        const Advice& advice = payload<cmd::AdviceCreate>(k).advice;
        app_patch_advices_minsert(b, advice.id, advice);
      }
      break;
    case Id::AdviceClose:
      if (application_level(command)) app_patch_advices_mremove(b, payload<cmd::AdviceClose>(k).id);
      break;
    case Id::NotificationCreate: {
      const Notification& notification = payload<cmd::NotificationCreate>(k).notification;
      app_patch_notifications_minsert(b, notification.id, notification);
      break;
    }
    case Id::NotificationDelete: {
      const auto* notification = scope_as<NotificationScope>(command);
      if (!notification) return reducer_error("NotificationDelete command must have a scope");
      app_patch_notifications_mremove(b, notification->notification_id);
      break;
    }
    case Id::SourcesUpdate:
      update_sources(app, payload<cmd::SourcesUpdate>(k), b);
      break;
    case Id::ProjectLoadingSessionCreate:
      app_patch_set_active_screen(
          b, ActiveScreen::ProjectLoading{payload<cmd::ProjectLoadingSessionCreate>(k).session.id});
      break;
    case Id::ProjectLoadingSessionClose: {
      const auto* session = scope_as<ProjectLoadingSessionScope>(command);
      if (!session) return reducer_error("Expected a project loading session scope");
      const auto* shown = app.active_screen.get_if<ActiveScreen::ProjectLoading>();
      if (shown && shown->session_id == session->project_loading_session_id)
        app_patch_set_active_screen(b, ActiveScreen::NewProject{});
      break;
    }
    case Id::ProjectClose: {
      const auto* project = scope_as<ProjectScope>(command);
      if (!project) return reducer_error("Expected a project scope");
      const auto* shown = app.active_screen.get_if<ActiveScreen::Project>();
      if (shown && shown->id == project->project_id)
        app_patch_set_active_screen(b, screen_after_closing(root, project->project_id));
      break;
    }
    case Id::ProjectFocus: {
      const auto* project = scope_as<ProjectScope>(command);
      if (!project) return reducer_error("Expected a project scope");
      if (!root.projects.contains(project->project_id)) return reducer_error("Project not found");
      app_patch_set_active_screen(b, ActiveScreen::Project{project->project_id});
      break;
    }
    case Id::ProjectCreate:
      app_patch_set_active_screen(b, ActiveScreen::Project{payload<cmd::ProjectCreate>(k).project.id});
      break;
    case Id::AppAudioOutputDevicesUpdate:
      app_patch_set_audio_output_devices(b, payload<cmd::AppAudioOutputDevicesUpdate>(k).devices);
      break;
    default:
      break;
  }
  commit_app_patch(b, patches);
  return app_dispatch_command(app, root, command, patches);
}

}  // namespace ostrel::store
