#pragma once
// Parakeet tokens to timed words. A token ends where the next one starts (the last 50 ms after
// its start); a token that begins with a space or the word-start marker U+2581 begins a word, a
// token of white space only ends one, any other token continues the current word.
#include <vector>

#include "ostrel/transcribe/parakeet/inference.hpp"
#include "ostrel/transcribe/transcriber.hpp"

namespace ostrel::transcribe::parakeet {

// Times on the buffer's own clock; nothing sorted, merged or lengthened.
std::vector<TranscriptionToken> parakeet_words_from_result(const ParakeetTranscriptionResult& result);

}  // namespace ostrel::transcribe::parakeet
