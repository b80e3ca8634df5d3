/*
 * Drives the memory commands through a dispatcher, as a caller with JSON arguments would, and then
 * reads the files they leave on disk. One fixture covers listing revisions in a bare temporary
 * root; the other adds an organisation with clients, a fake that records brain operations and a
 * check that no account write stays open. The tests of waiting hold an entity's learning lock,
 * start the command on another thread until it shows up as a waiter, change something and release.
 * Refusals are checked twice, by their exact message and by stored data that stays the same.
 */
#include "app/memory_commands.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_guards.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "memory/revisions.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "usage/activity_log.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Needs no organisation or services: the listing tests work on plain files under the temporary
// root.
class MemoryCommandsTest : public test::TempRootTest {
 protected:
  MemoryCommandsTest() { register_memory_commands(harness_.dispatcher()); }
  Answer list(Json client, Json store) {
    return harness_.call("memory_list_revisions", {{"clientId", std::move(client)}, {"store", std::move(store)}});
  }
  // The text is written first because the snapshot is taken of the file as it stands on disk. The
  // result is unwrapped twice, once for failure and once for there being nothing to snapshot.
  memory::MemoryRevision snapshot(const std::string& text, const std::string& reason) {
    test::spit(root() / "clients/c1/profile.json", text);
    auto taken = memory::snapshot_before_write_in(root(), "c1", memory::kProfileStore, reason);
    EXPECT_TRUE(taken && *taken);
    return **taken;
  }

  test::CommandHarness harness_;
};

TEST_F(MemoryCommandsTest, ListsAStoresRevisionsNewestFirst) {
  const memory::MemoryRevision first = snapshot(R"({"facts":[]})", "profile-write");
  const memory::MemoryRevision second = snapshot(R"({"facts":[{"key":"a","value":1,"source":"team","pinned":true,"updated_at":"t"}]})",
                                                 "pre-restore: " + first.rev_id);
  const Answer listed = list("c1", "profile");
  ASSERT_TRUE(listed.ok) << listed.text;
  // Comparing the whole text fixes the order and the serialised form together: the second snapshot
  // comes before the first.
  EXPECT_EQ(listed.text, "[" + json::to_compact(second.meta()) + "," + json::to_compact(first.meta()) + "]");
  // The second snapshot's profile holds one fact and the first holds none, so the count shows
  // which revision this is.
  EXPECT_EQ(listed.value[0]["entries"], 1);
  EXPECT_EQ(listed.value[0]["reason"], "pre-restore: " + first.rev_id);
  // Other stores of the same entity have their own history.
  EXPECT_EQ(list("c1", "feed").text, "[]");
}

TEST_F(MemoryCommandsTest, OnlyAnUnknownStoreIsRefused) {
  // Store names are matched with case, so "Feed" is unknown. The second name contains a quote,
  // which the message has to escape.
  const struct {
    Json store;
    const char* message;
  } refused[] = {
      {"Feed", R"(request rejected (400): unknown memory store "Feed" — expected "feed", "profile", "graph", or "decisions")"},
      {"graph\"", R"(request rejected (400): unknown memory store "graph\"" — expected "feed", "profile", "graph", or "decisions")"},
  };
  for (const auto& c : refused) {
    const Answer a = list("c1", c.store);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], c.message) << a.text;
  }
  // Argument errors come from the dispatcher.
  EXPECT_FALSE(list("c1", 3).ok);
  // The store is valid here but clientId is missing, so the call fails before any listing.
  EXPECT_FALSE(harness_.call("memory_list_revisions", {{"store", "feed"}}).ok);
  // Ids that name nothing, or could name another place, answer an empty list and touch nothing.
  for (const char* id : {"nobody", "../..", "c1/../../x", "", "~root"}) {
    const Answer a = list(id, "decisions");
    EXPECT_TRUE(a.ok) << id << ": " << a.text;
    EXPECT_EQ(a.text, "[]") << id;
  }
  // Listing must not create a client folder as a side effect, even for an id that looks harmless,
  // such as "nobody".
  EXPECT_TRUE(fs::is_empty(root()));
}

