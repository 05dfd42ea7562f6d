// The test binary is also the service child: started as "service --service K --ipc A" (the
// handle starts /proc/self/exe) it runs the service role with the fakes below; otherwise it runs
// the tests. Its task kinds are those of the task framework's child-process tests
// (worker/test_kinds.hpp). The child's behaviour is chosen through environment variables that a
// test sets before it spawns:
//   OSTREL_TEST_STALL=before_register|before_ready  write the pid to OSTREL_TEST_STALL_FIFO, then wait
//   OSTREL_TEST_SOURCES=block       the source manager never comes up (the child ignores Exit)
//   OSTREL_TEST_SOURCES=flood       40 lists are published before the service reads any
//   OSTREL_TEST_OUTPUTS=a,b;a,b;b,a the device lists of successive listings (the last repeats)
//   OSTREL_TEST_SOURCES=host, OSTREL_TEST_OUTPUTS=host   the executable's own listings
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cli.hpp"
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

int run_child(int argc, char** argv) {
  app::ServiceCli cli;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
    if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
  }
  stall_if("before_register");
  ServiceEnvironment environment;
  environment.task_kinds = task::testing::test_task_kinds();
  const ServiceEnvironment executable = default_service_environment();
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
