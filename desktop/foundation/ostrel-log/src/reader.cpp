/*
 * Turns a log session directory into one stream of entries merged by time. Opening a session lists
 * its .log files, reads each header at once, then hands the file to a detached thread that parses
 * one record per line into a bounded queue. The reader takes at most one waiting entry per file
 * and gives out the oldest of them. Queues are shared by both ends, so either side can stop first:
 * the sender marks itself done, or the receiver marks itself gone. In a live session, files are
 * polled for new text until the writing process ends.
 */
#include "ostrel/log/reader.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrel/json/content.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::log {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInputTarget = "ostrel_log::reader::input";
// Pause between polls once a followed file has no complete line left. It also bounds how long an
// idle reading thread outlives the closing of its queue.
constexpr auto kFollowPause = std::chrono::milliseconds(100);
constexpr size_t kLineBuffer = 8192;
// The longest line kept; a longer one is not a record.
constexpr size_t kMaxLineLength = 1024 * 1024;

// A calendar date; month and day count from 1, and year may be negative or zero.
struct Civil {
  int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm, 64-bit).
Civil civil_from_days(int64_t z) {
  // Moves day 0 to 0000-03-01. Years then start in March, so a leap day is the last day of its
  // year and cannot shift the months before it.
  z += 719468;
  // A 400-year era has 146097 days. Subtracting 146096 first makes the truncating division round
  // down for negative days, which keeps doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days counted so far, so that dividing by 365 gives the year within the era.
  // For z = 0 at entry, doe is 135080 and yoe is (135080 - 92 + 3 - 0) / 365 = 369, making y 1969.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, where five months span 153 days. With doy 306, mp is 1532 / 153 =
  // 10, which becomes month 1 and day 306 - 306 + 1 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so they belong to the next calendar year: 1969
  // becomes 1970 for day 0.
  return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity, where plain division rounds towards zero. Second -1 thus falls on
// day -1, not day 0. The divisor must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// File names may be arbitrary bytes; the result is valid UTF-8 for log output and keys. Different
// raw names can therefore come out as the same text.
std::string lossy_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (json::is_valid_utf8(name)) return name;
  return json::lossy_utf8(name);
}

// A bounded queue between one reading thread and the merge.
struct Queue {
  // Guards the entries and both flags. The flags only ever go from false to true.
  std::mutex mutex;
  // Signalled when an entry is taken or the receiver goes away, the two events that can release a
  // blocked send.
  std::condition_variable space;
  std::condition_variable ready;  // an entry arrived or the sender closed
  std::deque<LogEntry> entries;
  bool sender_done = false;
  bool receiver_gone = false;

  // Waits while full; false when the receiving end is gone.
  bool send(LogEntry entry) {
    std::unique_lock lock(mutex);
    // The capacity holds a fast file back until the merge catches up. Testing receiver_gone here
    // as well lets a sender blocked on a full queue end instead of waiting for ever.
    space.wait(lock, [&] { return receiver_gone || entries.size() < kInputCapacity; });
    if (receiver_gone) return false;
    entries.push_back(std::move(entry));
    lock.unlock();
    ready.notify_all();
    return true;
  }
  // Entries already queued stay available; try_take reports Closed only after they are drained.
  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sender_done = true;
    }
    ready.notify_all();
  }
  // True when an entry is waiting or no more will come, false on timeout. A closed and empty queue
  // counts as ready, so a finished file does not hold up the caller.
  bool wait_ready(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ready.wait_for(lock, timeout, [&] { return sender_done || !entries.empty(); });
  }
  void close_receiver() {
    {
      std::lock_guard lock(mutex);
      receiver_gone = true;
      // Nobody will take these entries now, so their memory is released at once, even if the
      // reading thread keeps the queue alive a little longer.
      entries.clear();
    }
    space.notify_all();
  }
  enum class Take { Entry, Empty, Closed };
  // Never waits for an entry. Empty means more may come, Closed means none will; in both cases
  // `out` is left untouched.
  Take try_take(LogEntry& out) {
    std::unique_lock lock(mutex);
    if (!entries.empty()) {
      out = std::move(entries.front());
      entries.pop_front();
      lock.unlock();
      space.notify_all();
      return Take::Entry;
    }
    return sender_done ? Take::Closed : Take::Empty;
  }
};