// Sets up organisation o1 with clients and the services the editing commands depend on. Tests that
// need a second thread use harness_ directly and skip the open-write check in call().
class MemoryEditCommandsTest : public test::OrgFixture {
 protected:
  MemoryEditCommandsTest() {
    install_services();
    register_memory_commands(harness_.dispatcher());
    arrange_with_clients("o1");
  }

  Answer call(const std::string& name, Json args) {
    // The count is compared with its value before the call, so a command that returns, with
    // success or refusal, without closing its account write fails the test by name.
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  // The defaults pass the guard for an entity of o1. A refusal case changes one argument, so its
  // message can be traced to that argument.
  static Json clear_args(const std::string& id, std::string org = "o1",
                         std::uint64_t generation = kGeneration) {
    return {{"clientId", id}, {"expectedAccountGeneration", generation}, {"expectedOrgId", org}};
  }
  // A talent row `id` of `org`, named "Talent <id>".
  static void add_talent(const std::string& id, const std::string& org) {
    types::Registry r = registry::load_registry_current();
    types::Talent t;
    t.id = id;
    t.name = "Talent " + id;
    t.org_id = org;
    r.talents.push_back(t);
    registry::save_registry_unchecked(r);
  }
  static fs::path dir(const std::string& id) { return memory::client_dir_in(fsutil::data_root(), id); }
  static fs::path store_file(const std::string& id, memory::MemoryStore store) {
    return memory::store_path_in(fsutil::data_root(), id, store).value();
  }

  // Stands in for the queue of brain operations and records each as operation, entity and key, in
  // call order.
  test::InstalledBrainOps ops_;
  test::CommandHarness harness_;
};

// A brain belongs to a client or to a talent; both are cleared through the same guard.
TEST_F(MemoryEditCommandsTest, ClearingABrain) {
  add_talent("t1", "o1");
  // t2 belongs to o2, so clearing it while o1 is expected must fail on ownership although the
  // talent exists.
  add_talent("t2", "o2");
  const std::vector<std::string> owners{"c1", "t1"};
  std::map<std::string, std::vector<types::MemoryItem>> items;
  std::map<std::string, std::string> before;
  for (const std::string& id : owners) {
    items[id] = {test::memory_item(id, "one"), test::memory_item(id, "two")};
    test::write_feed_file(id, items[id]);
    test::spit(dir(id) / memory::kProfileFile, "{\"facts\":[]}");
    // The feed's bytes are kept before any call, so a refusal that rewrote the same items in
    // another form would show too.
    before[id] = test::slurp(memory::memory_feed_path_in(fsutil::data_root(), id));
  }

  // The cases cover the account generation, the active workspace, ownership, existence and the
  // form of the id. Clients and talents appear separately where their outcome could differ: the
  // ownership message names the kind of entity.
  const struct {
    std::string name;
    Json args;
    std::string message;
  } refusals[] = {
      {"stale generation", clear_args("c1", "o1", kGeneration - 1), account_boundary::kRefusal},
      {"stale generation, a talent", clear_args("t1", "o1", kGeneration - 1),
       account_boundary::kRefusal},
      {"another workspace", clear_args("c1", "o2"),
       "request rejected (403): " + std::string(kActiveWorkspaceChanged)},
      {"another workspace, a talent", clear_args("t1", "o2"),
       "request rejected (403): " + std::string(kActiveWorkspaceChanged)},
      {"a client of another organisation", clear_args("c2", "o1"),
       "request rejected (403): That client does not belong to the captured workspace."},
      {"a talent of another organisation", clear_args("t2", "o1"),
       "request rejected (403): That talent does not belong to the captured workspace."},
      {"no such client or talent", clear_args("nope"),
       "request rejected (404): No client or talent nope found"},
      {"an id that is no folder name", clear_args("../c1"), "io: Invalid name: \"../c1\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const Answer a = call("clear_client_memory_cmd", r.args);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], r.message);
    // Both owners are checked after each refusal. A receipt file for removed memories would mean
    // that the clear had started before the guard answered.
    for (const std::string& id : owners) {
      EXPECT_EQ(test::slurp(memory::memory_feed_path_in(fsutil::data_root(), id)), before[id]);
      EXPECT_FALSE(fs::exists(memory::removed_memories_path_in(fsutil::data_root(), id)));
    }
  }
  // A refused clear must not queue its brain operation either, or the brain would lose what the
  // feed still holds.
  EXPECT_TRUE(ops_->calls().empty());

  for (const std::string& id : owners) {
    SCOPED_TRACE(id);
    const Answer cleared = call("clear_client_memory_cmd", clear_args(id));
    ASSERT_TRUE(cleared.ok) << cleared.text;
    EXPECT_TRUE(cleared.value.is_null());
    EXPECT_TRUE(memory::read_memory_feed(id).value().empty());
    const auto rows = memory::read_jsonl<memory::RemovedMemory>(
        memory::removed_memories_path_in(fsutil::data_root(), id));
    // Each cleared item leaves a receipt in feed order, so row 0 is "one" and row 1 is "two".
    // These receipts are what makes a cleared memory recoverable.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].item, items[id][0]);
    EXPECT_EQ(rows[1].reason, "clear");
    const auto audit = memory::read_jsonl<memory_audit::MemoryAuditRow>(
        memory_audit::audit_log_path_in(fsutil::data_root(), id));
    // A clear writes one audit row however many items it removed; the number goes into the detail,
    // here 2.
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].detail, "reason=clear; items_receipted=2");
    EXPECT_EQ(audit[0].actor, memory_audit::local_actor());
    // The activity row names a client's organisation; a talent's clear logs none.
    const auto events = usage::events::list_all("o1").value();
    // The count is one in both rounds: clearing c1 adds the row, and clearing t1 afterwards leaves
    // it as the last one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.back().kind, "brain.cleared");
    EXPECT_EQ(events.back().target_id, "c1");
    EXPECT_EQ(events.back().summary, "Cleared the brain for Client c1");
    EXPECT_EQ(ops_->calls().back(), (test::BrainOpCall{"clear", id, ""}));
    // The learning lock must be free once the command has answered, or the next learning run for
    // this entity would wait.
    EXPECT_FALSE(memory::distill_lock(id)->held());
  }
  EXPECT_EQ(ops_->calls().size(), 2u);
}

