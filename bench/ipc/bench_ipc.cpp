// Framed messages over a Unix domain socket (round trip and one-way throughput, small, 64 KiB and
// 8 MiB bodies, raw frames and through the manager and client; a body allocated whole against
// one grown as it arrives), and a 1920x1080 NV12 frame handed through the shared pool against a
// plain memcpy of the same frame.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/client.hpp"
#include "ostrel/ipc/frame.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace {

using namespace ostrel;
using Socket = asio::local::stream_protocol::socket;
using json::Value;

Value body_of(size_t bytes) { return Value(std::string(bytes, 'x')); }

// An echo peer on its own thread: every service envelope comes back as a main payload.
struct EchoPeer {
  asio::io_context io;
  Socket near{io}, far{io};
  std::thread thread;

  EchoPeer() {
    asio::local::connect_pair(near, far);
    asio::co_spawn(io, echo(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EchoPeer() {
    io.stop();
    thread.join();
  }
  asio::awaitable<void> echo() {
    for (;;) {
      auto in = co_await ipc::ipc_manager_read_frame(far);
      if (!in) co_return;
      auto out = co_await ipc::ipc_manager_write_frame(far, ipc::IpcMainEnvelope::payload(std::move(in->value)));
      if (!out) co_return;
    }
  }
};

void BM_FrameRoundTrip(benchmark::State& state) {
  EchoPeer peer;
  asio::io_context io;
  Socket near(io, asio::local::stream_protocol(), peer.near.release());
  const auto envelope = ipc::IpcServiceEnvelope::payload(body_of(size_t(state.range(0))));
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto w = co_await ipc::ipc_client_write_frame(near, envelope);
      auto r = co_await ipc::ipc_client_read_frame(near);
      if (!w || !r) state.SkipWithError("frame failed");
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_FrameRoundTrip)->Arg(16)->Arg(64 * 1024)->UseRealTime();

// One-way: a writer streams frames, the reader on another thread decodes them.
void BM_FrameThroughput(benchmark::State& state) {
  asio::io_context reader_io, writer_io;
  Socket a(writer_io), b(reader_io);
  asio::local::connect_pair(a, b);
  const auto envelope = ipc::IpcServiceEnvelope::payload(body_of(size_t(state.range(0))));
  std::atomic<int64_t> read{0};
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await ipc::ipc_manager_read_frame(b);
      if (!r) co_return;
      read.fetch_add(1, std::memory_order_relaxed);
    }
  };
  asio::co_spawn(reader_io, reader(), asio::detached);
  std::thread t([&] { reader_io.run(); });
  int64_t written = 0;
  auto writer = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto w = co_await ipc::ipc_client_write_frame(a, envelope);
      if (!w) state.SkipWithError("write failed");
      ++written;
    }
  };
  asio::co_spawn(writer_io, writer(), asio::detached);
  writer_io.run();
  while (read.load() < written) std::this_thread::yield();
  ::shutdown(a.native_handle(), SHUT_RDWR);
  t.join();
  state.SetBytesProcessed(written * state.range(0));
  state.SetItemsProcessed(written);
}
BENCHMARK(BM_FrameThroughput)->Arg(16)->Arg(64 * 1024)->Arg(8 << 20)->UseRealTime();

