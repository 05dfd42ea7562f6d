#pragma once
// Retyping part of a transcript: the new text is shared among the audio segments that the edit
// covers in proportion to their durations (weighted_split), and each share replaces the words
// that one medium's transcription speaks within a range of media time (change_text).
//
// Words are the maximal runs of characters without the Unicode White_Space property;
// punctuation stays part of its word.
#include <expected>
#include <string>
#include <vector>

#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/store_error.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::store {

// One share of the words of `text` per duration (seconds), in order, each share's words joined
// with single spaces; a share may be empty. A single duration gets the whole text unchanged.
// Fails with "No durations provided" and, for two or more durations adding up to 0, with
// "Total duration is 0". Negative durations are treated as 0 when words are counted out.
std::expected<std::vector<std::string>, ReducerError> weighted_split(std::string_view text,
                                                                     const std::vector<double>& durations);

// A copy of the transcription in which the words of `text` stand in place of every token that
// overlaps [start, end) (media ticks; a token that only touches the range stays). The new words
// take the times of the replaced tokens when their counts match, else share the replaced span
// evenly; they go where the first replaced token stood. Fails with "Unable to find
// transcription injection point" when no token overlaps the range.
std::expected<Transcription, ReducerError> change_text(std::string_view text, const Transcription& transcription,
                                                       timeline_ops::Tick start, timeline_ops::Tick end);

}  // namespace ostrel::store
