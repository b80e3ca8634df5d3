/*
 * Tests the handling of two memory items that contradict each other. A verdict becomes a proposal
 * under a key derived from the pair, and the proposal waits in a short queue stored per client.
 * From there it is dismissed, taken or applied, and keys that were dismissed or applied are
 * remembered as settled. Applying changes the feed, links the items in the graph and reports the
 * addition, so that test looks at all of these. The rest covers damaged files, two threads working
 * on one queue, and the event sent for a proposal.
 */
#include "memory/conflicts.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::MemoryItem;

class ConflictsTest : public test::TempRootTest {
 protected:
  ConflictsTest() { fs::create_directories(dir()); }
  fs::path dir() const { return root() / "clients/c1"; }
  // Builds a keep_new proposal, which removes the old item and adds nothing. The caller chooses
  // the key in place of a digest, so the tests can tell entries apart by name. value() throws if
  // no proposal was made.
  PendingConflict pending(std::string key) {
    MemoryItem old_item = test::memory_item("c1", "old");
    MemoryItem new_item = test::memory_item("c1", "new");
    return conflict_proposal("c1", new_item, old_item, {"keep_new", "contradiction", "s", {}},
                             key, "2026-01-01T00:00:00+00:00")
        .value();
  }
  std::vector<std::string> pending_keys() {
    std::vector<std::string> out;
    for (const PendingConflict& p : load_pending_conflicts("c1")) out.push_back(p.pair_key);
    return out;
  }

  test::InstalledBrainOps ops_;
  test::RecordedBrainEvents events_;
};

TEST_F(ConflictsTest, PairKeysMatchAnIndependentDigest) {
  // A fixed digest, so a change to the key format is noticed even without the script below. Keys
  // are stored in files, and a new format would no longer match those already settled.
  EXPECT_EQ(conflict_pair_key("tone", "abc", "abd"), "11770fd7d958d0a6");
  struct Case {
    std::string kind, a, b;
  };
  // Covers swapped order, stray whitespace, letter case inside and outside ASCII, equal texts, and
  // one text that is the beginning of the other.
  const std::vector<Case> cases = {
      {"tone", "abc", "abd"},          {"tone", "abd", "abc"},
      {"tone", "  ABC\t", "\nAbD "},   {"Tone ", "abc", "abd"},
      {"style", "abc", "abd"},         {"tone", "ab", "abc"},
      {"tone", "ÉCLAIR ẞ", "éclair"},  {"tone", "x", "x"},
      {"tone", "", "zz"},              {"tone", "\u00e9", "f"},
  };
  // One JSON array per line carries tabs, newlines and accents in the texts without breaking the
  // line-by-line reading.
  std::string input;
  for (const Case& c : cases) input += Json::array({c.kind, c.a, c.b}).dump() + "\n";
  // Trims and lower-cases all three parts, then sorts the two texts by their UTF-8 bytes so that
  // the order of the pair does not matter. The zero bytes keep the parts from running into each
  // other, and the first 16 hex digits form the key.
  const std::string script = R"(
import hashlib, json, sys
for line in sys.stdin:
    kind, a, b = (s.strip().lower() for s in json.loads(line))
    first, second = sorted([a.encode(), b.encode()])
    print(hashlib.sha256(kind.encode() + b"\0" + first + b"\0" + second).hexdigest()[:16])
)";
  const std::string expected = test::python_oracle(script, input);
  std::string got;
  for (const Case& c : cases) got += conflict_pair_key(c.kind, c.a, c.b) + "\n";
  EXPECT_EQ(got, expected);
  EXPECT_EQ(conflict_pair_key("tone", "abc", "abd"), conflict_pair_key("tone", " ABD ", "Abc"));
  EXPECT_NE(conflict_pair_key("tone", "abc", "abd"), conflict_pair_key("style", "abc", "abd"));
}

