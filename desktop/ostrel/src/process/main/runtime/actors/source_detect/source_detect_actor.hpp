#pragma once
// The source detect actor: lists the capture sources through the source-detection service.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Source detect actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::source_detect {

inline constexpr std::string_view kActorName = "Source detect";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct SourceDetectActorRequest {};

struct SourceDetectActorHandle {
  RequestSender<SourceDetectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

SourceDetectActorHandle spawn_source_detect_actor(runtime::IpcManager ipc, runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager);

}  // namespace ostrel::app::actors::source_detect
