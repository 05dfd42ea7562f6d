#include <asio/co_spawn.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <set>

#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/ipc/frame.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "support.hpp"

namespace ostrel::ipc {
namespace {

using json::Value;
using test::Child;
using test::frame;

// A manager on a runtime of its own, in a sandboxed runtime folder.
class Manager : public test::TempRuntime {
 protected:
  void SetUp() override {
    TempRuntime::SetUp();
    log::set_max_level(log::Level::Trace);
    auto rt = async::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(rt);
    runtime_ = std::move(*rt);
    auto m = runtime_->block_on(
        ipc_manager_new(runtime_->executor(), runtime_->shutdown_token(), std::nullopt, clock_));
    ASSERT_TRUE(m) << m.error().message;
    manager_.emplace(std::move(*m));
  }
  void TearDown() override {
    channels_.clear();
    runtime_->shutdown(std::chrono::seconds(10));
    TempRuntime::TearDown();
  }

  IpcChannel& register_endpoint() {
    auto c = runtime_->block_on(ipc_manager_register_endpoint(*manager_));
    EXPECT_TRUE(c);
    channels_.push_back(std::make_unique<IpcChannel>(std::move(*c)));
    return *channels_.back();
  }
  // A client joined to `channel`: registered, its Ready received by the owner.
  std::unique_ptr<IpcClient> join(IpcChannel& channel) {
    auto client = ipc_client_create({manager_->address, channel.id}, std::nullopt);
    if (!client) {
      ADD_FAILURE() << client.error().message;
      return nullptr;
    }
    EXPECT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::register_endpoint(channel.id)));
    EXPECT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::ready()));
    EXPECT_EQ(channel.incoming.blocking_recv(), std::optional(IpcServiceEnvelope::ready()));
    return std::move(*client);
  }
  Status send(IpcChannel& c, IpcMainEnvelope e) { return runtime_->block_on(ipc_channel_send(c, std::move(e))); }
  std::string address(uint32_t port) { return ipc_address_to_string({manager_->address, port}); }
  std::string socket_path() { return *ipc_address_to_socket_name(manager_->address); }
  bool logged(log::Level level, const std::string& text) { return capture_.wait_for(level, text); }

  log::Capture capture_;
  // Time-outs and pauses of the manager follow this clock; it moves only when a test moves it.
  async::VirtualClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
  std::optional<IpcManager> manager_;
  std::vector<std::unique_ptr<IpcChannel>> channels_;
};

TEST_F(Manager, ListenerIsPrivateAndIdsStartAtOne) {
  EXPECT_TRUE(capture_.contains(log::Level::Info, "Starting IPC listener on: prod-ostrel_main.sock"));
  EXPECT_TRUE(capture_.contains(log::Level::Info, "Service IPC listener started on: prod-ostrel_main.sock"));
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_ / "ostrel/ipc").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(register_endpoint().id, 1u);
  EXPECT_EQ(register_endpoint().id, 2u);
}

TEST_F(Manager, AStaleSocketFileIsReplaced) {
  // A second manager on the same name (the single-instance lock guarantees the first is gone).
  auto again = runtime_->block_on(ipc_manager_new(runtime_->executor(), runtime_->shutdown_token()));
  ASSERT_TRUE(again) << again.error().message;
  auto client = ipc_client_create({manager_->address, 0}, std::nullopt);
  EXPECT_TRUE(client);
}

