/*
 * Follows a local brain change into the places it leaves a trace: the workspace's outbox line, the
 * entity's sync state and the journal folder. Cases call a builder such as op_fact_pin, or hand
 * enqueue_op a ready operation, then read the outbox back and parse the payload with payload_op.
 * The op id found in the line is looked up in the state, so the two have to agree. Later cases
 * recompute the proof a clear carries, break the journal or the state on purpose, and call under
 * held brain locks to show which failures still send and which calls throw.
 */
#include "brain_sync/ops.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/removals.hpp"
#include "brain_sync/seam.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory_audit/memory_audit.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::slurp;
using test_support::spit;

class BrainOpsBuilderTest : public BrainSyncTest {};

// Only the id varies, so two calls with the same id serialise to equal JSON. The memory add row
// relies on this when it compares the sent item with a freshly built one.
types::MemoryItem item(std::string id) {
  return types::MemoryItem{std::move(id), "c1", "", "notes", "likes teal", std::nullopt,
                           "2026-01-01T00:00:00+00:00"};
}

// EXPECT is used because ASSERT macros cannot return from a function that yields a value. A
// missing payload is parsed as JSON null and a failed parse gives a default BrainOp, so the caller
// keeps running and reports its own mismatches too.
BrainOp payload_op(const sync::OutboxChange& change) {
  EXPECT_TRUE(change.payload);
  auto op = json::from_value<BrainOp>(change.payload.value_or(nlohmann::json()));
  EXPECT_TRUE(op) << (op ? "" : op.error().message());
  return op.value_or(BrainOp{});
}

