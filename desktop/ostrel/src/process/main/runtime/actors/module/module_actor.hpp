#pragma once
// The module actor: downloads and keeps the model and wallpaper modules.
// It serves a bounded request queue of 1024; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Module actor is not available".

#include <cstdint>
#include <string>
#include <variant>

#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"

namespace ostrel::app::actors::module {

inline constexpr std::string_view kActorName = "Module";
inline constexpr size_t kRequestCapacity = 1024;

// Makes sure that a module is present, without waiting for its path.
struct Preload {
  uint32_t module = 0;
  async::OneshotSender<std::expected<void, ActorError>> reply;
};
// The local path of a module, once it is present (downloaded and checked first when it is not).
struct GetPath {
  uint32_t module = 0;
  async::OneshotSender<std::expected<std::string, ActorError>> reply;
};
using ModuleActorRequest = std::variant<Preload, GetPath>;

// Module 0 of the catalogue: the whisper tiny model.
inline constexpr uint32_t kWhisperTinyModule = 0;

struct ModuleActorHandle {
  RequestSender<ModuleActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

asio::awaitable<std::expected<void, ActorError>> module_actor_preload(const ModuleActorHandle& handle,
                                                                   uint32_t module);

// Waits for the module's local path; fails with the module's preparation error or when the
// module actor is gone (or not built).
asio::awaitable<std::expected<std::string, ActorError>> module_actor_get_path(const ModuleActorHandle& handle,
                                                                            uint32_t module);

ModuleActorHandle spawn_module_actor();

}  // namespace ostrel::app::actors::module
