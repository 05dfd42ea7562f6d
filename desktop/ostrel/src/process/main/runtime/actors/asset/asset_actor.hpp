#pragma once
// The asset actor: serves the files of the application's assets folder ("resources/assets"
// beside the executable) to the pages through the resource protocol, tag "asset" with the
// file's name as the only part used. The name comes from a page: it must be a plain file name
// (no "..", no separator, no leading dot), and the file it names must lie inside the assets
// folder, also once links are resolved. The file is read whole on the blocking pool and answered
// with a MIME type chosen by its extension. The same checks serve every lookup of an asset by
// name (the wallpaper thumbnails).

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

using AssetsDir = std::function<std::expected<std::filesystem::path, std::string>()>;

struct AssetActorOptions {
  // The assets folder; the application's own when empty.
  AssetsDir assets_dir;
};

// Empty, "..", a separator or a leading dot: the message of the first check that fails.
std::expected<void, std::string> validate_asset_name(std::string_view name);
// By the extension (case-sensitive); "application/octet-stream" for any other.
std::string asset_mime_type(const std::filesystem::path& path);
// The file of an asset: none when there is no such regular file, an error for a refused name, a
// missing assets folder or a path that leaves the folder.
std::expected<std::optional<std::filesystem::path>, std::string> resolve_asset_path(std::string_view name,
                                                                                     const AssetsDir& assets_dir = {});

AssetActor build_asset_actor(AssetActorOptions options = {});

}  // namespace ostrel::app::actors::asset
