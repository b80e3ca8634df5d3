// The session-file slot: its JSON form, and the compare-and-empty step that a resolver takes after
// a failed validity check, which must keep an id that open_file put there in the meantime (a hook
// between the check and the step, then threads that race both).
#include "tools/resolve_project.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

class SessionFileTest : public test::OrgFixture {
 protected:
  SessionFileTest() {
    arrange("o1");  // p1 in o1 (valid), p2 in o2 (stale)
    set_session_file(std::nullopt);
  }
  ~SessionFileTest() override {
    set_stale_session_file_hook_for_testing({});
    set_session_file(std::nullopt);
  }
};

int status_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return c->status;
    return -1;
  }
  return 0;
}

TEST_F(SessionFileTest, JsonFormEmptiesAStaleSlotWithoutAnError) {
  EXPECT_TRUE(session_file_json().is_null());
  set_session_file("p1");
  EXPECT_EQ(session_file_json(), Json::parse(R"({"id":"p1","name":"Title p1"})"));
  for (const char* stale : {"p2", "gone", "../p1"}) {
    set_session_file(stale);
    EXPECT_TRUE(session_file_json().is_null()) << stale;
    EXPECT_EQ(session_file(), std::nullopt) << stale;
  }
}

TEST_F(SessionFileTest, AReplacementBetweenTheCheckAndTheEmptyStepIsKept) {
  set_stale_session_file_hook_for_testing([](const std::string& id) {
    if (id == "p2") set_session_file("p1");  // an open_file that lands just after the failed check
  });
  set_session_file("p2");
  EXPECT_EQ(status_of([] { (void)resolve_project(Json::object()); }), 409);
  EXPECT_EQ(session_file(), "p1");

  set_session_file("p2");
  EXPECT_TRUE(session_file_json().is_null());
  EXPECT_EQ(session_file(), "p1");

  // Without a replacement the stale id is emptied.
  set_stale_session_file_hook_for_testing({});
  set_session_file("p2");
  EXPECT_EQ(status_of([] { (void)resolve_project(Json::object()); }), 409);
  EXPECT_EQ(session_file(), std::nullopt);
}

TEST_F(SessionFileTest, RacingResolversNeverEmptyANewerOpen) {
  // Each round the slot goes stale, readers start on it, and an open_file puts a valid id in:
  // whatever the readers saw, the last open must survive them.
  for (int round = 0; round < 30; ++round) {
    set_session_file("p2");
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
          try {
            if (t % 2 == 0) {
              (void)resolve_project(Json::object());
            } else {
              (void)session_file_json();
            }
          } catch (const AppError&) {
          }
        }
      });
    }
    go.store(true);
    set_session_file("p1");
    for (std::thread& r : readers) r.join();
    ASSERT_EQ(session_file(), "p1") << "round " << round;
  }
}

}  // namespace
}  // namespace zorv::first_party_mcp
