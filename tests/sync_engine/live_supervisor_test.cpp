// The supervisor's step: which workspaces get a socket task, which entries go, and that a task
// that could not start is tried again.
#include "sync_engine/live_supervisor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pull_fixture.hpp"
#include "support/signed_in.hpp"
#include "sync_engine/live_registry.hpp"

namespace zorv::ws_client {
namespace {

using sync::test_pulled::pulled_org;

// The supervisor's entries live in the global reg::REG, so they outlive a single test. The fixture
// clears them before and after each test; otherwise an entry left by one test would show up in the
// next one's entries().
class LiveSupervisorTest : public sync_engine::test_pull::PullTest {
 protected:
  LiveSupervisorTest() {
    clear();
    save(seed());
  }
  ~LiveSupervisorTest() override { clear(); }
  static void clear() {
    std::lock_guard lock(reg::REG.mu);
    reg::REG.orgs.clear();
  }
  static void put(const std::string& id, bool running) {
    std::lock_guard lock(reg::REG.mu);
    reg::REG.orgs[id].running = running;
  }
  // The registry's entries as "id" or "id*" when running, in key order.
  static std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::lock_guard lock(reg::REG.mu);
    for (const auto& [id, e] : reg::REG.orgs) out.push_back(id + (e.running ? "*" : ""));
    return out;
  }
  std::vector<std::string> step(bool start_ok = true) {
    std::vector<std::string> started;
    // The id is recorded before the answer is given, so a refused start is listed as well. The
    // result shows what was attempted, not what runs.
    reconcile([&](const std::string& id) {
      started.push_back(id);
      return start_ok;
    });
    return started;
  }
};

TEST_F(LiveSupervisorTest, StartsOneTaskPerSafeJoinedWorkspaceAndDropsOnlyIdleStrangers) {
  types::Registry r = seed();
  // w2 stands before w1 so that registry order and the map's key order differ and the expectations
  // below can tell them apart.
  r.orgs = {pulled_org("w2"), pulled_org("w1"), pulled_org("../up"), pulled_org("a&b")};
  save(r);
  put("gone-idle", false);
  put("gone-running", true);
  put("w1", true);  // its task still runs

  EXPECT_EQ(step(), (std::vector<std::string>{"w2", "a&b"})) << "registry order, unsafe id skipped";
  // gone-idle is dropped while gone-running stays, though neither is in the registry: a running
  // entry is left alone.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a&b*", "gone-running*", "w1*", "w2*"}));
  EXPECT_TRUE(step().empty()) << "every task runs";

  EXPECT_TRUE(org_joined("w1"));
  EXPECT_TRUE(org_joined("a&b"));
  EXPECT_FALSE(org_joined("gone-running"));
  // "w" is a prefix of w1 and w2, so only a whole-id match gives false here.
  EXPECT_FALSE(org_joined("w"));
}

TEST_F(LiveSupervisorTest, ATaskThatCouldNotStartIsTriedAtTheNextStep) {
  EXPECT_EQ(step(false), (std::vector<std::string>{"w1", "w2"}));
  // No star after the refused start: the entries exist but are not running, which is why the next
  // step offers both ids again.
  EXPECT_EQ(entries(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(step(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"w1*", "w2*"}));
}

TEST_F(LiveSupervisorTest, WithoutASessionIdleEntriesGoAndNothingStarts) {
  test::sign_out_of_sync();
  put("w1", false);
  put("w2", true);
  // w3 is touched only through pull progress, and it too must be absent after the step.
  note_pull_progress("w3", true);
  EXPECT_TRUE(step().empty());
  EXPECT_EQ(entries(), std::vector<std::string>{"w2*"}) << "a running task ends by itself";
}

}  // namespace
}  // namespace zorv::ws_client
