#pragma once
// The protocol types of the task-worker, source-detect and audio-output-detect services (their
// generated forms) and what is written by hand beside them: the main-message type of source
// detection, which has no values, and the sanitising of numbers before a message is written.
#include <string>
#include <vector>

#include "ostrel/json/error.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/service/gen/detect.hpp"
#include "ostrel/service/gen/detect_json.hpp"
#include "ostrel/task/worker_protocol.hpp"

namespace ostrel::service {

using task::TaskWorkerMainMessage;
using task::TaskWorkerServiceMessage;

// The main process has nothing to ask of a source-detect service: no value of this type exists
// and every payload fails to read.
struct SourceDetectMainMessage {
  SourceDetectMainMessage() = delete;
};
json::Result<SourceDetectMainMessage> source_detect_main_message_from_tree(const json::Value& tree);

// A JSON tree never holds a number that is not finite: the writer puts null there, which the
// reader then refuses, and the whole message would be lost. Senders replace such numbers with 0
// first; the count of replaced numbers is returned (for a warning).
size_t sanitize_non_finite(SourceMetadata& source);
size_t sanitize_non_finite(SourceDetectServiceMessage& message);

// The compact JSON text of a tree (log lines).
std::string compact_json(const json::Value& tree);

}  // namespace ostrel::service
