// Throughput of the bounded channel against a plain queue guarded by a mutex and two condition
// variables, with 1 and 8 producers and one consumer, capacity 1024, 200000 int messages per
// iteration:
//   BM_ChannelCoroutines   producers and consumer are coroutines on a Runtime
//                          (producers + 1 worker threads), waiting with co_await
//   BM_ChannelThreads      the same channel fed and drained by plain threads
//                          (blocking_send / blocking_recv): the same shape as the baseline
//   BM_MutexCondvarQueue   the baseline, plain threads
// After the runs a summary prints messages per second and the ratio of each channel variant to
// the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/runtime.hpp"
#include "report.hpp"

namespace async = ostrel::async;

namespace {

constexpr int kMessages = 200000;
constexpr std::size_t kCapacity = 1024;

// The baseline: a bounded queue with a mutex and two condition variables.
class MutexQueue {
 public:
  explicit MutexQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(int v) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(v);
    lock.unlock();
    not_empty_.notify_one();
  }

  // False when every producer is done and the queue is empty.
  bool pop(int& v) {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || producers_ == 0; });
    if (items_.empty()) return false;
    v = items_.front();
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return true;
  }

  void set_producers(int n) {
    std::lock_guard lock(mutex_);
    producers_ = n;
  }
  void producer_done() {
    {
      std::lock_guard lock(mutex_);
      --producers_;
    }
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> items_;
  std::size_t capacity_;
  int producers_ = 0;
};

void BM_MutexCondvarQueue(benchmark::State& state) {
  const int producers = int(state.range(0));
  for (auto _ : state) {
    MutexQueue queue(kCapacity);
    queue.set_producers(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&queue, n = kMessages / producers] {
        for (int i = 0; i < n; ++i) queue.push(i);
        queue.producer_done();
      });
    }
    long long sum = 0;
    int v;
    while (queue.pop(v)) sum += v;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

void BM_ChannelThreads(benchmark::State& state) {
  const int producers = int(state.range(0));
  for (auto _ : state) {
    auto [tx, rx] = async::Channel<int>(kCapacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([out = tx, n = kMessages / producers] {
        for (int i = 0; i < n; ++i) (void)out.blocking_send(i);
      });
    }
    { auto gone = std::move(tx); }
    long long sum = 0;
    while (auto v = rx.blocking_recv()) sum += *v;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

asio::awaitable<void> produce(async::Sender<int> out, int n) {
  for (int i = 0; i < n; ++i) (void)co_await out.send(i);
}

asio::awaitable<long long> consume(async::Receiver<int> in) {
  long long sum = 0;
  while (auto v = co_await in.recv()) sum += *v;
  co_return sum;
}

void BM_ChannelCoroutines(benchmark::State& state) {
  const int producers = int(state.range(0));
  auto runtime = async::Runtime::create({.worker_threads = std::size_t(producers + 1)});
  if (!runtime) {
    state.SkipWithError(runtime.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto [tx, rx] = async::Channel<int>(kCapacity);
    for (int p = 0; p < producers; ++p) (*runtime)->spawn_detached(produce(tx, kMessages / producers));
    { auto gone = std::move(tx); }
    benchmark::DoNotOptimize((*runtime)->block_on(consume(std::move(rx))));
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kMessages);
}

BENCHMARK(BM_ChannelCoroutines)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelThreads)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexCondvarQueue)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The best rate of each benchmark and the ratio of each channel variant to the baseline.
void print_summary(const ostrel::bench::BestRunsReporter& reporter) {
  const auto rate_of = [&](const std::string& name) {
    const double seconds = reporter.seconds_of(name);
    return seconds > 0 ? kMessages / seconds : 0;
  };
  std::printf("\n%-28s %16s\n", "benchmark", "messages/s");
  for (const auto& [name, e] : reporter.best()) std::printf("%-28s %16.0f\n", name.c_str(), kMessages / e.seconds);
  for (const char* producers : {"1", "8"}) {
    const double base = rate_of(std::string("BM_MutexCondvarQueue/") + producers);
    if (base <= 0) continue;
    for (const char* ours : {"BM_ChannelCoroutines", "BM_ChannelThreads"}) {
      const double r = rate_of(std::string(ours) + "/" + producers);
      if (r > 0) {
        std::printf("%s producer(s): %-22s / mutex+condvar queue = %.2fx\n", producers, ours,
                    r / base);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ostrel::bench::run_with_summary(argc, argv, ostrel::bench::BestRunsReporter::Naming::FunctionAndArgs,
                                         [] { return true; }, print_summary);
}
