// Golden tables of the envelopes' and the second instance's JSON forms (tests/tables, in the
// format of ostrel/test_support/json_tables.hpp).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/ipc/gen/json.hpp"
#include "ostrel/test_support/json_tables.hpp"

#ifndef OSTREL_IPC_TABLES
#error "OSTREL_IPC_TABLES names the folder of the golden tables"
#endif

namespace ostrel::ipc {
namespace {

// Maps each type name to the function that reads a table row as that type. The map is a
// function-local static, so the returned reference stays valid for every test case.
const test_support::JsonTableReaders& envelope_readers() {
  static const test_support::JsonTableReaders table = {
      {"IpcMainEnvelope", &test_support::read_json_table_row<IpcMainEnvelope>},
      {"IpcServiceEnvelope", &test_support::read_json_table_row<IpcServiceEnvelope>},
      {"IpcExternalMessage", &test_support::read_json_table_row<IpcExternalMessage>},
  };
  return table;
}

// The parameter is a table's name without its extension; the test body appends ".table".
class IpcTable : public testing::TestWithParam<std::string> {};

TEST_P(IpcTable, EveryRowOnEveryPath) {
  test_support::check_json_table(std::filesystem::path(OSTREL_IPC_TABLES) / (GetParam() + ".table"),
                                 envelope_readers(), {"text", "tree", "buffered"});
}

// Each name that json_table_files returns becomes a test case of its own, so a failure points at
// one table and the others still run.
INSTANTIATE_TEST_SUITE_P(Golden, IpcTable, testing::ValuesIn(test_support::json_table_files(OSTREL_IPC_TABLES)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return test_support::json_table_test_name(info.param);
                         });

}  // namespace
}  // namespace ostrel::ipc
