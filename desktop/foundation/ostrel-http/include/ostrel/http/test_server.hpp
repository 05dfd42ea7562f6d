#pragma once
// Test helpers: a cpp-httplib server on 127.0.0.1 at an ephemeral port, serving on a thread of
// its own; and one that records every POST and answers each with the next scripted status (the
// last one repeats).
#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::http::testing {

// Serves the routes `routes` sets from its construction, once it listens, until its
// destruction. A holder whose handlers wait on its own state declares it after that state and
// releases the waits in its destructor: the server stops (and its handlers end) before the
// holder's other members go.
class LoopbackServer {
 public:
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // stop() is a no-op before that
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

struct Received {
  std::string path, body, content_type;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<int> statuses = {200}) : statuses_(std::move(statuses)) {}
  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until at least n requests arrived (false after the time-out).
  bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  std::vector<int> statuses_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  LoopbackServer server_{[this](httplib::Server& server) {
    server.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
      size_t i = std::min(received_.size() - 1, statuses_.size() - 1);
      res.status = statuses_[i];
      res.set_content("{}", "application/json");
      changed_.notify_all();
    });
  }};
};

}  // namespace ostrel::http::testing
