// Child process of the logging tests.
//   hold <session dir>                 takes the shared session lock, prints "ready", waits for
//                                      a line (or end of input) on standard input, then exits
//   slave <logs dir> <name> <msg>...   installs the logger as a slave, logs each message at info
//                                      (a message "warn:x" at warn, "debug:x" at debug,
//                                      "trace:x" at trace, "error:x" at error, "cap=<target>=<level>=x")
//   master <logs dir> <name>           installs the logger as the main process, prints the
//                                      session id, logs "started"
//   deferred <logs dir> first|second
//                                      the main process in two steps: "first" begins the session
//                                      (and its clean-up, which it waits for by running it
//                                      again), "second" hands over and exits without one
//   twice <logs dir>                   installs a slave logger twice (the second start fails)
//   panic                              a thread named "worker" fails with "boom"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/logger.hpp"

using namespace ostrel;

namespace {

log::LoggerConfig config(const char* logs, const char* name) {
  log::LoggerConfig c;
  c.name = name;
  c.logs_dir = std::filesystem::path(logs);
  if (const char* dev = std::getenv("HELPER_DEV"); dev && std::string(dev) == "1") c.max_level = log::Level::Debug;
  return c;
}

void emit(const std::string& m) {
  auto level = log::Level::Info;
  std::string target = "ostrel::test";
  std::string text = m;
  auto take = [&](std::string_view prefix, log::Level l) {
    if (text.starts_with(prefix)) {
      level = l;
      text = text.substr(prefix.size());
    }
  };
  if (text.starts_with("cap=")) {
    // cap=<target>=<level>=text
    size_t a = text.find('=', 4), b = text.find('=', a + 1);
    target = text.substr(4, a - 4);
    level = log::Level(std::stoi(text.substr(a + 1, b - a - 1)));
    text = text.substr(b + 1);
  }
  take("warn:", log::Level::Warn);
  take("error:", log::Level::Error);
  take("debug:", log::Level::Debug);
  take("trace:", log::Level::Trace);
  log::write(level, target, text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "hold" && argc == 3) {
    auto lock = log::SessionLock::shared(argv[2]);
    if (!lock) return 3;
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode == "slave" && argc >= 4) {
    if (!log::log_init_slave(config(argv[2], argv[3]))) fatal("Failed to initialize slave logger");
    for (int i = 4; i < argc; ++i) emit(argv[i]);
    log::flush();
    return 0;
  }
  if (mode == "master" && argc == 4) {
    if (!log::log_init_master(config(argv[2], argv[3]))) fatal("Failed to initialize master logger");
    std::printf("session %s\n", std::getenv("OSTREL_LOG_SESSION_ID"));
    log::info("ostrel::test", "started");
    std::fflush(stdout);
    return 0;
  }
  if (mode == "deferred" && argc == 4) {
    if (!log::log_init_master_deferred(config(argv[2], "main"))) return 4;
    log::info("ostrel::test", "before the session");
    if (std::string(argv[3]) == "first") {
      if (!log::log_begin_master_session()) return 5;
      if (log::log_begin_master_session()) return 6;
      log::info("ostrel::test", "in the session");
      std::printf("session %s\n", std::getenv("OSTREL_LOG_SESSION_ID"));
    } else {
      log::info("ostrel::test", "handing over to the running instance");
    }
    return 0;
  }
  if (mode == "twice" && argc == 3) {
    if (!log::log_init_slave(config(argv[2], "a"))) return 4;
    auto second = log::log_init_slave(config(argv[2], "b"));
    if (second) return 5;
    std::printf("%s\n", second.error().message.c_str());
    return 0;
  }
  if (mode == "panic") {
    log::LoggerConfig c;
    c.name = "main";
    if (const char* logs = std::getenv("HELPER_LOGS")) c.logs_dir = std::filesystem::path(logs);
    if (!log::log_init_slave(c)) return 4;
    log::install_fatal_failure_hook();
    std::thread([] {
      log::set_thread_name("worker");
      fatal("boom");
    }).join();
    return 0;
  }
  return 2;
}
