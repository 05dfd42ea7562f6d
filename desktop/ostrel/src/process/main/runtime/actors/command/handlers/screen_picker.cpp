// The region of a project's screen source, drawn on the screen with the screen picker while the
// main window is hidden.
#include <limits>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/helpers/screen_picker.hpp"

namespace ostrel::app::actors::command::handlers {

namespace {

using runtime::helpers::ScreenPickerRegion;

// The id of the display source (not a window) that was picked, whatever its status.
std::optional<std::string> display_source(const store::Root& root, const std::string& display_id) {
  for (const auto& [key, source] : root.app.sources) {
    const auto* screen = source.kind.get_if<capture_support::SourceKind::Screen>();
    if (screen && !screen->is_window && source.id == display_id) return source.id;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<HandlerResult> run_screen_picker(std::string project_id, std::string project_source_id,
                                                 runtime::StoreView store_view, window::WindowActorHandle window,
                                                 ScreenPickerOptions options, runtime::CommandSender sender) {
  auto lock = co_await window::acquire_main_window_invisibility_lock(window);
  if (!lock) co_return handler_error(lock.error().message);
  // From here the lock is given up on every path, when `lock` goes out of scope.

  runtime::helpers::ScreenPickerLaunch launch{options.executable, options.timeout, options.stop};
  auto picked = co_await runtime::helpers::launch_screen_picker(runtime::helpers::ScreenPickerMode::Region,
                                                                std::move(launch));
  if (!picked) {
    log::error(kCommandTarget, "Failed to select region with screen picker: {}", picked.error().text());
    co_return HandlerResult{};
  }
  if (!*picked) {
    log::info(kCommandTarget, "Screen picker cancelled");
    co_return HandlerResult{};
  }
  const auto* region = std::get_if<ScreenPickerRegion>(&**picked);
  if (!region) {
    log::error(kCommandTarget, "Invalid screen picker selection for region selection");
    co_return HandlerResult{};
  }
  // The store keeps signed 32-bit sizes: a larger physical size is refused, never wrapped.
  if (region->physical_width > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
      region->physical_height > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    log::error(kCommandTarget, "Failed to select region with screen picker: region size is out of range");
    co_return HandlerResult{};
  }
  std::optional<std::string> source;
  {
    auto store = co_await store_view.store->read();
    source = display_source(store->root, region->display_id);
  }
  if (!source) {
    log::error(kCommandTarget, "No matching source found for screen picker selection with display ID: {}",
               region->display_id);
    co_return HandlerResult{};
  }
  store::ScreenRegion screen_region{region->physical_x, region->physical_y,
                                    static_cast<std::int32_t>(region->physical_width),
                                    static_cast<std::int32_t>(region->physical_height)};
  store::SourceConfiguration::Screen screen;
  screen.region = screen_region;
  store::GenericCommand bind =
      runtime::command_of(store::cmd::ProjectSourceBindingUpdate{*source, store::SourceConfiguration(screen)});
  bind.scope = store::Scope(store::ProjectSourceScope{project_source_id, project_id});
  co_return co_await send_command(sender, std::move(bind));
}

}  // namespace ostrel::app::actors::command::handlers
