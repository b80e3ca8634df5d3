/*
 * Checks the commands by which a person decides on proposals that learning has queued: conflicts
 * between two memories, and compactions that replace many rows with a few. A helper writes a feed
 * and queues a proposal that fits it, then a command applies or dismisses it, and the test reads
 * the feed, the settled state or the cap. Conflicts are found by pair key, several at a time; a
 * compaction is the entity's single pending one, guarded by account generation, workspace and
 * creation time. Both kinds need the entity's lock released afterwards.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/memory_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "memory/compaction.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "memory/conflicts.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Conflict commands take just the client id and a pair key, so this fixture needs no organisation
// and no account state.
class MemoryConflictCommandsTest : public test::TempRootTest {
 protected:
  MemoryConflictCommandsTest() {
    register_memory_commands(harness_.dispatcher());
    fs::create_directories(root() / "clients/c1");
  }
  // Rewrites the feed with exactly one old and one new item and queues a proposal to keep the new
  // one. Applying it therefore removes one row and adds none, and a second call starts from a
  // fresh pair whatever happened to the first.
  memory::PendingConflict queued(const std::string& key) {
    const types::MemoryItem old_item = test::memory_item("c1", "old");
    const types::MemoryItem new_item = test::memory_item("c1", "new");
    test::write_feed_file("c1", {old_item, new_item});
    auto p = memory::conflict_proposal("c1", new_item, old_item, {"keep_new", "contradiction", "", {}},
                                       key, "2026-01-01T00:00:00+00:00")
                 .value();
    EXPECT_EQ(memory::queue_pending_conflict("c1", p), true);
    return p;
  }

  test::InstalledBrainOps ops_;
  test::CommandHarness harness_;
};

TEST_F(MemoryConflictCommandsTest, ListApplyAndDismiss) {
  EXPECT_EQ(harness_.call("memory_conflicts_pending", {{"clientId", "c1"}}).text, "[]");
  // Listing answers an id that could leave the clients folder with an empty list, while dismissing
  // with the same id further down is an error.
  EXPECT_EQ(harness_.call("memory_conflicts_pending", {{"clientId", "../x"}}).text, "[]");
  const memory::PendingConflict p = queued("k1");
  const auto listed = harness_.call("memory_conflicts_pending", {{"clientId", "c1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["pair_key"], "k1");
  // Fixes the number of fields in a listed proposal, so adding or dropping one has to be a
  // deliberate change here too.
  EXPECT_EQ(listed.value[0].size(), 13u);

  const auto absent = harness_.call("memory_conflict_apply", {{"clientId", "c1"}, {"pairKey", "zz"}});
  // A key that is not queued is no error; the zero counts tell the caller that nothing changed.
  EXPECT_EQ(absent.text, R"({"removed":0,"added":0})");
  const auto applied = harness_.call("memory_conflict_apply", {{"clientId", "c1"}, {"pairKey", "k1"}});
  EXPECT_EQ(applied.text, R"({"removed":1,"added":0})");
  EXPECT_EQ(memory::read_memory_feed("c1").value().size(), 1u);
  // Applying also marks the pair as settled, which is separate from taking it off the pending
  // list.
  EXPECT_TRUE(memory::conflict_is_settled("c1", "k1"));

  queued("k2");
  // The answer says whether this call removed a proposal, so repeating it gives false and not an
  // error.
  EXPECT_EQ(harness_.call("memory_conflict_dismiss", {{"clientId", "c1"}, {"pairKey", "k2"}}).text, "true");
  EXPECT_EQ(harness_.call("memory_conflict_dismiss", {{"clientId", "c1"}, {"pairKey", "k2"}}).text, "false");
  EXPECT_EQ(harness_.call("memory_conflicts_pending", {{"clientId", "c1"}}).text, "[]");
  const auto unsafe = harness_.call("memory_conflict_dismiss", {{"clientId", "../x"}, {"pairKey", "k"}});
  EXPECT_FALSE(unsafe.ok);
  EXPECT_FALSE(harness_.call("memory_conflict_apply", {{"clientId", "c1"}}).ok) << "argument error";
}

// Learning queues a proposal (under the entity's lock) while an apply waits for that lock: the
// apply takes only its own key out of the list as it stands then, so both outcomes are kept.
TEST_F(MemoryConflictCommandsTest, AProposalQueuedWhileAnApplyWaitsIsKept) {
  queued("k1");
  std::future<test::CommandAnswer> applied;  // before the lock: a failed assertion releases it first
  memory::DistillHolder learning = memory::distill_lock("c1")->acquire();
  applied = std::async(std::launch::async, [&] {
    return harness_.call("memory_conflict_apply", {{"clientId", "c1"}, {"pairKey", "k1"}});
  });
  // Polls for about ten seconds at one millisecond a step, so an apply that never reaches the lock
  // ends in the assertion below and not in an endless loop.
  for (int i = 0; i < 10000 && memory::distill_lock("c1")->waiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(memory::distill_lock("c1")->waiters(), 1u) << "the apply waits for the feed";
  const types::MemoryItem warm = test::memory_item("c1", "warm light");
  const types::MemoryItem cool = test::memory_item("c1", "cool light");
  // The second proposal has its own pair and key. It is queued after the apply began and before it
  // can go on, the moment at which writing back an earlier copy of the list would lose it.
  const auto learned = memory::conflict_proposal("c1", cool, warm, {"keep_new", "contradiction", "", {}},
                                                 "k2", "2026-01-02T00:00:00+00:00");
  ASSERT_TRUE(learned);
  ASSERT_EQ(memory::queue_pending_conflict("c1", *learned), true);
  learning.release();

  // The apply still acts on k1's pair and removes its old item, undisturbed by the proposal that
  // arrived meanwhile.
  EXPECT_EQ(applied.get().text, R"({"removed":1,"added":0})");
  const auto pending = harness_.call("memory_conflicts_pending", {{"clientId", "c1"}});
  ASSERT_EQ(pending.value.size(), 1u) << pending.text;
  EXPECT_EQ(pending.value[0]["pair_key"], "k2");
  EXPECT_TRUE(memory::conflict_is_settled("c1", "k1"));
  // k2 must be both pending and unsettled: being listed alone would not show that the apply left
  // its state alone.
  EXPECT_FALSE(memory::conflict_is_settled("c1", "k2"));
}

// Compaction commands also check who the decision was made for, so this fixture needs an
// organisation and gives c1 a known creation time that args() repeats.
class MemoryCompactionCommandsTest : public test::OrgFixture {
 protected:
  MemoryCompactionCommandsTest() {
    install_services();
    register_memory_commands(harness_.dispatcher());
    arrange_with_clients("o1");
    set_created_at("c1", "2026-01-01T00:00:00Z");
  }
  // Also used later to make c1 look deleted and created again under the same id, which is what the
  // creation time is there to detect.
  static void set_created_at(const std::string& id, const std::string& at) {
    types::Registry r = registry::load_registry_current();
    for (types::Client& c : r.clients)
      if (c.id == id) c.created_at = at;
    registry::save_registry_unchecked(r);
  }
  test::CommandAnswer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    test::CommandAnswer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  // The defaults match the arranged account, workspace and client; a refusal case replaces one of
  // them.
  static Json args(std::string org = "o1", std::uint64_t generation = kGeneration,
                   std::string created = "2026-01-01T00:00:00Z") {
    return {{"clientId", "c1"}, {"expectedAccountGeneration", generation},
            {"expectedOrgId", org}, {"expectedEntityCreatedAt", created}};
  }
  // 60 compactable rows and one identity row, with a proposal that condenses the 60 into 2.
  void propose() {
    std::vector<types::MemoryItem> feed;
    for (int i = 0; i < 60; ++i) {
      types::MemoryItem item = test::memory_item("c1", "fact " + std::to_string(i));
      item.project_id = "p1";
      feed.push_back(item);
    }
    types::MemoryItem identity = test::memory_item("c1", "who");
    // The identity row is not part of what gets condensed. It has to survive an apply, which is
    // why the feed then holds 3 rows and not 2.
    identity.kind = "identity";
    feed.push_back(identity);
    test::write_feed_file("c1", feed);
    // The second entry has no kind, and it still becomes one of the two rows added.
    std::vector<Json> reply = {Json{{"kind", "style"}, {"text", "a"}}, Json{{"text", "b"}}};
    auto adds = memory::compaction_adds(reply, 60, "c1", "2026-02-01T00:00:00+00:00").value();
    ASSERT_TRUE(memory::save_pending_compaction(
        "c1", memory::compaction_proposal("c1", feed, adds, "2026-02-01T00:00:00+00:00")));
  }
  // Joins the names and bytes of the client's files into one string, so a single comparison finds
  // a changed, added or removed file. The revision history is left out of that comparison.
  std::string brain_files() const {
    std::string out;
    for (const auto& [name, bytes] : test::file_tree(root() / "clients/c1"))
      if (name.find(".memory-history") == std::string::npos) out += name + "=" + bytes + "\n";
    return out;
  }

  test::InstalledBrainOps ops_;
  test::CommandHarness harness_;
};

TEST_F(MemoryCompactionCommandsTest, PendingApplyAndDismiss) {
  EXPECT_EQ(call("memory_compaction_pending", args()).text, "null");
  propose();
  const auto pending = call("memory_compaction_pending", args());
  ASSERT_TRUE(pending.ok) << pending.text;
  EXPECT_EQ(pending.value["removes"].size(), 60u);
  // The preview stops at 8 entries while the list of removals keeps all 60.
  EXPECT_EQ(pending.value["removed_preview"].size(), 8u);
  EXPECT_EQ(pending.value["org_id"], "o1");
  EXPECT_EQ(pending.value["entity_created_at"], "2026-01-01T00:00:00Z");

  const auto dismissed = call("memory_compaction_dismiss", args());
  EXPECT_EQ(dismissed.text, "85") << "max(60, 50) + 25";
  // With nothing pending the answer is the cap as it stands. A dismissal that raised it each time
  // would give 85 + 25 = 110 here.
  EXPECT_EQ(call("memory_compaction_dismiss", args()).text, "85") << "nothing pending";

  // The dismissal used up the first proposal, so applying needs a new one. The feed is written
  // again with it.
  propose();
  const auto applied = call("memory_compaction_apply", args());
  EXPECT_EQ(applied.text, R"({"removed":60,"added":2})");
  // 61 rows minus the 60 condensed ones plus 2 new ones leaves 3.
  EXPECT_EQ(memory::read_memory_feed("c1").value().size(), 3u);
  // The dismissal had raised the cap to 85; a successful apply brings it back to 50.
  EXPECT_EQ(memory::compaction_cap("c1"), 50u);
  // An applied proposal is used up, so applying again cannot remove or add rows a second time.
  EXPECT_EQ(call("memory_compaction_apply", args()).text, R"({"removed":0,"added":0})");
  EXPECT_TRUE(memory::lock_memory_feed("c1")) << "the feed lock was released";
}

TEST_F(MemoryCompactionCommandsTest, GuardsRefuseAndChangeNothing) {
  propose();
  const std::string before = brain_files();
  const struct {
    std::string name;
    Json args;
    std::string message;
  } refusals[] = {
      {"stale generation", args("o1", kGeneration - 1), std::string(account_boundary::kRefusal)},
      {"another workspace", args("o2"),
       "request rejected (403): The active workspace changed before compaction completed."},
      {"re-created entity", args("o1", kGeneration, "2026-03-03T00:00:00Z"),
       "the client or talent changed while the memory decision was queued"},
  };
  for (const auto& r : refusals) {
    // Dismissing changes the cap and drops the proposal, so it has to pass the same guards as
    // applying.
    for (const char* command : {"memory_compaction_apply", "memory_compaction_dismiss"}) {
      const auto a = call(command, r.args);
      EXPECT_FALSE(a.ok) << command << " " << r.name;
      // The message is searched for in the whole dumped answer, so the test does not depend on
      // where the text stands in it.
      EXPECT_NE(a.value.dump().find(r.message), std::string::npos) << command << " " << r.name << ": " << a.text;
      EXPECT_EQ(brain_files(), before) << command << " " << r.name;
    }
  }
  // A refusal that returned with the lock held would block later learning and edits for this
  // client.
  EXPECT_TRUE(memory::lock_memory_feed("c1")) << "every refusal released the feed";
  EXPECT_FALSE(call("memory_compaction_pending", args("o2")).ok);
  // The opposite of the re-created case above: the arguments still match the proposal, and now the
  // registry has moved on. The apply has to compare with the client as it is now, not just the
  // arguments with the proposal.
  set_created_at("c1", "2026-03-03T00:00:00Z");
  const auto recreated = call("memory_compaction_apply", args());
  EXPECT_FALSE(recreated.ok) << recreated.text;
  EXPECT_EQ(brain_files(), before);
}

}  // namespace
}  // namespace zorv::app
