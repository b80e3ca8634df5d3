// The pull's step for a pulled "brain_op" change: changes that are not applied (unsafe or foreign
// entity, no or an undecodable payload, an operation applied before, a document the media
// service refused), an applied one with its answer, an account switch while the entity's
// learning lock is held, applies racing local feed appends and local operation enqueues, and
// memory the user removed here that a pulled add or outcome flip must not bring back.
#include "brain_sync/remote.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/apply.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/removals.hpp"
#include "brain_sync/seam.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "media_sync/context.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "net/http.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "sync/config.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BrainSyncTest;

types::MemoryItem remote_row(std::string id, std::string entity = "c1") {
  return types::MemoryItem{std::move(id), std::move(entity), "", "notes", "text", std::nullopt,
                           "2026-01-01T00:00:00+00:00"};
}

sync::RemoteChange remote_change(const BrainOp& op, std::string entity = "c1") {
  sync::RemoteChange c;
  c.seq = 1;
  c.workspace_id = "w1";
  c.entity_type = "brain_op";
  c.entity_id = std::move(entity);
  c.op = "upsert";
  c.payload = json::to_value(op);
  return c;
}

BrainOp remote_memory_add(std::string id) {
  BrainOp op = BrainOp::make(kMemoryAdd);
  op.item = remote_row(std::move(id));
  return op;
}

class RemoteOpTest : public BrainSyncTest {
 protected:
  sync::SyncConfig config() const {
    auto c = sync::config();
    EXPECT_TRUE(c);
    sync::SyncConfig out = c.value_or(sync::SyncConfig{});
    out.base_url = server_.url("");
    return out;
  }
  std::expected<bool, AppError> pull(const sync::RemoteChange& change,
                                     std::string_view workspace = "w1") {
    return apply_remote_op(config(), client_, workspace, change);
  }
  std::vector<std::string> feed_ids(const std::string& entity = "c1") const {
    std::vector<std::string> ids;
    const auto rows_read = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), entity)).value();
    for (const auto& r : rows_read)
      ids.push_back(r.id);
    return ids;
  }

  test::FakeHttpServer server_;
  http::Client client_;
};

TEST_F(RemoteOpTest, ChangesThatCannotTakeEffectHereAreNotApplied) {
  const BrainOp op = remote_memory_add("m1");
  sync::RemoteChange unsafe = remote_change(op, "../c1");
  sync::RemoteChange foreign = remote_change(op, "c1");
  sync::RemoteChange none = remote_change(op);
  none.payload.reset();
  sync::RemoteChange garbage = remote_change(op);
  garbage.payload = nlohmann::json{{"kind", 7}};
  EXPECT_FALSE(pull(unsafe).value());
  EXPECT_FALSE(pull(foreign, "w2").value());
  EXPECT_FALSE(pull(none).value());
  EXPECT_FALSE(pull(garbage).value());
  EXPECT_FALSE(fs::exists(memory::memory_feed_path_in(root(), "c1")));
  EXPECT_FALSE(already_applied(state("c1"), op.op_id));

  EXPECT_TRUE(pull(remote_change(op)).value());
  EXPECT_EQ(feed_ids(), (std::vector<std::string>{"m1"}));
  EXPECT_TRUE(already_applied(state("c1"), op.op_id));
  EXPECT_FALSE(pull(remote_change(op)).value()) << "an applied op id";
  EXPECT_EQ(feed_ids(), (std::vector<std::string>{"m1"}));
}

TEST_F(RemoteOpTest, ADocumentTheMediaServiceRefusedLeavesItsOperationUnapplied) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(422, "no"); });
  BrainOp op = BrainOp::make(kDocAdd);
  op.doc_name = "brief.pdf";
  op.doc_type = "brief";
  op.media_id = "m-1";
  EXPECT_FALSE(pull(remote_change(op)).value());
  EXPECT_FALSE(already_applied(state("c1"), op.op_id));
  EXPECT_FALSE(fs::exists(root() / "clients/c1/documents"));
}

