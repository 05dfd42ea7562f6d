// The program as a user drives it, through its real window: `ostrel main` on a private Xvfb
// display and PulseAudio server, the synthetic camera, and a bundle of pages written by this
// test in place of the packaged one. Each page sends the bridge messages a real page sends, as
// the test hands them over, and reports every store snapshot it is given back to the test over
// a loopback HTTP link; the test waits on those snapshots, on the process's log lines and on the
// files it leaves, with one generous failure guard per step.
//
// The journey: once detection lists the sources, create a project, open the recorder, record a
// 5 s take of the display (moving content), the virtual microphone and the camera, stop, switch
// the microphone's voice enhancement off, add a zoom, change the layout, cut a range, undo and
// redo once, wait for an auto-save begun after the redo was sent, close and reopen the project,
// export it through the save dialog, and quit through the main window's close. The exported
// file is checked for the size asked for and the timeline's rate and length, by its pixels, by
// the place of the moving content after the cut against the recording, by its pitch and by its
// loudness against the recorded microphone's, and by the take's clock: tone bursts played into
// the microphone while a square shows on the screen at the same instants (timed from the
// sound's own playback position), which the export keeps before and after the cut, its bursts
// where the recording has them, every frame showing the square as the recorded frame it stands
// for, each square within a frame of its burst; the camera's recording keeps each numbered frame
// of the synthetic camera at the time it was made. The reopened project equals the saved one; the
// process ends with status 0 and logs no error the test does not expect. A take of speech
// exported with the voice enhancement on comes out at the enhancement's target loudness.
//
// Then the same program killed with SIGKILL at a step (the capture child or the main process
// while recording, the main process after the save, the export's task worker under it) and
// started again where the main process was killed: the project opens with every saved edit, a
// killed take is in it as soon as it opens and keeps all but its last unflushed second, the
// take is recovered, and an export whose worker dies fails, is told as failed, and can be asked
// again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "media_checks.hpp"
#include "ostrel/http/test_server.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
// The capture fixtures (xcb, PulseAudio), then Xlib, last: its macros trip the headers above.
#include "pulse.hpp"
#include "xvfb.hpp"
#include "ostrel/test_support/x_windows.hpp"
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// The input extension's names, which the store's types also use.
#undef Absolute
#undef Relative

extern char** environ;

namespace ostrel::app::journey {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::store;
namespace cmd = ::ostrel::store::cmd;
namespace mc = ::ostrel::test_support::media_checks;
using namespace std::chrono_literals;

// Error lines the journey is expected to log, each with why; any other error line fails it. The
// lines marked as the quit's are expected only once the main window has been closed.
struct ExpectedError {
  std::regex pattern;
  const char* why;
  bool at_quit = false;
};
const std::vector<ExpectedError> kExpectedErrors = {
    // The repository ships no wallpaper images: the project's preparation cannot list them.
    {std::regex("[Ww]allpaper"), "no bundled wallpaper images in the repository"},
    // No package ships the noise-cancelling weights; the export goes on without them.
    {std::regex("deepfilternet|nnnoiseless|Resource not found"), "no noise-cancelling models are bundled"},
    // A service child that ends (a task worker after its one task, the capture child when no
    // source is previewed or recorded any more, every child at the quit): its handle reports the
    // closed link at error level.
    {std::regex("\\[main:[0-9]+\\] service_handle: \\[name=[a-z_]+, pid=[0-9]+\\] (incoming IPC channel closed|"
                "failed to send Exit message (during shutdown|to service): Failed to send IPC message: channel closed)$"),
     "a service child's end is logged as an error by its handle"},
    // The quit closes the links to the children that still run; each logs the end of its link
    // (or, writing when the main process has just gone, the broken pipe).
    {std::regex("\\[[a-z_]+:[0-9]+\\] (Failed to read IPC message: failed to fill whole buffer|Incoming IPC channel "
                "closed|Failed to send IPC message: Broken pipe)$"),
     "a child logs the end of its link when the main process quits", true},
    // The menu actor's request channel closes when the program ends.
    {std::regex("\\[main:[0-9]+\\] Menu actor channel closed$"), "the menu actor's end is logged as an error", true},
    // The page keeps asking for snapshots, and the actors keep sending store changes, while the
    // windows go: a request or an update that reaches the ended window loop is dropped.
    {std::regex("\\[main:[0-9]+\\] (Failed to forward IPC request|failed to send packet to window manager event "
                "loop): Tried to wake up a closed `EventLoop`$"),
     "a request or an update after the window loop has ended", true},
};

// Error lines of the export whose task worker is killed under it, each with why.
const std::vector<ExpectedError> kKilledExportErrors = {
    // The task actor sees its worker die under the export's task.
    {std::regex("\\[main:[0-9]+\\] Process task worker crashed, affinity \\[Process \\(\\{\"export_video\": \"true\""),
     "the export's worker is reported crashed"},
    {std::regex("\\[main:[0-9]+\\] service_handle: \\[name=task_worker, pid=[0-9]+\\] service exited with status: "
                "signal: 9$"),
     "the killed worker's handle reports its end by the signal"},
    // The export's own end: the task failed, and the user is told so.
    {std::regex("\\[main:[0-9]+\\] Failed to run export video task: crashed$"), "the export fails with its worker"},
};

// ---- the pages' link to the test ---------------------------------------------------------------

// A loopback HTTP server the test bundle's pages talk to: a page fetches "/next" for the bridge
// messages the test has queued for it (the request is held until there are some), and posts every
// store snapshot it is given to "/snapshot".
class PageLink {
 public:
  // The held requests are let go before the server stops.
  ~PageLink() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }
  int port() const { return server_.port(); }

  // Queues a command for the page of the window `root` ("main", "recorder"). A user's edit
  // carries the number of its interaction, as the editor page numbers them: the history records
  // only the project edits that have one.
  void send(const std::string& root, st::CommandKind kind, std::optional<st::Scope> scope = std::nullopt,
            std::optional<uint32_t> interaction = std::nullopt) {
    st::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    command.interaction = interaction;
    push(root, "{\"ipc\":" + json::to_text(command) + "}");
  }
  void push(const std::string& root, std::string item) {
    {
      std::lock_guard lock(mutex_);
      outbox_[root].push_back(std::move(item));
    }
    changed_.notify_all();
  }
  // Wakes the waits (a process the test watches has ended).
  void wake() { changed_.notify_all(); }
  // Forgets the snapshots of an earlier run of the program; the pages of the run `run` are
  // the ones served from now on.
  void forget(const std::string& run) {
    {
      std::lock_guard lock(mutex_);
      latest_.clear();
      outbox_.clear();
      run_ = run;
      ++version_;
    }
    changed_.notify_all();
  }

  // Waits until `done` holds for the latest snapshot a page has reported, or `stop` holds;
  // `guard` only ends a broken test.
  std::optional<st::Store> wait(const std::string& what, const std::function<bool(const st::Store&)>& done,
                                const std::function<bool()>& stop, std::chrono::seconds guard = 180s) {
    const auto limit = std::chrono::steady_clock::now() + guard;
    std::unique_lock lock(mutex_);
    uint64_t seen = 0;
    for (;;) {
      if (version_ != seen && !latest_.empty()) {
        seen = version_;
        auto parsed = json::from_text<st::Store>(latest_);
        if (!parsed) {
          ADD_FAILURE() << "a snapshot that does not read: " << parsed.error().text();
        } else if (done(*parsed)) {
          return std::move(*parsed);
        }
      }
      if (stop && stop()) {
        ADD_FAILURE() << "the program ended while waiting for " << what;
        return std::nullopt;
      }
      if (changed_.wait_until(lock, limit) == std::cv_status::timeout && version_ == seen) {
        ADD_FAILURE() << "gave up waiting for " << what;
        return std::nullopt;
      }
    }
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  std::string latest() {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<std::string, std::deque<std::string>> outbox_;
  std::string latest_;
  std::string run_;
  uint64_t version_ = 0;
  std::vector<std::string> notes_;
  // Last: its handlers use the members above.
  ::ostrel::http::testing::LoopbackServer server_{[this](httplib::Server& server) {
    server.Get("/next", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string root = req.get_param_value("root");
      const std::string run = req.get_param_value("run");
      std::unique_lock lock(mutex_);
      // A page of an earlier run of the program (its web process may outlive a killed main
      // process) is never handed what the test queued for the current one.
      changed_.wait_for(lock, 15s, [&] { return closing_ || run != run_ || !outbox_[root].empty(); });
      if (run != run_) {
        changed_.wait_for(lock, 15s, [&] { return closing_; });  // held, so that it does not spin
        res.set_header("Access-Control-Allow-Origin", "*");
        res.set_content("[]", "application/json");
        return;
      }
      std::string body = "[";
      for (auto& item : outbox_[root]) body += (body.size() > 1 ? "," : "") + item;
      outbox_[root].clear();
      body += "]";
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content(body, "application/json");
    });
    server.Post("/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        if (req.get_param_value("run") == run_) {
          latest_ = req.body;
          ++version_;
        }
      }
      changed_.notify_all();
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("{}", "application/json");
    });
    server.Post("/note", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        notes_.push_back(req.body);
      }
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("{}", "application/json");
    });
  }};
};

// The page of every window: it asks for a fresh snapshot whenever the store changes (one request
// at a time) and reports it, and sends what the test queues for its window.
std::string page_html(int port, const std::string& run) {
  return R"html(<!doctype html><html><body style="background:#222"><script>
  const base = "http://127.0.0.1:)html" +
         std::to_string(port) + R"html(";
  const run = ")html" + run + R"html(";
  const root = window.ostrel.root;
  let asked = false, again = false;
  const ask = () => {
    if (asked) { again = true; return; }
    asked = true;
    window.ostrel.control.send({ type: "stale-snapshot" });
  };
  const note = (text) => fetch(base + "/note", { method: "POST", body: root + ": " + text }).catch(() => {});
  window.ostrel.ipc.addMessageListener((m) => {
    if (m.kind === "StoreSnapshot") {
      asked = false;
      fetch(base + "/snapshot?run=" + run, { method: "POST", body: JSON.stringify(m.snapshot) }).catch((e) => note(String(e)));
      if (again) { again = false; ask(); }
    } else if (m.kind === "StorePatch" || m.kind === "HistoryUpdate") {
      ask();
    }
  });
  ask();
  // A failed fetch ends the loop: its note fails the test, and asking again would only spin.
  (async () => {
    for (;;) {
      try {
        const answer = await fetch(base + "/next?run=" + run + "&root=" + encodeURIComponent(root));
        for (const item of await answer.json()) {
          if (item.ipc) window.ostrel.ipc.send(item.ipc);
          if (item.control) window.ostrel.control.send(item.control);
        }
      } catch (e) {
        note(String(e));
        return;
      }
    }
  })();
</script></body></html>)html";
}

