/*
 * Turns audio samples into text, tokens and timestamps by running three ONNX Runtime sessions in
 * turn. The preprocessor maps waveforms to features, the encoder maps features to frames, and a
 * greedy loop hands those frames one at a time to the decoder, which scores the next token. The
 * decoder's recurrent state lives with the caller of the step function and is passed in and out,
 * while the model is taken as const. A failure at any stage comes back as a ParakeetError and ends
 * the whole chunk.
 */
#include <fmt/format.h>
#include <unicode/uchar.h>

#include "ort_session.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/parakeet/inference.hpp"

namespace ostrel::transcribe::parakeet {

namespace {

constexpr std::string_view kInferenceTarget = "ostrel_transcribe::parakeet::model";

// Multiplies the dimensions and counts a negative one as zero, so [2, 1, 640] gives 1280 and [-1,
// 3] gives 0. An empty shape gives 1, the size of a scalar.
size_t element_count(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= size_t(std::max<int64_t>(d, 0));
  return n;
}

template <class T>
ParakeetResult<OwnedArray<T>> take_output(const OrtOutputs& outputs, std::string_view name) {
  const OrtValue* v = outputs.find(name);
  if (!v) return std::unexpected(ParakeetError::output_not_found(std::string(name)));
  return ort_read_array<T>(v, name);
}

// A zero state shaped [d0, 1, d2] from an input's declared dimensions.
ParakeetResult<OwnedArray<float>> zero_state(const ParakeetSession& session, std::string_view name) {
  for (const auto& input : session.inputs) {
    if (input.name != name) continue;
    if (!input.is_tensor) return std::unexpected(ParakeetError::tensor_shape(std::string(name)));
    // ONNX Runtime reports a dynamic dimension as -1, which cannot size a buffer, so the outer two
    // must be fixed. The middle one is not checked because the state is built for a batch of one
    // whatever the model declares.
    if (input.dimensions.size() != 3 || input.dimensions[0] <= 0 || input.dimensions[2] <= 0)
      return std::unexpected(ParakeetError::shape(
          fmt::format("{} needs fixed positive first and third dimensions, declared [{}]", name,
                      fmt::join(input.dimensions, ", "))));
    // A declaration of [2, -1, 640] gives the shape [2, 1, 640] and 1280 zeros. The shape is set
    // first because the element count is read from it.
    OwnedArray<float> state{{input.dimensions[0], 1, input.dimensions[2]}, {}};
    state.data.assign(element_count(state.shape), 0.0f);
    return state;
  }
  return std::unexpected(ParakeetError::input_not_found(std::string(name)));
}

// Passes the array through by move when its rank is 3, so that a state returned by one decoder
// step has the rank the next step feeds back in.
ParakeetResult<OwnedArray<float>> three_dimensional(OwnedArray<float> a, std::string_view name) {
  if (a.shape.size() != 3)
    return std::unexpected(ParakeetError::shape(fmt::format("{} has {} dimensions, not 3", name, a.shape.size())));
  return a;
}

// These are the code points with the Unicode White_Space property. The zero-width space U+200B
// does not have it and so counts as text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A word character as Unicode regular expressions define \w: alphabetic, a mark, a decimal digit,
// a connector punctuation or a joining control.
bool transcript_word_char(char32_t c) {
  const auto cp = UChar32(c);
  // These two are binary properties that cut across the general categories, so they are asked for
  // separately from the switch. An underscore passes below as connector punctuation; an apostrophe
  // or a comma fails both tests.
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION: return true;
    default: return false;
  }
}

}  // namespace

ParakeetResult<std::pair<OwnedArray<float>, OwnedArray<int64_t>>> parakeet_run_preprocessor(
    const ParakeetModel& model, const OwnedArray<float>& waveforms, const OwnedArray<int64_t>& lengths) {
  log::trace(kInferenceTarget, "Running preprocessor inference...");
  // The cast removes const to fit the mutable span; nothing in this function writes through it.
  // The other runs below do the same with their inputs.
  auto w = ort_tensor(std::span(const_cast<float*>(waveforms.data.data()), waveforms.data.size()),
                      std::span<const int64_t>(waveforms.shape));
  if (!w) return std::unexpected(w.error());
  auto l = ort_tensor(std::span(const_cast<int64_t*>(lengths.data.data()), lengths.data.size()),
                      std::span<const int64_t>(lengths.shape));
  if (!l) return std::unexpected(l.error());
  const char* names[] = {"waveforms", "waveforms_lens"};
  const OrtValue* values[] = {w->get(), l->get()};
  auto out = model.preprocessor->run(names, values);
  if (!out) return std::unexpected(out.error());
  auto features = take_output<float>(*out, "features");
  if (!features) return std::unexpected(features.error());
  auto features_lens = take_output<int64_t>(*out, "features_lens");
  if (!features_lens) return std::unexpected(features_lens.error());
  return std::pair{std::move(*features), std::move(*features_lens)};
}

