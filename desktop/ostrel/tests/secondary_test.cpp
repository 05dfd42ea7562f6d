// The hand-over of a second instance, against a real listening socket in a sandboxed runtime
// folder.
#include <gtest/gtest.h>

#include "sandbox.hpp"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "ostrel/folders/folders.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/main_process.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

using testing::Sandbox;

// Accepts one connection on the main socket and keeps every byte until the peer closes.
class RawListener {
 public:
  // The socket is bound and listening before the reader thread starts, so a client that connects
  // before accept is reached waits in the backlog instead of being refused.
  RawListener() {
    path_ = *ipc::ipc_address_to_socket_name(ipc::main_ipc_address());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and the copy stops one byte short, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // Started in the body, when bytes_ already exists although it is declared after reader_.
    reader_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(peer, buf, sizeof buf)) > 0) bytes_.append(buf, size_t(n));
      ::close(peer);
    });
  }
  // If received() was not called, the thread may still wait in accept; shutting down the listening
  // socket wakes it so that the join can return.
  ~RawListener() {
    if (reader_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      reader_.join();
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Everything the peer wrote, once it has closed the connection.
  std::string received() {
    // After the join bytes_ needs no lock, as its only writer has ended. This works once per
    // listener, since a joined thread cannot be joined again, and it blocks until a client has
    // connected and closed.
    reader_.join();
    return bytes_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::string bytes_;
};

// Puts the body's length in bytes before it, as four bytes with the highest first: {"Register":0}
// has 14 bytes, so its prefix is 0, 0, 0, 14.
std::string frame(std::string_view body) {
  std::string out(4, '\0');
  const auto n = uint32_t(body.size());
  out[0] = char(n >> 24), out[1] = char(n >> 16), out[2] = char(n >> 8), out[3] = char(n);
  return out + std::string(body);
}

TEST(SecondaryInstance, SendsExactlyTheRegisterAndPayloadFramesInOrder) {
  struct Row {
    std::optional<std::string> project_path, deep_link;
    std::string expected;
  };
  const std::string reg = frame(R"({"Register":0})");
  // The raw strings hold the JSON as sent, where the path's single backslashes appear doubled.
  // With both arguments given, the project's frame comes before the deep link's.
  const Row rows[] = {
      {"C:\\Users\\me\\My project", std::nullopt,
       reg + frame(R"({"Payload":{"RequestOpenProject":{"project_path":"C:\\Users\\me\\My project"}}})")},
      {std::nullopt, "ostrel://open?x=\"1\"",
       reg + frame(R"({"Payload":{"RequestOpenDeepLink":{"deep_link":"ostrel://open?x=\"1\""}}})")},
      {"/p", "ostrel-dev://x",
       reg + frame(R"({"Payload":{"RequestOpenProject":{"project_path":"/p"}}})") +
           frame(R"({"Payload":{"RequestOpenDeepLink":{"deep_link":"ostrel-dev://x"}}})")},
  };
  for (const auto& row : rows) {
    Sandbox box;
    // Checked before the listener is built, because bind fails when the socket's folder is
    // missing.
    ASSERT_TRUE(folders::ipc_dir());
    RawListener listener;
    MainProcessArgs args;
    args.project_path = row.project_path;
    args.deep_link = row.deep_link;
    EXPECT_EQ(run_secondary_instance(args), 0);
    EXPECT_EQ(listener.received(), row.expected);
  }
}

TEST(SecondaryInstance, WithoutAListenerEndsWithStatus3) {
  Sandbox box;
  log::Capture capture;
  MainProcessArgs args;
  args.project_path = "/p";
  EXPECT_EQ(run_secondary_instance(args), 3);
  bool found = false;
  for (const auto& r : capture.records()) {
    // Only the beginning is compared; the cause after the last colon is left open.
    if (r.level == log::Level::Error &&
        r.message.starts_with("Failed to send control requests to main instance: Failed to connect to IPC: "))
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST(SecondaryInstance, WithNothingToHandOverConnectsToNothing) {
  Sandbox box;
  log::Capture capture;
  // Nothing to hand over still ends with 0, unlike the failed connection above; the error shows
  // only in the log.
  EXPECT_EQ(run_secondary_instance(MainProcessArgs{}), 0);
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "No project path or deep link provided when processing secondary instance, exiting."));
  EXPECT_FALSE(capture.contains(log::Level::Info, "Connecting to main instance..."));
}

}  // namespace
}  // namespace ostrel::app