// ---- the program --------------------------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  int ended = -1;  // a pidfd, readable once the process has ended
  std::optional<int> status;
  std::thread watcher;

  std::optional<int> poll() {
    if (status) return status;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
  // Waits for the end; `guard` only ends a broken test.
  std::optional<int> wait(std::chrono::seconds guard) {
    pollfd end{ended, POLLIN, 0};
    (void)::poll(&end, 1, int(std::chrono::milliseconds(guard).count()));
    return poll();
  }
  ~Process() {
    if (pid > 0 && !poll()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (watcher.joinable()) watcher.join();
    if (ended >= 0) ::close(ended);
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A service child that the main process ends gets two seconds after its Exit, and is then
// killed, its handle logging both at error level. A child told to end as soon as it is spawned
// (a preparation that leaves nothing previewed, a session replaced at once) may not have loaded
// the executable in that time on a loaded machine: a start costs about 0.15 s of processor time
// (its libraries), which took up to 2.8 s beside a busy loop per core. The kill of a child that
// never wrote a line of its own (each child's handler logs as it starts) is that slowness, and the
// handle's recovery from it; the kill of a child that had run is a child that did not end, a fault.
const std::regex kChildKilledLine("\\[main:[0-9]+\\] service_handle: \\[name=([a-z_]+), pid=([0-9]+)\\] (service "
                                  "didn't terminate in time, killing it forcefully|service exited with status: "
                                  "signal: 9)$");
const std::regex kChildLine("^[0-9:]+ \\[[A-Z ]+\\] \\[([a-z_]+):([0-9]+)\\] ");

// The error lines of a log that the expected list does not explain; the quit's own lines are
// expected from the character `quit_at` of the log on.
// `also` holds the lines a run's own step is expected to log besides.
std::vector<std::string> unexpected_errors(const std::string& log, size_t quit_at,
                                           const std::vector<ExpectedError>& also = {}) {
  std::set<std::string> children_that_ran;
  {
    std::istringstream lines(log);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, m, kChildLine) && m[1] != "main") children_that_ran.insert(m[1].str() + ":" + m[2].str());
  }
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool quitting = size_t(lines.tellg()) > quit_at || lines.eof();
    if (line.find("ERROR") == std::string::npos) continue;
    std::smatch killed;
    if (std::regex_search(line, killed, kChildKilledLine) &&
        !children_that_ran.contains(killed[1].str() + ":" + killed[2].str()))
      continue;
    bool known = false;
    for (const auto* list : {&kExpectedErrors, &also})
      for (const auto& expected : *list)
        known = known || ((!expected.at_quit || quitting) && std::regex_search(line, expected.pattern));
    if (!known) out.push_back(line);
  }
  return out;
}

using test_support::send_delete_window;
using test_support::top_levels;
using test_support::XWindow;

// ---- the take's clock ---------------------------------------------------------------------------

// The take's clock, in sound and picture at once: a 1 kHz tone played into the microphone's
// sink, quiet but for louder bursts at known instants of the sound, and a green square on the
// screen shown from each burst's start to its end. The square follows the sound's own playback
// position (its stream's timing), so that the two cues share one clock; how late the square
// came after its instant is kept. The gaps between bursts are irregular and all longer than
// 0.6 s, so that no shift of the sound by half a second (or by a start offset of a few tenths)
// lines a burst up with another's square. The tone goes on between the bursts: the export's
// pitch is read over any second of it.
class Cues {
 public:
  static constexpr double kBurst = 0.12;
  static constexpr float kQuiet = 0.1f, kLoud = 0.5f;
  // A burst is told from the tone between bursts half way up from the quiet level, after at
  // least kSilence of the quiet tone: many periods of the tone, and less than any quiet
  // between two bursts (also where the cut brings two closer).
  static constexpr float kThreshold = 0.3f;
  static constexpr double kSilence = 0.05;
  // The square: centred on the screen's left half (and on the journey's zoom), 100 pixels wide.
  static constexpr int16_t kMarkX = 430, kMarkY = 490;
  static constexpr uint16_t kMarkSize = 100;

  explicit Cues(const char* sink) : player_(sink, samples()) {
    mark_ = painter_.window(kMarkX, kMarkY, kMarkSize, kMarkSize, 0x00ff00, "mark");
    xcb_unmap_window(painter_.get(), mark_);
    painter_.sync();
    if (player_.playing()) thread_ = std::thread([this] { run(); });
  }
  ~Cues() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool playing() const { return player_.playing(); }

  // The starts of the bursts, in seconds of the sound.
  static std::vector<double> onsets() {
    static constexpr double kGaps[] = {0.61, 0.83, 0.67, 0.94, 0.72, 0.64, 0.88, 0.76, 0.69, 0.97, 0.63, 0.79};
    std::vector<double> out;
    for (double at = 1.0; at < kSeconds - 1.0; at += kGaps[out.size() % std::size(kGaps)]) out.push_back(at);
    return out;
  }
  // The most the square has come late after a burst's start or end so far, in seconds.
  double worst_lateness() const {
    std::lock_guard lock(mutex_);
    return worst_;
  }

 private:
  // Long enough for the take, however long the recorder takes to be ready on a loaded machine.
  static constexpr double kSeconds = 90.0;

  static std::vector<float> samples() {
    const size_t total = size_t(kSeconds * 48000);
    std::vector<float> amplitude(total, kQuiet);
    for (double at : onsets())
      for (size_t n = size_t(std::lround(at * 48000)); n < std::min(total, size_t(std::lround((at + kBurst) * 48000))); ++n)
        amplitude[n] = kLoud;
    std::vector<float> out(total * 2);
    for (size_t n = 0; n < total; ++n)
      out[2 * n] = out[2 * n + 1] = amplitude[n] * float(std::sin(2.0 * M_PI * 1000.0 * double(n) / 48000.0));
    return out;
  }

  // Shows the square over each burst, as the sound's position passes its start and its end.
  void run() {
    for (double onset : onsets()) {
      for (const auto& [at, shown] : {std::pair{onset, true}, std::pair{onset + kBurst, false}}) {
        if (!wait_for(at)) return;
        if (shown) {
          const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
          xcb_configure_window(painter_.get(), mark_, XCB_CONFIG_WINDOW_STACK_MODE, above);
          xcb_map_window(painter_.get(), mark_);
        } else {
          xcb_unmap_window(painter_.get(), mark_);
        }
        painter_.sync();
        if (const auto now = player_.position()) {
          std::lock_guard lock(mutex_);
          worst_ = std::max(worst_, *now - at);
        }
      }
    }
  }
  // Waits until the sound has played up to `at` (false when stopped first). The wait is paced
  // by the sound's own position, asked again after each short rest and, over the last moments,
  // at once: the rests order nothing, the position decides.
  bool wait_for(double at) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stop_) return false;
      const auto now = player_.position();
      if (now && *now >= at) return true;
      const double ahead = now ? at - *now : 0.01;
      if (ahead > 0.002) {
        stopped_.wait_for(lock, std::chrono::duration<double>(ahead - 0.0015));
      } else {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
  }

  capture::testing::ClockedSoundPlayer player_;
  capture::testing::Painter painter_;
  xcb_window_t mark_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  double worst_ = 0;
  // Last: it uses the members above.
  std::thread thread_;
};

// ---- the fixture --------------------------------------------------------------------------------

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
// The export's size (half the screen's, as asked) and its frame rate.
constexpr int kExportWidth = kScreenWidth / 2, kExportHeight = kScreenHeight / 2;
constexpr double kExportRate = 30.0;

class Journey : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One display for the program's windows (GTK and WebKit) and for the capture (composite,
    // RANDR), a private PulseAudio server with its virtual microphone.
    display() = test_support::XvfbProcess::start({"-screen", "0", "1920x1080x24", "-br", "+extension", "Composite",
                                                  "+extension", "RANDR"});
    ASSERT_TRUE(display() && !display()->display().empty()) << "no Xvfb";
    ::setenv("DISPLAY", display()->display().c_str(), 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    pulse() = capture::testing::PulseServer::start();
    ASSERT_TRUE(pulse() && pulse()->running()) << "no PulseAudio";
  }
  static void TearDownTestSuite() {
    pulse().reset();
    display().reset();
  }
  static std::unique_ptr<test_support::XvfbProcess>& display() {
    static std::unique_ptr<test_support::XvfbProcess> d;
    return d;
  }
  static std::unique_ptr<audio_test::PulseServer>& pulse() {
    static std::unique_ptr<audio_test::PulseServer> p;
    return p;
  }

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The whole program (WebKit, real-time capture of five sources, the export) runs several
    // times slower under AddressSanitizer, and beside the rest of that suite the recorder's
    // sources do not all become ready within the journey's waits. The plain suite runs it.
    GTEST_SKIP() << "the whole-program journey is not run under AddressSanitizer";
