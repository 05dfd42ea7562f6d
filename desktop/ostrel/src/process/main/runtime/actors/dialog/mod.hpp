#pragma once
// The dialog actor: shows file and message dialogs, one at a time.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Dialog actor is not available".

#include <variant>

#include "ostrel/async/lock.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::dialog {

inline constexpr std::string_view kActorName = "Dialog";


struct DialogActorHandle {
  bool built = false;
  runtime::StoreView store_view;
  // One dialog at a time.
  std::shared_ptr<async::AsyncMutex<std::monostate>> lock;

  bool available() const { return built; }
};

DialogActorHandle build_dialog_actor(runtime::StoreView store_view);

}  // namespace ostrel::app::actors::dialog
