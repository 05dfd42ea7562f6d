#pragma once
// Golden tables of JSON forms, for the table tests of a schema set: each `.table` file of a
// folder holds rows of an input, the reading paths it goes through and the exact outcome.
//
// A table file is lines of text. `#` starts a comment line; blank lines are skipped.
//   type NAME                      the type the rows below read
//   PATHS INPUT => TEXT            reads INPUT and writes the value back as compact text
//   PATHS INPUT ~> TREE            reads INPUT and prints the value's tree
//   PATHS INPUT !! MESSAGE         the read fails with MESSAGE (text errors: without position)
//   PATHS INPUT ## TEXT            reads INPUT and gives the value's one-line debug text
//   PATHS INPUT == OTHER           reads both: the values are equal, and a copy of the first
//                                  equals it and writes the same text
//   PATHS INPUT != OTHER           reads both: the values are unequal
// PATHS is `all` or paths joined by `+`: `text` (JSON text, streaming), `tree` (the text parsed
// into a value tree first), `buffered` (the text parsed into buffered content first), or a path
// of the set's own that its test names (the task payloads' tagged envelopes). INPUT runs up to
// the first " => ", " ~> ", " !! ", " ## ", " == " or " != ".
//
//   TEST_P(MyTable, EveryRowOnEveryPath) {
//     test_support::check_json_table(dir / (GetParam() + ".table"), readers(), {"text", "tree", "buffered"});
//   }
// with readers() a map from type name to a `JsonTableReader`, `read_json_table_row<T>` for the
// three paths of the JSON engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/json/content.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::test_support {

enum class JsonTableOut { Text, Tree, Error, Debug, Equal, Unequal };

// The outcome of one read: the written value (as the row asks for it) or the error message.
struct JsonTableOutcome {
  bool ok = false;
  std::string text;
};

using JsonTableReader = std::function<JsonTableOutcome(std::string_view path, JsonTableOut out, std::string_view input)>;
using JsonTableReaders = std::map<std::string, JsonTableReader, std::less<>>;

// An equality row's two inputs, joined by this mark.
inline constexpr std::string_view kJsonTableOtherMark = "\x1f";

// A value of T read from INPUT on one of the engine's paths.
template <class T>
json::Result<T> read_json_on(std::string_view path, std::string_view input) {
  if (path == "text") return json::from_text<T>(input);
  if (path == "tree") {
    auto tree = json::parse(input);
    if (!tree) return json::fail(json::Error::data("input is not JSON: " + tree.error().text()));
    return json::from_tree<T>(std::move(*tree));
  }
  if (path == "buffered") {
    auto content = json::parse_content(input);
    if (!content) return json::fail(json::Error::data("input is not JSON: " + content.error().text()));
    return json::from_content<T>(std::move(*content));
  }
  return json::fail(json::Error::data("no path " + std::string(path) + " for this type"));
}

// The outcome of a row whose value is T: written back, compared, or the error.
template <class T, class Read>
JsonTableOutcome json_table_outcome(JsonTableOut out, std::string_view input, Read&& read) {
  if (out == JsonTableOut::Equal || out == JsonTableOut::Unequal) {
    if constexpr (!std::equality_comparable<T>) {
      return {false, "the type has no equality"};
    } else {
      const auto mark = input.find(kJsonTableOtherMark);
      auto a = read(input.substr(0, mark));
      auto b = read(input.substr(mark + kJsonTableOtherMark.size()));
      if (!a || !b) return {false, (a ? b : a).error().message};
      if (out == JsonTableOut::Unequal) return {*a != *b, *a != *b ? "unequal" : "equal"};
      const T copy = *a;
      const bool same = *a == *b && copy == *a && json::to_text(copy) == json::to_text(*a);
      return {same, same ? "equal" : "unequal"};
    }
  }
  auto r = read(input);
  if (!r) return {false, r.error().message};
  if (out == JsonTableOut::Debug) {
    // The set's debug text, found next to its types.
    if constexpr (requires(std::string& o) { append_debug_text(o, *r); }) return {true, debug_text(*r)};
    else return {false, "the type has no debug text"};
  }
  return {true, out == JsonTableOut::Tree ? json::print(json::to_tree(*r)) : json::to_text(*r)};
}

