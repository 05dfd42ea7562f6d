#pragma once
// The handlers at the edge of the application: opening addresses, folders and files with the
// desktop, deep links, the projects folder, feedback reports, permissions, transcription
// requests, the preload of transcription models, the settings that actors keep a copy of, and
// the automatic source bindings.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/shell/launch.hpp"
#include "process/main/runtime/actors/path/path_actor.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/module/module_catalogue.hpp"

namespace ostrel::app::actors::command::handlers {

// ---- the desktop's openers (run off the runtime's threads) ----
// Only http, https and mailto addresses are opened; anything else is refused.
asio::awaitable<HandlerResult> handle_open_url(std::string url, shell::Launcher launch);
asio::awaitable<HandlerResult> handle_open_folder(std::string path, shell::Launcher launch);
// The file must exist; its folder is shown with it selected.
asio::awaitable<HandlerResult> handle_open_file_in_folder(std::string path, shell::Launcher launch);
asio::awaitable<HandlerResult> handle_deep_link_open(std::string url, deep_link::DeepLinkActorHandle deep_link);

// ---- the projects folder ----
inline constexpr std::chrono::seconds kSettingsLoadedWait{5};
// The text shown for a chosen projects folder that is not an existing folder.
std::string projects_folder_missing_text(const std::string& folder);
asio::awaitable<HandlerResult> handle_settings_override_projects_dir_validate(runtime::StoreView store_view,
                                                                             async::Clock clock,
                                                                             runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_settings_override_projects_dir_reset(runtime::CommandSender sender);
// Why a projects folder that a page names is refused, or nothing when it passes: the check of the
// folder dialog's choice (it exists and is a folder), on the path as the page wrote it: absolute
// (the dialog answers no other) and not a symbolic link, whose target the page does not show.
std::expected<void, std::string> check_page_projects_folder(const std::filesystem::path& folder);
// "settings.override_projects_dir.update" from a page with a folder: checked on the pool for
// blocking work, then applied to the store; a refused folder fails the command with the reason and
// leaves the setting as it was.
asio::awaitable<HandlerResult> handle_page_projects_folder(store::GenericCommand command, std::string folder,
                                                           runtime::StoreManagerHandle store_manager);
// A page's "settings.update" replaces every setting, the projects folder with them: a folder
// other than the one set must pass the check of `check_page_projects_folder`. The refusal's text
// when it does not; nothing for every other command (the program's own, other kinds, the same
// folder, a reset).
asio::awaitable<std::optional<std::string>> refuse_page_settings_folder(runtime::StoreView store_view,
                                                                        const store::GenericCommand& command);
asio::awaitable<HandlerResult> handle_focus_project_folder(std::string project_path, shell::Launcher launch);
// Opens the projects folder that the path actor names.
asio::awaitable<HandlerResult> handle_open_projects_folder(path::PathActorHandle paths, shell::Launcher launch);

// ---- feedback ----
// A feedback attachment may have at most this many bytes (200 MiB).
inline constexpr std::uintmax_t kFeedbackAttachmentLimit = 209715200;
// Adds the chosen files within the limit to the draft, and remembers them as chosen.
asio::awaitable<HandlerResult> handle_feedback_reporting_attachment_add(dialog::DialogActorHandle dialog,
                                                                        feedback_report::FeedbackReportActorHandle feedback,
                                                                        runtime::CommandSender sender);
// The draft's attachments are checked again here: only files chosen in the picker, still regular
// files within the limit, are sent (the store command that adds them can come from any page).
asio::awaitable<HandlerResult> handle_feedback_reporting_send(runtime::StoreView store_view,
                                                              feedback_report::FeedbackReportActorHandle feedback);

// ---- permissions ----
asio::awaitable<HandlerResult> handle_app_permissions_refresh(permission::PermissionActorHandle permission);
asio::awaitable<HandlerResult> handle_app_permissions_request(permission::PermissionKind kind,
                                                              permission::PermissionActorHandle permission);
asio::awaitable<HandlerResult> refresh_permissions_after_source_enabled(std::string project_id,
                                                                        std::string project_source_id,
                                                                        runtime::StoreView store_view,
                                                                        permission::PermissionActorHandle permission);

// ---- transcription ----
asio::awaitable<HandlerResult> handle_project_transcribe_medias(std::string project_id, std::vector<std::string> medias,
                                                                transcription::TranscriptionActorHandle transcription);
asio::awaitable<HandlerResult> handle_cancel_transcriptions(std::string project_id, std::vector<std::string> medias,
                                                            transcription::TranscriptionActorHandle transcription);
asio::awaitable<HandlerResult> handle_cancel_all_transcriptions(transcription::TranscriptionActorHandle transcription);

// ---- transcription model preload ----
// The modules of the module catalogue that hold the transcription models.
using ModuleId = module::ModuleId;
std::vector<ModuleId> transcription_model_modules(store::TranscriptionModel model);
// The distinct models that the languages need, in the order the languages first need them.
std::vector<store::TranscriptionModel> transcription_processors_for_languages(const std::vector<std::string>& languages);
std::string_view transcription_model_name(store::TranscriptionModel model);
asio::awaitable<HandlerResult> preload_transcription_models_request(runtime::StoreView store_view,
                                                                    module::ModuleActorHandle module);
asio::awaitable<HandlerResult> preload_transcription_model_modules(std::optional<store::TranscriptionModel> model,
                                                                   module::ModuleActorHandle module,
                                                                   runtime::CommandSender sender);

// ---- settings and tools that actors keep ----
asio::awaitable<HandlerResult> apply_settings_update(std::optional<store::CountdownSound> sound,
                                                     sound_effect::SoundEffectActorHandle sound_effect);
// Sets the sound, then plays it once as a preview.
asio::awaitable<HandlerResult> apply_countdown_sound_setting(std::optional<store::CountdownSound> sound,
                                                             sound_effect::SoundEffectActorHandle sound_effect);
asio::awaitable<HandlerResult> apply_active_project_tool(store::ActiveProjectTool tool, window::WindowActorHandle window);

// ---- automatic source bindings ----
asio::awaitable<HandlerResult> handle_sources_refresh_auto_bindings(runtime::StoreView store_view,
                                                                    runtime::CommandSender sender);

}  // namespace ostrel::app::actors::command::handlers