// Lines of a file through an 8192-byte buffer; a line ends at LF (a CR before it is dropped). A
// line longer than kMaxLineLength is not kept: the reader says so at once, and the next call
// skips the rest of it (without keeping it either) and goes on with the line after it. A file
// of NUL bytes, as a power loss can leave, thus costs no more than one line's limit.
class LineReader {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status { Line, Eof, Error, TooLong };
  // At the end of the file, text after the last LF is given as a line when `partial_is_line`,
  // else kept for a later call (a followed file whose writer is mid-record).
  Status next(std::string& line, bool partial_is_line, std::string& error) {
    for (;;) {
      // Drops the rest of an overlong line chunk by chunk. While its LF has not been seen, all
      // pending text belongs to it and is cleared, so memory does not grow.
      if (skipping_) {
        size_t lf = pending_.find('\n');
        if (lf == std::string::npos) {
          pending_.clear();
        } else {
          pending_.erase(0, lf + 1);
          skipping_ = false;
        }
        scanned_ = 0;
      }
      if (!skipping_) {
        // Starts where the last search stopped, so a long line arriving in 8192-byte pieces is not
        // searched from its beginning each time.
        size_t lf = pending_.find('\n', scanned_);
        if (lf != std::string::npos) {
          // The limit counts the bytes before the LF, including a CR. A line of exactly
          // kMaxLineLength bytes is accepted. The text stays in pending_, so the next call can
          // find this LF and resume after it.
          if (lf > kMaxLineLength) return too_long(error);
          line.assign(pending_, 0, lf);
          pending_.erase(0, lf + 1);
          scanned_ = 0;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return check(line, error);
        }
        if (pending_.size() > kMaxLineLength) return too_long(error);
        scanned_ = pending_.size();
      }
      char buf[kLineBuffer];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = std::error_code(errno, std::system_category()).message();
        return Status::Error;
      }
      if (n == 0) {
        // The tail of an overlong line is never given out as a line, even when a partial line
        // would be accepted.
        if (skipping_ || pending_.empty() || !partial_is_line) return Status::Eof;
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return check(line, error);
      }
      pending_.append(buf, size_t(n));
    }
  }

 private:
  static Status check(const std::string& line, std::string& error) {
    if (json::is_valid_utf8(line)) return Status::Line;
    error = "stream did not contain valid UTF-8";
    return Status::Error;
  }
  // Only sets the skipping state; the dropping itself happens at the start of the next call.
  Status too_long(std::string& error) {
    skipping_ = true;
    error = fmt::format("line longer than {} bytes", kMaxLineLength);
    return Status::TooLong;
  }
  int fd_;
  std::string pending_;
  // Bytes at the start of pending_ already known to hold no LF. It must return to 0 whenever text
  // is removed from the front.
  size_t scanned_ = 0;
  bool skipping_ = false;  // inside a line that was too long, up to its LF
};

// Parses a line as one JSON object and moves its fields out. Valid JSON of another kind, such as
// an array or a number, is an error.
Result<json::ContentMap> parse_object(std::string_view line) {
  auto content = json::parse_content(line);
  if (!content) return std::unexpected(LogError{content.error().text()});
  if (content->kind() != json::Kind::Object)
    return std::unexpected(LogError{"invalid type: expected a map"});
  return std::move(content->as_map());
}

// Calls on_field with a key's position in `keys`, in the order the fields stand in the line. For
// keys name and pid, {"pid":7,"x":1,"name":"a"} gives calls with 1, then 0, and x is ignored. A
// repeated or missing key is an error, and so is the first failure of on_field, which ends the
// walk.
template <class F>
Result<> for_fields(const json::ContentMap& map, std::span<const std::string_view> keys, F&& on_field) {
  std::vector<bool> seen(keys.size(), false);
  for (const auto& [key, value] : map) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) continue;
    size_t i = size_t(it - keys.begin());
    if (seen[i]) return std::unexpected(LogError{fmt::format("duplicate field `{}`", key)});
    seen[i] = true;
    if (auto r = on_field(i, value); !r) return r;
  }
  for (size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return std::unexpected(LogError{fmt::format("missing field `{}`", keys[i])});
  return {};
}

Result<> invalid(std::string_view key) {
  return std::unexpected(LogError{fmt::format("invalid type for field `{}`", key)});
}

}  // namespace

// Lets callers refuse a time before it is formatted. The early limit of 100,000,000 days is about
// 273,790 years either way, wider than the year range below, so it rejects no year that range
// would accept.
bool session_time_representable(int64_t unix_seconds) {
  int64_t days = floor_div(unix_seconds, 86400);
  // Far outside the range any year computation could overflow: reject early.
  if (days > 100'000'000 || days < -100'000'000) return false;
  Civil c = civil_from_days(days);
  return c.year >= -262143 && c.year <= 262142;
}

