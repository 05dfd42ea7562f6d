#include "process/main/ui_target.hpp"

#include "ostrel/folders/folders.hpp"

namespace ostrel::app {

std::expected<MainUITarget, std::string> parse_ui_target(std::string_view text) {
  if (text == "bundled") return MainUITarget::Bundled;
  if (text == "dev") return MainUITarget::Dev;
  return std::unexpected(std::string("Invalid ui target"));
}

std::string_view ui_target_word(MainUITarget target) { return target == MainUITarget::Dev ? "dev" : "bundled"; }

std::string ui_target_origin(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://localhost:" + std::to_string(kDevServerPort);
  auto exe = folders::executable_path();
  std::filesystem::path base = exe ? exe->parent_path() : std::filesystem::path(".");
  return (base / "resources" / "ui").string();
}

std::string ui_target_page_origin(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://localhost:" + std::to_string(kDevServerPort);
  return "zudidavodoraru://app";
}

std::string ui_target_start_url(MainUITarget target) {
  if (target == MainUITarget::Dev) return "http://localhost:" + std::to_string(kDevServerPort) + "/";
  return "zudidavodoraru://app/index.html";
}

std::string ui_target_display(MainUITarget target) {
  return std::string(target == MainUITarget::Dev ? "Dev (" : "Bundled (") + ui_target_origin(target) + ")";
}

}  // namespace ostrel::app
