#pragma once
// IPC endpoint addresses: the kind of pipe and the endpoint number, their text form
// "N:::name:::port" / "F:::path:::port", and how an address becomes the path of a Unix domain
// socket (a `Name` lives in the runtime folder's "ipc" folder; a `File` is an absolute socket
// path).
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/ipc/error.hpp"

namespace ostrel::ipc {

struct IpcAddressKind {
  enum class Type : uint8_t { Name, File };
  Type type = Type::Name;
  std::string value;  // the name, or the path as text

  static IpcAddressKind name(std::string n) { return {Type::Name, std::move(n)}; }
  static IpcAddressKind file(std::string p) { return {Type::File, std::move(p)}; }
  friend bool operator==(const IpcAddressKind&, const IpcAddressKind&) = default;
};

struct IpcAddress {
  IpcAddressKind kind;
  uint32_t port = 0;  // 0: an external client; services from 1 upwards
  friend bool operator==(const IpcAddress&, const IpcAddress&) = default;
};

// The longest socket path sockaddr_un takes (its sun_path less the terminating NUL).
inline constexpr size_t kMaxSocketPath = 107;

// The main endpoint of the process's execution scope: Name "<scope>-ostrel_main.sock".
IpcAddressKind main_ipc_address();
std::string ipc_address_to_string(const IpcAddress& address);
Result<IpcAddress> ipc_address_parse(std::string_view text);
// The socket path of an address kind: a Name is placed in ipc_dir() (created 0700) and must be
// a plain file name; a File must be an absolute path. Both must fit sockaddr_un.
Result<std::string> ipc_address_to_socket_name(const IpcAddressKind& kind);
// The name or the path, for log lines.
std::string ipc_address_kind_display(const IpcAddressKind& kind);

}  // namespace ostrel::ipc
