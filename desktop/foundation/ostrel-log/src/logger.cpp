/*
 * Builds the process's logger from its configuration, feeds accepted records to the terminal, a
 * session file of JSON lines and breadcrumbs, and removes old session folders. install() assembles
 * the outputs, claims the single install flag and connects the logger to the facade's sink and
 * flush hook. The session id travels in an environment variable: begin_session sets it, and the
 * step that opens the log file reads it back to find the folder. A file output holds a shared lock
 * on its session, and the clean-up must win that lock exclusively before it deletes the folder.
 */
#include "ostrel/log/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/reader.hpp"

namespace ostrel::log {
namespace fs = std::filesystem;

// ---- line form ----------------------------------------------------------------------------------

// The JSON layer's string form: " \ and U+0000..U+001F escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view text) { json::append_quoted(out, text); }

std::string header_line(std::string_view name, uint32_t pid) {
  std::string out = "{\"name\":";
  append_json_string(out, name);
  out += ",\"pid\":";
  out += std::to_string(pid);
  out += "}\n";
  return out;
}

std::string record_line(int64_t time_ms, unsigned level, std::string_view message) {
  std::string out = "{\"time\":";
  out += std::to_string(time_ms);
  out += ",\"level\":";
  out += std::to_string(level);
  out += ",\"args\":";
  append_json_string(out, message);
  out += "}\n";
  return out;
}

std::expected<int64_t, std::string_view> parse_session_id(std::string_view name) {
  if (name.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = name;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  // Accumulate towards the sign so that INT64_MIN reads.
  int64_t value = 0;
  // Overflow is remembered instead of returned at once, so that a bad character further on still
  // decides the reason: thirty 9s followed by an x give "invalid digit", not "too large".
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    int d = c - '0';
    if (overflow) continue;
    if (negative) {
      // Division truncates towards zero, so the bound is exactly the lowest value with room for
      // one more digit. With d = 8 it is -922337203685477580, and that value goes on to become
      // INT64_MIN; with d = 9 it is -922337203685477579, and the same value overflows.
      if (value < (INT64_MIN + d) / 10) overflow = true;
      else value = value * 10 - d;
    } else {
      if (value > (INT64_MAX - d) / 10) overflow = true;
      else value = value * 10 + d;
    }
  }
  if (overflow)
    return std::unexpected(negative ? "number too small to fit in target type"
                                    : "number too large to fit in target type");
  return value;
}

// ---- session lock -------------------------------------------------------------------------------

namespace {

std::expected<int, std::error_code> open_lock_file(const fs::path& session_dir) {
  fs::path path = session_dir / "lock";
  // A flock belongs to the open file description, which a child process shares. Without
  // close-on-exec, a program started from here would keep the session locked after this process
  // has ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fd;
}

// Opens the lock file anew on each call, so each lock has its own open file description and two
// locks within one process conflict just as those of two processes do. On success the caller owns
// the descriptor; on failure it is closed here.
std::expected<int, std::error_code> lock_fd(const fs::path& session_dir, int operation) {
  auto fd = open_lock_file(session_dir);
  if (!fd) return std::unexpected(fd.error());
  int rc;
  // A signal can interrupt a waiting flock, which is then tried again. A non-blocking attempt is
  // made once, and a lock held elsewhere comes back as an error.
  do rc = ::flock(*fd, operation);
  while (rc != 0 && errno == EINTR && !(operation & LOCK_NB));
  if (rc != 0) {
    std::error_code ec(errno, std::system_category());
    ::close(*fd);
    return std::unexpected(ec);
  }
  return *fd;
}

}  // namespace

std::expected<SessionLock, std::error_code> SessionLock::shared(const fs::path& session_dir) {
  auto fd = lock_fd(session_dir, LOCK_SH);
  if (!fd) return std::unexpected(fd.error());
  return SessionLock(*fd);
}

std::expected<SessionLock, std::error_code> SessionLock::try_exclusive(const fs::path& session_dir) {
  auto fd = lock_fd(session_dir, LOCK_EX | LOCK_NB);
  if (!fd) return std::unexpected(fd.error());
  return SessionLock(*fd);
}

SessionLock& SessionLock::operator=(SessionLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

// ---- configuration ------------------------------------------------------------------------------

std::vector<TargetCap> default_target_caps() {
  return {
      {"wgpu_core", Level::Info},          {"wgpu_hal", Level::Info},
      {"naga", Level::Info},               {"sqlite", Level::Debug},
      {"ostrel_denoise_model", Level::Info}, {"ostrel_whisper_sys", Level::Info},
      {"ostrel_transcribe", Level::Debug}, {"onnxruntime", Level::Info},
  };
}

// A cap names the first level that is dropped, not the last one kept: with "naga" capped at Info,
// a Warn record (2) passes and an Info record (3) does not. Prefixes are compared as plain text,
// without regard to "::", so the "sqlite" cap also covers a target such as "sqlite3::step".
bool logger_accepts(const LoggerConfig& config, Level level, std::string_view target) {
  if (level > config.max_level) return false;
  for (const auto& cap : config.target_caps)
    if (target.starts_with(cap.prefix) && level_number(level) >= level_number(cap.level)) return false;
  return true;
}

void Logger::log(const Record& record) const {
  if (!logger_accepts(config_, record.level, record.target)) return;
  // The outputs check their own level again: breadcrumbs stop at Info even when the logger's
  // maximum is Trace.
  for (const auto& output : outputs_) output->log(record);
}

void Logger::flush() const {
  for (const auto& output : outputs_) output->flush();
}

// ---- terminal -----------------------------------------------------------------------------------

namespace {

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "31";
    case Level::Warn: return "33";
    case Level::Info: return "34";
    case Level::Debug: return "36";
    case Level::Trace: return "37";
  }
  return "31";
}

// Keeps one colour for a given pid, so the lines of several processes on one terminal can be told
// apart: 4242 % 5 is 2, which gives "36". Pids that differ by a multiple of five share a colour.
const char* pid_colour(uint32_t pid) {
  static constexpr const char* kColours[] = {"34", "32", "36", "35", "37"};
  return kColours[pid % 5];
}

void append_coloured(std::string& out, std::string_view text, const char* colour, bool use_colour) {
  if (use_colour) {
    out += "\x1b[0m\x1b[";
    out += colour;
    out += 'm';
  }
  out += text;
  if (use_colour) out += "\x1b[0m";
}

bool write_all(std::FILE* file, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), file) == text.size();
}

}  // namespace

