#pragma once
// The process-wide logger behind the facade of log.hpp: its configuration, its outputs (terminal,
// session file, crash-report breadcrumbs), the set-up of the main process (which opens a new
// log session) and of every other process (which joins it), and the clean-up of old sessions.
//
// On disk: <logs>/<session id>/lock (an empty file whose byte 0 every writer of the session holds
// a shared flock on for its life) and <logs>/<session id>/<pid>-<n>.log, JSON lines: first
// {"name":"main","pid":4242}, then {"time":<unix ms>,"level":<1..5>,"args":"<message>"}.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel::log {

inline constexpr std::string_view kSessionEnv = "OSTREL_LOG_SESSION_ID";
inline constexpr std::string_view kGcTarget = "ostrel_log::logger::gc";
inline constexpr unsigned kSessionsToKeep = 5;
inline constexpr unsigned kMaxFilesPerPid = 100;

struct LogError {
  std::string message;
  std::string text() const { return message; }
};
template <class T = void>
using Result = std::expected<T, LogError>;

// ---- line form ----------------------------------------------------------------------------------

// `text` as a JSON string: only " \ and U+0000..U+001F are escaped (\b \f \n \r \t, else \u00xx).
void append_json_string(std::string& out, std::string_view text);
// {"name":"<name>","pid":<pid>} and a line feed.
std::string header_line(std::string_view name, uint32_t pid);
// {"time":<ms>,"level":<n>,"args":"<message>"} and a line feed.
std::string record_line(int64_t time_ms, unsigned level, std::string_view message);

// Reads a name as a signed 64-bit decimal integer (optional "+" or "-", then ASCII digits).
// The error is the reason: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type", "number too small to fit in target type".
std::expected<int64_t, std::string_view> parse_session_id(std::string_view name);

