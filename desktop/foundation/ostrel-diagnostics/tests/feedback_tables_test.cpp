// Golden tables of the feedback answer's JSON form (tests/tables, in the format of
// ostrel/test_support/json_tables.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/diagnostics/gen/json.hpp"
#include "ostrel/test_support/json_tables.hpp"

#ifndef OSTREL_DIAGNOSTICS_TABLES
#error "OSTREL_DIAGNOSTICS_TABLES names the folder of the golden tables"
#endif

namespace ostrel::diagnostics {
namespace {

const test_support::JsonTableReaders& feedback_readers() {
  static const test_support::JsonTableReaders table = {
      {"FeedbackReportResponse", &test_support::read_json_table_row<FeedbackReportResponse>},
  };
  return table;
}

class DiagnosticsTable : public testing::TestWithParam<std::string> {};

TEST_P(DiagnosticsTable, EveryRowOnEveryPath) {
  test_support::check_json_table(std::filesystem::path(OSTREL_DIAGNOSTICS_TABLES) / (GetParam() + ".table"),
                                 feedback_readers(), {"text", "tree", "buffered"});
}

INSTANTIATE_TEST_SUITE_P(Golden, DiagnosticsTable,
                         testing::ValuesIn(test_support::json_table_files(OSTREL_DIAGNOSTICS_TABLES)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return test_support::json_table_test_name(info.param);
                         });

}  // namespace
}  // namespace ostrel::diagnostics
