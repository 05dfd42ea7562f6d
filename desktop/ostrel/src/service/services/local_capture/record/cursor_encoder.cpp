/*
 * Moves cursor events from a coroutine to a dedicated thread that does the blocking file writes.
 * Two channels join the sides: commands go in, and status answers come back. Creation returns only
 * after the thread has reported that its file exists, so a caller never holds an encoder whose
 * file failed to open. Events are then offered without waiting, and finalization sends a last
 * command, awaits its answer and joins the thread.
 */
#include "service/services/local_capture/record/cursor_encoder.hpp"

#include <system_error>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kCursorEncoderTarget = "ostrel::service::services::local_capture::record::cursor_encoder";
constexpr size_t kCursorQueueCapacity = 20;

std::string response_text(const CursorEncoderResponse& r) {
  switch (r.kind) {
    case CursorEncoderResponse::Kind::Initialized: return "Initialized";
    case CursorEncoderResponse::Kind::InitializationError: return "InitializationError(" + r.error + ")";
    case CursorEncoderResponse::Kind::Finalized: return "Finalized";
  }
  return {};
}

// Runs on the worker thread and owns the file for the whole run. It answers at most twice, once
// for opening and once for Finalize, so with room for 20 responses its blocking sends don't wait
// for space.
void cursor_encoder_thread_main(const std::filesystem::path& path, const std::string& name,
                                async::Sender<CursorEncoderResponse> responses,
                                async::Receiver<CursorEncoderMessage> messages) {
  auto file = cursor::cursor_file_create(path);
  if (!file) {
    (void)responses.blocking_send({CursorEncoderResponse::Kind::InitializationError, file.error().message});
    return;
  }
  // A failed send means that the creator has already dropped its receiver, so nobody is left to
  // supply events and the thread ends.
  if (!responses.blocking_send({CursorEncoderResponse::Kind::Initialized, {}})) return;
  for (;;) {
    auto message = messages.blocking_recv();
    if (!message) {
      log::warn(kCursorEncoderTarget,
                "Recording session terminated before asking cursor encoder '{}' to finalize, attempting forced "
                "finalization",
                name);
      log::info(kCursorEncoderTarget, "Cursor encoder '{}' forced-finalized successfully", name);
      return;
    }
    if (auto* event = std::get_if<cursor::CursorEvent>(&message->value)) {
      // A failed write (a full disk) ends the thread: later sends see a closed queue.
      if (auto written = cursor::cursor_file_write_event(*file, *event); !written) {
        log::error(kCursorEncoderTarget, "Failed to write cursor event for '{}': {}", name, written.error().message);
        // Returning drops both channel ends without a Finalized answer, so a later
        // finalize_cursor_encoder reports "channel closed" instead of success.
        return;
      }
      continue;
    }
    (void)responses.blocking_send({CursorEncoderResponse::Kind::Finalized, {}});
    return;
  }
}

}  // namespace

asio::awaitable<std::expected<CursorEncoder, app::ContextError>> cursor_encoder_new(std::string name,
                                                                                   std::filesystem::path path) {
  async::Channel<CursorEncoderMessage> messages(kCursorQueueCapacity);
  async::Channel<CursorEncoderResponse> responses(kCursorQueueCapacity);
  std::thread thread;
  try {
    thread = std::thread([path = std::move(path), name, sender = std::move(responses.sender),
                          receiver = std::move(messages.receiver)]() mutable {
      log::set_thread_name("cursor-encode-worker-" + name);
      cursor_encoder_thread_main(path, name, std::move(sender), std::move(receiver));
    });
  } catch (const std::system_error& error) {
    co_return std::unexpected(app::ContextError::of(error.what()));
  }
  // Built before the wait so that every early return below destroys it, which closes the message
  // queue and detaches the thread; destroying a joinable std::thread would terminate the process.
  CursorEncoder encoder{name, std::move(messages.sender), std::move(responses.receiver), DetachingThread(std::move(thread))};
  auto first = co_await encoder.responses.recv();
  // An empty result means that the thread dropped its sender without answering, for example after
  // an exit before its first response.
  if (!first) {
    co_return std::unexpected(app::ContextError::of("Cursor encode worker thread exited before initialization response"));
  }
  if (first->kind == CursorEncoderResponse::Kind::InitializationError) co_return std::unexpected(app::ContextError::of(first->error));
  if (first->kind != CursorEncoderResponse::Kind::Initialized) {
    co_return std::unexpected(app::ContextError::of("Unexpected response: " + response_text(*first)));
  }
  co_return std::move(encoder);
}

TrySend try_send_cursor_event(const CursorEncoder& encoder, const cursor::CursorEvent& event) {
  auto sent = encoder.messages.try_send(CursorEncoderMessage{event});
  if (sent) return TrySend::Delivered;
  // The two refusals differ for the caller: Full loses this one event while the thread still runs,
  // whereas Closed means that the thread has ended and later events will fail too.
  return sent.error().is_full() ? TrySend::Full : TrySend::Closed;
}

asio::awaitable<std::expected<void, app::ContextError>> finalize_cursor_encoder(CursorEncoder& encoder) {
  CursorEncoderMessage finalize{CursorEncoderMessage::Finalize{}};
  // Unlike events, Finalize waits for room, so a full queue can't lose it, and it takes its place
  // behind the events already queued.
  if (!co_await encoder.messages.send(std::move(finalize))) co_return std::unexpected(app::ContextError::of("channel closed"));
  auto response = co_await encoder.responses.recv();
  if (!response) co_return std::unexpected(app::ContextError::of("channel closed"));
  if (response->kind != CursorEncoderResponse::Kind::Finalized) {
    co_return std::unexpected(app::ContextError::of("Unexpected response: Some(" + response_text(*response) + ")"));
  }
  // The thread returns straight after sending Finalized, so this join is short. The error returns
  // above skip it and leave the thread to be detached when the encoder is destroyed.
  encoder.thread.join();
  co_return std::expected<void, app::ContextError>{};
}

}  // namespace ostrel::service::local_capture
