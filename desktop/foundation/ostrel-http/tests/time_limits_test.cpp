// The time limits of a GET and of a download run on the caller's clock: an answer held by the
// server while that clock stands is never cut, however long it takes on the machine's clock,
// and once that clock has moved by the limit the transfer is cut.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "ostrel/http/get.hpp"
#include "ostrel/http/test_server.hpp"
#include "ostrel/http/transfer.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told, and counts how often it is read: curl reports progress (and
// the limits look at the clock) at least once a second while nothing moves.
class StandingClock {
 public:
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return at_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    at_ += d;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Blocks until the clock was read `n` times (false when the wait is let go first, or after the
  // minute that only keeps a broken transfer from hanging the test).
  bool wait_reads(int n, const bool& let_go) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reads_ >= n || let_go; });
    return reads_ >= n;
  }
  void let_go(bool& flag) {
    std::lock_guard lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  Now source() {
    return [this] { return now(); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::steady_clock::time_point at_{};
  int reads_ = 0;
};

// Holds its one answer until the client's clock was read a few times more (the clock standing
// meanwhile), or until the test lets it go; tells when the request has arrived.
class HeldAnswer {
 public:
  explicit HeldAnswer(StandingClock& clock, bool until_released) : clock_(clock), until_released_(until_released) {}
  ~HeldAnswer() { clock_.let_go(released_); }
  std::string url() const { return server_.url("/held"); }
  // Returns the clock's reads once the request is at the server.
  int wait_arrived() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return reads_at_arrival_ >= 0; });
    return reads_at_arrival_;
  }

 private:
  StandingClock& clock_;
  const bool until_released_;
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int reads_at_arrival_ = -1;
  ::ostrel::http::testing::LoopbackServer server_{[this](httplib::Server& server) {
    server.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      const int reads = clock_.reads();
      {
        std::lock_guard lock(mutex_);
        reads_at_arrival_ = reads;
        arrived_.notify_all();
      }
      // Three reports of an idle transfer take a second or more on the machine's clock.
      if (until_released_) clock_.wait_reads(INT32_MAX, released_);
      else clock_.wait_reads(reads + 3, released_);
      res.set_content("the whole answer", "text/plain");
    });
  }};
};

TEST(HttpTimeLimits, RunOnTheCallersClockWhetherItStandsOrMoves) {
  test_support::TempDir dir;
  const auto limit = 200ms;
  struct Row {
    const char* name;
    bool download;
    bool clock_moves;
    const char* error;  // none: the whole answer arrives
  };
  const Row rows[] = {
      {"a GET held while the clock stands", false, false, nullptr},
      {"a GET held until the clock moves by its time-out", false, true, "Timeout was reached"},
      {"a download held while the clock stands", true, false, nullptr},
      {"a download held until the clock moves by its stall limit", true, true, "Timeout was reached: no data moved for 200 ms"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StandingClock clock;
    HeldAnswer server(clock, row.clock_moves);
    const auto file = dir.path() / "download";
    std::error_code ec;
    std::filesystem::remove(file, ec);
    auto outcome = std::async(std::launch::async, [&]() -> std::expected<std::string, HttpError> {
      if (!row.download) {
        GetRequest get;
        get.url = server.url();
        get.timeout = limit;
        get.now = clock.source();
        auto got = http::get(get);
        if (!got) return std::unexpected(got.error());
        return got->body;
      }
      DownloadRequest request;
      request.url = server.url();
      request.destination = file;
      request.limits.stall = limit;
      request.limits.now = clock.source();
      auto got = http::download(request);
      if (!got) return std::unexpected(got.error());
      std::ifstream in(file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    });
    const int reads = server.wait_arrived();
    if (row.clock_moves) {
      // Once the transfer has looked at the clock with its request sent, the limit passes.
      bool never = false;
      EXPECT_TRUE(clock.wait_reads(reads + 1, never));
      clock.advance(limit);
    }
    auto got = outcome.get();
    if (row.error) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message, row.error);
      }
    } else {
      EXPECT_TRUE(got) << got.error().message;
      if (got) {
        EXPECT_EQ(*got, "the whole answer");
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::http
