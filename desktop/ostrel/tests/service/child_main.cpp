// The test binary is also the service child: started as "service --service K --ipc A" (the
// handle starts /proc/self/exe) it runs the service role with the fakes below; otherwise it runs
// the tests. Its task kinds are those of the task framework's child-process tests
// (worker/test_kinds.hpp). The child's behaviour is chosen through environment variables that a
// test sets before it spawns:
//   OSTREL_TEST_STALL=before_register|before_ready  write the pid to OSTREL_TEST_STALL_FIFO, then wait
//   OSTREL_TEST_STALL=hold          the same before connecting, until the test sends SIGUSR1
//   OSTREL_TEST_SOURCES=block       the source manager never comes up (the child ignores Exit)
//   OSTREL_TEST_SOURCES=flood       40 lists are published before the service reads any
//   OSTREL_TEST_OUTPUTS=a,b;a,b;b,a the device lists of successive listings (the last repeats)
//   OSTREL_TEST_SOURCES=host, OSTREL_TEST_OUTPUTS=host   the executable's own listings
//   OSTREL_TEST_TASK_KINDS=executable  the executable's own task kinds instead of the test kinds
//   OSTREL_TEST_PEER=deaf|ordered|closing|closing-on-exit|forking   a scripted peer on a plain socket
//     instead of the service role (run_peer below)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cli.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/async/broadcast.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/service/service_main.hpp"
#include "service/services/detect.hpp"
#include "worker/test_kinds.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
using namespace ostrel::tasks;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void stall_if(const std::string& phase) {
  if (env("OSTREL_TEST_STALL") != phase) return;
  const int fd = ::open(env("OSTREL_TEST_STALL_FIFO").c_str(), O_WRONLY | O_CLOEXEC);
  const std::string line = std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  for (;;) ::pause();
}

// Stops before connecting until SIGUSR1 arrives. A library linked into the binary may have
// started a thread before main with SIGUSR1 unblocked, and the kernel may hand the signal to
// that thread, so it is caught by a handler (process-wide) that writes to a pipe this thread
// reads, rather than blocked and waited for on this thread alone.
int g_hold_pipe[2] = {-1, -1};

void hold_released(int) {
  const char byte = 1;
  (void)!::write(g_hold_pipe[1], &byte, 1);
}

void hold_if_asked() {
  if (env("OSTREL_TEST_STALL") != "hold") return;
  if (::pipe2(g_hold_pipe, O_CLOEXEC) != 0) std::abort();
  struct sigaction action {};
  action.sa_handler = hold_released;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR1, &action, nullptr);
  sigset_t release;
  sigemptyset(&release);
  sigaddset(&release, SIGUSR1);
  ::sigprocmask(SIG_UNBLOCK, &release, nullptr);
  const int fd = ::open(env("OSTREL_TEST_STALL_FIFO").c_str(), O_WRONLY | O_CLOEXEC);
  const std::string line = std::to_string(::getpid()) + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
  char byte = 0;
  while (::read(g_hold_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGUSR1, &restore, nullptr);
}

SourceMetadata source(std::string id) {
  SourceMetadata s;
  s.id = id;
  s.name = "Source " + id;
  s.kind = SourceKind::Screen{true};
  s.status = SourceStatus::Connected;
  return s;
}

class FakeSourceManager final : public SourceManager {
 public:
  FakeSourceManager() : broadcast_(kSourceBroadcastCapacity) {}
  std::expected<std::vector<SourceMetadata>, app::ContextError> sources() override {
    return std::vector<SourceMetadata>{source("current")};
  }
  async::BroadcastReceiver<std::vector<SourceMetadata>> subscribe() override {
    auto receiver = broadcast_.sender.subscribe();
    if (env("OSTREL_TEST_SOURCES") == "flood") {
      for (int i = 0; i < 40; ++i) (void)broadcast_.sender.send({source("list-" + std::to_string(i))});
    }
    return receiver;
  }

 private:
  async::Broadcast<std::vector<SourceMetadata>> broadcast_;
};

