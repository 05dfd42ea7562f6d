#pragma once
// The new value of an optional node field in a node patch. It has three states that stay apart:
// not set (the field keeps its value), set to none (the field is cleared) and set to a value.
//
//   SetOrClear<std::string> name;   // not set
//   name = std::nullopt;            // set to none: applying the patch clears the field
//   name = "Intro";                 // set to a value
//   name = std::optional<std::string>(old);  // set to the state of an optional value
//
// Its debug text is that of the nested optional it stands for: `None` when not set, `Some(None)`
// when set to none and `Some(Some(...))` when set to a value.
#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "ostrel/store_core/debug_text.hpp"

namespace ostrel::store_core {

template <class T>
class SetOrClear {
 public:
  // Not set.
  SetOrClear() = default;
  // Set to none.
  SetOrClear(std::nullopt_t) : state_(std::in_place) {}
  // Set to the state of `value`: none when it is empty, its value otherwise.
  SetOrClear(std::optional<T> value) : state_(std::move(value)) {}
  // Set to a value.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, SetOrClear> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>)
  SetOrClear(U&& value) : state_(std::in_place, std::in_place, std::forward<U>(value)) {}

  // Set, to none or to a value.
  bool is_set() const noexcept { return state_.has_value(); }
  // Set to none.
  bool is_cleared() const noexcept { return state_.has_value() && !state_->has_value(); }
  // Set to a value.
  bool has_value() const noexcept { return state_.has_value() && state_->has_value(); }

  // The state that the field is set to; only when set.
  const std::optional<T>& get() const& { return *state_; }
  std::optional<T>& get() & { return *state_; }
  std::optional<T>&& get() && { return std::move(*state_); }
  // The value that the field is set to; only when set to a value.
  const T& value() const { return **state_; }
  T& value() { return **state_; }

  // Back to not set.
  void reset() noexcept { state_.reset(); }

  // The nested optional it stands for (outer: set or not; inner: the new state).
  const std::optional<std::optional<T>>& state() const noexcept { return state_; }

  friend bool operator==(const SetOrClear& a, const SetOrClear& b)
    requires std::equality_comparable<T>
  {
    return a.state_ == b.state_;
  }

 private:
  std::optional<std::optional<T>> state_;
};

template <class T>
void append_debug_text(std::string& out, const SetOrClear<T>& value) {
  append_debug_text(out, value.state());
}

}  // namespace ostrel::store_core