// The whole life of a service child: queued envelopes reach it in order after Register, its
// messages come back, it exits, the manager notices and later sends fail.
TEST_F(Manager, ChildProcessRegistersExchangesAndExits) {
  IpcChannel& channel = register_endpoint();
  ASSERT_TRUE(send(channel, IpcMainEnvelope::args(Value("arguments"))));
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(send(channel, IpcMainEnvelope::payload(Value(i))));
  // The queue is full now: a 33rd send waits until the child connects and the queue drains.
  EXPECT_EQ(channel.outgoing.capacity(), 0u);

  Child child = Child::start({"service", address(channel.id)});
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(send(channel, IpcMainEnvelope::payload(Value("last"))));

  auto next = [&] { return channel.incoming.blocking_recv(); };
  auto ready = next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, IpcServiceEnvelope::ready());
  json::Object args;
  args.insert("args", Value("arguments"));
  EXPECT_EQ(*next(), IpcServiceEnvelope::payload(Value(std::move(args))));
  for (int i = 0; i < 31; ++i) EXPECT_EQ(*next(), IpcServiceEnvelope::payload(Value(i)));
  EXPECT_EQ(*next(), IpcServiceEnvelope::payload(Value("last")));
  EXPECT_TRUE(capture_.contains(log::Level::Debug, "Service connected with IPC channel ID 1"));

  ASSERT_TRUE(send(channel, IpcMainEnvelope::exit()));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(logged(log::Level::Debug, "Failed to read incoming IPC message, service is probably closed. Terminating: "));
  EXPECT_TRUE(logged(log::Level::Info, "IPC connection closed for channel 1"));
  auto late = send(channel, IpcMainEnvelope::payload(Value(1)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Failed to send IPC message: channel closed");
  // The connection has ended: the owner's queue is closed.
  EXPECT_TRUE(channel.incoming.try_recv().error().is_closed());
}

TEST_F(Manager, FirstFrameMustBeRegister) {
  auto client = ipc_client_create({manager_->address, 0}, std::nullopt);
  ASSERT_TRUE(client);
  ASSERT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::ready()));
  EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: Expected a connect message, got Ready"));
  // The manager closed that connection: the client's incoming queue ends.
  EXPECT_FALSE((*client)->incoming->blocking_recv());

  auto second = ipc_client_create({manager_->address, 0}, std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_TRUE(ipc_client_blocking_send(**second, IpcServiceEnvelope::payload(Value(1))));
  EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: Expected a connect message, got Payload"));
}

TEST_F(Manager, AnIdIsJoinedOnceAndUnknownIdsAreRefused) {
  IpcChannel& channel = register_endpoint();
  auto first = join(channel);
  ASSERT_TRUE(first);

  auto second = ipc_client_create({manager_->address, channel.id}, std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_TRUE(ipc_client_blocking_send(**second, IpcServiceEnvelope::register_endpoint(channel.id)));
  EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: IPC channel with ID 1 does not exist"));
  EXPECT_FALSE((*second)->incoming->blocking_recv());

  auto stranger = ipc_client_create({manager_->address, 99}, std::nullopt);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(ipc_client_blocking_send(**stranger, IpcServiceEnvelope::register_endpoint(99)));
  EXPECT_TRUE(logged(log::Level::Error, "IPC channel with ID 99 does not exist"));

  // The joined child is unaffected.
  ASSERT_TRUE(send(channel, IpcMainEnvelope::payload(Value("still here"))));
  EXPECT_EQ(*first->incoming->blocking_recv(), IpcMainEnvelope::payload(Value("still here")));
}

TEST_F(Manager, OwnerDroppingItsChannel) {
  IpcChannel& channel = register_endpoint();
  auto client = join(channel);
  ASSERT_TRUE(client);
  channels_.clear();  // drops both ends
  ASSERT_TRUE(ipc_client_blocking_send(*client, IpcServiceEnvelope::payload(Value(1))));
  EXPECT_TRUE(logged(log::Level::Error, "Failed to send IPC message from service: channel closed"));
  // Both halves are gone: the child sees the pipe end.
  EXPECT_FALSE(client->incoming->blocking_recv());
}

TEST_F(Manager, ExternalClientMessagesReachEverySubscriber) {
  auto a = runtime_->block_on(ipc_manager_subscribe_external(*manager_));
  auto b = runtime_->block_on(ipc_manager_subscribe_external(*manager_));
  Child child = Child::start({"external", address(0)});
  ASSERT_GT(child.pid, 0);
  for (auto* rx : {&a, &b}) {
    auto first = rx->blocking_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, IpcExternalMessage::open_project("/p/a.otproj"));
    auto second = rx->blocking_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(**second, IpcExternalMessage::open_deep_link("ostrel://x?a=1"));
    EXPECT_TRUE(rx->try_recv().error().is_empty());
  }
  EXPECT_TRUE(capture_.contains(log::Level::Debug, "External client connected"));
  EXPECT_TRUE(capture_.contains(
      log::Level::Error,
      "Failed to parse external message: unknown variant `Bogus`, expected `RequestOpenProject` or `RequestOpenDeepLink`"));
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(Manager, ExternalClientWithoutSubscriber) {
  auto client = ipc_client_create_send_only({manager_->address, 0});
  ASSERT_TRUE(client);
  ASSERT_TRUE(ipc_client_blocking_send(**client, IpcServiceEnvelope::register_endpoint(0)));
  ASSERT_TRUE(ipc_client_blocking_send(
      **client, IpcServiceEnvelope::payload(ipc_external_message_to_tree(IpcExternalMessage::open_project("/x")))));
  EXPECT_TRUE(logged(log::Level::Error, "Failed to send IPC message from external client: channel closed"));
}

// Connects with a plain socket and writes raw bytes.
int raw_connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  return fd;
}

