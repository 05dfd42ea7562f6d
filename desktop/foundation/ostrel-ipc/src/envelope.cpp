#include "ostrel/ipc/envelope.hpp"

#include "ostrel/ipc/frame.hpp"

namespace ostrel::ipc {

std::string_view ipc_main_envelope_name(const IpcMainEnvelope& e) { return variant_name(e.kind); }

std::string_view ipc_service_envelope_name(const IpcServiceEnvelope& e) { return variant_name(e.kind); }

void serialize_ipc_main_envelope(const IpcMainEnvelope& e, std::string& out) {
  json::TextWriter w(out);
  json::write(w, e);
}

void serialize_ipc_service_envelope(const IpcServiceEnvelope& e, std::string& out) {
  json::TextWriter w(out);
  json::write(w, e);
}

// The carried tree is what the peer's records (task payloads among them) are read from: a key
// given twice in one of its objects is refused, as a record read from text refuses it, instead
// of the tree quietly keeping the later value.
json::Result<IpcMainEnvelope> deserialize_ipc_main_envelope(std::string_view body) {
  return json::from_text<IpcMainEnvelope>(body, json::RepeatedKeys::Refuse);
}

json::Result<IpcServiceEnvelope> deserialize_ipc_service_envelope(std::string_view body) {
  return json::from_text<IpcServiceEnvelope>(body, json::RepeatedKeys::Refuse);
}

json::Value ipc_external_message_to_tree(const IpcExternalMessage& m) { return json::to_tree(m); }

json::Result<IpcExternalMessage> ipc_external_message_from_tree(const json::Value& tree) {
  return json::from_tree<IpcExternalMessage>(json::Value(tree));
}

Status check_frame_length(int32_t length, FrameSide side) {
  const bool client = side == FrameSide::Client;
  if (length <= 0) {
    return std::unexpected(IpcError::of(std::string(client ? "Invalid read IPC message size (client): "
                                                           : "Invalid read IPC message size: ") +
                                        std::to_string(length)));
  }
  if (length >= kMaxFrameLength) {
    return std::unexpected(IpcError::of(std::string(client ? "Read IPC Message size too large (client): "
                                                           : "Read IPC Message size too large: ") +
                                        std::to_string(length)));
  }
  return {};
}

std::string frame_io_error_text(const std::error_code& ec) {
  if (ec == asio::error::eof) return "failed to fill whole buffer";
  return ec.message();
}

}  // namespace ostrel::ipc
