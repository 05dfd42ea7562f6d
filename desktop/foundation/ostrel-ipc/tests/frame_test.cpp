/*
 * Checks the IPC framing over connected pairs of local sockets: which lengths and bodies are
 * refused and with what text, and that written frames read back equal. The helper run drives one
 * coroutine to its end on an io_context and hands back its result. read_after builds on it,
 * feeding raw bytes from a second thread while the manager's reader runs on the calling one.
 */
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "ostrel/ipc/frame.hpp"
#include "support.hpp"

namespace ostrel::ipc {
namespace {

using test::frame;

using Socket = asio::local::stream_protocol::socket;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // The lambda refers to out and task in this frame, which is sound because io.run() below returns
  // only after the coroutine has ended. An exception from the task is rethrown by the completion
  // handler and leaves through io.run().
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // An io_context that ran out of work stays stopped, and a second run() would return at once with
  // out empty; one test calls this helper twice on the same io.
  io.restart();
  io.run();
  return std::move(*out);
}

// Reads one frame on the manager side after `bytes` were written and the writer closed.
Result<IpcServiceEnvelope> read_after(const std::string& bytes, bool close_writer = true) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // Writing needs its own thread: a body larger than the socket's buffer blocks the writer until
  // the reader below takes bytes.
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(b.native_handle(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
    // Ending the stream makes a cut-off frame fail instead of leaving the reader waiting for the
    // rest.
    if (close_writer) ::shutdown(b.native_handle(), SHUT_WR);
  });
  auto r = run(io, ipc_manager_read_frame(a));
  writer.join();
  return r;
}

TEST(IpcFrame, LengthAndEndOfStreamErrors) {
  struct Row {
    std::string bytes;
    std::string error;
  };
  // The length is four bytes, most significant first, read as signed: 80 00 00 00 is negative, and
  // 20 00 00 00 is 536870912, one above the largest length accepted. The eight-byte cut keeps the
  // length and four of the seven body bytes.
  const Row rows[] = {
      {std::string("\x00\x00\x00\x00", 4), "Invalid read IPC message size: 0"},
      {std::string("\x80\x00\x00\x00", 4), "Invalid read IPC message size: -2147483648"},
      {std::string("\xff\xff\xff\xff", 4), "Invalid read IPC message size: -1"},
      {std::string("\x20\x00\x00\x00", 4), "Read IPC Message size too large: 536870912"},
      {std::string("\x7f\xff\xff\xff", 4), "Read IPC Message size too large: 2147483647"},
      {"", "failed to fill whole buffer"},
      {std::string("\x00\x00", 2), "failed to fill whole buffer"},
      {frame("\"Ready\"").substr(0, 8), "failed to fill whole buffer"},
      {frame("\"Ready\"x"), "trailing characters at line 1 column 8"},
      {frame("\"Nope\""), "unknown variant `Nope`, expected one of `Register`, `Ready`, `Payload` at line 1 column 6"},
  };
  for (const auto& r : rows) {
    auto e = read_after(r.bytes);
    ASSERT_FALSE(e) << r.error;
    EXPECT_EQ(e.error().message, r.error);
  }
  // The newline counts towards the length, 8 here, and is accepted as trailing whitespace, unlike
  // the x above.
  auto ready = read_after(frame("\"Ready\"\n"));
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(*ready, IpcServiceEnvelope::ready());
}

TEST(IpcFrame, ClientSideTextsNameTheClient) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ASSERT_EQ(::write(b.native_handle(), "\x00\x00\x00\x00", 4), 4);
  auto e = run(io, ipc_client_read_frame(a));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Invalid read IPC message size (client): 0");
  // The refused zero length consumed only its own four bytes, so the same connection can carry the
  // next length.
  ASSERT_EQ(::write(b.native_handle(), "\x20\x00\x00\x00", 4), 4);
  e = run(io, ipc_client_read_frame(a));
  EXPECT_EQ(e.error().message, "Read IPC Message size too large (client): 536870912");
}

TEST(IpcFrame, TheLargestLengthIsReadWhole) {
#if defined(__SANITIZE_THREAD__)
  // Several copies of 512 MiB cost about 8 GiB under ThreadSanitizer, and a lone reader on one
  // thread has no race to find: the other presets run it.
  GTEST_SKIP() << "too large for ThreadSanitizer";
#endif
  // 536,870,911 body bytes: a JSON string of that length, envelope around it.
  const size_t total = (size_t(1) << 29) - 1;
  // Head and tail take 12 and 2 bytes, which leaves 536,870,897 letters to reach the total.
  const std::string head = R"({"Payload":")";
  const std::string tail = R"("})";
  std::string body = head + std::string(total - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(body.size(), total);
  auto e = read_after(frame(body));
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->value.as_string().size(), total - head.size() - tail.size());
}

TEST(IpcFrame, WrittenFramesReadBackInOrder) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  auto task = [&]() -> asio::awaitable<std::vector<IpcMainEnvelope>> {
    std::vector<IpcMainEnvelope> sent = {IpcMainEnvelope::args(json::Value("x")),
                                         IpcMainEnvelope::payload(json::Value(std::string(70000, 'p'))),
                                         IpcMainEnvelope::exit()};
    std::vector<IpcMainEnvelope> got;
    // Each frame is read before the next is written, because one coroutine does both: a frame too
    // large for the socket's buffer would never finish writing.
    for (const auto& e : sent) {
      auto w = co_await ipc_manager_write_frame(a, e);
      EXPECT_TRUE(w);
      auto r = co_await ipc_client_read_frame(b);
      EXPECT_TRUE(r);
      if (r) got.push_back(std::move(*r));
    }
    EXPECT_EQ(got, sent);
    co_return got;
  };
  auto got = run(io, task());
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace ostrel::ipc
