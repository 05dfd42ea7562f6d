#pragma once
// The round trip that every generated sample goes through: written as text and read back (also
// from buffered content), turned into a tree that is printed and read back, read back from the
// tree, and copied. Each path must give back a value equal to the sample (the same text, for a
// type without equality), and the text writer must give the same text again.
//
// The checks collect their findings as text, so that a test asserts once per sample: the
// round trip is compiled for every type of a schema, and one assertion each keeps that cheap.
// The samples come in parts (`check_samples_part`), which tests spread over files that compile
// in parallel.
#include <gtest/gtest.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json_samples.hpp"

namespace ostrel::store::test {

template <class T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else {
    return json::to_text(a) == json::to_text(b);
  }
}

// What went wrong on the paths of one sample, one line each; empty when nothing did.
template <class T>
std::string round_trip_problems(const T& value) {
  std::string problems;
  auto problem = [&](std::string_view path, std::string_view detail) {
    problems += std::string(path) + ": " + std::string(detail) + "\n";
  };
  // A read result: it must hold a value equal to the sample.
  auto check = [&](std::string_view path, const json::Result<T>& r, const std::string& input) {
    if (!r) {
      problem(path, r.error().text() + " reading " + input);
    } else if (!same_value(*r, value)) {
      problem(path, "another value read from " + input + ", written " + json::to_text(*r));
    }
  };

  const std::string text = json::to_text(value);
  const auto from_text = json::from_text<T>(text);
  check("text", from_text, text);
  if (from_text && json::to_text(*from_text) != text) problem("text", "written again differently");

  auto content = json::parse_content(text);
  if (!content) {
    problem("content", content.error().text());
  } else {
    check("content", json::from_content<T>(std::move(*content)), text);
  }

  const json::Value tree = json::to_tree(value);
  const std::string printed = json::print(tree);
  check("printed tree", json::from_text<T>(printed), printed);
  check("tree", json::from_tree<T>(tree), printed);

  const T copy = value;
  if (!same_value(copy, value)) problem("copy", "differs from the original");
  if (json::to_text(copy) != text) problem("copy", "written differently");
  return problems;
}

// Round trips every sample of one part of the schema's types; returns how many it checked.
template <std::size_t Part, std::size_t Parts>
std::size_t check_samples_part() {
  std::size_t count = 0;
  samples::for_each_sample_part<Part, Parts>([&](std::string_view name, const auto& value, bool full) {
    EXPECT_EQ(round_trip_problems(value), "")
        << name << (full ? " (optionals present)" : " (optionals absent)") << ": " << json::to_text(value);
    ++count;
  });
  return count;
}

}  // namespace ostrel::store::test
