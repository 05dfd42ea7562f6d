#pragma once
// The cursor encoder of one recorded screen: a thread ("cursor-encode-worker-<source id>") that
// owns the screen's ".cursor" file and appends each event it is given, already timed relative to
// the screen's first frame. Events are offered without waiting; a full queue drops the event.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/cursor_format/cursor_format.hpp"
#include "service/services/local_capture/record/encoder.hpp"
#include "util/error.hpp"

namespace ostrel::service::local_capture {

struct CursorEncoderMessage {
  struct Finalize {};
  std::variant<cursor::CursorEvent, Finalize> value;
};

struct CursorEncoderResponse {
  enum class Kind : uint8_t { Initialized, InitializationError, Finalized };
  Kind kind = Kind::Initialized;
  std::string error;
};

struct CursorEncoder {
  std::string name;
  async::Sender<CursorEncoderMessage> messages;
  async::Receiver<CursorEncoderResponse> responses;
  // Ends by itself after Finalize, or once its queue closes.
  DetachingThread thread;
};

asio::awaitable<std::expected<CursorEncoder, app::ContextError>> cursor_encoder_new(std::string name,
                                                                                   std::filesystem::path path);

enum class TrySend : uint8_t { Delivered, Full, Closed };
TrySend try_send_cursor_event(const CursorEncoder& encoder, const cursor::CursorEvent& event);

// Sends Finalize, waiting for room, and awaits the answer.
asio::awaitable<std::expected<void, app::ContextError>> finalize_cursor_encoder(CursorEncoder& encoder);

}  // namespace ostrel::service::local_capture
