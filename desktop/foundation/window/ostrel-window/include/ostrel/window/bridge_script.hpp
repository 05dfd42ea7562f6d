#pragma once
// The page side of the bridge (window.ostrel), filled in for one window and run at the start of
// every page load.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::window {

struct BridgeScriptValues {
  std::string platform = "linux";
  std::string arch = "x86_64";
  std::string execution_scope;  // "prod", "dev" or "sidekick"
  std::optional<std::string> root;  // without one the placeholder stays as it is
  std::string version;
  std::string initial_theme;  // "light" or "dark"
};

// The script template as built in.
std::string_view bridge_script_template();
// The template with its six placeholders replaced. Values are placed inside JavaScript string
// literals, so they are escaped as such.
std::string bridge_script(const BridgeScriptValues& values);

}  // namespace ostrel::window