ParakeetResult<std::pair<OwnedArray<float>, OwnedArray<int64_t>>> parakeet_run_encoder(
    const ParakeetModel& model, const OwnedArray<float>& features, const OwnedArray<int64_t>& lengths) {
  log::trace(kInferenceTarget, "Running encoder inference...");
  auto f = ort_tensor(std::span(const_cast<float*>(features.data.data()), features.data.size()),
                      std::span<const int64_t>(features.shape));
  if (!f) return std::unexpected(f.error());
  auto l = ort_tensor(std::span(const_cast<int64_t*>(lengths.data.data()), lengths.data.size()),
                      std::span<const int64_t>(lengths.shape));
  if (!l) return std::unexpected(l.error());
  const char* names[] = {"audio_signal", "length"};
  const OrtValue* values[] = {f->get(), l->get()};
  auto out = model.encoder->run(names, values);
  if (!out) return std::unexpected(out.error());
  auto frames = take_output<float>(*out, "outputs");
  if (!frames) return std::unexpected(frames.error());
  auto counts = take_output<int64_t>(*out, "encoded_lengths");
  if (!counts) return std::unexpected(counts.error());
  // The three shape reads below index 0 to 2, so the rank has to be checked before them.
  if (frames->shape.size() != 3)
    return std::unexpected(
        ParakeetError::shape(fmt::format("encoder outputs have {} dimensions, not 3", frames->shape.size())));
  // [B, D, T] to [B, T, D]: frame t of item b is the D values at [b, t].
  const size_t B = size_t(frames->shape[0]), D = size_t(frames->shape[1]), T = size_t(frames->shape[2]);
  OwnedArray<float> reordered{{int64_t(B), int64_t(T), int64_t(D)}, std::vector<float>(B * T * D)};
  // With B=1, D=2, T=3 the value for d=1, t=0 moves from index (0*2+1)*3+0 = 3 to index
  // (0*3+0)*2+1 = 1, next to the d=0 value of the same frame. The decoding loop relies on this to
  // view a frame as one contiguous span.
  for (size_t b = 0; b < B; ++b)
    for (size_t d = 0; d < D; ++d)
      for (size_t t = 0; t < T; ++t) reordered.data[(b * T + t) * D + d] = frames->data[(b * D + d) * T + t];
  return std::pair{std::move(reordered), std::move(*counts)};
}

ParakeetResult<ParakeetDecoderState> parakeet_initial_decoder_state(const ParakeetModel& model) {
  auto s1 = zero_state(*model.decoder_joint, "input_states_1");
  if (!s1) return std::unexpected(s1.error());
  auto s2 = zero_state(*model.decoder_joint, "input_states_2");
  if (!s2) return std::unexpected(s2.error());
  return ParakeetDecoderState{std::move(*s1), std::move(*s2)};
}

