// Runs of pulled operations through apply_and_ack_run_in against the same operations applied one
// by one through apply_and_ack_in: the same answers and the same feed, profile, state, removal
// log and eviction log, over adds, repeats, removals of seeded and of just-added rows, facts,
// pins, the fact cap and the feed cap; and a run killed at every durable step ends, once
// delivered again, as the run that was not killed.
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/apply.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "support/crash_harness.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::BrainSyncTest;
using test_support::brain_registry;
using test_support::slurp;
using test_support::spit;
using types::MemoryItem;
using types::ProfileFact;

// The client is always "c1", the one that the fixture applies to, and the time is fixed so that
// both paths are given identical rows.
MemoryItem run_item(std::string id, std::string kind = "notes", std::string text = "a note") {
  return MemoryItem{std::move(id), "c1", "", std::move(kind), std::move(text), std::nullopt,
                    "2026-01-01T00:00:00+00:00"};
}

// Each call makes an operation of its own, even for an equal row. A repeated delivery is written
// as a copy of the returned BrainOp, which keeps its op_id.
BrainOp add_op(MemoryItem item) {
  BrainOp op = BrainOp::make(kMemoryAdd);
  op.item = std::move(item);
  return op;
}

BrainOp remove_op(std::string id) {
  BrainOp op = BrainOp::make(kMemoryRemove);
  op.item_id = std::move(id);
  return op;
}

BrainOp pin_op(std::string key, bool pinned) {
  BrainOp op = BrainOp::make(pinned ? kFactPin : kFactUnpin);
  op.fact_key = std::move(key);
  return op;
}

// The time is a parameter so that a case can send a later value for the same key.
BrainOp set_op(std::string key, Json value, std::string at = "2026-02-01T00:00:00+00:00") {
  BrainOp op = BrainOp::make(kFactSet);
  ProfileFact f;
  f.key = std::move(key);
  f.value = std::move(value);
  f.source = "manual";
  f.updated_at = std::move(at);
  op.fact = f;
  return op;
}

// A line of the removal log without its time, which is the moment of the write. Read by the
// store's own reader: the lines carry rows of kilobytes, which nlohmann's reader took seconds
// over in the sanitized build.
std::string without_removed_at(std::string_view line) {
  Json row = json::parse_value(line).value();
  row.erase("removed_at");
  // nlohmann's default object keeps its keys sorted, so the dumped text does not depend on the
  // order in which the line had its fields.
  return row.dump();
}

// The eviction log's counterpart: the two paths write at different moments, so the time would
// differ even where everything else agrees.
std::string without_evicted_at(std::string_view line) {
  Json row = json::parse_value(line).value();
  row.erase("evicted_at");
  return row.dump();
}

class ApplyRunTest : public BrainSyncTest {
 public:
  using BrainSyncTest::root;
  using BrainSyncTest::state;
  using BrainSyncTest::write_feed;

  fs::path dir() const { return root() / "clients" / "c1"; }

  void reseed() {
    fs::remove_all(root());
    fs::create_directories(root());
    test::sign_in_for_sync();
    registry::save_registry_unchecked(brain_registry());
  }

  // What both paths must leave alike.
  struct Outcome {
    // One answer for each operation, in the order of delivery.
    std::vector<bool> changed;
    std::string feed;
    std::string profile;
    std::string state;
    std::vector<std::string> removed;
    std::vector<std::string> evicted;
    bool operator==(const Outcome&) const = default;
  };

  // The feed, the profile and the state are taken as raw text, so the order of rows, applied ids
  // and tombstones has to agree too, not only their content. The two logs are taken line by line,
  // because each line holds a time that must go first.
  Outcome outcome(std::vector<bool> changed) const {
    Outcome out;
    out.changed = std::move(changed);
    out.feed = slurp(dir() / "memory.jsonl");
    out.profile = slurp(dir() / "profile.json");
    out.state = slurp(dir() / std::string(kStateFile));
    memory::for_each_jsonl_line(slurp(dir() / "memory-removed.jsonl"), [&](std::string_view line) {
      out.removed.push_back(without_removed_at(line));
    });
    memory::for_each_jsonl_line(slurp(dir() / std::string(memory::kEvictedFactsFile)),
                                [&](std::string_view line) {
                                  out.evicted.push_back(without_evicted_at(line));
                                });
    return out;
  }

