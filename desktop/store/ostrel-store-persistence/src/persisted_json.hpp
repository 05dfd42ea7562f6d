#pragma once
// The JSON text of a persisted value, written so that every later load accepts it.
//
// The store can hold what JSON cannot carry or our readers refuse: a loudness measured on
// silence is minus infinity or NaN, a transcript token can end in the middle of a multi-byte
// character, a media error can embed a file name that is not UTF-8. Refusing such a save would
// stop every later save of the project, and writing it raw gives a file whose load fails as a
// whole, so each writer of persisted JSON repairs the text instead and logs what it repaired:
// - a byte that does not start a valid UTF-8 sequence becomes U+FFFD;
// - a number that is not finite is written as null, as JSON has it, when the value reads back
//   with that null (an optional field); otherwise every such number of the value is written as
//   the nearest finite one (the largest or lowest double for an infinity, 0.0 for NaN).
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::store_persistence::detail {

// `text` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view text);

// Logs at warn under `target`: "Saving {column} of {row}: {what}".
void log_repair(std::string_view target, std::string_view column, std::string_view row, std::string_view what);

// `column` and `row` name the field in the repair's warning ("medias.audio_stats", "m1"). The
// text replaces what `out` held, in its storage (a caller writing many values reuses one buffer).
template <class T>
void persisted_json_into(std::string& out, const T& value, std::string_view target, std::string_view column,
                         std::string_view row) {
  using json::TextWriter;
  auto write = [&](TextWriter::NonFinite mode, size_t* non_finite) {
    out.clear();
    TextWriter w(out);
    w.set_non_finite(mode);
    json::Codec<T>::write(w, value);
    if (non_finite != nullptr) *non_finite = w.non_finite_count();
  };
  size_t non_finite = 0;
  write(TextWriter::NonFinite::Null, &non_finite);
  const bool valid_utf8 = json::is_valid_utf8(out);
  if (!valid_utf8) out = replace_invalid_utf8(out);
  if (non_finite > 0 && !json::from_text<T>(out)) {
    write(TextWriter::NonFinite::Nearest, nullptr);
    if (!valid_utf8) out = replace_invalid_utf8(out);
    log_repair(target, column, row, "a number that is not finite is written as the nearest finite number");
  }
  if (!valid_utf8) log_repair(target, column, row, "text that is not valid UTF-8 is written with replacement characters");
}

template <class T>
std::string persisted_json(const T& value, std::string_view target, std::string_view column, std::string_view row) {
  std::string out;
  persisted_json_into(out, value, target, column, row);
  return out;
}

}  // namespace ostrel::store_persistence::detail
