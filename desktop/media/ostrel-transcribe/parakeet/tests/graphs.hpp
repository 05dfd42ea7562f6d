#pragma once
// Tiny Parakeet-shaped models for the tests, written at test time by make_parakeet_graphs.py
// (Debian's python3-onnx), and the vocabulary files that go with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/transcribe/parakeet/model.hpp"

namespace ostrel::transcribe::parakeet::testing {

// Runs the generator: `kind` "scripted V K [options]" or "onset", into `dir`.
inline void write_graphs(const std::filesystem::path& dir, const std::string& args) {
  const auto space = args.find(' ');
  const std::string kind = args.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : args.substr(space);
  const std::string command =
      std::string(OSTREL_PYTHON3) + " '" + OSTREL_PARAKEET_GRAPHS + "' " + kind + " '" + dir.string() + "'" + rest;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The vocabulary of the scripted graphs: ten tokens, the blank last.
inline constexpr std::string_view kScriptedVocabulary =
    "\xE2\x96\x81hello 0\n\xE2\x96\x81world 1\n\xE2\x96\x81, 2\nwor 3\nld 4\n. 5\n\xE2\x96\x81" "a 6\n"
    "\xE2\x96\x81" "b 7\n\xE2\x96\x81 8\n<blk> 9\n";
inline constexpr int kBlank = 9;

inline ParakeetModelPaths model_paths(const std::filesystem::path& dir) {
  return {dir / "decoder.onnx", {dir / "encoder.onnx"}, dir / "preprocessor.onnx", dir / "vocab.txt"};
}

// Frames of the scripted graphs: A (V + K values, the scores before the state and the previous
// token's row are added) and B (V values, the state a step hands on).
struct ScriptedFrames {
  size_t v = 10, k = 0;
  std::vector<std::vector<float>> frames;

  explicit ScriptedFrames(size_t count, size_t vocab = 10, size_t extra = 0) : v(vocab), k(extra) {
    frames.assign(count, std::vector<float>(2 * v + k, 0.0f));
    for (auto& f : frames) f[kBlank] = 1.0f;  // the blank wins unless a frame says otherwise
  }
  ScriptedFrames& score(size_t frame, size_t id, float value) {
    frames.at(frame).at(id) = value;
    return *this;
  }
  // The state handed on by an emission at `frame`: `value` added to `id`'s score from then on.
  ScriptedFrames& state(size_t frame, size_t id, float value) {
    frames.at(frame).at(v + k + id) = value;
    return *this;
  }
  std::vector<float> samples() const {
    std::vector<float> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
};

}  // namespace ostrel::transcribe::parakeet::testing
