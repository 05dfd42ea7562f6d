#pragma once
// A private PulseAudio server for one test process (used by the audio and capture tests): its
// own socket, runtime and state folders under a temporary folder, never the user's session. Null sinks are loaded and unloaded by the
// test (pactl against this server); a monitor recorder reads what reaches a sink. The server is
// ended by its pid. Parallel test processes each get their own server.
#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::audio_test {

class PulseServer {
 public:
  // Null when pulseaudio is not installed; check running() otherwise. `setup` holds server.pa
  // lines (modules, defaults) that are loaded before the server accepts connections.
  static std::unique_ptr<PulseServer> start(const std::string& setup = "") {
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
      // The socket module last: once it accepts connections, everything above is loaded.
      pa << setup << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    }
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir + "/run").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir + "/state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("PULSE_COOKIE", (dir + "/cookie").c_str(), 1);
    setenv("HOME", dir.c_str(), 1);
    std::vector<std::string> args = {"pulseaudio",         "--daemonize=no",  "--exit-idle-time=-1", "-n",
                                     "-F",                 dir + "/server.pa", "--use-pid-file=no",   "--disable-shm=yes",
                                     "--log-target=stderr", "--log-level=error"};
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
    auto server = std::unique_ptr<PulseServer>(new PulseServer(pid, dir, "unix:" + socket));
    // Ready when the socket accepts a connection, or failed when the server ended.
    for (;;) {
      if (accepts(socket)) break;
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
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Loads a null sink; its module index (none on failure).
  std::optional<int> load_null_sink(const std::string& name, const std::string& description, uint32_t rate = 48000) {
    const std::string cmd = "pactl load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
                            " sink_properties=device.description=" + description + " 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    const int rc = pclose(p);
    if (!got || rc != 0) return std::nullopt;
    return std::atoi(line);
  }
  bool unload_module(int index) { return pactl("unload-module " + std::to_string(index)) == 0; }
  bool set_default_sink(const std::string& name) { return pactl("set-default-sink " + name) == 0; }
  int pactl(const std::string& args) const { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

 private:
  PulseServer(pid_t pid, std::string dir, std::string address)
      : pid_(pid), dir_(std::move(dir)), address_(std::move(address)) {}
  static bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  pid_t pid_;
  std::string dir_;
  std::string address_;
};

// Records a sink's monitor as mono float at `rate`; read() blocks until the frames arrived.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& sink, uint32_t rate = 48000) : rate_(rate) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), rate * 4 / 100};
    int err = 0;
    s_ = pa_simple_new(nullptr, "ostrel-test", PA_STREAM_RECORD, (sink + ".monitor").c_str(), "monitor", &spec,
                       nullptr, &attr, &err);
  }
  ~MonitorRecorder() {
    if (s_) pa_simple_free(s_);
  }
  bool ok() const { return s_ != nullptr; }
  std::vector<float> read(size_t frames) {
    std::vector<float> v(frames);
    if (!s_ || pa_simple_read(s_, v.data(), v.size() * 4, nullptr) < 0) return {};
    return v;
  }
  // Reads until a value above `level` arrives (at most `max_frames`); what follows, `frames` long.
  std::vector<float> read_after_onset(size_t frames, float level = 0.05f, size_t max_frames = 48000 * 20) {
    size_t seen = 0;
    for (;;) {
      auto chunk = read(480);
      if (chunk.empty() || seen > max_frames) return {};
      seen += chunk.size();
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (std::abs(chunk[i]) > level) {
          std::vector<float> out(chunk.begin() + long(i), chunk.end());
          auto more = read(frames > out.size() ? frames - out.size() : 0);
          out.insert(out.end(), more.begin(), more.end());
          out.resize(frames);
          return out;
        }
      }
    }
  }
  uint32_t rate() const { return rate_; }

 private:
  pa_simple* s_ = nullptr;
  uint32_t rate_;
};

}  // namespace ostrel::audio_test

#define OSTREL_AUDIO_START_PULSE(var)                                                  \
  auto var = ::ostrel::audio_test::PulseServer::start();                              \
  if (!var) GTEST_SKIP() << "pulseaudio is not installed (/usr/bin/pulseaudio)";       \
  ASSERT_TRUE(var->running()) << "pulseaudio did not start: " << var->log()