  // The reference path: each operation is read, applied and saved by itself before the next one
  // begins.
  Outcome one_by_one(const std::vector<BrainOp>& ops) {
    std::vector<bool> changed;
    for (const BrainOp& op : ops) {
      auto applied = apply_and_ack_in(root(), "c1", op);
      EXPECT_TRUE(applied) << op.kind << ": " << (applied ? "" : applied.error().message());
      // A failed operation has already failed the test; it counts as unchanged so that the answers
      // still line up with the operations.
      changed.push_back(applied.value_or(false));
    }
    return outcome(std::move(changed));
  }

  Outcome as_run(const std::vector<BrainOp>& ops) {
    auto applied = apply_and_ack_run_in(root(), "c1", ops);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message());
    // The empty outcome differs from the expected one, so a failed run also shows up in the
    // comparisons.
    if (!applied) return {};
    return outcome(applied->changed);
  }
};

// A feed of `rows` rows of about `bytes` bytes each. Each text is made once: the cases seed it
// twice each (one by one, then as a run), and writing megabytes of rows took a second each time.
void seed_rows(ApplyRunTest& t, int rows, std::size_t bytes) {
  static std::map<std::pair<int, std::size_t>, std::string> made;
  // Empty means not made yet. References into a std::map stay valid when other sizes are added
  // later.
  std::string& text = made[{rows, bytes}];
  if (text.empty()) {
    for (int i = 0; i < rows; ++i)
      text += json::to_compact(run_item("s" + std::to_string(i), "notes", std::string(bytes, 'x'))) +
              "\n";
  }
  // Written straight to the file, not through an apply, so the seeded rows leave no applied ids
  // and no facts behind.
  spit(t.dir() / "memory.jsonl", text);
}

struct RunCase {
  const char* name;
  std::function<void(ApplyRunTest&)> seed;
  // Called once per case, and both paths get the resulting list. Calling it for each path would
  // give the operations new ids, and the two states could never be equal.
  std::function<std::vector<BrainOp>()> ops;
};

