#pragma once
// A private PulseAudio server for one test: its own socket, runtime and state folders under a
// temporary folder, two null sinks ("ci_out", the default output, and "ci_tone") and a
// remapped source of ci_tone's monitor as the virtual microphone "ci_mic". Ended by pid.
#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::capture::testing {

class PulseServer {
 public:
  // Null when pulseaudio is not installed.
  static std::unique_ptr<PulseServer> start() {
    if (access("/usr/bin/pulseaudio", X_OK) != 0) return nullptr;
    char tmpl[] = "/tmp/ostrel-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    const std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/state");
    chmod((dir + "/run").c_str(), 0700);
    const std::string socket = dir + "/native";
    {
      std::ofstream pa(dir + "/server.pa");
      pa << "load-module module-null-sink sink_name=ci_out sink_properties=device.description=CI_Out\n"
         << "load-module module-null-sink sink_name=ci_tone sink_properties=device.description=CI_Tone\n"
         << "load-module module-remap-source master=ci_tone.monitor source_name=ci_mic "
            "source_properties=device.description=CI_Mic\n"
         << "set-default-sink ci_out\n"
         << "set-default-source ci_mic\n"
         // Last: the socket appears once everything above is loaded.
         << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    }
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir + "/run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", dir + "/server.pa",
                                      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/pulseaudio", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return nullptr;
    auto server = std::unique_ptr<PulseServer>(new PulseServer(pid, dir));
    // Wait for the socket (the last module) or for the server to end.
    for (;;) {
      if (access(socket.c_str(), F_OK) == 0) break;
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        server->pid_ = 0;
        break;
      }
      sched_yield();
    }
    return server;
  }
  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool running() const { return pid_ > 0; }
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // pactl against this server; its exit status.
  int pactl(const std::string& args) const { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

 private:
  PulseServer(pid_t pid, std::string dir) : pid_(pid), dir_(std::move(dir)) {}
  pid_t pid_;
  std::string dir_;
};

// Plays a sine tone into a sink until destroyed (on its own thread).
class TonePlayer {
 public:
  TonePlayer(const char* sink, float amplitude = 0.5f) {
    thread_ = std::thread([this, sink = std::string(sink), amplitude] {
      pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
      int err = 0;
      pa_simple* s = pa_simple_new(nullptr, "ostrel-test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr, nullptr, &err);
      if (!s) return;
      std::vector<float> chunk(480 * 2);
      uint64_t n = 0;
      while (!stop_.load()) {
        for (size_t i = 0; i < 480; ++i, ++n) {
          const float v = amplitude * float(std::sin(2.0 * M_PI * 440.0 * double(n) / 48000.0));
          chunk[2 * i] = chunk[2 * i + 1] = v;
        }
        if (pa_simple_write(s, chunk.data(), chunk.size() * 4, &err) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~TonePlayer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel::capture::testing

#define OSTREL_START_PULSE(var)                                                          \
  auto var = ::ostrel::capture::testing::PulseServer::start();                           \
  if (!var) GTEST_SKIP() << "pulseaudio is not installed (/usr/bin/pulseaudio)";         \
  ASSERT_TRUE(var->running()) << "pulseaudio did not start: " << var->log()
