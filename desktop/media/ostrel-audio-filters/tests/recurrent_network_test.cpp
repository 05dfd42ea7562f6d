/*
 * Covers the recurrent suppressor from weight file to network output. Model bytes are built from
 * six layer records, parsed into a model, and the model gives a state that evaluate_network
 * updates block by block. The parser tests change one size or byte at a time, and the network
 * tests use weights and biases simple enough to work out the result by hand. The output layers
 * turn the recurrent states into 22 band gains and one voice activity value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "ostrel/audio_filters/recurrent_network.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "suppressor_model_bytes.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::ModelBytes;

TEST(SuppressorWeightFile, Validation) {
  struct Row {
    const char* rule;
    std::function<void(ModelBytes&, std::vector<uint8_t>&)> change;
    bool accepted;
  };
  const Row rows[] = {
      {"six consistent records", [](ModelBytes&, std::vector<uint8_t>&) {}, true},
      {"one byte more", [](ModelBytes&, std::vector<uint8_t>& b) { b.push_back(0); }, false},
      {"one byte less", [](ModelBytes&, std::vector<uint8_t>& b) { b.pop_back(); }, false},
      {"empty", [](ModelBytes&, std::vector<uint8_t>& b) { b.clear(); }, false},
      {"input layer with 41 inputs", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[0].inputs = 41; }, false},
      {"gain output with 21 neurons", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[4].neurons = 21; }, false},
      {"VAD output with 2 neurons", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[5].neurons = 2; }, false},
      {"activation byte 3", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[2].activation = 3; }, false},
      {"relu anywhere is taken", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[3].activation = 2; }, true},
      {"a count of 0x80", [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[1].neurons = 0x80; }, false},
      {"noise layer inputs that do not chain",
       [](ModelBytes& m, std::vector<uint8_t>&) { m.layers[2].inputs = 24 + 24 + 41; }, false},
      {"smaller layers that chain",
       [](ModelBytes& m, std::vector<uint8_t>&) {
         // Each recurrent layer must take exactly what feeds it: the noise layer 3 inputs from the
         // first layer, 2 from the VAD layer and the 42 features, 47 in all; the denoise layer 4 +
         // 2 + 42 = 48. The gain output then reads the 5 denoise neurons and the VAD output the 2
         // VAD neurons.
         m.layers[0].neurons = 3;
         m.layers[1] = {3, 2, 0, 0, 0};
         m.layers[2] = {3 + 2 + 42, 4, 0, 0, 0};
         m.layers[3] = {4 + 2 + 42, 5, 0, 0, 0};
         m.layers[4].inputs = 5;
         m.layers[5].inputs = 2;
       },
       true},
  };
  for (const Row& r : rows) {
    ModelBytes m;
    // One byte to begin with, because the first pass also runs the changes that act on bytes, and
    // pop_back on an empty vector is undefined.
    std::vector<uint8_t> bytes(1);
    r.change(m, bytes);  // first the layer sizes...
    // Replaces whatever the first pass did to the bytes; in the second pass, changes to the layers
    // no longer have any effect, as the bytes are already made.
    bytes = m.bytes();
    r.change(m, bytes);  // ...then the bytes themselves
    auto parsed = parse_suppressor_model(bytes);
    EXPECT_EQ(parsed.has_value(), r.accepted) << r.rule;
  }
  const std::vector<uint8_t> valid = ModelBytes{}.bytes();
  auto parsed = parse_suppressor_model(valid);
  ASSERT_TRUE(parsed);
  // 24 from the input layer, 24 from the VAD layer and 42 features.
  EXPECT_EQ(parsed->noise.nb_inputs, 90u);
  // A GRU layer holds three square matrices, for the update gate, the reset gate and the
  // candidate, here with 96 neurons.
  EXPECT_EQ(parsed->denoise.recurrent_weights.size(), 3u * 96 * 96);
  EXPECT_EQ(parsed->gain_output.activation, LayerActivation::Sigmoid);
}

TEST(SuppressorWeightFile, LoadErrors) {
  test_support::TempDir dir("ostrel-rnn");
  const auto missing = dir.path() / "nnnoiseless.rnn";
  auto none = load_suppressor_model(missing);
  ASSERT_FALSE(none);
  // A file that cannot be opened gives its path and the system's reason, whereas one with bad
  // contents gives the fixed message checked further down.
  EXPECT_EQ(none.error(), missing.string() + ": No such file or directory");

  std::vector<uint8_t> bytes = ModelBytes{}.bytes();
  bytes[100] = 0;
  // Seven bytes short, so the records no longer fill the length their sizes call for.
  bytes.resize(bytes.size() - 7);
  std::ofstream(missing, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  auto corrupted = load_suppressor_model(missing);
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error(), "Could not load model from bytes");

  bytes = ModelBytes{}.bytes();
  std::ofstream(missing, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  EXPECT_TRUE(load_suppressor_model(missing));
}

TEST(SuppressorNetwork, Tansig) {
  struct Row {
    float x, y;
  };
  const Row rows[] = {{0.0f, 0.0f},   {0.04f, 0.039979f}, {-0.04f, -0.039979f}, {8.0f, 1.0f},
                      {-8.0f, -1.0f}, {100.0f, 1.0f},     {7.99f, 0.9999998f}};
  for (const Row& r : rows) EXPECT_NEAR(tansig(r.x), r.y, 1e-6) << r.x;
  // From 8 on the result is exactly 1, not merely close to it.
  EXPECT_EQ(tansig(8.0f), 1.0f);
  // Between the limits the function is an approximation, so it is held to tanh within 2e-4 rather
  // than to equality.
  for (float x = -7.9f; x < 7.9f; x += 0.013f) ASSERT_NEAR(tansig(x), std::tanh(x), 2e-4) << x;
}

TEST(SuppressorNetwork, ZeroWeightsByActivation) {
  struct Row {
    uint8_t activation;
    float gain;
  };
  // With no weights and no bias the activation sees 0: tanh gives 0, sigmoid 0.5 and relu 0.
  for (const Row& r : {Row{0, 0.0f}, Row{1, 0.5f}, Row{2, 0.0f}}) {
    ModelBytes m;
    m.layers[4].activation = r.activation;
    auto model = parse_suppressor_model(m.bytes());
    ASSERT_TRUE(model);
    auto state = suppressor_network_state_new(*model);
    std::array<float, kSuppressorFeatures> features{};
    features.fill(0.7f);
    std::array<float, kSuppressorBands> gains{};
    // Outside the range of a sigmoid, so a value that was never written would show.
    float vad = -1.0f;
    for (int block = 0; block < 3; ++block) evaluate_network(state, features, gains, vad);
    for (float g : gains) EXPECT_EQ(g, r.gain) << int(r.activation);
    EXPECT_EQ(vad, 0.5f);
    for (float s : state.denoise_state) EXPECT_EQ(s, 0.0f) << "a tanh candidate of zero keeps the state at 0";
  }
}

// One-neuron GRU layers with only biases: the update gate is 0.5 and the candidate a constant c,
// so the VAD state goes 0, c/2, 3c/4; a relu VAD output with weight 127 shows it as 127/256 of it.
TEST(SuppressorNetwork, GruStateCarriesBetweenBlocks) {
  ModelBytes m;
  // The fields are inputs, neurons, activation, weight and bias; one neuron for each hidden layer
  // keeps the arithmetic to a single number.
  m.layers[0] = {42, 1, 0, 0, 0};
  m.layers[1] = {1, 1, 1, 0, 64};  // sigmoid candidate, every bias 64 (update gate bias too)
  m.layers[2] = {1 + 1 + 42, 1, 0, 0, 0};
  m.layers[3] = {1 + 1 + 42, 1, 0, 0, 0};
  m.layers[4] = {1, 22, 1, 0, 0};
  // Relu leaves the positive state as it is, so only the weight, scaled by 1 / 256, stands between
  // the state and the output.
  m.layers[5] = {1, 1, 2, 127, 0};
  auto model = parse_suppressor_model(m.bytes());
  ASSERT_TRUE(model);
  auto state = suppressor_network_state_new(*model);
  std::array<float, kSuppressorFeatures> features{};
  std::array<float, kSuppressorBands> gains{};
  // A sigmoid of x is 0.5 + 0.5 * tanh(x / 2), so the bias of 0.25 is halved to 0.125 and the gate
  // comes to about 0.562.
  const float z = 0.5f + 0.5f * tansig(0.125f);  // sigmoid(64 / 256)
  const float c = 0.5f + 0.5f * tansig(0.125f);  // the candidate, likewise
  float expected = 0.0f;
  for (int block = 0; block < 4; ++block) {
    float vad = 0.0f;
    evaluate_network(state, features, gains, vad);
    // The gate weights the old state and its complement the candidate. From 0 the state goes to
    // 0.438 * 0.562, about 0.246, and then to about 0.385; a state lost between blocks would stay
    // at 0.246.
    expected = z * expected + (1.0f - z) * c;
    EXPECT_NEAR(state.vad_state[0], expected, 1e-6) << block;
    EXPECT_NEAR(vad, 127.0f / 256.0f * expected, 1e-6) << block;
  }
}

}  // namespace
}  // namespace ostrel::audio_filters