// Runs the decoder once for one encoder frame and returns the scores with the state that follows.
// The state passed in is left unchanged, so the caller decides whether to adopt the new one or
// drop it.
ParakeetResult<std::pair<std::vector<float>, ParakeetDecoderState>> parakeet_decoder_step(
    const ParakeetModel& model, std::span<const int32_t> emitted, std::span<const float> frame,
    const ParakeetDecoderState& state) {
  log::trace(kInferenceTarget, "Running decoder inference...");
  // These values are declared before the tensors made from them, so they are destroyed after them
  // and stay alive during the run.
  std::vector<float> frame_values(frame.begin(), frame.end());
  const int64_t frame_shape[] = {1, int64_t(frame_values.size()), 1};
  // Just the last token is fed in, with the blank standing in before the first one. Earlier tokens
  // influence the scores through the recurrent state.
  int32_t target = emitted.empty() ? model.blank_idx : emitted.back();
  const int64_t target_shape[] = {1, 1};
  int32_t target_length = 1;
  const int64_t length_shape[] = {1};
  auto enc = ort_tensor(std::span(frame_values), std::span<const int64_t>(frame_shape));
  if (!enc) return std::unexpected(enc.error());
  auto tgt = ort_tensor(std::span(&target, 1), std::span<const int64_t>(target_shape));
  if (!tgt) return std::unexpected(tgt.error());
  auto len = ort_tensor(std::span(&target_length, 1), std::span<const int64_t>(length_shape));
  if (!len) return std::unexpected(len.error());
  auto s1 = ort_tensor(std::span(const_cast<float*>(state.state_1.data.data()), state.state_1.data.size()),
                       std::span<const int64_t>(state.state_1.shape));
  if (!s1) return std::unexpected(s1.error());
  auto s2 = ort_tensor(std::span(const_cast<float*>(state.state_2.data.data()), state.state_2.data.size()),
                       std::span<const int64_t>(state.state_2.shape));
  if (!s2) return std::unexpected(s2.error());
  const char* names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const OrtValue* values[] = {enc->get(), tgt->get(), len->get(), s1->get(), s2->get()};
  auto out = model.decoder_joint->run(names, values);
  if (!out) return std::unexpected(out.error());
  auto logits = take_output<float>(*out, "outputs");
  if (!logits) return std::unexpected(logits.error());
  if (log::enabled(log::Level::Trace))
    log::trace(kInferenceTarget, "Logits shape: [{}], vocab_size: {}", fmt::join(logits->shape, ", "), model.vocab_size);
  auto next_1 = take_output<float>(*out, "output_states_1");
  if (!next_1) return std::unexpected(next_1.error());
  auto next_2 = take_output<float>(*out, "output_states_2");
  if (!next_2) return std::unexpected(next_2.error());
  // Checked before the division below, which a batch axis of zero would break.
  if (logits->shape.empty() || logits->shape[0] < 1)
    return std::unexpected(ParakeetError::shape("decoder outputs have no leading batch axis of at least one element"));
  // Index 0 of the batch axis: the first 1/B of the values in memory order.
  const size_t per_item = logits->data.size() / size_t(logits->shape[0]);
  std::vector<float> scores(logits->data.begin(), logits->data.begin() + long(per_item));
  auto st1 = three_dimensional(std::move(*next_1), "output_states_1");
  if (!st1) return std::unexpected(st1.error());
  auto st2 = three_dimensional(std::move(*next_2), "output_states_2");
  if (!st2) return std::unexpected(st2.error());
  return std::pair{std::move(scores), ParakeetDecoderState{std::move(*st1), std::move(*st2)}};
}

// Tidies the spacing left by joining vocabulary entries: a space survives when a word character
// follows it, and otherwise goes. " hello , world" becomes "hello, world": the space at the start
// and the one before the comma are dropped, the one before "world" stays. In "a  b" the first
// space is followed by another space and goes, so one remains.
std::string clean_transcript_text(std::string_view joined) {
  // Decode to code points (the text is built from vocabulary entries, which are valid UTF-8).
  std::vector<std::pair<char32_t, std::string_view>> cps;
  for (size_t i = 0; i < joined.size();) {
    const auto c = static_cast<unsigned char>(joined[i]);
    const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // Clamped so that a sequence cut short by the end of the text does not read past it.
    const size_t n = std::min(len, joined.size() - i);
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(joined[i + k]) & 0x3F);
    cps.emplace_back(cp, joined.substr(i, n));
    i += n;
  }
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    if (!is_unicode_space(cps[i].first)) {
      out += cps[i].second;
      continue;
    }
    if (i == 0) continue;                                              // \A\s
    // A space at the very end has no next code point, so it is dropped too. A kept whitespace
    // character is written as a plain space whatever it was before.
    const bool next_is_word = i + 1 < cps.size() && transcript_word_char(cps[i + 1].first);
    if (next_is_word) out += ' ';                                      // (\s)\b
    // otherwise \s\B: removed
  }
  return out;
}