bool colour_wanted(std::FILE* file) {
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(::fileno(file)) == 1;
}

TerminalStream open_terminal_stdout() { return {stdout, colour_wanted(stdout)}; }

std::string terminal_line(std::string_view clock, Level level, std::string_view name, uint32_t pid,
                          std::string_view message, bool colour) {
  std::string out(clock);
  append_coloured(out, fmt::format(" [{:<5}]", level_display_name(level)), level_colour(level), colour);
  append_coloured(out, fmt::format(" [{}:{}]", name, pid), pid_colour(pid), colour);
  out.push_back(' ');
  // No control character of a message reaches the terminal as one (a NUL, an escape sequence,
  // a carriage return that would overwrite the line); line feeds and tabs lay out the text.
  out += escape_controls(message, true);
  out.push_back('\n');
  return out;
}

std::string local_clock_text(int64_t time_ms) {
  // Rounds down instead of towards zero for times before 1970: -1500 ms divides to -1, and the
  // negative remainder makes it -2.
  int64_t seconds = time_ms / 1000 - (time_ms % 1000 < 0 ? 1 : 0);
  // Beyond the calendar range the reader accepts, or where the C library gives up.
  if (!session_time_representable(seconds)) return "unknown";
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "unknown";
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%H:%M:%S", &tm) == 0) return "unknown";
  return buf;
}

namespace {
std::string now_clock_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}
}  // namespace

Result<> write_log_entry_terminal(TerminalStream& stream, const LogEntry& entry) {
  // A stored level is a plain number read from a file and need not name a Level. Whatever lies
  // outside 2..5 is shown as Error, so the cast below sees valid values only.
  Level level = Level::Error;
  if (entry.level >= 2 && entry.level <= 5) level = static_cast<Level>(entry.level);
  std::string line = terminal_line(local_clock_text(entry.time), level, entry.name ? *entry.name : "",
                                   entry.pid, entry.text, stream.colour);
  if (!write_all(stream.file, line) || std::fflush(stream.file) != 0)
    return std::unexpected(LogError{std::error_code(errno, std::system_category()).message()});
  return {};
}

