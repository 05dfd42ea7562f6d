// The screen picker request against stub picker programs (shell scripts that print what a picker
// would print), with a window actor fake that counts the invisibility locks.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "command_actor_support.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/helpers/screen_picker.hpp"

namespace ostrel::app::actors::command {
namespace {

using namespace testing;
namespace cmd = store::cmd;
namespace fs = std::filesystem;

// Runs the real picker code against a child process, so these tests use real time. serve_window
// plays the window actor and must be running before a pick, because the handler asks it for a lock
// and expects a reply.
class ScreenPicker : public ActorFixture {
 protected:
  fs::path dir;
  // Locks taken and not yet given back. It should be 0 after each pick, whatever the outcome;
  // acquired only grows and proves that a lock was taken at all.
  int held = 0;
  int acquired = 0;

  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/ostrel-picker-XXXXXX";
    dir = mkdtemp(pattern);
    async::testing::start(io, serve_window());
    store::Source display;
    display.id = "display-1";
    display.kind = capture_support::SourceKind::Screen{false};
    // A disconnected display is still bound by a region selection, so the status plays no part in
    // the match.
    display.status = capture_support::SourceStatus::Disconnected;
    store::Source window_source;
    window_source.id = "window-1";
    window_source.kind = capture_support::SourceKind::Screen{true};
    edit_store([&](store::Store& store) {
      store.root.app.sources[display.id] = display;
      store.root.app.sources[window_source.id] = window_source;
    });
  }
  void TearDown() override { fs::remove_all(dir); }

  // Answers until the queue is closed. The count goes up before the reply is sent, so a handler
  // that goes on after the reply is already counted as holding the lock.
  asio::awaitable<void> serve_window() {
    while (auto request = co_await window_queue.receiver.recv()) {
      if (auto* acquire = std::get_if<window::request::AcquireInvisibilityLock>(&*request)) {
        ++held, ++acquired;
        (void)acquire->reply.send(std::monostate{});
      } else if (std::holds_alternative<window::request::ReleaseInvisibilityLock>(*request)) {
        --held;
      }
    }
  }

