#pragma once
// The executable driven from outside: a fixture that runs the program built beside the tests in
// child processes, each on a private data root (the canonical one of a private XDG data folder,
// so that the single-instance hand-over is on), and can keep one instance running.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <iostream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/invoke.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"
#include "store/fsutil.hpp"

namespace zorv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::optional<fs::path> zorv_binary() {
  const char* dir = std::getenv("ZORV_TEST_BINARY_DIR");
  if (!dir || !*dir) return std::nullopt;
  fs::path p = fs::path(dir) / "zorv";
  if (!fs::exists(p)) return std::nullopt;
  return p;
}

class ExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = zorv_binary();
    if (!bin) GTEST_SKIP() << "the zorv executable is not built beside the tests";
    bin_ = *bin;
    fs::create_directories(tmp_.path() / "data");
    fs::create_directories(tmp_.path() / "run");
    ::chmod((tmp_.path() / "run").c_str(), 0700);
    // Set before any child starts and kept until the last has ended: children inherit them, and
    // this process finds the same command channel.
    save("ZORV_DATA_ROOT", std::nullopt);
    save("XDG_DATA_HOME", (tmp_.path() / "data").string());
    save("XDG_RUNTIME_DIR", (tmp_.path() / "run").string());
    save("ZORV_LOG", std::nullopt);
    root_ = fsutil::canonical_data_root();
    ASSERT_FALSE(fsutil::uses_isolated_data_root());
  }
  void TearDown() override {
    if (instance_.joinable()) {
      zorv({"invoke", "plugin:process|exit"});
      instance_.join();
      if (HasFailure()) {
        const process::Result& r = instance_result_;
        std::cerr << "instance: exit " << (r.exit_code ? std::to_string(*r.exit_code) : "none")
                  << ", signal " << r.term_signal << "\n"
                  << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0) << "\n";
      }
    }
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

  void save(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  // Runs the program with `args`; `wrapper`, when given, is a program with its arguments that
  // starts it (the program's path goes after them).
  process::Result zorv(std::vector<std::string> args, std::chrono::seconds limit = 60s,
                       const std::vector<std::string>& wrapper = {}) {
    process::Options o;
    o.timeout = limit;
    std::string program = bin_.string();
    if (!wrapper.empty()) {
      o.args.assign(wrapper.begin() + 1, wrapper.end());
      o.args.push_back(program);
      program = wrapper.front();
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = process::run(program, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : process::Result{};
  }

  // `zorv invoke NAME ARGS`, expected to succeed; its answer parsed (discarded when it is no JSON).
  nlohmann::json invoke_ok(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return nlohmann::json::parse(r.out.empty() ? "null" : r.out, nullptr, false);
  }

  // Starts the application in the background and waits until it answers commands. The instance
  // is ended after `lifetime`: a test whose commands may take longer gives it their sum.
  void start_instance(std::vector<std::string> wrapper = {}, std::chrono::seconds lifetime = 120s) {
    instance_ = std::thread([this, wrapper = std::move(wrapper), lifetime] {
      instance_result_ = zorv({}, lifetime, wrapper);
    });
    ASSERT_TRUE(testutil::eventually(
        [&] {
          try {
            return app::invoke(root_, "request_notification_permission_cmd", "{}", false).status !=
                   app::InvokeResult::Status::NoInstance;
          } catch (const AppError&) {
            return false;
          }
        },
        30s));
  }

  testutil::TempDir tmp_;
  fs::path bin_;
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::thread instance_;
  process::Result instance_result_;
};

}  // namespace zorv::test
