#pragma once
// The envelopes that frames carry and the external-client message. Their types and JSON forms
// are generated from schema/envelope.schema (ostrel/ipc/gen/envelope.hpp): IpcMainEnvelope
// (main process to a service), IpcServiceEnvelope (service or second instance to the main
// process), externally tagged: {"Args":tree}, {"Payload":tree}, "Exit"; {"Register":n},
// "Ready", {"Payload":tree}. The carried value stays a JSON tree; its typed reading comes later.
#include <string>
#include <string_view>

#include "ostrel/ipc/gen/envelope.hpp"
#include "ostrel/ipc/gen/envelope_json.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::ipc {

std::string_view ipc_main_envelope_name(const IpcMainEnvelope& e);
std::string_view ipc_service_envelope_name(const IpcServiceEnvelope& e);

// Append the compact JSON text to `out`; they never fail.
void serialize_ipc_main_envelope(const IpcMainEnvelope& e, std::string& out);
void serialize_ipc_service_envelope(const IpcServiceEnvelope& e, std::string& out);
// Read one whole frame body: the envelope and white space around it, nothing else. A key that
// occurs twice in one object of the carried tree fails with ``duplicate field `key` ``.
json::Result<IpcMainEnvelope> deserialize_ipc_main_envelope(std::string_view body);
json::Result<IpcServiceEnvelope> deserialize_ipc_service_envelope(std::string_view body);

json::Value ipc_external_message_to_tree(const IpcExternalMessage& m);
json::Result<IpcExternalMessage> ipc_external_message_from_tree(const json::Value& tree);

}  // namespace ostrel::ipc
