// Kills at every durable step of a pulled operation's apply, of a document completion and of a
// document install; the next delivery (or completion, or install) then finishes the work, and the
// result is that of one application: each row once, one outbox line, never a media-id record
// over bytes it does not name.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/apply.hpp"
#include "brain_sync/docs.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "support/crash_harness.hpp"
#include "sync/outbox.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using test_support::BrainSyncTest;
using test_support::brain_registry;
using test_support::slurp;
using test_support::spit;

std::string crash_at(const test::CrashPoint& at) {
  return "kill before step " + std::to_string(at.step) + (at.completed ? " (completed)" : "");
}

// The creation time is fixed, so nothing in the row depends on when the test runs.
types::MemoryItem crash_row(std::string id) {
  return types::MemoryItem{std::move(id), "c1", "", "notes", "text", std::nullopt,
                           "2026-01-01T00:00:00+00:00"};
}

class ApplyCrashTest : public BrainSyncTest {
 public:
  // The case table below reaches these through the fixture.
  using BrainSyncTest::root;
  using BrainSyncTest::state;
  using BrainSyncTest::write_feed;

  // Every kill starts from this same state. The sign-in and the registry come after the wipe, so
  // that whatever they store under the root is there for the operation.
  void reseed() {
    fs::remove_all(root());
    fs::create_directories(root());
    test::sign_in_for_sync();
    registry::save_registry_unchecked(brain_registry());
  }
  std::vector<std::string> feed_ids() const {
    std::vector<std::string> ids;
    const auto rows_read = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), "c1")).value();
    for (const auto& r : rows_read)
      ids.push_back(r.id);
    return ids;
  }
  // Counts rows, not distinct ids, so a row appended twice shows up as 2.
  std::size_t count(const std::string& id) const {
    const auto ids = feed_ids();
    return static_cast<std::size_t>(std::count(ids.begin(), ids.end(), id));
  }
  // Valid "brain_op" lines of w1's outbox (a broken line would not count).
  std::vector<BrainOp> queued() const {
    std::vector<BrainOp> out;
    // A line counts only if it reads as an outbox change, carries a payload, and that payload
    // converts to a BrainOp; anything else is passed over without an error.
    memory::for_each_jsonl_line(slurp(root() / "activity/w1.outbox.jsonl"), [&](std::string_view line) {
      auto change = sync::read_outbox_change(line);
      if (change && change->payload)
        if (auto op = json::from_value<BrainOp>(*change->payload)) out.push_back(*op);
    });
    return out;
  }
};

struct ApplyCase {
  const char* name;
  // May be null, when the case starts from the bare registry; the sweep's setup tests it before
  // the call.
  std::function<void(ApplyCrashTest&)> seed;
  // Held by value and made once, so each delivery in the sweep carries the same op_id. That id is
  // what the state remembers; a fresh one would make the second delivery a new operation.
  BrainOp op;
  std::function<void(ApplyCrashTest&, const std::string& where)> check;
};

