#pragma once
// Small routines of the capture service and the player actor: the errors of recording workers,
// the non-waiting send of cursor events, and one wait of the medias-ready-check loop. The
// capture source record and its member matcher (`match_field_capture_source`) are generated
// (schema/source.schema).
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/capture_support/gen/source_json.hpp"

namespace ostrel::capture_support {

// The carried error of FinalizationError: any error with a message (and its own debug form).
struct CarriedError {
  std::string message;
  std::string debug;  // empty: the message in quotes
};

// The error of a recording worker that receives samples (Sample) or cursor events (Event).
template <bool Event>
struct WorkerError {
  enum class Kind : uint8_t { Skipped, WorkerCrashed, UnexpectedTermination, FinalizationError };
  Kind kind = Kind::Skipped;
  std::shared_ptr<const CarriedError> error;  // FinalizationError only

  static WorkerError skipped() { return {Kind::Skipped, nullptr}; }
  static WorkerError worker_crashed() { return {Kind::WorkerCrashed, nullptr}; }
  static WorkerError unexpected_termination() { return {Kind::UnexpectedTermination, nullptr}; }
  static WorkerError finalization(CarriedError e) {
    return {Kind::FinalizationError, std::make_shared<const CarriedError>(std::move(e))};
  }

  // "Skipped sample" / "Skipped event", "Worker crashed", "Unexpected termination",
  // "Finalization error <message>".
  std::string display() const {
    switch (kind) {
      case Kind::Skipped: return Event ? "Skipped event" : "Skipped sample";
      case Kind::WorkerCrashed: return "Worker crashed";
      case Kind::UnexpectedTermination: return "Unexpected termination";
      case Kind::FinalizationError: return "Finalization error " + (error ? error->message : std::string());
    }
    return {};
  }
  // The kind's name; FinalizationError(<debug of the carried error>).
  std::string debug() const {
    switch (kind) {
      case Kind::Skipped: return Event ? "SkippedEvent" : "SkippedSample";
      case Kind::WorkerCrashed: return "WorkerCrashed";
      case Kind::UnexpectedTermination: return "UnexpectedTermination";
      case Kind::FinalizationError: {
        std::string inner = error ? (error->debug.empty() ? "\"" + error->message + "\"" : error->debug) : "";
        return "FinalizationError(" + inner + ")";
      }
    }
    return {};
  }
};

using SampleWorkerError = WorkerError<false>;
using EventWorkerError = WorkerError<true>;

// Queues the event without waiting: SkippedEvent when the queue is full, WorkerCrashed when the
// worker has gone; the event is dropped in both cases.
template <class CursorEvent>
std::expected<void, EventWorkerError> try_send_cursor_event(const async::Sender<CursorEvent>& queue,
                                                            CursorEvent event) {
  auto sent = queue.try_send(std::move(event));
  if (sent) return {};
  if (sent.error().kind == async::SendErrorKind::Full) return std::unexpected(EventWorkerError::skipped());
  return std::unexpected(EventWorkerError::worker_crashed());
}

inline constexpr auto kMediasReadyPeriod = std::chrono::milliseconds(100);

// One wait of the medias-ready-check loop: 0 when token A is cancelled, 1 for token B, 2 when
// 100 ms have passed; when several are ready a random one of them wins.
asio::awaitable<size_t> select_medias_ready_tick(const async::CancellationToken& a,
                                                 const async::CancellationToken& b, async::Clock clock);

}  // namespace ostrel::capture_support
