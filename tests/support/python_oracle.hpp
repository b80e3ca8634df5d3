#pragma once
// An independent answer from Python 3 (the Debian python3 that scripts/setup brings in): runs a
// script with the given standard input and hands back what it printed, or fails the test.

#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace zorv::test {

inline std::string python_oracle(const std::string& script, const std::string& input) {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    auto run = process::run(python, process::Options{.args = {"-c", script}, .stdin_data = input});
    if (!run) continue;
    EXPECT_TRUE(run->ok()) << run->err;
    return run->out;
  }
  ADD_FAILURE() << "python3 is needed for this oracle: scripts/setup installs it";
  return {};
}

}  // namespace zorv::test