#endif
    root_ = dir_.path();
    // The executable beside the test bundle: a hard link (a copy on another file system), so
    // that the folder "resources/ui" beside it is the test's.
    fs::create_directories(root_ / "app" / "resources" / "ui");
    std::error_code ec;
    fs::create_hard_link(OSTREL_EXECUTABLE, root_ / "app" / "ostrel", ec);
    if (ec) fs::copy_file(OSTREL_EXECUTABLE, root_ / "app" / "ostrel");
    const fs::path packaged = fs::path(OSTREL_EXECUTABLE).parent_path() / "resources";
    if (fs::is_directory(packaged)) {
      for (const auto& entry : fs::directory_iterator(packaged))
        if (entry.path().filename() != "ui") fs::create_symlink(entry.path(), root_ / "app" / "resources" / entry.path().filename());
    }
    for (const char* sub : {"home", "data", "config", "videos"}) fs::create_directories(root_ / sub);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // A red left half, a blue right half, a white box the test moves along the top.
    painter_.emplace();
    painter_->window(0, 0, 960, 1080, 0xff0000, "left");
    painter_->window(960, 0, 960, 1080, 0x0000ff, "right");
    box_ = painter_->window(0, 20, 60, 60, 0xffffff, "box");
    x_ = XOpenDisplay(display()->display().c_str());
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    mover_.reset();
    main_.reset();
    // The program's logs of a failed journey stay for the diagnosis.
    if (HasFailure()) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root_, ec))
        if (entry.path().extension() == ".log")
          fs::copy_file(entry.path(), fs::path(::testing::TempDir()) / ("ostrel-journey-failed-" + entry.path().filename().string()),
                        fs::copy_options::overwrite_existing, ec);
    }
    // Children a killed main process left behind.
    for (pid_t pid : test_support::running_processes_of(root_ / "app" / "ostrel")) ::kill(pid, SIGKILL);
    if (x_) XCloseDisplay(x_);
    painter_.reset();
  }

  // Starts `ostrel main` with its log in the run's own file, and `extra` added to its environment.
  void start_main(const std::string& label, const std::map<std::string, std::string>& extra = {}) {
    log_path_ = root_ / ("main-" + label + ".log");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (const auto eq = entry.find('='); eq != std::string_view::npos)
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env["XDG_VIDEOS_DIR"] = (root_ / "videos").string();
    env["OSTREL_SYNTHETIC_CAMERA"] = "1";
    env["NO_COLOR"] = "1";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const char* gone : {"OSTREL_LOG_SESSION_ID", "OSTREL_EXECUTION_SCOPE", "WAYLAND_DISPLAY"}) env.erase(gone);
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = (root_ / "app" / "ostrel").string(), role = "main";
    std::vector<char*> argv = {exe.data(), role.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The pages of this run name it in every request.
    std::ofstream(root_ / "app" / "resources" / "ui" / "index.html") << page_html(link_.port(), label);
    link_.forget(label);
    main_ = std::make_unique<Process>();
    const int rc = posix_spawn(&main_->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
    main_->ended = int(::syscall(SYS_pidfd_open, main_->pid, 0));
    ASSERT_GE(main_->ended, 0);
    main_->watcher = std::thread([this, fd = main_->ended] {
      pollfd end{fd, POLLIN, 0};
      while (::poll(&end, 1, -1) < 0 && errno == EINTR) {
      }
      link_.wake();
    });
  }
  std::string log() const { return read_file(log_path_); }

  std::optional<st::Store> wait(const std::string& what, const std::function<bool(const st::Store&)>& done,
                                std::chrono::seconds guard = 180s) {
    auto seen = link_.wait(what, done, [this] { return main_ && main_->poll().has_value(); }, guard);
    if (!seen) {
      const std::string last = link_.latest();
      std::string summary = "projects:";
      if (auto parsed = json::from_text<st::Store>(last)) {
        for (const auto& [id, p] : parsed->root.projects)
          summary += " " + id + " (" + std::to_string(p.scenes.size()) + " scenes, " + std::to_string(p.sources.size()) +
                     " sources)";
        summary += "\nrecorder: " + json::to_text(parsed->root.recorder);
      }
      std::ofstream(fs::path(::testing::TempDir()) / "ostrel-journey-last-snapshot.json") << last;
      std::ofstream(fs::path(::testing::TempDir()) / "ostrel-journey-last.log") << log();
      ADD_FAILURE() << summary << "\nlog:\n" << log().substr(log().size() > 20000 ? log().size() - 20000 : 0);
    }
    return seen;
  }

  static const st::Project* only_project(const st::Store& s) {
    return s.root.projects.size() == 1 ? &s.root.projects.begin()->second : nullptr;
  }
  static st::Scope project_scope(const std::string& id) { return st::Scope::Project{id}; }
  static st::TimelineRange range(double from, double to) {
    return st::TimelineRange{st::TimelinePosition::Absolute{from}, st::TimelinePosition::Absolute{to}, std::nullopt};
  }

  // The first scene (by its order) of a project and its takes' count.
  static const st::Scene* first_scene(const st::Project& p) {
    const st::Scene* out = nullptr;
    for (const auto& [id, scene] : p.scenes)
      if (!out || scene.seq.value < out->seq.value) out = &scene;
    return out;
  }

  // Whether detection has listed, connected, each kind of source the journey records: a screen,
  // a microphone and a camera.
  static bool sources_detected(const st::Store& s) {
    namespace cs = ::ostrel::capture_support;
    bool screen = false, microphone = false, camera = false;
    for (const auto& [id, source] : s.root.app.sources) {
      if (source.status != cs::SourceStatus::Connected) continue;
      if (const auto* kind = source.kind.get_if<cs::SourceKind::Screen>()) screen = screen || !kind->is_window;
      microphone = microphone || source.kind.is<cs::SourceKind::Microphone>();
      camera = camera || source.kind.is<cs::SourceKind::Camera>();
    }
    return screen && microphone && camera;
  }

  // Creates a project and waits until it is in the store with a scene and its sources. As a
  // user sees them first, the detected sources are in the store before the project is asked
  // for: a project made earlier has the kinds not listed yet switched off.
  std::string create_project() {
    wait("the main page", [](const st::Store&) { return true; });
    if (!wait("the detected sources", sources_detected)) return {};
    link_.send("main", cmd::RequestProjectCreate{std::nullopt, std::nullopt});
    auto created = wait("the new project", [](const st::Store& s) { return only_project(s) != nullptr; });
    if (!created) return {};
    // A new project has no scene yet: the page adds the first one, as the editor does.
    st::Scene scene;
    scene.id = "scene-1";
    scene.seq = st::LSeq{"a"};
    link_.send("main", cmd::ProjectSceneCreate{scene, std::nullopt, std::nullopt, std::nullopt},
               project_scope(only_project(*created)->id));
    auto seen = wait("the project's scene", [](const st::Store& s) {
      const auto* p = only_project(s);
      return p && first_scene(*p);
    });
    if (!seen) return {};
    const auto* p = only_project(*seen);
    std::string sources;
    for (const auto& [id, source] : p->sources) sources += json::to_text(source) + "\n";
    std::cerr << "project sources:\n" << sources;
    // The screen, the microphone and the camera are on, each bound to a detected source.
    size_t recorded = 0;
    for (const auto& [id, source] : p->sources) {
      const bool kept = source.kind.is<::ostrel::capture_support::SourceKind::Screen>() ||
                        source.kind.is<::ostrel::capture_support::SourceKind::Microphone>() ||
                        source.kind.is<::ostrel::capture_support::SourceKind::Camera>();
      if (kept && source.enabled && source.binded_source) ++recorded;
    }
    EXPECT_EQ(recorded, 3u) << "the new project's sources:\n" << sources;
    return p->id;
  }

  // Opens the recorder on the project's first scene with every enabled source, and records a take
  // of `seconds` while the box moves (see BoxMover); returns the take's id. With `stop` false the
  // take is left recording.
  std::string record(const std::string& project_id, double seconds, bool stop = true) {
    auto seen = wait("the project's sources", [&](const st::Store& s) { return s.root.projects.contains(project_id); });
    if (!seen) return {};
    const auto& p = seen->root.projects.at(project_id);
    st::RecorderTarget target;
    target.project_id = project_id;
    target.scene_id = first_scene(p)->id;
    for (const auto& [id, source] : p.sources)
      if (source.enabled) target.sources.push_back(id);
    link_.send("main", cmd::RequestRecorderOpen{false, target});
    // The recorder page shows a preview of each bound source, as the real page does: the capture
    // session lives while something is previewed or recording.
    cmd::RequestSourcesPreviewRegister previews;
    previews.tag = "journey-recorder";
    for (const auto& [id, source] : p.sources) {
      if (source.enabled && source.binded_source)
        previews.sources.push_back(st::SourceSpec{*source.binded_source, source.preferred_source_configuration});
    }
    link_.send("recorder", previews);
    if (!wait("the recorder ready", [](const st::Store& s) {
          return s.root.recorder.status.is<st::RecorderStatus::Ready>();
        }))
      return {};
    mover_.emplace(*painter_, box_);
    link_.send("recorder", cmd::RequestRecorderStartRecording{});
    auto recording = wait("the take's " + std::to_string(seconds) + " s", [&](const st::Store& s) {
      const auto* r = s.root.recorder.status.get_if<st::RecorderStatus::Recording>();
      return r && r->time >= seconds;
    });
    if (!recording) return {};
    const auto take = recording->root.recorder.active_take.value_or("");
    if (stop) {
      link_.send("recorder", cmd::RequestRecorderStopRecording{true, false});
      if (!wait("the take's media ready", [&](const st::Store& s) {
            const auto& pr = s.root.projects.at(project_id);
            size_t ready = 0;
            for (const auto& [id, m] : pr.medias) ready += m.status.is<st::MediaStatus::Ready>() ? 1 : 0;
            return !s.root.recorder.status.is<st::RecorderStatus::Recording>() && ready >= 3;
          }))
        return {};
      mover_.reset();
      // The editor puts the finished take on its scene's timeline: one clip segment per
      // recording, side by side from the scene's start.
      const std::string scene_id = target.scene_id;
      link_.send("main", cmd::ProjectTimelineTakeAddToScene{scene_id, take, false},
                 st::Scope::Scene{project_id, scene_id}, next_interaction());
      if (!wait("the take on the timeline", [&](const st::Store& s) {
            const auto* scene = first_scene(s.root.projects.at(project_id));
            size_t clips = 0;
            for (const auto& [id, segment] : scene->timeline.segments) clips += is_clip(segment) ? 1 : 0;
            return clips >= 3;
          }))
        return {};
    }
    return take;
  }

  uint32_t next_interaction() { return ++interaction_; }

  static bool is_clip(const st::SceneTimelineSegment& segment) {
    return segment.kind.kind() == st::SceneTimelineSegmentKind::Kind::VideoClip ||
           segment.kind.kind() == st::SceneTimelineSegmentKind::Kind::AudioClip;
  }

  // The user's edits: the second from 2 to 3 cut, the camera in the lower right from 3 s on, a
  // 2x zoom on the left half over 0.5-1.8 s; then one undo and one redo. Waits for the history to
  // hold them. Returns the length of the log just before the redo, its last change of the store,
  // was sent (0 when an edit failed).
  size_t edit(const std::string& project_id) {
    const auto scope = project_scope(project_id);
    const st::CustomLayoutSource screen{
        st::LayoutSource{st::VideoContentKind::Screen, 0}, 0, 0, 1, 1, 0, true, std::nullopt, std::nullopt};
    const st::CustomLayoutSource camera{
        st::LayoutSource{st::VideoContentKind::Camera, 0}, 0.6, 0.6, 0.35, 0.35, 0, false, std::nullopt, std::nullopt};
    // Each edit is awaited before the next is sent: the page's commands are served in turn, but a
    // request's own work may land after a later command's, and the history is checked below.
    const auto has_segment = [&](st::SceneTimelineSegmentKind::Kind kind) {
      return [&, kind](const st::Store& s) {
        const auto* scene = first_scene(s.root.projects.at(project_id));
        if (!scene) return false;
        for (const auto& [id, segment] : scene->timeline.segments)
          if (segment.kind.kind() == kind) return true;
        return false;
      };
    };
    // The microphone's sound as it was recorded: its clip's voice enhancement (on by default)
    // switched off.
    auto before = wait("the take's timeline", [&](const st::Store& s) { return s.root.projects.contains(project_id); });
    if (!before) return 0;
    const st::Scene* timeline = first_scene(before->root.projects.at(project_id));
    if (!timeline) return 0;
    std::vector<st::TimelineSelection> microphone;
    for (const auto& [id, segment] : timeline->timeline.segments) {
      const auto* clip = segment.kind.get_if<st::SceneTimelineSegmentKind::AudioClip>();
      if (clip && clip->content_kind == st::AudioContentKind::Microphone)
        microphone.push_back(st::TimelineSelection::Segment{timeline->id, id});
    }
    EXPECT_EQ(microphone.size(), 1u) << "the microphone's clip on the timeline";
    link_.send("main", cmd::ProjectTimelineAudioVoiceEnhancementUpdate{false, microphone}, scope, next_interaction());
    if (!wait("the microphone's voice enhancement off", [&](const st::Store& s) {
          const auto* scene = first_scene(s.root.projects.at(project_id));
          for (const auto& [id, segment] : scene->timeline.segments) {
            const auto* clip = segment.kind.get_if<st::SceneTimelineSegmentKind::AudioClip>();
            if (clip && clip->content_kind == st::AudioContentKind::Microphone && clip->voice_enhancement_filter != false)
              return false;
          }
          return true;
        }))
      return 0;
    link_.send("main",
               cmd::ProjectTimelineScreenZoomCreateForRange{
                   range(0.5, 1.8), st::ScreenZoom{2.0, st::ScreenZoomFocusPoint::Position{0.25, 0.5}}},
               scope, next_interaction());
    if (!wait("the zoom", has_segment(st::SceneTimelineSegmentKind::Kind::ScreenZoom))) return 0;
    link_.send("main",
               cmd::ProjectTimelineLayoutUpdateForRange{range(3.0, 5.0), st::LayoutKind::Custom{{screen, camera}},
                                                        std::nullopt},
               scope, next_interaction());
    auto laid = wait("the layout", has_segment(st::SceneTimelineSegmentKind::Kind::Layout));
    if (!laid) return 0;
    // Selecting is no edit of its own: the page sends it without an interaction.
    link_.send("main", cmd::ProjectTimelineSelectionSelectAllSegments{}, scope);
    const double before_cut = timeline_length(laid->root.projects.at(project_id));
    link_.send("main", cmd::ProjectTimelineCutRange{range(2.0, 3.0), std::nullopt, std::nullopt}, scope,
               next_interaction());
    auto cut = wait("the cut", [&](const st::Store& s) {
      return timeline_length(s.root.projects.at(project_id)) < before_cut - 0.9;
    });
    if (!cut) return 0;
    const std::string before_undo = json::to_text(cut->root.projects.at(project_id).scenes);
    link_.send("main", cmd::RequestUndo{}, scope);
    wait("the undo", [&](const st::Store& s) {
      return json::to_text(s.root.projects.at(project_id).scenes) != before_undo;
    });
    const size_t before_redo = log().size();
    link_.send("main", cmd::RequestRedo{}, scope);
    std::string last;
    auto redone = wait("the redo", [&](const st::Store& s) {
      last = json::to_text(s.root.projects.at(project_id).scenes);
      return last == before_undo;
    });
    if (!redone) {
      std::ofstream("/tmp/ostrel-journey-before-undo.json") << before_undo;
      std::ofstream("/tmp/ostrel-journey-after-redo.json") << last;
      return 0;
    }
    return before_redo;
  }

  // The end of the last segment of the first scene's timeline.
  static double timeline_length(const st::Project& p) {
    const auto* scene = first_scene(p);
    if (!scene) return 0;
    double end = 0;
    for (const auto& [id, segment] : scene->timeline.segments) end = std::max(end, segment.start + segment.duration);
    return end;
  }

  // The parts of a project its file keeps (a medium's location is found again on opening, from
  // the bundle's folder of medias).
  static std::string saved_form(const st::Project& p) {
    std::string out = p.name + "\n" + json::to_text(p.scenes) + "\n" + json::to_text(p.timeline) + "\n";
    for (const auto& [id, m] : p.medias)
      out += id + " " + json::to_text(m.tracks) + " " + std::to_string(m.duration.value_or(-1)) + "\n";
    return out;
  }

  // Waits for a save of the project that began after `from` characters of the log, and for its
  // end: the "Saving project..." line after `from`, then the "Project saved." line after that.
  bool wait_saved(const std::string& project_id, size_t from) {
    const std::string begun = "Saving project... (" + project_id + ")";
    const std::string ended = "Project saved. (" + project_id + ")";
    // The save is logged; the page's snapshots wake this wait often enough (the auto-save runs
    // every few seconds and the recorder's level meters keep changing the store).
    bool saved = false;
    wait("the save of the project", [&](const st::Store&) {
      const std::string text = log();
      const size_t start = text.find(begun, from);
      saved = start != std::string::npos && text.find(ended, start) != std::string::npos;
      return saved;
    });
    return saved;
  }

  // A recorded, edited and saved project: the store that shows it saved, the parts of it its
  // file keeps, and its timeline's length.
  struct Saved {
    st::Store store;
    std::string form;
    double length = 0;
  };

  // Records a 5 s take, edits it, and waits for the save of the project.
  std::optional<Saved> record_edit_save(const std::string& project_id) {
    if (record(project_id, 5.0).empty()) return std::nullopt;
    // The auto-save that follows the redo: the redo changes the store after `before_redo`, so the
    // project is dirty after it and a save begins after it. The length of the log once the redo
    // is seen would miss a save begun between the redo's landing and that moment, after which
    // nothing is left to save. A save begun before the redo landed is followed by another; the
    // close saves what the store holds either way, and the reopened project is compared with it.
    const size_t before_redo = edit(project_id);
    if (HasFailure() || before_redo == 0 || !wait_saved(project_id, before_redo)) return std::nullopt;
    auto saved = wait("the saved project", [&](const st::Store& s) { return s.root.projects.contains(project_id); });
    if (!saved) return std::nullopt;
    const auto& project = saved->root.projects.at(project_id);
    Saved out{*saved, saved_form(project), timeline_length(project)};
    return out;
  }

  // The task worker that took up the video export asked for after `from` characters of the log,
  // once it has logged the request; -1 if none did. The export's progress keeps the page's
  // snapshots, which wake this wait, coming.
  pid_t export_worker(size_t from) {
    static const std::regex taken("\\[task_worker:([0-9]+)\\] Received task request: \\[kind=export_video,");
    pid_t worker = -1;
    wait("the export's task worker", [&](const st::Store&) {
      const std::string text = log();
      std::smatch found;
      if (text.size() <= from) return false;
      const std::string tail = text.substr(from);
      if (!std::regex_search(tail, found, taken)) return false;
      worker = pid_t(std::stol(found[1].str()));
      return true;
    });
    return worker;
  }

  // The window of that size on the screen.
  std::optional<XWindow> window_sized(int width, int height) {
    for (const auto& w : top_levels(x_))
      if (w.width == width && w.height == height && w.viewable) return w;
    return std::nullopt;
  }

  // Answers the save dialog that shows with Return: its default name in the default folder.
  bool accept_save_dialog(const std::function<bool()>& stop) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    for (;;) {
      for (const auto& w : top_levels(x_)) {
        if (w.viewable && w.name.find("Export Video") != std::string::npos) {
          XSetInputFocus(x_, w.id, RevertToParent, CurrentTime);
          const KeyCode enter = XKeysymToKeycode(x_, XK_Return);
          XTestFakeKeyEvent(x_, enter, True, CurrentTime);
          XTestFakeKeyEvent(x_, enter, False, CurrentTime);
          XSync(x_, False);
          return true;
        }
      }
      if (stop() || std::chrono::steady_clock::now() > limit) return false;
      pollfd fds[] = {{ConnectionNumber(x_), POLLIN, 0}};
      if (XPending(x_) == 0) (void)::poll(fds, 1, 1000);  // wakes on a change of the windows
      while (XPending(x_) > 0) {
        XEvent e;
        XNextEvent(x_, &e);
      }
    }
  }

  // The medium a source of `kind` recorded into the project, and its clip in the take; none when
  // there is none.
  struct Recorded {
    const st::Media* media = nullptr;
    const st::Clip* clip = nullptr;
  };
  template <class Kind>
  static Recorded recorded(const st::Project& p) {
    Recorded out;
    for (const auto& [id, m] : p.medias) {
      if (!m.project_source || !p.sources.contains(*m.project_source)) continue;
      if (p.sources.at(*m.project_source).kind.template is<Kind>()) out.media = &m;
    }
    if (!out.media) return out;
    for (const auto& [scene_id, scene] : p.scenes)
      for (const auto& [take_id, take] : scene.takes)
        for (const auto& [clip_id, clip] : take.clips)
          if (clip.media == out.media->id) out.clip = &clip;
    return out;
  }

  // The export of the edited take `p`: its timeline's `seconds` (the take, one second cut) at the
  // size and rate asked for, with the tone at the microphone's recorded loudness, the screen's
  // halves, the zoom on the red half, the camera in the lower right after the cut, after the
  // cut the take's second after the one cut, and the take's clock (see expect_in_time).
  static void expect_export(const fs::path& output, const st::Project& p, double seconds, double cue_lateness) {
    auto streams = mc::probe(output);
    ASSERT_EQ(streams.size(), 3u) << output;
    auto by_type = mc::by_type(streams);
    EXPECT_EQ(by_type["video"]["codec_name"], "h264");
    EXPECT_EQ(by_type["audio"]["codec_name"], "aac");
    // The size asked for (half the screen's), the timeline's rate, and its length within a frame.
    EXPECT_EQ(by_type["video"]["width"], std::to_string(kExportWidth));
    EXPECT_EQ(by_type["video"]["height"], std::to_string(kExportHeight));
    EXPECT_EQ(by_type["video"]["avg_frame_rate"], "30/1");
    // (The container keeps durations to the millisecond.)
    const double frame = 1.0 / kExportRate + 0.001;
    EXPECT_NEAR(std::stod(by_type["video"]["duration"]), seconds, frame);
    EXPECT_NEAR(std::stod(streams[0]["duration"]), seconds, frame);
    EXPECT_NEAR(double(mc::frame_times(output).size()), seconds * kExportRate, 1.0);
    mc::expect_pixels(output, kExportWidth, kExportHeight,
                      {
                          {0.2, 0.1, 0.5, "red", "the screen's left half before the zoom"},
                          {0.2, 0.9, 0.5, "blue", "the screen's right half before the zoom"},
                          {1.2, 0.9, 0.5, "red", "zoomed 2x on the left half: red fills the frame"},
                          {3.5, 0.78, 0.68, "grey", "the synthetic camera in the lower right after the cut"},
                          {3.5, 0.3, 0.5, "red", "the screen stays behind the camera"},
                      });
    // The tone at its pitch, as the microphone's recording has it at the same time of the take
    // (before the cut, and a second later after it): a recorder starved on a loaded machine
    // skips a sample now and then and its recording keeps that time as silence, which lowers
    // the pitch read from zero crossings in the recording and the export alike.
    const auto microphone = recorded<::ostrel::capture_support::SourceKind::Microphone>(p);
    ASSERT_TRUE(microphone.media && microphone.media->location && microphone.clip) << "no recorded microphone";
    for (const auto& [exported_at, take_at] : {std::pair{0.5, 0.5}, std::pair{2.5, 3.5}}) {
      SCOPED_TRACE("the tone from " + std::to_string(exported_at) + " s of the export");
      const double recorded_from = take_at + microphone.clip->start_offset;
      const double recorded_pitch = mc::pitch_of(*microphone.media->location, recorded_from, recorded_from + 1.0);
      // Skipped samples only ever lower it, by the part of the second they held.
      EXPECT_LE(recorded_pitch, 1015.0) << "the recorded tone";
      EXPECT_GE(recorded_pitch, 800.0) << "the recorded tone, a fifth of it skipped at most";
      EXPECT_NEAR(mc::pitch_of(output, exported_at, exported_at + 1.0), recorded_pitch, 15.0);
    }
    // With the voice filters off the microphone's segment goes out as loud as it was recorded.
    const auto recorded_loudness = mc::loudness_of(*microphone.media->location);
    const auto exported_loudness = mc::loudness_of(output);
    ASSERT_TRUE(recorded_loudness && exported_loudness) << "no loudness measured";
    std::cerr << "loudness: recorded " << *recorded_loudness << " LUFS, exported " << *exported_loudness << " LUFS\n";
    EXPECT_NEAR(*exported_loudness, *recorded_loudness, 1.0) << "the export's loudness, in LUFS";
    expect_kept_second(output, p);
    expect_in_time(output, p, seconds, cue_lateness);
    expect_camera_clock(p);
  }

  // The camera's recording keeps the camera's own clock: the synthetic camera numbers its
  // frames and makes one each period, so the frame numbered n stands (n - n1) periods after the
  // second recorded one, n1, however late the camera's thread ran; a frame the take dropped
  // leaves a gap in the numbers, never two frames at one time. The first may stand later than
  // that (before the second): a frame made before the take began is shown from its start. (The
  // export's camera is too small for its numbers to be read back.)
  static void expect_camera_clock(const st::Project& p) {
    constexpr double kCameraRate = 30.0;
    // The file's rounding of its times, and the encoder's of the due times.
    constexpr double kTolerance = 0.001;
    constexpr size_t kAnchor = 1;
    const auto camera = recorded<::ostrel::capture_support::SourceKind::Camera>(p);
    ASSERT_TRUE(camera.media && camera.media->location) << "no recorded camera";
    const auto times = mc::frame_times(*camera.media->location);
    const auto numbers = mc::synthetic_numbers(*camera.media->location);
    ASSERT_EQ(numbers.size(), times.size());
    ASSERT_GT(numbers.size(), kAnchor + 1) << "the camera's recording has too few frames";
    const auto at = [&](size_t k) { return times[k] - times[kAnchor]; };
    const auto due = [&](size_t k) { return double(int64_t(numbers[k]) - int64_t(numbers[kAnchor])) / kCameraRate; };
    size_t misplaced = 0;
    std::string first_misplaced;
    for (size_t k = 0; k < numbers.size(); ++k) {
      const bool in_order = k == 0 || numbers[k] > numbers[k - 1];
      const bool placed = k < kAnchor ? at(k) >= due(k) - kTolerance && at(k) < at(k + 1)
                                      : std::abs(at(k) - due(k)) <= kTolerance;
      if (in_order && placed) continue;
      if (misplaced++ < 5) {
        first_misplaced += " frame " + std::to_string(k) + " numbered " + std::to_string(numbers[k]) + " at " +
                           std::to_string(at(k)) + " s, due at " + std::to_string(due(k)) + " s;";
      }
    }
    EXPECT_EQ(misplaced, 0u) << "of " << numbers.size() << " frames of the camera's recording (the second numbered "
                             << numbers[kAnchor] << ", at 0 s), these are not where the camera made them:"
                             << first_misplaced;
  }

  // The cut of the take's second from 2 to 3 s: the timeline's time t shows the take's t, and
  // from 2 s on its t + 1; a time of the take in the cut second is in no time of the export.
  static constexpr double kCutFrom = 2.0, kCutLength = 1.0;
  static double take_time(double t) { return t < kCutFrom - 0.0001 ? t : t + kCutLength; }
  static std::optional<double> export_time(double take) {
    if (take < kCutFrom) return take;
    if (take >= kCutFrom + kCutLength) return take - kCutLength;
    return std::nullopt;
  }
  // The square's state in a frame from its green pixels at kCueWidth x kCueHeight: shown (at
  // least kShown of them; the square is about 150 there, 600 zoomed in), hidden (at most
  // kHidden), or neither.
  static constexpr int kCueWidth = 240, kCueHeight = 135;
  static constexpr size_t kShown = 40, kHidden = 8;
  static std::optional<bool> mark_shown(size_t green) {
    if (green >= kShown) return true;
    if (green <= kHidden) return false;
    return std::nullopt;
  }

  // The take's clock (see Cues) as the export keeps it, before and after the cut: its bursts
  // start where the microphone's recording has them at that time of the take; each of its
  // frames shows the square as the screen's recording does in the frame a render shows at that
  // time of the take; and the burst of each square it shows starts within a frame of the two
  // frames the square comes between, or later by as much as the test itself showed the square
  // late (`cue_lateness`, seconds).
  static void expect_in_time(const fs::path& output, const st::Project& p, double length, double cue_lateness) {
    const auto microphone = recorded<::ostrel::capture_support::SourceKind::Microphone>(p);
    const auto screen = recorded<::ostrel::capture_support::SourceKind::Screen>(p);
    ASSERT_TRUE(microphone.media && microphone.media->location && microphone.clip) << "no recorded microphone";
    ASSERT_TRUE(screen.media && screen.media->location && screen.clip) << "no recorded screen";
    const double microphone_offset = microphone.clip->start_offset, screen_offset = screen.clip->start_offset;
    const fs::path recording = *screen.media->location;
    const double frame = 1.0 / kExportRate;
    // A time of the export far enough from its ends and from the cut for a cue to be told whole.
    const auto inside = [&](double t) { return t > kEdge && t < length - kEdge && std::abs(t - kCutFrom) > kEdge; };
    const auto nearest = [](const std::vector<double>& times, double t) {
      double best = std::numeric_limits<double>::infinity();
      for (double u : times)
        if (std::abs(u - t) < std::abs(best - t)) best = u;
      return best;
    };
    // A square the test itself showed that late (its thread starved on a loaded machine) could
    // not tell the export's sound from the next burst's: then sound and picture are each held
    // to the recording (below), not to each other.
    const bool cues_on_time = cue_lateness < kLatenessGuard;
    if (!cues_on_time) {
      std::cerr << "the test showed a square " << cue_lateness * 1000
                << " ms late: the export's squares are not held to its bursts\n";
    }
    std::cerr << "start offsets: microphone " << microphone_offset << " s, screen " << screen_offset << " s\n";

    // The sound: the recording's bursts, moved to the export's time, are the export's bursts.
    const auto recorded_bursts =
        mc::burst_onsets(mc::decoded_sound(*microphone.media->location), Cues::kThreshold, Cues::kSilence);
    const auto exported_bursts = mc::burst_onsets(mc::decoded_sound(output), Cues::kThreshold, Cues::kSilence);
    ASSERT_FALSE(recorded_bursts.empty()) << "no burst in the microphone's recording";
    std::vector<double> expected_bursts;
    for (double r : recorded_bursts)
      if (const auto t = export_time(r - microphone_offset); t && inside(*t)) expected_bursts.push_back(*t);
    size_t sound_before = 0, sound_after = 0;
    std::string sound;
    for (double t : expected_bursts) {
      const double found = nearest(exported_bursts, t);
      sound += " " + std::to_string(t) + " (" + std::to_string((found - t) * 1000) + " ms)";
      EXPECT_NEAR(found, t, kSoundTolerance) << "the recorded burst at " << t << " s of the export";
      (t < kCutFrom ? sound_before : sound_after) += 1;
    }
    std::cerr << "recorded bursts at the export's times, and where the export has them:" << sound << "\n";
    EXPECT_GT(sound_before, 0u) << "no burst of the take before the cut";
    EXPECT_GT(sound_after, 0u) << "no burst of the take after the cut";
    for (double t : exported_bursts) {
      if (inside(t)) {
        EXPECT_NEAR(nearest(expected_bursts, t), t, kSoundTolerance)
            << "a burst at " << t << " s of the export that the take has not there";
      }
    }

    // The picture: every frame shows the square as the recorded frame it stands for does.
    const auto exported_times = mc::frame_times(output), recorded_times = mc::frame_times(recording);
    const auto exported_green = mc::colour_counts(output, kCueWidth, kCueHeight, "green");
    const auto recorded_green = mc::colour_counts(recording, kCueWidth, kCueHeight, "green");
    ASSERT_EQ(exported_green.size(), exported_times.size());
    ASSERT_EQ(recorded_green.size(), recorded_times.size());
    ASSERT_FALSE(recorded_times.empty());
    const auto latest = [&](double media_time) { return mc::latest_frame_at(recorded_times, media_time); };
    // The screen's clip ends where its recording does, which may be a little before the take's
    // other sources end: a frame of the export past that end has no screen frame of its own, and
    // a render holds the layer of the frame before it (for half a second). A frame within the
    // timeline's rounding of the end (its ticks) may be either.
    ASSERT_TRUE(screen.clip->duration || screen.media->duration) << "no length of the screen's clip";
    const double screen_end = screen.clip->duration.value_or(screen.media->duration.value_or(0) - screen_offset);
    std::vector<std::optional<bool>> compared(exported_times.size());
    size_t frames_before = 0, frames_after = 0, frames_held = 0;
    for (size_t k = 0; k < exported_times.size(); ++k) {
      const auto exported_mark = mark_shown(exported_green[k]);
      EXPECT_TRUE(exported_mark.has_value())
          << "frame " << k << " of the export shows part of the square (" << exported_green[k] << " green pixels)";
      const double take = take_time(exported_times[k]);
      if (std::abs(take - screen_end) <= kTickRounding) continue;
      if (take > screen_end) {
        if (k == 0 || !exported_mark) continue;
        EXPECT_EQ(exported_mark, mark_shown(exported_green[k - 1]))
            << "frame " << k << " at " << exported_times[k] << " s of the export, past the end of the screen's clip at "
            << screen_end << " s of the take, does not hold the frame before it";
        frames_held += 1;
        continue;
      }
      // A render shows the latest frame at or before the time, a tenth of a millisecond late
      // counted as on time; a recorded frame at that edge (within the files' rounding of
      // their times) may be shown or not, and tells nothing when it differs from the one before.
      const double media_time = take_time(exported_times[k]) + screen_offset + kRenderRounding;
      const auto early = latest(media_time - kTimeRounding), late = latest(media_time + kTimeRounding);
      if (!early || !late || !exported_mark) continue;
      const auto recorded_mark = mark_shown(recorded_green[*late]);
      if (!recorded_mark || mark_shown(recorded_green[*early]) != recorded_mark) continue;
      EXPECT_EQ(*exported_mark, *recorded_mark)
          << "frame " << k << " at " << exported_times[k] << " s of the export " << (*exported_mark ? "shows" : "hides")
          << " the square, the recorded frame " << *late << " at " << recorded_times[*late] - recorded_times.front()
          << " s does not";
      compared[k] = exported_mark;
      (exported_times[k] < kCutFrom ? frames_before : frames_after) += 1;
    }
    size_t changes = 0;
    for (size_t k = 1; k < compared.size(); ++k) changes += compared[k] && compared[k - 1] && *compared[k] != *compared[k - 1];
    std::cerr << "frames compared with the recording: " << frames_before << " before the cut, " << frames_after
              << " after it, " << changes << " of them where the square comes or goes; " << frames_held
              << " past the screen's clip held the frame before\n";
    EXPECT_GT(frames_before, 0u) << "no frame of the export before the cut compared with the recording";
    EXPECT_GT(frames_after, 0u) << "no frame of the export after the cut compared with the recording";
    EXPECT_GE(changes, 4u) << "too few frames where the square comes or goes were compared to tell a frame late";

    // (How the recording itself keeps them together, for the diagnosis: each square's first
    // recorded frame against the nearest recorded burst, in the take's time.)
    std::string recorded_lags;
    for (size_t j = 1; j < recorded_times.size(); ++j) {
      if (mark_shown(recorded_green[j]) != true || mark_shown(recorded_green[j - 1]) != false) continue;
      const double g = recorded_times[j] - recorded_times.front() - screen_offset;
      const double b = nearest(recorded_bursts, g + microphone_offset) - microphone_offset;
      recorded_lags += " " + std::to_string((g - b) * 1000);
    }
    std::cerr << "squares after their bursts in the recording (ms):" << recorded_lags << "\n";

    // Sound and picture: the burst of each square the export shows starts within a frame of
    // the two frames the square comes between (the last without it, the first with it).
    if (!cues_on_time) return;
    size_t together_before = 0, together_after = 0;
    std::string lags;
    for (size_t k = 1; k < exported_times.size(); ++k) {
      const double m = exported_times[k];
      if (!inside(m) || mark_shown(exported_green[k]) != true || mark_shown(exported_green[k - 1]) != false) continue;
      const double lag = m - nearest(exported_bursts, m);
      lags += " " + std::to_string(lag * 1000);
      EXPECT_GE(lag, -frame - kSyncTolerance) << "the square shown from " << m << " s of the export comes before its burst";
      EXPECT_LE(lag, 2 * frame + cue_lateness + kSyncTolerance)
          << "the square shown from " << m << " s of the export comes after its burst";
      (m < kCutFrom ? together_before : together_after) += 1;
    }
    std::cerr << "squares after their bursts in the export (ms):" << lags << "\n";
    EXPECT_GT(together_before, 0u) << "no square of the take before the cut";
    EXPECT_GT(together_after, 0u) << "no square of the take after the cut";
  }
  // How far from the export's ends and its cut a cue must be to be checked.
  static constexpr double kEdge = 0.1;
  // How far an exported burst may stand from the recorded one (the encoder's shaping of the
  // burst's start).
  static constexpr double kSoundTolerance = 0.003;
  // How late a render takes a frame's time as on time, and how far the files' frame times may
  // be rounded.
  static constexpr double kRenderRounding = 0.0001, kTimeRounding = 0.00005;
  // How far the timeline's segment ends may be rounded (to its ticks of a ten-thousandth of a
  // second), with the seconds' own rounding.
  static constexpr double kTickRounding = 0.0002;
  // Beyond the frames, how far a square may start from its burst: the capture's own latencies.
  static constexpr double kSyncTolerance = 0.005;
  // How late the test may have shown a square (it is a few milliseconds late at most on a quiet
  // machine; well under the 0.1 s by which the gaps between bursts differ from half a second).
  static constexpr double kLatenessGuard = 0.05;

  // After the cut of the take's second from 2 to 3 s, the timeline's time t shows the take's
  // t + 1. At three times of it, past the zoom, the box at the top of the exported frame stands where it stood in
  // the screen's recording at that time of the take: in the latest recorded frame at or before
  // it, as a render shows it (the box moves a frame's worth between any two frames).
  static void expect_kept_second(const fs::path& output, const st::Project& p) {
    const auto screen = recorded<::ostrel::capture_support::SourceKind::Screen>(p);
    ASSERT_TRUE(screen.media && screen.media->location && screen.clip) << "no recorded screen";
    const fs::path recording = *screen.media->location;
    auto recording_video = mc::by_type(mc::probe(recording))["video"];
    const int recording_width = std::stoi(recording_video["width"]);
    const double scale = double(recording_width) / kExportWidth;
    const auto exported_times = mc::frame_times(output), recorded_times = mc::frame_times(recording);
    const auto exported_rows = mc::frame_rows(output, kBoxRow, kExportWidth);
    const auto recorded_rows = mc::frame_rows(recording, kBoxRow, recording_width);
    ASSERT_EQ(exported_rows.size(), exported_times.size());
    ASSERT_EQ(recorded_rows.size(), recorded_times.size());
    ASSERT_FALSE(recorded_times.empty());
    // The frame of the recording a render shows at `media_time`.
    const auto shown_at = [&](double media_time) { return mc::latest_frame_at(recorded_times, media_time + kRenderRounding); };
    // (From 3 s on: the zoom's way back to the whole screen ends about a second after its range.)
    size_t telling = 0;
    for (const double at : {3.0, 3.5, 4.0}) {
      SCOPED_TRACE("at " + std::to_string(at) + " s of the export");
      const size_t k = size_t(std::lround(at * kExportRate));
      ASSERT_LT(k, exported_times.size());
      const double take_time = exported_times[k] + 1.0;
      const auto kept = shown_at(take_time + screen.clip->start_offset);
      const auto cut = shown_at(take_time - 1.0 + screen.clip->start_offset);
      ASSERT_TRUE(kept && cut);
      const auto exported_box = mc::white_centre(exported_rows[k]);
      const auto kept_box = mc::white_centre(recorded_rows[*kept]);
      const auto cut_box = mc::white_centre(recorded_rows[*cut]);
      ASSERT_TRUE(exported_box && kept_box && cut_box) << "no box at the top of a frame";
      std::cerr << "box at " << at << " s: exported " << *exported_box * scale << ", recorded " << *kept_box
                << " (frame " << *kept << " at " << recorded_times[*kept] << "), a second earlier " << *cut_box << "\n";
      EXPECT_NEAR(*exported_box * scale, *kept_box, kBoxTolerance)
          << "the box of the recorded frame " << *kept << " at " << recorded_times[*kept] << " s";
      // A recording that kept no frame over that second (a capture starved on a loaded machine)
      // shows the box in the same place in both: that time cannot tell the two apart.
      if (std::abs(*kept_box - *cut_box) > 4 * kBoxTolerance) ++telling;
    }
    EXPECT_GT(telling, 0u) << "the box stood still over the take's second at every time checked";
  }
  // The row of the box's middle as a fraction of the height, and how far (in the recording's
  // pixels) the box of the export may stand from the recorded one's: well below a frame's move.
  // (Its top rows: the recorder window stands near the top right corner, below them.)
  static constexpr double kBoxRow = 28.0 / 1080.0;
  static constexpr double kBoxTolerance = 6.0;

  // Whether a scene of the project holds the take.
  static bool holds_take(const st::Project& p, const std::string& take) {
    for (const auto& [id, scene] : p.scenes)
      if (scene.takes.contains(take)) return true;
    return false;
  }

  // The project's bundle under the home folder.
  fs::path bundle_path() {
    fs::path bundle;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "home", ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().extension() == ".otprojbundle") bundle = it->path();
    return bundle;
  }

  // Opens the project from its bundle; the store as it shows the project.
  std::optional<st::Store> open_project(const std::string& project_id) {
    const fs::path bundle = bundle_path();
    EXPECT_FALSE(bundle.empty());
    link_.send("main", cmd::RequestProjectOpen{bundle.string(), std::nullopt, false});
    // Opened once its medias are found in the bundle, as the editor shows it.
    return wait("the opened project", [&](const st::Store& s) {
      const auto found = s.root.projects.find(project_id);
      if (found == s.root.projects.end()) return false;
      for (const auto& [id, m] : found->second.medias)
        if (!m.location) return false;
      return true;
    });
  }

  // Waits until no medium of the project is recording or being recovered.
  std::optional<st::Store> wait_medias_settled(const std::string& project_id) {
    return wait(
        "the project's medias ready or failed",
        [&](const st::Store& s) {
          const auto found = s.root.projects.find(project_id);
          if (found == s.root.projects.end() || found->second.medias.empty()) return false;
          for (const auto& [id, m] : found->second.medias)
            if (m.status.is<st::MediaStatus::Recording>() || m.status.is<st::MediaStatus::Recovering>()) return false;
          return true;
        },
        300s);
  }

  // Asks for the export and answers its save dialog; the path it writes.
  fs::path start_export(const st::Store& seen, const std::string& project_id) {
    link_.send("main", cmd::RequestProjectExportVideo{0.5, 30, std::nullopt}, project_scope(project_id));
    EXPECT_TRUE(accept_save_dialog([&] { return main_->poll().has_value(); })) << log();
    return root_ / "videos" / (seen.root.projects.at(project_id).name + ".mp4");
  }

  // Exports the project as `start_export` does and waits for the whole file; its path, or an
  // empty one if it did not come.
  fs::path export_whole(const st::Store& seen, const std::string& project_id, const std::string& what) {
    const fs::path output = start_export(seen, project_id);
    const bool written = wait(what, [&](const st::Store& s) {
      return s.root.running_tasks.empty() && fs::exists(output);
    }, 300s).has_value();
    return written ? output : fs::path();
  }

  // Waits until the main window shows (the recorder hides it while it is open); `guard` only
  // ends a broken test.
  std::optional<XWindow> wait_main_window(std::chrono::seconds guard = 120s) {
    const auto limit = std::chrono::steady_clock::now() + guard;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    for (;;) {
      if (auto w = window_sized(1200, 800)) return w;
      if (main_->poll() || std::chrono::steady_clock::now() > limit) return std::nullopt;
      pollfd fds[] = {{ConnectionNumber(x_), POLLIN, 0}};
      if (XPending(x_) == 0) (void)::poll(fds, 1, 1000);  // wakes on a change of the windows
      while (XPending(x_) > 0) {
        XEvent e;
        XNextEvent(x_, &e);
      }
    }
  }

  // Closes the main window as a user closes its frame; the process's status.
  std::optional<int> quit() {
    auto main_window = wait_main_window();
    EXPECT_TRUE(main_window) << "no main window";
    if (!main_window) return std::nullopt;
    send_delete_window(x_, main_window->id);
    return main_->wait(120s);
  }

  // Kills the main process and waits for it, and for the children it leaves, to be gone.
  void kill_main() {
    ::kill(main_->pid, SIGKILL);
    main_->wait(60s);
    const fs::path exe = root_ / "app" / "ostrel";
    EXPECT_TRUE(test_support::spin_until([&] { return test_support::running_processes_of(exe).empty(); }))
        << "children of the killed main process still run";
    for (pid_t pid : test_support::running_processes_of(exe)) ::kill(pid, SIGKILL);
    main_.reset();
  }

  // Kills the running children of the main process in the service role `kind`.
  bool kill_service(std::string_view kind) {
    const auto running = [&] { return test_support::running_descendants(main_->pid, test_support::service_needle(kind)); };
    bool found = false;
    test_support::spin_until([&] { return found = !running().empty(); });
    for (pid_t pid : running()) ::kill(pid, SIGKILL);
    return found;
  }

  // Moves the box along the top of the screen on its own thread until destroyed: its place is
  // a function of the time since the start (kBoxSpeed pixels a second, wrapping after
  // kBoxTrack pixels), so that any two frames of a take a second apart show it in different places.
  // The pace of the thread orders nothing: the checks compare the export with the recording.
  class BoxMover {
   public:
    BoxMover(capture::testing::Painter& painter, xcb_window_t box)
        : thread_([this, &painter, box, start = std::chrono::steady_clock::now()] {
            while (!stop_.load()) {
              const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
              // Each move waits for the X server's answer, which paces the loop.
              painter.move_resize(box, int32_t(std::fmod(elapsed * kBoxSpeed, kBoxTrack)), 20, 60, 60);
            }
          }) {}
    ~BoxMover() {
      stop_ = true;
      thread_.join();
    }

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  static constexpr double kBoxSpeed = 900.0, kBoxTrack = 1500.0;

  test_support::TempDir dir_{"ostrel-journey"};
  fs::path root_;
  PageLink link_;
  std::optional<capture::testing::Painter> painter_;
  xcb_window_t box_ = 0;
  std::optional<BoxMover> mover_;
  Display* x_ = nullptr;
  std::unique_ptr<Process> main_;
  fs::path log_path_;
  uint32_t interaction_ = 0;
};

