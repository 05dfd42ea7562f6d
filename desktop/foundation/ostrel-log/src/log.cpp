#include "ostrel/log/log.hpp"

#include <atomic>
#include <cstdio>

namespace ostrel::log {
namespace {

std::atomic<Level> g_max_level{Level::Info};

void stderr_sink(const Record& r) {
  std::string line = fmt::format("{:<5} {}: {}\n", level_name(r.level), r.target, r.message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct SinkSlot {
  std::mutex mutex;
  Sink sink = stderr_sink;
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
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

void set_max_level(Level level) { g_max_level.store(level, std::memory_order_relaxed); }
Level max_level() { return g_max_level.load(std::memory_order_relaxed); }
bool enabled(Level level) { return level <= max_level(); }

Sink set_sink(Sink sink) {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  return sink;
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level)) return;
  Record record{level, std::string(target), std::move(message)};
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.sink) s.sink(record);
}

Capture::Capture() : previous_level_(max_level()) {
  previous_ = set_sink([this](const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
  });
  set_max_level(Level::Trace);
}

Capture::~Capture() {
  set_sink(std::move(previous_));
  set_max_level(previous_level_);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool Capture::contains(Level level, std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace ostrel::log
