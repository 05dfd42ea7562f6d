#pragma once
// The two model files of the noise-cancelling audio filter, shipped in the "resources" folder
// beside the executable. Looked up again on every call; the DeepFilterNet archive first, so when
// both are missing the error names it.
#include <expected>
#include <filesystem>

#include "ostrel/folders/folders.hpp"

namespace ostrel::app {

struct AudioFilterModelPaths {
  std::filesystem::path deepfilternet_path;  // "deepfilternet.tar.gz"
  std::filesystem::path nnnoiseless_path;    // "nnnoiseless.rnn"
};

// "Resource not found: <path>" or "Failed to get parent directory".
std::expected<AudioFilterModelPaths, folders::FolderError> audio_filter_model_paths();

}  // namespace ostrel::app
