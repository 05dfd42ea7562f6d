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

std::filesystem::path default_model_path(std::string_view file) {
  return std::filesystem::path("desktop") / "media" / "ostrel-audio-filters" / "models" / file;
}

}  // namespace

ModelFileStamp model_file_stamp(const std::filesystem::path& path) {
  std::error_code ec;
  ModelFileStamp stamp;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return stamp;
  stamp.exists = true;
  if (std::filesystem::is_regular_file(status)) stamp.size = std::filesystem::file_size(path, ec);
  stamp.changed = std::filesystem::last_write_time(path, ec);
  return stamp;
}

RecurrentModelSlot::~RecurrentModelSlot() {
  if (loader_.joinable()) loader_.join();
}

void RecurrentModelSlot::start_locked() {
  if (started_) return;
  started_ = true;
  loader_ = std::thread([this] {
    log::set_thread_name("noise-model-loader");
    auto loaded = load_suppressor_model(path_);
    const ModelFileStamp stamp = model_file_stamp(path_);
    std::lock_guard lock(mutex_);
    ++loads_;
    if (loaded) {
      model_ = std::move(*loaded);
    } else {
      error_ = loaded.error();
      failed_stamp_ = stamp;
    }
    done_.notify_all();
  });
}

std::optional<RecurrentSuppressorModel> RecurrentModelSlot::try_copy() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (model_) return model_;
  start_locked();
  return std::nullopt;
}

void RecurrentModelSlot::preload() {
  std::lock_guard lock(mutex_);
  start_locked();
}

bool RecurrentModelSlot::wait_ready() {
  std::unique_lock lock(mutex_);
  start_locked();
  done_.wait(lock, [&] { return model_ || error_; });
  return model_.has_value();
}

std::optional<std::string> RecurrentModelSlot::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void RecurrentModelSlot::retry_if_changed() {
  std::lock_guard lock(mutex_);
  if (!error_ || !failed_stamp_ || model_file_stamp(path_) == *failed_stamp_) return;
  // The loader has stored its error, so it has ended or is about to.
  if (loader_.joinable()) loader_.join();
  started_ = false;
  error_.reset();
  failed_stamp_.reset();
}

size_t RecurrentModelSlot::loads() {
  std::lock_guard lock(mutex_);
  return loads_;
}

DeepFilterNetModelSlot::~DeepFilterNetModelSlot() {
  if (loader_.joinable()) loader_.join();
}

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
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + in.gcount());
    if (bytes.size() > limits.archive)
      return sample::media_fail(fmt::format("{} is larger than {} bytes", path.string(), limits.archive));
  }
  if (in.bad()) return sample::media_fail(fmt::format("{}: cannot be read", path.string()));
  auto archive = load_model_archive(bytes, limits);
  if (!archive) return std::unexpected(archive.error());
  return deepfilternet_model_load(std::move(*archive), params);
}

void DeepFilterNetModelSlot::start_locked() {
  if (started_) return;
  started_ = true;
  loader_ = std::thread([this] {
    log::set_thread_name("noise-model-loader");
    auto loaded = load_deepfilternet_runner(path_);
    const ModelFileStamp stamp = model_file_stamp(path_);
    std::lock_guard lock(mutex_);
    ++loads_;
    if (loaded) {
      runner_ = std::move(*loaded);
    } else {
      error_ = loaded.error().chain();
      failed_stamp_ = stamp;
    }
    done_.notify_all();
  });
}

std::optional<DfModelRunner> DeepFilterNetModelSlot::try_copy() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (runner_) return clone_runner(*runner_);
  start_locked();
  return std::nullopt;
}

void DeepFilterNetModelSlot::preload() {
  std::lock_guard lock(mutex_);
  start_locked();
}

bool DeepFilterNetModelSlot::wait_ready() {
  std::unique_lock lock(mutex_);
  start_locked();
  done_.wait(lock, [&] { return runner_ || error_; });
  return runner_.has_value();
}

std::optional<std::string> DeepFilterNetModelSlot::error() {
  std::lock_guard lock(mutex_);
  return error_;
}

void DeepFilterNetModelSlot::retry_if_changed() {
  std::lock_guard lock(mutex_);
  if (!error_ || !failed_stamp_ || model_file_stamp(path_) == *failed_stamp_) return;
  // The loader has stored its error, so it has ended or is about to.
  if (loader_.joinable()) loader_.join();
  started_ = false;
  error_.reset();
  failed_stamp_.reset();
}

size_t DeepFilterNetModelSlot::loads() {
  std::lock_guard lock(mutex_);
  return loads_;
}

NoiseCancellingModels noise_cancelling_models_load(std::optional<std::filesystem::path> deepfilternet,
                                                   std::optional<std::filesystem::path> recurrent) {
  NoiseCancellingModels m;
  const std::filesystem::path dfn = deepfilternet ? std::move(*deepfilternet) : default_model_path("deepfilternet.tar.gz");
  const std::filesystem::path rnn = recurrent ? std::move(*recurrent) : default_model_path("nnnoiseless.rnn");
  log::info(kModelsTarget, "Loading DeepFilterNet model from {}", dfn.string());
  m.deepfilternet = SharedDfModelHandle{dfn, std::make_shared<DeepFilterNetModelSlot>(dfn)};
  log::info(kModelsTarget, "Loading recurrent suppressor model from {}", rnn.string());
  m.recurrent = SharedModelHandle{rnn, std::make_shared<RecurrentModelSlot>(rnn)};
  return m;
}

}  // namespace ostrel::audio_filters
