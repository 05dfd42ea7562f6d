#pragma once
// The permission actor: checks and requests the capture permissions.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Permission actor is not available".

#include <expected>
#include <string>
#include <variant>

#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"

namespace ostrel::app::actors::permission {

inline constexpr std::string_view kActorName = "Permission";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
enum class PermissionKind { Screen, Camera, Microphone, Accessibility, SystemSound };
namespace request {
// Runs the permission request of one kind to its end, then answers.
struct RequestPermissions {
  PermissionKind kind = PermissionKind::Microphone;
  async::OneshotSender<std::expected<void, std::string>> reply;
};
// Checks every permission again and reports them to the store; nothing answers.
struct Refresh {};
}  // namespace request
using PermissionActorRequest = std::variant<request::RequestPermissions, request::Refresh>;

struct PermissionActorHandle {
  RequestSender<PermissionActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

PermissionActorHandle spawn_permission_actor(task::TaskActorHandle task, runtime::CommandSender command_sender, source_detect::SourceDetectActorHandle source_detect, runtime::StoreManagerHandle store_manager);

}  // namespace ostrel::app::actors::permission
