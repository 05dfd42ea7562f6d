/*
 * Swaps the tokens of a transcription that overlap a media-time range for the words of a new text.
 * One pass copies the tokens that stay and notes those that go; the new words then take their
 * times from the noted tokens and go in where the first one stood. The input transcription itself
 * is left unchanged.
 */
#include <optional>

#include "ostrel/store/transcript_text.hpp"
#include "ostrel/store/unicode_text.hpp"

namespace ostrel::store {

std::expected<Transcription, ReducerError> change_text(std::string_view text, const Transcription& transcription,
                                                       timeline_ops::Tick start, timeline_ops::Tick end) {
  using timeline_ops::ticks;
  Transcription out;
  out.engine = transcription.engine;
  out.segments.reserve(transcription.segments.size());

  std::vector<const TranscriptionToken*> replaced;
  // Where the new tokens go: the segment of the first replaced token and the number of tokens
  // of that segment kept before it.
  std::optional<std::pair<std::size_t, std::size_t>> insertion;
  for (const TranscriptionSegment& segment : transcription.segments) {
    // A segment whose tokens all go still gets its place here, so segment indexes match the
    // input's.
    TranscriptionSegment& kept = out.segments.emplace_back();
    for (const TranscriptionToken& token : segment.tokens) {
      if (ticks(token.end) > start && ticks(token.start) < end) {
        if (!insertion) insertion.emplace(out.segments.size() - 1, kept.tokens.size());
        replaced.push_back(&token);
      } else {
        kept.tokens.push_back(token);
      }
    }
  }
  if (!insertion) return reducer_error("Unable to find transcription injection point");

  const auto words = split_words(text);
  std::vector<TranscriptionToken> inserted;
  inserted.reserve(words.size());
  // Empty text takes neither branch, so the covered tokens are simply removed.
  if (words.size() == replaced.size()) {
    for (std::size_t k = 0; k < words.size(); ++k)
      inserted.push_back({std::string(words[k]), replaced[k]->start, replaced[k]->end});
  } else if (!words.empty()) {
    // Two tokens spanning 1.0 to 2.5 replaced by three words give a step of 0.5 and starts at 1.0,
    // 1.5 and 2.0.
    const double first = replaced.front()->start;
    const double step = (replaced.back()->end - first) / static_cast<double>(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      const double token_start = static_cast<double>(k) * step + first;
      inserted.push_back({std::string(words[k]), token_start, token_start + step});
    }
  }
  auto& tokens = out.segments[insertion->first].tokens;
  tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(insertion->second),
                std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
  return out;
}

}  // namespace ostrel::store
