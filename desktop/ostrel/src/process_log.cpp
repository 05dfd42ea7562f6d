/*
 * Prints log sessions to standard output. run_log_process settles the directory and goes to
 * list_mode or show_mode, which opens one session and prints its entries in a loop. With watch
 * set, a detached thread lists the directory about twice a second and replaces the loop's reader
 * when a new newest session appears. The two threads meet in Shared, where the session list and
 * the reader each have their own lock.
 */
#include "process_log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/folders/folders.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/logger.hpp"
#include "ostrel/log/reader.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using log::LogSession;
using log::NextEntry;
using log::SessionReader;

constexpr auto kIdlePause = std::chrono::milliseconds(50);
constexpr auto kWatchPeriod = std::chrono::milliseconds(500);

// A lock that serves waiters in the order they asked: the watcher, waiting to replace the
// reader, gets it before the reading loop's next pass although the loop asks again at once.
class FifoLock {
 public:
  void lock() {
    std::unique_lock l(mutex_);
    uint64_t ticket = next_ticket_++;
    // Example: the loop holds ticket 0 and the watcher waits with 1. After the unlock serving_ is
    // 1, so the loop, back at once with ticket 2, has to wait for the watcher.
    turn_changed_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(mutex_);
      ++serving_;
    }
    // Wakes all waiters because only the one whose ticket is due may go on; a single wake-up could
    // hit another waiter and leave the due one asleep.
    turn_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

// known_lock guards known and reader_lock guards reader. show_mode fills both without locking,
// which is fine only because the watcher starts afterwards.
struct Shared {
  FifoLock known_lock;
  std::vector<LogSession> known;
  FifoLock reader_lock;
  std::unique_ptr<SessionReader> reader;
};

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A failure that ends only the watcher, reported like any fatal failure but without stopping
// the process.
void watcher_failure(const std::string& message, std::source_location where = std::source_location::current()) {
  // The default argument is evaluated at the call, so the location is that of the failing step in
  // the watcher, not of this function.
  log::write(log::Level::Error, "panic",
             log::panic_message(log::thread_name(), message, where.file_name(), where.line(), log::capture_stack_trace()));
}

void watch_log_sessions(fs::path logs_dir, std::shared_ptr<Shared> shared) {
  log::set_thread_name("log-watcher");
  for (;;) {
    std::this_thread::sleep_for(kWatchPeriod);
    auto sessions = log::log_reader_sessions(logs_dir);
    if (!sessions) return watcher_failure("Failed to list sessions: " + sessions.error().message);
    if (sessions->empty()) continue;
    // The greatest start time; among equal times the later in the listing.
    const LogSession* newest = &sessions->front();
    for (const auto& s : *sessions)
      if (s.time >= newest->time) newest = &s;
    // Only the newest session's id is checked, so a session that appears with an older start time
    // causes no switch.
    std::lock_guard known(shared->known_lock);
    bool seen = false;
    for (const auto& s : shared->known) seen |= s.id == newest->id;
    if (seen) continue;
    // Copied before the list is moved away, since newest points into that list.
    LogSession chosen = *newest;
    shared->known = std::move(*sessions);
    print("\n\nDETECTED NEW SESSION: " + chosen.id + ", SWITCHING TO IT\n\n\n");
    auto reader = log::open_session_reader(std::move(chosen));
    if (!reader) return watcher_failure("Failed to open session: " + reader.error().message);
    // Taken only once the new reader is open, so opening it does not hold up the reading loop.
    std::lock_guard current(shared->reader_lock);
    shared->reader = std::move(*reader);
  }
}

void list_mode(const fs::path& logs_dir) {
  auto sessions = log::log_reader_sessions(logs_dir);
  if (!sessions) fatal("Failed to list sessions: " + sessions.error().message);
  if (sessions->empty()) return print("No sessions found\n");
  std::string out = "Sessions:\n";
  for (const auto& s : *sessions) out += " - " + s.id + " (" + log::utc_time_text(s.time) + ")\n";
  print(out);
}

void show_mode(const fs::path& logs_dir, const LogArgs& args) {
  auto sessions = log::log_reader_sessions(logs_dir);
  if (!sessions) fatal("Failed to list sessions: " + sessions.error().message);
  if (sessions->empty()) return print("No sessions found\n");
  // Without a requested id the last session of the listing is shown.
  std::string wanted = args.session ? *args.session : sessions->back().id;
  const LogSession* found = nullptr;
  for (const auto& s : *sessions)
    if (s.id == wanted) {
      found = &s;
      break;
    }
  if (found == nullptr) fatal("No session found with the given id");
  // A copy goes to the reader, so the entry in known keeps the id that the watcher compares. As
  // known holds the whole listing, asking for an old session does not make the watcher jump to one
  // that already existed.
  LogSession session = *found;
  auto shared = std::make_shared<Shared>();
  shared->known = std::move(*sessions);
  auto reader = log::open_session_reader(std::move(session));
  if (!reader) fatal("Failed to open session: " + reader.error().message);
  shared->reader = std::move(*reader);
  if (args.watch) std::thread(watch_log_sessions, logs_dir, shared).detach();
  log::TerminalStream out = log::open_terminal_stdout();
  for (;;) {
    std::unique_lock current(shared->reader_lock);
    NextEntry next = shared->reader->next();
    switch (next.kind) {
      case NextEntry::Kind::Entry:
        (void)log::write_log_entry_terminal(out, next.entry);
        break;
      case NextEntry::Kind::Idle:
        // The lock stays held through this pause, so a waiting watcher gets its turn when the pass
        // ends, up to about 50 ms later.
        std::this_thread::sleep_for(kIdlePause);
        break;
      case NextEntry::Kind::Finished:
        if (!args.watch) return;
        // Asks again at once (the watcher may switch at any moment); only lets others run.
        current.unlock();
        std::this_thread::yield();
        break;
    }
  }
}

}  // namespace

void run_log_process(const LogArgs& args) {
  fs::path logs_dir;
  if (args.override_log_path) {
    logs_dir = *args.override_log_path;
  } else {
    auto dir = folders::logs_dir();
    if (!dir) fatal("Failed to obtain log directory: " + dir.error().text());
    logs_dir = *dir;
  }
  // Listing wins: a session id or watch given along with it has no effect.
  if (args.list) return list_mode(logs_dir);
  show_mode(logs_dir, args);
}

}  // namespace ostrel::app
