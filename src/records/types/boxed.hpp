#pragma once
// zorv::types::Boxed<T>: an optional value kept on the heap, for the fields of a record that
// most of its values lack, so that an absent one costs a pointer instead of the whole T (a board
// of 200,000 items holds 200,000 of each). It reads and is written as std::optional<T> is, in
// code and in JSON (null or left out when absent), and converts to and from it.
//
// Value semantics: copies are deep, a moved-from Boxed is absent, comparisons are those of
// std::optional (absent equals absent, below any value). Not thread-safe beyond what T is.

#include <compare>
#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "json/json.hpp"

namespace zorv::types {

template <class T> class Boxed {
 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U = T>
    requires(std::constructible_from<T, U &&> && !std::same_as<std::remove_cvref_t<U>, Boxed> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>>)
  Boxed(U&& v)  // NOLINT(google-explicit-constructor): stands where an optional stood
      : p_(std::make_unique<T>(std::forward<U>(v))) {}
  Boxed(const std::optional<T>& v)  // NOLINT(google-explicit-constructor)
      : p_(v ? std::make_unique<T>(*v) : nullptr) {}
  Boxed(std::optional<T>&& v)  // NOLINT(google-explicit-constructor)
      : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&& o) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& o) {
    if (this != &o) assign_from(o.p_.get());
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    assign_from(v ? &*v : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (!v) p_.reset();
    else *this = std::move(*v);
    return *this;
  }
  template <class U = T>
    requires(std::constructible_from<T, U &&> && std::assignable_from<T&, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, Boxed> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>>)
  Boxed& operator=(U&& v) {
    if (p_) *p_ = std::forward<U>(v);
    else p_ = std::make_unique<T>(std::forward<U>(v));
    return *this;
  }

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T& operator*() & { return *p_; }
  const T& operator*() const& { return *p_; }
  T&& operator*() && { return std::move(*p_); }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() & { return p_ ? *p_ : throw std::bad_optional_access(); }
  const T& value() const& { return p_ ? *p_ : throw std::bad_optional_access(); }
  template <class U> T value_or(U&& fallback) const& {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... A> T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  operator std::optional<T>() const& {  // NOLINT(google-explicit-constructor)
    return p_ ? std::optional<T>(*p_) : std::nullopt;
  }
  operator std::optional<T>() && {  // NOLINT(google-explicit-constructor)
    return p_ ? std::optional<T>(std::move(*p_)) : std::nullopt;
  }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ && b.p_ ? *a.p_ == *b.p_ : a.p_ == b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.p_; }
  friend bool operator==(const Boxed& a, const std::optional<T>& b) {
    return a.p_ && b ? *a.p_ == *b : !a.p_ && !b;
  }
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, Boxed> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t> &&
             !std::same_as<std::remove_cvref_t<U>, std::optional<T>> &&
             requires(const T& t, const U& u) {
               { t == u } -> std::convertible_to<bool>;
             })
  friend bool operator==(const Boxed& a, const U& b) {
    return a.p_ && *a.p_ == b;
  }

 private:
  void assign_from(const T* v) {
    if (!v) p_.reset();
    else if (p_) *p_ = *v;
    else p_ = std::make_unique<T>(*v);
  }

  std::unique_ptr<T> p_;
};

}  // namespace zorv::types

// The JSON layer reads and writes a Boxed as it does a std::optional.
namespace zorv::json {
template <class T> inline constexpr bool kOptionalLike<types::Boxed<T>> = true;
}  // namespace zorv::json
