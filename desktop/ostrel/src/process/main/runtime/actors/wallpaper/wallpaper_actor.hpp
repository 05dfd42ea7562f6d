#pragma once
// The wallpaper actor: knows the built-in background wallpapers. At its start it looks up each
// wallpaper's thumbnail in the assets folder (a wallpaper whose thumbnail is missing is left out,
// with an error line); then it answers the whole list, and the high-resolution file of one
// wallpaper, which is shipped in the assets folder for one of them and otherwise is a module that
// the module actor fetches on first use. The path learnt from the module actor is kept, so that
// later lists carry it.
//
// Requests are taken in order from one bounded queue of 1024. A high-resolution file that has to
// come from the module actor is waited for beside the loop: the list, and the files already
// known, are answered while a download runs. Every request for a wallpaper whose download is
// running waits for that same download; a failed one is told to each of them and the next request
// asks again.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::wallpaper {

inline constexpr std::string_view kActorName = "Wallpaper";
inline constexpr size_t kRequestCapacity = 1024;

using Wallpapers = std::map<std::string, store::Wallpaper>;

namespace request {
// The catalogue of wallpapers, by wallpaper id.
struct GetWallpapers {
  async::OneshotSender<std::expected<Wallpapers, ContextError>> reply;
};
// The file of a wallpaper's high-resolution image, once it is on disk; none when unknown.
struct GetHighResPath {
  std::string wallpaper_id;
  async::OneshotSender<std::expected<std::optional<std::filesystem::path>, ContextError>> reply;
};
}  // namespace request

struct WallpaperActorRequest {
  std::variant<request::GetWallpapers, request::GetHighResPath> value;
};

struct WallpaperActorHandle {
  RequestSender<WallpaperActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }

  // Asks for the catalogue and waits for the answer. A queue that is closed fails with its own
  // words, a reply dropped unanswered with "channel closed"; the actor's error passes unchanged.
  asio::awaitable<std::expected<Wallpapers, ContextError>> get_wallpapers() const {
    auto [reply, answer] = async::Oneshot<std::expected<Wallpapers, ContextError>>();
    WallpaperActorRequest get{request::GetWallpapers{std::move(reply)}};
    auto sent = co_await requests.send(std::move(get));
    if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
    auto out = co_await answer.recv();
    if (!out) co_return std::unexpected(ContextError::of("channel closed"));
    co_return std::move(*out);
  }

  // Asks for a wallpaper's high-resolution file and waits for the answer, failing like the above.
  asio::awaitable<std::expected<std::optional<std::filesystem::path>, ContextError>> get_high_res_path(
      std::string wallpaper_id) const {
    auto [reply, answer] = async::Oneshot<std::expected<std::optional<std::filesystem::path>, ContextError>>();
    WallpaperActorRequest get{request::GetHighResPath{std::move(wallpaper_id), std::move(reply)}};
    auto sent = co_await requests.send(std::move(get));
    if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
    auto out = co_await answer.recv();
    if (!out) co_return std::unexpected(ContextError::of("channel closed"));
    co_return std::move(*out);
  }
};

inline constexpr std::string_view kWallpaperTarget = "ostrel::process::main::runtime::actors::wallpaper";

struct WallpaperActorOptions {
  // The assets folder; the application's own when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> assets_dir;
};

// The wallpapers of the catalogue whose thumbnail is in the assets folder, with the shipped
// high-resolution file where there is one; each one left out is logged.
Wallpapers build_wallpaper_map(const WallpaperActorOptions& options);

asio::awaitable<void> wallpaper_actor_loop(async::Receiver<WallpaperActorRequest> requests,
                                           module::ModuleActorHandle module, WallpaperActorOptions options);

WallpaperActorHandle spawn_wallpaper_actor(asio::any_io_executor executor, module::ModuleActorHandle module,
                                           WallpaperActorOptions options = {});

}  // namespace ostrel::app::actors::wallpaper
