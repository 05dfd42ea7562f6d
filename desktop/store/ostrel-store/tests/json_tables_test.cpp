// Golden tables of the store's JSON forms: each file under tests/json_tables holds rows of an
// input, the reading paths it goes through and the exact outcome, and one test per file reads
// every row on every path it names.
//
// A table file is lines of text. `#` starts a comment line; blank lines are skipped.
//   type NAME                      the type the rows below read (a store type with a JSON form,
//                                  a node patch, PatchKind, GenericPatch)
//   PATHS INPUT => TEXT            reads INPUT and writes the value back as compact text
//   PATHS INPUT ~> TREE            reads INPUT and prints the value's tree
//   PATHS INPUT !! MESSAGE         the read fails with MESSAGE (text errors: without position)
//   PATHS INPUT ## TEXT            reads INPUT and gives the value's one-line debug text
//   PATHS INPUT == OTHER           reads both: the values are equal, and a copy of the first
//                                  equals it and writes the same text
//   PATHS INPUT != OTHER           reads both: the values are unequal
// PATHS is `all` or paths joined by `+`: `text` (JSON text, streaming), `tree` (the text parsed
// into a value tree first) and `buffered` (the text parsed into buffered content first).
// INPUT runs up to the first " => ", " ~> ", " !! ", " ## ", " == " or " != ".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/json_samples.hpp"

#ifndef OSTREL_STORE_JSON_TABLES
#error "OSTREL_STORE_JSON_TABLES names the folder of the golden tables"
#endif

