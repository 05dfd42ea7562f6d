#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <thread>

#include "ostrel/ipc/client.hpp"
#include "ostrel/log/log.hpp"
#include "support.hpp"

namespace ostrel::ipc {
namespace {

using json::Value;
using test::frame;

// A bare listening socket standing in for the main process.
class Client : public test::TempRuntime {
 protected:
  void SetUp() override {
    TempRuntime::SetUp();
    log::set_max_level(log::Level::Trace);
    path_ = *ipc_address_to_socket_name(kind_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
  }
  void TearDown() override {
    ::close(listener_);
    TempRuntime::TearDown();
  }
  int accept() { return ::accept(listener_, nullptr, nullptr); }
  // Reads exactly n bytes.
  static std::string read_n(int fd, size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd, out.data() + done, n - done);
      if (r <= 0) break;
      done += size_t(r);
    }
    out.resize(done);
    return out;
  }

  IpcAddressKind kind_ = IpcAddressKind::name("test.sock");
  std::string path_;
  int listener_ = -1;
  log::Capture capture_;
};

TEST_F(Client, NoListenerFailsWithTheConnectionError) {
  IpcAddress nowhere{IpcAddressKind::name("absent.sock"), 1};
  auto full = ipc_client_create(nowhere, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Failed to connect to IPC: No such file or directory");
  EXPECT_TRUE(capture_.contains(log::Level::Error, "Failed to connect to IPC: No such file or directory"));
  auto send_only = ipc_client_create_send_only(nowhere);
  ASSERT_FALSE(send_only);
  EXPECT_EQ(send_only.error().message, "Failed to connect to IPC: No such file or directory");
  EXPECT_TRUE(capture_.contains(log::Level::Error, "Failed to connect to IPC (send only): No such file or directory"));
  // An address that gives no socket name: the thread ends before connecting.
  auto unnamed = ipc_client_create({IpcAddressKind::file("relative"), 1}, std::nullopt);
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "IPC client terminated");
}

TEST_F(Client, EnvelopesFlowBothWaysThenTheMainSideCloses) {
  auto client = ipc_client_create({kind_, 3}, std::nullopt);
  ASSERT_TRUE(client);
  int peer = accept();
  ASSERT_GE(peer, 0);
  // Nothing is written until the owner sends.
  ASSERT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::register_endpoint(3)));
  ASSERT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::ready()));
  EXPECT_EQ(read_n(peer, 18), frame(R"({"Register":3})"));
  EXPECT_EQ(read_n(peer, 11), frame(R"("Ready")"));

  std::string out = frame(R"({"Args":{"a":1}})") + frame(R"({"Payload":[1]})") + frame(R"("Exit")");
  ASSERT_EQ(::write(peer, out.data(), out.size()), ssize_t(out.size()));
  ::close(peer);
  auto& in = *(*client)->incoming;
  EXPECT_EQ(in.blocking_recv()->kind, IpcMainEnvelope::Kind::Args);
  EXPECT_EQ(*in.blocking_recv(), IpcMainEnvelope::payload(Value(json::Array{Value(1)})));
  EXPECT_EQ(*in.blocking_recv(), IpcMainEnvelope::exit());
  EXPECT_FALSE(in.blocking_recv());  // end of queue after everything that arrived
  // The main side said Exit before it closed: the end of the stream is the expected one.
  EXPECT_TRUE(capture_.contains(log::Level::Debug, "IPC connection ended after the exit message: failed to fill whole buffer"));
  EXPECT_FALSE(capture_.contains(log::Level::Error, "Failed to read IPC message"));

  // The write loop fails on the next envelope and closes the queue.
  ASSERT_TRUE(*service_ipc_try_send(**client, IpcServiceEnvelope::ready()));
  ASSERT_TRUE(capture_.wait_for(log::Level::Error, "Failed to send IPC message: "));
  auto tried = service_ipc_try_send(**client, IpcServiceEnvelope::ready());
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().message, "Service IPC channel closed");
  auto sent = ipc_client_blocking_send(**client, IpcServiceEnvelope::ready());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "channel closed");
}