TEST_F(RemoteOpTest, AnAccountSwitchWhileWaitingForTheLearningLockFails) {
  const std::shared_ptr<memory::DistillLock> learning = memory::distill_lock("c1");
  memory::DistillHolder held = learning->acquire();
  const BrainOp op = remote_memory_add("m1");
  std::optional<std::expected<bool, AppError>> result;
  const sync::SyncConfig cfg = config();
  std::thread puller([&] { result = apply_remote_op(cfg, client_, "w1", remote_change(op)); });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (learning->waiters() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(learning->waiters(), 1u);
  { const account_boundary::AccountTransition moved = account_boundary::begin_transition(); }
  puller.join();
  held.release();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), media_sync::kStale);
  EXPECT_FALSE(fs::exists(memory::memory_feed_path_in(root(), "c1")));
  EXPECT_FALSE(already_applied(state("c1"), op.op_id));
}

// Pulled adds and local appends of one feed at once: every row lands exactly once.
TEST_F(RemoteOpTest, PulledAddsRacingLocalAppendsKeepEveryRowOnce) {
  constexpr int kRows = 60;
  // Local writers append to an existing entity's feed; the pulled add makes the folder itself.
  fs::create_directories(root() / "clients/c1");
  std::atomic<bool> go{false};
  std::thread local([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kRows; ++i)
      ASSERT_TRUE(memory::append_memory_item_silent("c1", remote_row("local" + std::to_string(i))));
  });
  go = true;
  for (int i = 0; i < kRows; ++i) {
    const BrainOp op = remote_memory_add("pulled" + std::to_string(i));
    ASSERT_TRUE(apply_and_ack_in(root(), "c1", op));
    // Delivered twice, as a pull that restarts would.
    ASSERT_TRUE(apply_and_ack_in(root(), "c1", op));
  }
  local.join();
  const std::vector<std::string> ids = feed_ids();
  const std::multiset<std::string> counted(ids.begin(), ids.end());
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(counted.count("pulled" + std::to_string(i)), 1u);
    EXPECT_EQ(counted.count("local" + std::to_string(i)), 1u);
  }
  EXPECT_EQ(ids.size(), 2u * kRows);
}

// Local builders refuse (in test builds) to run under a brain lock; an apply on another thread
// meanwhile must neither trip that check nor deadlock with them.
TEST_F(RemoteOpTest, AppliesRacingLocalEnqueuesCompleteWithTheLockChecksArmed) {
  constexpr int kOps = 40;
  std::vector<BrainOp> pulled;
  for (int i = 0; i < kOps; ++i) pulled.push_back(remote_memory_add("p" + std::to_string(i)));
  std::thread local([&] {
    for (int i = 0; i < kOps; ++i) op_fact_pin("c1", "tone", i % 2 == 0);
  });
  for (const BrainOp& op : pulled) ASSERT_TRUE(apply_and_ack_in(root(), "c1", op));
  local.join();
  const BrainSyncState s = state("c1");
  for (const BrainOp& op : pulled) EXPECT_TRUE(already_applied(s, op.op_id));
  std::size_t pins = 0;
  for (const sync::OutboxChange& c : outbox())
    if (auto op = json::from_value<BrainOp>(c.payload.value_or(nlohmann::json())); op && op->kind != kMemoryAdd) {
      ++pins;
      EXPECT_TRUE(already_applied(s, op->op_id));
    }
  EXPECT_EQ(pins, static_cast<std::size_t>(kOps));
  EXPECT_EQ(feed_ids().size(), static_cast<std::size_t>(kOps));
}

