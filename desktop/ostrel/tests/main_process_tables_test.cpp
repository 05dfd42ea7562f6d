// Golden tables of the main process's own JSON documents (tests/main_process_tables, in the
// format of ostrel/test_support/json_tables.hpp): the clipboard payload and the screen picker's
// result line. A row of the path `picker` reads its input as that line and gives the line the
// picker process itself writes for the same result (`=>`).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/main_process/gen/json.hpp"
#include "ostrel/screen_picker/picker.hpp"
#include "ostrel/test_support/json_tables.hpp"

#ifndef OSTREL_MAIN_PROCESS_TABLES
#error "OSTREL_MAIN_PROCESS_TABLES names the folder of the golden tables"
#endif

namespace ostrel::main_process {
namespace {

// The picker's own writer of the result that a line reads as.
test_support::JsonTableOutcome picker_line(std::string_view path, test_support::JsonTableOut out,
                                           std::string_view input) {
  if (path != "picker") return test_support::read_json_table_row<ScreenPickerOutput>(path, out, input);
  auto read = json::from_text<ScreenPickerOutput>(input);
  if (!read) return {false, read.error().message};
  namespace sp = screen_picker;
  sp::ScreenPickerResult result = sp::Canceled{};
  if (const auto* error = read->get_if<ScreenPickerOutput::Error>()) result = sp::PickerError{error->value};
  if (const auto* selection = read->get_if<ScreenPickerOutput::Success>()) {
    if (selection->is<ScreenPickerSelection::Screen>()) result = sp::ScreenPickerSelection{sp::ScreenSelection{}};
    if (selection->is<ScreenPickerSelection::Window>()) result = sp::ScreenPickerSelection{sp::WindowSelection{}};
    if (const auto* r = selection->get_if<ScreenPickerSelection::Region>())
      result = sp::ScreenPickerSelection{sp::RegionSelection{
          r->display_id, r->logical_x, r->logical_y, r->logical_width, r->logical_height, r->logical_absolute_x,
          r->logical_absolute_y, r->physical_x, r->physical_y, r->physical_width, r->physical_height,
          r->physical_absolute_x, r->physical_absolute_y}};
  }
  return {true, sp::result_line(result)};
}

const test_support::JsonTableReaders& readers() {
  static const test_support::JsonTableReaders table = {
      {"ScreenPickerOutput", &picker_line},
      {"ScreenPickerSelection", &test_support::read_json_table_row<ScreenPickerSelection>},
      {"ClipboardPayload", &test_support::read_json_table_row<ClipboardPayload>},
      {"ClipboardPayloadKind", &test_support::read_json_table_row<ClipboardPayloadKind>},
      {"EditToolPayload", &test_support::read_json_table_row<EditToolPayload>},
      {"SegmentsEditToolPayload", &test_support::read_json_table_row<SegmentsEditToolPayload>},
      {"TimelineSegmentPayload", &test_support::read_json_table_row<TimelineSegmentPayload>},
      {"VersionInfo", &test_support::read_json_table_row<VersionInfo>},
  };
  return table;
}

class MainProcessTable : public testing::TestWithParam<std::string> {};

TEST_P(MainProcessTable, EveryRowOnEveryPath) {
  test_support::check_json_table(std::filesystem::path(OSTREL_MAIN_PROCESS_TABLES) / (GetParam() + ".table"), readers(),
                                 {"text", "tree", "buffered", "picker"});
}

INSTANTIATE_TEST_SUITE_P(Golden, MainProcessTable,
                         testing::ValuesIn(test_support::json_table_files(OSTREL_MAIN_PROCESS_TABLES)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return test_support::json_table_test_name(info.param);
                         });

}  // namespace
}  // namespace ostrel::main_process