// The list holds 500 keys and drops the oldest: after k0 to k499, adding k500 pushes out k0 and
// leaves k1 in front. A pair whose key has dropped out counts as unsettled again.
TEST_F(ConflictsTest, SettlingKeepsTheNewestFiveHundred) {
  EXPECT_FALSE(conflict_is_settled("c1", "k0"));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(settle_conflict("c1", "k" + std::to_string(i)));
  EXPECT_TRUE(conflict_is_settled("c1", "k0"));
  const fs::path state = dir() / kConflictStateFile;
  const auto before = fs::last_write_time(state);
  const std::string text = test::slurp(state);
  // Settling a known key does not move it to the end either, so its age counts from the first
  // time.
  ASSERT_TRUE(settle_conflict("c1", "k7"));
  EXPECT_EQ(test::slurp(state), text) << "an already settled key writes nothing";
  EXPECT_EQ(fs::last_write_time(state), before);
  ASSERT_TRUE(settle_conflict("c1", "k500"));
  const ConflictState now = load_conflict_state("c1");
  ASSERT_EQ(now.settled.size(), 500u);
  EXPECT_EQ(now.settled.front(), "k1");
  EXPECT_EQ(now.settled.back(), "k500");
  EXPECT_FALSE(conflict_is_settled("c1", "k0"));
  EXPECT_FALSE(settle_conflict("../x", "k"));
  EXPECT_TRUE(load_conflict_state("../x").settled.empty());
}

// Only keep_new and merge lead to a proposal, spelled exactly so: "Merge" is refused. A merge also
// needs text that is not blank, since that text becomes the new item.
TEST_F(ConflictsTest, VerdictsThatMakeAProposal) {
  MemoryItem old_item = test::memory_item("c1", "likes red");
  MemoryItem new_item = test::memory_item("c1", "likes blue");
  new_item.kind = "style";
  struct Case {
    ConflictVerdict verdict;
    bool proposed;
  };
  for (const Case& c : std::vector<Case>{
           {{"keep_old", "", "", {}}, false},
           {{"ask_user", "", "", {}}, false},
           {{"", "", "", {}}, false},
           {{"Merge", "", "", "x"}, false},
           {{"merge", "", "", "  \t"}, false},
           {{"merge", "", "", std::nullopt}, false},
           {{"keep_new", "evolution", "moved on", {}}, true},
           {{"merge", "", "", "  likes red and blue "}, true},
       }) {
    const auto p = conflict_proposal("c1", new_item, old_item, c.verdict, "0123456789abcdef", "t");
    ASSERT_EQ(p.has_value(), c.proposed) << c.verdict.recommended_resolution;
    if (!p) continue;
    EXPECT_EQ(p->resolution, c.verdict.recommended_resolution);
    EXPECT_EQ(p->kind, "style");
    EXPECT_EQ(p->old_id, old_item.id);
    EXPECT_EQ(p->new_text, "likes blue");
    // Keeping the new item means removing the old one, and nothing is added because the new item
    // is not part of the proposal's adds.
    if (c.verdict.recommended_resolution == "keep_new") {
      EXPECT_EQ(p->removes, std::vector<std::string>{old_item.id});
      EXPECT_TRUE(p->adds.empty());
      EXPECT_EQ(p->summary, "moved on");
      EXPECT_EQ(p->conflict_type, "evolution");
    } else {
      // A merge adds one item with the trimmed text and the kind of the new item, and by itself
      // removes nothing.
      EXPECT_TRUE(p->removes.empty());
      ASSERT_EQ(p->adds.size(), 1u);
      EXPECT_EQ(p->adds[0].text, "likes red and blue");
      EXPECT_EQ(p->adds[0].project_id, "");
      EXPECT_EQ(p->adds[0].kind, "style");
      EXPECT_EQ(p->adds[0].created_at, "t");
      EXPECT_FALSE(p->adds[0].source_chat_id);
    }
  }
}

TEST_F(ConflictsTest, TheQueueHoldsTwelveDistinctPairs) {
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(queue_pending_conflict("c1", pending("k" + std::to_string(i))), true);
  }
  // A refusal is a normal result of false and not an error, and it leaves the queue as it was: the
  // earliest twelve stay, in order.
  EXPECT_EQ(queue_pending_conflict("c1", pending("k3")), false) << "pending already";
  EXPECT_EQ(queue_pending_conflict("c1", pending("k12")), false) << "the queue is full";
  const auto keys = pending_keys();
  ASSERT_EQ(keys.size(), 12u);
  EXPECT_EQ(keys.front(), "k0");
  EXPECT_EQ(keys.back(), "k11");
}

