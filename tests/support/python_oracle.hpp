#pragma once
// An independent answer from Python 3 (the Debian python3 that scripts/setup brings in): runs a
// script with the given standard input and hands back what it printed, or fails the test.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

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

// A folder of files that a Python script writes once (the script gets the folder's path on its
// standard input, or as its first argument when it reads sys.argv), with what the script printed;
// removed with the object. Made once per test program where python is slow under the sanitizers.
class OracleFolder {
 public:
  OracleFolder(const std::string& name, const std::string& script)
      : dir_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    answer_ = python_oracle(script, dir_.string());
  }
  ~OracleFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  OracleFolder(const OracleFolder&) = delete;
  OracleFolder& operator=(const OracleFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& answer() const { return answer_; }

 private:
  std::filesystem::path dir_;
  std::string answer_;
};

}  // namespace zorv::test
