/*
 * Filters records by level, hands them to one replaceable process-wide sink, and escapes control
 * characters in text. A record goes through write(), which checks the atomic maximum level, copies
 * the sink's shared pointer under the slot's mutex and calls the sink after releasing it; flush()
 * treats its hook the same way. Capture puts its own sink in place for its lifetime and collects
 * records in state shared with that sink, so captures that overlap must end in the reverse order
 * of their creation.
 */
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
  // Null until set_flush_hook runs, so flush() does nothing while just the default sink is in use.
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

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (0 when there is none).
size_t utf8_length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t need = 0;
  // Only the second byte has a range that depends on the lead byte. The narrower ranges shut out
  // overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF) and values above U+10FFFF (F4
  // 90..BF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
  else if (c == 0xED) need = 2, hi = 0x9F;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) need = 3, hi = 0x8F;
  else return 0;
  // `need` counts the bytes after the lead byte, so a sequence cut off by the end of the text is
  // malformed: E2 82 alone has size 2 and need 2, which gives 0.
  if (s.size() <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char n = b(k);
    if (n < (k == 1 ? lo : 0x80) || n > (k == 1 ? hi : 0xBF)) return 0;
  }
  return need + 1;
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const size_t n = utf8_length(text);
    if (n == 0) {
      // Just the one bad byte is consumed, because the next may begin a valid character: FF 41
      // becomes \x{ff}A.
      out += fmt::format("\\x{{{:02x}}}", c);
      text.remove_prefix(1);
      continue;
    }
    const bool lines = keep_lines && (c == '\n' || c == '\t');
    if (n == 1 && (c < 0x20 || c == 0x7F) && !lines) {
      switch (c) {
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += fmt::format("\\u{{{:x}}}", c); break;
      }
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[1]));  // a C1 control
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// The level publishes no other data, so relaxed order is enough; another thread may go on using
// the old level for a moment.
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
  // Returns a copy, since a thread inside write() may still be running the previous sink through
  // its own pointer.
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
  // The level is raised after the sink is in place, so the additional debug and trace records do
  // not reach the previous sink.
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
  // Each wake counts afresh over all the records kept, so matches from before the call count too,
  // and those removed by clear() do not. A `count` of 0 is met at once.
  return state_->added.wait_for(lock, limit, [&] { return count_matching(state_->records, level, text) >= count; });
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace ostrel::log
