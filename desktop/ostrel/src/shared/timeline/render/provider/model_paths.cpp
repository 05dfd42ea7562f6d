/*
 * Looks up both model files through folders::resource_path and passes on the first failed lookup's
 * error, so a caller gets both paths or neither.
 */
#include "shared/timeline/render/provider/model_paths.hpp"

namespace ostrel::app {

std::expected<AudioFilterModelPaths, folders::FolderError> audio_filter_model_paths() {
  auto deepfilternet = folders::resource_path("deepfilternet.tar.gz");
  if (!deepfilternet) return std::unexpected(std::move(deepfilternet.error()));
  auto nnnoiseless = folders::resource_path("nnnoiseless.rnn");
  if (!nnnoiseless) return std::unexpected(std::move(nnnoiseless.error()));
  return AudioFilterModelPaths{std::move(*deepfilternet), std::move(*nnnoiseless)};
}

}  // namespace ostrel::app
