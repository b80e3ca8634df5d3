#pragma once
// A private machine for the granted-folder tests: a fresh folder holding the home folder
// ($HOME), the per-user data folder ($XDG_DATA_HOME) and the data root ($ZORV_DATA_ROOT), all
// made canonical, restored and removed when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/test_util.hpp"
#include "support/file_bytes.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::first_party_fs::test {

namespace fs = std::filesystem;

class FolderTest : public ::testing::Test {
 protected:
  FolderTest() : base_(fs::canonical(tmp_.path())) {
    home_ = base_ / "home";
    xdg_ = base_ / "xdg";
    data_root_ = base_ / "data" / "root";
    for (const auto& p : {home_, xdg_, data_root_}) fs::create_directories(p);
    set("HOME", home_.string());
    set("XDG_DATA_HOME", xdg_.string());
    set("ZORV_DATA_ROOT", data_root_.string());
  }
  ~FolderTest() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

  // Sets (or, with nothing, unsets) a variable until the test ends.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  // A folder (with its parents) below the base, answered as its path.
  fs::path folder(const fs::path& p) const {
    fs::create_directories(p);
    return p;
  }
  fs::path file(const fs::path& p, std::string_view bytes = "x") const {
    zorv::test::spit(p, bytes);
    return p;
  }
  fs::path mounts_file() const { return workspace::fs_mounts_path_in(data_root_); }
  // Stores a list by hand, as a file edited outside the application would hold it.
  void store(const std::vector<workspace::FsMount>& mounts) const {
    ASSERT_TRUE(workspace::save_fs_mounts(mounts).has_value());
  }

  testutil::TempDir tmp_;
  fs::path base_;
  fs::path home_;
  fs::path xdg_;
  fs::path data_root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// "request rejected (409): text" reads as {409, "text"}.
inline std::pair<int, std::string> client_error(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return {c->status, c->text};
  return {0, std::string(e.kind()) + ": " + e.message()};
}

// The code and message of a folder tool's error result.
inline std::pair<std::string, std::string> tool_error_of(const nlohmann::json& result) {
  const auto inner = nlohmann::json::parse(result.at("content").at(0).at("text").get<std::string>());
  return {inner.at("error").get<std::string>(), inner.at("message").get<std::string>()};
}

}  // namespace zorv::first_party_fs::test