TEST_F(ApplyRunTest, ARunEndsAsTheOperationsAppliedOneByOne) {
  // Three rows, one id that was removed earlier and one operation that was applied earlier, so
  // that a run has to respect what the state already holds and not only what the run itself did.
  const auto seeded = [](ApplyRunTest& t) {
    t.write_feed("c1", {"m1", "m2", "m3"});
    BrainSyncState s;
    note_tombstone(s, "gone");
    note_applied(s, "op-before");
    ASSERT_TRUE(save_state_in(t.root(), "c1", s));
  };
  const std::vector<RunCase> cases = {
      {"adds, repeats and a tombstoned add", seeded,
       [] {
         // The same operation twice in one run: the second must be recognised from the first,
         // whose id may not be on disk yet.
         BrainOp twice = add_op(run_item("n2", "tone", "warm"));
         BrainOp before = add_op(run_item("n9"));
         // Its row is new, but its id is the one the seed has noted, so the id alone decides the
         // answer.
         before.op_id = "op-before";
         return std::vector<BrainOp>{add_op(run_item("n1", "tone", "cool")),
                                     twice,
                                     twice,
                                     add_op(run_item("m1", "tone", "again")),
                                     add_op(run_item("gone")),
                                     before,
                                     add_op(run_item("n3", "palette", "linen"))};
       }},
      {"removals of seeded, missing and just-added rows", seeded,
       [] {
         // n1 is added, removed and added again under one id, so each step depends on the step
         // before it within the run and not only on the seeded feed. The second removal of m1 has
         // its own op_id and finds the row already gone.
         return std::vector<BrainOp>{remove_op("m2"),
                                     add_op(run_item("n1", "tone", "cool")),
                                     remove_op("absent"),
                                     remove_op("n1"),
                                     add_op(run_item("n1", "tone", "back")),
                                     add_op(run_item("n4")),
                                     remove_op("m1"),
                                     remove_op("m1")};
       }},
      {"a removal that overtakes its add", nullptr,
       [] {
         // The removal comes first, for a row that no one has seen, on a client without a feed.
         // The add that follows must get the same answer in a run as it does alone.
         return std::vector<BrainOp>{remove_op("later"), add_op(run_item("later", "tone")),
                                     add_op(run_item("other", "tone", "x"))};
       }},
      {"facts, pins and folds into pinned facts", seeded,
       [] {
         // The order matters: tone is set, folded into, pinned, folded into while pinned, pinned
         // again by a different operation, set with a later time, then released and folded into
         // once more. Between them comes a pin for a key that has no fact.
         return std::vector<BrainOp>{set_op("tone", "warm"),
                                     add_op(run_item("n1", "tone", "cool")),
                                     pin_op("tone", true),
                                     add_op(run_item("n2", "tone", "ignored while pinned")),
                                     pin_op("tone", true),
                                     pin_op("missing", true),
                                     set_op("tone", "bright", "2026-03-01T00:00:00+00:00"),
                                     pin_op("tone", false),
                                     add_op(run_item("n3", "tone", "folded again"))};
       }},
      {"pins only", [](ApplyRunTest& t) {
         // Only a profile is saved and no feed, so this run has no row to add or remove and works
         // on the profile alone.
         ASSERT_TRUE(save_profile_in(t.root(), "c1", types::ClientProfile{{[] {
           ProfileFact f;
           f.key = "tone";
           f.value = "warm";
           f.source = "manual";
           f.updated_at = "2026-01-01T00:00:00+00:00";
           return f;
         }()}}));
       },
       [] { return std::vector<BrainOp>{pin_op("tone", true), pin_op("tone", false), pin_op("tone", true)}; }},
      {"the fact cap", [](ApplyRunTest& t) {
         std::vector<BrainOp> ops;
         // Stops one short of the cap, so the first of the four adds that follow fills it and the
         // other three go past it.
         for (std::size_t i = 0; i < memory::kFactCap - 1; ++i)
         {
           ops.push_back(add_op(run_item("f" + std::to_string(i), "kind_" + std::to_string(i), "v")));
           // The seed runs once for each path, so ids made afresh would differ between the two
           // states. Fixed ids keep them comparable.
           ops.back().op_id = "seed-" + std::to_string(i);
         }
         for (const BrainOp& op : ops) ASSERT_TRUE(apply_and_ack_in(t.root(), "c1", op));
       },
       [] {
         std::vector<BrainOp> ops;
         for (int i = 0; i < 4; ++i)
           ops.push_back(add_op(run_item("cap" + std::to_string(i), "extra_" + std::to_string(i), "v")));
         return ops;
       }},
      {"adds across the feed cap", [](ApplyRunTest& t) { seed_rows(t, 1270, 4000); },
       [] {
         std::vector<BrainOp> ops;
         for (int i = 0; i < 12; ++i)
           ops.push_back(add_op(run_item("big" + std::to_string(i), "notes", std::string(4000, 'y'))));
         // One removal hits the row added last by this very run, the other the last seeded row:
         // with 1270 rows numbered from 0, that is s1269.
         ops.push_back(remove_op("big11"));
         ops.push_back(remove_op("s1269"));
         return ops;
       }},
      // The removal log keeps the operations' order: a removal, the cap's trim, a removal.
      {"removals on both sides of the feed cap's trim", [](ApplyRunTest& t) { seed_rows(t, 1270, 4000); },
       [] {
         // The removed row is an early one, taken out before the run's adds make the feed grow;
         // s1200 goes after three of them, and one more add follows.
         std::vector<BrainOp> ops{remove_op("s5")};
         for (int i = 0; i < 3; ++i)
           ops.push_back(add_op(run_item("big" + std::to_string(i), "notes", std::string(4000, 'y'))));
         ops.push_back(remove_op("s1200"));
         ops.push_back(add_op(run_item("big3", "notes", std::string(4000, 'y'))));
         return ops;
       }},
      // A line the feed cannot read is audited by the cap's own trim.
      {"the feed cap over a feed with an unreadable line", [](ApplyRunTest& t) {
         seed_rows(t, 1270, 4000);
         std::string text = slurp(t.dir() / "memory.jsonl");
         // Put at the very start, ahead of the oldest row, and ended with its own newline so that
         // the first row stays a line of its own.
         text.insert(0, "{not a row\n");
         spit(t.dir() / "memory.jsonl", text);
       },
       [] {
         std::vector<BrainOp> ops;
         for (int i = 0; i < 3; ++i)
           ops.push_back(add_op(run_item("big" + std::to_string(i), "notes", std::string(4000, 'y'))));
         return ops;
       }},
      // Adds look the feed up without parsing it again; a removal's rewrite and a row already
      // there deep in the feed are seen all the same.
      {"a feed of 20,000 rows", [](ApplyRunTest& t) { seed_rows(t, 20'000, 8); },
       [] {
         // Ids on both sides of a removal are tried: s12345 and s19999 are in the seeded feed, s7
         // is removed and then added back, and n2 is delivered again after that removal has
         // changed the feed.
         BrainOp twice = add_op(run_item("n2", "tone", "warm"));
         return std::vector<BrainOp>{add_op(run_item("n1", "tone", "cool")),
                                     add_op(run_item("s12345", "tone", "again")),
                                     twice,
                                     add_op(run_item("s19999")),
                                     remove_op("s7"),
                                     add_op(run_item("s7", "tone", "back")),
                                     add_op(run_item("n3", "palette", "linen")),
                                     twice,
                                     add_op(run_item("n4"))};
       }},
      {"past the applied-ids cap", [](ApplyRunTest& t) {
         // Noted once for both seeds: each note looks through the ids noted before it.
         static const BrainSyncState s = [] {
           BrainSyncState s;
           // Notes two ids fewer than the cap: the first two adds fill the list and the later ones
           // go past it.
           for (std::size_t i = 0; i + 2 < kAppliedOpsCap; ++i) note_applied(s, "old-" + std::to_string(i));
           return s;
         }();
         ASSERT_TRUE(save_state_in(t.root(), "c1", s));
       },
       [] {
         std::vector<BrainOp> ops;
         for (int i = 0; i < 6; ++i) ops.push_back(add_op(run_item("a" + std::to_string(i))));
         // Reuses the oldest noted id for the last operation. Five ids are noted before it, which
         // brings the count to the cap plus 3, so its answer depends on whether old-0 has been
         // dropped by then. A run that trimmed its list only at the end could answer differently
         // from single applies.
         ops[5].op_id = "old-0";
         return ops;
       }},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BrainOp> ops = c.ops();
    reseed();
    if (c.seed) c.seed(*this);
    const Outcome expected = one_by_one(ops);
    // The second path starts from a wiped root too, so nothing the first one wrote can help it.
    reseed();
    if (c.seed) c.seed(*this);
    const Outcome got = as_run(ops);
    // Compared field by field, so a failure names the file that differs.
    EXPECT_EQ(got.changed, expected.changed);
    EXPECT_EQ(got.feed, expected.feed);
    EXPECT_EQ(got.profile, expected.profile);
    EXPECT_EQ(got.state, expected.state);
    EXPECT_EQ(got.removed, expected.removed);
    EXPECT_EQ(got.evicted, expected.evicted);
  }
}

// The next run of a pull works on the feed the last one left, unless the file changed since:
// whatever another writer did between two runs, the second ends as its operations applied one
// by one over the file as it is then.
TEST_F(ApplyRunTest, ARunSeesTheFeedAsAnotherWriterLeftItAfterTheRunBefore) {
  const fs::path feed = dir() / "memory.jsonl";
  const auto replace_line = [feed](const std::string& id, const std::string& line) {
    test_support::replace_feed_line(feed, id, line);
  };
  struct Between {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Between> cases = {
      {"nothing", [] {}},
      {"a row appended by the local feed",
       [] { ASSERT_TRUE(memory::append_memory_item_silent("c1", run_item("local", "tone", "mine"))); }},
      {"a row's text changed in place, the size kept",
       [&] {
         // A change that the file's size does not show: a run that compared only the size would go
         // on with the old row.
         replace_line("m3", json::to_compact(MemoryItem{"m3", "c1", "", "notes", "u", std::nullopt, "c"}));
       }},
      {"a row in another form",
       [&] {
         // The same kind of row with spaces and another key order. The feeds are compared as text,
         // so the run must leave such a line in the form that single applies leave it in.
         replace_line("m3", R"({"client_id": "c1", "id": "m3", "project_id": "", "kind": "notes", )"
                            R"("text": "spaced", "source_chat_id": null, "created_at": "c"})");
       }},
      {"a row removed by the local feed",
       [&] {
         std::string text = slurp(feed);
         const std::size_t at = text.find("{\"id\":\"m4\"");
         // Erases the row together with its newline, from its first byte to the one after the
         // line's end, so no empty line stays behind.
         text.erase(at, text.find('\n', at) + 1 - at);
         spit(feed, text);
       }},
      {"the feed gone", [&] { fs::remove(feed); }},
  };
  // Leaves m2, m3, m4 and n1 in the feed, which is what the next run would work on if it did not
  // look at the file again.
  const std::vector<BrainOp> first = {add_op(run_item("n1", "tone", "cool")), remove_op("m1")};
  const std::vector<BrainOp> second = {add_op(run_item("n2", "tone", "warm")), remove_op("m2"),
                                       add_op(run_item("n3"))};
  for (const Between& c : cases) {
    SCOPED_TRACE(c.name);
    // Both paths go through the first run and the same change; only the second list is delivered
    // in two ways. Both lists are built once, outside the loop, so their ids are equal in the two
    // states.
    const auto seed = [&] {
      reseed();
      write_feed("c1", {"m1", "m2", "m3", "m4"});
      // A failed assertion in a lambda leaves only the lambda, so the test body would go on from
      // here and fail in its comparisons.
      ASSERT_TRUE(apply_and_ack_run_in(root(), "c1", first));
      c.change();
    };
    seed();
    const Outcome expected = one_by_one(second);
    seed();
    const Outcome got = as_run(second);
    EXPECT_EQ(got.changed, expected.changed);
    EXPECT_EQ(got.feed, expected.feed);
    EXPECT_EQ(got.profile, expected.profile);
    EXPECT_EQ(got.state, expected.state);
    EXPECT_EQ(got.removed, expected.removed);
  }
}

TEST_F(ApplyRunTest, ARunAtAnotherRootAppliesEachOperationAlone) {
  const fs::path other = root() / "elsewhere";
  const std::vector<BrainOp> ops = {add_op(run_item("x1")), add_op(run_item("x2")), remove_op("x1")};
  auto applied = apply_and_ack_run_in(other, "c1", ops);
  ASSERT_TRUE(applied) << applied.error().message();
  // The removal finds the row that the first add put there, so all three report a change and x2 is
  // the row that remains.
  EXPECT_EQ(applied->changed, (std::vector<bool>{true, true, true}));
  const auto rows = memory::read_memory_feed_at(memory::memory_feed_path_in(other, "c1")).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "x2");
  // The applied ids must be stored beside the feed they belong to, under the other root.
  for (const BrainOp& op : ops) EXPECT_TRUE(already_applied(load_state_in(other, "c1"), op.op_id));
}

TEST_F(ApplyRunTest, AKilledRunEndsAsOneApplicationWhenDeliveredAgain) {
  // The run touches every store at once: rows, the removal log, facts, a pin and the state, with
  // n1 both added and removed inside it, so that a kill can fall between any two of these writes.
  const std::vector<BrainOp> ops = {add_op(run_item("n1", "tone", "cool")),
                                    remove_op("m1"),
                                    set_op("palette", "linen"),
                                    add_op(run_item("n2", "tone", "warm")),
                                    pin_op("palette", true),
                                    remove_op("n1"),
                                    add_op(run_item("n3"))};
  const auto seed = [&] {
    reseed();
    write_feed("c1", {"m1", "m2"});
  };
  seed();
  // The same operations, ids included, run without a kill. Since the ids match, the state can be
  // compared as text later on.
  const Outcome reference = as_run(ops);

  const auto crash_at = [](const test::CrashPoint& at) {
    return "kill before step " + std::to_string(at.step) + (at.completed ? " (completed)" : "");
  };
  test::CrashSweep sweep;
  sweep.setup = seed;
  sweep.operation = [&] {
    auto applied = apply_and_ack_run_in(root(), "c1", ops);
    if (!applied) throw applied.error();
  };
  // The whole list is delivered again, not just its rest: the sender cannot know how far the
  // killed run came, so operations already noted must be passed over.
  sweep.recover = [&](const test::CrashPoint& at) {
    auto again = apply_and_ack_run_in(root(), "c1", ops);
    EXPECT_TRUE(again) << crash_at(at) << ": " << (again ? "" : again.error().message());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = crash_at(at);
    const BrainSyncState s = state("c1");
    for (const BrainOp& op : ops) EXPECT_TRUE(already_applied(s, op.op_id)) << where;
    // The answers are filled in from the reference and not compared: a repeated delivery may
    // rightly say that nothing changed where the first one did the work.
    const Outcome got = outcome(reference.changed);
    EXPECT_EQ(got.feed, reference.feed) << where;
    EXPECT_EQ(got.profile, reference.profile) << where;
    EXPECT_EQ(got.state, reference.state) << where;
    // A kill between the removal log and the feed's save logs that row again when delivered
    // again, as one operation's apply does: every row is logged, none other.
    EXPECT_EQ(std::set<std::string>(got.removed.begin(), got.removed.end()),
              std::set<std::string>(reference.removed.begin(), reference.removed.end()))
        << where;
  };
  // A higher bound than a single operation's 2, as a run over several stores has to pass more
  // steps at which it can be killed.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::brain_sync