void TerminalOutput::log(const Record& record) {
  if (!enabled(record.level)) return;
  // One lock covers both streams, so lines logged here by different threads stay whole and in
  // order even when both streams lead to the same terminal.
  std::lock_guard lock(mutex_);
  TerminalStream& stream = record.level == Level::Error ? err_ : out_;
  std::string line = terminal_line(now_clock_text(), record.level, name_, uint32_t(::getpid()),
                                   record.message, stream.colour);
  write_all(stream.file, line);
  std::fflush(stream.file);
}

void TerminalOutput::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(out_.file);
  std::fflush(err_.file);
}

// ---- file ---------------------------------------------------------------------------------------

namespace {

bool write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(size_t(n));
  }
  return true;
}

int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// The shared lock is taken before the log file is created and then moves into the FileOutput, so
// the clean-up cannot get its exclusive lock while the output lives. On the later error returns
// the lock's destructor gives it up again.
Result<std::unique_ptr<FileOutput>> log_open_file(Level level, std::string_view name, const fs::path& session_dir) {
  struct stat st {};
  if (::stat(session_dir.c_str(), &st) != 0) return std::unexpected(LogError{"Log directory does not exist"});
  auto lock = SessionLock::shared(session_dir);
  if (!lock) return std::unexpected(LogError{lock.error().message()});
  uint32_t pid = uint32_t(::getpid());
  std::optional<fs::path> chosen;
  for (unsigned n = 0; n < kMaxFilesPerPid; ++n) {
    fs::path candidate = session_dir / fmt::format("{}-{}.log", pid, n);
    struct stat cst {};
    // lstat makes a dangling symbolic link count as a taken name; stat would report it as missing,
    // and the open below would follow it. With 4242-0.log and 4242-1.log present, process 4242
    // gets 4242-2.log.
    if (::lstat(candidate.c_str(), &cst) != 0) {
      chosen = candidate;
      break;
    }
  }
  if (!chosen) return std::unexpected(LogError{"Failed to find a unique log file name"});
  int fd = ::open(chosen->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(LogError{std::error_code(errno, std::system_category()).message()});
  if (!write_fd(fd, header_line(name, pid))) {
    std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(LogError{ec.message()});
  }
  return std::make_unique<FileOutput>(level, std::string(name), session_dir, std::move(*lock), fd, *chosen);
}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void FileOutput::log(const Record& record) {
  if (!enabled(record.level)) return;
  // Read before the lock, so a thread that has to wait keeps the time at which it logged.
  // Neighbouring lines can therefore be slightly out of time order.
  int64_t time = unix_millis();
  // A line goes out as eight separate writes, and this lock keeps the pieces of two threads' lines
  // from mixing.
  std::lock_guard lock(mutex_);
  // Token by token, straight to the file: whatever was logged before a crash is on disk.
  std::string time_text = std::to_string(time);
  std::string level_text = std::to_string(level_number(record.level));
  std::string args;
  append_json_string(args, record.message);
  bool ok = write_fd(fd_, "{\"time\":") && write_fd(fd_, time_text) && write_fd(fd_, ",\"level\":") &&
            write_fd(fd_, level_text) && write_fd(fd_, ",\"args\":") && write_fd(fd_, args) &&
            write_fd(fd_, "}") && write_fd(fd_, "\n");
  (void)ok;  // a lost record is lost for this output only
}

// log() hands its text straight to the descriptor, so there is no buffer to empty; taking the lock
// just waits until a record in progress has been written.
void FileOutput::flush() { std::lock_guard lock(mutex_); }

void BreadcrumbOutput::log(const Record& record) {
  if (!enabled(record.level) || !sink_) return;
  sink_("log", record.message, record.level);
}

// ---- set-up -------------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_installed{false};

// The file output of a master whose session begins after the logger is installed. Set once;
// never freed (records may be logged until the very end of the process).
class DeferredFileOutput final : public LogOutput {
 public:
  explicit DeferredFileOutput(Level level) : level_(level) {}
  bool enabled(Level level) const override { return level <= level_; }
  void log(const Record& record) override {
    // Pairs with the release in set(): a thread that sees the pointer also sees the fully built
    // FileOutput behind it.
    if (auto* f = file_.load(std::memory_order_acquire)) f->log(record);
  }
  void flush() override {
    if (auto* f = file_.load(std::memory_order_acquire)) f->flush();
  }
  bool set(std::unique_ptr<FileOutput> file) {
    FileOutput* expected = nullptr;
    FileOutput* raw = file.get();
    // Succeeds only while the pointer is still null. Ownership is given up after that success, so
    // a file that is turned away still belongs to `file` and is closed on return.
    if (!file_.compare_exchange_strong(expected, raw, std::memory_order_acq_rel)) return false;
    file.release();
    return true;
  }

 private:
  Level level_;
  std::atomic<FileOutput*> file_{nullptr};
};

struct DeferredMaster {
  std::mutex mutex;
  std::optional<LoggerConfig> config;
  // Owned by the installed logger, which is never destroyed, so this plain pointer stays valid.
  DeferredFileOutput* output = nullptr;
  bool begun = false;
};

DeferredMaster& deferred_master() {
  static DeferredMaster* d = new DeferredMaster;
  return *d;
}

Result<> install(const LoggerConfig& config, bool deferred_file);

}  // namespace