template <class T>
JsonTableOutcome read_json_table_row(std::string_view path, JsonTableOut out, std::string_view input) {
  return json_table_outcome<T>(out, input, [&](std::string_view in) { return read_json_on<T>(path, in); });
}

struct JsonTableRow {
  int line = 0;
  std::string type;
  std::vector<std::string> paths;
  std::string input;
  JsonTableOut out = JsonTableOut::Text;
  std::string expected;
};

inline std::string json_table_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The rows of one table file; a line that is no row (or names a path not in `paths`) fails the
// test with its line number.
inline std::vector<JsonTableRow> load_json_table(const std::filesystem::path& file, const std::set<std::string>& paths) {
  std::vector<JsonTableRow> rows;
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::string line, type;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = json_table_trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("type ")) {
      type = json_table_trim(std::string_view(t).substr(5));
      continue;
    }
    JsonTableRow row;
    row.line = n;
    row.type = type;
    const auto space = t.find(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << file.filename() << ":" << n << ": no input";
      continue;
    }
    std::string_view names = std::string_view(t).substr(0, space);
    const std::string_view rest = std::string_view(t).substr(space + 1);
    if (names == "all") names = "text+tree+buffered";
    bool bad_path = false;
    while (!names.empty()) {
      const auto plus = names.find('+');
      const std::string p(names.substr(0, plus));
      if (paths.contains(p)) row.paths.push_back(p);
      else bad_path = true;
      names = plus == std::string_view::npos ? std::string_view{} : names.substr(plus + 1);
    }
    size_t at = std::string_view::npos;
    for (const auto& [mark, out] : {std::pair{" => ", JsonTableOut::Text}, {" ~> ", JsonTableOut::Tree},
                                    {" !! ", JsonTableOut::Error}, {" ## ", JsonTableOut::Debug},
                                    {" == ", JsonTableOut::Equal}, {" != ", JsonTableOut::Unequal}}) {
      const auto p = rest.find(mark);
      if (p != std::string_view::npos && p < at) {
        at = p;
        row.out = out;
      }
    }
    if (bad_path || at == std::string_view::npos || type.empty()) {
      ADD_FAILURE() << file.filename() << ":" << n << ": not a row: " << t;
      continue;
    }
    row.input = json_table_trim(rest.substr(0, at));
    row.expected = json_table_trim(rest.substr(at + 4));
    if (row.out == JsonTableOut::Equal || row.out == JsonTableOut::Unequal) {
      row.input += std::string(kJsonTableOtherMark) + row.expected;
      row.expected = row.out == JsonTableOut::Equal ? "equal" : "unequal";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads every row of one table file on every path it names.
inline void check_json_table(const std::filesystem::path& file, const JsonTableReaders& readers,
                             const std::set<std::string>& paths) {
  const auto rows = load_json_table(file, paths);
  EXPECT_FALSE(rows.empty()) << file;
  const std::string name = file.filename().string();
  for (const JsonTableRow& row : rows) {
    const auto reader = readers.find(row.type);
    if (reader == readers.end()) {
      ADD_FAILURE() << name << ":" << row.line << ": no reader of type " << row.type;
      continue;
    }
    for (const std::string& path : row.paths) {
      const JsonTableOutcome got = reader->second(path, row.out, row.input);
      const bool error_row = row.out == JsonTableOut::Error;
      const std::string shown = got.ok ? (error_row ? "read: " + got.text : got.text)
                                       : (error_row ? got.text : "error: " + got.text);
      std::string input = row.input;
      if (const auto m = input.find(kJsonTableOtherMark); m != std::string::npos)
        input.replace(m, kJsonTableOtherMark.size(), " | ");
      const bool pass = got.ok == !error_row && got.text == row.expected;
      EXPECT_TRUE(pass) << name << ":" << row.line << " " << row.type << " via " << path << "\n  input:    " << input
                        << "\n  expected: " << row.expected << "\n  got:      " << shown;
    }
  }
}

// The stems of the `.table` files of a folder, sorted.
inline std::vector<std::string> json_table_files(const std::filesystem::path& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".table") files.push_back(e.path().stem().string());
  std::sort(files.begin(), files.end());
  return files;
}

// A test name made of a table file's stem.
inline std::string json_table_test_name(const std::string& stem) {
  std::string name;
  for (char c : stem) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace ostrel::test_support
