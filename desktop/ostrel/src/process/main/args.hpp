#pragma once
// What the main role is handed of its command line.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "process/main/ui_target.hpp"

namespace ostrel::app {

struct MainProcessArgs {
  MainUITarget ui_target = MainUITarget::Bundled;
  std::optional<std::string> project_path;  // `target` when it is not a deep link
  std::optional<std::string> deep_link;     // `target` when it is one
  std::optional<std::string> template_;
  std::optional<std::string> tool;
  bool recorder = false;
  bool preview_first_take = false;
  bool create_if_not_exist = false;
  friend bool operator==(const MainProcessArgs&, const MainProcessArgs&) = default;
};

// A deep link begins with "ostrel://" or "ostrel-dev://" (byte by byte, case-sensitive), whatever
// the execution scope.
bool is_deep_link(std::string_view target);

// Splits `target` and checks `ui`; fails with "Invalid ui target".
std::expected<MainProcessArgs, std::string> main_process_args(const MainCli& cli);

}  // namespace ostrel::app
