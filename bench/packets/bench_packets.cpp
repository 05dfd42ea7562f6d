// One 1920x1080 NV12 frame from a producer to a consumer as a shared packet: the packet written
// as a value tree and printed, framed over a Unix socket, read back as a tree and a packet, and
// the pool slot opened by the receiver (planes locked, one byte touched); against a plain memcpy
// of the same frame.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/service/packets.hpp"

namespace {

using namespace ostrel;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kLuma = size_t(kWidth) * kHeight, kFrame = kLuma * 3 / 2;

struct Pool {
  Pool() {
    char tmpl[] = "/tmp/ostrel-bench-packets-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    shared_pool::SharedPoolConfig config;
    config.scope = "benchpackets-" + std::to_string(::getpid());
    producer = shared_pool::shared_pool_producer_new(config);
  }
  ~Pool() {
    producer.reset();
    std::filesystem::remove_all(root);
  }
  std::string root;
  std::shared_ptr<shared_pool::SharedPoolProducer> producer;
};

void BM_SharedPacketProducerToConsumer(benchmark::State& state) {
  Pool pool;
  auto buffer = shared_pool::shared_pool_allocate(pool.producer, kFrame);
  if (!buffer) {
    state.SkipWithError(buffer.error().message.c_str());
    return;
  }
  std::memset(buffer->data_mut().data(), 0x42, kFrame);
  sample::VideoSamplePacket packet;
  packet.width = kWidth;
  packet.height = kHeight;
  packet.time = time::Time{1, 30};
  packet.data = sample::VideoSamplePacketShared{
      buffer->ref(), sample::VideoPixelFormat::NV12,
      {{0, uint32_t(kLuma), kWidth}, {uint32_t(kLuma), uint32_t(kLuma / 2), kWidth}}};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  service::VideoPacketReceiver receiver(shared_pool::shared_pool_consumer_new());
  std::string received;
  for (auto _ : state) {
    // Producer: the packet as the payload of a message, printed, one length-prefixed frame.
    const std::string text = json::print(json::to_tree(packet));
    const uint32_t len = uint32_t(text.size());
    if (::write(fds[0], &len, 4) != 4 || ::write(fds[0], text.data(), len) != ssize_t(len)) {
      state.SkipWithError("write failed");
      break;
    }
    // Consumer: the frame read, parsed, read as a packet, the slot opened.
    uint32_t n = 0;
    if (::read(fds[1], &n, 4) != 4) break;
    received.resize(n);
    if (::read(fds[1], received.data(), n) != ssize_t(n)) break;
    auto tree = json::parse(received);
    auto back = json::from_tree<sample::VideoSamplePacket>(std::move(*tree));
    auto frame = receiver.receive(std::move(*back));
    if (!frame) {
      state.SkipWithError(frame.error().message.c_str());
      break;
    }
    const auto lock = (*frame)->lock();
    benchmark::DoNotOptimize(lock.planes[1].data[kLuma / 2 - 1]);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}
BENCHMARK(BM_SharedPacketProducerToConsumer);

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(kFrame, 0x42), to(kFrame);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrame);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFrame));
}
BENCHMARK(BM_MemcpyFrame);

}  // namespace

BENCHMARK_MAIN();
