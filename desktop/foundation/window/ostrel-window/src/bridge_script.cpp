// Filling in the bridge script's placeholders.
#include "ostrel/window/bridge_script.hpp"

#include <cstdio>

namespace ostrel::window {

namespace detail {
extern const std::string_view kBridgeScriptTemplate;
}

namespace {

// The text as it may stand between the quotes of a JavaScript string literal.
std::string script_literal_text(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\x3c"; break;  // never "</script>" in an inline script
      default:
        if (u < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out;
}

void script_replace(std::string& text, std::string_view placeholder, std::string_view value) {
  const std::string escaped = script_literal_text(value);
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + escaped.size())) {
    text.replace(at, placeholder.size(), escaped);
  }
}

}  // namespace

std::string_view bridge_script_template() { return detail::kBridgeScriptTemplate; }

std::string bridge_script(const BridgeScriptValues& values) {
  std::string text(detail::kBridgeScriptTemplate);
  script_replace(text, "###PLATFORM###", values.platform);
  script_replace(text, "###ARCH###", values.arch);
  script_replace(text, "###EXECUTION_SCOPE###", values.execution_scope);
  if (values.root) script_replace(text, "###ROOT###", *values.root);
  script_replace(text, "###VERSION###", values.version);
  script_replace(text, "###INITIAL_THEME###", values.initial_theme);
  return text;
}

}  // namespace ostrel::window
