#pragma once
// The asset actor: serves the bundled assets.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Asset actor is not available".

#include <array>

#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::actors::asset {

inline constexpr std::string_view kActorName = "Asset";


struct AssetActor {
  bool built = false;
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 1> kResourceTags = {"asset"};

AssetActor build_asset_actor();

}  // namespace ostrel::app::actors::asset
