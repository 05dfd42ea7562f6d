#pragma once
// One end of a channel: shares the channel's state and tells the state, exactly once, that the
// end is gone (when it is destroyed, overwritten by assignment or left explicitly). A copyable
// end (a sender of a multi-producer channel) also tells the state of every copy, so the state
// can count its senders.
//
//   detail::SharedEnd<State, &State::remove_sender, &State::add_sender> state_;  // counted, copyable
//   detail::SharedEnd<State, &State::finish> state_;                              // move-only
#include <functional>
#include <memory>
#include <utility>

namespace ostrel::async::detail {

template <class State, auto Leave, auto Join = nullptr>
class SharedEnd {
  static constexpr bool kCopyable = !std::is_same_v<decltype(Join), std::nullptr_t>;

 public:
  SharedEnd() = default;
  explicit SharedEnd(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  SharedEnd(const SharedEnd& other)
    requires kCopyable
      : state_(other.state_) {
    if (state_) std::invoke(Join, *state_);
  }
  SharedEnd& operator=(const SharedEnd& other)
    requires kCopyable
  {
    if (this != &other) *this = SharedEnd(other);
    return *this;
  }
  SharedEnd(SharedEnd&&) noexcept = default;
  SharedEnd& operator=(SharedEnd&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SharedEnd() { leave(); }

  // Tells the state this end is gone; afterwards the end holds nothing.
  void leave() noexcept {
    if (state_) {
      std::invoke(Leave, *state_);
      state_.reset();
    }
  }

  State* get() const noexcept { return state_.get(); }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }
  State* operator->() const noexcept { return state_.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(state_); }
  friend bool operator==(const SharedEnd& a, const SharedEnd& b) noexcept { return a.state_ == b.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::async::detail
