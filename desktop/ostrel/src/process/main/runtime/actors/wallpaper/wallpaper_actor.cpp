/*
 * Serves wallpaper requests from a map built once from the catalogue and the asset directory. One
 * loop owns the map and the list of waiting askers, so neither needs a lock. A high-resolution
 * path that is not known yet is fetched from the module actor by a detached task, which reports
 * back on a second queue; the loop then stores the path and answers those who waited. Meanwhile
 * the loop goes on serving other requests.
 */
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"

#include <unordered_map>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "process/main/runtime/actors/asset/asset_actor.hpp"

namespace ostrel::app::actors::wallpaper {

namespace {

namespace fs = std::filesystem;
using HighResAnswer = std::expected<std::optional<fs::path>, ContextError>;
using HighResReply = async::OneshotSender<HighResAnswer>;

// Posted by the task that waited for a wallpaper's module.
struct ModuleAnswered {
  // Names the map entry and the group of askers that the outcome belongs to.
  std::string wallpaper_id;
  std::expected<fs::path, ActorError> outcome;
};

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }
std::string path_text(const fs::path& path) { return json::lossy_utf8(path.string()); }

// Returns a pointer into the catalogue itself, so it is valid only as long as the catalogue's
// entries stay in place; null when the id is unknown.
const module::WallpaperDescriptor* find_in_catalogue(std::string_view wallpaper_id) {
  for (const auto& entry : module::wallpaper_catalogue())
    if (entry.wallpaper_id == wallpaper_id) return &entry;
  return nullptr;
}

std::string answer_debug_text(const HighResAnswer& answer) {
  if (!answer) return "Err(" + answer.error().text() + ")";
  return "Ok(" + store::debug_text(*answer) + ")";
}

void reply_high_res(HighResReply& reply, HighResAnswer answer) {
  // The text is made before the answer is moved into the reply, since the log line for a failed
  // send needs it afterwards.
  const std::string shown = answer_debug_text(answer);
  if (!reply.send(std::move(answer)))
    log::error(kWallpaperTarget, "unable to send high res wallpaper path reply: {}", shown);
}

// Waits for the module (the module actor may download it first) beside the actor's loop, and
// hands the outcome back to the loop.
asio::awaitable<void> wait_for_module(module::ModuleActorHandle module, std::string wallpaper_id,
                                      module::ModuleId module_id, async::Sender<ModuleAnswered> actor) {
  // Parameters are taken by value because this task is detached and may outlive the loop's
  // handling of the request that started it.
  auto outcome = co_await module::module_actor_get_path(module, module_id);
  ModuleAnswered answered{std::move(wallpaper_id), std::move(outcome)};
  auto sent = co_await actor.send(std::move(answered));
  if (!sent) log::debug(kWallpaperTarget, "the wallpaper actor has ended before its module answered");
}

}  // namespace

// An entry without a thumbnail is left out of the map altogether, and later requests for its id
// get an empty answer. A missing high-resolution file only leaves that path empty, to be fetched
// on request.
Wallpapers build_wallpaper_map(const WallpaperActorOptions& options) {
  Wallpapers wallpapers;
  for (const auto& entry : module::wallpaper_catalogue()) {
    const std::string& id = entry.wallpaper_id;
    auto thumbnail = asset::resolve_asset_path(entry.thumbnail_asset, options.assets_dir);
    // The lookup has two negative results: an error while resolving, and a clean "not found" as an
    // empty optional. Both skip the entry, with different log lines.
    if (!thumbnail) {
      log::error(kWallpaperTarget, "error getting thumbnail path for wallpaper {}: {}", id, thumbnail.error());
      continue;
    }
    if (!*thumbnail) {
      log::error(kWallpaperTarget, "unable to get thumbnail path for wallpaper, not found: {}", id);
      continue;
    }
    std::optional<std::string> high_res;
    if (entry.shipped_high_res_asset) {
      auto shipped = asset::resolve_asset_path(*entry.shipped_high_res_asset, options.assets_dir);
      if (!shipped) {
        log::error(kWallpaperTarget, "Error getting high-res path for wallpaper {}: {}", id, shipped.error());
      } else if (!*shipped) {
        log::warn(kWallpaperTarget, "High-res file not found for wallpaper {}: {}", id, *entry.shipped_high_res_asset);
      } else {
        log::debug(kWallpaperTarget, "Preloaded high-res path for wallpaper {}: {}", id, quoted(**shipped));
        high_res = path_text(**shipped);
      }
    }
    wallpapers[id] = store::Wallpaper{id, path_text(**thumbnail), std::move(high_res)};
  }
  return wallpapers;
}

