// The test binary of the main process's capture and playback actors is also their service child:
// started as "service --service K --ipc A" (the handle starts /proc/self/exe) it runs, when
// OSTREL_ACTOR_PEER is set, a scripted peer that speaks the frames by hand; otherwise the
// executable's real service role. Every scripted child appends "<pid> <kind>" to the file
// OSTREL_ACTOR_SPAWNS when that is set.
//   capture   reports Ready, then each source of its arguments as ready; StartRecording is
//             answered with the status Recording, StopRecording with Ready; Exit ends it with 0.
//             A source named "crash" makes it exit with 3 right after its first report.
//   playback  waits for the store snapshot, then reports its playback state (Paused at 0; its pid
//             as the duration, so that a test knows which child answers); Seek is answered with
//             the state at that time, Play with Playing 1.5 s further on; Exit ends it with 0.
//             With OSTREL_ACTOR_PLAYBACK=crash it exits with 1 right after the snapshot. A seek
//             to 50 s or later is answered with End at that time; one to 99 s or later makes it
//             exit with 1 at once.
//   player    appends every message it gets to the file OSTREL_ACTOR_PLAYER_LOG, one per line,
//             and answers a MediaUpdate with its state (Paused at 0); Exit ends it with 0.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/service/service_main.hpp"

namespace {

using namespace ostrel;

std::string actor_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool actor_write_frame(int fd, const std::string& body) {
  const auto n = uint32_t(body.size());
  const std::string bytes = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
  return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool actor_read_exactly(int fd, char* into, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= size_t(got);
  }
  return true;
}

std::optional<std::string> actor_read_frame(int fd) {
  unsigned char length[4];
  if (!actor_read_exactly(fd, reinterpret_cast<char*>(length), 4)) return std::nullopt;
  std::string body((size_t(length[0]) << 24) | (size_t(length[1]) << 16) | (size_t(length[2]) << 8) | length[3], '\0');
  if (!actor_read_exactly(fd, body.data(), body.size())) return std::nullopt;
  return body;
}

// The values of every `"source":"..."` in a frame.
std::vector<std::string> actor_sources_of(const std::string& body) {
  std::vector<std::string> out;
  const std::string key = "\"source\":\"";
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at)) {
    at += key.size();
    const size_t end = body.find('"', at);
    out.push_back(body.substr(at, end - at));
  }
  return out;
}

double actor_number_after(const std::string& body, const std::string& key) {
  const size_t at = body.find(key);
  return at == std::string::npos ? 0.0 : std::strtod(body.c_str() + at + key.size(), nullptr);
}

std::string playback_update(const char* status, double time) {
  return R"({"Payload":{"UpdatePlayback":{"status":{"kind":")" + std::string(status) + R"("},"time":)" +
         std::to_string(time) + R"(,"duration":)" + std::to_string(::getpid()) + R"(,"playback_speed":1}}})";
}

int run_actor_peer(const std::string& mode, const std::string& address_text, const std::string& kind) {
  if (const std::string log = actor_env("OSTREL_ACTOR_SPAWNS"); !log.empty()) {
    std::ofstream(log, std::ios::app) << ::getpid() << " " << kind << "\n";
  }
  auto address = ipc::ipc_address_parse(address_text);
  if (!address) return 10;
  auto path = ipc::ipc_address_to_socket_name(address->kind);
  if (!path) return 11;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path->c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 12;
  if (!actor_write_frame(fd, "{\"Register\":" + std::to_string(address->port) + "}")) return 13;
  auto args = actor_read_frame(fd);
  if (!args) return 14;
  if (!actor_write_frame(fd, "\"Ready\"")) return 15;
  if (mode == "capture") {
    const auto sources = actor_sources_of(*args);
    if (!actor_write_frame(fd, R"({"Payload":{"StatusUpdate":{"status":"Ready"}}})")) return 16;
    for (const auto& s : sources) {
      if (s == "crash") return 3;
      if (!actor_write_frame(fd, R"({"Payload":{"SourceReady":{"source":")" + s + R"("}}})")) return 17;
    }
  }
  double time = 0;
  for (;;) {
    auto body = actor_read_frame(fd);
    if (!body) return 18;
    if (*body == "\"Exit\"") return 0;
    if (mode == "player") {
      std::ofstream(actor_env("OSTREL_ACTOR_PLAYER_LOG"), std::ios::app) << *body << "\n";
      if (body->find("\"MediaUpdate\"") != std::string::npos &&
          !actor_write_frame(fd, R"({"Payload":{"UpdatePlayer":{"status":{"kind":"Paused"},"time":0,"duration":1,"playback_speed":1}}})"))
        return 24;
      continue;
    }
    if (mode == "capture") {
      if (body->find("\"StartRecording\"") != std::string::npos &&
          !actor_write_frame(fd, R"({"Payload":{"StatusUpdate":{"status":{"Recording":{"time":0}}}}})"))
        return 19;
      if (body->find("\"StopRecording\"") != std::string::npos &&
          !actor_write_frame(fd, R"({"Payload":{"StatusUpdate":{"status":"Ready"}}})"))
        return 20;
      continue;
    }
    if (body->find("\"StoreSnapshot\"") != std::string::npos) {
      if (actor_env("OSTREL_ACTOR_PLAYBACK") == "crash") return 1;
      if (!actor_write_frame(fd, playback_update("Paused", time))) return 21;
    } else if (body->find("\"Seek\"") != std::string::npos) {
      const double target = actor_number_after(*body, "\"time\":");
      if (target >= 99) return 1;
      time = target;
      if (!actor_write_frame(fd, playback_update(time >= 50 ? "End" : "Paused", time))) return 22;
    } else if (body->find("\"Play\"") != std::string::npos) {
      time += 1.5;
      if (!actor_write_frame(fd, playback_update("Playing", time))) return 23;
    }
  }
}

int run_actor_child(int argc, char** argv) {
  app::ServiceCli cli;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
    if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
  }
  if (const std::string peer = actor_env("OSTREL_ACTOR_PEER"); !peer.empty()) {
    const std::string mode = cli.service == "playback" || cli.service == "player" ? cli.service : "capture";
    return run_actor_peer(mode, cli.ipc, cli.service);
  }
  return service::run_service_process(cli, service::default_service_environment());
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::tasks::register_task_kind_payloads();
  if (argc > 1 && std::strcmp(argv[1], "service") == 0) return run_actor_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