TEST_F(MemoryEditCommandsTest, TheClearWaitsForTheLearningLock) {
  test::write_feed_file("c1", {test::memory_item("c1", "one")});
  // The test plays a learning run by holding the entity's lock itself, so the clear has something
  // to wait for.
  memory::DistillHolder learning = memory::distill_lock("c1")->acquire();
  auto answer = std::async(std::launch::async, [&] {
    return harness_.call("clear_client_memory_cmd", clear_args("c1"));
  });
  while (memory::distill_lock("c1")->waiters() == 0) std::this_thread::yield();
  // A registered waiter means the command has reached the lock. The item still being there shows
  // that the feed is not emptied before the lock is held.
  EXPECT_EQ(memory::read_memory_feed("c1").value().size(), 1u) << "nothing cleared while learning runs";
  // The release has to come before get(), because the command cannot finish while this thread
  // holds the lock.
  learning.release();
  EXPECT_TRUE(answer.get().ok);
  EXPECT_TRUE(memory::read_memory_feed("c1").value().empty());
}

TEST_F(MemoryEditCommandsTest, RestoringEachStore) {
  // The two profile texts hold the same empty fact list and differ in white space alone, so a
  // restore that parsed and rewrote the JSON would fail the byte comparison.
  const struct {
    memory::MemoryStore store;
    std::string old_text;
    std::string current_text;
  } cases[] = {
      {memory::kFeedStore, json::to_compact(test::memory_item("c1", "old")) + "\n",
       json::to_compact(test::memory_item("c1", "new")) + "\n"},
      {memory::kProfileStore, "{\n  \"facts\": []\n}", "{\"facts\":[]} "},
      {memory::kGraphStore, "{\"edge\":1}\n", "{\"edge\":2}\n"},
      {memory::kDecisionsStore, "{\"decision\":1}\n", "{\"decision\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.store.name()));
    const fs::path file = store_file("c1", c.store);
    test::spit(file, c.old_text);
    // The revision captures the old text; the file is then overwritten, which gives the restore a
    // different current state to save and replace.
    const auto taken = memory::snapshot_before_write("c1", c.store, "before a test edit").value();
    ASSERT_TRUE(taken);
    test::spit(file, c.current_text);

    const Answer a = call("memory_restore_revision",
                          {{"clientId", "c1"}, {"store", c.store.name()}, {"revId", taken->rev_id}});
    ASSERT_TRUE(a.ok) << a.text;
    // The answer describes the revision that was restored, not the snapshot made of the text it
    // replaced.
    EXPECT_EQ(a.value, Json::parse(json::to_compact(taken->meta())));
    EXPECT_EQ(test::slurp(file), c.old_text);
    const auto listed = memory::list_revisions("c1", c.store);
    // Two entries: the revision taken above and the one the restore made of the current text. The
    // newest comes first, so index 0 is the pre-restore one, which lets a restore be undone.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].reason, "pre-restore: " + taken->rev_id);
    EXPECT_EQ(memory::read_revision_file(memory::revision_path_in(fsutil::data_root(), "c1", c.store,
                                                                  listed[0].rev_id).value())
                  ->content,
              c.current_text);
    // The backup is separate from the revision history, and one restore adds one of them.
    EXPECT_EQ(fsutil::newest_backups(file).size(), 1u) << "the replaced file is kept as a backup";

    // Into a missing store file: created, no pre-restore snapshot.
    fs::remove(file);
    ASSERT_TRUE(call("memory_restore_revision",
                     {{"clientId", "c1"}, {"store", c.store.name()}, {"revId", taken->rev_id}})
                    .ok);
    EXPECT_EQ(test::slurp(file), c.old_text);
    // Still two, because a missing file leaves no current text to preserve.
    EXPECT_EQ(memory::list_revisions("c1", c.store).size(), 2u);
  }
  EXPECT_TRUE(ops_->calls().empty()) << "a restore queues no brain operation";
}

TEST_F(MemoryEditCommandsTest, RestoreRefusals) {
  const fs::path feed = store_file("c1", memory::kFeedStore);
  test::spit(feed, "x\n");
  const auto taken = memory::snapshot_before_write("c1", memory::kFeedStore, "r").value();
  // The id has the right form, so the command gets past the form check and fails on the file's
  // content, which is cut off in mid-object.
  const fs::path broken = memory::revision_path_in(fsutil::data_root(), "c1", memory::kFeedStore,
                                                   "20260101T000000000000000-000001-abcdef01")
                              .value();
  test::spit(broken, "{\"rev_id\":");
  // Bad arguments give a 400 or an invalid-name error, while a well-formed id that yields no
  // revision gives a 404. Revisions belong to one store, so a feed revision's id is not found
  // under the profile, and an unreadable revision file is reported just like a missing one.
  const struct {
    Json args;
    std::string message;
  } cases[] = {
      {{{"clientId", "c1"}, {"store", "Feed"}, {"revId", taken->rev_id}},
       R"(request rejected (400): unknown memory store "Feed" — expected "feed", "profile", "graph", or "decisions")"},
      {{{"clientId", "c1"}, {"store", "feed"}, {"revId", "../x"}},
       R"(request rejected (400): malformed revision id "../x")"},
      {{{"clientId", "c1"}, {"store", "feed"}, {"revId", ""}},
       R"(request rejected (400): malformed revision id "")"},
      {{{"clientId", "../c1"}, {"store", "feed"}, {"revId", taken->rev_id}},
       R"(io: Invalid name: "../c1")"},
      {{{"clientId", "c1"}, {"store", "profile"}, {"revId", taken->rev_id}},
       "request rejected (404): revision \"" + taken->rev_id + "\" not found for this brain's profile store"},
      {{{"clientId", "c1"}, {"store", "feed"}, {"revId", "20260101T000000000000000-000001-abcdef01"}},
       "request rejected (404): revision \"20260101T000000000000000-000001-abcdef01\" not found for "
       "this brain's feed store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Answer a = call("memory_restore_revision", c.args);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], c.message);
  }
  EXPECT_EQ(test::slurp(feed), "x\n");
  // The feed history holds two files by now, but the unreadable one is left out of the list. The
  // count also shows that no refusal took a pre-restore snapshot.
  EXPECT_EQ(memory::list_revisions("c1", memory::kFeedStore).size(), 1u);
}

TEST_F(MemoryEditCommandsTest, ARevisionRotatedOutWhileTheRestoreWaitedIsStillRestored) {
  const fs::path feed = store_file("c1", memory::kFeedStore);
  test::spit(feed, "old\n");
  const auto taken = memory::snapshot_before_write("c1", memory::kFeedStore, "r").value();
  // The feed has to differ from the revision, or the final check would pass without any restore.
  test::spit(feed, "new\n");
  memory::DistillHolder learning = memory::distill_lock("c1")->acquire();
  auto answer = std::async(std::launch::async, [&] {
    return harness_.call("memory_restore_revision",
                         {{"clientId", "c1"}, {"store", "feed"}, {"revId", taken->rev_id}});
  });
  while (memory::distill_lock("c1")->waiters() == 0) std::this_thread::yield();
  // The revision file disappears while the command is waiting, as rotation could make it do. The
  // restore succeeds only if the content was read before the wait, so moving that read behind the
  // lock would break this test.
  fs::remove(memory::revision_path_in(fsutil::data_root(), "c1", memory::kFeedStore, taken->rev_id).value());
  learning.release();
  const Answer a = answer.get();
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["rev_id"], taken->rev_id);
  EXPECT_EQ(test::slurp(feed), "old\n");
}

TEST_F(MemoryEditCommandsTest, AnAccountSwitchWhileTheRestoreWaitedRefusesIt) {
  const fs::path profile = store_file("c1", memory::kProfileStore);
  test::spit(profile, "{\"facts\":[]}");
  const auto taken = memory::snapshot_before_write("c1", memory::kProfileStore, "r").value();
  // The trailing space sets the current text apart from the snapshot, so an unwanted restore shows
  // in the bytes.
  test::spit(profile, "{\"facts\":[]} ");
  memory::DistillHolder learning = memory::distill_lock("c1")->acquire();
  auto answer = std::async(std::launch::async, [&] {
    return harness_.call("memory_restore_revision",
                         {{"clientId", "c1"}, {"store", "profile"}, {"revId", taken->rev_id}});
  });
  while (memory::distill_lock("c1")->waiters() == 0) std::this_thread::yield();
  // The generation was valid when the command began and is stale by the time it gets the lock. A
  // check made just once at the start would let the restore write under the new account, so it has
  // to be repeated after the wait.
  account_boundary::set_generation_for_testing(kGeneration + 1);
  learning.release();
  const Answer a = answer.get();
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["message"], account_boundary::kRefusal);
  EXPECT_EQ(test::slurp(profile), "{\"facts\":[]} ");
}

