#pragma once
// Building blocks of payload types: file paths, and records declared once by their field list,
// which gives them their JSON codec (object form in declaration order; read from an object in
// any order or from an array in declaration order) and the check that runs before they are
// written.
//
//   struct ListFontsTaskResult {
//     static constexpr std::string_view kTypeName = "ListFontsTaskResult";
//     std::vector<std::string> fonts;
//   };
//   template <> struct RecordFields<ListFontsTaskResult> {
//     static constexpr std::string_view name = "ListFontsTaskResult";
//     static constexpr auto fields = std::tuple{field("fonts", &ListFontsTaskResult::fonts)};
//   };
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/task/task.hpp"

namespace ostrel::task {

// A file path. It is written as a JSON string and must be valid UTF-8 to be written.
struct TaskPath {
  std::string text;
  friend bool operator==(const TaskPath&, const TaskPath&) = default;
};

bool is_valid_utf8(std::string_view text);
// The error of writing a path that is not valid UTF-8.
json::Error invalid_path_error();

template <class T, class M>
struct Field {
  using member_type = M;
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// Specialised per record: `name` (the expected-type text is "struct " + name) and `fields`, a
// tuple of `field(...)` in declaration order.
template <class T>
struct RecordFields;

template <class T>
concept PayloadRecord = requires {
  RecordFields<T>::name;
  RecordFields<T>::fields;
};

namespace detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <class T, size_t N>
struct RecordTexts {
  static std::string expecting() { return "struct " + std::string(RecordFields<T>::name); }
  static std::string expecting_array() {
    return "struct " + std::string(RecordFields<T>::name) + " with " + std::to_string(N) +
           (N == 1 ? " element" : " elements");
  }
};

template <class T, size_t... I>
constexpr auto field_descs(std::index_sequence<I...>) {
  using Fields = std::remove_cvref_t<decltype(RecordFields<T>::fields)>;
  return std::array<json::FieldDesc, sizeof...(I)>{json::FieldDesc{
      std::get<I>(RecordFields<T>::fields).key,
      IsOptional<typename std::tuple_element_t<I, Fields>::member_type>::value ? json::FieldRule::Optional
                                                                               : json::FieldRule::Required}...};
}

}  // namespace detail

template <>
struct PayloadCheck<TaskPath> {
  static json::Status check(const TaskPath& path) {
    if (!is_valid_utf8(path.text)) return std::unexpected(invalid_path_error());
    return {};
  }
};

template <class M>
struct PayloadCheck<std::vector<M>> {
  static json::Status check(const std::vector<M>& v) {
    if constexpr (std::is_arithmetic_v<M>) return {};
    for (const auto& e : v)
      if (auto st = PayloadCheck<M>::check(e); !st) return st;
    return {};
  }
};

template <class M>
struct PayloadCheck<std::optional<M>> {
  static json::Status check(const std::optional<M>& v) {
    if (v) return PayloadCheck<M>::check(*v);
    return {};
  }
};

template <PayloadRecord T>
struct PayloadCheck<T> {
  static json::Status check(const T& v) {
    json::Status out;
    std::apply(
        [&](const auto&... f) {
          ((out ? (void)(out = PayloadCheck<std::remove_cvref_t<decltype(v.*(f.member))>>::check(v.*(f.member)))
                : (void)0),
           ...);
        },
        RecordFields<T>::fields);
    return out;
  }
};

// Generated payload types name their fields through `for_each_field(f)` (schema attribute
// `@visit`); their codecs are generated too.
template <class T>
concept VisitedRecord = requires(const T& v) { v.for_each_field([](std::string_view, const auto&) {}); };

template <class T>
  requires(VisitedRecord<T> && !PayloadRecord<T>)
struct PayloadCheck<T> {
  static json::Status check(const T& v) {
    json::Status out;
    v.for_each_field([&](std::string_view, const auto& member) {
      if (out) out = PayloadCheck<std::remove_cvref_t<decltype(member)>>::check(member);
    });
    return out;
  }
};

}  // namespace ostrel::task

namespace ostrel::json {

template <>
struct Codec<task::TaskPath> {
  template <class D>
  static Status read(D& de, task::TaskPath& out) {
    return read_string(de, out.text, "path string");
  }
  static void write(TextWriter& w, const task::TaskPath& v) { w.string(v.text); }
  static Value to_tree(const task::TaskPath& v) { return Value(v.text); }
};

template <task::PayloadRecord T>
struct Codec<T, void> {
  static constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(task::RecordFields<T>::fields)>>;

  template <class D>
  static Status read(D& de, T& out) {
    static const std::string expecting = task::detail::RecordTexts<T, N>::expecting();
    static const std::string expecting_array = task::detail::RecordTexts<T, N>::expecting_array();
    static constexpr auto descs = task::detail::field_descs<T>(std::make_index_sequence<N>{});
    const RecordDesc desc{expecting, expecting_array, std::span<const FieldDesc>(descs.data(), descs.size())};
    return read_record(de, desc, [&](size_t index, auto& value) -> Status {
      return read_field(index, value, out, std::make_index_sequence<N>{});
    });
  }

  static void write(TextWriter& w, const T& v) {
    w.begin_object();
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::write(w, v.*(f.member))), ...);
        },
        task::RecordFields<T>::fields);
    w.end_object();
  }

  static Value to_tree(const T& v) {
    Object o;
    std::apply(
        [&](const auto&... f) {
          (o.insert(std::string(f.key), Codec<std::remove_cvref_t<decltype(v.*(f.member))>>::to_tree(v.*(f.member))),
           ...);
        },
        task::RecordFields<T>::fields);
    return Value(std::move(o));
  }

 private:
  template <class D, size_t... I>
  static Status read_field(size_t index, D& de, T& out, std::index_sequence<I...>) {
    Status st;
    ((index == I ? (void)(st = read_one<I>(de, out)) : (void)0), ...);
    return st;
  }
  template <size_t I, class D>
  static Status read_one(D& de, T& out) {
    const auto& f = std::get<I>(task::RecordFields<T>::fields);
    auto& member = out.*(f.member);
    return Codec<std::remove_cvref_t<decltype(member)>>::read(de, member);
  }
};

}  // namespace ostrel::json
