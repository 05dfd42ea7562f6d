// Child process of the IPC tests.
//   service <address>         full client: Register, Ready; echoes Args as {"args":v} and every
//                             Payload as is; exits at once on Exit
//   external <address>        send-only client: Register 0, then a fixed mix of envelopes; waits
//                             for standard input to close before exiting
//   other-uid <path> <uid>    connects as another user and reports whether it was disconnected
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ostrel/ipc/client.hpp"

using namespace ostrel::ipc;
using ostrel::json::Value;

namespace {

void wait_for_stdin_eof() {
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
}

int service(const IpcAddress& address) {
  auto client = ipc_client_create(address, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 2;
  }
  auto& c = **client;
  if (!ipc_client_blocking_send(c, IpcServiceEnvelope::register_endpoint(address.port))) return 3;
  if (!ipc_client_blocking_send(c, IpcServiceEnvelope::ready())) return 3;
  while (auto e = c.incoming->blocking_recv()) {
    switch (e->kind) {
      case IpcMainEnvelope::Kind::Args: {
        ostrel::json::Object o;
        o.insert("args", std::move(e->value));
        if (!ipc_client_blocking_send(c, IpcServiceEnvelope::payload(Value(std::move(o))))) return 3;
        break;
      }
      case IpcMainEnvelope::Kind::Payload:
        if (!ipc_client_blocking_send(c, IpcServiceEnvelope::payload(std::move(e->value)))) return 3;
        break;
      case IpcMainEnvelope::Kind::Exit:
        ::_exit(0);
    }
  }
  return 4;  // the main process closed the pipe first
}

int external(const IpcAddress& address) {
  auto client = ipc_client_create_send_only(address);
  if (!client) return 2;
  auto& c = **client;
  ostrel::json::Object bogus;
  bogus.insert("Bogus", Value(1));
  const IpcServiceEnvelope sequence[] = {
      IpcServiceEnvelope::register_endpoint(0),
      IpcServiceEnvelope::payload(ipc_external_message_to_tree(IpcExternalMessage::open_project("/p/a.otproj"))),
      IpcServiceEnvelope::ready(),
      IpcServiceEnvelope::payload(Value(std::move(bogus))),
      IpcServiceEnvelope::payload(ipc_external_message_to_tree(IpcExternalMessage::open_deep_link("ostrel://x?a=1"))),
  };
  for (const auto& e : sequence) {
    if (!ipc_client_blocking_send(c, e)) return 3;
  }
  wait_for_stdin_eof();
  ::_exit(0);
}

// Connects with another effective uid (so SO_PEERCRED names it) while keeping the file-system
// uid 0, so that the 0700 folder and the 0600 socket can still be reached: only the peer check
// can refuse the connection. Exits 0 when the main process closed the connection unanswered.
int other_uid(const char* path, uid_t uid) {
  if (::setresgid(uid, uid, 0) != 0 || ::setresuid(uid, uid, 0) != 0) return 10;
  ::setfsuid(0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    return 11;
  }
  const char frame[] = "\0\0\0\x0e{\"Register\":1}";
  (void)::write(fd, frame, sizeof frame - 1);
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n <= 0 ? 0 : 12;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak checker cannot run in a process that changed its user ("other-uid"); the helper's
// own leaks do not matter.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string mode = argv[1];
  if (mode == "other-uid" && argc == 4) return other_uid(argv[2], static_cast<uid_t>(std::stoul(argv[3])));
  auto address = ipc_address_parse(argv[2]);
  if (!address) return 65;
  if (mode == "service") return service(*address);
  if (mode == "external") return external(*address);
  return 64;
}