// ---- Profile facts, recovery and evicted facts ----

TEST_F(MemoryEditCommandsTest, FactCommandsQueueOnlyTheirOwnOperations) {
  const types::ProfileFact tone = test::fact("tone", "warm");
  // The key "dup" is stored twice on purpose, to show that a delete by key takes out each match.
  test::write_profile_file("c1", {tone, test::fact("dup", 1), test::fact("dup", 2)});
  // Copies the stored fact with its value unchanged and just the pin switched on, so an update
  // with it should not add to the value history.
  Json same = Json::parse(json::to_compact(tone));
  same["pinned"] = true;
  // The cases share one profile and depend on their order: the unpin comes before the update so
  // that the update has a pin to apply. Unknown keys succeed, change nothing and queue nothing.
  // The last case trims " size " to "size" and stores a null value without queuing an operation.
  const struct {
    std::string command;
    Json args;
    std::vector<test::BrainOpCall> ops;
    std::vector<std::string> keys;  // the profile's keys afterwards
  } cases[] = {
      {"delete_fact_cmd", {{"clientId", "c1"}, {"key", "nope"}}, {}, {"tone", "dup", "dup"}},
      {"pin_fact_cmd", {{"clientId", "c1"}, {"key", "nope"}, {"pinned", true}}, {}, {"tone", "dup", "dup"}},
      {"pin_fact_cmd", {{"clientId", "c1"}, {"key", "tone"}, {"pinned", true}}, {{"fact_pin", "c1", "tone"}}, {"tone", "dup", "dup"}},
      {"pin_fact_cmd", {{"clientId", "c1"}, {"key", "tone"}, {"pinned", false}}, {{"fact_unpin", "c1", "tone"}}, {"tone", "dup", "dup"}},
      {"update_profile_fact_cmd", {{"clientId", "c1"}, {"fact", same}}, {{"fact_set", "c1", "tone"}}, {"tone", "dup", "dup"}},
      {"delete_fact_cmd", {{"clientId", "c1"}, {"key", "dup"}}, {{"fact_delete", "c1", "dup"}}, {"tone"}},
      {"upsert_profile_fact_cmd", {{"entityId", "c1"}, {"key", " size "}, {"value", nullptr}}, {}, {"tone", "size"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // Without this, the comparison below would also see the operations of the earlier cases.
    ops_->clear_calls();
    const Answer a = call(c.command, c.args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(ops_->calls(), c.ops);
    const types::ClientProfile stored = test::stored_profile("c1");
    // The command answers with the whole profile, and it must match what was written to disk.
    EXPECT_EQ(a.text, json::to_compact(stored));
    std::vector<std::string> keys;
    for (const auto& f : stored.facts) keys.push_back(f.key);
    EXPECT_EQ(keys, c.keys);
  }
  // Updating with the current value applied the pin and left the history alone.
  const types::ClientProfile stored = test::stored_profile("c1");
  EXPECT_TRUE(stored.facts[0].pinned);
  // The value was "warm" before and after the update, so the history keeps its single entry.
  EXPECT_EQ(stored.facts[0].values.size(), 1u);
  EXPECT_TRUE(stored.facts[1].value.is_null());
  EXPECT_EQ(stored.facts[1].source, "onboarding");
  const auto audit = memory::read_jsonl<memory_audit::MemoryAuditRow>(
      memory_audit::audit_log_path_in(fsutil::data_root(), "c1"));
  // Seven commands ran. Deleting "nope" removed nothing and leaves no row, and pins and updates
  // leave none either.
  ASSERT_EQ(audit.size(), 1u) << "only the delete that removed facts is audited";
  EXPECT_EQ(audit[0].target, "dup");
}

// The incoming fact carries neither confidence nor history. Both are filled in when it is stored,
// and later refusals must leave those bytes alone.
TEST_F(MemoryEditCommandsTest, AStoredFactGetsItsConfidenceAndHistory) {
  const Answer a = call("update_profile_fact_cmd",
                        {{"clientId", "c1"},
                         {"fact", {{"key", "palette"}, {"value", {"teal", "sand"}}, {"source", "doc:brand.pdf"},
                                   {"pinned", false}, {"updated_at", "2026-01-02T00:00:00Z"}}}});
  ASSERT_TRUE(a.ok) << a.text;
  const Json& fact = a.value["facts"][0];
  EXPECT_EQ(fact["confidence"], "client");
  // The first history entry repeats the fact's own value, source, time and derived confidence, so
  // the history is complete from the first write on.
  EXPECT_EQ(fact["values"], Json::parse(R"([{"value":["teal","sand"],"source":"doc:brand.pdf",)"
                                        R"("at":"2026-01-02T00:00:00Z","confidence":"client"}])"));

  // A value that is not a fact, or arguments that are missing or mistyped, change nothing.
  const std::string before = test::slurp(dir("c1") / memory::kProfileFile);
  // In turn: a fact without its required fields, a fact that is plain text, and a complete fact
  // with a number as the client id.
  const Json refused[] = {
      {{"clientId", "c1"}, {"fact", {{"key", "tone"}}}},
      {{"clientId", "c1"}, {"fact", "tone"}},
      {{"clientId", 3}, {"fact", {{"key", "k"}, {"value", 1}, {"source", "team"}, {"pinned", false}, {"updated_at", "t"}}}},
  };
  for (const Json& args : refused) EXPECT_FALSE(call("update_profile_fact_cmd", args).ok) << args.dump();
  EXPECT_FALSE(call("pin_fact_cmd", {{"clientId", "c1"}, {"key", "palette"}, {"pinned", "yes"}}).ok);
  // A missing value is refused, although an explicit null is stored by the same command in the
  // test above.
  EXPECT_FALSE(call("upsert_profile_fact_cmd", {{"entityId", "c1"}, {"key", "k"}}).ok);
  EXPECT_EQ(test::slurp(dir("c1") / memory::kProfileFile), before);

  // The key is checked after trimming, so two spaces count as no key. An entity unknown to the
  // registry is refused, not created.
  const struct {
    Json args;
    std::string message;
  } upserts[] = {
      {{{"entityId", "c1"}, {"key", "  "}, {"value", 1}}, "request rejected (400): Fact key required"},
      {{{"entityId", "zz"}, {"key", "k"}, {"value", 1}}, "request rejected (404): No client or talent zz found"},
  };
  for (const auto& u : upserts) {
    const Answer refusal = call("upsert_profile_fact_cmd", u.args);
    ASSERT_FALSE(refusal.ok);
    EXPECT_EQ(refusal.value["message"], u.message);
  }
  EXPECT_EQ(call("delete_fact_cmd", {{"clientId", "../c1"}, {"key", "k"}}).value["message"],
            "io: Invalid name: \"../c1\"");
  // One operation in total, from the first update: none of the refused calls reached the queue.
  EXPECT_EQ(ops_->ops(), std::vector<std::string>{"fact_set"});
}

TEST_F(MemoryEditCommandsTest, RecoveringMemoriesAndAcknowledgingEvictions) {
  const types::MemoryItem gone = test::memory_item("c1", "gone");
  // The feed starts empty and the item exists only as a removal receipt, so whatever appears in
  // the feed later came from the restore.
  test::write_feed_file("c1", {});
  test::spit(memory::removed_memories_path_in(fsutil::data_root(), "c1"),
             json::to_compact(memory::RemovedMemory{"c1", "2026-01-01T00:00:00Z", "clear", gone}) + "\n");

  // With nothing to restore the command takes no lock: it answers while learning holds it.
  {
    memory::DistillHolder learning = memory::distill_lock("c1")->acquire();
    // An empty list and an id without a receipt both leave nothing to restore.
    for (const Json& ids : {Json::array(), Json::array({"unknown"})}) {
      auto answer = std::async(std::launch::async, [&] {
        return harness_.call("brain_restore_memories", {{"clientId", "c1"}, {"ids", ids}});
      });
      // Being ready while this thread still holds the lock is the proof that the command did not
      // wait for it.
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << ids.dump();
      const Answer a = answer.get();
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "[]");
    }
  }

  const Answer listed = call("brain_recoverable_memories", {{"clientId", "c1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["reason"], "clear");
  const Answer restored = call("brain_restore_memories", {{"clientId", "c1"}, {"ids", {gone.id}}});
  ASSERT_TRUE(restored.ok) << restored.text;
  ASSERT_EQ(restored.value.size(), 1u);
  EXPECT_EQ(restored.value[0]["text"], "gone");
  // The restored memory is a new item with the old text. Code that kept the former id will not
  // find it.
  EXPECT_NE(restored.value[0]["id"], gone.id);
  // Once restored, the receipt is no longer offered, so the same memory cannot be brought back
  // twice.
  EXPECT_EQ(call("brain_recoverable_memories", {{"clientId", "c1"}}).text, "[]");
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"memory_add", "reembed"}));

  // Facts set aside: listed until acknowledged.
  std::vector<types::ProfileFact> facts;
  // Keys k0 to k120 make 121 facts, one above the cap of 120, the smallest number that forces an
  // eviction.
  for (int i = 0; i < 121; ++i)
    facts.push_back(test::fact("k" + std::to_string(i), i));
  test::write_profile_file("c1", facts);
  // Reconciling with no new facts is enough to apply the cap to the stored profile.
  ASSERT_TRUE(memory::reconcile_profile("c1", {}));
  const Answer evicted = call("brain_evicted_facts", {{"clientId", "c1"}});
  ASSERT_TRUE(evicted.ok) << evicted.text;
  // One eviction record for the run, and it carries the cap that was in force.
  ASSERT_EQ(evicted.value.size(), 1u);
  EXPECT_EQ(evicted.value[0]["cap"], 120);
  // Acknowledging empties the list that the next call reads. It answers null, so a caller has to
  // ask again to see the new state.
  const Answer ack = call("brain_evicted_facts_ack", {{"clientId", "c1"}});
  ASSERT_TRUE(ack.ok) << ack.text;
  EXPECT_TRUE(ack.value.is_null());
  EXPECT_EQ(call("brain_evicted_facts", {{"clientId", "c1"}}).text, "[]");
  EXPECT_FALSE(call("brain_evicted_facts", {{"clientId", "a/b"}}).ok);
}

}  // namespace
}  // namespace zorv::app