TEST_F(Journey, CreateRecordEditSaveReopenExportAndQuit) {
  start_main("first");
  const std::string project_id = create_project();
  ASSERT_FALSE(project_id.empty());
  Cues cues("ci_tone");
  ASSERT_TRUE(cues.playing());
  const auto saved = record_edit_save(project_id);
  ASSERT_TRUE(saved);
  std::cerr << "the square came at most " << cues.worst_lateness() * 1000 << " ms late\n";
  const std::string& saved_project = saved->form;
  const double length = saved->length;

  // Close, then open it again from its bundle.
  link_.send("main", cmd::RequestProjectClose{}, project_scope(project_id));
  ASSERT_TRUE(wait("the close", [&](const st::Store& s) { return !s.root.projects.contains(project_id); }));
  auto reopened = open_project(project_id);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(saved_form(reopened->root.projects.at(project_id)), saved_project);

  // Export through the save dialog, at half the size.
  const fs::path output = export_whole(*reopened, project_id, "the export's end");
  ASSERT_FALSE(output.empty());

  const size_t quit_at = log().size();
  EXPECT_EQ(quit(), std::optional<int>(0)) << log();
  for (const auto& line : unexpected_errors(log(), quit_at)) ADD_FAILURE() << "unexpected error: " << line;
  for (const auto& note : link_.notes()) ADD_FAILURE() << "page: " << note;
  expect_export(output, reopened->root.projects.at(project_id), length, cues.worst_lateness());
}

