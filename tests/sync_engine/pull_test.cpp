// The pull: the page walk's batching and its skipped foreign changes, the cursor and the
// bootstrap marker after a page, the 403 pause, deferred chat changes, the replay-snapshot fence,
// the serializer's wait, and media and brain changes parked until their slots exist.

#include <atomic>
#include <thread>

#include "chat_sync/deferred.hpp"
#include "store/account_boundary.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "sync/session.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/pull_fixture.hpp"
#include "types/registry.hpp"

namespace zorv::sync_engine::test_pull {
namespace {

// Records what the page walk does from two sides: the seqs that reach the board applier, and the
// number of batch commits. Only the board applier is set here. Both hooks capture this; PullTest's
// destructor removes them.
class PageWalkTest : public PullTest {
 protected:
  PageWalkTest() {
    save(seed());
    sync::PulledAppliers appliers;
    appliers.board = [this](sync::PulledApplyContext&, const RemoteChange& change) {
      boards_.push_back(change.seq);
      return true;
    };
    (void)sync::set_pulled_appliers(std::move(appliers));
    sync::set_before_batch_commit_for_testing([this] { ++batches_; });
  }
  std::vector<std::int64_t> boards_;
  int batches_ = 0;
};

// Builds an acceptable change for a type with little detail. Types not named here become deletes
// whose id comes from the seq, as with brain_op, so two of them never share an id.
RemoteChange typed_change(std::int64_t seq, const std::string& type) {
  if (type == "workspace") return pulled_change(seq, type, "w1", "upsert", json::to_value(pulled_org("w1")));
  if (type == "project") return pulled_change(seq, type, "p2", "upsert", project_row("p2"));
  if (type == "client") return pulled_change(seq, type, "c2", "upsert", client_row("c2"));
  if (type == "talent") return pulled_change(seq, type, "t9", "delete");
  if (type == "board") return pulled_change(seq, type, "p1", "upsert", Json::object());
  return pulled_change(seq, type, "x" + std::to_string(seq), "delete");
}

TEST_F(PageWalkTest, ConsecutiveRegistryChangesShareOneBatchAndOtherTypesGoAlone) {
  struct Case {
    std::vector<std::string> types;
    int batches;
  };
  // In the first row project and client share batch one, the board takes batch two, and talent
  // needs a third because the board ended the run. In the last row the brain delete separates
  // client and project but adds no batch of its own.
  const std::vector<Case> cases = {
      {{"project", "client", "board", "talent"}, 3},
      {{"workspace", "project", "client", "talent"}, 1},
      {{"board", "board"}, 2},
      {{"client", "brain_op", "project"}, 2},  // a brain delete ends the run without a batch
  };
  // Runs on across the cases, so each page begins where the stored cursor stands: the first covers
  // 1 to 4 with since 0, the second 5 to 8 with since 4.
  std::int64_t seq = 0;
  for (const Case& c : cases) {
    batches_ = 0;
    std::vector<RemoteChange> changes;
    for (const std::string& type : c.types) changes.push_back(typed_change(++seq, type));
    const auto applied = apply_page(seq - static_cast<std::int64_t>(c.types.size()), page(changes));
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(batches_, c.batches) << testing::PrintToString(c.types);
    EXPECT_EQ(stored_cursor(), seq);
  }
}

TEST_F(PageWalkTest, ForeignChangesAreSkippedOrDroppedInTheirBatchAndStillMoveTheCursor) {
  // Seq 1 and the board at 4 account for both batches and for the total of 2; the w2 changes add
  // to neither. The last change is foreign and its seq jumps from 4 to 9, so the final cursor
  // shows that skipped changes still count as passed.
  const auto applied = apply_page(
      0, page({pulled_change(1, "project", "p2", "upsert", project_row("p2")),
               pulled_change(2, "client", "c9", "upsert", client_row("c9", "w2"), "w2"),
               pulled_change(3, "board", "q1", "upsert", Json::object(), "w2"),
               pulled_change(4, "board", "p1", "upsert", Json::object()),
               pulled_change(9, "project", "q7", "upsert", project_row("q7", "w2"), "w2")}));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->total, 2u);
  EXPECT_EQ(boards_, std::vector<std::int64_t>({4}));
  EXPECT_EQ(batches_, 2);
  const types::Registry reg = registry::load_registry();
  EXPECT_TRUE(std::ranges::any_of(reg.projects, [](const auto& p) { return p.id == "p2"; }));
  EXPECT_FALSE(std::ranges::any_of(reg.clients, [](const auto& c) { return c.id == "c9"; }));
  EXPECT_FALSE(std::ranges::any_of(reg.projects, [](const auto& p) { return p.id == "q7"; }));
  EXPECT_EQ(stored_cursor(), 9);
}

TEST_F(PullTest, TheNewCursorAndTheBootstrapMarkerAfterAPage) {
  struct Case {
    std::string name;
    std::vector<RemoteChange> changes;
    std::int64_t server_cursor;
    std::int64_t cursor;
    bool marker_kept;
  };
  // The cursor ends at the larger of the server's cursor and the highest seq: max(0, 4) is 4 in
  // the third row, max(6, 2) is 6 in the fourth. The marker goes only in the first row, where the
  // page brings nothing and the cursor does not advance.
  const std::vector<Case> cases = {
      {"empty page at since: caught up", {}, 0, 0, false},
      {"empty page, larger server cursor", {}, 5, 5, true},
      {"only a brain delete", {pulled_change(4, "brain_op", "c1", "delete")}, 0, 4, true},
      {"a change below the server cursor", {pulled_change(2, "brain_op", "c1", "delete")}, 6, 6, true},
  };
  for (const Case& c : cases) {
    // Cursor and marker both live here, so each row starts as a device that has never pulled.
    fs::remove_all(activity());
    fs::create_directories(activity());
    fresh_workspace();
    const auto applied = apply_page(0, page(c.changes, c.server_cursor));
    ASSERT_TRUE(applied) << c.name << ": " << applied.error().message();
    EXPECT_EQ(applied->total, 0u) << c.name;
    EXPECT_EQ(stored_cursor(), c.cursor) << c.name;
    EXPECT_EQ(fs::exists(marker()), c.marker_kept) << c.name;
    EXPECT_TRUE(parked_seqs().empty()) << c.name;
    // The live channel learns whether the page reached the head.
    std::lock_guard lock(ws_client::reg::REG.mu);
    // The loop does not clear REG, so the last_pull set by the first row has to be taken back by
    // the second row's page.
    EXPECT_EQ(ws_client::reg::REG.orgs.at("w1").last_pull.has_value(), !c.marker_kept) << c.name;
  }
}

TEST_F(PullTest, A403PausesTheWorkspaceAndTheNextPullThatGetsThroughLiftsIt) {
  save(seed());
  // A cursor other than 0 lets the test see that the refused pull leaves it alone and that the
  // later request really asks from it, as since=7.
  store_cursor(7);
  server_.http().push(test::FakeResponse::text(403, "no"));
  const auto refused = pull();
  EXPECT_EQ(error_text(refused), "sync pull HTTP 403 Forbidden");
  EXPECT_TRUE(sync::is_paused("w1"));
  EXPECT_EQ(stored_cursor(), 7);

  server_.http().push(test::FakeResponse::text(500, "down"));
  EXPECT_EQ(error_text(pull()), "sync pull HTTP 500 Internal Server Error");
  EXPECT_TRUE(sync::is_paused("w1")) << "only a pull that reaches its apply lifts the pause";

  const auto pulled = pull();
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_FALSE(sync::is_paused("w1"));
  const std::vector<test::RecordedRequest> requests = server_.http().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/pull?workspace_id=w1&since=7&snapshot_v1=false");
  EXPECT_EQ(requests.back().header("Authorization"), "Bearer sync-test-token");
}

TEST_F(PullTest, ADeferredChatChangeIsStoredUncountedAndReplayedAfterTheNextRegistryPage) {
  save(seed());
  // The thread belongs to p-later, which the registry does not hold yet. That is why the change is
  // put aside instead of applied, and why it does not count in the total.
  const Json thread = {{"id", "t9"},       {"project_id", "p-later"}, {"scope", "project"},
                       {"title", "Later"}, {"created_at", "2026-01-01T00:00:00+00:00"}};
  const auto first = apply_page(0, page({pulled_change(1, "chat_thread", "t9", "upsert", thread)}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->total, 0u);
  EXPECT_EQ(chat_sync::load_deferred(chat_sync::deferred_dir("w1")).size(), 1u);

  // The test makes the project's directory itself; the replayed thread then leaves its index below
  // it, in chats/.threads.json.
  fs::create_directories(root() / "projects" / "p-later");
  const auto second =
      apply_page(1, page({pulled_change(2, "project", "p-later", "upsert", project_row("p-later"))}));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(chat_sync::load_deferred(chat_sync::deferred_dir("w1")).empty());
  EXPECT_TRUE(fs::exists(root() / "projects" / "p-later" / "chats" / ".threads.json"));
}

// Snapshot changes 1 to 3 (the brain delete between the projects splits them into two
// batches), then change 4 after the snapshot's cursor.
sync::PullResponse snapshot_page() {
  sync::PullResponse response = page({pulled_change(4, "client", "c1", "upsert", client_row("c1"))}, 4);
  response.snapshot = sync::ReplaySnapshot{
      3, {pulled_change(1, "project", "p1", "upsert", project_row("p1")),
          pulled_change(2, "brain_op", "c1", "delete"),
          pulled_change(3, "project", "p2", "upsert", project_row("p2"))}};
  return response;
}

TEST_F(PullTest, ALocalEditDuringASnapshotApplyFailsThePageBeforeTheCursorMoves) {
  fresh_workspace();
  // Index 2 is the third snapshot change, p2. By then p1's batch is committed, because the brain
  // delete ended that run, so the queued edit to p9 lands between two batches and exactly one
  // project remains.
  set_before_pulled_change_for_testing([](std::size_t index) {
    if (index != 2) return;
    ASSERT_TRUE(sync::try_enqueue("w1", "project", "p9", "upsert", project_row("p9"), "s").value());
  });
  const auto applied = apply_page(0, snapshot_page());
  EXPECT_EQ(error_text(applied), "Local state changed during sync snapshot apply; retrying full replay");
  // No cursor and a kept marker mean the half-applied snapshot is never taken for a finished one.
  EXPECT_EQ(stored_cursor(), std::nullopt);
  EXPECT_TRUE(fs::exists(marker()));
  const types::Registry partial = registry::load_registry();
  EXPECT_EQ(partial.projects.size(), 1u) << "what applied before the edit stays";

  // A clean device applies the same snapshot whole, in order.
  set_before_pulled_change_for_testing(nullptr);
  fs::remove_all(activity());
  fs::create_directories(activity());
  fresh_workspace();
  const auto clean = apply_page(0, snapshot_page());
  ASSERT_TRUE(clean) << clean.error().message();
  // p1 and p2 from the snapshot and c1 from the change after it; the brain delete is not counted.
  EXPECT_EQ(clean->total, 3u);
  EXPECT_EQ(stored_cursor(), 4);
}

TEST_F(PullTest, ADeviceThatGainedLocalStateRefusesTheSnapshotItAskedFor) {
  // Unlike fresh_workspace, the seed holds more than the bare workspace. The page is refused
  // before anything is applied, with "before" in the error where the previous test has "during".
  save(seed());
  EXPECT_EQ(error_text(apply_page(0, snapshot_page())),
            "Local state changed before sync snapshot apply; retrying full replay");
  EXPECT_EQ(stored_cursor(), std::nullopt);
}

TEST_F(PullTest, AnAccountTransitionEndsTheWaitForTheSerializer) {
  save(seed());
  // An optional lets the guard outlive the block below and be released at a chosen point, after
  // the waiter has ended.
  std::optional<PullGuard> held;
  {
    auto guard = acquire_pull_serializer(cfg(), "w1");
    ASSERT_TRUE(guard) << guard.error().message();
    held.emplace(std::move(*guard));
  }
  PullSerializer& serializer = pull_serializer("w1");
  std::string waited;
  // waited is written by the thread and read only after join, so it needs no lock of its own.
  std::thread waiter([&] { waited = error_text(acquire_pull_serializer(cfg(), "w1")); });
  // The transition must not begin until the waiter is counted as waiting; otherwise it could come
  // before the wait and the test would not exercise a wait being cut short. The lock is released
  // on each round so that the waiter can get in.
  for (;;) {
    {
      std::lock_guard lock(serializer.mu);
      if (serializer.waiting > 0) break;
    }
    std::this_thread::yield();
  }
  { const account_boundary::AccountTransition moved = account_boundary::begin_transition(); }
  // The guard is still held here, so the waiter can return only because of the transition, not
  // because the serializer became free.
  waiter.join();
  EXPECT_EQ(waited, kPullWaitAccountChanged);
  held.reset();

  // The serializer is free again for the new account's configuration.
  EXPECT_EQ(error_text(acquire_pull_serializer(cfg(), "w1")), "");
}

class ParkingTest : public PageWalkTest {
 protected:
  static RemoteChange media(std::int64_t seq, const std::string& id) {
    return pulled_change(seq, "media", id, "upsert", Json{{"id", id}});
  }
  static RemoteChange brain(std::int64_t seq, const std::string& entity) {
    return pulled_change(seq, "brain_op", entity, "upsert", Json{{"op_id", "op" + std::to_string(seq)}});
  }
  // Slots that record the seq of each call, answering `answer`.
  void install(std::expected<bool, AppError> answer) {
    // One recorder serves both slots, so calls_ shows the order across media and brain changes
    // together. The answer is copied into it and given to each call: true for applied, false for
    // skipped, or an error.
    Slots s;
    const auto record = [this, answer](const sync::SyncConfig&, const http::Client&,
                                       std::string_view ws, const RemoteChange& change) {
      EXPECT_EQ(ws, "w1");
      calls_.push_back(change.seq);
      return answer;
    };
    s.media = record;
    s.brain_op = record;
    (void)set_slots(std::move(s));
  }
  std::vector<std::int64_t> calls_;
};

TEST_F(ParkingTest, ChangesWithoutASlotAreParkedAndAppliedFirstOnceItIsInstalled) {
  (void)set_slots({});
  // The page lists 3, 1, 2 and the records come back as 1, 2, 3, so parked changes are kept in seq
  // order. The brain delete is not parked. The cursor moves to 4 all the same, so later pulls no
  // longer ask for these changes and the records must hold them.
  const auto parked =
      apply_page(0, page({brain(3, "c1"), media(1, "m1"), brain(2, "c1"),
                          pulled_change(4, "brain_op", "c1", "delete")}));
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_EQ(parked->total, 0u);
  EXPECT_EQ(stored_cursor(), 4);
  EXPECT_EQ(parked_seqs(), std::vector<std::int64_t>({1, 2, 3}));

  install(true);
  const auto applied = apply_page(4, page({media(5, "m5"), typed_change(6, "board")}));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(calls_, std::vector<std::int64_t>({1, 2, 3, 5}));
  EXPECT_EQ(boards_, std::vector<std::int64_t>({6}));
  // Four slot calls and one board make 5. hydrated counts the media changes m1 and m5, and c1
  // appears once although two brain changes touched it.
  EXPECT_EQ(applied->total, 5u);
  EXPECT_EQ(applied->hydrated, 2u);
  EXPECT_EQ(applied->brain_entities, std::vector<std::string>({"c1"}));
  EXPECT_TRUE(parked_seqs().empty());
  EXPECT_EQ(stored_cursor(), 6);
}

TEST_F(ParkingTest, ASkippedParkedChangeGoesAndAFailingOneStopsThePullWithItsRecordKept) {
  (void)set_slots({});
  ASSERT_TRUE(apply_page(0, page({media(1, "m1"), media(2, "m2")})));

  install(std::unexpected(AppError::config("media store down")));
  // The first parked change fails, so neither the second nor the page's board is tried. Records
  // and cursor stay as they were, and the same page can be sent again, as happens below.
  EXPECT_EQ(error_text(apply_page(2, page({typed_change(3, "board")}))), "media store down");
  EXPECT_EQ(calls_, std::vector<std::int64_t>({1}));
  EXPECT_TRUE(boards_.empty());
  EXPECT_EQ(parked_seqs(), std::vector<std::int64_t>({1, 2}));
  EXPECT_EQ(stored_cursor(), 2);

  calls_.clear();
  // An answer of false means there was nothing to apply, not that it failed: both records are
  // removed and the pull goes on to the board.
  install(false);
  ASSERT_TRUE(apply_page(2, page({typed_change(3, "board")})));
  EXPECT_EQ(calls_, std::vector<std::int64_t>({1, 2}));
  EXPECT_TRUE(parked_seqs().empty());
  EXPECT_EQ(stored_cursor(), 3);
}

}  // namespace
}  // namespace zorv::sync_engine::test_pull
