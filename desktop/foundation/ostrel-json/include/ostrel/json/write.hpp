#pragma once
// Writers: compact JSON text (no white space), the indented form, and the float texts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/json/value.hpp"

namespace ostrel::json {

// Shortest decimal text that reads back to the same double, in this layout (digits d of length
// n and exponent k with value d * 10^k, kk = n + k): for k >= 0 and kk <= 16 the digits, k zeros
// and ".0" (1.0, 1500.0); for k < 0 and 0 < kk <= 16 a point after kk digits (12.34); for
// -5 < kk <= 0 "0." and -kk zeros before the digits (0.001234); otherwise the first digit, a
// point and the rest when there is more than one digit, "e" and kk - 1 (1e16, 1e-7, 1.234e33).
// A value that is not finite gives "null" (JSON has no NaN or infinity).
std::string format_f64(double v);
// The shortest digits that read back to the same 32-bit float (0.1f -> "0.1"), in the same layout
// with narrower bounds: plain while kk <= 13, "0.000ddd" while kk > -6 (1e13f -> "1e13",
// 1e-6f -> "0.000001").
std::string format_f32(float v);
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Appends s as a JSON string: quotes, \" \\ \b \f \n \r \t, other characters below 0x20 as
// \u00xx with lower-case hex digits, everything else (non-ASCII included) as is; no "\/".
void append_quoted(std::string& out, std::string_view s);

// Compact writer for typed writers that emit keys in declaration order. Separators are placed
// automatically: call key() before each member value inside an object.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite -> null, or the nearest finite value (see NonFinite)
  void f32(float v);   // shortest as f32; non-finite as f64
  void string(std::string_view s);
  void raw(std::string_view json);  // an already written JSON value
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // For generated writers, which know the layout of their records and write its constant parts
  // as one precomputed text (keys and tags that need no escape, quoted, with their separators):
  // - begin_object_to_key: an object's opening, its first members if any, and the next key
  //   with its colon, e.g. {"kind":"VideoClip","scene_id": ; a value follows;
  // - begin_object_members: an object's opening and its first members, e.g. {"kind":"Layout" ;
  //   further members or the end follow;
  // - next_key: the comma, the quoted key and the colon of a member after the first one of the
  //   open object, e.g. ,"take_id": ; a value follows.
  // The text is the same as that of begin_object, key and the values' calls.
  void begin_object_to_key(std::string_view text);
  void begin_object_members(std::string_view text);
  void next_key(std::string_view text) {
    out_ += text;
    after_key_ = true;
  }

  std::string& out() { return out_; }

  // What f64 and f32 write for a value that is not finite: null (JSON has no NaN or infinity), or
  // for forms whose readers refuse null there, the nearest finite value (the largest or lowest
  // one for an infinity, 0 for NaN).
  enum class NonFinite { Null, Nearest };
  void set_non_finite(NonFinite mode) { non_finite_mode_ = mode; }
  // How many values that were not finite f64 and f32 have written.
  size_t non_finite_count() const { return non_finite_count_; }

 private:
  void before_value();
  template <class F>
  F finite_or_null(F v);
  std::string& out_;
  NonFinite non_finite_mode_ = NonFinite::Null;
  size_t non_finite_count_ = 0;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// Compact text of a tree: members in the tree's (sorted) order.
void print(const Value& v, std::string& out);
std::string print(const Value& v);
// Indented text of a tree: a line break before every member and element, `indent` spaces per
// level, ": " after each key; empty containers stay "{}" and "[]".
void print_pretty(const Value& v, std::string& out, int indent = 2);
std::string print_pretty(const Value& v, int indent = 2);

}  // namespace ostrel::json
