#include "ostrel/ipc/envelope.hpp"

#include "ostrel/ipc/frame.hpp"

namespace ostrel::ipc {

std::string_view ipc_main_envelope_name(const IpcMainEnvelope& e) {
  return detail::kMainNames[static_cast<size_t>(e.kind)];
}

std::string_view ipc_service_envelope_name(const IpcServiceEnvelope& e) {
  return detail::kServiceNames[static_cast<size_t>(e.kind)];
}

namespace {
void tagged(std::string& out, std::string_view tag, const json::Value& v) {
  out += "{\"";
  out += tag;
  out += "\":";
  json::print(v, out);
  out += '}';
}
}  // namespace

void serialize_ipc_main_envelope(const IpcMainEnvelope& e, std::string& out) {
  switch (e.kind) {
    case IpcMainEnvelope::Kind::Args: return tagged(out, "Args", e.value);
    case IpcMainEnvelope::Kind::Payload: return tagged(out, "Payload", e.value);
    case IpcMainEnvelope::Kind::Exit: out += "\"Exit\""; return;
  }
}

void serialize_ipc_service_envelope(const IpcServiceEnvelope& e, std::string& out) {
  switch (e.kind) {
    case IpcServiceEnvelope::Kind::Register:
      out += "{\"Register\":";
      out += std::to_string(e.endpoint);
      out += '}';
      return;
    case IpcServiceEnvelope::Kind::Ready: out += "\"Ready\""; return;
    case IpcServiceEnvelope::Kind::Payload: return tagged(out, "Payload", e.value);
  }
}

json::Result<IpcMainEnvelope> deserialize_ipc_main_envelope(std::string_view body) {
  return json::from_text<IpcMainEnvelope>(body);
}

json::Result<IpcServiceEnvelope> deserialize_ipc_service_envelope(std::string_view body) {
  return json::from_text<IpcServiceEnvelope>(body);
}

namespace {
constexpr std::array<std::string_view, 2> kExternalNames = {"RequestOpenProject", "RequestOpenDeepLink"};
constexpr std::array<std::string_view, 2> kExternalFields = {"project_path", "deep_link"};
}  // namespace

json::Value ipc_external_message_to_tree(const IpcExternalMessage& m) {
  const auto i = static_cast<size_t>(m.kind);
  json::Object inner;
  inner.insert(std::string(kExternalFields[i]), json::Value(m.text));
  json::Object outer;
  outer.insert(std::string(kExternalNames[i]), json::Value(std::move(inner)));
  return json::Value(std::move(outer));
}

json::Result<IpcExternalMessage> ipc_external_message_from_tree(const json::Value& tree) {
  auto variant = [](std::string_view name) -> json::Result<size_t> {
    for (size_t i = 0; i < kExternalNames.size(); ++i)
      if (kExternalNames[i] == name) return i;
    return std::unexpected(json::unknown_variant(name, kExternalNames));
  };
  if (tree.is_string()) {
    auto i = variant(tree.as_string());
    if (!i) return std::unexpected(std::move(i.error()));
    return std::unexpected(json::invalid_type(json::found::unit_variant, "struct variant"));
  }
  if (!tree.is_object()) return std::unexpected(json::invalid_type(json::describe(tree), "string or map"));
  const auto& outer = tree.as_object();
  if (outer.size() != 1) return std::unexpected(json::invalid_value(json::found::map, "map with a single key"));
  const auto& [name, data] = outer.members().front();
  auto i = variant(name);
  if (!i) return std::unexpected(std::move(i.error()));
  if (!data.is_object()) return std::unexpected(json::invalid_type(json::describe(data), "struct variant"));
  const json::Value* field = data.as_object().find(kExternalFields[*i]);
  if (field == nullptr) return std::unexpected(json::missing_field(kExternalFields[*i]));
  if (!field->is_string()) return std::unexpected(json::invalid_type(json::describe(*field), "a string"));
  return IpcExternalMessage{static_cast<IpcExternalMessage::Kind>(*i), field->as_string()};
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