// Speech made by espeak-ng, said again and again with short pauses for `seconds`, as
// interleaved stereo float samples at 48000 Hz (identical channels) at `gain` times its level.
std::vector<float> speech_samples(double seconds, float gain) {
  const std::string raw = mc::run_text(
      "espeak-ng --stdout 'Every take goes out at the level its filters aim for, and a journey through the "
      "program would tell us otherwise.' | ffmpeg -hide_banner -loglevel error -i - -ar 48000 -ac 2 -f f32le -");
  std::vector<float> phrase(raw.size() / sizeof(float));
  std::memcpy(phrase.data(), raw.data(), phrase.size() * sizeof(float));
  std::vector<float> out;
  const size_t total = size_t(seconds * 48000) * 2, pause = 2 * 48000 * 3 / 10;
  while (!phrase.empty() && out.size() < total) {
    for (float v : phrase) out.push_back(v * gain);
    out.insert(out.end(), pause, 0.0f);
  }
  return out;
}

// The loudness the voice enhancement brings the microphone's speech to (LUFS).
constexpr double kVoiceEnhancementTarget = -18.0;

// A take of speech into the microphone, put on the timeline as the editor does (its microphone
// clip with the voice enhancement on, as new takes have it by default) and exported: the
// export's loudness is the enhancement's target, whatever the level of the recording.
TEST_F(Journey, SpeechIsExportedAtTheVoiceEnhancementsTarget) {
  start_main("first");
  const std::string project_id = create_project();
  ASSERT_FALSE(project_id.empty());
  capture::testing::SoundPlayer speech("ci_tone", speech_samples(60.0, 0.5f));
  ASSERT_TRUE(speech.playing());
  ASSERT_FALSE(record(project_id, 5.0).empty());
  auto seen = wait("the microphone's clip with the voice enhancement", [&](const st::Store& s) {
    const auto* scene = first_scene(s.root.projects.at(project_id));
    for (const auto& [id, segment] : scene->timeline.segments) {
      const auto* clip = segment.kind.get_if<st::SceneTimelineSegmentKind::AudioClip>();
      if (clip && clip->content_kind == st::AudioContentKind::Microphone) return clip->voice_enhancement_filter == true;
    }
    return false;
  });
  ASSERT_TRUE(seen);
  const fs::path output = export_whole(*seen, project_id, "the export's end");
  ASSERT_FALSE(output.empty());

  const size_t quit_at = log().size();
  EXPECT_EQ(quit(), std::optional<int>(0)) << log();
  for (const auto& line : unexpected_errors(log(), quit_at)) ADD_FAILURE() << "unexpected error: " << line;
  const auto microphone = recorded<::ostrel::capture_support::SourceKind::Microphone>(seen->root.projects.at(project_id));
  ASSERT_TRUE(microphone.media && microphone.media->location) << "no recorded microphone";
  const auto recorded_loudness = mc::loudness_of(*microphone.media->location);
  const auto exported_loudness = mc::loudness_of(output);
  ASSERT_TRUE(recorded_loudness && exported_loudness) << "no loudness measured";
  std::cerr << "speech loudness: recorded " << *recorded_loudness << " LUFS, exported " << *exported_loudness
            << " LUFS\n";
  EXPECT_NEAR(*exported_loudness, kVoiceEnhancementTarget, 1.0) << "the export's loudness, in LUFS";
}

