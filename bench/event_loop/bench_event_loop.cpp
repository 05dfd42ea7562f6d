// The event loop proxy: latency from `EventLoopProxy::send` on another thread to the handler on
// the loop thread (median and 99th percentile over single round trips), and events per second
// for bursts. The loop runs a GTK main context on its own thread against a private Xvfb.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ostrel/native_window/event_loop.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;

namespace {

// One loop thread serves both benchmarks, which send it Pings from the benchmark's thread. The
// handler stores the time since a Ping was sent and then raises a count, and the sender spins on
// that count to learn that its events have arrived. The count is never reset, so each benchmark
// measures from the value it finds. A Ping with `stop` set ends the loop when LoopThread is
// destroyed.
struct Ping {
  std::chrono::steady_clock::time_point sent;
  bool stop = false;
};
[[maybe_unused]] std::string debug_text(const Ping&) { return "Ping"; }

class LoopThread {
 public:
  LoopThread() {
    // A local captured by reference: the constructor stays until it is set, and the thread does
    // not touch it afterwards.
    std::atomic<bool> ready{false};
    thread_ = std::thread([this, &ready] {
      auto loop = nw::EventLoop<Ping>::create({.any_thread = true});
      if (!loop) {
        // Set on failure too, or the constructor would spin forever; proxy_ stays empty, which
        // ok() reports.
        ready = true;
        return;
      }
      proxy_.emplace((*loop)->create_proxy());
      ready = true;
      (*loop)->run([this](nw::Event<Ping> e, const nw::EventLoopTarget&, nw::LoopControl& c) {
        c = nw::control::Wait{};
        if (auto* u = std::get_if<nw::event::User<Ping>>(&e.value)) {
          if (u->value.stop) {
            c = nw::control::Exit{0};
            return;
          }
          last_latency_ns_.store(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - u->value.sent).count(),
              std::memory_order_relaxed);
          // Raised after the latency is stored: the release here pairs with the acquire in
          // received(), so whoever sees the new count also sees that latency.
          received_.fetch_add(1, std::memory_order_release);
        }
      });
    });
    while (!ready) std::this_thread::yield();
  }
  ~LoopThread() {
    // Without a proxy the loop never ran and its thread returns by itself, so the join alone is
    // enough.
    if (proxy_) (void)proxy_->send(Ping{{}, true});
    thread_.join();
  }
  bool ok() const { return proxy_.has_value(); }
  void send() { (void)proxy_->send(Ping{std::chrono::steady_clock::now()}); }
  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  int64_t last_latency_ns() const { return last_latency_ns_.load(std::memory_order_relaxed); }

 private:
  std::thread thread_;
  std::optional<nw::EventLoopProxy<Ping>> proxy_;
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> last_latency_ns_{0};
};

// GTK opens its display once per process: one server and one loop serve every benchmark.
struct Shared {
  // Declared before `loop`, so it is created first and destroyed last: the loop thread is joined
  // while its X server still exists.
  std::unique_ptr<nw::testing::Xvfb> x = nw::testing::Xvfb::start();
  std::unique_ptr<LoopThread> loop = x ? std::make_unique<LoopThread>() : nullptr;
};
Shared& shared() {
  static Shared s;
  return s;
}

void wait_for(const LoopThread& loop, uint64_t count) {
  while (loop.received() < count) {
  }
}

void BM_ProxyLatency(benchmark::State& state) {
  if (!shared().x) return state.SkipWithError("Xvfb is not installed");
  if (!shared().loop->ok()) return state.SkipWithError("no GTK display");
  LoopThread& loop = *shared().loop;
  std::vector<int64_t> samples;
  uint64_t expected = loop.received();
  for (auto _ : state) {
    loop.send();
    // One event is in flight at a time, so the latency read next belongs to the Ping just sent.
    wait_for(loop, ++expected);
    samples.push_back(loop.last_latency_ns());
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["median_us"] = double(samples[samples.size() / 2]) / 1000.0;
    // With 20,000 sorted samples the median is at index 10,000 and the 99th percentile at 19,800.
    state.counters["p99_us"] = double(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]) / 1000.0;
  }
}
BENCHMARK(BM_ProxyLatency)->Iterations(20000)->UseRealTime();

void BM_ProxyThroughput(benchmark::State& state) {
  if (!shared().x) return state.SkipWithError("Xvfb is not installed");
  if (!shared().loop->ok()) return state.SkipWithError("no GTK display");
  LoopThread& loop = *shared().loop;
  const int burst = int(state.range(0));
  const uint64_t first = loop.received();
  uint64_t expected = first;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) loop.send();
    expected += uint64_t(burst);
    // Waits once per burst, so the sends need not wait for the handler and events can queue up.
    wait_for(loop, expected);
  }
  state.SetItemsProcessed(int64_t(expected - first));
}
BENCHMARK(BM_ProxyThroughput)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
