#pragma once
// The registry built from this build's embedded documents, and outcomes printed as JSON, for
// the improver tests.

#include <ostream>

#include <gtest/gtest.h>

#include "prompt_improver/improve.hpp"
#include "prompt_improver/registry.hpp"

namespace zorv::prompt_improver::test {

inline const Registry& shipped() {
  const auto& loaded = registry();
  if (!loaded) ADD_FAILURE() << loaded.error().message();
  static const Registry empty;
  return loaded ? *loaded : empty;
}

}  // namespace zorv::prompt_improver::test

namespace zorv::prompt_improver {
// Outcomes print as their JSON in failure messages.
inline void PrintTo(const ImproveOutcome& outcome, std::ostream* os) {
  *os << json::to_compact(outcome);
}
}  // namespace zorv::prompt_improver