// The main side closes its end of the connection after what it wrote; it leaves the child's
// Register unread (its close then resets the connection) or reads it first (the stream just
// ends). Only an end that no Exit came before is an error: after Exit the main process may go
// at any time, its own end included, and whatever it wrote after Exit is not handed on.
TEST_F(Client, TheConnectionsEndIsAnErrorUnlessExitCameBefore) {
  struct Row {
    const char* name;
    std::string written;
    bool unread;  // the Register is left unread, so that the close resets the connection
    std::vector<IpcMainEnvelope::Kind> handed_on;
    log::Level level;
    const char* line;
  };
  const Row rows[] = {
      {"Exit, then the end of the stream", frame(R"("Exit")"), false, {IpcMainEnvelope::Kind::Exit}, log::Level::Debug,
       "IPC connection ended after the exit message: failed to fill whole buffer"},
      {"Exit, then a reset", frame(R"("Exit")"), true, {IpcMainEnvelope::Kind::Exit}, log::Level::Debug,
       "IPC connection ended after the exit message: Connection reset by peer"},
      {"a payload after Exit", frame(R"("Exit")") + frame(R"({"Payload":[1]})"), true, {IpcMainEnvelope::Kind::Exit},
       log::Level::Debug, "IPC connection ended after the exit message: Connection reset by peer"},
      {"a payload, then the end of the stream", frame(R"({"Payload":[1]})"), false,
       {IpcMainEnvelope::Kind::Payload}, log::Level::Error, "Failed to read IPC message: failed to fill whole buffer"},
      {"a payload, then a reset", frame(R"({"Payload":[1]})"), true, {IpcMainEnvelope::Kind::Payload},
       log::Level::Error, "Failed to read IPC message: Connection reset by peer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture capture;
    auto client = ipc_client_create({kind_, 2}, std::nullopt);
    ASSERT_TRUE(client);
    int peer = accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::register_endpoint(2)));
    if (row.unread) {
      // Waits until the whole Register has arrived, and leaves it there. The client writes a
      // frame's length and its body apiece: a close after the length alone would fail the
      // client's write of the body (a broken pipe) rather than leave its frame unread.
      const std::string registered = frame(R"({"Register":2})");
      std::string seen(registered.size(), '\0');
      for (;;) {
        const ssize_t n = ::recv(peer, seen.data(), seen.size(), MSG_PEEK);
        ASSERT_GT(n, 0);
        if (size_t(n) == seen.size()) break;
        std::this_thread::yield();
      }
      ASSERT_EQ(seen, registered);
    } else {
      ASSERT_EQ(read_n(peer, 18), frame(R"({"Register":2})"));
    }
    ASSERT_EQ(::write(peer, row.written.data(), row.written.size()), ssize_t(row.written.size()));
    ::close(peer);
    auto& in = *(*client)->incoming;
    std::vector<IpcMainEnvelope::Kind> handed_on;
    while (auto envelope = in.blocking_recv()) handed_on.push_back(envelope->kind);
    EXPECT_EQ(handed_on, row.handed_on);
    // The read loop logs before it leaves, and so before the queue ends.
    EXPECT_TRUE(capture.contains(row.level, row.line));
    if (row.level != log::Level::Error) {
      std::string errors;
      for (const auto& record : capture.records())
        if (record.level == log::Level::Error) errors += record.message + "\n";
      EXPECT_EQ(capture.count(log::Level::Error, ""), 0u) << errors;
    }
  }
}

TEST_F(Client, BadLengthFromTheMainSideEndsTheIncomingQueue) {
  auto client = ipc_client_create({kind_, 1}, std::nullopt);
  ASSERT_TRUE(client);
  int peer = accept();
  ASSERT_EQ(::write(peer, "\x20\0\0\0", 4), 4);
  EXPECT_FALSE((*client)->incoming->blocking_recv());
  EXPECT_TRUE(capture_.contains(log::Level::Error,
                                "Failed to read IPC message: Read IPC Message size too large (client): 536870912"));
  ::close(peer);
}

TEST_F(Client, AFullQueueRefusesTrySendAndHoldsBackSend) {
  auto client = ipc_client_create_send_only({kind_, 0});
  ASSERT_TRUE(client);
  int peer = accept();
  // A body larger than the socket buffer: the write loop takes it and blocks while the peer
  // reads nothing, so from then on every envelope stays queued.
  const std::string big(4 << 20, 'b');
  ASSERT_TRUE(*service_ipc_try_send(**client, IpcServiceEnvelope::payload(Value(big))));
  // Its length arriving shows that the write loop has taken it from the queue.
  EXPECT_EQ(read_n(peer, 4).size(), 4u);
  ASSERT_EQ((*client)->outgoing.capacity(), kClientQueueCapacity);
  for (size_t i = 0; i < kClientQueueCapacity; ++i) {
    ASSERT_TRUE(*service_ipc_try_send(**client, IpcServiceEnvelope::ready())) << i;
  }
  auto refused = service_ipc_try_send(**client, IpcServiceEnvelope::ready());
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // A waiting send returns once the write loop takes an envelope again: drain the pipe.
  std::thread drain([&] {
    char buf[65536];
    while (::read(peer, buf, sizeof buf) > 0) {
    }
  });
  EXPECT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::ready()));
  client->reset();
  drain.join();
  ::close(peer);
}

TEST_F(Client, DestroyingTheClientEndsItsThread) {
  auto client = ipc_client_create_send_only({kind_, 0});
  ASSERT_TRUE(client);
  int peer = accept();
  EXPECT_TRUE(*service_ipc_try_send(**client, IpcServiceEnvelope::register_endpoint(0)));
  EXPECT_EQ(read_n(peer, 18), frame(R"({"Register":0})"));
  client->reset();
  // The thread shuts its runtime down at once, which closes the socket.
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);
  ::close(peer);
}

TEST_F(Client, TheGracePeriodLetsTheLoopsSeeTermination) {
  auto client = ipc_client_create({kind_, 1}, std::chrono::milliseconds(100));
  ASSERT_TRUE(client);
  int peer = accept();
  client->reset();
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);
  EXPECT_TRUE(capture_.contains(log::Level::Trace, "Waiting for graceful termination period"));
  // The read loop races only termination, so it always logs the termination line.
  EXPECT_TRUE(capture_.contains(log::Level::Trace, "IPC client termination requested"));
  ::close(peer);
}

}  // namespace
}  // namespace ostrel::ipc