TEST_F(ConflictsTest, AStoredProposalRoundTripsAndNeedsEveryKey) {
  const PendingConflict p = pending("k1");
  ASSERT_TRUE(save_pending_conflicts("c1", {p}));
  EXPECT_EQ(load_pending_conflicts("c1"), std::vector<PendingConflict>{p});
  const fs::path file = dir() / kConflictsPendingFile;
  const std::string text = test::slurp(file);
  EXPECT_EQ(text.front(), '[');
  EXPECT_LT(text.find("\"summary\""), text.find("\"removes\""));
  // Entries are not repaired or skipped one by one. Without its summary this single entry makes
  // the whole list read as empty.
  Json damaged = Json::parse(text);
  damaged[0].erase("summary");
  ASSERT_TRUE(fsutil::write_atomic(file, damaged.dump()));
  EXPECT_TRUE(load_pending_conflicts("c1").empty()) << "an entry without a key spoils the file";
  EXPECT_FALSE(fs::exists(file)) << "moved to the quarantine before any write replaces it";
  EXPECT_TRUE(fs::exists(root() / fsutil::kQuarantineDir));
  ASSERT_TRUE(save_pending_conflicts("c1", {p}));
  ASSERT_TRUE(save_pending_conflicts("c1", {}));
  EXPECT_FALSE(fs::exists(file)) << "an empty list removes the file";
  // Saving an empty list again succeeds although there is no file left to remove.
  ASSERT_TRUE(save_pending_conflicts("c1", {}));
}

TEST_F(ConflictsTest, DismissalDropsTheKeyAndSettlesIt) {
  ASSERT_TRUE(queue_pending_conflict("c1", pending("k1")));
  ASSERT_TRUE(queue_pending_conflict("c1", pending("k2")));
  EXPECT_EQ(dismiss_pending_conflict("c1", "k1"), true);
  EXPECT_EQ(pending_keys(), std::vector<std::string>{"k2"});
  EXPECT_TRUE(conflict_is_settled("c1", "k1"));
  // The result says whether a proposal was dropped, not whether the call worked. The key is
  // settled in both cases, so the pair is not meant to be raised again.
  EXPECT_EQ(dismiss_pending_conflict("c1", "zz"), false);
  EXPECT_TRUE(conflict_is_settled("c1", "zz")) << "settled whether pending or not";
  EXPECT_EQ(dismiss_pending_conflict("c1", "k2"), true);
  EXPECT_FALSE(fs::exists(dir() / kConflictsPendingFile));

  ASSERT_TRUE(queue_pending_conflict("c1", pending("k3")));
  const auto taken = take_pending_conflict("c1", "k3");
  // There are two levels to check: the call may fail, or it may succeed and find nothing. The
  // second take below is of the latter sort.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->pair_key, "k3");
  const auto again = take_pending_conflict("c1", "k3");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "taken once";
}

// Both threads read, change and rewrite the same file, so without a common lock one would
// overwrite the other's change. Six entries and six more never exceed the limit of twelve,
// whatever the interleaving, so each queueing must return true. At the end the six taken are gone
// and the six added remain in order.
TEST_F(ConflictsTest, ConcurrentQueueingAndTakingLoseNothing) {
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue_pending_conflict("c1", pending("a" + std::to_string(i))));
  std::thread learner([&] {
    for (int i = 0; i < 6; ++i) EXPECT_EQ(queue_pending_conflict("c1", pending("b" + std::to_string(i))), true);
  });
  for (int i = 0; i < 6; ++i) {
    const auto taken = take_pending_conflict("c1", "a" + std::to_string(i));
    ASSERT_TRUE(taken && *taken) << i;
  }
  learner.join();
  EXPECT_EQ(pending_keys(), (std::vector<std::string>{"b0", "b1", "b2", "b3", "b4", "b5"}));
}

