#pragma once
// Media time: a signed count of units and the units per second, compared and shifted exactly
// with 128-bit arithmetic. Every overflow is an error value, never undefined behaviour.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>

#include "ostrel/json/read.hpp"

namespace ostrel::time {

inline constexpr int32_t kNanosPerSecond = 1000000000;

struct Time {
  int64_t value = 0;
  int32_t timescale = 0;
  // Field by field; use time_cmp for the order of the rationals.
  friend bool operator==(const Time&, const Time&) = default;
};

// A non-negative duration: whole seconds plus nanoseconds (0..999999999).
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static Duration from_nanos(uint64_t n) { return {n / 1000000000u, uint32_t(n % 1000000000u)}; }
  static Duration from_millis(uint64_t ms) { return {ms / 1000u, uint32_t(ms % 1000u) * 1000000u}; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

struct TimeError {
  std::string message;
  friend bool operator==(const TimeError&, const TimeError&) = default;
};

template <class T>
using Result = std::expected<T, TimeError>;

inline constexpr std::string_view kConversionError = "out of range integral type conversion attempted";
inline constexpr std::string_view kTimescalesDoNotMatch = "Timescales do not match";

// CLOCK_MONOTONIC in nanoseconds (the counter at a frequency of 1e9 per second).
Result<Time> time_now();
Result<Time> time_checked_add_duration(Time t, Duration d);
Result<Time> time_checked_sub_duration(Time t, Duration d);
Result<Time> time_saturating_sub_duration(Time t, Duration d);
Result<Time> time_sub(Time a, Time b);
Result<Time> time_from_nanos_i128(__int128 nanos);
Result<Time> time_from_secs_f64(double secs);
std::strong_ordering time_cmp(Time a, Time b);

// "Time { value: 1500, timescale: 1000 }".
std::string time_debug(Time t);

}  // namespace ostrel::time

namespace ostrel::json {

template <>
struct Codec<time::Time> {
  static constexpr FieldDesc kFields[] = {{"value", FieldRule::Required}, {"timescale", FieldRule::Required}};
  static constexpr RecordDesc kDesc{"struct Time", "struct Time with 2 elements", kFields};

  template <class D>
  static Status read(D& de, time::Time& out) {
    return read_record(de, kDesc, [&](size_t index, auto& field) -> Status {
      if (index == 0) return Codec<int64_t>::read(field, out.value);
      return Codec<int32_t>::read(field, out.timescale);
    });
  }
  static void write(TextWriter& w, const time::Time& t) {
    w.begin_object();
    w.key("value");
    w.i64(t.value);
    w.key("timescale");
    w.i64(t.timescale);
    w.end_object();
  }
  static Value to_tree(const time::Time& t) {
    Object o;
    o.insert("value", Value(t.value));
    o.insert("timescale", Value(int64_t(t.timescale)));
    return Value(std::move(o));
  }
};

}  // namespace ostrel::json
