/*
 * Runs an executable as a child process, collects what it writes to standard output and turns that
 * text into a selection, into nothing when the user cancelled, or into an error.
 * launch_screen_picker builds the command line and hands run_child to the blocking pool, so the
 * coroutine does not hold its thread while the user is choosing. The text that comes back goes
 * through parse_screen_picker_output, which decides the outcome from the text alone.
 */
#include "process/main/runtime/helpers/screen_picker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ostrel/async/blocking.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/main_process/gen/json.hpp"

extern char** environ;

namespace ostrel::app::runtime::helpers {

namespace {

std::unexpected<ContextError> fail(std::string message) { return std::unexpected(ContextError::of(std::move(message))); }

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct ChildOutput {
  std::string out;
  bool ended_early = false;  // killed at the time-out or at shutdown
  std::string why;
};

// Runs the child to its end with both pipes read; past `timeout` or once `stop` is cancelled the
// child is killed. Blocking: runs on the blocking pool.
std::expected<ChildOutput, ContextError> run_child(const std::string& executable, std::vector<std::string> args,
                                                   std::chrono::milliseconds timeout, async::CancellationToken stop) {
  // With O_CLOEXEC no other child started meanwhile inherits these ends; a stray copy of a write
  // end would hold back end of file here. The picker still gets its two streams, because dup2
  // clears the flag on the copies.
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text("Failed to create pipe"));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]), close(out_pipe[1]);
    return fail(errno_text("Failed to create pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The pointers borrow from `executable` and `args`, so both must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence strerror(spawned) below
  // rather than errno_text.
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write ends: while it held them, read would not report end of
  // file and the loop would run on to the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]), close(err_pipe[0]);
    return fail("Failed to start the screen picker: " + std::string(std::strerror(spawned)));
  }

  ChildOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  constexpr int kSlice = 50;  // ms between looks at the deadline and the stop token
  while (open_pipes > 0) {
    if (stop.is_cancelled() || std::chrono::steady_clock::now() >= deadline) {
      result.ended_early = true;
      result.why = stop.is_cancelled() ? "the screen picker was ended at shutdown"
                                       : "the screen picker did not answer in time and was ended";
      kill(pid, SIGKILL);
      break;
    }
    // Waiting in slices bounds how late a cancel or the deadline is noticed. With a time-out of
    // 120 ms and a silent child, the looks come at about 0, 50, 100 and 150 ms, and the last one
    // kills it.
    const int ready = poll(fds.data(), fds.size(), kSlice);
    if (ready < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fd.fd, buffer, sizeof buffer);
      if (n > 0) {
        // Standard error is read too but dropped; left unread, a full pipe could block the child
        // before it prints its result.
        if (fd.fd == out_pipe[0]) result.out.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so a finished pipe no longer wakes the
        // loop. The real descriptors are closed after the loop from out_pipe and err_pipe.
        fd.fd = -1;
        --open_pipes;
      }
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // Reaps the child on both paths, killed or ended by itself, so that no zombie is left; a signal
  // only restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whatever a killed child had printed is discarded, as it may be cut off in the middle.
  if (result.ended_early) return fail(result.why);
  return result;
}

}  // namespace

std::string_view screen_picker_mode_word(ScreenPickerMode mode) {
  switch (mode) {
    case ScreenPickerMode::Screen:
      return "screen";
    case ScreenPickerMode::Window:
      return "window";
    case ScreenPickerMode::Region:
      break;
  }
  return "region";
}

std::expected<ScreenPickerResult, json::Error> parse_screen_picker_result(std::string_view text) {
  return json::from_text<ScreenPickerResult>(text);
}

std::expected<std::optional<ScreenPickerSelection>, ContextError> parse_screen_picker_output(std::string_view text) {
  // Text that the lossy conversion would alter is refused before the JSON reader sees it.
  if (json::lossy_utf8(text) != text) return fail("screen picker output is not UTF-8");
  auto read = parse_screen_picker_result(text);
  if (!read) return fail("invalid screen picker output: " + read.error().text());
  using Output = main_process::ScreenPickerOutput;
  if (read->is<Output::Canceled>()) return std::nullopt;
  if (const auto* error = read->get_if<Output::Error>())
    return fail("Failed to get screen picker result: " + error->value);
  using Selection = main_process::ScreenPickerSelection;
  // Canceled and Error have returned above, so only Success is left and the pointer needs no
  // check. A further variant of the output would need its own branch before this line.
  const Selection& selection = *read->get_if<Output::Success>();
  if (const auto* r = selection.get_if<Selection::Region>())
    return ScreenPickerSelection{
        ScreenPickerRegion{r->display_id, r->physical_x, r->physical_y, r->physical_width, r->physical_height}};
  return ScreenPickerSelection{ScreenPickerOtherSelection{std::string(variant_name(selection.kind()))}};
}

asio::awaitable<std::expected<std::optional<ScreenPickerSelection>, ContextError>> launch_screen_picker(
    ScreenPickerMode mode, ScreenPickerLaunch launch) {
  std::string executable = launch.executable;
  if (executable.empty()) {
    // readlink writes no terminating zero, so the path is taken by its returned length.
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) co_return fail(errno_text("Failed to find the program's own executable"));
    executable.assign(path.data(), static_cast<size_t>(n));
  }
  std::vector<std::string> args{"screen-picker", "--mode", std::string(screen_picker_mode_word(mode))};
  // The job owns copies of all it uses, as it runs on another thread; `mutable` lets it move
  // `args` out.
  auto job = [executable, args, timeout = launch.timeout, stop = launch.stop]() mutable {
    return run_child(executable, std::move(args), timeout, stop);
  };
  auto ran = co_await async::spawn_blocking(std::move(job));
  // Two layers of failure: the outer one is the blocking job itself, the inner one is run_child's
  // own error, passed on unchanged.
  if (!ran) co_return fail("screen picker wait failed: " + ran.error().text());
  if (!*ran) co_return std::unexpected(std::move(ran->error()));
  co_return parse_screen_picker_output((*ran)->out);
}

}  // namespace ostrel::app::runtime::helpers