bool logger_installed() { return g_installed.load(); }

Result<> log_init_slave(const LoggerConfig& config) { return install(config, false); }

Result<> log_init_master_deferred(const LoggerConfig& config) { return install(config, true); }

namespace {

// Makes the session id, sets the variable and creates the session folder.
Result<> begin_session(const LoggerConfig& config);

Result<> install(const LoggerConfig& config, bool deferred_file) {
  set_max_level(config.max_level);
  std::vector<std::unique_ptr<LogOutput>> outputs;
  outputs.push_back(std::make_unique<TerminalOutput>(config.max_level, config.name, TerminalStream{stderr, colour_wanted(stderr)},
                                                     TerminalStream{stdout, colour_wanted(stdout)}));
  // A deferred master passes over any session id inherited from its environment, since it makes
  // its own when the session begins.
  const char* session = deferred_file ? nullptr : std::getenv(std::string(kSessionEnv).c_str());
  if (session != nullptr && !json::is_valid_utf8(session)) session = nullptr;  // silently no file
  DeferredFileOutput* deferred = nullptr;
  if (deferred_file) {
    auto out = std::make_unique<DeferredFileOutput>(config.max_level);
    deferred = out.get();
    outputs.push_back(std::move(out));
  }
  if (session != nullptr && config.logs_dir) {
    auto file = log_open_file(config.max_level, config.name, *config.logs_dir / session);
    if (file) {
      outputs.push_back(std::move(*file));
    } else {
      // A log file that cannot be opened does not fail the set-up. The message goes directly to
      // standard error, because the new logger is not connected yet, and the other outputs carry
      // on.
      std::string line = "Failed to initialize logger file output: " + file.error().message + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  if (config.report_breadcrumbs) outputs.push_back(std::make_unique<BreadcrumbOutput>(config.breadcrumbs));
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true))
    return std::unexpected(LogError{"attempted to set a logger after the logging system was already initialized"});
  // Never destroyed: records may be logged by threads until the very end of the process.
  auto* logger = new Logger(config, std::move(outputs));
  if (deferred) {
    auto& d = deferred_master();
    std::lock_guard lock(d.mutex);
    d.config = config;
    d.output = deferred;
  }
  set_sink([logger](const Record& r) { logger->log(r); });
  set_flush_hook([logger] { logger->flush(); });
  return {};
}

Result<> begin_session(const LoggerConfig& config) {
  using namespace std::chrono;
  int64_t seconds = duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()).count();
  // Whole seconds, rounded down also before 1970.
  if (system_clock::now().time_since_epoch() < std::chrono::seconds(seconds)) --seconds;
  std::string id = session_id_text(seconds);
  ::setenv(std::string(kSessionEnv).c_str(), id.c_str(), 1);
  if (config.logs_dir) {
    std::error_code ec;
    fs::path dir = *config.logs_dir / id;
    if (!fs::exists(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(LogError{ec.message()});
    }
  }
  return {};
}

}  // namespace

