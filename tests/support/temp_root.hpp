#pragma once
// A private data root per test: a fresh folder under $TMPDIR (else /tmp) that ZORV_DATA_ROOT
// names while the object lives. The destructor restores the previous value and removes the
// folder, also when a test left parts of it unreadable.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zorv::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// Fixture: every test of the suite runs with its own data root.
class TempRootTest : public ::testing::Test {
 protected:
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempRoot root_;
};

}  // namespace zorv::test