TEST_F(Manager, BadFrameLengthsEndOnlyThatConnection) {
  for (std::string bytes : {std::string("\0\0\0\0", 4), std::string("\x20\0\0\0", 4)}) {
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), 4), 4);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 0);  // closed by the manager
    ::close(fd);
  }
  EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: Invalid read IPC message size: 0"));
  EXPECT_TRUE(
      logged(log::Level::Error, "There was an error with an IPC connection: Read IPC Message size too large: 536870912"));
  // The listener goes on serving.
  IpcChannel& channel = register_endpoint();
  auto client = join(channel);
  ASSERT_TRUE(client);
}

TEST_F(Manager, PeersOfAnotherUserAreRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the helper under another uid";
  IpcChannel& channel = register_endpoint();
  Child child = Child::start({"other-uid", socket_path(), "65534"});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.wait(), 0);  // connected, then closed without an answer
  EXPECT_TRUE(logged(log::Level::Error,
                     "There was an error with an incoming IPC connection: peer uid 65534 is not the current user"));
  // Its Register never reached the registry: the endpoint can still be joined.
  auto client = join(channel);
  ASSERT_TRUE(client);
}

// A frame header that announces `length` body bytes.
std::string announce(uint32_t length) {
  return std::string{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

bool write_all(int fd, std::string_view bytes) { return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }

// True when the manager closed the connection (end of stream, nothing sent).
bool closed_by_peer(int fd) {
  char c;
  return ::read(fd, &c, 1) == 0;
}

TEST_F(Manager, TheFirstFrameIsShortAndPrompt) {
  // Above the first-frame limit: refused at once, before any body byte.
  for (uint32_t length : {uint32_t(kMaxFirstFrameLength), uint32_t(kMaxFrameLength - 1)}) {
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, announce(length)));
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
    EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: Read IPC Message size above the "
                                          "limit of 65536: " + std::to_string(length)));
  }
  // Silent, or stalled inside its first frame: closed once the time-out passes.
  int silent = raw_connect(socket_path());
  int stalled = raw_connect(socket_path());
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_TRUE(write_all(stalled, frame(R"({"Register":1})").substr(0, 9)));
  ASSERT_TRUE(capture_.wait_for(log::Level::Trace, "Waiting for the connect message of a new IPC connection", 4));
  clock_.advance(kFirstFrameTimeout - std::chrono::milliseconds(1));
  // A client that registers in time is served while the others wait.
  IpcChannel& channel = register_endpoint();
  auto client = join(channel);
  ASSERT_TRUE(client);
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(closed_by_peer(silent));
  EXPECT_TRUE(closed_by_peer(stalled));
  EXPECT_TRUE(logged(log::Level::Error, "There was an error with an IPC connection: No connect message within 10 s"));
  EXPECT_EQ(capture_.count(log::Level::Error, "No connect message within 10 s"), 2u);
  ::close(silent);
  ::close(stalled);
  // The registered client was joined before the time-out and stays.
  ASSERT_TRUE(send(channel, IpcMainEnvelope::payload(Value("still here"))));
  EXPECT_EQ(*client->incoming->blocking_recv(), IpcMainEnvelope::payload(Value("still here")));
}

