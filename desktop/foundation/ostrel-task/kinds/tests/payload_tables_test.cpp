// Golden tables of the task payloads' JSON forms (tests/payload_tables, in the format of
// ostrel/test_support/json_tables.hpp). Besides the engine's three paths, a row may name the
// tagged envelopes as the framework reads them from a value tree: `args`, `result` and `update`
// read INPUT (an object with "type") through the registry of that family and print the envelope
// written back (`~>`); `tags` reads arguments the same way and prints their tags as an object.
// `cached` reads INPUT as the whole text of a cached result's file, the way the result cache
// finds it on disk (followed by a line break and blanks), and writes it back in the file's form
// (`=>`, "type" first); `request` reads a task request from a value tree and writes it back.
// The trees of `args`, `tags`, `request`, `result` and `update` are made the way the program
// makes them: INPUT arrives as the payload of an envelope from the peer process (arguments and
// requests from the main process, results and updates from a task worker).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "ostrel/ipc/envelope.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "ostrel/task/task.hpp"
#include "ostrel/test_support/json_tables.hpp"

#ifndef OSTREL_TASK_PAYLOAD_TABLES
#error "OSTREL_TASK_PAYLOAD_TABLES names the folder of the golden tables"
#endif

namespace ostrel::tasks {
namespace {

using test_support::JsonTableOut;
using test_support::JsonTableOutcome;

template <class T>
JsonTableOutcome printed(const json::Result<T>& written) {
  if (!written) return {false, written.error().message};
  return {true, json::print(*written)};
}

// The tree of INPUT as the receiving process gets it: the payload of an envelope read from the
// peer's frame. Syntax errors are shown with their place; data errors (a repeated key) as the
// table's other errors, without it.
json::Result<json::Value> tree_from_peer(std::string_view path, std::string_view input) {
  const std::string frame = "{\"Payload\":" + std::string(input) + "}";
  const bool from_main = path == "args" || path == "tags" || path == "request";
  auto taken = [](auto envelope) -> json::Result<json::Value> {
    if (!envelope) {
      if (envelope.error().is_syntax()) return json::fail(json::Error::data("input is not JSON: " + envelope.error().text()));
      return std::unexpected(std::move(envelope.error()));
    }
    return std::move(envelope->value);
  };
  return from_main ? taken(ipc::deserialize_ipc_main_envelope(frame)) : taken(ipc::deserialize_ipc_service_envelope(frame));
}

// A row read as a tagged envelope of one family.
JsonTableOutcome read_envelope(std::string_view path, JsonTableOut out, std::string_view input) {
  if (path == "cached") {
    if (out != JsonTableOut::Text && out != JsonTableOut::Error)
      return {false, "a cached row gives its text (=>) or its error (!!)"};
    const std::string file = std::string(input) + "\n \t\r\n";
    auto result = task::read_task_result_text(file);
    if (!result) return {false, result.error().message};
    auto written = task::task_result_to_text(**result);
    if (!written) return {false, written.error().message};
    // Shared: a second owner sees the same value, and outlives the first.
    auto second = *result;
    result->reset();
    auto again = task::task_result_to_text(*second);
    if (!again || *again != *written) return {false, "the shared result changed"};
    return {true, *written};
  }
  if (path == "request") {
    if (out != JsonTableOut::Text && out != JsonTableOut::Error)
      return {false, "a request row gives its text (=>) or its error (!!)"};
    auto tree = tree_from_peer(path, input);
    if (!tree) return {false, tree.error().message};
    auto request = task::task_request_from_tree(std::move(*tree));
    if (!request) return {false, request.error().message};
    auto shared = std::make_shared<const task::TaskRequest>(std::move(*request));
    auto written = task::task_request_to_text(*shared);
    if (!written) return {false, written.error().message};
    return {true, *written};
  }
  if (out != JsonTableOut::Tree && out != JsonTableOut::Error)
    return {false, "an envelope row gives its tree (~>) or its error (!!)"};
  auto tree = tree_from_peer(path, input);
  if (!tree) return {false, tree.error().message};
  if (path == "args" || path == "tags") {
    auto args = task::read_task_args(std::move(*tree));
    if (!args) return {false, args.error().message};
    if (path == "args") return printed(task::task_args_to_tree(**args));
    json::Object tags;
    for (const auto& [k, v] : (*args)->tags()) tags.insert(k, json::Value(v));
    return {true, json::print(json::Value(std::move(tags)))};
  }
  if (path == "result") {
    auto result = task::read_task_result(std::move(*tree));
    if (!result) return {false, result.error().message};
    return printed(task::task_result_to_tree(**result));
  }
  auto update = task::read_task_update(std::move(*tree));
  if (!update) return {false, update.error().message};
  return printed(task::task_update_to_tree(**update));
}

bool is_envelope_path(std::string_view path) {
  return path == "args" || path == "result" || path == "update" || path == "tags" || path == "cached" ||
         path == "request";
}

template <class T>
JsonTableOutcome read_row(std::string_view path, JsonTableOut out, std::string_view input) {
  if (is_envelope_path(path)) return read_envelope(path, out, input);
  if constexpr (std::is_default_constructible_v<T>) return test_support::read_json_table_row<T>(path, out, input);
  return {false, "no value of this type exists"};
}

const test_support::JsonTableReaders& readers() {
  static const auto table = [] {
    test_support::JsonTableReaders t;
#define OSTREL_TABLE_TYPE(T) t.emplace(#T, &read_row<T>);
    // kinds.schema
    OSTREL_TABLE_TYPE(ComputeWaveformTaskArgs)
    OSTREL_TABLE_TYPE(ComputeWaveformTaskResult)
    OSTREL_TABLE_TYPE(ComputeWaveformTaskUpdate)
    OSTREL_TABLE_TYPE(ThumbnailFormat)
    OSTREL_TABLE_TYPE(Thumbnail)
    OSTREL_TABLE_TYPE(ComputeThumbnailTaskArgs)
    OSTREL_TABLE_TYPE(ComputeThumbnailTaskResult)
    OSTREL_TABLE_TYPE(ComputeThumbnailTaskUpdate)
    OSTREL_TABLE_TYPE(MediaMetadataSize)
    OSTREL_TABLE_TYPE(MediaMetadataResult)
    OSTREL_TABLE_TYPE(FetchMediaMetadataTaskArgs)
    OSTREL_TABLE_TYPE(FetchMediaMetadataTaskResult)
    OSTREL_TABLE_TYPE(FetchMediaMetadataTaskUpdate)
    OSTREL_TABLE_TYPE(ListFontsTaskArgs)
    OSTREL_TABLE_TYPE(ListFontsTaskResult)
    OSTREL_TABLE_TYPE(ListFontsTaskUpdate)
    OSTREL_TABLE_TYPE(SourceThumbnailTaskArgs)
    OSTREL_TABLE_TYPE(SourceThumbnailTaskResult)
    OSTREL_TABLE_TYPE(SourceThumbnailTaskUpdate)
    OSTREL_TABLE_TYPE(ReadDiskStatsTaskArgs)
    OSTREL_TABLE_TYPE(DiskStatsEntry)
    OSTREL_TABLE_TYPE(DiskStats)
    OSTREL_TABLE_TYPE(ReadDiskStatsTaskUpdate)
    OSTREL_TABLE_TYPE(RecoverMediaTaskArgs)
    OSTREL_TABLE_TYPE(RecoverMediaTaskUpdate)
    OSTREL_TABLE_TYPE(RecoverMediaTaskResult)
    // media_work.schema
    OSTREL_TABLE_TYPE(ExportVideoTaskArgs)
    OSTREL_TABLE_TYPE(ExportVideoTaskResult)
    OSTREL_TABLE_TYPE(ExportVideoTaskUpdate)
    OSTREL_TABLE_TYPE(ExportRecordingsTaskArgs)
    OSTREL_TABLE_TYPE(ExportRecordingsTaskResult)
    OSTREL_TABLE_TYPE(ExportRecordingsTaskUpdate)
    OSTREL_TABLE_TYPE(DevExportRenderTimelineTaskArgs)
    OSTREL_TABLE_TYPE(DevExportRenderTimelineTaskResult)
    OSTREL_TABLE_TYPE(DevExportRenderTimelineTaskUpdate)
    OSTREL_TABLE_TYPE(ImportMediaTaskArgs)
    OSTREL_TABLE_TYPE(ImportMediaTaskResult)
    OSTREL_TABLE_TYPE(ImportMediaTaskUpdate)
    OSTREL_TABLE_TYPE(TranscribeProcessor)
    OSTREL_TABLE_TYPE(TranscribeMediaTaskArgs)
    OSTREL_TABLE_TYPE(TranscribeMediaTaskResult)
    OSTREL_TABLE_TYPE(TranscribeMediaTaskUpdate)
    OSTREL_TABLE_TYPE(CheckPermissionsTaskArgs)
    OSTREL_TABLE_TYPE(CheckPermissionsTaskResult)
    OSTREL_TABLE_TYPE(CheckPermissionsTaskUpdate)
    OSTREL_TABLE_TYPE(RequestPermissionsTaskArgs)
    OSTREL_TABLE_TYPE(RequestPermissionsTaskResult)
    OSTREL_TABLE_TYPE(RequestPermissionsTaskUpdate)
    // The request read by the task worker, through its own reader only.
    t.emplace("TaskRequest", &read_envelope);
#undef OSTREL_TABLE_TYPE
    return t;
  }();
  return table;
}

class TaskPayloadTable : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { register_task_kind_payloads(); }
};

TEST_P(TaskPayloadTable, EveryRowOnEveryPath) {
  test_support::check_json_table(std::filesystem::path(OSTREL_TASK_PAYLOAD_TABLES) / (GetParam() + ".table"),
                                 readers(), {"text", "tree", "buffered", "args", "result", "update", "tags", "cached", "request"});
}

INSTANTIATE_TEST_SUITE_P(Golden, TaskPayloadTable,
                         testing::ValuesIn(test_support::json_table_files(OSTREL_TASK_PAYLOAD_TABLES)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return test_support::json_table_test_name(info.param);
                         });

}  // namespace
}  // namespace ostrel::tasks
