#pragma once
// Greedy transducer decoding of one buffer of 16 kHz speech with a Parakeet model: the
// preprocessor and the encoder run once over the buffer, then the decoder-joint model runs frame
// by frame. At each step the highest of the first `vocab_size` scores wins (the highest id among
// equal scores; scores beyond the vocabulary, the durations of a token-and-duration model, are not
// used). A blank moves to the next frame and drops the step's state; any other token is emitted,
// keeps the step's state and becomes the next step's previous token, and after ten emissions at
// one frame the loop moves on as well. A token's time is the start of its frame (80 ms each).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/transcribe/parakeet/model.hpp"

namespace ostrel::transcribe::parakeet {

inline constexpr float kEncoderFrameSeconds = 0.08f;
inline constexpr uint32_t kMaxSymbolsPerFrame = 10;

struct ParakeetTranscriptionResult {
  std::string text;
  std::vector<float> timestamps;
  std::vector<std::string> tokens;
  friend bool operator==(const ParakeetTranscriptionResult&, const ParakeetTranscriptionResult&) = default;
};

// A dense array in row-major order.
template <class T>
struct OwnedArray {
  std::vector<int64_t> shape;
  std::vector<T> data;
};

struct ParakeetDecoderState {
  OwnedArray<float> state_1;
  OwnedArray<float> state_2;
};

// The joined token texts cleaned as the pattern "\A\s|\s\B|(\s)\b" does with Unicode classes: the
// leading white space goes, white space before a non-word character or the end goes, and white
// space before a word character becomes one space.
std::string clean_transcript_text(std::string_view joined);

ParakeetResult<std::pair<OwnedArray<float>, OwnedArray<int64_t>>> parakeet_run_preprocessor(
    const ParakeetModel& model, const OwnedArray<float>& waveforms, const OwnedArray<int64_t>& lengths);
// Frames reordered to [B, T, D], and the valid frame count of each item.
ParakeetResult<std::pair<OwnedArray<float>, OwnedArray<int64_t>>> parakeet_run_encoder(
    const ParakeetModel& model, const OwnedArray<float>& features, const OwnedArray<int64_t>& lengths);
ParakeetResult<ParakeetDecoderState> parakeet_initial_decoder_state(const ParakeetModel& model);
// The scores with the batch axis removed (flat, in memory order) and the step's state.
ParakeetResult<std::pair<std::vector<float>, ParakeetDecoderState>> parakeet_decoder_step(
    const ParakeetModel& model, std::span<const int32_t> emitted, std::span<const float> frame,
    const ParakeetDecoderState& state);

ParakeetResult<std::vector<ParakeetTranscriptionResult>> parakeet_transcribe_chunk(const ParakeetModel& model,
                                                                                   const OwnedArray<float>& waveforms,
                                                                                   const OwnedArray<int64_t>& lengths);
ParakeetResult<ParakeetTranscriptionResult> parakeet_transcribe_samples(const ParakeetModel& model,
                                                                        std::vector<float> samples);

}  // namespace ostrel::transcribe::parakeet
