#include "ostrel/transcribe/parakeet/words.hpp"

#include <string_view>

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

struct TimedToken {
  std::string_view text;
  float start = 0;
  float end = 0;
  bool blank = false;
};

// The length of the Unicode white space character at the start (or, with `back`, at the end) of
// `s`, 0 when there is none.
size_t words_space_at(std::string_view s, bool back) {
  static constexpr std::string_view kMultiByteSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByteSpaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string_view words_trim(std::string_view s) {
  while (size_t n = words_space_at(s, false)) s.remove_prefix(n);
  while (size_t n = words_space_at(s, true)) s.remove_suffix(n);
  return s;
}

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
  const std::string_view trimmed = words_trim(text);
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
    t.end = i + 1 < result.timestamps.size() ? result.timestamps[i + 1] : t.start + 0.05f;
    t.blank = words_trim(t.text).empty();
    if (t.blank) {
      close_word(word, out);
      continue;
    }
    if (t.text.starts_with(' ') || t.text.starts_with(kWordMark)) close_word(word, out);
    word.push_back(t);
  }
  close_word(word, out);
  return out;
}

}  // namespace ostrel::transcribe::parakeet