std::string utc_time_text(int64_t unix_seconds) {
  int64_t days = floor_div(unix_seconds, 86400);
  // Always 0..86399 because days is rounded down. For -1, days is -1 and rem is 86399, giving
  // 1969-12-31 23:59:59.
  int64_t rem = unix_seconds - days * 86400;
  Civil c = civil_from_days(days);
  // Years 0 to 9999 have four digits and no sign; others carry one, such as +12345 or -0005.
  std::string year = (c.year >= 0 && c.year <= 9999) ? fmt::format("{:04}", c.year)
                                                     : fmt::format("{}{:04}", c.year < 0 ? '-' : '+',
                                                                   c.year < 0 ? -c.year : c.year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, c.month, c.day, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

// Sessions come back oldest first. A directory that cannot be examined, such as a missing one,
// gives an empty list, while a failure to list it is an error. Entries whose name does not yield a
// usable time are skipped with a warning.
Result<std::vector<LogSession>> log_reader_sessions(const fs::path& logs_dir) {
  std::error_code ec;
  struct stat st {};
  if (::stat(logs_dir.c_str(), &st) != 0) return std::vector<LogSession>{};
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::unexpected(LogError{ec.message()});
  std::vector<LogSession> sessions;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(LogError{ec.message()});
    std::string name = lossy_name(it->path());
    auto id = parse_session_id(name);
    if (!id) {
      warn(kReaderTarget, "Failed to parse timestamp from session id: {}, {}", name, id.error());
      continue;
    }
    if (!session_time_representable(*id)) {
      warn(kReaderTarget, "Failed to parse timestamp from session id: {}", name);
      continue;
    }
    sessions.push_back({name, it->path(), *id});
  }
  // A failed increment turns the iterator into the end iterator, so the loop simply stops; this
  // check tells that apart from a complete listing.
  if (ec) return std::unexpected(LogError{ec.message()});
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const LogSession& a, const LogSession& b) { return a.time < b.time; });
  return sessions;
}

// Pairs each path with its displayable name, in directory order. Unlike the session list, a
// missing directory is an error here.
Result<std::vector<std::pair<fs::path, std::string>>> list_log_files(const fs::path& session_dir) {
  struct stat st {};
  if (::stat(session_dir.c_str(), &st) != 0) return std::unexpected(LogError{"Log path does not exist"});
  std::error_code ec;
  fs::directory_iterator it(session_dir, ec);
  if (ec) return std::unexpected(LogError{ec.message()});
  std::vector<std::pair<fs::path, std::string>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(LogError{ec.message()});
    std::string raw = it->path().filename().string();
    size_t dot = raw.rfind('.');
    // Compares only the last extension, case-sensitively: a.log passes, while a.log.1, log and a
    // bare .log do not.
    if (dot == std::string::npos || dot == 0 || raw.substr(dot + 1) != "log") continue;
    files.emplace_back(it->path(), lossy_name(it->path()));
  }
  if (ec) return std::unexpected(LogError{ec.message()});
  return files;
}