// A memory item the user removed on this device, finished or not, does not come back through the
// pull: a teammate's older add of it, or an outcome flip carrying it, leaves it out of the feed,
// out of the profile facts and out of the vector index, and is acknowledged. An item never
// removed here arrives through the same page.
TEST_F(RemoteOpTest, MemoryRemovedHereStaysOutOfTheBrainWhenAPullBringsItBack) {
  memory::install_brain_ops(make_brain_ops());
  const sync_engine::Slots previous = sync_engine::set_slots({.brain_op = &apply_remote_op});
  struct Restore {
    sync_engine::Slots slots;
    ~Restore() {
      (void)sync_engine::set_slots(slots);
      memory::install_brain_ops(nullptr);
    }
  } restore{previous};
  const auto row = [](std::string id, std::optional<std::string> source = std::nullopt) {
    // Each item's kind is its own profile fact key, so the facts show which item was folded in.
    return types::MemoryItem{id, "c1", "", "kind-" + id, "text of " + id, std::move(source),
                             "2026-01-01T00:00:00+00:00"};
  };
  {
    std::string text;
    for (const char* id : {"finished", "signed-out", "unfinished", "kept"})
      text += json::to_compact(row(id)) + "\n";
    text += json::to_compact(row("old-outcome", "chat-x")) + "\n";
    test_support::spit(memory::memory_feed_path_in(root(), "c1"), text);
  }
  const auto remove = [](std::string_view id) {
    auto feed = memory::lock_memory_feed("c1");
    ASSERT_TRUE(feed) << feed.error().message();
    auto removed = feed->remove_item(id, "user");
    ASSERT_TRUE(removed) << removed.error().message();
    ASSERT_EQ(*removed, 1u);
  };
  // Finished: published and its record gone.
  remove("finished");
  // Noted while signed out: the tombstone is kept, the record waits to be published.
  test::sign_out_of_sync();
  remove("signed-out");
  test::sign_in_for_sync();
  // Admitted and gone from the feed, and the process died before finishing it.
  ASSERT_TRUE(admit_memory_removals("c1", {"unfinished"}));
  {
    std::string text;
    for (const char* id : {"kept"}) text += json::to_compact(row(id)) + "\n";
    text += json::to_compact(row("old-outcome", "chat-x")) + "\n";
    test_support::spit(memory::memory_feed_path_in(root(), "c1"), text);
  }
  const std::vector<std::string> removed{"finished", "signed-out", "unfinished"};

  std::vector<BrainOp> ops;
  for (const std::string& id : removed) {
    BrainOp add = BrainOp::make(kMemoryAdd);
    add.item = row(id);
    ops.push_back(add);
  }
  // A flip that replaces a row of the feed, carrying a removed item: the row goes, the item stays out.
  BrainOp flip = BrainOp::make(kOutcomeFlip);
  flip.marker = "chat-x";
  flip.item = row("finished", "chat-x");
  ops.push_back(flip);
  BrainOp fresh = BrainOp::make(kMemoryAdd);
  fresh.item = row("new");
  ops.push_back(fresh);

  sync::PullResponse page;
  for (const BrainOp& op : ops) {
    sync::RemoteChange change = remote_change(op);
    change.seq = static_cast<std::int64_t>(page.changes.size()) + 1;
    page.changes.push_back(std::move(change));
  }
  page.cursor = static_cast<std::int64_t>(page.changes.size());
  test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::debug);
  auto applied = sync_engine::apply_pull_response(config(), client_, "w1", 0, page);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->total, 2u) << "the flip (it dropped a row) and the new item";

  EXPECT_EQ(feed_ids(), (std::vector<std::string>{"kept", "new"}));
  const BrainSyncState s = state("c1");
  for (const BrainOp& op : ops) EXPECT_TRUE(already_applied(s, op.op_id)) << op.kind;
  for (const std::string& id : removed)
    EXPECT_NE(std::find(s.tombstones.begin(), s.tombstones.end(), id), s.tombstones.end()) << id;
  EXPECT_TRUE(journal("c1").empty()) << "the waiting removals were published";
  std::vector<std::string> published;
  for (const sync::OutboxChange& c : outbox())
    if (auto op = json::from_value<BrainOp>(c.payload.value_or(nlohmann::json()));
        op && op->kind == kMemoryRemove)
      published.push_back(op->item_id.value_or(""));
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<std::string>{"finished", "signed-out", "unfinished"}));

  const types::ClientProfile profile = load_profile_in_fallible(root(), "c1").value();
  std::vector<std::string> keys;
  for (const types::ProfileFact& fact : profile.facts) keys.push_back(fact.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind-new"})) << "no removed item folded into a fact";
  const std::string lines = log.text();
  EXPECT_NE(lines.find("re-embed new skipped"), std::string::npos) << lines;
  for (const std::string& id : removed)
    EXPECT_EQ(lines.find("re-embed " + id + " skipped"), std::string::npos) << id << "\n" << lines;
}

}  // namespace
}  // namespace zorv::brain_sync