// flock on the session's "lock" file (opened read-write, created when missing).
class SessionLock {
 public:
  // A shared lock, waiting as long as it takes.
  static std::expected<SessionLock, std::error_code> shared(const std::filesystem::path& session_dir);
  // An exclusive lock without waiting: fails while any writer holds the shared one.
  static std::expected<SessionLock, std::error_code> try_exclusive(const std::filesystem::path& session_dir);
  SessionLock(SessionLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SessionLock& operator=(SessionLock&& o) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

 private:
  explicit SessionLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- configuration ------------------------------------------------------------------------------

struct TargetCap {
  std::string prefix;
  Level level;  // records of a matching target at this level or less severe are dropped
};

// The eight caps in their order: GPU layer core, GPU hardware layer, shader translator (Info),
// SQLite driver (Debug), noise-model inference (Info), "ostrel_whisper_sys" (Info),
// "ostrel_transcribe" (Debug), ONNX Runtime binding (Info).
std::vector<TargetCap> default_target_caps();

// Where breadcrumbs go (crash reporting's add_breadcrumb); level is Error, Warn or Info.
using BreadcrumbSink = std::function<void(std::string_view category, std::string_view message, Level level)>;

struct LoggerConfig {
  Level max_level = Level::Info;
  std::string name;
  std::vector<TargetCap> target_caps = default_target_caps();
  std::optional<std::filesystem::path> logs_dir;
  unsigned sessions_to_keep = kSessionsToKeep;
  bool report_breadcrumbs = false;
  BreadcrumbSink breadcrumbs;  // used when report_breadcrumbs is set
};

// ---- outputs ------------------------------------------------------------------------------------

class LogOutput {
 public:
  virtual ~LogOutput() = default;
  virtual bool enabled(Level level) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// The terminal streams: standard error (Error records) and standard output (the others).
struct TerminalStream {
  std::FILE* file = nullptr;
  bool colour = false;
};
// Colour unless NO_COLOR is present, TERM is "dumb" or the stream is not a terminal.
bool colour_wanted(std::FILE* file);
TerminalStream open_terminal_stdout();

// "%H:%M:%S [LEVEL] [name:pid] message\n" with ANSI colours for the level and the pid.
std::string terminal_line(std::string_view clock, Level level, std::string_view name, uint32_t pid,
                          std::string_view message, bool colour);
// "HH:MM:SS" of local time for a Unix-milliseconds time; "unknown" when out of calendar range.
std::string local_clock_text(int64_t time_ms);

// A stored record as the reader gives it back (see reader.hpp).
struct LogEntry;
// Writes the line of a stored record and flushes; the first failing write or flush is returned.
Result<> write_log_entry_terminal(TerminalStream& stream, const LogEntry& entry);

class TerminalOutput final : public LogOutput {
 public:
  TerminalOutput(Level level, std::string name, TerminalStream err, TerminalStream out)
      : level_(level), name_(std::move(name)), err_(err), out_(out) {}
  bool enabled(Level level) const override { return level <= level_; }
  void log(const Record& record) override;
  void flush() override;

 private:
  Level level_;
  std::string name_;
  std::mutex mutex_;
  TerminalStream err_, out_;
};

class FileOutput final : public LogOutput {
 public:
  FileOutput(Level level, std::string name, std::filesystem::path dir, SessionLock lock, int fd,
             std::filesystem::path file)
      : level_(level), name_(std::move(name)), dir_(std::move(dir)), lock_(std::move(lock)), fd_(fd),
        file_(std::move(file)) {}
  ~FileOutput() override;
  bool enabled(Level level) const override { return level <= level_; }
  void log(const Record& record) override;
  void flush() override;
  const std::filesystem::path& file() const { return file_; }

 private:
  Level level_;
  std::string name_;
  std::filesystem::path dir_;
  SessionLock lock_;
  std::mutex mutex_;
  int fd_;
  std::filesystem::path file_;
};

class BreadcrumbOutput final : public LogOutput {
 public:
  explicit BreadcrumbOutput(BreadcrumbSink sink) : sink_(std::move(sink)) {}
  bool enabled(Level level) const override { return level <= Level::Info; }
  void log(const Record& record) override;
  void flush() override {}

 private:
  BreadcrumbSink sink_;
};

// Opens <session_dir>/<pid>-<n>.log with the smallest free n (0..99) and writes its header.
// Errors: "Log directory does not exist", "Failed to find a unique log file name", or the
// system's text.
Result<std::unique_ptr<FileOutput>> log_open_file(Level level, std::string_view name,
                                                  const std::filesystem::path& session_dir);

class Logger {
 public:
  Logger(LoggerConfig config, std::vector<std::unique_ptr<LogOutput>> outputs)
      : config_(std::move(config)), outputs_(std::move(outputs)) {}
  bool enabled(Level level) const { return level <= config_.max_level; }
  // Level, then the target caps in order, then every output in order.
  void log(const Record& record) const;
  void flush() const;
  const LoggerConfig& config() const { return config_; }

 private:
  LoggerConfig config_;
  std::vector<std::unique_ptr<LogOutput>> outputs_;
};

// True when the record passes the maximum level and no cap drops it.
bool logger_accepts(const LoggerConfig& config, Level level, std::string_view target);

// ---- set-up -------------------------------------------------------------------------------------

// Sets the maximum level, builds terminal, file (when OSTREL_LOG_SESSION_ID is set and there is
// a logs folder) and breadcrumb outputs and installs the logger. Fails when one is installed.
Result<> log_init_slave(const LoggerConfig& config);
// Makes the session id (Unix seconds), sets OSTREL_LOG_SESSION_ID, creates the session folder,
// runs log_init_slave and starts the clean-up thread.
Result<> log_init_master(const LoggerConfig& config);
// The main process in two steps, so that a second instance that only hands its request over to
// the running one and exits neither opens a session of its own nor runs the clean-up: the
// logger is installed at once (terminal and breadcrumbs; file records are held back until the
// session begins), and log_begin_master_session, called once the process knows it is the one
// instance, makes the session, opens the file output and starts the clean-up. A second call of
// log_begin_master_session fails.
Result<> log_init_master_deferred(const LoggerConfig& config);
Result<> log_begin_master_session();

// The session id as text for a clock reading; the master's first step.
std::string session_id_text(int64_t unix_seconds);

// Removes the oldest sessions beyond `keep`, skipping those whose lock a live writer holds.
void log_gc_sessions(const std::filesystem::path& logs_dir, unsigned keep);
// log_gc_sessions on a detached thread "log-gc". Returns the thread so tests may wait; the
// set-up detaches it.
void log_spawn_gc(const std::filesystem::path& logs_dir, unsigned keep);

// Test helper: true once a logger has been installed in this process.
bool logger_installed();

}  // namespace ostrel::log
