#pragma once
// The message of the AppError that a call throws, for tables of refusals.

#include <string>

#include "core/error.hpp"

namespace zorv::test {

template <class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace zorv::test
