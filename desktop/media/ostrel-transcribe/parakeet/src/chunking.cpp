/*
 * Decides which stretches of audio the speech model gets and carries its words back to the file's
 * clock. Long speech is cut at pauses, and segments are joined into one buffer whose retimed spans
 * run parallel to the originals, which is what the mapping back relies on. Words on the file's
 * clock then show which speech is still without text, and those pieces can be split to the chunk
 * limit. Positions are kept as integer ticks, while distances are compared in seconds. No state is
 * kept between calls, and the word lists are expected in timeline order.
 */
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/parakeet/transcriber.hpp"

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kChunkTarget = "ostrel_transcribe::parakeet";

double secs(Tick t) { return timeline_ops::tick_seconds(t); }
Tick to_ticks(double s) { return timeline_ops::ticks(s); }

}  // namespace

std::string_view ad_hoc_reason_name(AdHocReason reason) {
  switch (reason) {
    case AdHocReason::Total: return "Total";
    case AdHocReason::Prefix: return "Prefix";
    case AdHocReason::Suffix: return "Suffix";
  }
  return "Total";
}

uint64_t sample_count_index(double v) {
  // NaN, negative and huge values are handled first because converting them to an unsigned integer
  // is undefined.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(v);
}

uint64_t sample_index(double seconds) { return sample_count_index(seconds * double(kParakeetSampleRate)); }

std::vector<PlannedChunk> parakeet_plan_chunks(std::span<const SpeechSegment> speech) {
  std::vector<GapCandidate> gaps;
  if (speech.size() >= 2) {
    for (size_t i = 0; i + 1 < speech.size(); ++i) {
      // Overlapping or touching segments give width 0 and so offer no place to cut.
      const double width = std::max(secs(speech[i + 1].start) - secs(speech[i].end), 0.0);
      if (width > 0) gaps.push_back({secs(speech[i].end) + width * 0.5, width});
    }
  }
  std::vector<double> boundaries;
  // Without a single pause there are no boundaries, and the result is empty.
  if (!gaps.empty()) {
    const double speech_end = secs(speech.back().end);
    double prev = 0.0;
    // Each boundary lies at least 120 s after the previous one, so the loop ends. With speech up
    // to 300 s and pauses centred at 150 s (0.8 s wide) and 200 s (0.3 s), the first cut is 150;
    // the next window, 270 to 300, has no pause, so the second cut is 270. The chunks are 0-150
    // and 150-270, and the last 30 s stay outside them.
    while (speech_end > prev + 120.0) {
      const double window_start = prev + 120.0;
      const double window_end = std::min(speech_end, prev + 240.0);
      const GapCandidate* chosen = nullptr;
      // Only a strictly wider pause replaces the choice, so the earliest wins among equals.
      for (const GapCandidate& g : gaps)
        if (window_start <= g.center && g.center <= window_end && (!chosen || g.width > chosen->width)) chosen = &g;
      double boundary;
      if (chosen) {
        boundary = chosen->center;
        log::info(kChunkTarget, "Chunk boundary at {:.2f}s ({}) with gap {}ms", boundary,
                  chosen->width > 0.5 ? "good gap" : "best effort gap", std::round(chosen->width * 1000.0));
      } else {
        boundary = window_start;
        log::info(kChunkTarget, "Chunk boundary at {:.2f}s (hard-chunking: no gap in window {:.2f}s- {:.2f}s)", boundary,
                  window_start, window_end);
      }
      boundaries.push_back(boundary);
      prev = boundary;
    }
  }
  std::vector<PlannedChunk> chunks;
  double prev_t = 0.0;
  for (double b : boundaries) {
    // Boundaries are kept as ticks; the chunk times are those ticks in seconds.
    const double t = secs(to_ticks(b));
    // One chunk's end and the next one's start come from the same tick value, so neighbouring
    // chunks neither overlap nor leave a sample out.
    const uint64_t start_sample = sample_count_index(std::floor(prev_t * double(kParakeetSampleRate)));
    const uint64_t end_sample = sample_count_index(std::floor(t * double(kParakeetSampleRate)));
    if (end_sample > start_sample) chunks.push_back({start_sample, end_sample, prev_t, t});
    prev_t = t;
  }
  return chunks;
}

