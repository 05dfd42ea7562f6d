/*
 * Maps the UI target to the forms other code needs: a word, an origin, a start page, a location
 * and a text for display. The development target always yields the loopback address built from the
 * host and port constants; the bundled one yields either the folder beside the executable or an
 * address in the custom scheme. The one-argument resolve_ui_location finds the executable, and the
 * other overload decides from that path alone.
 */
#include "process/main/ui_target.hpp"

#include "ostrel/folders/folders.hpp"

namespace ostrel::app {

std::expected<MainUITarget, std::string> parse_ui_target(std::string_view text) {
  if (text == "bundled") return MainUITarget::Bundled;
  if (text == "dev") return MainUITarget::Dev;
  return std::unexpected(std::string("Invalid ui target"));
}

// Gives the same words that parse_ui_target accepts, so the two must change together.
std::string_view ui_target_word(MainUITarget target) { return target == MainUITarget::Dev ? "dev" : "bundled"; }

// An unreadable executable path is not reported here: the result falls back to "./resources/ui",
// relative to the working directory, whereas resolve_ui_location returns an error.
std::string ui_target_origin(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort);
  auto exe = folders::executable_path();
  std::filesystem::path base = exe ? exe->parent_path() : std::filesystem::path(".");
  return (base / "resources" / "ui").string();
}

std::string ui_target_page_origin(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort);
  return "zudidavodoraru://app";
}

// Has to stay under ui_target_page_origin: the same scheme and host, with a path added.
std::string ui_target_start_url(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort) + "/";
  return "zudidavodoraru://app/index.html";
}

std::expected<UiLocation, std::string> resolve_ui_location(MainUITarget target,
                                                           const std::expected<std::filesystem::path, std::string>& exe) {
  if (target == MainUITarget::Dev) {
    return ui_location::Url{"http://" + std::string(kDevServerHost) + ":" + std::to_string(kDevServerPort) + "/"};
  }
  if (!exe) return std::unexpected(exe.error());
  // A bare file name has no parent, and the root directory is its own parent; both are refused.
  // "/opt/app/main" gives "/opt/app/resources/ui".
  if (!exe->has_parent_path() || exe->parent_path() == *exe) {
    return std::unexpected(std::string("Failed to get parent directory"));
  }
  return ui_location::Path{exe->parent_path() / "resources" / "ui"};
}

std::expected<UiLocation, std::string> resolve_ui_location(MainUITarget target) {
  // This initial error is never shown: the bundled target replaces it, and the development target
  // returns before the path is looked at.
  std::expected<std::filesystem::path, std::string> exe = std::unexpected(std::string());
  if (target == MainUITarget::Bundled) {
    auto found = folders::executable_path();
    if (found) exe = *found;
    else exe = std::unexpected(found.error().text());
  }
  return resolve_ui_location(target, exe);
}

std::string ui_location_debug(const std::expected<UiLocation, std::string>& location) {
  if (!location) return "Err(\"" + location.error() + "\")";
  if (const auto* url = std::get_if<ui_location::Url>(&*location)) return "Ok(Url(\"" + url->url + "\"))";
  return "Ok(Path(\"" + std::get<ui_location::Path>(*location).path.string() + "\"))";
}

// Resolves the location on each call, and a failure becomes part of the text, as in `Bundled
// (Err("Failed to get parent directory"))`.
std::string ui_target_display(MainUITarget target) {
  return std::string(target == MainUITarget::Dev ? "Dev (" : "Bundled (") + ui_location_debug(resolve_ui_location(target)) +
         ")";
}

}  // namespace ostrel::app
