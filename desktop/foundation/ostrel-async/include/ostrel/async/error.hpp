#pragma once
// Errors of the channels and of tasks. Each has its fixed text; a failed send hands the value back
// to the caller, so nothing is lost by a refusal.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::async {

enum class SendErrorKind : uint8_t {
  Full,       // "no available capacity": the channel holds as many values as it may
  Closed,     // "channel closed": nobody will ever receive the value
  Cancelled,  // "send cancelled": the cancellation token fired before there was room
};

std::string_view send_error_text(SendErrorKind kind);

// A refused send, with the value that was not sent.
template <class T>
struct SendError {
  SendErrorKind kind = SendErrorKind::Closed;
  T value;

  std::string_view text() const { return send_error_text(kind); }
  bool is_full() const { return kind == SendErrorKind::Full; }
  bool is_closed() const { return kind == SendErrorKind::Closed; }
  bool is_cancelled() const { return kind == SendErrorKind::Cancelled; }
};

// A receive that gave no value.
struct RecvError {
  enum class Kind : uint8_t {
    Empty,   // "channel empty": nothing is there yet (non-waiting receives only)
    Closed,  // "channel closed": every sender is gone and everything sent was received
    Lagged,  // "channel lagged by N": a broadcast receiver fell behind and N values were lost to it
  };

  Kind kind = Kind::Closed;
  uint64_t missed = 0;  // for Lagged: how many values this receiver missed

  static RecvError empty() { return {Kind::Empty, 0}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError lagged(uint64_t missed) { return {Kind::Lagged, missed}; }

  bool is_empty() const { return kind == Kind::Empty; }
  bool is_closed() const { return kind == Kind::Closed; }
  bool is_lagged() const { return kind == Kind::Lagged; }
  std::string text() const;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

// Why a task (spawned coroutine or blocking job) gave no result.
struct JoinError {
  enum class Kind : uint8_t {
    Cancelled,  // "task was cancelled": aborted, or dropped before it ran
    Failed,     // "task failed: <what>": it ended with an exception
  };

  Kind kind = Kind::Cancelled;
  std::string message;  // for Failed: the exception's text

  static JoinError cancelled() { return {Kind::Cancelled, {}}; }
  static JoinError failed(std::string message) { return {Kind::Failed, std::move(message)}; }

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  bool is_failed() const { return kind == Kind::Failed; }
  std::string text() const;
  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// What a cancellation token yields when it is selected (see select.hpp).
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

}  // namespace ostrel::async
