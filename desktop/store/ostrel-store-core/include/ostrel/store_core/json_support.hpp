#pragma once
// What the generated JSON codecs of every schema set use beyond the JSON engine: codecs of shared
// values and paths, readers of `usize` values and of boxes, the names of unit enums, and the
// explicit instantiations of the readers for the engine's three sources. (Each set has its own
// `Box`, whose codec is generated with the set's codecs.)
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/json/read.hpp"

namespace ostrel::store_core::json_support {

// The text of a path as JSON writes it: the path's bytes when they are UTF-8, otherwise the
// bytes with each invalid sequence replaced by U+FFFD (JSON text holds UTF-8 only, and a text
// that the reader refuses would lose the whole document, not only this path).
std::string path_text(const std::filesystem::path& p);

// The declared JSON name of a unit enum value; empty for a value outside the enum.
template <class E>
std::string_view name_of(std::span<const std::string_view> names, E value) {
  const auto i = static_cast<size_t>(value);
  return i < names.size() ? names[i] : std::string_view();
}

// Readers of types that hold a `usize`. std::size_t is std::uint64_t here, so the codec of the
// type cannot tell a `usize` from a `u64`; these readers give the text "usize" to its errors.
struct CodecReader {
  template <class D, class T>
  static json::Status read(D& de, T& out) {
    return json::Codec<T>::read(de, out);
  }
};

struct UsizeReader {
  template <class D>
  static json::Status read(D& de, std::size_t& out) {
    return json::read_int<std::size_t>(de, out, "usize");
  }
};

template <class Inner>
struct OptionalReader {
  template <class D, class T>
  static json::Status read(D& de, std::optional<T>& out) {
    return json::read_optional(de, out, [](auto& d, T& v) { return Inner::read(d, v); });
  }
};

template <class Inner>
struct ListReader {
  template <class D, class T>
  static json::Status read(D& de, std::vector<T>& out) {
    out.clear();
    return json::read_seq(de, [&](auto& d) -> json::Status {
      T v{};
      OSTREL_JSON_TRY(Inner::read(d, v));
      out.push_back(std::move(v));
      return {};
    });
  }
};

template <class Inner>
struct MapReader {
  template <class D, class T>
  static json::Status read(D& de, std::map<std::string, T>& out) {
    out.clear();
    return json::read_map(de, [&](std::string key, auto& d) -> json::Status {
      T v{};
      OSTREL_JSON_TRY(Inner::read(d, v));
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    });
  }
};

template <class First, class Second>
struct PairReader {
  template <class D, class A, class B>
  static json::Status read(D& de, std::pair<A, B>& out) {
    return json::read_pair(
        de, [&](auto& d) { return First::read(d, out.first); }, [&](auto& d) { return Second::read(d, out.second); });
  }
};

// Reads into the value of a box (a `Box<T>` of any schema set); a box that was moved from gets
// a new value first.
template <class Inner>
struct BoxReader {
  template <class D, class B>
  static json::Status read(D& de, B& out) {
    if (out.valueless_after_move()) out = B();
    return Inner::read(de, *out);
  }
};

template <class Inner>
struct SharedReader {
  template <class D, class T>
  static json::Status read(D& de, std::shared_ptr<const T>& out) {
    T v{};
    OSTREL_JSON_TRY(Inner::read(de, v));
    out = std::make_shared<const T>(std::move(v));
    return {};
  }
};

// The data of a struct variant of an externally tagged enum: from a value tree it must be an
// object ("invalid type: sequence, expected struct variant"); text and buffered content also
// give it as an array, which the record reader takes.
template <class D>
json::Status check_struct_variant_data(D& data) {
  if constexpr (std::is_same_v<std::decay_t<D>, json::TreeDe>) {
    auto s = data.scalar();
    if (!s) return std::unexpected(std::move(s.error()));
    if (s->kind != json::Kind::Object) return std::unexpected(json::invalid_type(json::describe(*s), "struct variant"));
  }
  return {};
}

}  // namespace ostrel::store_core::json_support

namespace ostrel::json {

// A shared value has the JSON form of the value it shares; a reader makes a new one. An empty
// pointer is written as null.
template <class T>
struct Codec<std::shared_ptr<const T>> {
  template <class D>
  static Status read(D& de, std::shared_ptr<const T>& out) {
    return ::ostrel::store_core::json_support::SharedReader<::ostrel::store_core::json_support::CodecReader>::read(de, out);
  }
  static void write(TextWriter& w, const std::shared_ptr<const T>& v) {
    if (!v) {
      w.null();
      return;
    }
    Codec<T>::write(w, *v);
  }
  static Value to_tree(const std::shared_ptr<const T>& v) { return v ? Codec<T>::to_tree(*v) : Value(); }
};

// A path is a JSON string; errors expect "path string".
template <>
struct Codec<std::filesystem::path> {
  template <class D>
  static Status read(D& de, std::filesystem::path& out) {
    std::string s;
    OSTREL_JSON_TRY(read_string(de, s, "path string"));
    out = std::filesystem::path(std::move(s));
    return {};
  }
  static void write(TextWriter& w, const std::filesystem::path& v) { w.string(::ostrel::store_core::json_support::path_text(v)); }
  static Value to_tree(const std::filesystem::path& v) { return Value(::ostrel::store_core::json_support::path_text(v)); }
};

}  // namespace ostrel::json

// The readers of a generated codec, compiled for the engine's three sources (written in
// namespace ostrel::json after the reader's definition).
#define OSTREL_STORE_JSON_READERS(T)                                             \
  template ::ostrel::json::Status Codec<T>::read(::ostrel::json::TextDe&, T&);    \
  template ::ostrel::json::Status Codec<T>::read(::ostrel::json::TreeDe&, T&);    \
  template ::ostrel::json::Status Codec<T>::read(::ostrel::json::ContentDe&, T&)
