#pragma once
// The local capture actor: drives previews and recordings in the capture service.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Local capture actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::local_capture {

inline constexpr std::string_view kActorName = "Local capture";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct LocalCaptureActorRequest {};

struct LocalCaptureActorHandle {
  RequestSender<LocalCaptureActorRequest> requests{kActorName};
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }
};

LocalCaptureActorHandle spawn_local_capture_actor(runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager);

}  // namespace ostrel::app::actors::local_capture
