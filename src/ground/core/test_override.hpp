#pragma once
// A process-wide value that tests can replace (a peer's address, a time-out): readers take
// `value_or(default)`, and a test sets or clears the replacement with `replace`. Reads and
// replacements may come from any thread. Declare one `constinit` at namespace scope, so that it
// is ready before any static initialiser could read it.

#include <mutex>
#include <optional>
#include <utility>

namespace zorv {

template <class T>
class TestOverride {
 public:
  constexpr TestOverride() = default;
  TestOverride(const TestOverride&) = delete;
  TestOverride& operator=(const TestOverride&) = delete;

  // The replacement while one is set, else `fallback`.
  T value_or(T fallback) const {
    std::lock_guard lk(mu_);
    return value_ ? *value_ : std::move(fallback);
  }

  // Sets the replacement (nullopt clears it) and answers the one it replaces.
  std::optional<T> replace(std::optional<T> value) {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace zorv
