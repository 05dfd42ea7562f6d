#include "ostrel/log/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

namespace ostrel::log {
namespace {

std::atomic<Level> g_max_level{Level::Info};

void stderr_sink(const Record& r) {
  std::string line = fmt::format("{:<5} {}: {}\n", level_name(r.level), r.target, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The sink is shared out under a short lock and called outside it, so that a sink may log and
// records of different threads do not queue behind each other here.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink = std::make_shared<const Sink>(stderr_sink);
  std::shared_ptr<const std::function<void()>> flush;
};

SinkSlot& slot() {
  static SinkSlot* s = new SinkSlot;  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string_view level_display_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "ERROR";
}

void set_max_level(Level level) { g_max_level.store(level, std::memory_order_relaxed); }
Level max_level() { return g_max_level.load(std::memory_order_relaxed); }
bool enabled(Level level) { return level <= max_level(); }

Sink set_sink(Sink sink) {
  auto& s = slot();
  auto next = std::make_shared<const Sink>(std::move(sink));
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.sink, std::move(next));
  }
  return previous ? *previous : Sink{};
}

void set_flush_hook(std::function<void()> hook) {
  auto& s = slot();
  auto next = std::make_shared<const std::function<void()>>(std::move(hook));
  std::lock_guard lock(s.mutex);
  s.flush = std::move(next);
}

void flush() {
  auto& s = slot();
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(s.mutex);
    hook = s.flush;
  }
  if (hook && *hook) (*hook)();
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  Record record{level, std::string(target), std::move(message)};
  auto& s = slot();
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink && *sink) (*sink)(record);
}

Capture::Capture() : state_(std::make_shared<State>()), previous_level_(max_level()) {
  previous_ = set_sink([state = state_](const Record& r) {
    {
      std::lock_guard lock(state->mutex);
      state->records.push_back(r);
    }
    state->added.notify_all();
  });
  set_max_level(Level::Trace);
}

Capture::~Capture() {
  set_sink(std::move(previous_));
  set_max_level(previous_level_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

namespace {

size_t count_matching(const std::vector<Record>& records, Level level, std::string_view text) {
  size_t n = 0;
  for (const auto& r : records)
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace

bool Capture::contains(Level level, std::string_view text) const { return count(level, text) > 0; }

size_t Capture::count(Level level, std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  return count_matching(state_->records, level, text);
}

bool Capture::wait_for(Level level, std::string_view text, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->added.wait_for(lock, limit, [&] { return count_matching(state_->records, level, text) >= count; });
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace ostrel::log
