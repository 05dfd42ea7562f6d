/*
 * Finds the model files of both noise suppressors and puts each behind a shared slot. A slot is
 * built from a path, a function that loads the file and a function that copies the loaded model
 * for a user. For DeepFilterNet, loading means reading the archive up to a size cap, unpacking it
 * and building a runner. File stamps record existence, size and change time so that two states of
 * a file can be compared.
 */
#include "ostrel/audio_filters/noise_models.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <fstream>
#include <iterator>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kModelsTarget = "ostrel_audio_filter_noise_cancelling";

// The path is relative, so it resolves against the working directory of the process.
std::filesystem::path default_model_path(std::string_view file) {
  return std::filesystem::path("desktop") / "media" / "ostrel-audio-filters" / "models" / file;
}

}  // namespace

// Uses the error_code overloads, so a file system error does not throw. A path that is missing or
// cannot be queried gives a default stamp.
ModelFileStamp model_file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  ModelFileStamp stamp;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return stamp;
  stamp.exists = true;
  // Only regular files have a dependable size; a pipe or directory keeps the default.
  if (std::filesystem::is_regular_file(status)) stamp.size = std::filesystem::file_size(path, ec);
  stamp.changed = std::filesystem::last_write_time(path, ec);
  return stamp;
}

// A plain copy of the model is enough here, because each filter wraps its own in a
// SuppressorFrameState.
RecurrentModelSlot::RecurrentModelSlot(std::filesystem::path path)
    : ModelSlot(std::move(path), load_suppressor_model,
                [](const RecurrentSuppressorModel& model) { return model; }) {}

sample::MediaResult<DfModelRunner> load_deepfilternet_runner(const std::filesystem::path& path,
                                                             const DfRuntimeParams& params) {
  // Read up to the cap (the file may also be a pipe that a writer fills).
  const DfArchiveLimits limits;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return sample::media_fail(
        fmt::format("{}: {}", path.string(), std::error_code(errno, std::generic_category()).message()));
  std::vector<uint8_t> bytes;
  std::array<char, 65536> chunk{};
  while (in) {
    in.read(chunk.data(), long(chunk.size()));
    // The last read usually comes up short and ends the loop, but gcount still covers its bytes.
    // The cap is tested after each chunk, so memory use passes it by less than one chunk of data,
    // and a file of exactly the cap is accepted.
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    if (bytes.size() > limits.archive)
      return sample::media_fail(fmt::format("{} is larger than {} bytes", path.string(), limits.archive));
  }
  // Reaching the end of the file does not set bad, so this catches real read errors only.
  if (in.bad()) return sample::media_fail(fmt::format("{}: cannot be read", path.string()));
  auto archive = load_model_archive(bytes, limits);
  if (!archive) return std::unexpected(archive.error());
  return deepfilternet_model_load(std::move(*archive), params);
}

DeepFilterNetModelSlot::DeepFilterNetModelSlot(std::filesystem::path path)
    : ModelSlot(
          std::move(path),
          [](const std::filesystem::path& file) -> std::expected<DfModelRunner, std::string> {
            auto loaded = load_deepfilternet_runner(file);
            if (!loaded) return std::unexpected(loaded.error().chain());
            return std::move(*loaded);
          },
          clone_runner) {}

NoiseCancellingModels noise_cancelling_models_load(std::optional<std::filesystem::path> deepfilternet,
                                                   std::optional<std::filesystem::path> recurrent) {
  NoiseCancellingModels m;
  const std::filesystem::path dfn = deepfilternet ? std::move(*deepfilternet) : default_model_path("deepfilternet.tar.gz");
  const std::filesystem::path rnn = recurrent ? std::move(*recurrent) : default_model_path("nnnoiseless.rnn");
  log::info(kModelsTarget, "Loading DeepFilterNet model from {}", dfn.string());
  // Copies of the returned models share this slot, so filters built from them use the same loaded
  // model. The handle keeps the path for the filter's log messages.
  m.deepfilternet = SharedDfModelHandle{dfn, std::make_shared<DeepFilterNetModelSlot>(dfn)};
  log::info(kModelsTarget, "Loading recurrent suppressor model from {}", rnn.string());
  m.recurrent = SharedModelHandle{rnn, std::make_shared<RecurrentModelSlot>(rnn)};
  return m;
}

}  // namespace ostrel::audio_filters
