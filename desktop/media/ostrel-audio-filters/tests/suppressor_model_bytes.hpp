#pragma once
// Weight files made by the tests: six layer records of chosen sizes, every weight and bias of a
// layer set to one value.
#include <cstdint>
#include <vector>

namespace ostrel::audio_filters::testing {

struct LayerBytes {
  uint8_t inputs = 0;
  uint8_t neurons = 0;
  uint8_t activation = 0;
  int8_t weight = 0;
  int8_t bias = 0;
};

struct ModelBytes {
  // Input dense, VAD GRU, noise GRU, denoise GRU, gain dense, VAD dense.
  LayerBytes layers[6] = {
      {42, 24, 0, 0, 0},           {24, 24, 0, 0, 0}, {24 + 24 + 42, 48, 0, 0, 0},
      {48 + 24 + 42, 96, 0, 0, 0}, {96, 22, 1, 0, 0}, {24, 1, 1, 0, 0},
  };

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    for (int l = 0; l < 6; ++l) {
      const LayerBytes& b = layers[l];
      const bool gru = l >= 1 && l <= 3;
      out.push_back(b.inputs);
      out.push_back(b.neurons);
      out.push_back(b.activation);
      // A count byte of 0x80 or more stands for a negative count: its size is taken as 0.
      const size_t in = b.inputs < 0x80 ? b.inputs : 0, n = b.neurons < 0x80 ? b.neurons : 0;
      const size_t weights = gru ? 3 * in * n + 3 * n * n : in * n;
      out.insert(out.end(), weights, uint8_t(b.weight));
      out.insert(out.end(), gru ? 3 * n : n, uint8_t(b.bias));
    }
    return out;
  }
};

}  // namespace ostrel::audio_filters::testing
