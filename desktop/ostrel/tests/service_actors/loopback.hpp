#pragma once
// Loopback servers for the tests of the actors that talk HTTP: a cpp-httplib server on
// 127.0.0.1 at an ephemeral port with handlers of the test's own, a gate that holds a handler
// until the test (or the server's end) lets it go, and a raw upload server that resets chosen
// connections the way a broken network does.
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::app::testing {

// Holds every caller of wait() until open() (the server's end opens it too).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Blocks until `n` callers wait (false after the limit, which only keeps a broken test from
  // hanging).
  bool wait_for_waiting(int n, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

class HttpServer {
 public:
  HttpServer() {
    port_ = server.bind_to_any_port("127.0.0.1");
  }
  // Call after the handlers are registered.
  void start() {
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~HttpServer() {
    gate.open();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  httplib::Server server;
  Gate gate;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A server for PUT uploads that answers each connection by the next scripted action: a reset
// (the connection is dropped with RST after the request's first bytes), or a status after the
// whole body was read. The last action repeats.
class RawUploadServer {
 public:
  static constexpr int kReset = -1;

  struct Upload {
    std::string content_type;
    std::string content_length;
    std::string body;
  };

  explicit RawUploadServer(std::vector<int> actions) : actions_(std::move(actions)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawUploadServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  std::vector<Upload> uploads() {
    std::lock_guard lock(mutex_);
    return uploads_;
  }

 private:
  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    auto start = at + 3 + name.size();
    auto end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  void serve() {
    for (;;) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      if (stopping_) {
        ::close(fd);
        return;
      }
      int action;
      {
        std::lock_guard lock(mutex_);
        action = actions_[std::min<size_t>(connections_, actions_.size() - 1)];
        ++connections_;
      }
      std::string data;
      char buffer[65536];
      auto read_some = [&] {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) data.append(buffer, static_cast<size_t>(n));
        return n > 0;
      };
      while (data.find("\r\n\r\n") == std::string::npos && read_some()) {
      }
      if (action == kReset) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        continue;
      }
      const auto head_end = data.find("\r\n\r\n");
      const std::string head = data.substr(0, head_end);
      Upload upload{header(head, "content-type"), header(head, "content-length"), {}};
      const size_t length = upload.content_length.empty() ? 0 : std::stoul(upload.content_length);
      while (data.size() - (head_end + 4) < length && read_some()) {
      }
      upload.body = data.substr(head_end + 4);
      {
        std::lock_guard lock(mutex_);
        uploads_.push_back(upload);
      }
      std::string answer = "HTTP/1.1 " + std::to_string(action) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::vector<int> actions_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  int connections_ = 0;
  std::vector<Upload> uploads_;
};

}  // namespace ostrel::app::testing
