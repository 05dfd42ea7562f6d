#pragma once
// The noise cancelling filters' model files, shared: the renderer makes one
// `NoiseCancellingModels` when it starts and every filter it creates holds handles to the same
// slots. Nothing is read when the models are made. A slot's file is read and parsed once, on a
// loader thread of its own, when a filter first needs it (or on `preload`); filters pass audio
// through until the model is ready, so an audio thread never waits for a load, and each filter
// then works on its own copy. A load that fails leaves its error in the slot; the slot does not
// try again by itself: a filter made over it later starts a new load when the file has changed
// since (`retry_if_changed`), so a model put in place while the renderer runs is taken up by the
// next clip that needs it.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/audio_filters/deepfilternet_runner.hpp"
#include "ostrel/audio_filters/recurrent_network.hpp"

namespace ostrel::audio_filters {

// What a model file was when its load failed: whether it existed, its size and its time of change.
struct ModelFileStamp {
  bool exists = false;
  uintmax_t size = 0;
  std::filesystem::file_time_type changed{};
  friend bool operator==(const ModelFileStamp&, const ModelFileStamp&) = default;
};

ModelFileStamp model_file_stamp(const std::filesystem::path& path);

class RecurrentModelSlot {
 public:
  explicit RecurrentModelSlot(std::filesystem::path path) : path_(std::move(path)) {}
  ~RecurrentModelSlot();
  RecurrentModelSlot(const RecurrentModelSlot&) = delete;
  RecurrentModelSlot& operator=(const RecurrentModelSlot&) = delete;

  // A copy of the model when it is loaded; otherwise starts the load (once) and gives nothing.
  // Never waits: a slot busy at that moment gives nothing too.
  std::optional<RecurrentSuppressorModel> try_copy();
  // Starts the load if it has not started.
  void preload();
  // Waits until the load has ended (started if need be); true when a model is there.
  bool wait_ready();
  // The load's error, once it failed.
  std::optional<std::string> error();
  // After a failed load: forgets the failure when the file has changed since, so that the next
  // `try_copy` loads it again.
  void retry_if_changed();
  // How many times the file was read.
  size_t loads();
  const std::filesystem::path& path() const { return path_; }

 private:
  void start_locked();
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<RecurrentSuppressorModel> model_;
  std::optional<std::string> error_;
  std::optional<ModelFileStamp> failed_stamp_;
  bool started_ = false;
  size_t loads_ = 0;
  std::thread loader_;
};

struct SharedModelHandle {
  std::filesystem::path model_path;
  std::shared_ptr<RecurrentModelSlot> slot;
};

// The DeepFilterNet archive's slot: the file is read, its three networks prepared and the runner
// built on the slot's loader thread; filters copy the runner (with fresh network memory).
class DeepFilterNetModelSlot {
 public:
  explicit DeepFilterNetModelSlot(std::filesystem::path path) : path_(std::move(path)) {}
  ~DeepFilterNetModelSlot();
  DeepFilterNetModelSlot(const DeepFilterNetModelSlot&) = delete;
  DeepFilterNetModelSlot& operator=(const DeepFilterNetModelSlot&) = delete;

  // As RecurrentModelSlot::try_copy: a copy when ready, else starts the load and gives nothing.
  std::optional<DfModelRunner> try_copy();
  void preload();
  bool wait_ready();
  std::optional<std::string> error();
  void retry_if_changed();
  size_t loads();
  const std::filesystem::path& path() const { return path_; }

 private:
  void start_locked();
  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<DfModelRunner> runner_;
  std::optional<std::string> error_;
  std::optional<ModelFileStamp> failed_stamp_;
  bool started_ = false;
  size_t loads_ = 0;
  std::thread loader_;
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
