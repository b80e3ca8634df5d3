// The pull's step for a pulled "brain_op" change: changes that are not applied (unsafe or foreign
// entity, no or an undecodable payload, an operation applied before, a document the media
// service refused), an applied one with its answer, an account switch while the entity's
// learning lock is held, and applies racing local feed appends and local operation enqueues.
#include "brain_sync/remote.hpp"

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
#include "brain_sync/ops.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "media_sync/context.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "net/http.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "sync/config.hpp"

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

}  // namespace
}  // namespace zorv::brain_sync
