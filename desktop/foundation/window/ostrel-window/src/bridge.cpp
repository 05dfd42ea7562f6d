// The bridge messages of the pages, and the events written for them.
#include "ostrel/window/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"

namespace ostrel::window {

namespace {

using Decoded = std::expected<DecodedMessage, std::string>;

std::string bridge_describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64: return fmt::format("integer `{}`", v.as_u64());
    case json::Kind::I64: return fmt::format("integer `{}`", v.as_i64());
    case json::Kind::F64: return fmt::format("floating point `{}`", v.as_f64());
    case json::Kind::String: return fmt::format("string \"{}\"", v.as_string());
    case json::Kind::Array: return "a sequence";
    case json::Kind::Object: return "a map";
  }
  return "a value";
}

std::string bridge_type_error(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", bridge_describe(v), expected);
}

std::expected<const json::Value*, std::string> bridge_member(const json::Object& object, std::string_view key) {
  const auto* value = object.find(key);
  if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
  return value;
}

std::expected<bool, std::string> bridge_bool(const json::Object& object, std::string_view key) {
  auto value = bridge_member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_bool()) return std::unexpected(bridge_type_error(**value, "a boolean"));
  return (*value)->as_bool();
}

std::expected<int32_t, std::string> bridge_i32(const json::Object& object, std::string_view key) {
  auto value = bridge_member(object, key);
  if (!value) return std::unexpected(value.error());
  const json::Value& v = **value;
  if (v.kind() == json::Kind::U64 && v.as_u64() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return static_cast<int32_t>(v.as_u64());
  }
  if (v.kind() == json::Kind::I64 && v.as_i64() >= std::numeric_limits<int32_t>::min()) {
    return static_cast<int32_t>(v.as_i64());
  }
  if (v.kind() == json::Kind::U64 || v.kind() == json::Kind::I64) {
    return std::unexpected(fmt::format("invalid value: {}, expected i32", bridge_describe(v)));
  }
  return std::unexpected(bridge_type_error(v, "i32"));
}

std::expected<double, std::string> bridge_f64(const json::Object& object, std::string_view key) {
  auto value = bridge_member(object, key);
  if (!value) return std::unexpected(value.error());
  const json::Value& v = **value;
  switch (v.kind()) {
    case json::Kind::U64: return static_cast<double>(v.as_u64());
    case json::Kind::I64: return static_cast<double>(v.as_i64());
    case json::Kind::F64: return v.as_f64();
    default: return std::unexpected(bridge_type_error(v, "f64"));
  }
}

std::expected<std::string, std::string> bridge_string(const json::Object& object, std::string_view key) {
  auto value = bridge_member(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(bridge_type_error(**value, "a string"));
  return std::string((*value)->as_string());
}

std::expected<const json::Object*, std::string> bridge_object(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(bridge_type_error(v, "internally tagged enum"));
  return &v.as_object();
}

// The tag of an internally tagged object, among `names`.
std::expected<std::string_view, std::string> bridge_tag(const json::Object& object,
                                                        std::span<const std::string_view> names) {
  const auto* tag = object.find("type");
  if (!tag) return std::unexpected(std::string("missing field `type`"));
  if (!tag->is_string()) return std::unexpected(bridge_type_error(*tag, "variant identifier"));
  const auto name = tag->as_string();
  for (const auto candidate : names) {
    if (candidate == name) return candidate;
  }
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + fmt::format("`{}`", names[i]);
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", name, list));
}

std::expected<FramebufferView, std::string> bridge_view(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(bridge_type_error(v, "struct FramebufferView with 8 elements"));
  const auto& o = v.as_object();
  FramebufferView view;
  auto channel = bridge_string(o, "channel");
  if (!channel) return std::unexpected(channel.error());
  view.channel = std::move(*channel);
  const std::pair<std::string_view, double*> ratios[] = {{"xRatio", &view.x_ratio},
                                                         {"yRatio", &view.y_ratio},
                                                         {"widthRatio", &view.width_ratio},
                                                         {"heightRatio", &view.height_ratio}};
  for (const auto& [key, slot] : ratios) {
    auto ratio = bridge_f64(o, key);
    if (!ratio) return std::unexpected(ratio.error());
    *slot = *ratio;
  }
  auto mirrored = bridge_bool(o, "mirrored");
  if (!mirrored) return std::unexpected(mirrored.error());
  view.mirrored = *mirrored;
  if (const auto* mode = o.find("sizing_mode"); mode && !mode->is_null()) {
    if (!mode->is_string()) return std::unexpected(bridge_type_error(*mode, "variant identifier"));
    if (mode->as_string() == "fill") {
      view.sizing_mode = ViewSizingMode::Fill;
    } else if (mode->as_string() == "contain") {
      view.sizing_mode = ViewSizingMode::Contain;
    } else {
      return std::unexpected(fmt::format("unknown variant `{}`, expected `fill` or `contain`", mode->as_string()));
    }
  }
  auto rotation = bridge_i32(o, "rotation");
  if (!rotation) return std::unexpected(rotation.error());
  view.rotation = *rotation;
  return view;
}

constexpr std::array<std::string_view, 9> kControlTypes = {
    "update-framebuffer-views", "toggle-maximize", "start-dragging", "close",         "minimize",
    "shortcut",                 "set-min-size",    "set-size",       "stale-snapshot"};

std::expected<BridgeWindowRequest, std::string> bridge_control(const json::Value& v, WindowNumber window_id) {
  auto object = bridge_object(v);
  if (!object) return std::unexpected(object.error());
  const auto& o = **object;
  auto tag = bridge_tag(o, kControlTypes);
  if (!tag) return std::unexpected(tag.error());
  const auto type = *tag;
  if (type == "update-framebuffer-views") {
    auto updates = bridge_member(o, "updates");
    if (!updates) return std::unexpected(updates.error());
    if (!(*updates)->is_array()) return std::unexpected(bridge_type_error(**updates, "a sequence"));
    bridge_request::UpdateFramebufferViews out{{}, window_id};
    for (const auto& element : (*updates)->as_array()) {
      auto view = bridge_view(element);
      if (!view) return std::unexpected(view.error());
      out.views.push_back(std::move(*view));
    }
    return out;
  }
  if (type == "toggle-maximize") return bridge_request::ToggleMaximizeWindow{window_id};
  if (type == "start-dragging") return bridge_request::StartDraggingWindow{window_id};
  if (type == "close") return bridge_request::CloseWindow{window_id};
  if (type == "minimize") return bridge_request::MinimizeWindow{window_id};
  if (type == "stale-snapshot") return bridge_request::RefreshState{window_id};
  if (type == "shortcut") {
    bridge_request::Shortcut out;
    const std::pair<std::string_view, bool*> flags[] = {
        {"ctrl", &out.ctrl}, {"shift", &out.shift}, {"meta", &out.meta}, {"alt", &out.alt}};
    for (const auto& [key, slot] : flags) {
      auto flag = bridge_bool(o, key);
      if (!flag) return std::unexpected(flag.error());
      *slot = *flag;
    }
    auto code = bridge_string(o, "code");
    if (!code) return std::unexpected(code.error());
    out.code = std::move(*code);
    return out;
  }
  auto width = bridge_i32(o, "width");
  if (!width) return std::unexpected(width.error());
  auto height = bridge_i32(o, "height");
  if (!height) return std::unexpected(height.error());
  if (type == "set-min-size") return bridge_request::SetMinSize{*width, *height, window_id};
  return bridge_request::SetSize{*width, *height, window_id};
}

constexpr std::array<std::string_view, 2> kMessageTypes = {"ipc", "control"};

}  // namespace

