#pragma once
// The small recurrent network of the recurrent-network noise suppressor: 42 features of a
// 480-sample block in, 22 band gains and a voice-activity probability out, through a dense input
// layer, three GRU layers (voice activity, noise, denoise) and two dense outputs. Weights stay
// signed bytes; every layer scales its sums by 1/256 before its activation.
//
// The weight file ("nnnoiseless.rnn") is the six layer records one after the other, with no
// header and nothing after them. A dense record: nb_inputs, nb_neurons (signed bytes, 0..127),
// activation (0 tanh, 1 sigmoid, 2 relu), inputs x neurons weights (input j, neuron i at
// j x N + i), then N biases. A GRU record: the same three bytes, 3 x I x N input weights and
// 3 x N x N recurrent weights (input j, gate g, neuron i at j x 3N + g x N + i; gates update,
// reset, candidate), then 3 x N biases (g x N + i).
#include <array>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::audio_filters {

inline constexpr size_t kSuppressorFeatures = 42;
inline constexpr size_t kSuppressorBands = 22;

enum class LayerActivation : uint8_t { Tanh = 0, Sigmoid = 1, Relu = 2 };

struct DenseLayer {
  std::vector<int8_t> bias;
  std::vector<int8_t> weights;
  size_t nb_inputs = 0;
  size_t nb_neurons = 0;
  LayerActivation activation = LayerActivation::Tanh;
};

struct GruLayer {
  std::vector<int8_t> bias;
  std::vector<int8_t> input_weights;
  std::vector<int8_t> recurrent_weights;
  size_t nb_inputs = 0;
  size_t nb_neurons = 0;
  LayerActivation activation = LayerActivation::Tanh;
};

struct RecurrentSuppressorModel {
  DenseLayer input;
  GruLayer vad;
  GruLayer noise;
  GruLayer denoise;
  DenseLayer gain_output;
  DenseLayer vad_output;
};

// Nothing when the bytes are not a whole, consistent model (a short or extra byte, a count of
// 0x80 or more, an activation above 2, layer sizes that do not chain).
std::optional<RecurrentSuppressorModel> parse_suppressor_model(std::span<const uint8_t> bytes);

// The file read and parsed: the file's error, or "Could not load model from bytes".
std::expected<RecurrentSuppressorModel, std::string> load_suppressor_model(const std::filesystem::path& path);

// tanh from a 201-entry table with a first-order correction; +-1 beyond +-8.
float tansig(float x);

struct SuppressorNetworkState {
  RecurrentSuppressorModel model;
  std::vector<float> vad_state;
  std::vector<float> noise_state;
  std::vector<float> denoise_state;
};

SuppressorNetworkState suppressor_network_state_new(RecurrentSuppressorModel model);

// One block: updates the three GRU states, writes the band gains and the voice probability.
void evaluate_network(SuppressorNetworkState& state, std::span<const float, kSuppressorFeatures> features,
                      std::span<float, kSuppressorBands> gains, float& vad_probability);

}  // namespace ostrel::audio_filters
