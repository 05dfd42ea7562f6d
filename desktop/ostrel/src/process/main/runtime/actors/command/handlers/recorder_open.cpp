// The recorder's opening with the layout of its window.
#include "process/main/runtime/actors/command/handlers/recorder_open.hpp"

#include <utility>

#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;
using SourceKind = capture_support::SourceKind;

namespace {

// Whether the camera's picture, as recorded, is taller than wide. A rotation that is not a
// multiple of 180 degrees turns the picture sideways.
bool camera_is_portrait(const store::Root& root, const store::ProjectSource& camera) {
  // A camera that is not bound, or whose source has no framebuffer entry yet, has no known size
  // and counts as not portrait.
  if (!camera.binded_source) return false;
  auto frame = root.app.framebuffers.find(*camera.binded_source);
  if (frame == root.app.framebuffers.end()) return false;
  bool sideways = false;
  for (const auto& rotation : root.settings.source_rotations) {
    if (rotation.source_id != *camera.binded_source) continue;
    // Rotations of 90 and 270 leave a remainder of 90 and count as sideways, while 0, 180 and 360
    // leave none. The first entry for the source decides, and later ones are not looked at.
    sideways = rotation.rotation % 180 != 0;
    break;
  }
  const double width = frame->second.width;
  const double height = frame->second.height;
  // A 1920 by 1080 picture turned by 90 degrees is portrait, since its width becomes its height.
  // Equal sides are not portrait in either case.
  return sideways ? width > height : height > width;
}

}  // namespace

// Chooses the layout from the target's own sources. A screen always leads to the control bar,
// whatever else is recorded; otherwise a portrait first camera gives the tall window and
// everything else the wide one, including an unknown project.
window::RecorderWindowLayout compute_recorder_window_layout(const store::Root& root,
                                                            const store::RecorderTarget& target) {
  auto project = root.projects.find(target.project_id);
  if (project == root.projects.end()) return window::layout::Wide{};
  bool screen = false;
  bool camera = false;
  bool microphone = false;
  // Points into the store's data, so it may be used only while the caller keeps the root readable.
  const store::ProjectSource* first_camera = nullptr;
  for (const std::string& id : target.sources) {
    auto source = project->second.sources.find(id);
    // Ids that the project does not have are skipped, so a stale one does not affect the layout.
    if (source == project->second.sources.end()) continue;
    const SourceKind& kind = source->second.kind;
    if (kind.is<SourceKind::Screen>()) {
      screen = true;
    } else if (kind.is<SourceKind::Camera>()) {
      camera = true;
      if (!first_camera) first_camera = &source->second;
    } else if (kind.is<SourceKind::Microphone>()) {
      microphone = true;
    }
  }
  if (screen) {
    auto scene = project->second.scenes.find(target.scene_id);
    const bool has_script = scene != project->second.scenes.end() && scene->second.script.has_value();
    // Camera takes precedence over microphone when both are recorded with the screen. A scene that
    // is not found counts as having no script.
    const auto accessory = camera       ? window::RecorderAccessory::Camera
                           : microphone ? window::RecorderAccessory::Microphone
                                        : window::RecorderAccessory::ControlsOnly;
    return window::layout::ControlBar{has_script, accessory};
  }
  if (first_camera && camera_is_portrait(root, *first_camera)) return window::layout::Tall{};
  return window::layout::Wide{};
}

asio::awaitable<HandlerResult> handle_recorder_open(store::RecorderTarget target, bool start_countdown,
                                                    runtime::StoreView store_view, window::WindowActorHandle window,
                                                    recording::RecordingActorHandle recording, async::Clock clock,
                                                    runtime::CommandSender sender) {
  // The target is copied into the command because the layout below is computed from it as well.
  store::GenericCommand activate = runtime::command_of(cmd::RecorderActiveTargetUpdate{target});
  if (auto sent = co_await send_command(sender, std::move(activate)); !sent) co_return sent;

  // The handler's own target: the store's active target may not be updated yet.
  window::RecorderWindowLayout layout;
  {
    auto store = co_await store_view.store->read();
    layout = compute_recorder_window_layout(store->root, target);
  }
  // The window is requested before the sources are resolved, so it need not wait for them. If
  // resolving them fails later, the handler returns the error with the open request already
  // queued.
  window::WindowActorRequest open{window::request::OpenRecorder{layout}};
  if (auto opened = co_await queue_to(window.requests, std::move(open)); !opened) co_return opened;

  using Sources = std::vector<selectors::ResolvedRecordingSource>;
  auto resolved = [&]() -> asio::awaitable<Condition<Sources>> {
    auto store = co_await store_view.store->read();
    // This selector works from the store's active target and not from the handler's copy, so it
    // depends on the command sent at the start having taken effect. Each attempt reads the store
    // again.
    auto sources = selectors::resolve_project_recording_sources(store->root);
    if (sources) co_return Condition<Sources>::ready(std::move(*sources));
    // The target may still be on its way through the command actor, and a project source may
    // still lack its bound capture source; anything else will not change by waiting.
    using Kind = selectors::RecordingSourcesError::Kind;
    if (sources.error().kind == Kind::MissingActiveTarget || sources.error().kind == Kind::UnbindedSource)
      co_return NotReady{};
    co_return ContextError::of(sources.error().text());
  };
  const async::Duration wait = kRecorderTargetWait;
  auto sources = co_await wait_for_condition(clock, wait, std::move(resolved));
  if (!sources) co_return std::unexpected(std::move(sources.error()));

  std::vector<store::SourceSpec> specs;
  specs.reserve(sources->size());
  // The resolved sources are not used after this loop, so their parts are moved out. The specs
  // keep the order of the sources.
  for (auto& source : *sources)
    specs.push_back(store::SourceSpec{std::move(source.source), std::move(source.configuration)});
  store::GenericCommand prepare = runtime::command_of(cmd::RequestSourcesPrepare{std::move(specs)});
  if (auto sent = co_await send_command(sender, std::move(prepare)); !sent) co_return sent;

  // The countdown is queued only once the command to prepare the sources has been sent without
  // error. Without a countdown the handler ends here with the recorder open.
  if (!start_countdown) co_return HandlerResult{};
  recording::RecordingActorRequest countdown{recording::request::StartCountdown{}};
  co_return co_await queue_to(recording.requests, std::move(countdown));
}

}  // namespace ostrel::app::actors::command::handlers