ConcatenatedSpeech concat_speech_segments(std::span<const float> samples, std::span<const SpeechSegment> segments) {
  ConcatenatedSpeech out;
  const double m = double(samples.size());
  for (const SpeechSegment& seg : segments) {
    uint64_t s = sample_count_index(std::max(secs(seg.start) * kParakeetSampleRate, 0.0));
    uint64_t e = sample_count_index(std::min(m, secs(seg.end) * kParakeetSampleRate));
    // A segment past the buffer's end, or inverted, contributes no samples.
    s = std::min<uint64_t>(s, samples.size());
    // The start is limited to the buffer size first because std::clamp needs its lower bound not
    // to exceed its upper one.
    e = std::clamp<uint64_t>(e, s, samples.size());
    const uint64_t p = out.samples.size();
    out.samples.insert(out.samples.end(), samples.begin() + long(s), samples.begin() + long(e));
    out.samples.insert(out.samples.end(), kParakeetSampleRate, 0.0f);
    // The span leaves out the second of zeros, and an entry is added even for an empty segment so
    // that indexes keep matching. Segments 1.0-2.0 s and 3.0-3.5 s become 0-10000 and 20000-25000
    // ticks.
    out.retimed_vads.push_back({to_ticks(double(p) / kParakeetSampleRate), to_ticks(double(p + e - s) / kParakeetSampleRate)});
  }
  return out;
}

