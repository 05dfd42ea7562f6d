#include "ostrel/ipc/address.hpp"

#include <vector>

#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/json/text_reader.hpp"

namespace ostrel::ipc {

namespace {

Result<uint32_t> parse_port(std::string_view s) {
  if (s.empty()) return std::unexpected(IpcError::of("cannot parse integer from empty string"));
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(IpcError::of("invalid digit found in string"));
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(IpcError::of("invalid digit found in string"));
  }
  for (char c : s) {
    v = v * 10 + uint64_t(c - '0');
    if (v > 0xFFFFFFFFull) return std::unexpected(IpcError::of("number too large to fit in target type"));
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

IpcAddressKind main_ipc_address() {
  return IpcAddressKind::name(scope::main_pipe_name(scope::execution_scope()));
}

std::string ipc_address_to_string(const IpcAddress& address) {
  const bool file = address.kind.type == IpcAddressKind::Type::File;
  return std::string(file ? "F" : "N") + ":::" + json::lossy_utf8(address.kind.value) + ":::" +
         std::to_string(address.port);
}

Result<IpcAddress> ipc_address_parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(":::", start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 3;
  }
  if (pieces.size() != 3) return std::unexpected(IpcError::of("Invalid IPC port format"));
  auto port = parse_port(pieces[2]);
  if (!port) return std::unexpected(std::move(port.error()));
  IpcAddress a;
  a.kind = pieces[0] == "F" ? IpcAddressKind::file(std::string(pieces[1]))
                            : IpcAddressKind::name(std::string(pieces[1]));
  a.port = *port;
  return a;
}

Result<std::string> ipc_address_to_socket_name(const IpcAddressKind& kind) {
  std::string path;
  if (kind.type == IpcAddressKind::Type::Name) {
    const std::string& n = kind.value;
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos) {
      return std::unexpected(IpcError::of("not a valid socket name: " + n));
    }
    auto dir = folders::ipc_dir();
    if (!dir) return std::unexpected(IpcError::of(dir.error().text()));
    path = (*dir / n).string();
  } else {
    path = kind.value;
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      return std::unexpected(IpcError::of("not an absolute socket path: " + path));
    }
  }
  if (path.size() > kMaxSocketPath) {
    return std::unexpected(IpcError::of("socket path too long (" + std::to_string(path.size()) +
                                        " bytes, at most " + std::to_string(kMaxSocketPath) + "): " + path));
  }
  return path;
}

std::string ipc_address_kind_display(const IpcAddressKind& kind) { return kind.value; }

}  // namespace ostrel::ipc