// Applying: the old item leaves only while the feed holds it as proposed, other ids never do,
// adds always land, and the pair is linked only when something was removed.
TEST_F(ConflictsTest, ApplyingHonoursTheScopeOfTheOldItem) {
  struct Case {
    std::string name;
    bool old_edited;
    std::vector<std::string> extra_removes;
    ConflictApplied result;
    std::size_t edges;
  };
  // The result gives the removed and the added count. In the second case the stored text differs
  // from the proposed one, so the old item stays (0 removed) and no edge is made, yet the merged
  // item is still added. In the third, the id "other" is ignored and the outcome equals the first.
  for (const Case& c : std::vector<Case>{{"in scope", false, {}, {1, 1}, 1},
                                         {"old text edited", true, {}, {0, 1}, 0},
                                         {"other id named", false, {"other"}, {1, 1}, 1}}) {
    // Clears the feed, the queue, the settled keys and the edges of the previous case, since all
    // cases use the same client and the same key.
    fs::remove_all(dir());
    fs::create_directories(dir());
    ops_->clear_calls();
    MemoryItem old_item = test::memory_item("c1", "likes red");
    MemoryItem other = test::memory_item("c1", "other row");
    other.id = "other";
    MemoryItem new_item = test::memory_item("c1", "likes blue");
    PendingConflict p = conflict_proposal("c1", new_item, old_item,
                                          {"merge", "", "", "likes both"}, "kk", "t")
                            .value();
    // A merge proposal starts without removes, so the old id is set by hand to have one removal
    // and one addition in the same run.
    p.removes = {old_item.id};
    // Placed in front, so the foreign id is met first and must not stop the removal of the old
    // one.
    for (const std::string& id : c.extra_removes) p.removes.insert(p.removes.begin(), id);
    // The proposal keeps the text it was made from; only the stored copy is edited, as if the user
    // had changed it in the meantime.
    MemoryItem stored_old = old_item;
    if (c.old_edited) stored_old.text = "likes crimson";
    test::write_feed_file("c1", {stored_old, other, new_item});
    ASSERT_TRUE(queue_pending_conflict("c1", p));
    // A second proposal that must outlast the first one being applied.
    ASSERT_TRUE(queue_pending_conflict("c1", pending("later")));
    test::LogCapture logs(std::string(kMemoryLogTarget), spdlog::level::info);

    EXPECT_EQ(apply_pending_conflict("c1", "kk"), c.result) << c.name;
    std::vector<std::string> texts;
    const std::vector<MemoryItem> stored = read_memory_feed("c1").value();
    for (const MemoryItem& item : stored) texts.push_back(item.text);
    std::vector<std::string> want;
    // Rows that stay keep their order, and the merged item comes last.
    if (c.old_edited) want.push_back("likes crimson");
    want.insert(want.end(), {"other row", "likes blue", "likes both"});
    EXPECT_EQ(texts, want) << c.name;
    const auto edges = brain_graph::load_edges("c1");
    ASSERT_EQ(edges.size(), c.edges) << c.name;
    if (!edges.empty()) {
      // The edge runs from the removed item to the one that took its place, so the link survives
      // although the old row has left the feed.
      EXPECT_EQ(edges[0].from_id, old_item.id);
      EXPECT_EQ(edges[0].to_id, p.adds[0].id);
      EXPECT_EQ(edges[0].rel, "CONTRADICTS");
    }
    EXPECT_EQ(pending_keys(), std::vector<std::string>{"later"}) << c.name;
    EXPECT_TRUE(conflict_is_settled("c1", "kk"));
    const std::string log = logs.text();
    EXPECT_NE(log.find("Applied memory conflict kk for c1: -" + std::to_string(c.result.removed) +
                       " +1"), std::string::npos) << log;
    EXPECT_EQ(log.find("Ignoring out-of-scope removal other in conflict kk") != std::string::npos,
              !c.extra_removes.empty()) << c.name;
    // The added item must also be announced under its own id, and not just written to the feed.
    const auto calls = ops_->calls();
    EXPECT_TRUE(std::ranges::any_of(calls, [&](const test::BrainOpCall& call) {
      return call.op == "memory_add" && call.detail == p.adds[0].id;
    })) << c.name;
  }
  // Applying an unknown key changes nothing and does not settle it, unlike dismissing one.
  EXPECT_EQ(apply_pending_conflict("c1", "absent"), (ConflictApplied{0, 0}));
  EXPECT_FALSE(conflict_is_settled("c1", "absent"));
}

TEST_F(ConflictsTest, TheProposalEventCarriesCounts) {
  // A keep_new proposal counts as one removal and no addition. The event is compared as a whole,
  // so neither of the two texts can slip into it unnoticed.
  emit_conflict_proposed(pending("k9"));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "memory-conflict-proposed");
  EXPECT_EQ(events[0].second, (Json{{"adds", 0}, {"client_id", "c1"}, {"kind", "notes"},
                                    {"pair_key", "k9"}, {"proposed_at", "2026-01-01T00:00:00+00:00"},
                                    {"removes", 1}}));
}

}  // namespace
}  // namespace zorv::memory
