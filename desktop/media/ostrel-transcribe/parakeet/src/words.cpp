/*
 * Groups the model's text tokens into words with start and end times. A token that begins with a
 * space or the word mark opens a new word, other tokens extend the current one, and a blank token
 * ends it. Closing a word strips the markers, trims the text and drops the word if nothing is
 * left.
 */
#include "ostrel/transcribe/parakeet/words.hpp"

#include <string_view>
#include "ostrel/text/space.hpp"

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

struct TimedToken {
  // A view into the result's token strings, which must outlive it.
  std::string_view text;
  float start = 0;
  float end = 0;
  bool blank = false;
};


void close_word(std::vector<TimedToken>& word, std::vector<TranscriptionToken>& out) {
  if (word.empty()) return;
  std::string text;
  for (const TimedToken& t : word) {
    std::string_view piece = t.text;
    if (piece.size() >= kWordMark.size() && piece.starts_with(kWordMark))
      piece.remove_prefix(kWordMark.size());
    else if (piece.starts_with(' '))
      piece.remove_prefix(1);
    text += piece;
  }
  const std::string_view trimmed = ostrel::text::trim_unicode_space(text);
  if (!trimmed.empty()) {
    TranscriptionToken w;
    w.text = std::string(trimmed);
    w.start = double(word.front().start);
    w.end = double(word.back().end);
    out.push_back(std::move(w));
  }
  word.clear();
}

}  // namespace

std::vector<TranscriptionToken> parakeet_words_from_result(const ParakeetTranscriptionResult& result) {
  std::vector<TranscriptionToken> out;
  if (result.tokens.empty() || result.timestamps.empty()) return out;
  const size_t n = std::min(result.tokens.size(), result.timestamps.size());
  std::vector<TimedToken> word;
  for (size_t i = 0; i < n; ++i) {
    TimedToken t;
    t.text = result.tokens[i];
    t.start = result.timestamps[i];
    // A token lasts until the next timestamp, or 0.05 s if it is the last. " hello" at 0.08 and
    // "." at 0.16 give "hello." from 0.08 to 0.21.
    t.end = i + 1 < result.timestamps.size() ? result.timestamps[i + 1] : t.start + 0.05f;
    t.blank = ostrel::text::trim_unicode_space(t.text).empty();
    if (t.blank) {
      close_word(word, out);
      continue;
    }
    if (t.text.starts_with(' ') || t.text.starts_with(kWordMark)) close_word(word, out);
    word.push_back(t);
  }
  // The last word has no following token to close it.
  close_word(word, out);
  return out;
}

}  // namespace ostrel::transcribe::parakeet