asio::awaitable<void> wallpaper_actor_loop(async::Receiver<WallpaperActorRequest> requests,
                                           module::ModuleActorHandle module, WallpaperActorOptions options) {
  // Built before the first request is taken; requests wait in the queue meanwhile.
  Wallpapers wallpapers = build_wallpaper_map(options);
  // The module waits report on a queue of the actor's own, so that the actor still ends with the
  // last handle of its request queue.
  auto [self, answered] = async::Channel<ModuleAnswered>(kRequestCapacity);
  // The askers of each wallpaper whose module is being waited for, in arrival order.
  std::unordered_map<std::string, std::vector<HighResReply>> waiting;
  // Taken from the running coroutine, so the module waits are spawned on the same executor as the
  // loop.
  const auto executor = co_await asio::this_coro::executor;

  for (;;) {
    // Index 0 is a request and index 1 a module outcome; the order of the arguments fixes this.
    auto next = co_await async::select(requests, answered);
    if (next.index() == 1) {
      auto message = std::move(std::get<1>(next));
      // The loop holds `self`, a sender of this queue, for as long as it runs, so an empty message
      // here is not a sign to stop; only the request queue ends the loop.
      if (!message) continue;
      // Taking the askers out also clears the mark that a wait is running. If the module failed,
      // the next request finds no askers and starts a new wait.
      auto askers = waiting.extract(message->wallpaper_id);
      if (!message->outcome) {
        // The entry stays without a file, so the next request asks the module actor again.
        const ContextError error = ContextError::of(message->outcome.error().message);
        if (askers)
          for (auto& reply : askers.mapped()) reply_high_res(reply, std::unexpected(error));
        continue;
      }
      const fs::path& path = *message->outcome;
      // Stored before the askers are answered, so later requests are served from the map without
      // the module actor.
      if (auto found = wallpapers.find(message->wallpaper_id); found != wallpapers.end())
        found->second.high_res_path = path_text(path);
      if (askers)
        for (auto& reply : askers.mapped()) reply_high_res(reply, std::optional<fs::path>(path));
      continue;
    }

    auto message = std::move(std::get<0>(next));
    if (!message) co_return;
    if (auto* get = std::get_if<request::GetWallpapers>(&message->value)) {
      // The asker gets a copy, because the loop goes on using and changing its own map.
      std::expected<Wallpapers, ContextError> copy = wallpapers;
      if (!get->reply.send(std::move(copy)))
        log::error(kWallpaperTarget, "unable to send wallpapers reply: {}", store::debug_text(wallpapers));
      continue;
    }

    // GetWallpapers was handled above, so this must be the other alternative; std::get throws if
    // the variant holds anything else.
    auto& get = std::get<request::GetHighResPath>(message->value);
    const auto found = wallpapers.find(get.wallpaper_id);
    // The id must be in the map as well as in the catalogue: the map drops entries without a
    // thumbnail, and the catalogue supplies the module id needed below.
    const module::WallpaperDescriptor* entry = found == wallpapers.end() ? nullptr : find_in_catalogue(get.wallpaper_id);
    if (entry == nullptr) {
      // An unknown wallpaper is answered with an empty path, not with an error.
      reply_high_res(get.reply, std::optional<fs::path>());
      continue;
    }
    if (found->second.high_res_path) {
      reply_high_res(get.reply, std::optional<fs::path>(fs::path(*found->second.high_res_path)));
      continue;
    }
    // Creates an empty list for the first asker. Its size becomes 1 and starts the wait; a second
    // request for the same id makes it 2 and only queues up.
    auto& askers = waiting[get.wallpaper_id];
    askers.push_back(std::move(get.reply));
    // One wait per wallpaper: the later askers are answered by the same one.
    if (askers.size() > 1) continue;
    // The task gets a copy of `self` to report on, not a handle of the request queue, which would
    // keep the actor alive.
    async::spawn_detached(executor, wait_for_module(module, get.wallpaper_id, entry->module_id, self));
  }
}

// Returns at once; the map is built inside the spawned loop. The returned handle holds the request
// sender, and the loop ends once that queue has no sender left.
WallpaperActorHandle spawn_wallpaper_actor(asio::any_io_executor executor, module::ModuleActorHandle module,
                                           WallpaperActorOptions options) {
  auto [sender, receiver] = async::Channel<WallpaperActorRequest>(kRequestCapacity);
  async::spawn_detached(executor, wallpaper_actor_loop(std::move(receiver), std::move(module), std::move(options)));
  return WallpaperActorHandle{RequestSender<WallpaperActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::wallpaper