// Where the program is killed, and what must survive its start again.
enum class Kill { CaptureChildWhileRecording, MainWhileRecording, MainAfterSave, TaskWorkerDuringExport };
struct KillRow {
  const char* label;
  Kill kill;
};

// The journey up to the kill at `row`'s step, the start again where the main process was killed,
// and what must survive; then the quit.
class KilledJourney : public Journey {
 protected:
  void run_killed(const KillRow& row) {
    start_main("first");
    const std::string project_id = create_project();
    ASSERT_FALSE(project_id.empty());
    Cues cues("ci_tone");
    ASSERT_TRUE(cues.playing());

    if (row.kill == Kill::CaptureChildWhileRecording || row.kill == Kill::MainWhileRecording) {
      // 3 s into the take (past the first auto-save of the project).
      const std::string take = record(project_id, 3.0, false);
      ASSERT_FALSE(take.empty());
      if (row.kill == Kill::CaptureChildWhileRecording) {
        ASSERT_TRUE(kill_service("local_capture"));
      } else {
        kill_main();
        start_main("again");
        ASSERT_TRUE(wait("the main page", [](const st::Store&) { return true; }));
        auto reopened = open_project(project_id);
        ASSERT_TRUE(reopened);
        // The project opens whole: a lost take fails here, not at the guard of the wait below.
        ASSERT_TRUE(holds_take(reopened->root.projects.at(project_id), take)) << "the killed take is not in the project";
      }
      // The take stays in the project, and its medias are recovered: at most the last second of
      // the 3 s is lost.
      auto settled = wait_medias_settled(project_id);
      ASSERT_TRUE(settled);
      const auto& project = settled->root.projects.at(project_id);
      EXPECT_TRUE(holds_take(project, take)) << "the killed take is not in the project";
      EXPECT_GE(project.medias.size(), 3u);
      for (const auto& [id, m] : project.medias) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(m.status.is<st::MediaStatus::Ready>()) << json::to_text(m.status);
        EXPECT_GE(m.duration.value_or(0), 3.0 - 1.0 - 0.1);
        ASSERT_TRUE(m.location.has_value());
        auto streams = mc::probe(*m.location);
        ASSERT_GE(streams.size(), 2u) << *m.location;
        EXPECT_GE(std::stod(streams[0]["duration"]), 3.0 - 1.0 - 0.1) << *m.location;
      }
    } else {
      const auto saved = record_edit_save(project_id);
      ASSERT_TRUE(saved);
      const std::string& saved_project = saved->form;
      const double length = saved->length;
      if (row.kill == Kill::MainAfterSave) {
        kill_main();
        start_main("again");
        auto reopened = open_project(project_id);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(saved_form(reopened->root.projects.at(project_id)), saved_project);
      } else {
        // The export's own worker dies under it: the task ends, the user is told it failed, no
        // file stands at the output as if complete, and the export asked again writes the whole
        // file.
        const size_t export_from = log().size();
        const fs::path output = start_export(saved->store, project_id);
        const pid_t worker = export_worker(export_from);
        ASSERT_GT(worker, 0) << "the export's task worker was not seen";
        const auto workers = test_support::running_descendants(main_->pid, test_support::service_needle("task_worker"));
        ASSERT_NE(std::find(workers.begin(), workers.end(), worker), workers.end()) << "no running task worker " << worker;
        ASSERT_EQ(::kill(worker, SIGKILL), 0);
        ASSERT_TRUE(wait("the export's failure", [](const st::Store& s) {
          bool told = false;
          for (const auto& [id, n] : s.root.app.notifications)
            told = told || (n.title == "Export failed" && n.kind == st::NotificationKind::Failure);
          return told && s.root.running_tasks.empty();
        }, 300s));
        EXPECT_FALSE(fs::exists(output)) << "a partial export stands as the exported file";
        auto again = wait("the project", [&](const st::Store& s) { return s.root.projects.contains(project_id); });
        ASSERT_TRUE(again);
        EXPECT_EQ(saved_form(again->root.projects.at(project_id)), saved_project);
        const fs::path second = export_whole(*again, project_id, "the second export's end");
        ASSERT_FALSE(second.empty());
        expect_export(second, again->root.projects.at(project_id), length, cues.worst_lateness());
        // Of the two exports only the whole file stands in the folder (the killed one's hidden
        // temporary file may stay).
        std::vector<fs::path> shown;
        for (const auto& entry : fs::directory_iterator(root_ / "videos"))
          if (entry.path().filename().string().front() != '.') shown.push_back(entry.path());
        EXPECT_EQ(shown, std::vector<fs::path>{second});
      }
    }
    // The recorder of the killed capture is still open: the user closes it, then the program.
    if (row.kill == Kill::CaptureChildWhileRecording) link_.send("recorder", cmd::RequestRecorderClose{std::nullopt});
    const size_t quit_at = log().size();
    EXPECT_EQ(quit(), std::optional<int>(0)) << log();
    if (row.kill == Kill::TaskWorkerDuringExport) {
      for (const auto& line : unexpected_errors(log(), quit_at, kKilledExportErrors))
        ADD_FAILURE() << "unexpected error: " << line;
    }
  }
};