std::expected<DecodedMessage, std::string> decode_bridge_message(std::string_view body, WindowNumber window_id) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  auto object = bridge_object(*parsed);
  if (!object) return std::unexpected(object.error());
  auto tag = bridge_tag(**object, kMessageTypes);
  if (!tag) return std::unexpected(tag.error());
  auto message = bridge_member(**object, "message");
  if (!message) return std::unexpected(message.error());
  if (*tag == "ipc") return DecodedIpc{**message};
  auto request = bridge_control(**message, window_id);
  if (!request) return std::unexpected(request.error());
  return std::move(*request);
}

std::string url_origin(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto rest = url.substr(colon + 3);
  const auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  // User information never belongs to an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host(authority);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme + "://" + host;
}

// What a page sends is logged with its control characters escaped (log::outside).
void parse_ipc_message(const BridgeContext& context, std::string_view origin, std::string_view body) {
  if (origin != context.allowed_origin) {
    log::warn(kIpcLogTarget, "Ignored a bridge message from a page outside the application ({})", log::outside(origin));
    return;
  }
  auto decoded = decode_bridge_message(body, context.window_id);
  if (!decoded) {
    log::error(kIpcLogTarget, "Failed to parse IPC request: {}", log::outside(decoded.error()));
    return;
  }
  if (auto* ipc = std::get_if<DecodedIpc>(&*decoded)) {
    auto command = json::from_tree<store::GenericCommand>(std::move(ipc->message));
    if (!command) {
      log::error(kIpcLogTarget, "Failed to parse IPC message: {}", log::outside(command.error().text()));
      return;
    }
    auto sent = context.send_page_command
                    ? context.send_page_command(PageCommand{std::move(*command), context.window_id})
                    : std::expected<void, std::string>(std::unexpected(std::string("channel closed")));
    if (!sent) log::error(kIpcLogTarget, "Failed to send IPC message: {}", sent.error());
    return;
  }
  auto posted = context.post_request
                    ? context.post_request(std::get<BridgeWindowRequest>(std::move(*decoded)))
                    : std::expected<void, std::string>(std::unexpected(std::string("event loop closed")));
  if (!posted) log::error(kIpcLogTarget, "Failed to forward IPC request: {}", posted.error());
}

std::expected<json::Value, std::string> write_main_event_payload(const MainEventPayload& payload) {
  json::Object out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, main_event::StoreSnapshot>) {
          out.insert("kind", json::Value("StoreSnapshot"));
          out.insert("snapshot", json::to_tree(v.snapshot));
        } else if constexpr (std::is_same_v<T, main_event::StorePatch>) {
          out.insert("kind", json::Value("StorePatch"));
          json::Array records;
          records.reserve(v.records.size());
          for (const auto& record : v.records) records.push_back(json::to_tree(record));
          out.insert("records", json::Value(std::move(records)));
        } else if constexpr (std::is_same_v<T, main_event::HistoryUpdate>) {
          out.insert("kind", json::Value("HistoryUpdate"));
          out.insert("project_id", json::Value(v.project_id));
          out.insert("undo", json::Value(static_cast<uint64_t>(v.undo)));
          out.insert("redo", json::Value(static_cast<uint64_t>(v.redo)));
        } else {
          out.insert("kind", json::Value("AudioStatsUpdate"));
          out.insert("source_id", json::Value(v.source_id));
          // Not-finite peaks become null (the tree holds no NaN or infinity).
          out.insert("peak", json::Value(v.peak));
        }
      },
      payload);
  return json::Value(std::move(out));
}

}  // namespace ostrel::window
