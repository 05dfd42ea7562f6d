#pragma once
// Logging facade: levels, module-path targets ("ostrel::process::main::runtime::actors::command"),
// one process-wide sink (the installed logger, see logger.hpp) and a capture sink for tests.
// Every component logs through it.
#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::log {

// A lower number is more severe; the numbers are what log files store.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace".
std::string_view level_name(Level level);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE": the form shown on terminals.
std::string_view level_display_name(Level level);
constexpr unsigned level_number(Level level) { return static_cast<unsigned>(level); }

struct Record {
  Level level;
  std::string target;
  std::string message;
};

using Sink = std::function<void(const Record&)>;

// Records above this level are dropped before they are formatted (default: Info).
void set_max_level(Level level);
Level max_level();
bool enabled(Level level);

// Replaces the process-wide sink; returns the previous one. The default sink writes
// "LEVEL target: message" lines to standard error. The sink is called without any lock of the
// facade held, so it may log itself.
Sink set_sink(Sink sink);
// Flushes the installed logger (see logger.hpp); nothing for other sinks.
void flush();
// Called by flush(); set by the logger when it is installed.
void set_flush_hook(std::function<void()> hook);

void write(Level level, std::string_view target, std::string message);

// Text that comes from outside the program (a document, a file name, a page's message), as a
// log argument: `log::info(kTarget, "Remote: {}", log::outside(version))`. It is written with
// its control characters escaped, so that it can neither break a log line nor reach a terminal
// as a control: NUL, tab, line feed and carriage return as \0 \t \n \r, the other C0 controls,
// DEL and the C1 controls as \u{1b}, and a byte that is not part of well-formed UTF-8 as \x{ff}.
struct OutsideText {
  std::string_view text;
};
inline OutsideText outside(std::string_view text) { return OutsideText{text}; }
template <class P>
  requires std::same_as<P, std::filesystem::path>
OutsideText outside(const P& path) {
  return OutsideText{path.native()};
}

// The escaped form above. With `keep_lines`, line feeds and tabs stay as they are (the rule for
// the program's own messages on a terminal, where they lay out multi-line texts).
std::string escape_controls(std::string_view text, bool keep_lines = false);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::Trace, target, f, std::forward<A>(args)...);
}

// Test helper: while alive, every record (at every level) is kept here instead of reaching the
// previous sink; the previous sink and level come back on destruction.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record has this level and its message contains `text`.
  bool contains(Level level, std::string_view text) const;
  // How many records have this level and a message that contains `text`.
  size_t count(Level level, std::string_view text) const;
  // Waits until `count` records match (woken by every new record); false when `limit` passed
  // first. The limit only keeps a broken test from hanging: it orders nothing.
  bool wait_for(Level level, std::string_view text, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void clear();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<Record> records;
  };
  // Shared with the sink, which a thread that logs at the moment of destruction may still run.
  std::shared_ptr<State> state_;
  Sink previous_;
  Level previous_level_;
};

}  // namespace ostrel::log

template <>
struct fmt::formatter<ostrel::log::OutsideText> : fmt::formatter<std::string_view> {
  auto format(const ostrel::log::OutsideText& t, fmt::format_context& ctx) const {
    const std::string escaped = ostrel::log::escape_controls(t.text);
    return fmt::formatter<std::string_view>::format(escaped, ctx);
  }
};