// The body of a frame read off a socket whose writer keeps sending: allocated whole when the
// header arrives (the former way, kept here for comparison) or grown as its bytes arrive (the
// reader's way). Only the body is read: no JSON.
asio::awaitable<std::string> read_body_whole(Socket& s) {
  std::array<unsigned char, 4> length{};
  co_await asio::async_read(s, asio::buffer(length), asio::use_awaitable);
  const size_t n = (size_t(length[0]) << 24) | (size_t(length[1]) << 16) | (size_t(length[2]) << 8) | length[3];
  std::string body(n, '\0');
  co_await asio::async_read(s, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

template <bool Chunked>
void BM_BodyRead(benchmark::State& state) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  const uint32_t n = uint32_t(state.range(0));
  std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  frame += std::string(n, 'x');
  const int fd = a.native_handle();
  std::thread writer([&] {
    for (;;) {
      for (size_t done = 0; done < frame.size();) {
        ssize_t w = ::write(fd, frame.data() + done, frame.size() - done);
        if (w <= 0) return;
        done += size_t(w);
      }
    }
  });
  auto loop = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      if constexpr (Chunked) {
        auto body = co_await ipc::detail::read_body(b, ipc::FrameSide::Manager, ipc::kMaxFrameLength);
        if (!body || body->size() != n) state.SkipWithError("read failed");
      } else {
        auto body = co_await read_body_whole(b);
        if (body.size() != n) state.SkipWithError("read failed");
      }
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  io.run();
  ::shutdown(b.native_handle(), SHUT_RDWR);
  writer.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_BodyRead, false)->Name("BM_BodyReadWhole")->Arg(64 * 1024)->Arg(8 << 20)->UseRealTime();
BENCHMARK_TEMPLATE(BM_BodyRead, true)->Name("BM_BodyReadChunked")->Arg(64 * 1024)->Arg(8 << 20)->UseRealTime();

// Through the whole stack: owner channel -> manager -> socket -> client thread -> echo -> back.
void BM_ManagerClientRoundTrip(benchmark::State& state) {
  auto runtime = std::move(*async::Runtime::create({.worker_threads = 2}));
  auto manager = runtime->block_on(ipc::ipc_manager_new(runtime->executor(), runtime->shutdown_token(),
                                                        ipc::IpcAddressKind::name("bench.sock")));
  if (!manager) {
    state.SkipWithError(manager.error().message.c_str());
    return;
  }
  auto channel = std::move(*runtime->block_on(ipc::ipc_manager_register_endpoint(*manager)));
  auto client = std::move(*ipc::ipc_client_create({manager->address, channel.id}, std::nullopt));
  (void)ipc::ipc_client_blocking_send(*client, ipc::IpcServiceEnvelope::register_endpoint(channel.id));
  std::thread echo([&] {
    while (auto e = client->incoming->blocking_recv()) {
      if (e->kind == ipc::IpcMainEnvelope::Kind::Exit) break;
      (void)ipc::ipc_client_blocking_send(*client, ipc::IpcServiceEnvelope::payload(std::move(e->value)));
    }
  });
  const Value body = body_of(size_t(state.range(0)));
  for (auto _ : state) {
    (void)channel.outgoing.blocking_send(ipc::IpcMainEnvelope::payload(body));
    if (!channel.incoming.blocking_recv()) state.SkipWithError("echo failed");
  }
  (void)channel.outgoing.blocking_send(ipc::IpcMainEnvelope::exit());
  echo.join();
  client.reset();
  runtime->shutdown(std::chrono::seconds(5));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_ManagerClientRoundTrip)->Arg(16)->Arg(64 * 1024)->UseRealTime();

constexpr size_t kNv12 = 1920 * 1080 * 3 / 2;

std::vector<uint8_t> source_frame() {
  std::vector<uint8_t> frame(kNv12);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 31);
  return frame;
}

void BM_Nv12Memcpy(benchmark::State& state) {
  auto src = source_frame();
  std::vector<uint8_t> dst(kNv12);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kNv12);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNv12));
}
BENCHMARK(BM_Nv12Memcpy);

// A frame written into a pool buffer, resolved by a consumer from its reference, and both given
// up: the per-frame cost of the hand-over, the one copy into shared memory included.
void BM_Nv12SharedPoolHandoff(benchmark::State& state) {
  auto src = source_frame();
  shared_pool::SharedPoolConfig config;
  config.scope = "bench-" + std::to_string(::getpid());
  config.reuse_delay_ms = 0;
  auto producer = shared_pool::shared_pool_producer_new(config);
  auto consumer = shared_pool::shared_pool_consumer_new();
  for (auto _ : state) {
    auto buffer = shared_pool::shared_pool_allocate(producer, kNv12);
    if (!buffer) {
      state.SkipWithError(buffer.error().message.c_str());
      break;
    }
    std::memcpy(buffer->data_mut().data(), src.data(), kNv12);
    const shared_pool::SharedBufferRef ref = buffer->ref();
    { shared_pool::SharedBuffer given_up = std::move(*buffer); }
    auto view = shared_pool::shared_pool_consumer_open(consumer, ref);
    if (!view || !*view) {
      state.SkipWithError("no view");
      break;
    }
    benchmark::DoNotOptimize((*view)->data().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kNv12));
  state.counters["slots"] = double(producer->slot_count(kNv12));
}
BENCHMARK(BM_Nv12SharedPoolHandoff);

}  // namespace

int main(int argc, char** argv) {
  // Private folders for the sockets and the lock files of this run.
  char tmpl[] = "/tmp/ostrel-bench-ipc-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", tmpl, 1);
  ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
  ::signal(SIGPIPE, SIG_IGN);
  log::set_max_level(log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(tmpl);
  return 0;
}
