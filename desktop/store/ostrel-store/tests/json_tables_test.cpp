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
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/json_samples.hpp"
#include "ostrel/test_support/json_tables.hpp"

#ifndef OSTREL_STORE_JSON_TABLES
#error "OSTREL_STORE_JSON_TABLES names the folder of the golden tables"
#endif

namespace ostrel::store {
namespace {

// Every type with a JSON form, by name: the samples name each type (an enum's samples are
// "Enum::Variant", the commands their dotted names); the patches and the types of imported
// schema sets (which have no samples of their own here) are listed below.
const test_support::JsonTableReaders& readers() {
  static const auto table = [] {
    test_support::JsonTableReaders t;
    samples::for_each_sample([&](std::string_view name, const auto& value, bool) {
      using T = std::decay_t<decltype(value)>;
      std::string type(name.substr(0, name.find("::")));
      if (type.find('.') != std::string::npos) type = "CommandKind";
      t.try_emplace(type, &test_support::read_json_table_row<T>);
    });
#define OSTREL_TABLE_TYPE(T) t.try_emplace(#T, &test_support::read_json_table_row<T>);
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

std::vector<std::string> table_files() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(OSTREL_STORE_JSON_TABLES))
    if (e.path().extension() == ".table") files.push_back(e.path().stem().string());
  std::sort(files.begin(), files.end());
  return files;
}

class JsonTable : public testing::TestWithParam<std::string> {};

TEST_P(JsonTable, EveryRowOnEveryPath) {
  test_support::check_json_table(std::filesystem::path(OSTREL_STORE_JSON_TABLES) / (GetParam() + ".table"), readers(),
                                 {"text", "tree", "buffered"});
}

INSTANTIATE_TEST_SUITE_P(Golden, JsonTable, testing::ValuesIn(table_files()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace ostrel::store