TEST_F(ApplyCrashTest, AKilledApplyTakesEffectOnceWhenDeliveredAgain) {
  BrainOp add = BrainOp::make(kMemoryAdd);
  add.item = crash_row("new");
  BrainOp remove = BrainOp::make(kMemoryRemove);
  remove.item_id = "m1";
  BrainOp set = BrainOp::make(kFactSet);
  types::ProfileFact f;
  f.key = "tone";
  f.value = "warm";
  f.source = "manual";
  f.updated_at = "2026-02-01T00:00:00+00:00";
  set.fact = f;
  BrainOp docs = BrainOp::make(kDocRemove);
  // Two names, so that a kill can fall after one document has gone and before the other has.
  docs.doc_names = std::vector<std::string>{"a.pdf", "b.pdf"};
  BrainOp clear = BrainOp::make(kClear);
  // The proof is computed over the operation's id, the client, the name and the time, so "Ann",
  // "t" and "c1" here must stay equal to the fields beside it and to the client the operation is
  // applied to.
  clear.payload = nlohmann::json{
      {"confirm", {{"by", "Ann"}, {"at", "t"}, {"proof", clear_confirm_proof(clear.op_id, "c1", "Ann", "t")}}}};

  const auto seed_feed = [](ApplyCrashTest& t) { t.write_feed("c1", {"m1", "m2"}); };
  const std::vector<ApplyCase> cases = {
      {"memory_add", seed_feed, add,
       [](ApplyCrashTest& t, const std::string& where) {
         // A kill after the row is written but before the operation is noted must not lead to a
         // second row.
         EXPECT_EQ(t.count("new"), 1u) << where;
         EXPECT_EQ(t.count("m1"), 1u) << where;
       }},
      {"memory_remove", seed_feed, remove,
       [](ApplyCrashTest& t, const std::string& where) {
         EXPECT_EQ(t.feed_ids(), (std::vector<std::string>{"m2"})) << where;
         // One tombstone, though the removal may have run twice.
         EXPECT_EQ(t.state("c1").tombstones, (std::vector<std::string>{"m1"})) << where;
       }},
      {"fact_set", nullptr, set,
       [](ApplyCrashTest& t, const std::string& where) {
         const auto facts = load_profile_in_fallible(t.root(), "c1").value().facts;
         ASSERT_EQ(facts.size(), 1u) << where;
         EXPECT_EQ(facts[0].value, "warm") << where;
         // The fact keeps a single value: setting "warm" again must not add another entry beside
         // the first.
         EXPECT_EQ(facts[0].values.size(), 1u) << where;
       }},
      {"doc_remove",
       [](ApplyCrashTest& t) {
         spit(t.root() / "clients/c1/documents/a.pdf", "a");
         spit(t.root() / "clients/c1/documents/b.pdf", "b");
         ASSERT_TRUE(save_json_map(t.root() / "clients/c1/documents/.doc-meta.json",
                                   JsonMap<std::string>{{"a.pdf", "x"}, {"b.pdf", "y"}}));
       },
       docs,
       [](ApplyCrashTest& t, const std::string& where) {
         const fs::path dir = t.root() / "clients/c1/documents";
         EXPECT_FALSE(fs::exists(dir / "a.pdf")) << where;
         EXPECT_FALSE(fs::exists(dir / "b.pdf")) << where;
         std::size_t trashed = 0;
         // Names that start with a dot are not trashed documents. Exactly two others must remain:
         // fewer means that a document was lost on the way, more that one was trashed twice.
         for (const auto& e : fs::directory_iterator(dir / ".trash"))
           if (!e.path().filename().string().starts_with(".")) ++trashed;
         EXPECT_EQ(trashed, 2u) << where;
         EXPECT_TRUE(load_json_map<std::string>(dir / ".doc-meta.json").empty()) << where;
       }},
      {"clear", seed_feed, clear,
       [](ApplyCrashTest& t, const std::string& where) { EXPECT_TRUE(t.feed_ids().empty()) << where; }},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::CrashSweep sweep;
    // Runs anew for each kill, so nothing done before one kill is left for the next.
    sweep.setup = [&] {
      reseed();
      if (c.seed) c.seed(*this);
    };
    sweep.operation = [&] {
      auto applied = apply_and_ack_in(root(), "c1", c.op);
      // A returned error is thrown, so that a failed apply does not pass for a finished one.
      if (!applied) throw applied.error();
    };
    // The second delivery must succeed from whatever the kill left, including when the operation
    // had already taken effect in full.
    sweep.recover = [&](const test::CrashPoint& at) {
      auto again = apply_and_ack_in(root(), "c1", c.op);
      EXPECT_TRUE(again) << crash_at(at) << ": " << (again ? "" : again.error().message());
    };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::string where = crash_at(at);
      EXPECT_TRUE(already_applied(state("c1"), c.op.op_id)) << where;
      c.check(*this, where);
    };
    // A lower bound on what the sweep reports: if the apply stopped passing through the harness's
    // steps, the checks above would hold without having tested a kill.
    EXPECT_GT(test::run_crash_sweep(sweep), 2u);
  }
}

TEST_F(ApplyCrashTest, AKilledCompletionLeavesOneOutboxLineAndTheMark) {
  BrainOp op = BrainOp::make(kDocAdd);
  op.doc_name = "brief.pdf";
  // Converted once, so the first completion and the repeated one name the same operation.
  const nlohmann::json value = json::to_value(op);
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(); };
  sweep.operation = [&] { test::ok_or_throw(complete_queued_doc_add("c1", "w1", value, "m-1", "s")); };
  sweep.recover = [&](const test::CrashPoint& at) {
    auto again = complete_queued_doc_add("c1", "w1", value, "m-1", "s");
    EXPECT_TRUE(again) << crash_at(at) << ": " << (again ? "" : again.error().message());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = crash_at(at);
    const auto sent = queued();
    // Fatal, because the next line reads the first entry. A kill between the outbox line and the
    // applied mark is the case that could send the operation twice.
    ASSERT_EQ(sent.size(), 1u) << where;
    // The queued operation had no media id; the completion puts it in before the line is sent.
    EXPECT_EQ(sent[0].media_id, "m-1") << where;
    EXPECT_TRUE(already_applied(state("c1"), op.op_id)) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

TEST_F(ApplyCrashTest, AKilledInstallNeverLeavesARecordOverOtherBytes) {
  const fs::path source = root() / "cache/new.pdf";
  const fs::path dest = root() / "clients/c1/documents/brief.pdf";
  test::CrashSweep sweep;
  // The old version starts with a record that matches it, so the first thing an install could
  // break is that pairing.
  sweep.setup = [&] {
    reseed();
    spit(source, "version two");
    spit(dest, "version one");
    spit(doc_media_id_path(dest).value(), "m-1");
  };
  sweep.operation = [&] { test::ok_or_throw(install_doc_version(source, dest, "m-2")); };
  // There is no recover step here: the check must first see the files just as the kill left them,
  // and only then delivers again itself.
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = crash_at(at);
    const fs::path record = doc_media_id_path(dest).value();
    // Three states are allowed: no record at all, "m-1" over "version one", or "m-2" over "version
    // two". A missing record only means that the bytes are not vouched for, while a wrong one
    // would pass old bytes off as the new version.
    if (fs::exists(record)) {
      const std::string id = slurp(record);
      EXPECT_EQ(slurp(dest), id == "m-2" ? "version two" : "version one") << where << " record " << id;
    }
    if (at.completed) EXPECT_TRUE(doc_matches_media_id(dest, "m-2")) << where;
    // The next delivery finishes it.
    ASSERT_TRUE(install_doc_version(source, dest, "m-2")) << where;
    EXPECT_EQ(slurp(dest), "version two") << where;
    EXPECT_TRUE(doc_matches_media_id(dest, "m-2")) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::brain_sync