std::expected<std::pair<SpeechSegment, SpeechSegment>, TranscribeError> find_nearest_vad_segment(
    std::span<const SpeechSegment> original_vads, std::span<const SpeechSegment> retimed_vads, Tick t) {
  if (original_vads.size() != retimed_vads.size())
    return std::unexpected(TranscribeError(fmt::format("original_vads and retimed_vads must have the same length. original {} retimed {}",
                                                       original_vads.size(), retimed_vads.size())));
  if (retimed_vads.empty()) return std::unexpected(TranscribeError("retimed_vads is empty, cannot find matching segment"));
  std::optional<size_t> best;
  double best_distance = 0;
  for (size_t i = 0; i < retimed_vads.size(); ++i) {
    const SpeechSegment& r = retimed_vads[i];
    // The end is exclusive; a time exactly there still has distance 0 to this span unless a later
    // span contains it.
    if (r.start <= t && t < r.end) {
      best = i;
      break;
    }
    const double distance = t < r.start ? secs(r.start) - secs(t) : secs(t) - secs(r.end);
    if (!best || distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  if (!best) return std::unexpected(TranscribeError("Failed to find nearest VAD segment"));
  return std::pair{original_vads[*best], retimed_vads[*best]};
}

std::expected<void, TranscribeError> map_words_back(std::vector<TranscriptionToken>& words,
                                                    std::span<const SpeechSegment> original_vads,
                                                    std::span<const SpeechSegment> retimed_vads) {
  for (TranscriptionToken& w : words) {
    // The word's start alone picks the segment, and both times get the same shift. With original
    // 3.0-3.5 and retimed 2.0-2.5, a word at 2.4-2.6 moves to 3.4-3.6 and is cut to 3.4-3.5.
    auto pair = find_nearest_vad_segment(original_vads, retimed_vads, to_ticks(w.start));
    if (!pair) return std::unexpected(pair.error());
    const auto& [original, retimed] = *pair;
    const double delta = secs(original.start) - secs(retimed.start);
    w.start += delta;
    w.end += delta;
    w.start = std::max(w.start, secs(original.start));
    w.end = std::min(w.end, secs(original.end));
    // A word that began in the zeros after its segment collapses to zero length at the segment's
    // end.
    if (w.start > w.end) w.start = w.end;
  }
  return {};
}

std::vector<AdHocSegment> parakeet_ad_hoc_segments(std::span<const SpeechSegment> speech,
                                                   std::span<const TranscriptionToken> words, double seen_until) {
  std::vector<AdHocSegment> found;
  for (const SpeechSegment& seg : speech) {
    const double s = secs(seg.start), e = secs(seg.end);
    // Some part of this segment was never shown to the model.
    const bool unseen = e > seen_until;
    bool any = false;
    for (const auto& w : words)
      if (w.end > s && w.start < e) {
        any = true;
        break;
      }
    if (!any) {
      found.push_back({seg.start, seg.end, AdHocReason::Total, unseen});
      continue;
    }
    // The first word in list order that starts inside the segment decides the prefix. For a
    // segment 10-20 with words 12-13 and 14-18.5, the pieces are 10-12 and 18.5-20.
    for (const auto& w : words) {
      if (s <= w.start && w.start <= e) {
        if (w.start - s > 1.0) found.push_back({seg.start, to_ticks(w.start), AdHocReason::Prefix, false});
        break;
      }
    }
    const TranscriptionToken* last = nullptr;
    for (const auto& w : words)
      if (s <= w.end && w.end <= e) last = &w;
    if (last) {
      // The stretch after the last word that the model never saw is asked for whatever its length.
      const bool tail_unseen = e > seen_until && last->end < e;
      if (e - last->end > 1.0 || tail_unseen)
        found.push_back({to_ticks(last->end), seg.end, AdHocReason::Suffix, tail_unseen});
    }
  }
  std::vector<AdHocSegment> merged;
  for (const AdHocSegment& a : found) {
    // Merging runs before the length filter, so short neighbours can survive together: 0-0.5 and
    // 0.8-1.4 become 0-1.4. The merged piece keeps the first one's reason.
    if (merged.empty() || a.reason == AdHocReason::Suffix || !(secs(merged.back().end) + 0.4 > secs(a.start))) {
      merged.push_back(a);
    } else {
      merged.back().end = a.end;
      // One unseen part marks the whole piece, which exempts it from the 1 s minimum.
      merged.back().unseen = merged.back().unseen || a.unseen;
    }
  }
  std::vector<AdHocSegment> kept;
  for (const AdHocSegment& a : merged)
    if (a.unseen ? a.end > a.start : secs(a.end) - secs(a.start) >= 1.0) kept.push_back(a);
  return kept;
}

std::vector<std::pair<Tick, Tick>> split_ad_hoc_piece(Tick start, Tick end) {
  const Tick limit = to_ticks(MAX_CHUNK_DURATION);
  if (end - start <= limit) return {{start, end}};
  // Rounds up, so no part exceeds the limit: 500 s is 5000000 ticks and gives 3 parts, ending at
  // 1666666, 3333333 and 5000000 when the piece starts at 0.
  const Tick parts = (end - start + limit - 1) / limit;
  std::vector<std::pair<Tick, Tick>> out;
  // Multiplying before dividing keeps rounding from adding up, and each part starts at the tick
  // where the previous one ends.
  for (Tick i = 0; i < parts; ++i)
    out.emplace_back(start + (end - start) * i / parts, i + 1 == parts ? end : start + (end - start) * (i + 1) / parts);
  return out;
}

void pad_word_edges(std::vector<TranscriptionToken>& words, std::span<const SpeechSegment> speech) {
  for (const SpeechSegment& seg : speech) {
    const double s = secs(seg.start), e = secs(seg.end);
    for (auto& w : words) {
      if (s <= w.start && w.start <= e) {
        // The shift is capped by the distance to the segment's start: in a segment starting at
        // 10.0, a word at 10.2 moves to 10.0 and one at 11.0 to 10.7.
        w.start = w.start - std::min(w.start - s, 0.3);
        break;
      }
    }
    TranscriptionToken* last = nullptr;
    for (auto& w : words)
      if (s <= w.end && w.end <= e) last = &w;
    // The end is padded the same way, by at most what is left of the segment.
    if (last) last->end = last->end + std::min(e - last->end, 0.3);
  }
}

}  // namespace ostrel::transcribe::parakeet