  // Writes an executable script and returns its path. The temporary stream is closed at the end of
  // its statement, so the text is on file before the script can run. There is one file per test,
  // and a later stub replaces the earlier one.
  std::string stub(const std::string& body) {
    const fs::path path = dir / "picker.sh";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  // Runs one request to its end. Picker failures are expected in the log and not in the result, so
  // the handler must return a value even when the picker reports an error.
  void pick(const std::string& executable, std::chrono::milliseconds timeout = std::chrono::seconds(30),
            async::CancellationToken stop = {}) {
    auto c = context();
    handlers::ScreenPickerOptions options{executable, timeout, stop};
    auto out = async::testing::start(io, handlers::run_screen_picker("p", "ps", c.store_view, c.window, options,
                                                                      c.command_sender));
    // Waits for the child process: the blocking pool reports back through `io`.
    for (int i = 0; i < 3000 && !out->done; ++i) {
      // An io_context that ran out of work stays stopped until restarted. The loop allows at most
      // 3000 turns of 20 ms, 60 s, which is longer than the default picker limit of 30 s.
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(out->done);
    ASSERT_TRUE(out->value->has_value()) << out->value->error().message;
    // Lets the window fake handle a release that is still queued; otherwise held could be read too
    // early.
    run();
  }
};

// Only id, physical x and physical width vary. The logical size is 10 by 10, unlike the physical
// one, so a handler reading the wrong fields would give a wrong region. width is unsigned long to
// allow values beyond 32 signed bits.
std::string region_json(const std::string& display, long x, unsigned long width) {
  return R"({"Success":{"Region":{"display_id":")" + display +
         R"(","logical_x":0,"logical_y":0,"logical_width":10,"logical_height":10,"logical_absolute_x":0,)"
         R"("logical_absolute_y":0,"physical_x":)" + std::to_string(x) + R"(,"physical_y":7,"physical_width":)" +
         std::to_string(width) + R"(,"physical_height":600,"physical_absolute_x":0,"physical_absolute_y":0}}})";
}

TEST_F(ScreenPicker, OutcomesOfThePickerAndTheLockAlwaysGivenBack) {
  struct Row {
    const char* label;
    std::string script;
    std::string log;  // a line expected, or empty
    bool binds = false;
  };
  // The output decides, not the exit code: the first row exits with 3 and still binds. A window id
  // is refused for a region although the window is also a Screen source. 4294967295 does not fit a
  // signed 32-bit width, whose maximum is 2147483647.
  std::vector<Row> rows = {
      {"region, non-zero exit", "printf '%s\\n' '" + region_json("display-1", -40, 800) + "'; exit 3", "", true},
      {"cancelled", "echo '\"Canceled\"'", "Screen picker cancelled"},
      {"picker error", "echo '{\"Error\":\"x\"}'", "Failed to get screen picker result: x"},
      {"nothing printed", "exit 1", "Failed to select region with screen picker: "},
      {"log line first", "echo 'starting'; echo '\"Canceled\"'", "Failed to select region with screen picker: "},
      {"display selection", "echo '{\"Success\":{\"Screen\":{\"display_id\":\"display-1\"}}}'",
       "Invalid screen picker selection for region selection"},
      {"window id", "printf '%s\\n' '" + region_json("window-1", 0, 800) + "'",
       "No matching source found for screen picker selection with display ID: window-1"},
      {"size beyond i32", "printf '%s\\n' '" + region_json("display-1", 0, 4294967295ul) + "'",
       "region size is out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    log::Capture capture;
    pick(stub(row.script));
    EXPECT_EQ(held, 0);
    if (!row.log.empty()) {
      // Cancelling is a normal choice of the user and is logged as information; the other logged
      // outcomes are errors.
      const auto level = row.log == "Screen picker cancelled" ? log::Level::Info : log::Level::Error;
      EXPECT_TRUE(capture.contains(level, row.log));
    }
    auto sent = drain(commands.receiver);
    ASSERT_EQ(sent.size(), row.binds ? 1u : 0u);
    if (row.binds) {
      const auto* bind = sent[0].kind.get_if<cmd::ProjectSourceBindingUpdate>();
      EXPECT_EQ(bind->source, "display-1");
      const auto& region = *bind->configuration->get_if<store::SourceConfiguration::Screen>()->region;
      EXPECT_EQ(region, (store::ScreenRegion{-40, 7, 800, 600}));
      EXPECT_EQ(sent[0].scope, store::Scope(store::ProjectSourceScope{"ps", "p"}));
    }
  }
  // One lock per row, eight in all. Without this check, held == 0 would also pass if the handler
  // took no lock.
  EXPECT_EQ(acquired, static_cast<int>(rows.size()));
}

TEST_F(ScreenPicker, APickerThatNeverAnswersIsEndedAtTheTimeOutOrAtShutdown) {
  // exec replaces the shell with sleep, so the process that gets ended is the sleeping one and no
  // child of the shell is left behind.
  const std::string hung = stub("exec sleep 600");
  {
    log::Capture capture;
    pick(hung, std::chrono::milliseconds(100));
    EXPECT_TRUE(capture.contains(log::Level::Error, "did not answer in time"));
    EXPECT_EQ(held, 0);
  }
  {
    log::Capture capture;
    async::CancellationToken stop;
    // Cancelled before the picker starts, so the token must also work when it is already set. The
    // 600 s limit is far beyond the 60 s loop in pick, so only the token can end this run in time.
    stop.cancel();
    pick(hung, std::chrono::seconds(600), stop);
    EXPECT_TRUE(capture.contains(log::Level::Error, "ended at shutdown"));
    EXPECT_EQ(held, 0);
  }
}

// White space around the value is allowed, but a second value, no value, or a byte that is not
// valid JSON text is refused.
TEST_F(ScreenPicker, TheOutputIsExactlyOneValue) {
  using runtime::helpers::parse_screen_picker_output;
  EXPECT_TRUE(parse_screen_picker_output(" \"Canceled\"\r\n\t").has_value());
  EXPECT_FALSE(parse_screen_picker_output("\"Canceled\" \"Canceled\"").has_value());
  EXPECT_FALSE(parse_screen_picker_output("").has_value());
  EXPECT_FALSE(parse_screen_picker_output("\xff").has_value());
}

}  // namespace
}  // namespace ostrel::app::actors::command