Result<LogHeader> parse_header_line(std::string_view line) {
  auto map = parse_object(line);
  if (!map) return std::unexpected(map.error());
  static constexpr std::string_view kKeys[] = {"name", "pid"};
  LogHeader header;
  auto r = for_fields(*map, kKeys, [&](size_t i, const json::Content& v) -> Result<> {
    if (i == 0) {
      if (v.kind() != json::Kind::String) return invalid("name");
      header.name = v.as_string();
    } else {
      // The number must fit 32 bits before it is narrowed, or a large value would wrap round to
      // some other process id.
      if (v.kind() != json::Kind::U64 || v.as_u64() > UINT32_MAX) return invalid("pid");
      header.pid = uint32_t(v.as_u64());
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return header;
}

Result<LogEntry> parse_record_line(std::string_view line) {
  auto map = parse_object(line);
  if (!map) return std::unexpected(map.error());
  static constexpr std::string_view kKeys[] = {"time", "level", "args"};
  LogEntry entry;
  auto r = for_fields(*map, kKeys, [&](size_t i, const json::Content& v) -> Result<> {
    switch (i) {
      case 0:
        // The parser has separate kinds for signed and unsigned integers, so both are accepted. An
        // unsigned value above INT64_MAX has no place in the signed time and is refused.
        if (v.kind() == json::Kind::I64) entry.time = v.as_i64();
        else if (v.kind() == json::Kind::U64 && v.as_u64() <= uint64_t(INT64_MAX)) entry.time = int64_t(v.as_u64());
        else return invalid("time");
        break;
      case 1:
        if (v.kind() != json::Kind::U64) return invalid("level");
        entry.level = v.as_u64();
        break;
      default:
        if (v.kind() != json::Kind::String) return invalid("args");
        entry.text = v.as_string();
    }
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return entry;
}

// Zero and values above INT32_MAX are ruled out first: kill treats 0 and negative ids as process
// groups, and a larger value would turn negative in pid_t.
bool is_process_alive(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process exists but
  // belongs to someone this process may not signal.
  return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// ---- the reader ---------------------------------------------------------------------------------

struct SessionReader::Input {
  LogHeader header;
  // Identifies the input and keys its entry in State::heads, so it must be unique within a
  // session. The name put on entries comes from the header instead.
  std::shared_ptr<const std::string> file_name;
  std::shared_ptr<Queue> queue;
  bool follow = false;
};

// A thread needing both mutexes must take them in the order given here; a queue's own mutex comes
// after them.
struct SessionReader::State {
  std::mutex inputs_mutex;  // taken first
  std::vector<Input> inputs;
  std::mutex heads_mutex;   // taken second
  // The entry taken from each file but not yet given out, at most one per file.
  std::map<std::string, LogEntry> heads;
};

namespace {

// Body of a file's reading thread. A record that cannot be parsed, a read error or a departed
// receiver ends the file, while an overlong line is only left out. Every way out of the loop leads
// to close_sender, without which the merge would wait for this file for ever.
void log_read_records(std::unique_ptr<LineReader> reader, std::shared_ptr<const std::string> name,
                      std::shared_ptr<Queue> queue, uint32_t pid, bool follow) {
  set_thread_name("log-reader");
  std::string line, err;
  for (;;) {
    // Tested before reading, not after. If the writer is already gone here, all it wrote is in the
    // file, so the end of file that follows is final. Testing afterwards could miss lines written
    // between the read and the writer's exit.
    bool following = follow && is_process_alive(pid);
    auto status = reader->next(line, !following, err);
    if (status == LineReader::Status::Eof && following) {
      std::this_thread::sleep_for(kFollowPause);
      {
        // With nothing to send, this thread would not learn through send that the receiver has
        // gone, so it looks for itself.
        std::lock_guard lock(queue->mutex);
        if (queue->receiver_gone) break;
      }
      continue;
    }
    if (status == LineReader::Status::Eof) {
      // Not following (any more): a line cut short at the end is handed out as the last line.
      status = reader->next(line, true, err);
      if (status == LineReader::Status::Eof) break;
    }
    if (status == LineReader::Status::TooLong) {
      // Not a record: left out, and reading goes on after its end.
      error(kInputTarget, "Failed to read record from log file: {}", err);
      continue;
    }
    if (status == LineReader::Status::Error) {
      error(kInputTarget, "Failed to read record from log file: {}", err);
      break;
    }
    auto entry = parse_record_line(line);
    if (!entry) {
      error(kInputTarget, "Failed to read record from log file: {}", entry.error().message);
      break;
    }
    entry->name = name;
    entry->pid = pid;
    if (!queue->send(std::move(*entry))) break;
  }
  queue->close_sender();
}

// Opens a log file without waiting: a FIFO would block a plain open until a writer came. Nothing
// when the entry is not a regular file (a FIFO, a device, a folder): it is skipped.
Result<std::optional<int>> open_regular(const fs::path& path) {
  // Must be called straight after the failing call, before anything else can change errno.
  auto failure = [] { return std::unexpected(LogError{std::error_code(errno, std::system_category()).message()}); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure();
  // Checked before opening, since opening a device can itself have effects.
  if (!S_ISREG(st.st_mode)) return std::optional<int>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure();
  // Checked again on what was opened: the entry may have been replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<int>();
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted only for the open; the flag is cleared so later reads work in the
  // ordinary way.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<int>(fd);
}

// Nothing when the entry is not a regular file.
Result<std::optional<SessionReader::Input>> open_log_input(const fs::path& path, std::string file_name, bool follow) {
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(fd.error());
  if (!*fd) {
    warn(kReaderTarget, "Skipping log file that is not a regular file: {}", file_name);
    return std::optional<SessionReader::Input>();
  }
  auto reader = std::make_unique<LineReader>(**fd);
  std::string line, err;
  auto status = reader->next(line, true, err);
  if (status == LineReader::Status::Eof) return std::unexpected(LogError{"Failed to read header"});
  if (status == LineReader::Status::Error || status == LineReader::Status::TooLong) {
    return std::unexpected(LogError{err});
  }
  auto header = parse_header_line(line);
  if (!header) return std::unexpected(header.error());
  SessionReader::Input input{*header, std::make_shared<const std::string>(std::move(file_name)),
                             std::make_shared<Queue>(), follow};
  auto name = std::make_shared<const std::string>(header->name);
  try {
    // The same LineReader moves on with the thread because it may already have buffered records
    // while reading the header. The thread is detached and never joined, so it holds its own
    // shares of the name and queue.
    std::thread(log_read_records, std::move(reader), name, input.queue, header->pid, follow).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(LogError{e.what()});
  }
  return std::optional<SessionReader::Input>(std::move(input));
}

}  // namespace

SessionReader::SessionReader(LogSession session, bool live)
    : session_(std::move(session)), live_(live), state_(std::make_shared<State>()) {}

// Wakes blocked senders and tells the threads to stop, without waiting for them. They touch only
// their queues, not this object or its state.
SessionReader::~SessionReader() {
  std::lock_guard lock(state_->inputs_mutex);
  for (auto& input : state_->inputs) input.queue->close_receiver();
}

Result<std::unique_ptr<SessionReader>> open_session_reader(LogSession session) {
  // The session counts as live when the exclusive lock cannot be had. This comes before `session`
  // is moved from on the next line.
  bool live = !SessionLock::try_exclusive(session.path).has_value();
  std::unique_ptr<SessionReader> reader(new SessionReader(std::move(session), live));
  auto files = list_log_files(reader->session().path);
  if (!files) return std::unexpected(files.error());
  // Declared after `reader`, so on an early return it is released before the destructor of
  // SessionReader locks the same mutex. That destructor also stops the threads already started
  // when a later file fails to open.
  std::lock_guard lock(reader->state_->inputs_mutex);
  for (auto& [path, name] : *files) {
    bool known = std::any_of(reader->state_->inputs.begin(), reader->state_->inputs.end(),
                             [&](const SessionReader::Input& in) { return *in.file_name == name; });
    // Two raw names can have the same displayable text. The second is left out, because both would
    // compete for one slot in heads.
    if (known) continue;
    auto input = open_log_input(path, name, live);
    if (!input) return std::unexpected(input.error());
    if (*input) reader->state_->inputs.push_back(std::move(**input));
  }
  return reader;
}

// Lets a caller wait for the first entries before merging, since next() does not wait for slow
// files. The timeout applies to each input in turn, so the total can be longer. With no inputs it
// returns true at once.
bool SessionReader::wait_until_ready(std::chrono::milliseconds timeout) {
  std::lock_guard inputs(state_->inputs_mutex);
  for (auto& input : state_->inputs)
    if (!input.queue->wait_ready(timeout)) return false;
  return true;
}

// Returns the oldest entry at hand. Idle means some file is still open but has nothing yet;
// Finished means all files are closed and drained. Order across files holds only among entries
// that have arrived: with heads at times 5 and 3 it gives 3, even if a slower file later delivers
// 2.
NextEntry SessionReader::next() {
  State& s = *state_;
  {
    std::lock_guard inputs(s.inputs_mutex);
    std::lock_guard heads(s.heads_mutex);
    std::vector<std::string> finished;
    for (auto& input : s.inputs) {
      // A file whose entry is still waiting is not asked for another, which preserves the order
      // within each file.
      if (s.heads.contains(*input.file_name)) continue;
      LogEntry entry;
      switch (input.queue->try_take(entry)) {
        case Queue::Take::Entry: s.heads.emplace(*input.file_name, std::move(entry)); break;
        case Queue::Take::Empty: break;
        case Queue::Take::Closed: finished.push_back(*input.file_name); break;
      }
    }
    // Removal waits until the loop is over, as erasing during it would invalidate the iteration. A
    // closed input has no head left, so nothing is lost with it.
    std::erase_if(s.inputs, [&](const Input& in) {
      return std::find(finished.begin(), finished.end(), *in.file_name) != finished.end();
    });
  }
  std::lock_guard inputs(s.inputs_mutex);
  std::lock_guard heads(s.heads_mutex);
  if (s.heads.empty()) return {s.inputs.empty() ? NextEntry::Kind::Finished : NextEntry::Kind::Idle, {}};
  // The strict comparison keeps the first of equal times, so ties go to the file name that sorts
  // first.
  auto best = s.heads.begin();
  for (auto it = s.heads.begin(); it != s.heads.end(); ++it)
    if (it->second.time < best->second.time) best = it;
  NextEntry out{NextEntry::Kind::Entry, std::move(best->second)};
  s.heads.erase(best);
  return out;
}

}  // namespace ostrel::log