// The main process is killed as soon as the take is recording: the take's records were saved
// when it started, so the project opened again holds the take and its media, and their recovery
// has run. The first run has no periodic auto-save (OSTREL_AUTO_SAVE=off), so that no tick between
// the take's creation and the kill can save the take in place of its start save, however slow
// the machine.
TEST_F(KilledJourney, MainKilledWhileRecordingKeepsTheTake) {
  start_main("first", {{"OSTREL_AUTO_SAVE", "off"}});
  const std::string project_id = create_project();
  ASSERT_FALSE(project_id.empty());
  capture::testing::ToneBurst tone("ci_tone", 0.0, 60.0);
  ASSERT_TRUE(tone.playing());
  const std::string take = record(project_id, 0.0, false);
  ASSERT_FALSE(take.empty());
  std::set<std::string> take_medias;
  {
    auto seen = wait("the take's records", [&](const st::Store& s) { return s.root.projects.contains(project_id); });
    ASSERT_TRUE(seen);
    for (const auto& [id, scene] : seen->root.projects.at(project_id).scenes)
      if (auto t = scene.takes.find(take); t != scene.takes.end())
        for (const auto& [clip_id, clip] : t->second.clips) take_medias.insert(clip.media);
  }
  ASSERT_GE(take_medias.size(), 3u);
  kill_main();
  start_main("again");
  ASSERT_TRUE(wait("the main page", [](const st::Store&) { return true; }));
  auto reopened = open_project(project_id);
  ASSERT_TRUE(reopened);
  // The project opens whole (its file read in one piece): the take and its media records are
  // there from the first snapshot that shows it, and a lost take fails at once rather than at
  // the guard of the wait for the medias' recovery.
  {
    const auto& opened = reopened->root.projects.at(project_id);
    ASSERT_TRUE(holds_take(opened, take)) << "the killed take is not in the project";
    for (const auto& id : take_medias) ASSERT_TRUE(opened.medias.contains(id)) << "the take's media " << id << " is gone";
  }
  auto settled = wait_medias_settled(project_id);
  ASSERT_TRUE(settled) << "the project opened again has no media";
  const auto& project = settled->root.projects.at(project_id);
  EXPECT_TRUE(holds_take(project, take)) << "the killed take is not in the project";
  for (const auto& id : take_medias) {
    SCOPED_TRACE(id);
    const auto m = project.medias.find(id);
    ASSERT_NE(m, project.medias.end()) << "a media of the take is gone";
    // Recovered: what the files held is kept (a file that got no frame before the kill is
    // reported as failed, never left recording).
    EXPECT_TRUE(m->second.status.is<st::MediaStatus::Ready>() || m->second.status.is<st::MediaStatus::Error>())
        << json::to_text(m->second.status);
    ASSERT_TRUE(m->second.location.has_value());
    EXPECT_TRUE(fs::exists(*m->second.location)) << *m->second.location;
  }
  EXPECT_EQ(quit(), std::optional<int>(0)) << log();
}

// The recorder of the dead capture closes (the stop after the crash closes it, or the user's
// close does), and the main window comes back for the quit.
TEST_F(KilledJourney, CaptureChildKilledWhileRecordingKeepsTheTake) {
  run_killed({"CaptureChildWhileRecording", Kill::CaptureChildWhileRecording});
}

TEST_F(KilledJourney, MainKilledAfterTheSaveOpensEverySavedEdit) {
  run_killed({"MainAfterSave", Kill::MainAfterSave});
}

// The worker killed is the one that took up the export (other tasks, such as the periodic
// permission check, run in workers of their own).
TEST_F(KilledJourney, TaskWorkerKilledDuringTheExportFailsItCleanly) {
  run_killed({"TaskWorkerDuringExport", Kill::TaskWorkerDuringExport});
}

}  // namespace
}  // namespace ostrel::app::journey