ParakeetResult<std::vector<ParakeetTranscriptionResult>> parakeet_transcribe_chunk(const ParakeetModel& model,
                                                                                   const OwnedArray<float>& waveforms,
                                                                                   const OwnedArray<int64_t>& lengths) {
  auto pre = parakeet_run_preprocessor(model, waveforms, lengths);
  if (!pre) return std::unexpected(pre.error());
  auto enc = parakeet_run_encoder(model, pre->first, pre->second);
  if (!enc) return std::unexpected(enc.error());
  const OwnedArray<float>& frames = enc->first;
  const OwnedArray<int64_t>& counts = enc->second;
  const size_t B = size_t(frames.shape[0]), T = size_t(frames.shape[1]), D = size_t(frames.shape[2]);
  std::vector<ParakeetTranscriptionResult> results;
  // Takes the smaller count so that neither the frames nor the lengths are indexed past their end.
  const size_t items = std::min(B, counts.data.size());
  for (size_t b = 0; b < items; ++b) {
    const int64_t L = counts.data[b];
    // The sign is tested first because a negative length cast to unsigned would turn into a huge
    // value. A length equal to T is accepted, since t stays below L.
    if (L < 0 || uint64_t(L) > T)
      return std::unexpected(ParakeetError::shape(
          fmt::format("encoded length {} of item {} is outside the {} encoder frames", L, b, T)));
    // A new zero state for each item keeps one recording's context from leaking into the next.
    auto state = parakeet_initial_decoder_state(model);
    if (!state) return std::unexpected(state.error());
    std::vector<int32_t> emitted;
    std::vector<size_t> emitted_frames;
    size_t t = 0;
    uint32_t symbols = 0;
    while (t < size_t(L)) {
      // Frame t of item b starts at (b*T + t)*D: with D=4, frame 2 of item 0 covers indexes 8 to
      // 11.
      const std::span<const float> frame(frames.data.data() + (b * T + t) * D, D);
      auto step = parakeet_decoder_step(model, emitted, frame, *state);
      if (!step) return std::unexpected(step.error());
      const std::vector<float>& scores = step->first;
      // Scores past the vocabulary are not tokens and must not compete for the maximum. With
      // vocab_size 5 and 7 scores, indexes 0 to 4 are considered.
      size_t considered = scores.size();
      if (scores.size() > model.vocab_size) {
        log::trace(kInferenceTarget, "TDT model detected: splitting {} logits into vocab({}) + duration", scores.size(),
                   model.vocab_size);
        considered = size_t(model.vocab_size);
      }
      // The >= makes the last of several equal maxima win, so scores of 1, 3, 3 pick index 2.
      std::optional<size_t> best;
      for (size_t i = 0; i < considered; ++i)
        if (!best || scores[i] >= scores[*best]) best = i;
      // A blank, or an empty list of scores, moves on to the next frame. The new state is dropped
      // here: it is adopted just when a token is emitted, so the state keeps matching the last
      // emitted token.
      if (!best || int64_t(*best) == int64_t(model.blank_idx)) {
        ++t;
        symbols = 0;
        continue;
      }
      *state = std::move(step->second);
      emitted.push_back(int32_t(*best));
      emitted_frames.push_back(t);
      // After a token the same frame is decoded again, since one frame may yield several. The cap
      // moves on from a frame for which the model keeps giving tokens without a blank.
      if (++symbols == kMaxSymbolsPerFrame) {
        ++t;
        symbols = 0;
      }
    }
    ParakeetTranscriptionResult r;
    std::string joined;
    // The ids were picked below vocab_size, which the model's constructor takes from vocab.size(),
    // so tokens and timestamps pair up by index. The tokens keep their raw spacing; the tidying
    // applies to the joined text.
    for (int32_t id : emitted) {
      if (id >= 0 && size_t(id) < model.vocab.size()) {
        r.tokens.push_back(model.vocab[size_t(id)]);
        joined += model.vocab[size_t(id)];
      }
    }
    r.text = clean_transcript_text(joined);
    for (size_t f : emitted_frames) r.timestamps.push_back(float(f) * kEncoderFrameSeconds);
    results.push_back(std::move(r));
  }
  return results;
}

ParakeetResult<ParakeetTranscriptionResult> parakeet_transcribe_samples(const ParakeetModel& model,
                                                                        std::vector<float> samples) {
  // The count is read before the samples are moved away in the next statement; it serves as both
  // the waveform's second dimension and the item's length.
  const int64_t n = int64_t(samples.size());
  OwnedArray<float> waveforms{{1, n}, std::move(samples)};
  OwnedArray<int64_t> lengths{{1}, {n}};
  auto results = parakeet_transcribe_chunk(model, waveforms, lengths);
  if (!results) return std::unexpected(results.error());
  // The results are empty when the encoder returns a batch of zero or no lengths, and front() must
  // not be called then.
  if (results->empty()) return std::unexpected(ParakeetError::io("invalid data", "No transcription result returned"));
  return std::move(results->front());
}

}  // namespace ostrel::transcribe::parakeet
