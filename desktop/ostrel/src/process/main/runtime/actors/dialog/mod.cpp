#include "process/main/runtime/actors/dialog/mod.hpp"

namespace ostrel::app::actors::dialog {

DialogActorHandle build_dialog_actor(runtime::StoreView store_view) {
  log_not_built(kActorName);
  return DialogActorHandle{false, std::move(store_view), std::make_shared<async::AsyncMutex<std::monostate>>()};
}

}  // namespace ostrel::app::actors::dialog
