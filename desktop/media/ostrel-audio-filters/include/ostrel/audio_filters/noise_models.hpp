#pragma once
// The noise cancelling filters' model files, shared: the renderer makes one
// `NoiseCancellingModels` when it starts and every filter it creates holds handles to the same
// slots. Nothing is read when the models are made. A slot's file is read and parsed once, on a
// loader thread of its own, when a filter first needs it (or on `preload`); in real time filters
// pass audio through until the model is ready, so an audio thread never waits for a load, while
// an export's filters wait for it; each filter then works on its own copy. A load that fails
// leaves its error in the slot; the slot does not try again by itself: a filter made over it
// later starts a new load when the file has changed since (`retry_if_changed`), so a model put
// in place while the renderer runs is taken up by the next clip that needs it.
#include <condition_variable>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/audio_filters/deepfilternet_runner.hpp"
#include "ostrel/audio_filters/recurrent_network.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::audio_filters {

// What a model file was when its load failed: whether it existed, its size and its time of change.
struct ModelFileStamp {
  bool exists = false;
  uintmax_t size = 0;
  std::filesystem::file_time_type changed{};
  friend bool operator==(const ModelFileStamp&, const ModelFileStamp&) = default;
};

ModelFileStamp model_file_stamp(const std::filesystem::path& path);

// One model file's slot: the file is read and its model prepared by `load` on the slot's loader
// thread; filters take their own copies (`copy`).
template <class Model>
class ModelSlot {
 public:
  using Loader = std::function<std::expected<Model, std::string>(const std::filesystem::path&)>;
  using Copier = std::function<Model(const Model&)>;

  ModelSlot(std::filesystem::path path, Loader load, Copier copy)
      : path_(std::move(path)), load_(std::move(load)), copy_(std::move(copy)) {}
  ~ModelSlot() {
    if (loader_.joinable()) loader_.join();
  }
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  // A copy of the model when it is loaded; otherwise starts the load (once) and gives nothing.
  // Never waits: a slot busy at that moment gives nothing too.
  std::optional<Model> try_copy() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (model_) return copy_(*model_);
    start_locked();
    return std::nullopt;
  }
  // Starts the load if it has not started.
  void preload() {
    std::lock_guard lock(mutex_);
    start_locked();
  }
  // A copy of the model once its load has ended (started if need be); nothing when it failed.
  std::optional<Model> copy_when_loaded() {
    std::unique_lock lock(mutex_);
    start_locked();
    done_.wait(lock, [&] { return model_ || error_; });
    if (model_) return copy_(*model_);
    return std::nullopt;
  }
  // Waits until the load has ended (started if need be); true when a model is there.
  bool wait_ready() {
    std::unique_lock lock(mutex_);
    start_locked();
    done_.wait(lock, [&] { return model_ || error_; });
    return model_.has_value();
  }
  // The load's error, once it failed.
  std::optional<std::string> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  // After a failed load: forgets the failure when the file has changed since, so that the next
  // `try_copy` loads it again.
  void retry_if_changed() {
    std::lock_guard lock(mutex_);
    if (!error_ || !failed_stamp_ || model_file_stamp(path_) == *failed_stamp_) return;
    // The loader has stored its error, so it has ended or is about to.
    if (loader_.joinable()) loader_.join();
    started_ = false;
    error_.reset();
    failed_stamp_.reset();
  }
  // How many times the file was read.
  size_t loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    loader_ = std::thread([this] {
      log::set_thread_name("noise-model-loader");
      auto loaded = load_(path_);
      const ModelFileStamp stamp = model_file_stamp(path_);
      std::lock_guard lock(mutex_);
      ++loads_;
      if (loaded) {
        model_ = std::move(*loaded);
      } else {
        error_ = std::move(loaded.error());
        failed_stamp_ = stamp;
      }
      done_.notify_all();
    });
  }

  std::filesystem::path path_;
  Loader load_;
  Copier copy_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Model> model_;
  std::optional<std::string> error_;
  std::optional<ModelFileStamp> failed_stamp_;
  bool started_ = false;
  size_t loads_ = 0;
  std::thread loader_;
};

// The recurrent suppressor's weight file.
class RecurrentModelSlot : public ModelSlot<RecurrentSuppressorModel> {
 public:
  explicit RecurrentModelSlot(std::filesystem::path path);
};

struct SharedModelHandle {
  std::filesystem::path model_path;
  std::shared_ptr<RecurrentModelSlot> slot;
};

// The DeepFilterNet archive's slot: the file is read, its three networks prepared and the runner
// built on the slot's loader thread; filters copy the runner (with fresh network memory).
class DeepFilterNetModelSlot : public ModelSlot<DfModelRunner> {
 public:
  explicit DeepFilterNetModelSlot(std::filesystem::path path);
};

struct SharedDfModelHandle {
  std::filesystem::path model_path;
  std::shared_ptr<DeepFilterNetModelSlot> slot;
};

// Reads the archive file (at most the archive size cap), its entries and its networks.
sample::MediaResult<DfModelRunner> load_deepfilternet_runner(const std::filesystem::path& path,
                                                             const DfRuntimeParams& params = {});

struct NoiseCancellingModels {
  SharedDfModelHandle deepfilternet;
  SharedModelHandle recurrent;
};

// Absent paths become the development defaults under the working directory
// (desktop/media/ostrel-audio-filters/models/deepfilternet.tar.gz and .../nnnoiseless.rnn).
NoiseCancellingModels noise_cancelling_models_load(std::optional<std::filesystem::path> deepfilternet,
                                                   std::optional<std::filesystem::path> recurrent);

}  // namespace ostrel::audio_filters
