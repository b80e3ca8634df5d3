#include "sync/session.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;

TEST(SessionAccountChanged, ComparesTheUserIdsOfTheTwoSessions) {
  struct Case {
    std::optional<std::string> previous;
    std::string next;
    bool changed;
  };
  const std::string a = R"({"token":"t1","user_id":"a"})";
  for (const Case& c : {
           Case{std::nullopt, a, true},
           Case{std::nullopt, "not json", true},
           Case{a, R"({"token":"t2","user_id":"a"})", false},
           Case{a, R"({"token":"t1","user_id":"b"})", true},
           Case{a, R"({"token":"t1","user_id":"a "})", true},
           Case{"not json", a, true},
           Case{a, R"({"user_id":7})", true},
           Case{R"({"token":"x"})", R"(["user_id"])", false},
       }) {
    const auto prev = c.previous ? std::optional<std::string_view>(*c.previous) : std::nullopt;
    EXPECT_EQ(session_account_changed(prev, c.next), c.changed)
        << (c.previous ? *c.previous : "(none)") << " -> " << c.next;
  }
}

class PauseMarkers : public test::TempRootTest {};

TEST_F(PauseMarkers, ResumeAllRemovesEveryMarkerAndNothingElse) {
  const fs::path dir = sync_dir().value();
  EXPECT_EQ(dir, root() / "activity");
  test::spit(dir / pause_marker_name("o1"), "paused");
  test::spit(dir / pause_marker_name("o2"), "paused");
  test::spit(dir / ".sync-paused", "empty id");
  test::spit(dir / "o1.cursor", "12");
  test::spit(dir / "o1.sync-paused.bak", "not a marker");

  resume_all_workspaces();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"o1.cursor", "o1.sync-paused.bak"}));
  EXPECT_EQ(resume_all_in(dir), 0u);
  EXPECT_EQ(resume_all_in(root() / "missing"), 0u);
}

}  // namespace
}  // namespace zorv::sync
