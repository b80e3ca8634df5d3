/*
 * Exercises the brain graph, which keeps edges and decisions as JSON lines in two files per
 * client. The fixture tests add records through the storage functions and compare the files byte
 * for byte, along with the revision snapshots and the operations announced to brain sync. The
 * BrainGraphQuestions tests need no files: they pass edge lists to hops_among, adjacency and
 * contradicted_ids. The last tests cover crashes, parallel adds and an add that races a clear.
 */
#include "memory/brain_graph.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::brain_graph {
namespace {

namespace fs = std::filesystem;

// An edge as the test tables write it, without the id and time that are filled in later.
struct Link {
  std::string from;
  std::string to;
  std::string rel;
};

// Each call makes a new random id, so two edges built from the same arguments are not equal. The
// time is fixed.
BrainEdge edge(std::string from, std::string to, std::string rel) {
  return BrainEdge{ids::uuid_v4(), std::move(from), std::move(to), std::move(rel),
                   "2026-01-02T03:04:05+00:00"};
}

// Gives an equal record for the same id and outcome, so a test can rebuild the expected decision
// instead of keeping it.
BrainDecision decision(std::string id, std::string outcome = "approved") {
  return BrainDecision{std::move(id), "look_approval", "a red coat", "the client liked it",
                       std::move(outcome), {"m1", "ref-9"}, "2025-05-06T07:08:09.5+00:00"};
}

class BrainGraphTest : public test::TempRootTest {
 protected:
  BrainGraphTest() : id_("g" + ids::uuid_v4().substr(0, 8)) {}

  fs::path graph() const { return graph_path_in(root(), id_); }
  fs::path decisions() const { return decisions_path_in(root(), id_); }
  // A listing that fails counts as zero revisions.
  std::size_t revisions(memory::MemoryStore store) const {
    auto files = memory::list_revision_files_in(root(), id_, store);
    return files ? files->size() : 0;
  }
  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed add the
  // caller gets an empty edge and the test goes on.
  BrainEdge add(const Link& l) {
    auto added = add_edge_in(root(), id_, l.from, l.to, l.rel);
    EXPECT_TRUE(added) << (added ? "" : added.error().message());
    return added ? *added : BrainEdge{};
  }

