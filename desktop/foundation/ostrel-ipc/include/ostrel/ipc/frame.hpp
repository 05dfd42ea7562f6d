#pragma once
// Frames: a 4-byte big-endian signed length L (1 <= L < 2^29), then L bytes of compact JSON
// holding one envelope. Readers refuse a bad length before they allocate anything, and a body is
// read in chunks that grow with the bytes that arrived: an announced length costs no memory
// until the peer actually sends that much.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/ipc/envelope.hpp"
#include "ostrel/ipc/error.hpp"

namespace ostrel::ipc {

// Lengths must stay below this (512 MiB).
inline constexpr int32_t kMaxFrameLength = int32_t(1) << 29;
// The first chunk of a body; every further chunk is as large as what was read so far, so the
// buffer stays within twice the bytes received (plus this first chunk).
inline constexpr size_t kFrameChunk = 64 * 1024;

enum class FrameSide : uint8_t { Manager, Client };

// Checks an announced length; the error texts differ by side.
Status check_frame_length(int32_t length, FrameSide side);
// Checks an announced length against a reader's own, lower limit (the first frame of a
// connection): "IPC message size above the limit of <limit>: <length>".
Status check_frame_limit(int32_t length, int32_t limit);
// The text of an I/O failure of a frame read or write (end of stream has its own text).
std::string frame_io_error_text(const std::error_code& ec);

namespace detail {

template <class Stream>
asio::awaitable<Status> write_body(Stream& stream, const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  const std::array<unsigned char, 4> length = {static_cast<unsigned char>(n >> 24),
                                               static_cast<unsigned char>(n >> 16),
                                               static_cast<unsigned char>(n >> 8),
                                               static_cast<unsigned char>(n)};
  std::error_code ec;
  co_await asio::async_write(stream, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(IpcError::of(frame_io_error_text(ec)));
  co_await asio::async_write(stream, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(IpcError::of(frame_io_error_text(ec)));
  co_return Status{};
}

// A frame body that grows with realloc: a large block is moved by remapping its pages, not by
// copying them, and new room is not cleared first.
class FrameBody {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // Room for `n` more bytes at the end; null when memory ran out (the body stays as it was).
  char* extend(size_t n) {
    char* grown = static_cast<char*>(std::realloc(data_.get(), size_ + n));
    if (grown == nullptr) return nullptr;
    (void)data_.release();
    data_.reset(grown);
    char* room = grown + size_;
    size_ += n;
    return room;
  }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

template <class Stream>
asio::awaitable<Result<FrameBody>> read_body(Stream& stream, FrameSide side, int32_t limit) {
  std::array<unsigned char, 4> length{};
  std::error_code ec;
  co_await asio::async_read(stream, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(IpcError::of(frame_io_error_text(ec)));
  const int32_t n = static_cast<int32_t>((uint32_t(length[0]) << 24) | (uint32_t(length[1]) << 16) |
                                         (uint32_t(length[2]) << 8) | uint32_t(length[3]));
  if (auto ok = check_frame_length(n, side); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = check_frame_limit(n, limit); !ok) co_return std::unexpected(std::move(ok.error()));
  const size_t total = static_cast<size_t>(n);
  FrameBody body;
  while (body.size() < total) {
    const size_t chunk = std::min(total - body.size(), std::max(kFrameChunk, body.size()));
    char* room = body.extend(chunk);
    if (room == nullptr) {
      co_return std::unexpected(IpcError::of("out of memory for an IPC message of " + std::to_string(n) + " bytes"));
    }
    co_await asio::async_read(stream, asio::buffer(room, chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(IpcError::of(frame_io_error_text(ec)));
  }
  co_return body;
}

}  // namespace detail

// Child side: writes an IpcServiceEnvelope.
template <class Stream>
asio::awaitable<Status> ipc_client_write_frame(Stream& stream, const IpcServiceEnvelope& e) {
  std::string body;
  body.reserve(128);
  serialize_ipc_service_envelope(e, body);
  co_return co_await detail::write_body(stream, body);
}

// Main side: writes an IpcMainEnvelope.
template <class Stream>
asio::awaitable<Status> ipc_manager_write_frame(Stream& stream, const IpcMainEnvelope& e) {
  std::string body;
  body.reserve(128);
  serialize_ipc_main_envelope(e, body);
  co_return co_await detail::write_body(stream, body);
}

// Main side: reads an IpcServiceEnvelope whose body is shorter than `limit` bytes.
template <class Stream>
asio::awaitable<Result<IpcServiceEnvelope>> ipc_manager_read_frame(Stream& stream, int32_t limit = kMaxFrameLength) {
  auto body = co_await detail::read_body(stream, FrameSide::Manager, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto e = deserialize_ipc_service_envelope(body->view());
  if (!e) co_return std::unexpected(IpcError::of(e.error().text()));
  co_return std::move(*e);
}

// Child side: reads an IpcMainEnvelope.
template <class Stream>
asio::awaitable<Result<IpcMainEnvelope>> ipc_client_read_frame(Stream& stream) {
  auto body = co_await detail::read_body(stream, FrameSide::Client, kMaxFrameLength);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto e = deserialize_ipc_main_envelope(body->view());
  if (!e) co_return std::unexpected(IpcError::of(e.error().text()));
  co_return std::move(*e);
}

}  // namespace ostrel::ipc