// One row per builder: the line it queues (workspace, entity, summary) and what the operation
// carries; every line is an "upsert" of "brain_op" whose op id is already applied here.
TEST_F(BrainOpsBuilderTest, EachBuilderQueuesOneMarkedOperation) {
  const brain_graph::BrainEdge edge{"e1", "a", "b", "CAUSED", "2026-01-01T00:00:00+00:00"};
  const brain_graph::BrainDecision decision{"d1", "style", "s", "r", "o", {"x"}, "t"};
  const types::ProfileFact fact = types::ProfileFact::create("palette", "teal", "team", false, "t");
  struct Row {
    std::string name;
    std::string entity;
    std::string workspace;
    std::function<void()> build;
    std::string kind;
    std::string summary;
    // Checks only the fields particular to the row's kind; the loop checks kind, actor and op id
    // for every row.
    std::function<void(const BrainOp&)> carries;
  };
  // Lambdas with [&] refer to edge, decision and fact above, which outlive the loop. Rows run in
  // this order against one shared root, so what one row queued is still there for the next.
  const std::vector<Row> rows = {
      {"memory add", "c1", "w1", [] { op_memory_add("c1", item("i1")); }, "memory_add",
       "Brain memory added",
       [](const BrainOp& op) { EXPECT_EQ(json::to_value(op.item.value()), json::to_value(item("i1"))); }},
      {"fact set", "c1", "w1", [&] { op_fact_set("c1", fact); }, "fact_set", "Brain fact updated",
       [&](const BrainOp& op) { EXPECT_EQ(json::to_value(op.fact.value()), json::to_value(fact)); }},
      {"pin", "c1", "w1", [] { op_fact_pin("c1", "palette", true); }, "fact_pin",
       "Brain fact pin toggled", [](const BrainOp& op) { EXPECT_EQ(op.fact_key, "palette"); }},
      {"unpin", "c1", "w1", [] { op_fact_pin("c1", "palette", false); }, "fact_unpin",
       "Brain fact pin toggled", [](const BrainOp& op) { EXPECT_EQ(op.fact_key, "palette"); }},
      {"fact delete", "c1", "w1", [] { op_fact_delete("c1", "tone"); }, "fact_delete",
       "Brain fact deleted", [](const BrainOp& op) { EXPECT_EQ(op.fact_key, "tone"); }},
      {"decision", "c1", "w1", [&] { op_decision_add("c1", decision); }, "decision_add",
       "Brain decision recorded",
       [&](const BrainOp& op) { EXPECT_EQ(op.payload, json::to_value(decision)); }},
      {"edge of a talent", "t1", "w1", [&] { op_edge_add("t1", edge); }, "edge_add",
       "Brain edge added", [&](const BrainOp& op) { EXPECT_EQ(op.payload, json::to_value(edge)); }},
      {"outcome cleared", "c1", "w1", [] { op_outcome_flip("c1", "feedback:g1", std::nullopt); },
       "outcome_flip", "Brain outcome updated",
       [](const BrainOp& op) {
         EXPECT_EQ(op.marker, "feedback:g1");
         // Clearing an outcome has to arrive as an absent item. That is what tells it apart from
         // the next row, where the same kind carries a replacement.
         EXPECT_FALSE(op.item);
       }},
      {"outcome replaced", "c1", "w1", [] { op_outcome_flip("c1", "lesson:l1", item("i2")); },
       "outcome_flip", "Brain outcome updated",
       [](const BrainOp& op) {
         EXPECT_EQ(op.marker, "lesson:l1");
         EXPECT_EQ(op.item.value().id, "i2");
       }},
      {"documents removed", "c1", "w1", [] { op_doc_remove("c1", {"a.pdf", "b.txt"}); },
       "doc_remove", "Brain documents removed",
       [](const BrainOp& op) { EXPECT_EQ(op.doc_names, (std::vector<std::string>{"a.pdf", "b.txt"})); }},
      {"ingest mark", "c1", "w1", [] { op_ingest_mark("c1", "a.pdf", 4294967295u); },
       "ingest_mark", "Brain document ingested",
       [](const BrainOp& op) {
         EXPECT_EQ(op.doc_name, "a.pdf");
         // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value. Passing through a signed
         // 32-bit integer or a single-precision float on the way to JSON and back would change it.
         EXPECT_EQ(op.ingested_items, 4294967295u);
       }},
      {"client without organisation falls through to its talent row", "fall", "w2",
       [] { op_fact_delete("fall", "k"); }, "fact_delete", "Brain fact deleted",
       [](const BrainOp&) {}},
  };
  const std::string actor = memory_audit::local_actor();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted before build() because most rows share w1: the row has to add exactly one line to
    // whatever earlier rows left. The last row reads w2 instead.
    const std::size_t before = outbox(row.workspace).size();
    row.build();
    const std::vector<sync::OutboxChange> lines = outbox(row.workspace);
    // Has to stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), before + 1);
    const sync::OutboxChange& line = lines.back();
    EXPECT_EQ(line.workspace_id, row.workspace);
    EXPECT_EQ(line.entity_type, "brain_op");
    EXPECT_EQ(line.entity_id, row.entity);
    EXPECT_EQ(line.op, "upsert");
    EXPECT_EQ(line.summary, row.summary);
    const BrainOp op = payload_op(line);
    EXPECT_EQ(op.kind, row.kind);
    EXPECT_EQ(op.actor, actor);
    row.carries(op);
    const BrainSyncState marks = state(row.entity);
    // The builders are called without looking at a result, so the op id is taken from the queued
    // line. Finding that id in the state proves the line and the local mark belong to the same
    // operation.
    EXPECT_TRUE(already_applied(marks, op.op_id));
    // Fact deletes and document removals are among the rows and must leave no tombstone either.
    // The removal case further down shows the kind that does.
    EXPECT_TRUE(marks.tombstones.empty());
    EXPECT_TRUE(journal(row.entity).empty()) << "the journal was folded in and removed";
  }
}

