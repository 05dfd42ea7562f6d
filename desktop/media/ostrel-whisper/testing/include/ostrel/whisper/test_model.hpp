#pragma once
// Writes whisper models in the engine's ggml model file format (magic, hyper-parameters, mel
// filters, vocabulary, tensors) with random weights, for tests and benchmarks: no package ships
// a real model. The dimensions are valid for the engine, so it loads and runs the model at the
// real cost of those dimensions; what it transcribes is noise.
//
//   auto bytes = whisper_test_model_bytes(TestModelDims::small());
//   write_whisper_test_model("/tmp/model.bin", TestModelDims::tiny());
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace ostrel::whisper {

struct TestModelDims {
  int32_t n_vocab = 51865;  // multilingual, so language detection works
  int32_t n_audio_ctx = 1500;
  int32_t n_audio_state = 64;
  int32_t n_audio_head = 2;
  int32_t n_audio_layer = 1;
  int32_t n_text_ctx = 448;
  int32_t n_text_state = 64;
  int32_t n_text_head = 2;
  int32_t n_text_layer = 1;
  int32_t n_mels = 80;
  uint64_t seed = 1;

  // One layer each side, 64 wide, with a text context of 128 tokens: a few MB, quick to run. The
  // random weights never choose the end of the text, so the engine decodes every window to the
  // length its text context allows, with every fallback temperature; a short context keeps each
  // run to seconds.
  static TestModelDims small() {
    TestModelDims d;
    d.n_text_ctx = 128;
    return d;
  }
  // The dimensions of the "tiny" model: 384 wide, 6 heads, 4 layers each side.
  static TestModelDims tiny() {
    TestModelDims d;
    d.n_audio_state = d.n_text_state = 384;
    d.n_audio_head = d.n_text_head = 6;
    d.n_audio_layer = d.n_text_layer = 4;
    return d;
  }
};

// The whole model file.
std::vector<std::byte> whisper_test_model_bytes(const TestModelDims& dims);
// Writes the model file; false when it cannot be written.
bool write_whisper_test_model(const std::filesystem::path& path, const TestModelDims& dims);

// The vocabulary text of token `id` below 50257 (the file's own tokens; the engine names the
// special tokens after them): id 220 is " "; other even ids begin a word with a space.
std::vector<char> whisper_test_model_token(int32_t id);

}  // namespace ostrel::whisper
