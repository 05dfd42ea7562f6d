/*
 * Runs a small recurrent network with 8-bit weights that turns the features of one frame into band
 * gains and a vad probability. Loading reads the layers in a fixed order and accepts a model only
 * if their sizes fit together, which evaluation then relies on without checking again. Evaluation
 * passes from a dense layer through three gated recurrent layers, with two dense layers producing
 * the outputs. The recurrent states change with each evaluation, so a stream needs its own
 * SuppressorNetworkState and must present its frames in order.
 */
#include "ostrel/audio_filters/recurrent_network.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

namespace ostrel::audio_filters {

namespace {

// Weights and biases are both kept in steps of 1/256, so sums are built in raw units and scaled
// once before the activation: a raw sum of 64 becomes 0.25.
constexpr float kWeightScale = 1.0f / 256.0f;
constexpr size_t kMaxNeurons = 128;
constexpr size_t kMaxLayerInput = 384;

// Entries 0.04 apart cover 0 to 8. Negative arguments are handled by symmetry in tansig.
const std::array<float, 201>& tansig_table() {
  static const std::array<float, 201> table = [] {
    std::array<float, 201> t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = float(std::round(std::tanh(0.04 * double(i)) * 1e6) / 1e6);
    return t;
  }();
  return table;
}

float activate(LayerActivation a, float x) {
  switch (a) {
    case LayerActivation::Tanh: return tansig(x);
    case LayerActivation::Sigmoid: return 0.5f + 0.5f * tansig(0.5f * x);
    case LayerActivation::Relu: return std::max(0.0f, x);
  }
  return x;
}

float sigmoid(float x) { return 0.5f + 0.5f * tansig(0.5f * x); }

// Reads the layer records in order; any short read marks the whole parse failed.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool failed() const { return failed_; }
  bool at_end() const { return at_ == bytes_.size(); }

  // nb_inputs, nb_neurons, activation.
  bool header(size_t& inputs, size_t& neurons, LayerActivation& activation) {
    if (!take(3)) return false;
    const uint8_t i = bytes_[at_ - 3], n = bytes_[at_ - 2], a = bytes_[at_ - 1];
    // Sizes stay below 128, so the neurons of a layer fit the arrays of kMaxNeurons used during
    // evaluation.
    if (i >= 0x80 || n >= 0x80 || a > 2) return fail();
    inputs = i;
    neurons = n;
    activation = LayerActivation(a);
    return true;
  }
  bool bytes(size_t count, std::vector<int8_t>& out) {
    if (!take(count)) return false;
    out.resize(count);
    std::memcpy(out.data(), bytes_.data() + at_ - count, count);
    return true;
  }