// Nothing leaves for an empty document list, an entity of no workspace, an unsafe id, or while
// signed out: no line, no journal, no state file.
TEST_F(BrainOpsBuilderTest, OperationsThatAreNotSentLeaveNothingBehind) {
  struct Row {
    std::string name;
    std::string entity;
    std::function<void()> build;
  };
  const std::vector<Row> rows = {
      {"empty document list", "c1", [] { op_doc_remove("c1", {}); }},
      {"client without organisation", "c-none", [] { op_fact_pin("c-none", "k", true); }},
      {"client of an empty organisation", "c-empty", [] { op_fact_pin("c-empty", "k", true); }},
      {"empty client organisation wins over a talent's", "dup", [] { op_clear("dup"); }},
      {"unknown entity", "zz", [] { op_memory_add("zz", item("i1")); }},
      {"unsafe id", "..", [] { op_fact_delete("..", "k"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.build();
    // Both workspaces are checked on each row, so an operation routed to the wrong one fails as
    // well.
    EXPECT_TRUE(outbox("w1").empty());
    EXPECT_TRUE(outbox("w2").empty());
    EXPECT_FALSE(fs::exists(journal_dir(row.entity)));
    EXPECT_FALSE(fs::exists(state_path_in(root(), row.entity)));
  }
  // Signing out comes after the loop. Done earlier, it would let the rows above pass for the wrong
  // reason, because c1 normally sends and here must not.
  test::sign_out_of_sync();
  op_fact_pin("c1", "palette", true);
  EXPECT_TRUE(outbox("w1").empty());
  EXPECT_FALSE(fs::exists(journal_dir("c1")));
  EXPECT_FALSE(fs::exists(state_path_in(root(), "c1")));
}

TEST_F(BrainOpsBuilderTest, OnlyARemovalJournalsATombstoneAndTheActorIsFilledOnlyWhenEmpty) {
  BrainOp removal = BrainOp::make(kMemoryRemove);
  removal.item_id = "gone-1";
  // Emptied explicitly, so that the actor seen in the sent line can only have been filled in on
  // the way through enqueue_op.
  removal.actor = "";
  enqueue_op("c1", removal, "Brain memory removed");
  BrainOp clear = BrainOp::make(kClear);
  // A preset actor that differs from the local one, so an unconditional overwrite would show up in
  // the last check.
  clear.actor = "Someone Else <u-9>";
  enqueue_op("c1", clear, "Brain cleared");

  const BrainSyncState marks = state("c1");
  // The tombstone holds the removed item's id, not the operation's id, and the clear that follows
  // neither adds to the list nor empties it.
  EXPECT_EQ(marks.tombstones, (std::vector<std::string>{"gone-1"}));
  // Both operations are marked as applied, in the order they were enqueued.
  EXPECT_EQ(marks.applied_ops, (std::vector<std::string>{removal.op_id, clear.op_id}));
  const std::vector<sync::OutboxChange> lines = outbox();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(payload_op(lines[0]).actor, memory_audit::local_actor());
  EXPECT_EQ(payload_op(lines[1]).actor, "Someone Else <u-9>");
}

// The proof against an independent SHA-256 (python3's hashlib), an actor with colons included,
// and recomputed from a clear as it was sent.
TEST_F(BrainOpsBuilderTest, ClearProofsMatchAnIndependentDigestAndTheSentClear) {
  // The oracle's input below is built from this same constant, so the comparison there cannot
  // notice a changed label. The length check pins it separately.
  EXPECT_EQ(kClearProofLabel.size(), 19u);
  struct Input {
    std::string op_id, entity, actor, at;
  };
  // The hashed text puts the entity before the op id, while clear_confirm_proof takes the op id
  // first. For the second input it starts with the label, then ":t-9:op:", then the actor with its
  // own colons unescaped, then the time.
  const std::vector<Input> inputs = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "c1", "Ann <u1>", "2026-01-01T00:00:00+00:00"},
      {"op", "t-9", "Dr: Who <u:2>", "2026-02-03T04:05:06.789+00:00"},
      {"", "", "", ""},
  };
  nlohmann::json lines = nlohmann::json::array();
  for (const Input& in : inputs)
    lines.push_back(std::string(kClearProofLabel) + ":" + in.entity + ":" + in.op_id + ":" +
                    in.actor + ":" + in.at);
  // The texts travel as one JSON array on stdin, which keeps colons and angle brackets intact, and
  // the script prints one digest per line in input order.
  const std::string oracle = test::python_oracle(
      "import hashlib, json, sys\n"
      "for t in json.load(sys.stdin): print(hashlib.sha256(t.encode('utf-8')).hexdigest())\n",
      lines.dump());
  std::string expected;
  // The newline matches the one Python's print adds after each digest. Comparing the whole string
  // also checks the order and the lower-case hex form.
  for (const Input& in : inputs) expected += clear_confirm_proof(in.op_id, in.entity, in.actor, in.at) + "\n";
  EXPECT_EQ(oracle, expected);

  op_clear("c1");
  op_clear("c1");
  const std::vector<sync::OutboxChange> sent = outbox();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> proofs;
  for (const sync::OutboxChange& line : sent) {
    const BrainOp op = payload_op(line);
    ASSERT_TRUE(op.payload);
    const nlohmann::json& confirm = op.payload->at("confirm");
    // Exactly three members, so an extra field in the confirmation fails here even if the three
    // known ones are right.
    ASSERT_EQ(confirm.size(), 3u);
    EXPECT_EQ(op.actor, confirm.at("by").get<std::string>());
    EXPECT_EQ(confirm.at("by"), memory_audit::local_actor());
    EXPECT_TRUE(timefmt::parse_rfc3339(confirm.at("at").get<std::string>()));
    // Recomputed from the line's own op id, "by" and "at", so the sent fields are enough to verify
    // the proof once the entity is known.
    EXPECT_EQ(confirm.at("proof"),
              clear_confirm_proof(op.op_id, "c1", confirm.at("by").get<std::string>(),
                                  confirm.at("at").get<std::string>()));
    proofs.push_back(confirm.at("proof").get<std::string>());
  }
  // Entity and actor are the same for both clears and their times may coincide, so the op id has
  // to keep the proofs apart.
  EXPECT_NE(proofs[0], proofs[1]);
  // The confirmation's members as the line carries them: "at", "by", "proof".
  const std::string raw = slurp(root() / "activity" / "w1.outbox.jsonl");
  // Searches the raw text because nlohmann::json sorts object members by name when parsing, which
  // would hide the order actually written.
  EXPECT_NE(raw.find(R"("confirm":{"at":")"), std::string::npos) << raw;
}

// A failed journal loses only the local mark, a failed reconcile keeps the journal for later:
// the operation is sent either way, with the log line that says which.
TEST_F(BrainOpsBuilderTest, JournalAndReconcileFailuresAreLoggedAndTheOperationStillSent) {
  struct Row {
    std::string name;
    std::function<void()> break_it;
    std::string log;
    bool journal_kept;
  };
  // The rows fail at different steps. A plain file at the folder's path stops the journal entry
  // from being written at all; an unreadable state lets the entry be written and fails when it is
  // folded in.
  const std::vector<Row> rows = {
      {"journal folder is a file", [&] { spit(journal_dir("c1"), "x"); },
       "brain_sync: failed to journal local op for c1: ", false},
      {"state does not parse", [&] { spit(state_path_in(root(), "c1"), "not json"); },
       "brain_sync: retained durable local-op journal for c1: corrupt brain sync state: ", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the previous row left. The second row needs a usable journal folder again, and
    // the outbox count of 1 below only holds once the first row's line is gone.
    fs::remove_all(root() / "clients" / "c1");
    fs::remove_all(root() / "activity");
    row.break_it();
    test::LogCapture log(std::string(kBrainSyncLogTarget), spdlog::level::warn);
    op_fact_pin("c1", "palette", true);
    // Matches only the start of the message, because the rest depends on the system or parser
    // error text.
    EXPECT_NE(log.text().find(row.log), std::string::npos) << log.text();
    ASSERT_EQ(outbox().size(), 1u);
    if (row.journal_kept) {
      ASSERT_EQ(journal("c1").size(), 1u);
      EXPECT_TRUE(journal("c1")[0].ends_with(".json"));
      EXPECT_EQ(slurp(state_path_in(root(), "c1")), "not json") << "never replaced";
    }
  }
}

// Every entry of the log refuses to run under a brain lock (it would deadlock against an apply),
// also when reached through the seam the brain's writers call.
TEST_F(BrainOpsBuilderTest, EveryEntryThrowsUnderABrainLockInTheTestBuild) {
  const std::shared_ptr<memory::BrainOps> seam = make_brain_ops();
  // The two calls with empty lists matter: an empty document list queues nothing when no lock is
  // held, yet it must still throw here. The lock check therefore has to come before any early
  // return.
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"memory add", [] { op_memory_add("c1", item("i1")); }},
      {"fact set", [] { op_fact_set("c1", types::ProfileFact::create("k", 1, "team", false, "t")); }},
      {"pin", [] { op_fact_pin("c1", "k", true); }},
      {"delete", [] { op_fact_delete("c1", "k"); }},
      {"outcome", [] { op_outcome_flip("c1", "feedback:x", std::nullopt); }},
      {"documents", [] { op_doc_remove("c1", {"a"}); }},
      {"empty documents", [] { op_doc_remove("c1", {}); }},
      {"ingest", [] { op_ingest_mark("c1", "a", 1); }},
      {"clear", [] { op_clear("c1"); }},
      {"enqueue", [] { enqueue_op("c1", BrainOp::make(kClear), "x"); }},
      {"admit", [] { (void)admit_memory_removals("c1", {"i1"}); }},
      {"admit nothing", [] { (void)admit_memory_removals("c1", {}); }},
      {"finish", [] { (void)finish_memory_removals("c1"); }},
      {"withdraw", [] { (void)withdraw_memory_removals("c1", {"i1"}); }},
      {"seam edge", [&] { seam->op_edge_add("c1", nlohmann::json::object()); }},
      {"seam decision", [&] { seam->op_decision_add("c1", nlohmann::json::object()); }},
      {"seam fact set", [&] { seam->op_fact_set("c1", types::ProfileFact::create("k", 1, "team", false, "t")); }},
  };
  // Each entry takes its lock and returns the function that releases it. Capturing m in that
  // function keeps the handle alive until the release has run.
  const std::vector<std::pair<std::string, std::function<std::function<void()>()>>> locks = {
      {"feed lock", [] {
         auto m = memory::feed_disk_lock("c1");
         m->lock();
         return std::function<void()>([m] { m->unlock(); });
       }},
      {"feed lock of another entity", [] {
         // The calls are all for c1, so this entry shows that holding another entity's lock is
         // refused too, not just the lock of the entity being changed.
         auto m = memory::feed_disk_lock("t1");
         m->lock();
         return std::function<void()>([m] { m->unlock(); });
       }},
      {"brain file lock", [] {
         auto m = memory::brain_file_lock("c1");
         m->lock();
         return std::function<void()>([m] { m->unlock(); });
       }},
      {"state lock", [] {
         state_mutex().lock();
         return std::function<void()>([] { state_mutex().unlock(); });
       }},
  };
  for (const auto& [lock_name, take] : locks) {
    for (const auto& [call_name, call] : calls) {
      SCOPED_TRACE(lock_name + " / " + call_name);
      const std::function<void()> release = take();
      // EXPECT_THROW records a failure and carries on, even for another exception type, so
      // release() is reached. An ASSERT would return with the lock still held. With 4 locks and 17
      // calls, 68 pairs run.
      EXPECT_THROW(call(), std::logic_error);
      release();
    }
  }
  // After all refusals neither a line nor a journal folder exists, so the throw comes before
  // anything is written.
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(fs::exists(journal_dir("c1")));
  // Released, the same calls go through.
  op_fact_pin("c1", "k", true);
  EXPECT_EQ(outbox().size(), 1u);
}

}  // namespace
}  // namespace zorv::brain_sync
