#pragma once
// The envelopes that frames carry: IpcMainEnvelope (main process to a service), IpcServiceEnvelope
// (service or second instance to the main process), and the external-client message. Envelopes
// are externally tagged: {"Args":tree}, {"Payload":tree}, "Exit"; {"Register":n}, "Ready",
// {"Payload":tree}. The carried value stays a JSON tree; its typed reading comes later.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::ipc {

struct IpcMainEnvelope {
  enum class Kind : uint8_t { Args, Payload, Exit };
  Kind kind = Kind::Exit;
  json::Value value;  // Args and Payload

  static IpcMainEnvelope args(json::Value v) { return {Kind::Args, std::move(v)}; }
  static IpcMainEnvelope payload(json::Value v) { return {Kind::Payload, std::move(v)}; }
  static IpcMainEnvelope exit() { return {Kind::Exit, {}}; }
  friend bool operator==(const IpcMainEnvelope&, const IpcMainEnvelope&) = default;
};

struct IpcServiceEnvelope {
  enum class Kind : uint8_t { Register, Ready, Payload };
  Kind kind = Kind::Ready;
  uint32_t endpoint = 0;  // Register
  json::Value value;      // Payload

  static IpcServiceEnvelope register_endpoint(uint32_t id) { return {Kind::Register, id, {}}; }
  static IpcServiceEnvelope ready() { return {Kind::Ready, 0, {}}; }
  static IpcServiceEnvelope payload(json::Value v) { return {Kind::Payload, 0, std::move(v)}; }
  friend bool operator==(const IpcServiceEnvelope&, const IpcServiceEnvelope&) = default;
};

// A second instance's request to the running one, sent inside a Payload.
struct IpcExternalMessage {
  enum class Kind : uint8_t { RequestOpenProject, RequestOpenDeepLink };
  Kind kind = Kind::RequestOpenProject;
  std::string text;  // project_path or deep_link

  static IpcExternalMessage open_project(std::string path) { return {Kind::RequestOpenProject, std::move(path)}; }
  static IpcExternalMessage open_deep_link(std::string link) { return {Kind::RequestOpenDeepLink, std::move(link)}; }
  friend bool operator==(const IpcExternalMessage&, const IpcExternalMessage&) = default;
};

std::string_view ipc_main_envelope_name(const IpcMainEnvelope& e);
std::string_view ipc_service_envelope_name(const IpcServiceEnvelope& e);

// Append the compact JSON text to `out`; they never fail.
void serialize_ipc_main_envelope(const IpcMainEnvelope& e, std::string& out);
void serialize_ipc_service_envelope(const IpcServiceEnvelope& e, std::string& out);
// Read one whole frame body: the envelope and white space around it, nothing else.
json::Result<IpcMainEnvelope> deserialize_ipc_main_envelope(std::string_view body);
json::Result<IpcServiceEnvelope> deserialize_ipc_service_envelope(std::string_view body);

json::Value ipc_external_message_to_tree(const IpcExternalMessage& m);
json::Result<IpcExternalMessage> ipc_external_message_from_tree(const json::Value& tree);

namespace detail {
inline constexpr std::array<std::string_view, 3> kMainNames = {"Args", "Payload", "Exit"};
inline constexpr std::array<json::VariantShape, 3> kMainShapes = {
    json::VariantShape::Newtype, json::VariantShape::Newtype, json::VariantShape::Unit};
inline constexpr std::array<std::string_view, 3> kServiceNames = {"Register", "Ready", "Payload"};
inline constexpr std::array<json::VariantShape, 3> kServiceShapes = {
    json::VariantShape::Newtype, json::VariantShape::Unit, json::VariantShape::Newtype};
inline constexpr json::VariantsDesc kMainDesc{"enum IpcMainEnvelope", kMainNames, kMainShapes};
inline constexpr json::VariantsDesc kServiceDesc{"enum IpcServiceEnvelope", kServiceNames, kServiceShapes};
}  // namespace detail

}  // namespace ostrel::ipc

namespace ostrel::json {

template <>
struct Codec<ipc::IpcMainEnvelope> {
  template <class D>
  static Status read(D& de, ipc::IpcMainEnvelope& out) {
    auto index = read_external(de, ipc::detail::kMainDesc, [&](size_t, auto& data) -> Status {
      return Codec<Value>::read(data, out.value);
    });
    if (!index) return std::unexpected(std::move(index.error()));
    out.kind = static_cast<ipc::IpcMainEnvelope::Kind>(*index);
    return {};
  }
  static void write(TextWriter& w, const ipc::IpcMainEnvelope& e) { ipc::serialize_ipc_main_envelope(e, w.out()); }
};

template <>
struct Codec<ipc::IpcServiceEnvelope> {
  template <class D>
  static Status read(D& de, ipc::IpcServiceEnvelope& out) {
    auto index = read_external(de, ipc::detail::kServiceDesc, [&](size_t i, auto& data) -> Status {
      if (i == 0) return Codec<uint32_t>::read(data, out.endpoint);
      return Codec<Value>::read(data, out.value);
    });
    if (!index) return std::unexpected(std::move(index.error()));
    out.kind = static_cast<ipc::IpcServiceEnvelope::Kind>(*index);
    return {};
  }
  static void write(TextWriter& w, const ipc::IpcServiceEnvelope& e) {
    ipc::serialize_ipc_service_envelope(e, w.out());
  }
};

}  // namespace ostrel::json
