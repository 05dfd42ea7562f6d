#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"

namespace ostrel::app::actors::local_capture {

LocalCaptureActorHandle spawn_local_capture_actor(runtime::IpcManager, runtime::SharedPoolConsumerRef, runtime::CommandSender, runtime::StoreManagerHandle) {
  log_not_built(kActorName);
  return LocalCaptureActorHandle{};
}

}  // namespace ostrel::app::actors::local_capture