namespace ostrel::store {
namespace {

enum class Path { Text, Tree, Buffered };
enum class Out { Text, Tree, Error, Debug, Equal, Unequal };

constexpr std::string_view path_name(Path p) {
  switch (p) {
    case Path::Text: return "text";
    case Path::Tree: return "tree";
    case Path::Buffered: return "buffered";
  }
  return "?";
}

// The outcome of one read: the written value (as the row asks for it) or the error message.
struct Outcome {
  bool ok = false;
  std::string text;
};

using Reader = std::function<Outcome(Path, Out, std::string_view)>;

template <class T>
json::Result<T> read_on(Path path, std::string_view input) {
  switch (path) {
    case Path::Text:
      return json::from_text<T>(input);
    case Path::Tree: {
      auto tree = json::parse(input);
      if (!tree) return json::fail(json::Error::data("input is not JSON: " + tree.error().text()));
      return json::from_tree<T>(std::move(*tree));
    }
    case Path::Buffered: {
      auto content = json::parse_content(input);
      if (!content) return json::fail(json::Error::data("input is not JSON: " + content.error().text()));
      return json::from_content<T>(std::move(*content));
    }
  }
  return json::fail(json::Error::data("unknown path"));
}

// An equality row's two inputs, split at its mark.
constexpr std::string_view kOtherMark = "\x1f";

template <class T>
Outcome compared(Path path, Out out, std::string_view input) {
  if constexpr (!std::equality_comparable<T>) {
    return {false, "the type has no equality"};
  } else {
    const auto mark = input.find(kOtherMark);
    auto a = read_on<T>(path, input.substr(0, mark));
    auto b = read_on<T>(path, input.substr(mark + kOtherMark.size()));
    if (!a || !b) return {false, (a ? b : a).error().message};
    if (out == Out::Unequal) return {*a != *b, *a != *b ? "unequal" : "equal"};
    const T copy = *a;
    const bool same = *a == *b && copy == *a && json::to_text(copy) == json::to_text(*a);
    return {same, same ? "equal" : "unequal"};
  }
}

template <class T>
Outcome read_as(Path path, Out out, std::string_view input) {
  if (out == Out::Equal || out == Out::Unequal) return compared<T>(path, out, input);
  auto r = read_on<T>(path, input);
  if (!r) return {false, r.error().message};
  switch (out) {
    case Out::Tree:
      return {true, json::print(json::to_tree(*r))};
    case Out::Debug:
      if constexpr (requires(std::string& o) { append_debug_text(o, *r); }) return {true, debug_text(*r)};
      else return {false, "the type has no debug text"};
    default:
      return {true, json::to_text(*r)};
  }
}

// Every type with a JSON form, by name: the samples name each type (an enum's samples are
// "Enum::Variant", the commands their dotted names); the patches and the types of imported
// schema sets (which have no samples of their own here) are listed below.
const std::map<std::string, Reader, std::less<>>& readers() {
  static const auto table = [] {
    std::map<std::string, Reader, std::less<>> t;
    samples::for_each_sample([&](std::string_view name, const auto& value, bool) {
      using T = std::decay_t<decltype(value)>;
      std::string type(name.substr(0, name.find("::")));
      if (type.find('.') != std::string::npos) type = "CommandKind";
      t.try_emplace(type, &read_as<T>);
    });
#define OSTREL_TABLE_TYPE(T) t.try_emplace(#T, &read_as<T>);
    OSTREL_TABLE_TYPE(SourceKind)
    OSTREL_TABLE_TYPE(SupportedSourceConfiguration)
    OSTREL_TABLE_TYPE(SourceStatus)
    OSTREL_TABLE_TYPE(SourceTransport)
    OSTREL_TABLE_TYPE(RootPatch)
    OSTREL_TABLE_TYPE(AppPatch)
    OSTREL_TABLE_TYPE(SettingsPatch)
    OSTREL_TABLE_TYPE(WindowsPatch)
    OSTREL_TABLE_TYPE(ActivityPatch)
    OSTREL_TABLE_TYPE(PermissionsPatch)
    OSTREL_TABLE_TYPE(RecentProjectsPatch)
    OSTREL_TABLE_TYPE(NotificationPatch)
    OSTREL_TABLE_TYPE(RecorderPatch)
    OSTREL_TABLE_TYPE(TeleprompterPatch)
    OSTREL_TABLE_TYPE(CapturePatch)
    OSTREL_TABLE_TYPE(PlayerPatch)
    OSTREL_TABLE_TYPE(FeedbackReportingPatch)
    OSTREL_TABLE_TYPE(ProjectLoadingSessionPatch)
    OSTREL_TABLE_TYPE(ProjectPatch)
    OSTREL_TABLE_TYPE(ScenePatch)
    OSTREL_TABLE_TYPE(TakePatch)
    OSTREL_TABLE_TYPE(ClipPatch)
    OSTREL_TABLE_TYPE(MediaPatch)
    OSTREL_TABLE_TYPE(SceneTimelinePatch)
    OSTREL_TABLE_TYPE(SceneTimelineSegmentPatch)
    OSTREL_TABLE_TYPE(SourcePatch)
    OSTREL_TABLE_TYPE(ProjectSourcePatch)
    OSTREL_TABLE_TYPE(ProjectTimelinePatch)
    OSTREL_TABLE_TYPE(ProjectBackgroundPatch)
    OSTREL_TABLE_TYPE(PlaybackPatch)
    OSTREL_TABLE_TYPE(RenderTargetPatch)
    OSTREL_TABLE_TYPE(WallpaperPatch)
    OSTREL_TABLE_TYPE(PatchKind)
    OSTREL_TABLE_TYPE(GenericPatch)
    OSTREL_TABLE_TYPE(GenericPatchRecord)
#undef OSTREL_TABLE_TYPE
    return t;
  }();
  return table;
}

struct Row {
  int line = 0;
  std::string type;
  std::vector<Path> paths;
  std::string input;
  Out out = Out::Text;
  std::string expected;
};

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The rows of one table file; a line that is no row fails the test with its line number.
std::vector<Row> load_rows(const std::filesystem::path& file) {
  std::vector<Row> rows;
  std::ifstream in(file);
  EXPECT_TRUE(in.good()) << file;
  std::string line;
  std::string type;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.starts_with("type ")) {
      type = trim(std::string_view(t).substr(5));
      continue;
    }
    Row row;
    row.line = n;
    row.type = type;
    const auto space = t.find(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << file.filename() << ":" << n << ": no input";
      continue;
    }
    std::string_view paths = std::string_view(t).substr(0, space);
    const std::string_view rest = std::string_view(t).substr(space + 1);
    if (paths == "all") paths = "text+tree+buffered";
    bool bad_path = false;
    while (!paths.empty()) {
      const auto plus = paths.find('+');
      const std::string_view p = paths.substr(0, plus);
      if (p == "text") row.paths.push_back(Path::Text);
      else if (p == "tree") row.paths.push_back(Path::Tree);
      else if (p == "buffered") row.paths.push_back(Path::Buffered);
      else bad_path = true;
      paths = plus == std::string_view::npos ? std::string_view{} : paths.substr(plus + 1);
    }
    size_t at = std::string_view::npos;
    for (const auto& [mark, out] : {std::pair{" => ", Out::Text}, {" ~> ", Out::Tree}, {" !! ", Out::Error},
                                    {" ## ", Out::Debug}, {" == ", Out::Equal}, {" != ", Out::Unequal}}) {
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
    row.input = trim(rest.substr(0, at));
    row.expected = trim(rest.substr(at + 4));
    if (row.out == Out::Equal || row.out == Out::Unequal) {
      row.input += std::string(kOtherMark) + row.expected;
      row.expected = row.out == Out::Equal ? "equal" : "unequal";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> table_files() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(OSTREL_STORE_JSON_TABLES))
    if (e.path().extension() == ".table") files.push_back(e.path().stem().string());
  std::sort(files.begin(), files.end());
  return files;
}

class JsonTable : public testing::TestWithParam<std::string> {};

TEST_P(JsonTable, EveryRowOnEveryPath) {
  const auto file = std::filesystem::path(OSTREL_STORE_JSON_TABLES) / (GetParam() + ".table");
  const auto rows = load_rows(file);
  EXPECT_FALSE(rows.empty()) << file;
  for (const Row& row : rows) {
    const auto reader = readers().find(row.type);
    if (reader == readers().end()) {
      ADD_FAILURE() << GetParam() << ":" << row.line << ": no JSON form of type " << row.type;
      continue;
    }
    for (Path path : row.paths) {
      const Outcome got = reader->second(path, row.out, row.input);
      const std::string shown = got.ok ? (row.out == Out::Error ? "read: " + got.text : got.text)
                                       : (row.out == Out::Error ? got.text : "error: " + got.text);
      std::string input = row.input;
      if (const auto m = input.find(kOtherMark); m != std::string::npos) input.replace(m, kOtherMark.size(), " | ");
      const bool pass = got.ok == (row.out != Out::Error) && got.text == row.expected;
      EXPECT_TRUE(pass) << GetParam() << ".table:" << row.line << " " << row.type << " via "
                        << path_name(path) << "\n  input:    " << input << "\n  expected: "
                        << row.expected << "\n  got:      " << shown;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, JsonTable, testing::ValuesIn(table_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ostrel::store
