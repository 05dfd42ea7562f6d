// A task executor for tests that runs every request at once with the runner of its kind (no
// queue, no worker), keeping the requests it was given; priorities, cancels and holds succeed.
#pragma once

#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "ostrel/task/manager.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::test_support {

class DirectExecutor final : public ::ostrel::task::TaskExecutor {
 public:
  explicit DirectExecutor(std::shared_ptr<::ostrel::task::TaskKindRegistry> kinds) : kinds_(std::move(kinds)) {}
  bool accepts(const ::ostrel::task::TaskRequest& request) const override { return kinds_->contains(request.kind); }
  asio::awaitable<::ostrel::task::TaskOutcome> execute(::ostrel::task::SharedTaskRequest request) override {
    requests.push_back(request);
    co_return co_await (*kinds_->find(request->kind))(request, std::make_shared<::ostrel::task::NullTaskUpdateSink>());
  }
  asio::awaitable<std::expected<void, ::ostrel::task::TaskError>> raise_priority(::ostrel::task::TaskRequestId,
                                                                                 ::ostrel::task::TaskPriority) override {
    co_return std::expected<void, ::ostrel::task::TaskError>{};
  }
  asio::awaitable<std::expected<void, ::ostrel::task::Error>> cancel(::ostrel::task::TaskRequestId) override {
    co_return std::expected<void, ::ostrel::task::Error>{};
  }
  asio::awaitable<std::expected<void, ::ostrel::task::Error>> hold(::ostrel::task::TaskPriority,
                                                                   ::ostrel::async::Duration) override {
    co_return std::expected<void, ::ostrel::task::Error>{};
  }
  std::vector<::ostrel::task::SharedTaskRequest> requests;

 private:
  std::shared_ptr<::ostrel::task::TaskKindRegistry> kinds_;
};

}  // namespace ostrel::test_support
