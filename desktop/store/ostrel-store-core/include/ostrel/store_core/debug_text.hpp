#pragma once
// Debug text of store values: the one-line form that log lines and fault messages show.
//
// The forms of the scalars live here; the generated store code writes records and enums
// with them (`Name { a: 1, b: "x" }`, `Clip(ClipScope { ... })`, `Favorites`). The overloads
// of `append_debug_text` below cover the scalars and the containers that store types are
// built from; the generated code adds one overload per store type, found by argument-
// dependent lookup, so the containers here print store types as well.
//
// - text: between double quotes; `"` and `\` are escaped with a backslash, tab, carriage
//   return, line feed and NUL are written `\t`, `\r`, `\n`, `\0`, other control characters
//   and the invisible formatting characters (bidirectional controls, zero-width characters,
//   line and paragraph separators, the byte order mark) are written `\u{hex}` with the code
//   point in lower-case hexadecimal; a byte that is not part of well-formed UTF-8 is written
//   `\x` and two hex digits. Everything else, single quotes and non-ASCII letters included,
//   is written as it is.
// - floating point: the fewest significant digits that read back as the same value, with at
//   least one digit after the point (`18.0`, `0.25`); a non-zero magnitude below 1e-4 or of
//   at least 1e16 switches to the exponent form (`1e-5`, `2.5e16`). `NaN`, `inf`, `-inf`,
//   `-0.0`.
// - integers in decimal, booleans as `true` and `false`.
// - a file-system path as its text; a JSON value as its compact JSON text.
// - optional: `None` or `Some(...)`; list: `[a, b]`; id-keyed map: `{"k": v}` in the map's
//   order; pair: `(a, b)`; shared value: the value's own text (`null` when there is none).
#include <charconv>
#include <concepts>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::json {
class Value;
}  // namespace ostrel::json

namespace ostrel::store_core {

// Scalar forms -----------------------------------------------------------------------------

void append_debug_string(std::string& out, std::string_view text);
void append_debug_float(std::string& out, double value);
void append_debug_float(std::string& out, float value);
void append_debug_path(std::string& out, const std::filesystem::path& path);
void append_debug_json(std::string& out, const json::Value& value);

template <std::integral I>
  requires(!std::same_as<I, bool>)
void append_debug_integer(std::string& out, I value) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

inline void append_debug_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// The overloads of generic code -------------------------------------------------------------
//
// All are declared before any is defined, so that a container of containers finds the inner
// overload. Booleans, text, paths and JSON values are templates that take their own type
// only: a pointer never converts to `bool`, text of any string type lands on the text form,
// and nothing converts into a path or a JSON value on the way.

template <class S>
  requires std::convertible_to<const S&, std::string_view>
void append_debug_text(std::string& out, const S& text);
template <std::same_as<bool> B>
void append_debug_text(std::string& out, B value);
template <std::integral I>
  requires(!std::same_as<I, bool>)
void append_debug_text(std::string& out, I value);
inline void append_debug_text(std::string& out, double value) { append_debug_float(out, value); }
inline void append_debug_text(std::string& out, float value) { append_debug_float(out, value); }
template <std::same_as<std::filesystem::path> P>
void append_debug_text(std::string& out, const P& path);
template <std::same_as<json::Value> V>
void append_debug_text(std::string& out, const V& value);

template <class T>
void append_debug_text(std::string& out, const std::optional<T>& value);
template <class T, class A>
void append_debug_text(std::string& out, const std::vector<T, A>& items);
template <class T, class C, class A>
void append_debug_text(std::string& out, const std::map<std::string, T, C, A>& items);
template <class A, class B>
void append_debug_text(std::string& out, const std::pair<A, B>& pair);
template <class T>
void append_debug_text(std::string& out, const std::shared_ptr<T>& value);

template <class S>
  requires std::convertible_to<const S&, std::string_view>
void append_debug_text(std::string& out, const S& text) {
  append_debug_string(out, std::string_view(text));
}

template <std::same_as<bool> B>
void append_debug_text(std::string& out, B value) {
  append_debug_bool(out, value);
}

template <std::integral I>
  requires(!std::same_as<I, bool>)
void append_debug_text(std::string& out, I value) {
  append_debug_integer(out, value);
}

template <std::same_as<std::filesystem::path> P>
void append_debug_text(std::string& out, const P& path) {
  append_debug_path(out, path);
}

template <std::same_as<json::Value> V>
void append_debug_text(std::string& out, const V& value) {
  append_debug_json(out, value);
}

template <class T>
void append_debug_text(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug_text(out, *value);
  out += ')';
}

template <class T, class A>
void append_debug_text(std::string& out, const std::vector<T, A>& items) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_text(out, item);
  }
  out += ']';
}

template <class T, class C, class A>
void append_debug_text(std::string& out, const std::map<std::string, T, C, A>& items) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_string(out, key);
    out += ": ";
    append_debug_text(out, item);
  }
  out += '}';
}

template <class A, class B>
void append_debug_text(std::string& out, const std::pair<A, B>& pair) {
  out += '(';
  append_debug_text(out, pair.first);
  out += ", ";
  append_debug_text(out, pair.second);
  out += ')';
}

template <class T>
void append_debug_text(std::string& out, const std::shared_ptr<T>& value) {
  if (!value) {
    out += "null";
    return;
  }
  append_debug_text(out, *value);
}

// The debug text of any value that has an `append_debug_text` overload.
template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug_text(out, value);
  return out;
}

}  // namespace ostrel::store_core
