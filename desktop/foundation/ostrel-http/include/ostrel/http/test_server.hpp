#pragma once
// Test helper: a cpp-httplib server on 127.0.0.1 at an ephemeral port that records every POST
// and answers each with the next scripted status (the last one repeats).
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::http::testing {

struct Received {
  std::string path, body, content_type;
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<int> statuses = {200}) : statuses_(std::move(statuses)) {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      received_.push_back({req.path, req.body, req.get_header_value("Content-Type")});
      size_t i = std::min(received_.size() - 1, statuses_.size() - 1);
      res.status = statuses_[i];
      res.set_content("{}", "application/json");
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();  // stop() is a no-op before that
  }
  ~ScriptedServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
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
  httplib::Server server_;
  std::vector<int> statuses_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

}  // namespace ostrel::http::testing
