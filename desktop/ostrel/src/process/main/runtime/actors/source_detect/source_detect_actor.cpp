#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"

namespace ostrel::app::actors::source_detect {

SourceDetectActorHandle spawn_source_detect_actor(runtime::IpcManager, runtime::CommandSender, runtime::StoreManagerHandle) {
  log_not_built(kActorName);
  return SourceDetectActorHandle{};
}

}  // namespace ostrel::app::actors::source_detect
