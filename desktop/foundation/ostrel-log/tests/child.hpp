#pragma once
// Child processes for the logging tests: run one to completion capturing its output, or keep one
// alive (holding a session lock) until the test lets it go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"

extern char** environ;

namespace ostrel::log::testing {

using TempDir = test_support::TempDir;

#ifdef OSTREL_LOG_TEST_HELPER
// The helper program the logging tests start as a child (its path comes from their build).
inline const std::string kHelper = OSTREL_LOG_TEST_HELPER;
#endif

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Environment of the child: ours, with `set` applied (a nullopt value removes the variable).
inline std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& set) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : set) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

class Child {
 public:
  // With `new_session`, the child leads a session and a process group of its own (as a program
  // started from a terminal leads the terminal's foreground group), so that a test can signal
  // that group as the terminal's Ctrl-C does.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env = {},
        bool new_session = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto envs = child_env(env);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) wait();
  }
  pid_t pid() const { return pid_; }
  // Reads one line of the child's standard output.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Reads one line of the child's standard error (where its error lines go).
  std::string read_error_line() {
    std::string line;
    char c;
    while (::read(err_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Closes the child's standard input, then collects its output and status.
  Outcome wait() {
    Outcome o;
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    o.out = read_all(out_);
    o.err = read_all(err_);
    ::close(out_);
    ::close(err_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
};

inline Outcome run(const std::vector<std::string>& args,
                   const std::map<std::string, std::optional<std::string>>& env = {}) {
  Child c(args, env);
  return c.wait();
}

inline std::string read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string s = read_all(fd);
  ::close(fd);
  return s;
}

}  // namespace ostrel::log::testing
