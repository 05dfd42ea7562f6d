#pragma once
// Reads back log sessions: lists the sessions of a logs folder, opens one (a reading thread per
// log file, each feeding a bounded queue of 20 entries) and merges the entries of its files in
// time order as far as every file has an entry ready. A session whose lock a writer holds at
// open is live: each of its files is followed (checked every 100 ms) while its writer lives.
//
// Damaged or hostile folders are bounded: an entry named like a log file that is not a regular
// file (a FIFO, a device, a folder) is skipped with a warning, never opened for reading; a line
// longer than 1 MiB (a file of NUL bytes, say) is not a record: it is reported and skipped up
// to its end, and holds no more than that limit in memory.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/log/logger.hpp"

namespace ostrel::log {

inline constexpr std::string_view kReaderTarget = "ostrel_log::reader::session";
inline constexpr size_t kInputCapacity = 20;

struct LogSession {
  std::string id;                // the folder name as found
  std::filesystem::path path;
  int64_t time = 0;              // Unix seconds (UTC)
};

struct LogEntry {
  std::string text;
  std::shared_ptr<const std::string> name;
  int64_t time = 0;
  uint64_t level = 0;
  uint32_t pid = 0;
};

struct LogHeader {
  std::string name;
  uint32_t pid = 0;
};

struct NextEntry {
  enum class Kind { Entry, Idle, Finished } kind = Kind::Idle;
  LogEntry entry;  // Entry only
};

// True when the Unix seconds give a date-time within the years -262143..262142.
bool session_time_representable(int64_t unix_seconds);
// "YYYY-MM-DD HH:MM:SS UTC" (years outside 0..9999 with a sign and at least four digits).
std::string utc_time_text(int64_t unix_seconds);

// Sessions oldest first; a missing folder gives an empty list. Names that are not sessions are
// logged as warnings and skipped.
Result<std::vector<LogSession>> log_reader_sessions(const std::filesystem::path& logs_dir);
// (path, file name) of every entry whose extension is exactly "log", in listing order.
Result<std::vector<std::pair<std::filesystem::path, std::string>>> list_log_files(
    const std::filesystem::path& session_dir);
// Reads one header or record line as the logger writes it (any key order, white space allowed,
// unknown keys ignored; missing, repeated or mistyped keys are errors).
Result<LogHeader> parse_header_line(std::string_view line);
Result<LogEntry> parse_record_line(std::string_view line);

// kill(pid, 0) succeeds or says EPERM.
bool is_process_alive(uint32_t pid);

class SessionReader {
 public:
  ~SessionReader();
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  const LogSession& session() const { return session_; }
  bool live() const { return live_; }
  // Never waits for data; concurrent callers take turns.
  NextEntry next();
  // Waits until every input has an entry ready or has ended (for tests that need a full order).
  bool wait_until_ready(std::chrono::milliseconds timeout);

  struct Input;
  struct State;

 private:
  friend Result<std::unique_ptr<SessionReader>> open_session_reader(LogSession session);
  SessionReader(LogSession session, bool live);
  LogSession session_;
  bool live_;
  std::shared_ptr<State> state_;
};

Result<std::unique_ptr<SessionReader>> open_session_reader(LogSession session);
inline NextEntry next_log_entry(SessionReader& reader) { return reader.next(); }

}  // namespace ostrel::log
