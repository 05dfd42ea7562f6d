#include "process/main/runtime/actors/asset/asset_actor.hpp"

namespace ostrel::app::actors::asset {

AssetActor build_asset_actor() {
  log_not_built(kActorName);
  return AssetActor{};
}

}  // namespace ostrel::app::actors::asset
