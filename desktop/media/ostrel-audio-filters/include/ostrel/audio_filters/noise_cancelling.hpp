#pragma once
// The clip's noise cancelling node: from a strength of 0.5 on, mono audio goes through the
// selected denoiser in 480-frame blocks (one block late; below 0.99 mixed with the input block
// of the same delay); below 0.5, for audio that is not mono, and (in real time) while the selected
// model is not ready, audio passes through unchanged in 1024-frame reads. Outside real time (an
// export) a read waits for the model's load, so every second is processed. A model that cannot
// be loaded is reported once in the log; audio then keeps passing through.
#include <array>
#include <memory>

#include "ostrel/audio_filters/buffer.hpp"
#include "ostrel/audio_filters/noise_models.hpp"
#include "ostrel/audio_filters/recurrent_suppressor.hpp"
#include "ostrel/audio_filters/source.hpp"

namespace ostrel::audio_filters {

// 0 selects DeepFilterNet, every other value the recurrent-network suppressor.
enum class NoiseCancellingModel : uint8_t { DeepFilterNet = 0, RecurrentNetwork = 1 };

inline constexpr uint64_t kNoiseCancellingWarmUp = 144000;
inline constexpr size_t kNoiseCancellingPassFrames = 1024;

class NoiseCancellingAudioFilter final : public AudioSource {
 public:
  NoiseCancellingAudioFilter(const NoiseCancellingModels& models, AudioSourcePtr upstream);

  void set_model(uint8_t model);
  // Whether a read waits for the selected model's load (an export) instead of passing audio
  // through while it loads (real time, the default).
  void set_wait_for_model(bool wait);
  // Clamped to [0, 1] with a warning; NaN is kept as it is.
  void set_strength(float strength);
  float strength();
  uint64_t processed_frames();

  MediaResult<void> seek(uint64_t position) override;
  ReadResult read(size_t channels, std::span<float> buffer) override;
  std::optional<std::chrono::nanoseconds> warm_up_latency() override;

 private:
  struct Recurrent {
    SharedModelHandle handle;
    std::unique_ptr<SuppressorFrameState> frame_state;
    std::array<float, kSuppressorFrame> input_block{};
    std::array<float, kSuppressorFrame> previous_input{};
    std::array<float, kSuppressorFrame> scaled_block{};
    std::array<float, kSuppressorFrame> output_block{};
    bool reported = false;  // the load's failure is in the log
  };
  struct DeepFilterNet {
    SharedDfModelHandle handle;
    std::optional<DfModelRunner> runner;
    std::array<float, 2 * kSuppressorFrame> input_block{};
    std::array<float, 2 * kSuppressorFrame> previous_block{};
    std::array<float, kSuppressorFrame> enhanced{};
    bool reported = false;  // the load's failure is in the log
  };
  struct State {
    Recurrent recurrent;
    DeepFilterNet deepfilternet;
    uint64_t processed_frames = 0;
    float strength = 0.0f;
    NoiseCancellingModel model = NoiseCancellingModel::RecurrentNetwork;
    bool wait_for_model = false;
  };
  ReadResult pass_through(size_t channels, std::span<float> buffer);
  ReadResult read_recurrent(Recurrent& r, std::span<float> buffer, float strength, bool wait);
  ReadResult read_deepfilternet(DeepFilterNet& d, std::span<float> buffer, float strength, bool wait);

  AudioPullBuffer source_;
  Exclusive<State> state_;
};

}  // namespace ostrel::audio_filters