// Two main processes that start within the same second get the same id and share a folder; the pid
// in the file names keeps their logs apart.
std::string session_id_text(int64_t unix_seconds) { return std::to_string(unix_seconds); }

// The order matters: the variable and the folder must exist before log_init_slave, which reads the
// one and opens its file in the other. The clean-up comes last, so that its warnings reach the
// installed logger and a session file opened here already holds its lock.
Result<> log_init_master(const LoggerConfig& config) {
  if (auto r = begin_session(config); !r) return r;
  if (auto r = log_init_slave(config); !r) return r;
  if (config.logs_dir) log_spawn_gc(*config.logs_dir, config.sessions_to_keep);
  return {};
}

Result<> log_begin_master_session() {
  auto& d = deferred_master();
  std::lock_guard lock(d.mutex);
  if (!d.config || d.output == nullptr) return std::unexpected(LogError{"the logger was not installed for a deferred session"});
  if (d.begun) return std::unexpected(LogError{"the log session has begun already"});
  // Set before the work is done, so a beginning that fails partway is not repeated: later calls
  // get the error above.
  d.begun = true;
  const LoggerConfig& config = *d.config;
  if (auto r = begin_session(config); !r) return r;
  if (!config.logs_dir) return {};
  const char* session = std::getenv(std::string(kSessionEnv).c_str());
  auto file = log_open_file(config.max_level, config.name, *config.logs_dir / session);
  if (file) {
    d.output->set(std::move(*file));
  } else {
    std::string line = "Failed to initialize logger file output: " + file.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  log_spawn_gc(*config.logs_dir, config.sessions_to_keep);
  return {};
}

// ---- clean-up -----------------------------------------------------------------------------------

void log_gc_sessions(const fs::path& logs_dir, unsigned keep) {
  std::error_code ec;
  if (!fs::exists(logs_dir, ec)) return;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) {
    error(kGcTarget, "Failed to read log directory: {}", ec.message());
    return;
  }
  struct Candidate {
    int64_t id;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      error(kGcTarget, "Failed to read log directory entry for GC: {}", ec.message());
      break;
    }
    std::string name = it->path().filename().string();
    auto id = parse_session_id(name);
    if (!id) {
      // A folder name may contain line feeds or other control characters; quoted as a JSON string,
      // it stays on one line of the log.
      std::string quoted;
      append_json_string(quoted, name);
      warn(kGcTarget, "Skipping invalid session directory GC: {}", quoted);
      continue;
    }
    candidates.push_back({*id, it->path()});
  }
  // Besides saving work, this return keeps the unsigned subtraction below from wrapping round.
  if (candidates.size() <= keep) return;
  // Ids are ordered as numbers, because as text "999" would come after "1700000000". Names with
  // equal values, such as "5" and "+5", keep their listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  // With 7 sessions and a `keep` of 5, the two oldest are tried. One that is still in use is
  // passed over without trying a newer one in its place, so more than `keep` sessions can remain.
  size_t to_try = candidates.size() - keep;
  for (size_t i = 0; i < to_try; ++i) {
    const auto& c = candidates[i];
    // Lives to the end of the loop body and so is held throughout remove_all; deleting the lock
    // file does not release a lock on an open descriptor.
    auto lock = SessionLock::try_exclusive(c.path);
    if (!lock) {
      error(kGcTarget, "Failed to acquire lock for log session directory GC: {}", lock.error().message());
      continue;
    }
    std::error_code rm;
    fs::remove_all(c.path, rm);
    if (rm) error(kGcTarget, "Failed to remove old log session directory GC: {}", rm.message());
  }
}

void log_spawn_gc(const fs::path& logs_dir, unsigned keep) {
  try {
    std::thread([logs_dir, keep] {
      // The name is stored per thread, so it has to be set from inside the new one.
      set_thread_name("log-gc");
      log_gc_sessions(logs_dir, keep);
    }).detach();
  } catch (const std::system_error& e) {
    error(kGcTarget, "Failed to spawn log GC thread: {}", e.what());
  }
}

}  // namespace ostrel::log