// Three registered services announce the largest frame and send a few bytes of it: the manager
// holds what arrived, not what was announced (3 x 512 MiB before).
TEST_F(Manager, AnAnnouncedFrameCostsOnlyWhatArrived) {
  std::vector<int> peers;
  test::PeakMemory memory;
  ASSERT_TRUE(memory.reset());
  for (int i = 0; i < 3; ++i) {
    IpcChannel& channel = register_endpoint();
    int fd = raw_connect(socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, frame(R"({"Register":)" + std::to_string(channel.id) + "}") +
                                  announce(uint32_t(kMaxFrameLength - 1)) + std::string(100000, 'x')));
    peers.push_back(fd);
  }
  ASSERT_TRUE(logged(log::Level::Debug, "Service connected with IPC channel ID 3"));
  for (int fd : peers) ::shutdown(fd, SHUT_WR);
  ASSERT_TRUE(capture_.wait_for(log::Level::Debug, "service is probably closed. Terminating: failed to fill whole buffer", 3));
  EXPECT_LT(memory.growth(), 64u * 1024) << "KiB";
  for (int fd : peers) ::close(fd);
}

// True once `fd` has bytes to read (or its end), within a generous guard.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// Reads what `fd` still holds up to its end: true when the manager closed the connection.
bool drained_to_its_end(int fd) {
  char buffer[65536];
  for (;;) {
    if (!readable(fd)) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A registered connection ends one way, whatever ends it and wherever its writer stands: the
// owner's queue closed (later sends fail), the socket closed and one closed line. Each row sets up
// its order explicitly:
// - during a write: the frames are far larger than the socket's buffer and the peer reads nothing,
//   so once the peer sees the first bytes the writer is held in a write that never ends;
// - waiting for an envelope: nothing is queued, so the writer cannot have taken one;
// - before the peer is known: an endpoint kept for a child whose process is never named, so the
//   connection waits before its writer starts, with the queue full.
TEST_F(Manager, AConnectionEndsOneWayWhereverItsWriterStands) {
  enum class End { Peer, Stop };
  enum class Writer { Writing, Waiting, NotStarted };
  struct Row {
    const char* rule;
    End end;
    Writer writer;
  };
  const Row rows[] = {
      {"the peer's end during a write", End::Peer, Writer::Writing},
      {"the stop during a write", End::Stop, Writer::Writing},
      {"the stop while the writer waits for an envelope", End::Stop, Writer::Waiting},
      {"the stop before the writer has started, envelopes queued", End::Stop, Writer::NotStarted},
  };
  int made = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    capture_.clear();
    async::CancellationToken stop;
    std::optional<IpcManager> own;
    IpcManager* manager = &*manager_;
    if (row.end == End::Stop) {
      const std::filesystem::path path = root_ / ("own-" + std::to_string(++made) + ".sock");
      auto started = runtime_->block_on(ipc_manager_new(runtime_->executor(), stop, IpcAddressKind::file(path.string()), clock_));
      ASSERT_TRUE(started) << started.error().message;
      own.emplace(std::move(*started));
      manager = &*own;
    }
    const bool for_child = row.writer == Writer::NotStarted;
    auto channel = runtime_->block_on(ipc_manager_register_endpoint(*manager, for_child));
    ASSERT_TRUE(channel);
    const std::string id = std::to_string(channel->id);
    // Frames far larger than the socket's buffer, until the endpoint's queue is full.
    const auto fill = [&] {
      const Value big(std::string(256 * 1024, 'x'));
      size_t queued = 0;
      for (;;) {
        auto sent = channel->outgoing.try_send(IpcMainEnvelope::payload(big));
        if (!sent) {
          EXPECT_TRUE(sent.error().is_full());
          return queued;
        }
        ++queued;
      }
    };
    if (row.writer == Writer::NotStarted) {
      EXPECT_EQ(fill(), kEndpointQueueCapacity);
    }
    int fd = raw_connect(*ipc_address_to_socket_name(manager->address));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, frame(R"({"Register":)" + id + "}")));
    ASSERT_TRUE(logged(log::Level::Debug, "Service connected with IPC channel ID " + id));
    if (row.writer == Writer::Writing) {
      EXPECT_GE(fill(), kEndpointQueueCapacity - 1);
      ASSERT_TRUE(readable(fd)) << "the writer began its first frame";
    }
    if (row.end == End::Stop) {
      stop.cancel();
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    ASSERT_TRUE(logged(log::Level::Info, "IPC connection closed for channel " + id));
    EXPECT_TRUE(drained_to_its_end(fd)) << "the socket is closed";
    auto late = runtime_->block_on(ipc_channel_send(*channel, IpcMainEnvelope::exit()));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "Failed to send IPC message: channel closed");
    EXPECT_EQ(channel->incoming.blocking_recv(), std::nullopt) << "the owner's incoming queue is closed";
    EXPECT_EQ(capture_.count(log::Level::Info, "IPC connection closed for channel " + id), 1u);
    ::close(fd);
  }
}

