#pragma once
// Where the main process loads its user interface from: the packaged web files beside the
// executable ("bundled", the default) or the development web server on this machine ("dev").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::app {

enum class MainUITarget : uint8_t { Bundled, Dev };

inline constexpr uint16_t kDevServerPort = 34256;
// The development server is reached on the loopback address only: a page of another host never
// gets the bridge.
inline constexpr std::string_view kDevServerHost = "127.0.0.1";

// Where a window's pages are loaded from: a web server's address, or a folder of packaged files.
namespace ui_location {
struct Url {
  std::string url;
  friend bool operator==(const Url&, const Url&) = default;
};
struct Path {
  std::filesystem::path path;
  friend bool operator==(const Path&, const Path&) = default;
};
}  // namespace ui_location
using UiLocation = std::variant<ui_location::Url, ui_location::Path>;

// The location of the target, resolved afresh for every window: the development server
// "http://127.0.0.1:34256/" (whether or not anything listens there), or the folder "resources/ui"
// beside the running executable (not checked for existence). Fails when the executable's path
// cannot be read, or with "Failed to get parent directory" when it has no parent.
std::expected<UiLocation, std::string> resolve_ui_location(MainUITarget target);
// The same with the executable's path given.
std::expected<UiLocation, std::string> resolve_ui_location(MainUITarget target,
                                                           const std::expected<std::filesystem::path, std::string>& exe);
// `Ok(Url("http://..."))`, `Ok(Path("/..."))` or `Err("...")`.
std::string ui_location_debug(const std::expected<UiLocation, std::string>& location);

// Exactly "bundled" or "dev"; anything else is refused with "Invalid ui target".
std::expected<MainUITarget, std::string> parse_ui_target(std::string_view text);
// "bundled" or "dev".
std::string_view ui_target_word(MainUITarget target);
// The UI origin: the folder "resources/ui" beside the executable, or the development server.
std::string ui_target_origin(MainUITarget target);
// The origin of the pages a window shows: the custom scheme's app origin for the bundled UI, the
// development server's origin for the development UI. Only these pages may use the bridge.
std::string ui_target_page_origin(MainUITarget target);
// The first page of a window.
std::string ui_target_start_url(MainUITarget target);
// "Bundled (" or "Dev (", the debug form of the target's resolved location, ")".
std::string ui_target_display(MainUITarget target);

}  // namespace ostrel::app
