// The sync engine's side of the explore journal: the reconcile step that publishes intents a
// commit left behind (signed in against the local outbox, signed out, a moved generation, an
// unreadable journal, a crash in the middle), the pending questions of the pull and the bootstrap,
// and the export envelope of the shared slice.

#include "explore_vault/sync_state.hpp"

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "explore_vault/store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "sync/outbox.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::explore::reconcile_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Drives the reconcile step through files on disk: a test saves a sync state or writes raw journal
// text, calls the step with an account generation, then reads back the journal, the vault and the
// organisation's outbox. The journal is the state shared by these calls, so what one step leaves
// there is the input of the next, and the order within a test matters. The remaining tests ask the
// journal whether anything is pending, build the export from a saved vault, and kill the reconcile
// at its steps.
class ExploreReconcileTest : public test::SignedInTest {
 protected:
  fs::path journal_file() { return root() / "activity" / "explore-sync-state.json"; }
  // A missing outbox file gives an empty list. Lines that do not parse as a change are skipped
  // without an error, so a caller has to check the count to notice one.
  std::vector<sync::OutboxChange> outbox(const std::string& org) {
    std::vector<sync::OutboxChange> out;
    const fs::path path = sync::outbox_path(org).value();
    if (!fs::exists(path)) return out;
    std::istringstream lines(test::slurp(path));
    for (std::string line; std::getline(lines, line);) {
      if (auto change = sync::read_outbox_change(line)) out.push_back(std::move(*change));
    }
    return out;
  }
  // The local id is derived from the wire id, so "w1" gives "local-w1", and the two can't be
  // confused in a comparison. A null payload stands for a deleted collection.
  static CollectionIntent intent(const std::string& org, const std::string& wire, Json payload) {
    return CollectionIntent{"local-" + wire, CollectionOwner{org, wire}, std::move(payload), {}};
  }
  static Json payload(const std::string& wire) {
    return {{"collection", {{"id", wire}}}, {"items", Json::array()}};
  }
  // Fixed values, so a vault read back from disk can be compared with a fresh call.
  static ExploreVault snapshot() {
    ExploreVault v;
    v.items.push_back(ExploreItem{.id = "snap", .path = "p", .name = "n", .created_at = "t"});
    return v;
  }
};

TEST_F(ExploreReconcileTest, TheReconcileStepPublishesWhatACommitLeftBehind) {
  const std::uint64_t gen = account_boundary::generation();
  // No journal: nothing published and no file made.
  EXPECT_EQ(reconcile_sync_intents_at(gen), 0u);
  EXPECT_FALSE(fs::exists(journal_file()));

  // Only a vault snapshot: written to the vault and cleared.
  SyncState s;
  s.vault = snapshot();
  ASSERT_TRUE(save_sync_state(s));
  EXPECT_EQ(reconcile_sync_intents_at(gen), 0u);
  EXPECT_EQ(load_vault_raw().value(), snapshot());
  EXPECT_EQ(read_sync_state().value(), SyncState{});

  // Signed out: the intents stay.
  s = SyncState{};
  // The null payload in the middle is the one that must come out as "delete". Mixing it with two
  // upserts also shows that the order is kept across kinds.
  s.pending = {intent("org-1", "w1", payload("w1")), intent("org-1", "w2", nullptr), intent("org-1", "w3", payload("w3"))};
  ASSERT_TRUE(save_sync_state(s));
  test::sign_out_of_sync();
  // The generation is read again after signing out, because a stale one would throw, and this step
  // is about the quiet result: zero published and the intents kept.
  EXPECT_EQ(reconcile_sync_intents_at(account_boundary::generation()), 0u);
  EXPECT_EQ(read_sync_state().value(), s);
  test::sign_in_for_sync();

  // A generation that moved: the boundary's refusal, nothing written.
  const std::string before = test::slurp(journal_file());
  const std::uint64_t now = account_boundary::generation();
  // One past the current generation is enough for a mismatch. The three intents are still pending
  // here, so the byte comparison below would show a partial publish or a rewritten journal.
  EXPECT_THROW((void)reconcile_sync_intents_at(now + 1), AppError);
  EXPECT_EQ(test::slurp(journal_file()), before);

  // Signed in: the three, in order, as outbox changes of their collections.
  EXPECT_EQ(reconcile_sync_intents_at(now), 3u);
  const auto changes = outbox("org-1");
  ASSERT_EQ(changes.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {{"w1", "upsert"}, {"w2", "delete"}, {"w3", "upsert"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(changes[i].entity_type, "explore_collection");
    EXPECT_EQ(changes[i].entity_id, want[i].first);
    EXPECT_EQ(changes[i].op, want[i].second);
    EXPECT_EQ(changes[i].summary, "Updated shared collection");
  }
  EXPECT_EQ(changes[0].payload, payload("w1"));
  EXPECT_TRUE(read_sync_state().value().pending.empty());

  // A journal with an owner that is no safe path segment: its error, nothing written.
  test::spit(journal_file(),
             R"({"owners":{"c":{"org_id":"a/b","wire_id":"c"}},"item_origins":{},"pending":[],"vault":null})");
  const std::string unsafe = test::slurp(journal_file());
  // The slash in "a/b" would split the organisation id into two path segments. Reconcile throws
  // the same message that reading the journal returns as an error, and the file keeps its bytes.
  try {
    (void)reconcile_sync_intents_at(now);
    ADD_FAILURE() << "not refused";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), read_sync_state().error().message());
  }
  EXPECT_EQ(test::slurp(journal_file()), unsafe);
}

