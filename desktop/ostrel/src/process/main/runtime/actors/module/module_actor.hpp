#pragma once
// The module actor: owns the downloadable modules (speech models, high-resolution wallpapers)
// in the modules folder. On request it makes sure a module's file is there and correct, fetching
// it from the module host when it is missing or damaged, and answers with the file's path.
//
// A file already present is accepted by its size. A download goes to a temporary file beside the
// final one and is renamed only once its HTTP status, its size and its SHA-256 digest match the
// catalogue; the transfer has connect and stall time-outs and is cut as soon as it grows beyond
// the expected size. Waiters are told of a failure (and may ask again). With no module host
// configured, or a module whose size or digest is not known, nothing is downloaded: the request
// fails with the reason. One bounded request queue of 1024; one check or download per module at
// a time, different modules in parallel.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/folders/folders.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/module_catalogue.hpp"

namespace ostrel::app::actors::module {

inline constexpr std::string_view kActorName = "Module";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::module";
inline constexpr size_t kRequestCapacity = 1024;

using ModulePathReply = async::OneshotSender<std::expected<std::filesystem::path, ActorError>>;

// Makes sure that a module is present, without waiting for its path; the reply (if anyone still
// listens) says that the request was taken.
struct Preload {
  uint32_t module = 0;
  async::OneshotSender<std::expected<void, ActorError>> reply;
};
// Asks for a module's path; without a reply it only makes the module present.
struct RequestModule {
  ModuleId module_id{};
  std::optional<ModulePathReply> reply;
};
// Posted by a module task: the module's file is checked and at `path`.
struct ModuleReady {
  ModuleId module_id{};
  std::filesystem::path path;
};
// Posted by a module task: the check or download failed.
struct ModuleFailed {
  ModuleId module_id{};
  ActorError error;
};
using ModuleActorRequest = std::variant<Preload, RequestModule, ModuleReady, ModuleFailed>;

// Module 0 of the catalogue: the whisper tiny model.
inline constexpr uint32_t kWhisperTinyModule = 0;

struct ModuleActorHandle {
  RequestSender<ModuleActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

struct ModuleActorOptions {
  ModuleCatalogue catalogue = ModuleCatalogue::builtin({});
  std::function<folders::Result<std::filesystem::path>()> modules_dir = folders::modules_dir;
  // Plain http to 127.0.0.1 is accepted as well as https (for tests against a local server).
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};
  // The stall time-out runs on it.
  async::Clock clock;
};

// The options of the running application: the module host of OSTREL_MODULE_BASE_URL (none when
// unset), the runtime folder's "modules".
ModuleActorOptions default_module_actor_options();

// The SHA-256 digest of a whole file as 64 lower-case hexadecimal digits.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// Queues the module's preparation; returns once the request is queued.
asio::awaitable<std::expected<void, ActorError>> module_actor_preload(const ModuleActorHandle& handle,
                                                                   uint32_t module);
// The module's path once it is present and checked, or why it is not.
asio::awaitable<std::expected<std::filesystem::path, ActorError>> module_actor_get_path(const ModuleActorHandle& handle,
                                                                                      ModuleId module);

asio::awaitable<void> module_actor_loop(async::Receiver<ModuleActorRequest> requests, ModuleActorOptions options);

ModuleActorHandle spawn_module_actor(asio::any_io_executor executor,
                                     ModuleActorOptions options = default_module_actor_options());

}  // namespace ostrel::app::actors::module
