#pragma once
// Where the main process loads its user interface from: the packaged web files beside the
// executable ("bundled", the default) or the development web server on this machine ("dev").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::app {

enum class MainUITarget : uint8_t { Bundled, Dev };

inline constexpr uint16_t kDevServerPort = 34256;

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
// "Bundled (<origin>)" or "Dev (<origin>)".
std::string ui_target_display(MainUITarget target);

}  // namespace ostrel::app
