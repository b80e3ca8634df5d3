#pragma once
// The area's bridge between the expected results of the calls it makes and the exceptions its
// steps throw: a failed result is thrown, a thrown AppError becomes the public call's result.

#include <expected>
#include <utility>

#include "core/error.hpp"

namespace zorv::sync_engine::internal {

template <class T> T value_or_throw(std::expected<T, AppError> result) {
  if (!result) throw std::move(result.error());
  return std::move(*result);
}

inline void ok_or_throw(std::expected<void, AppError> result) {
  if (!result) throw std::move(result.error());
}

template <class F> auto capture(F&& body) -> std::expected<decltype(body()), AppError> {
  try {
    return body();
  } catch (AppError& e) {
    return std::unexpected(std::move(e));
  }
}

}  // namespace zorv::sync_engine::internal