  std::string id_;
  test::InstalledBrainOps ops_;
};

TEST_F(BrainGraphTest, RecordsAreCompactLinesInFieldOrderAndReadStrictly) {
  // The time is kept as text: the trailing zero in ".120" has to survive.
  const BrainEdge e{"e1", "a", "b", "CAUSED", "2026-01-02T03:04:05.120+00:00"};
  EXPECT_EQ(json::to_compact(e),
            R"({"id":"e1","from_id":"a","to_id":"b","rel":"CAUSED","created_at":"2026-01-02T03:04:05.120+00:00"})");
  const BrainDecision d = decision("d1");
  EXPECT_EQ(json::to_compact(d),
            R"({"id":"d1","category":"look_approval","scenario":"a red coat","reasoning":"the client liked it","outcome":"approved","evidence_ids":["m1","ref-9"],"created_at":"2025-05-06T07:08:09.5+00:00"})");

  // Objects may list their keys in any order and carry unknown ones, and a full array is read by
  // position. A missing field, a wrong type, a null, a repeated key or text after the value makes
  // the line unreadable.
  const struct {
    std::string line;
    bool reads;
  } edges[] = {
      {R"({"id":"e1","from_id":"a","to_id":"b","rel":"CAUSED","created_at":"t"})", true},
      {R"({"created_at":"t","rel":"CAUSED","to_id":"b","from_id":"a","id":"e1","extra":[1]})", true},
      {R"(["e1","a","b","CAUSED","t"])", true},
      {R"(["e1","a","b","CAUSED"])", false},
      {R"({"id":"e1","from_id":"a","to_id":"b","rel":"CAUSED"})", false},
      {R"({"id":"e1","from_id":"a","to_id":"b","rel":7,"created_at":"t"})", false},
      {R"({"id":"e1","from_id":"a","to_id":"b","rel":null,"created_at":"t"})", false},
      {R"({"id":"e1","id":"e2","from_id":"a","to_id":"b","rel":"CAUSED","created_at":"t"})", false},
      {R"({"id":"e1","from_id":"a","to_id":"b","rel":"CAUSED","created_at":"t"} x)", false},
  };
  for (const auto& c : edges) {
    SCOPED_TRACE(c.line);
    auto read = json::from_text<BrainEdge>(c.line);
    ASSERT_EQ(read.has_value(), c.reads);
    if (read) EXPECT_EQ(*read, (BrainEdge{"e1", "a", "b", "CAUSED", "t"}));
  }
  EXPECT_EQ(json::from_text<BrainDecision>(
                R"(["d1","look_approval","a red coat","the client liked it","approved",["m1","ref-9"],"2025-05-06T07:08:09.5+00:00"])"),
            d);
  // A single string is not taken as a list of one, and below a missing list is not taken as an
  // empty one.
  EXPECT_FALSE(json::from_text<BrainDecision>(
      R"({"id":"d1","category":"c","scenario":"s","reasoning":"r","outcome":"o","evidence_ids":"m1","created_at":"t"})"));
  EXPECT_FALSE(json::from_text<BrainDecision>(
      R"({"id":"d1","category":"c","scenario":"s","reasoning":"r","outcome":"o","created_at":"t"})"));
}

TEST_F(BrainGraphTest, AnAddReturnsTheStoredLinkInEitherDirectionAndWritesNothing) {
  // Two edges count as the same when they join the same two ids, in either direction, with exactly
  // the same rel. The comparison of rel is case-sensitive.
  const struct {
    std::string name;
    Link stored;
    Link added;
    bool duplicate;
  } cases[] = {
      {"same direction", {"A", "B", "APPROVED"}, {"A", "B", "APPROVED"}, true},
      {"reversed", {"B", "A", "APPROVED"}, {"A", "B", "APPROVED"}, true},
      {"another rel", {"A", "B", "APPROVED"}, {"A", "B", "CAUSED"}, false},
      {"rel compared by case", {"A", "B", "APPROVED"}, {"A", "B", "approved"}, false},
      {"another end", {"A", "B", "CAUSED"}, {"A", "C", "CAUSED"}, false},
      {"self edge", {"A", "B", "CAUSED"}, {"A", "A", "CAUSED"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot and line counts are per case, so every case starts without a graph file.
    fs::remove_all(root() / "clients");
    ops_->clear_calls();
    auto first = add_edge(id_, c.stored.from, c.stored.to, c.stored.rel);
    ASSERT_TRUE(first);
    EXPECT_TRUE(ids::is_uuid(first->id));
    EXPECT_TRUE(timefmt::parse_rfc3339(first->created_at));
    // Taken after the first add, so the checks below see only what the second add changes.
    const std::string before = test::slurp(graph());
    const std::size_t snapshots = revisions(memory::kGraphStore);

    auto second = add_edge(id_, c.added.from, c.added.to, c.added.rel);
    ASSERT_TRUE(second);
    const std::vector<BrainEdge> stored = load_edges_in(root(), id_);
    if (c.duplicate) {
      // The caller gets the stored record with its original id and direction. For the reversed
      // case that is B to A, although A to B was asked for.
      EXPECT_EQ(*second, *first);
      EXPECT_EQ(test::slurp(graph()), before);
      EXPECT_EQ(revisions(memory::kGraphStore), snapshots);
      EXPECT_EQ(stored, std::vector<BrainEdge>{*first});
    } else {
      EXPECT_NE(second->id, first->id);
      EXPECT_EQ(second->from_id, c.added.from);
      EXPECT_EQ(second->to_id, c.added.to);
      EXPECT_EQ(second->rel, c.added.rel);
      // A new edge only extends the file by one line; the bytes before it stay the same.
      EXPECT_EQ(test::slurp(graph()), before + json::to_compact(*second) + "\n");
      // The file existed before this add, so the add takes one snapshot.
      EXPECT_EQ(revisions(memory::kGraphStore), snapshots + 1);
      EXPECT_EQ(stored, (std::vector<BrainEdge>{*first, *second}));
    }
    // Brain sync hears of every answered edge, the stored one too.
    const auto calls = ops_->calls();
    ASSERT_EQ(calls.size(), 2u);
    // For a duplicate both entries carry the same edge, since the second call returned the first
    // record.
    EXPECT_EQ(calls[0], (test::BrainOpCall{"edge_add", id_, json::to_value(*first).dump()}));
    EXPECT_EQ(calls[1], (test::BrainOpCall{"edge_add", id_, json::to_value(*second).dump()}));
  }
}

TEST_F(BrainGraphTest, AnAddKeepsEveryByteOfTheFileAndEndsItsLastLine) {
  const std::string valid = json::to_compact(edge("a", "b", "CAUSED"));
  // The readable count is the number of lines that load as edges. In the last case only one of
  // four lines does: the others are broken JSON, an array that is too short and an object with a
  // wrong type and missing fields.
  const struct {
    std::string name;
    std::string text;
    std::size_t readable;
  } cases[] = {
      {"no file", "", 0},
      {"last line without newline", valid, 1},
      {"blank and white-space lines", "\n  \n" + valid + "\n\t\n", 1},
      {"crlf endings", valid + "\r\n" + valid + "\r\n", 2},
      {"unreadable lines", "{not json\n" + valid + "\n[\"short\"]\n{\"id\":1}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "clients");
    if (!c.text.empty()) test::spit(graph(), c.text);
    EXPECT_EQ(load_edges_in(root(), id_).size(), c.readable);

    const BrainEdge added = add({"x", "y", "INSPIRED_BY"});
    std::string expected = c.text;
    // A newline is added only where the old text does not end in one. Without it the new record
    // would run on from the last line and neither would be readable.
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    EXPECT_EQ(test::slurp(graph()), expected + json::to_compact(added) + "\n");
    const auto loaded = load_edges_in(root(), id_);
    ASSERT_EQ(loaded.size(), c.readable + 1);
    EXPECT_EQ(loaded.back(), added);
  }
}

TEST_F(BrainGraphTest, PresentButUnreadableFilesFailTheAddAndStayAsTheyAre) {
  // The bytes ff and fe are not valid UTF-8. They spoil the whole file, so even the good second
  // line does not load, whereas a line of valid text with broken JSON is merely skipped.
  const std::string bytes = "{\"id\":\"\xff\xfe\"}\n" + json::to_compact(edge("a", "b", "CAUSED")) + "\n";
  test::spit(graph(), bytes);
  test::spit(decisions(), bytes);
  EXPECT_TRUE(load_edges_in(root(), id_).empty());
  EXPECT_TRUE(load_decisions_in(root(), id_).empty());

  // Reading treats such a file as empty, but an add must not, or it could replace lines it was
  // unable to read.
  auto added = add_edge(id_, "x", "y", "CAUSED");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is<app_error::Io>());
  auto decided = record_decision(id_, "look_approval", "s", "r", "approved", {});
  ASSERT_FALSE(decided);
  EXPECT_TRUE(decided.error().is<app_error::Io>());

  EXPECT_EQ(test::slurp(graph()), bytes);
  EXPECT_EQ(test::slurp(decisions()), bytes);
  EXPECT_EQ(revisions(memory::kGraphStore), 0u);
  EXPECT_TRUE(ops_->calls().empty()) << "a failed add is not announced";
}

TEST_F(BrainGraphTest, DecisionsAreWrittenAsGivenAndDeduplicatedById) {
  // A pulled decision keeps its id and time; a pulled edge gets a local id and time.
  const BrainDecision pulled = decision("pulled-1");
  ASSERT_TRUE(add_decision_in(root(), id_, pulled));
  EXPECT_EQ(test::slurp(decisions()), json::to_compact(pulled) + "\n");
  const std::string before = test::slurp(decisions());
  // Same id but another outcome: the call succeeds, yet the stored "approved" stays.
  ASSERT_TRUE(add_decision_in(root(), id_, decision("pulled-1", "rejected")));
  EXPECT_EQ(test::slurp(decisions()), before) << "a stored id changes nothing";
  // The first add found no file to snapshot and the repeated one wrote nothing.
  EXPECT_EQ(revisions(memory::kDecisionsStore), 0u);

  const BrainEdge local = add({"m1", "ref-9", "APPROVED"});
  EXPECT_TRUE(ids::is_uuid(local.id));
  EXPECT_NE(local.created_at, "2026-01-02T03:04:05+00:00");

  ops_->clear_calls();
  // Unlike add_decision_in, this call makes the id and the time itself.
  auto recorded = record_decision(id_, "look_approval", "coat", "liked", "approved", {"m2"});
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(ids::is_uuid(recorded->id));
  EXPECT_TRUE(timefmt::parse_rfc3339(recorded->created_at));
  EXPECT_EQ(recorded->evidence_ids, std::vector<std::string>{"m2"});
  EXPECT_EQ(load_decisions_in(root(), id_), (std::vector<BrainDecision>{pulled, *recorded}));
  // The snapshot comes from this second write, which found the pulled decision already in the
  // file.
  EXPECT_EQ(revisions(memory::kDecisionsStore), 1u);
  EXPECT_EQ(ops_->calls(),
            (std::vector<test::BrainOpCall>{
                {"decision_add", id_, json::to_value(*recorded).dump()}}));
}

TEST_F(BrainGraphTest, UnsafeIdsReadAsEmptyAndRefuseEveryAdd) {
  // Joined to the clients folder, ".." would lead to the data root and the empty id to the clients
  // folder itself. The two exists checks at the end look for a graph file in exactly those places.
  for (const std::string bad : {"..", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(load_edges(bad).empty());
    auto added = add_edge(bad, "x", "y", "CAUSED");
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find("Invalid name"), std::string::npos);
    EXPECT_FALSE(record_decision(bad, "c", "s", "r", "o", {}));
    EXPECT_FALSE(add_decision_in(root(), bad, decision("d")));
  }
  EXPECT_TRUE(ops_->calls().empty());
  EXPECT_FALSE(fs::exists(root() / "clients" / ".brain-graph.jsonl"));
  EXPECT_FALSE(fs::exists(root() / ".brain-graph.jsonl"));
}

TEST_F(BrainGraphTest, AFailedSnapshotIsAWarningAndTheAddGoesOn) {
  // Both files need content first, because only an add to an existing file takes a snapshot.
  add({"a", "b", "CAUSED"});
  ASSERT_TRUE(add_decision_in(root(), id_, decision("d1")));
  // A file where the history folder belongs makes every snapshot fail.
  test::spit(memory::client_dir_in(root(), id_) / memory::kHistoryDir, "in the way");
  // Starts after the seeding so that it captures only the messages of the two adds below.
  test::LogCapture log(std::string(memory::kMemoryLogTarget), spdlog::level::warn);

  const BrainEdge second = add({"a", "c", "CAUSED"});
  ASSERT_TRUE(add_decision_in(root(), id_, decision("d2")));

  // The snapshot is only an extra copy, so losing it must not cost the new record.
  EXPECT_EQ(load_edges_in(root(), id_).back(), second);
  EXPECT_EQ(load_decisions_in(root(), id_).size(), 2u);
  const std::string text = log.text();
  EXPECT_NE(text.find("graph revision snapshot failed for " + id_ + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("decision revision snapshot failed for " + id_ + ": "), std::string::npos)
      << text;
}

TEST(BrainGraphQuestions, LinkedPairsFollowTheFourLinkingRelations) {
  using Pairs = std::vector<HopPair>;
  // Two ids form a pair when an edge joins them, or when both have an edge of the same linking
  // relation to a common id, whatever the directions. CAUSED, APPROVED, INSPIRED_BY and
  // PRECEDENT_FOR link. In the last case "ab" and "B" pair through "a", but "b" and "B" are three
  // edges apart and do not. Pairs put the smaller id first, and byte order places "B" before "a".
  const struct {
    std::string name;
    std::vector<Link> edges;
    IdSet ids;
    Pairs hops;
  } cases[] = {
      {"empty set", {{"A", "B", "CAUSED"}, {"A", "X", "CAUSED"}}, {}, {}},
      {"direct link", {{"B", "A", "PRECEDENT_FOR"}}, {"A", "B"}, {{"A", "B"}}},
      {"common id outside", {{"A", "X", "CAUSED"}, {"B", "X", "CAUSED"}}, {"A", "B"}, {{"A", "B"}}},
      {"common id inside", {{"A", "X", "CAUSED"}, {"B", "X", "CAUSED"}}, {"A", "B", "X"},
       {{"A", "B"}, {"A", "X"}, {"B", "X"}}},
      {"mixed relations", {{"A", "X", "CAUSED"}, {"B", "X", "APPROVED"}}, {"A", "B"}, {}},
      {"through a middle", {{"A", "X", "INSPIRED_BY"}, {"X", "B", "INSPIRED_BY"}}, {"A", "B"},
       {{"A", "B"}}},
      {"no longer paths", {{"A", "X", "CAUSED"}, {"X", "Y", "CAUSED"}, {"Y", "B", "CAUSED"}},
       {"A", "B"}, {}},
      {"rejected", {{"A", "B", "REJECTED"}, {"A", "X", "REJECTED"}, {"B", "X", "REJECTED"}},
       {"A", "B"}, {}},
      {"contradicts", {{"A", "B", "CONTRADICTS"}, {"A", "X", "CONTRADICTS"}, {"B", "X", "CONTRADICTS"}},
       {"A", "B"}, {}},
      {"lower-case label", {{"A", "B", "approved"}}, {"A", "B"}, {}},
      {"self edge", {{"A", "A", "CAUSED"}, {"A", "X", "CAUSED"}}, {"A", "B"}, {}},
      {"outside ids never appear", {{"A", "Z", "CAUSED"}}, {"A"}, {}},
      {"byte order, prefix first",
       {{"ab", "a", "CAUSED"}, {"b", "ab", "CAUSED"}, {"a", "B", "CAUSED"}, {"\xc3\xa9", "a", "CAUSED"}},
       {"a", "ab", "b", "B", "\xc3\xa9"},
       {{"B", "a"}, {"B", "ab"}, {"B", "\xc3\xa9"}, {"a", "ab"}, {"a", "b"}, {"a", "\xc3\xa9"},
        {"ab", "b"}, {"ab", "\xc3\xa9"}}},
  };
  // The fixed seed makes the shuffles the same on every run.
  std::mt19937 shuffle(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BrainEdge> edges;
    for (const Link& l : c.edges) edges.push_back(edge(l.from, l.to, l.rel));
    EXPECT_EQ(hops_among(edges, c.ids), c.hops);
    const auto near = adjacency(edges, c.ids);
    // Counts list entries over all ids. Each pair appears once under either end, so the three
    // pairs of "common id inside" give six entries.
    std::size_t ends = 0;
    for (const auto& [id, list] : near) {
      EXPECT_TRUE(c.ids.contains(id));
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      for (const std::string& other : list) {
        EXPECT_TRUE(c.ids.contains(other));
        // The hop list stores the smaller id first, so the pair has to be put in that order before
        // the search.
        const auto& pair = id < other ? HopPair{id, other} : HopPair{other, id};
        EXPECT_NE(std::find(c.hops.begin(), c.hops.end(), pair), c.hops.end()) << id << " " << other;
      }
      ends += list.size();
    }
    EXPECT_EQ(ends, 2 * c.hops.size());
    for (int round = 0; round < 5; ++round) {
      std::shuffle(edges.begin(), edges.end(), shuffle);
      // Another bucket count can change the order in which the set is walked. Neither that nor the
      // order of the edges may show in the result.
      IdSet rebuilt(c.ids.begin(), c.ids.end(), 97);
      EXPECT_EQ(hops_among(edges, rebuilt), c.hops);
    }
  }
}

TEST(BrainGraphQuestions, ContradictedIdsComeFromTheFromSideOnly) {
  const std::vector<BrainEdge> edges = {edge("A", "B", "CONTRADICTS"), edge("C", "A", "contradicts"),
                                        edge("D", "A", "CAUSED")};
  // Only A qualifies: B is on the receiving side, and the lower-case label on C's edge does not
  // count.
  EXPECT_EQ(contradicted_ids(edges, {"A", "B", "C", "D"}), IdSet{"A"});
  // The set passed in limits the answer, and being contradicted by A does not make B one of the
  // results.
  EXPECT_EQ(contradicted_ids(edges, {"B"}), IdSet{});
  EXPECT_EQ(contradicted_ids(edges, {}), IdSet{});
}

TEST(BrainGraphQuestions, AHubPairsOnlyItsFirst64DistinctMembers) {
  std::vector<BrainEdge> edges;
  IdSet ids;
  // Pads to three digits, so that byte order matches number order: m009 sorts before m010.
  auto member = [](int i) { return "m" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 100; ++i) {
    ids.insert(member(i));
    // Alternates the direction, since a member counts whether its edge goes to the hub or comes
    // from it.
    edges.push_back(i % 2 ? edge("hub", member(i), "CAUSED") : edge(member(i), "hub", "CAUSED"));
    // A repeated edge of an early member is one member, not two.
    if (i == 3) edges.push_back(edge(member(3), "hub", "CAUSED"));
  }
  // Both ids are past the limit of 64, so only this direct edge can pair them.
  edges.push_back(edge(member(80), member(90), "APPROVED"));

  std::vector<HopPair> expected;
  // 64 members give 64 * 63 / 2 = 2016 pairs. If the repeated edge of m003 took up a place of its
  // own, m063 would be missing here.
  for (int i = 0; i < 64; ++i)
    for (int j = i + 1; j < 64; ++j) expected.emplace_back(member(i), member(j));
  // Belongs at the end because m080 sorts after every first id above.
  expected.emplace_back(member(80), member(90));
  EXPECT_EQ(hops_among(edges, ids), expected);
  const auto near = adjacency(edges, ids);
  // The other 63 members; the hub is not listed because it is not in ids.
  EXPECT_EQ(near.at(member(0)).size(), 63u);
  EXPECT_EQ(near.at(member(80)), std::vector<std::string>{member(90)});
  // An id without pairs has no entry at all, not an empty list.
  EXPECT_FALSE(near.contains(member(70)));
}

TEST_F(BrainGraphTest, ACrashLeavesEachFileOldOrOneWholeLineLonger) {
  // Without a final newline the add has to end this line and write its own, and a crash must not
  // leave just one of the two done.
  const std::string old_graph = json::to_compact(edge("a", "b", "CAUSED"));  // no final newline
  const std::string old_decisions = json::to_compact(decision("d0")) + "\n";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::spit(graph(), old_graph);
    test::spit(decisions(), old_decisions);
  };
  sweep.operation = [&] {
    auto added = add_edge_in(root(), id_, "x", "y", "APPROVED");
    if (!added) throw added.error();
    auto decided = add_decision_in(root(), id_, decision("d1"));
    if (!decided) throw decided.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string g = test::slurp(graph());
    if (g != old_graph) {
      // The old text and its newline must be followed by a complete record. A file that gained
      // only the newline fails at the ends_with check.
      ASSERT_TRUE(g.starts_with(old_graph + "\n")) << g;
      const std::string line = g.substr(old_graph.size() + 1);
      ASSERT_TRUE(line.ends_with("\n"));
      // The edge has a generated id and time, so it is parsed instead of compared as text.
      auto read = json::from_text<BrainEdge>(line.substr(0, line.size() - 1));
      ASSERT_TRUE(read) << line;
      EXPECT_EQ(read->to_id, "y");
    }
    const std::string d = test::slurp(decisions());
    // The decision is the same on every call, so the whole file can be compared.
    if (d != old_decisions) EXPECT_EQ(d, old_decisions + json::to_compact(decision("d1")) + "\n");
    // A run without a crash must have written both, or the checks above would also pass for an
    // operation that does nothing.
    if (at.completed) {
      EXPECT_NE(g, old_graph);
      EXPECT_NE(d, old_decisions);
    }
    if (d != old_decisions) EXPECT_NE(g, old_graph) << "the edge is written before the decision";
  };
  EXPECT_GE(test::run_crash_sweep(sweep), 4u);
}

TEST_F(BrainGraphTest, ConcurrentAddsLoseNoLine) {
  constexpr int kThreads = 8;
  constexpr int kAdds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAdds; ++i) {
        // A different id per thread and step, such as "t3-20", so that no add is answered as a
        // duplicate.
        const std::string from = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!add_edge_in(root(), id_, from, "hub", "CAUSED")) ++failures;
        // Runs for i = 0, 10, 20, 30 and 40, which is five decisions per thread.
        if (i % 10 == 0 && !add_decision_in(root(), id_, decision(from))) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto edges = load_edges_in(root(), id_);
  // 8 * 50 = 400 edges. Two adds that started from the same old file would drop a line and lower
  // this count.
  EXPECT_EQ(edges.size(), static_cast<std::size_t>(kThreads * kAdds));
  std::set<std::string> froms;
  for (const BrainEdge& e : edges) froms.insert(e.from_id);
  EXPECT_EQ(froms.size(), edges.size());
  // 400 / 10 = 40, matching five decisions from each of the eight threads.
  EXPECT_EQ(load_decisions_in(root(), id_).size(), static_cast<std::size_t>(kThreads * kAdds / 10));
}

TEST_F(BrainGraphTest, AnAddRacingAClearNeverBringsTheClearedLinesBack) {
  std::string cleared;
  for (int i = 0; i < 20; ++i) cleared += json::to_compact(edge("old" + std::to_string(i), "x", "CAUSED")) + "\n";
  // Either thread may win a round, so the race is repeated to give both orders a chance.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root() / "clients");
    test::spit(graph(), cleared);
    // Both threads spin on this flag, so that they start together and not in the order they were
    // created.
    std::atomic<bool> go{false};
    // Written by the adder thread and read only after its join, so it needs no lock.
    std::optional<BrainEdge> added;
    std::thread adder([&] {
      while (!go) std::this_thread::yield();
      auto e = add_edge_in(root(), id_, "new", "x", "CAUSED");
      if (e) added = *e;
    });
    std::thread clearer([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(archive_graph_in(root(), id_));
    });
    go = true;
    adder.join();
    clearer.join();
    // The add has to succeed whichever side wins.
    ASSERT_TRUE(added);

    const auto backups = fsutil::newest_backups(graph());
    ASSERT_EQ(backups.size(), 1u);
    const std::string archived = test::slurp(backups[0]);
    // Two results are allowed. Either the backup holds the 20 old lines and the new file one line,
    // or the add came first and all 21 lines are in the backup. Old lines in a live file would
    // mean that the add wrote back what it had read before the clear.
    if (fs::exists(graph())) {
      // The add came after the clear: the edge alone in a fresh file.
      EXPECT_EQ(archived, cleared);
      EXPECT_EQ(test::slurp(graph()), json::to_compact(*added) + "\n");
    } else {
      EXPECT_EQ(archived, cleared + json::to_compact(*added) + "\n");
    }
  }
}

}  // namespace
}  // namespace zorv::brain_graph