 private:
  bool take(size_t count) {
    // at_ never passes the end, so the subtraction cannot wrap. After one failure every later read
    // fails too.
    if (failed_ || bytes_.size() - at_ < count) return fail();
    at_ += count;
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool failed_ = false;
};

// The header has to be read first because its sizes decide how many bytes follow, and && stops at
// the first failure.
bool read_dense(RecordReader& r, DenseLayer& l) {
  return r.header(l.nb_inputs, l.nb_neurons, l.activation) && r.bytes(l.nb_inputs * l.nb_neurons, l.weights) &&
         r.bytes(l.nb_neurons, l.bias);
}

bool read_gru(RecordReader& r, GruLayer& l) {
  return r.header(l.nb_inputs, l.nb_neurons, l.activation) &&
         r.bytes(3 * l.nb_inputs * l.nb_neurons, l.input_weights) &&
         r.bytes(3 * l.nb_neurons * l.nb_neurons, l.recurrent_weights) && r.bytes(3 * l.nb_neurons, l.bias);
}

void compute_dense(const DenseLayer& l, std::span<const float> in, std::span<float> out) {
  const size_t n = l.nb_neurons;
  for (size_t i = 0; i < n; ++i) out[i] = float(l.bias[i]);
  for (size_t j = 0; j < l.nb_inputs; ++j) {
    // Weights are grouped by input: the n weights leaving input j are adjacent.
    const int8_t* w = l.weights.data() + j * n;
    const float x = in[j];
    for (size_t i = 0; i < n; ++i) out[i] += float(w[i]) * x;
  }
  for (size_t i = 0; i < n; ++i) out[i] = activate(l.activation, kWeightScale * out[i]);
}

void compute_gru(const GruLayer& l, std::span<float> state, std::span<const float> in) {
  const size_t n = l.nb_neurons, stride = 3 * n;
  // A row of 3n weights holds n for the update gate, n for the reset gate and n for the candidate,
  // in that order.
  std::array<float, 3 * kMaxNeurons> sums{};     // update, reset and candidate sums of the input
  std::array<float, 2 * kMaxNeurons> gates_r{};  // update and reset sums of the state
  for (size_t g = 0; g < 3; ++g)
    for (size_t i = 0; i < n; ++i) sums[g * n + i] = float(l.bias[g * n + i]);
  for (size_t j = 0; j < l.nb_inputs; ++j) {
    const int8_t* w = l.input_weights.data() + j * stride;
    const float x = in[j];
    for (size_t k = 0; k < stride; ++k) sums[k] += float(w[k]) * x;
  }
  for (size_t j = 0; j < n; ++j) {
    const int8_t* w = l.recurrent_weights.data() + j * stride;
    const float s = state[j];
    // Only the two gate parts of the row are summed here. The candidate part has to wait, because
    // it uses the state scaled by the finished reset gates.
    for (size_t k = 0; k < 2 * n; ++k) gates_r[k] += float(w[k]) * s;
  }
  std::array<float, kMaxNeurons> z{}, r{};
  for (size_t i = 0; i < n; ++i) {
    z[i] = sigmoid(kWeightScale * (sums[i] + gates_r[i]));
    r[i] = sigmoid(kWeightScale * (sums[n + i] + gates_r[n + i]));
  }
  std::array<float, kMaxNeurons> h{};
  for (size_t i = 0; i < n; ++i) h[i] = sums[2 * n + i];
  for (size_t j = 0; j < n; ++j) {
    const int8_t* w = l.recurrent_weights.data() + j * stride + 2 * n;
    const float s = state[j] * r[j];
    for (size_t i = 0; i < n; ++i) h[i] += float(w[i]) * s;
  }
  // The state is overwritten only now, since the sums above need the old values. An update gate
  // near 1 keeps the old state: z = 0.75, state 0.4 and candidate 0 give 0.3.
  for (size_t i = 0; i < n; ++i)
    state[i] = z[i] * state[i] + (1.0f - z[i]) * activate(l.activation, kWeightScale * h[i]);
}

}  // namespace

float tansig(float x) {
  // Written as negated comparisons so that NaN returns 1 here and never reaches the table index,
  // which stays within 0 to 200.
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  float sign = 1.0f;
  if (x < 0.0f) {
    x = -x;
    sign = -1.0f;
  }
  // Takes the nearest table entry and corrects it with the derivative 1 - y * y. For x = 0.5, i is
  // 13, the rest is -0.02, and 0.4777 is corrected to about 0.46212.
  const int i = int(std::floor(0.5f + 25.0f * x));
  x -= 0.04f * float(i);
  const float y = tansig_table()[size_t(i)];
  const float dy = 1.0f - y * y;
  return sign * (y + x * dy * (1.0f - y * x));
}

std::optional<RecurrentSuppressorModel> parse_suppressor_model(std::span<const uint8_t> bytes) {
  RecordReader r(bytes);
  RecurrentSuppressorModel m;
  // Bytes left over after the last layer reject the model just as a short read does.
  if (!read_dense(r, m.input) || !read_gru(r, m.vad) || !read_gru(r, m.noise) || !read_gru(r, m.denoise) ||
      !read_dense(r, m.gain_output) || !read_dense(r, m.vad_output) || !r.at_end())
    return std::nullopt;
  const size_t n1 = m.input.nb_neurons, n2 = m.vad.nb_neurons, n3 = m.noise.nb_neurons, n4 = m.denoise.nb_neurons;
  // Each layer must take exactly what evaluate_network hands it. As nb_inputs is below 128, this
  // also bounds the joined inputs well under kMaxLayerInput.
  const bool chained = m.input.nb_inputs == kSuppressorFeatures && m.vad.nb_inputs == n1 &&
                       m.noise.nb_inputs == n1 + n2 + kSuppressorFeatures &&
                       m.denoise.nb_inputs == n3 + n2 + kSuppressorFeatures && m.gain_output.nb_inputs == n4 &&
                       m.gain_output.nb_neurons == kSuppressorBands && m.vad_output.nb_inputs == n2 &&
                       m.vad_output.nb_neurons == 1;
  if (!chained) return std::nullopt;
  return m;
}

std::expected<RecurrentSuppressorModel, std::string> load_suppressor_model(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(), so this catches only real read errors.
  if (file.bad()) return std::unexpected(fmt::format("{}: read error", path.string()));
  auto model = parse_suppressor_model(bytes);
  if (!model) return std::unexpected(std::string("Could not load model from bytes"));
  return std::move(*model);
}

SuppressorNetworkState suppressor_network_state_new(RecurrentSuppressorModel model) {
  SuppressorNetworkState s;
  s.vad_state.assign(model.vad.nb_neurons, 0.0f);
  s.noise_state.assign(model.noise.nb_neurons, 0.0f);
  s.denoise_state.assign(model.denoise.nb_neurons, 0.0f);
  s.model = std::move(model);
  return s;
}

void evaluate_network(SuppressorNetworkState& s, std::span<const float, kSuppressorFeatures> features,
                      std::span<float, kSuppressorBands> gains, float& vad_probability) {
  const RecurrentSuppressorModel& m = s.model;
  std::array<float, kMaxNeurons> dense{};
  compute_dense(m.input, features, dense);
  // The vad layer goes first because its output layer and both later recurrent layers read its
  // state for the current frame.
  compute_gru(m.vad, s.vad_state, dense);
  std::array<float, 1> vad{};
  compute_dense(m.vad_output, s.vad_state, vad);
  vad_probability = vad[0];
  std::array<float, kMaxLayerInput> joined{};
  auto join = [&](std::initializer_list<std::span<const float>> parts) {
    size_t at = 0;
    for (auto p : parts) {
      std::copy(p.begin(), p.end(), joined.begin() + long(at));
      at += p.size();
    }
    return std::span<const float>(joined.data(), at);
  };
  const std::span<const float> d(dense.data(), m.input.nb_neurons);
  // join reuses one buffer, so each joined input must be consumed before the next call overwrites
  // it.
  compute_gru(m.noise, s.noise_state, join({d, s.vad_state, features}));
  compute_gru(m.denoise, s.denoise_state, join({s.vad_state, s.noise_state, features}));
  compute_dense(m.gain_output, s.denoise_state, gains);
}

}  // namespace ostrel::audio_filters