class FakeOutputs final : public AudioOutputLister {
 public:
  std::expected<std::vector<AudioOutputDevice>, app::ContextError> list() override {
    std::vector<std::string> lists;
    std::string all = env("OSTREL_TEST_OUTPUTS");
    for (size_t start = 0;;) {
      const size_t end = all.find(';', start);
      lists.push_back(all.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const std::string& pick = lists[std::min(calls_++, lists.size() - 1)];
    if (pick == "fail") return std::unexpected(app::ContextError::of("listing failed"));
    std::vector<AudioOutputDevice> devices;
    for (size_t start = 0; !pick.empty();) {
      const size_t end = pick.find(',', start);
      const std::string id = pick.substr(start, end - start);
      devices.push_back({id, "Device " + id, devices.empty()});
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return devices;
  }

 private:
  size_t calls_ = 0;
};

bool write_frame(int fd, const std::string& body) {
  const auto n = uint32_t(body.size());
  const std::string bytes = std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
  return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

bool read_exactly(int fd, char* into, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, into, n);
    if (got <= 0) return false;
    into += got;
    n -= size_t(got);
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  unsigned char length[4];
  if (!read_exactly(fd, reinterpret_cast<char*>(length), 4)) return std::nullopt;
  std::string body((size_t(length[0]) << 24) | (size_t(length[1]) << 16) | (size_t(length[2]) << 8) | length[3], '\0');
  if (!read_exactly(fd, body.data(), body.size())) return std::nullopt;
  return body;
}

// A peer that speaks the frames by hand: it connects, registers and reports ready, then
//   deaf     reads nothing more and never ends (until it is killed);
//   ordered  reads every envelope: each "PauseRecording" is counted, "StopRecording" is answered
//            with the take's final media update, and Exit with a source named after what it saw
//            ("stop-before-exit pauses=N" or "exit-before-stop pauses=N"); then it ends with 0;
//   closing  closes its connection, then waits for its exit code, which the test writes to the
//            FIFO OSTREL_TEST_STALL_FIFO, and exits with it;
//   closing-on-exit  the same once Exit has arrived;
//   forking  sends a source named "last words", forks a process that keeps the connection (it
//            writes its pid to the FIFO OSTREL_TEST_STALL_FIFO and waits until it is killed),
//            and exits with 0.
int run_peer(const std::string& mode, const std::string& address_text) {
  auto address = ipc::ipc_address_parse(address_text);
  if (!address) return 10;
  auto path = ipc::ipc_address_to_socket_name(address->kind);
  if (!path) return 11;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path->c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 12;
  if (!write_frame(fd, "{\"Register\":" + std::to_string(address->port) + "}")) return 13;
  if (!write_frame(fd, "\"Ready\"")) return 14;
  if (mode == "deaf") {
    for (;;) ::pause();
  }
  if (mode == "forking") {
    if (!write_frame(fd, R"({"Payload":{"SourceReady":{"source":"last words"}}})")) return 19;
    // Only async-signal-safe calls in the fork: what it needs is made before.
    const std::string fifo = env("OSTREL_TEST_STALL_FIFO");
    const pid_t holder = ::fork();
    if (holder < 0) return 20;
    if (holder == 0) {
      char line[24];
      int n = 0;
      char digits[16];
      for (pid_t v = ::getpid(); v > 0; v /= 10) digits[n++] = char('0' + v % 10);
      int at = 0;
      while (n > 0) line[at++] = digits[--n];
      line[at++] = '\n';
      const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      (void)!::write(out, line, size_t(at));
      ::close(out);
      for (;;) ::pause();
    }
    return 0;
  }
  if (mode == "closing" || mode == "closing-on-exit") {
    while (mode == "closing-on-exit") {
      auto body = read_frame(fd);
      if (!body) return 15;
      if (*body == "\"Exit\"") break;
    }
    ::close(fd);
    const int release = ::open(env("OSTREL_TEST_STALL_FIFO").c_str(), O_RDONLY | O_CLOEXEC);
    char code[16] = {};
    const ssize_t got = release < 0 ? -1 : ::read(release, code, sizeof code - 1);
    return got > 0 ? std::atoi(code) : 18;
  }
  bool stopped = false;
  int pauses = 0;
  for (;;) {
    auto body = read_frame(fd);
    if (!body) return 15;
    if (*body == "{\"Payload\":\"PauseRecording\"}") ++pauses;
    if (*body == "{\"Payload\":\"StopRecording\"}") {
      stopped = true;
      if (!write_frame(fd, R"({"Payload":{"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
                           R"("updates":[{"source_id":"mic","media_id":"m1","duration":2.5}]}}})"))
        return 16;
    }
    if (*body == "\"Exit\"") {
      const std::string seen = std::string(stopped ? "stop-before-exit" : "exit-before-stop") +
                               " pauses=" + std::to_string(pauses);
      if (!write_frame(fd, R"({"Payload":{"SourceReady":{"source":")" + seen + R"("}}})")) return 17;
      ::close(fd);
      return 0;
    }
  }
}

int run_child(int argc, char** argv) {
  app::ServiceCli cli;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
    if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
  }
  hold_if_asked();
  if (const std::string peer = env("OSTREL_TEST_PEER"); !peer.empty()) return run_peer(peer, cli.ipc);
  stall_if("before_register");
  ServiceEnvironment environment;
  environment.task_kinds = task::testing::test_task_kinds();
  const ServiceEnvironment executable = default_service_environment();
  if (env("OSTREL_TEST_TASK_KINDS") == "executable") environment.task_kinds = executable.task_kinds;
  environment.source_manager = [executable]() -> std::expected<std::shared_ptr<SourceManager>, app::ContextError> {
    if (env("OSTREL_TEST_SOURCES") == "host") return executable.source_manager();
    if (env("OSTREL_TEST_SOURCES") == "block") {
      for (;;) ::pause();
    }
    return std::make_shared<FakeSourceManager>();
  };
  environment.audio_outputs = [executable]() -> std::expected<std::shared_ptr<AudioOutputLister>, app::ContextError> {
    if (env("OSTREL_TEST_OUTPUTS") == "host") return executable.audio_outputs();
    return std::make_shared<FakeOutputs>();
  };
  environment.on_arguments_received = [] { stall_if("before_ready"); };
  return run_service_process(cli, environment);
}

}  // namespace

int main(int argc, char** argv) {
  register_task_kind_payloads();
  if (argc > 1 && std::strcmp(argv[1], "service") == 0) return run_child(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
