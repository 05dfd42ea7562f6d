#pragma once
// Stretches of speech in 16 kHz mono audio, found with the Silero VAD model run by ONNX Runtime:
// the audio goes through the model in 30 ms windows (480 samples), the model's recurrent state
// carried from window to window, and every run of windows whose speech probability is above the
// threshold becomes one segment.
//
//   auto vad = silero_vad_new(model_path, 0.2f);
//   auto found = silero_vad_detect_speech(*vad, samples);  // found->segments, found->duration
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ostrel::vad {

inline constexpr size_t kVadWindow = 480;
inline constexpr uint32_t kVadSampleRate = 16000;

struct VadError {
  std::string message;
};

// Times in 0.1 ms units.
struct SpeechSegment {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

struct SpeechDetection {
  std::vector<SpeechSegment> segments;
  double duration = 0.0;  // seconds: samples / 16000
};

// seconds x 10000, rounded half away from zero; NaN is 0, values out of range saturate.
int64_t tenths_of_ms(double seconds);

// What runs one window: the speech probability of `window` (480 values, zero-padded).
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual std::expected<float, VadError> run(std::span<const float, kVadWindow> window) = 0;
};

// The segments of the windows of `samples` as `model` rates them.
std::expected<SpeechDetection, VadError> detect_speech(SpeechModel& model, float threshold,
                                                       std::span<const float> samples);

class SileroVad {
 public:
  ~SileroVad();
  SileroVad(SileroVad&&) noexcept;
  SileroVad& operator=(SileroVad&&) noexcept;
  float threshold() const { return threshold_; }

 private:
  struct Session;
  friend std::expected<SileroVad, VadError> silero_vad_new(const std::filesystem::path&, float);
  friend std::expected<SpeechDetection, VadError> silero_vad_detect_speech(SileroVad&, std::span<const float>);
  SileroVad(std::unique_ptr<Session> session, float threshold);
  std::unique_ptr<Session> session_;
  float threshold_ = 0.5f;
};

// "Model path does not exist: {}" when the file cannot be found; ONNX Runtime's error when the
// session cannot be made.
std::expected<SileroVad, VadError> silero_vad_new(const std::filesystem::path& model_path, float threshold);
// The detector's recurrent state continues from the previous detection.
std::expected<SpeechDetection, VadError> silero_vad_detect_speech(SileroVad& vad, std::span<const float> samples);

}  // namespace ostrel::vad
