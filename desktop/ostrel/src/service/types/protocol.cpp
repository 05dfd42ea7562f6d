#include "service/types/protocol.hpp"

#include <cmath>

#include "ostrel/json/write.hpp"

namespace ostrel::service {

json::Result<SourceDetectMainMessage> source_detect_main_message_from_tree(const json::Value& tree) {
  std::string name;
  if (tree.is_string()) {
    name = tree.as_string();
  } else if (tree.is_object()) {
    // As every externally tagged enum: an object names its variant by its one key.
    if (tree.as_object().size() != 1) return std::unexpected(json::invalid_value(json::found::map, "map with a single key"));
    name = tree.as_object().begin()->first;
  } else {
    return std::unexpected(json::invalid_type(json::describe(tree), "string or map"));
  }
  return std::unexpected(json::unknown_variant(name, {}));
}

size_t sanitize_non_finite(SourceMetadata& source) {
  size_t replaced = 0;
  for (auto& configuration : source.supported_configurations) {
    if (auto* camera = configuration.get_if<SupportedSourceConfiguration::Camera>()) {
      if (!std::isfinite(camera->framerate)) {
        camera->framerate = 0.0f;
        ++replaced;
      }
    }
  }
  return replaced;
}

size_t sanitize_non_finite(SourceDetectServiceMessage& message) {
  size_t replaced = 0;
  if (auto* updated = message.get_if<SourceDetectServiceMessage::SourcesUpdated>()) {
    for (auto& source : updated->value) replaced += sanitize_non_finite(source);
  }
  return replaced;
}

std::string compact_json(const json::Value& tree) { return json::print(tree); }

}  // namespace ostrel::service