TEST(ReportLimiter, OneReportPerIntervalWithTheCountLeftOut) {
  using std::chrono::milliseconds;
  struct Row {
    milliseconds at;
    std::optional<uint64_t> admitted;
  };
  const Row rows[] = {
      {milliseconds(0), 0},       {milliseconds(1), std::nullopt}, {milliseconds(9999), std::nullopt},
      {milliseconds(10000), 2},   {milliseconds(10001), std::nullopt}, {milliseconds(30000), 1},
      {milliseconds(30000), std::nullopt}, {milliseconds(40000), 1},
  };
  ReportLimiter limiter(std::chrono::seconds(10));
  const async::TimePoint start{};
  for (const auto& row : rows) EXPECT_EQ(limiter.admit(start + row.at), row.admitted) << row.at.count();
}

// The open descriptors of this process.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(d);
  return fds;
}

// Lowers the soft descriptor limit of this process; the limit comes back on destruction.
class DescriptorLimit {
 public:
  DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~DescriptorLimit() { restore(); }
  // Leaves exactly `free` descriptors that can still be opened.
  bool leave_free(int free) {
    const std::set<int> used = open_descriptors();
    int limit = 0;
    for (int left = free; left > 0; ++limit)
      if (!used.contains(limit)) --left;
    rlimit lowered = saved_;
    lowered.rlim_cur = rlim_t(limit);
    return ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// The process runs out of descriptors while clients queue: the listener logs the failure,
// waits on its clock instead of retrying at once, and serves every queued client once
// descriptors are back.
TEST_F(Manager, RunningOutOfDescriptorsPausesTheListener) {
  constexpr int kClients = 40;
  // A first client warms the paths up while descriptors are plenty.
  IpcChannel& channel = register_endpoint();
  auto first = join(channel);
  ASSERT_TRUE(first);

  // 64 descriptors left: 40 client ends, so the manager runs out after accepting 24.
  const std::string path = socket_path();
  std::vector<int> clients;
  DescriptorLimit limit;
  ASSERT_TRUE(limit.leave_free(64));
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    clients.push_back(fd);
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  for (int fd : clients) {
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(write_all(fd, frame(R"({"Register":0})")));
  }
  const std::string failure = "There was an error with an incoming IPC connection: Too many open files";
  ASSERT_TRUE(logged(log::Level::Error, failure));
  const size_t accepted = capture_.count(log::Level::Debug, "External client connected");
  // Only the clock ends the pause. The two descriptors the listener kept in reserve were given
  // back at the failure: the next round takes two more clients, then runs out again.
  clock_.advance(kAcceptPause);
  ASSERT_TRUE(capture_.wait_for(log::Level::Debug, "External client connected", accepted + 2));
  limit.restore();
  clock_.advance(kAcceptPause);
  ASSERT_TRUE(capture_.wait_for(log::Level::Debug, "External client connected", kClients + 0u));

  // Out again, a log interval later: one more line, which counts the failures held back since
  // the first. At most one was (the round after the reserve): the listener never spun.
  int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);
  clock_.advance(kAcceptErrorLogInterval);
  ASSERT_TRUE(limit.leave_free(0));
  ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(capture_.wait_for(log::Level::Error, failure, 2));
  limit.restore();
  std::vector<std::string> lines;
  for (const auto& r : capture_.records())
    if (r.message.starts_with(failure)) lines.push_back(r.message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], failure);
  EXPECT_TRUE(lines[1] == failure || lines[1] == failure + " (1 more not logged)") << lines[1];
  clock_.advance(kAcceptPause);
  ASSERT_TRUE(write_all(late, frame(R"({"Register":0})")));
  ASSERT_TRUE(capture_.wait_for(log::Level::Debug, "External client connected", kClients + 1u));
  ::close(late);
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace ostrel::ipc