// Walks the journal through absent, one intent, snapshot only, unreadable, and missing beside a
// backup. The last two must throw, since answering "nothing pending" would hide intents that may
// exist.
TEST_F(ExploreReconcileTest, PendingQuestionsReadTheJournal) {
  EXPECT_FALSE(has_any_pending_sync_intent());
  EXPECT_FALSE(has_pending_sync_intent("org-1", "w1"));
  SyncState s;
  s.pending = {intent("org-1", "w1", payload("w1"))};
  ASSERT_TRUE(save_sync_state(s));
  EXPECT_TRUE(has_any_pending_sync_intent());
  EXPECT_TRUE(has_pending_sync_intent("org-1", "w1"));
  EXPECT_FALSE(has_pending_sync_intent("org-2", "w1"));
  // Wire ids are compared with case, so "W1" does not match the pending "w1".
  EXPECT_FALSE(has_pending_sync_intent("org-1", "W1"));
  s.pending.clear();
  s.vault = snapshot();
  ASSERT_TRUE(save_sync_state(s));
  // A vault snapshot alone counts as pending work for the general question, but it belongs to no
  // collection, so the question about one collection answers no.
  EXPECT_TRUE(has_any_pending_sync_intent());
  EXPECT_FALSE(has_pending_sync_intent("org-1", "w1"));

  test::spit(journal_file(), "{broken");
  EXPECT_THROW((void)has_any_pending_sync_intent(), AppError);
  EXPECT_THROW((void)has_pending_sync_intent("org-1", "w1"), AppError);
  // Missing while a backup of it exists.
  fs::remove(journal_file());
  // With no journal and no backup the same question answered false at the start of this test. The
  // backup beside it is what turns the absence into an error.
  test::spit(fs::path(journal_file().string() + ".bak.20260101T000000000"), "{}");
  try {
    (void)has_any_pending_sync_intent();
    ADD_FAILURE() << "not refused";
  } catch (const AppError& e) {
    EXPECT_NE(e.message().find("is missing while older safety evidence exists"), std::string::npos) << e.message();
  }
}

TEST_F(ExploreReconcileTest, TheExportListsTheSharedSliceOnce) {
  // Without an organisation the envelope still carries its keys, with a null org_id and empty
  // arrays.
  Json empty = export_sync_envelope(std::nullopt);
  EXPECT_EQ(empty["collections"], Json::array());
  EXPECT_EQ(empty["items"], Json::array());
  EXPECT_EQ(empty["org_id"], nullptr);
  EXPECT_EQ(empty["version"], 1);

  ExploreVault v;
  v.collections = {ExploreCollection{.id = "s1", .name = "A", .created_at = "t", .shared_with_org = true},
                   ExploreCollection{.id = "s2", .name = "B", .created_at = "t", .shared_with_org = true},
                   ExploreCollection{.id = "u", .name = "C", .created_at = "t"}};
  ExploreItem both{.id = "both", .path = "p", .name = "n", .created_at = "t"};
  // This item sits in both shared collections yet must be listed once: three items go in, the
  // unshared one drops out, and two remain.
  both.collection_ids = {"s1", "s2"};
  ExploreItem one{.id = "one", .path = "p", .name = "n", .created_at = "t"};
  one.collection_ids = {"s1"};
  ExploreItem unshared{.id = "private", .path = "p", .name = "n", .created_at = "t"};
  unshared.collection_ids = {"u"};
  v.items = {both, one, unshared};
  ASSERT_TRUE(save_vault_raw(v));
  // The ordered JSON type keeps insertion order, so the key check below tests the order the export
  // really produces. The default type would sort the keys and hide a difference.
  const nlohmann::ordered_json out = export_sync_envelope(std::string("org-9"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"collections", "exported_at", "items", "org_id", "version"}));
  ASSERT_EQ(out["collections"].size(), 2u);
  EXPECT_EQ(out["collections"][0]["id"], "s1");
  ASSERT_EQ(out["items"].size(), 2u);
  EXPECT_EQ(out["items"][0]["id"], "both");
  EXPECT_EQ(out["items"][1]["id"], "one");
  EXPECT_EQ(out["org_id"], "org-9");
  EXPECT_EQ(out["items"][0].dump(), json::to_compact(both));
}

TEST_F(ExploreReconcileTest, ACrashedReconcileLosesNoIntentAndTheNextOneFinishesIt) {
  SyncState s;
  s.pending = {intent("org-1", "w1", payload("w1")), intent("org-1", "w2", payload("w2"))};
  s.vault = snapshot();
  test::CrashSweep sweep;
  // Both folders are removed so that a run starts from the saved state alone and not from what a
  // killed run left behind.
  sweep.setup = [&] {
    fs::remove_all(root() / "explore");
    fs::remove_all(root() / "activity");
    ASSERT_TRUE(save_sync_state(s));
  };
  sweep.operation = [&] { (void)reconcile_sync_intents_at(account_boundary::generation()); };
  // Recovery is simply the same call again, with the generation read at that moment.
  sweep.recover = [&](const test::CrashPoint&) { (void)reconcile_sync_intents_at(account_boundary::generation()); };
  sweep.check = [&](const test::CrashPoint&) {
    EXPECT_EQ(load_vault_raw().value(), snapshot());
    EXPECT_TRUE(read_sync_state().value().pending.empty());
    std::set<std::string> published;
    // Collected in a set because an intent published just before the kill may be published again
    // by the recovery. A repeat is accepted, a lost intent is not.
    for (const auto& c : outbox("org-1")) published.insert(c.entity_id);
    EXPECT_EQ(published, (std::set<std::string>{"w1", "w2"}));
  };
  // The lower bound makes the test fail if the sweep finds hardly any steps to interrupt, when its
  // checks would prove little.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::explore::reconcile_test
