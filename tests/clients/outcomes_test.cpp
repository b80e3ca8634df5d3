// What verdicts, lessons and references write: one feed row per source, the texts and kinds,
// the graph records, the ledger rows, the brain-sync operations, long outside texts, eight
// threads flipping one reference, and a crash sweep over the outcome write.

#include "clients/outcomes.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "memory/brain_graph.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::clients::outcome_testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::MemoryItem;

constexpr const char* kId = "c1";
// The UTF-8 bytes of the em dash, U+2014. Escapes keep the expected texts the same whatever
// encoding the compiler assumes for this source.
const std::string kDash = "\xE2\x80\x94";

// Checks a write by what it leaves behind: the helpers read back the feed, the ledger and the
// graph of client c1, and `ops` holds what was passed to brain sync.
class OutcomesTest : public test::TempRootTest {
 protected:
  void SetUp() override { fs::create_directories(root() / "clients" / kId); }

  // A feed that can't be read fails the test here and comes back as an empty list, so the caller
  // goes on without a crash. Tests that expect an unreadable feed call the writers directly
  // instead.
  static std::vector<MemoryItem> feed() {
    auto items = memory::read_memory_feed(kId);
    EXPECT_TRUE(items);
    return items.value_or(std::vector<MemoryItem>{});
  }
  static std::vector<MemoryItem> rows_of(const std::string& source) {
    std::vector<MemoryItem> out;
    // The vector returned by feed() lives until the loop ends, and it is a private copy, so its
    // rows can be moved out without touching what is stored.
    for (MemoryItem& m : feed())
      if (m.source_chat_id == source) out.push_back(std::move(m));
    return out;
  }
  // A ledger that was never created counts as zero rows, which lets a test ask for an empty ledger
  // without making the file first. A line that isn't JSON throws from Json::parse and fails the
  // test.
  std::vector<Json> ledger() const {
    std::vector<Json> rows;
    if (!fs::exists(outcome_ledger_path())) return rows;
    std::istringstream lines(test::slurp(outcome_ledger_path()));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) rows.push_back(Json::parse(line));
    return rows;
  }
  // Relation names in the order load_edges gives them. Tests compare whole sequences and slice off
  // the tail, so they rely on new edges coming after older ones.
  static std::vector<std::string> rels() {
    std::vector<std::string> out;
    for (const auto& e : brain_graph::load_edges(kId)) out.push_back(e.rel);
    return out;
  }

  // A fixture member, so each test gets its own recorder. A recorded call holds the operation, the
  // client id and a detail text.
  test::InstalledBrainOps ops;
};

// Approves look-1 and then rejects it. The feed must hold just the latest verdict, while the graph
// and the ledger must keep both.
TEST_F(OutcomesTest, AFlippedVerdictLeavesOneRowAndKeepsTheGraphAndLedgerHistory) {
  test::write_feed_file(kId, {test::memory_item(kId, "unrelated")});
  // Comparing the std::expected with true checks two things at once: that there is no error, and
  // that the value held is true. ASSERT_TRUE alone would also pass on a held false. The spaces
  // around the text must be gone from the stored scenario below.
  ASSERT_EQ(record_outcome_meta(kId, "look-1", "  teal linen set  ", true, std::nullopt), true);
  ASSERT_EQ(record_outcome_meta(kId, "look-1", "neon chrome set", false,
                                OutcomeMeta{"flux", std::nullopt, "looks"}),
            true);

  const std::vector<MemoryItem> rows = rows_of("feedback:look-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "rejected");
  EXPECT_EQ(rows[0].text, "Rejected as off-brand " + kDash + " avoid this: neon chrome set");
  EXPECT_EQ(rows[0].project_id, "");
  EXPECT_EQ(rows[0].client_id, kId);
  // One verdict row plus the unrelated one. A replacement that rewrote the feed without filtering
  // by source would give 1 here.
  EXPECT_EQ(feed().size(), 2u) << "the other row stays";

  // A verdict adds a pair of edges, its own relation and then CAUSED. The first pair survives the
  // flip, so two verdicts give four edges.
  EXPECT_EQ(rels(), (std::vector<std::string>{"APPROVED", "CAUSED", "REJECTED", "CAUSED"}));
  const auto decisions = brain_graph::load_decisions_in(root(), kId);
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].category, "look_approval");
  EXPECT_EQ(decisions[0].scenario, "teal linen set");
  EXPECT_EQ(decisions[0].outcome, "approved");
  EXPECT_EQ(decisions[0].reasoning,
            "Approved for this brand " + kDash + " do more like this: teal linen set");
  EXPECT_EQ(decisions[1].outcome, "rejected");
  // The evidence names the feed row first and the reference second. This can be checked just for
  // the second decision, because the row behind the first was replaced and its id can't be read
  // back from the feed.
  EXPECT_EQ(decisions[1].evidence_ids, (std::vector<std::string>{rows[0].id, "look-1"}));

  // The board's row has only the four keys; the Looks row adds what it was given.
  const std::vector<Json> book = ledger();
  ASSERT_EQ(book.size(), 2u);
  // nlohmann::json keeps object keys sorted, so this list proves which keys exist but not the
  // order they were written in. That order is checked on the raw bytes further down.
  std::vector<std::string> keys0, keys1;
  for (const auto& [k, v] : book[0].items()) keys0.push_back(k);
  EXPECT_EQ(keys0, (std::vector<std::string>{"approved", "at", "client_id", "ref_id"}));
  EXPECT_EQ(book[1]["engine"], "flux");
  EXPECT_EQ(book[1]["source"], "looks");
  // An absent improver must leave no key at all; contains would be true for a key holding null.
  EXPECT_FALSE(book[1].contains("improver"));
  EXPECT_EQ(book[1]["approved"], false);
  // Written in the record's key order.
  EXPECT_TRUE(test::slurp(outcome_ledger_path()).starts_with("{\"at\":"));

  // Both verdicts went to brain sync with their rows.
  std::vector<std::string> flips;
  // The detail of a written verdict is its source, an equals sign and the id of the new feed row.
  // Two flips are expected, but the first one's row has already been replaced, so only the second
  // is compared with a row.
  for (const auto& c : ops->calls())
    if (c.op == "outcome_flip") flips.push_back(c.detail);
  ASSERT_EQ(flips.size(), 2u);
  EXPECT_EQ(flips[1], "feedback:look-1=" + rows[0].id);
}

// Seeds one row from each writer and then withdraws them one by one. A withdrawal returns false,
// which is a success with nothing written, not an error.
TEST_F(OutcomesTest, BlankTextsOnlyWithdrawTheEarlierRow) {
  ASSERT_TRUE(record_outcome_meta(kId, "r1", "soft pastel", true, std::nullopt));
  ASSERT_TRUE(record_lesson(kId, "l1", "do", "keep margins wide"));
  ASSERT_TRUE(record_reference(kId, "img.jpg", "a quiet beach", {}));
  ops->clear_calls();
  // Baselines taken after the seeding. Withdrawing a row must neither add to nor remove from the
  // ledger and the graph.
  const std::size_t ledger_rows = ledger().size();
  const std::size_t edges = rels().size();

  const struct {
    const char* label;
    std::function<std::expected<bool, AppError>()> write;
    std::string source;
  } cases[] = {
      {"a description of spaces",
       [] { return record_outcome_meta(kId, "r1", "   ", true, std::nullopt); }, "feedback:r1"},
      {"a blank lesson", [] { return record_lesson(kId, "l1", "do", " \n"); }, "lesson:l1"},
      {"a blank caption and no tags", [] { return record_reference(kId, "img.jpg", "  ", {}); },
       "reference:img.jpg"},
      {"the clear",
       []() -> std::expected<bool, AppError> {
         // clear_outcome has no "row written" flag to return, so success is mapped to false and
         // the clear can share the checks of the other cases.
         if (auto cleared = clear_outcome(kId, "r1"); !cleared)
           return std::unexpected(cleared.error());
         return false;
       },
       "feedback:r1"},
  };
  // The order of the cases matters. The first one already removes the feedback:r1 row, so the
  // clear at the end runs with no such row and must still succeed and still make its brain-sync
  // call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ops->clear_calls();
    auto written = c.write();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_FALSE(*written);
    EXPECT_TRUE(rows_of(c.source).empty());
    // A withdrawal sends the bare source, such as "feedback:r1", without the equals sign and row
    // id that go with a written row. Exactly one call is allowed, which is why the recorder is
    // emptied before each write.
    EXPECT_EQ(ops->calls(), (std::vector<test::BrainOpCall>{{"outcome_flip", kId, c.source}}));
  }
  EXPECT_TRUE(feed().empty());
  EXPECT_EQ(ledger().size(), ledger_rows);
  EXPECT_EQ(rels().size(), edges);
}

TEST_F(OutcomesTest, LessonAndReferenceRowsTheirKindsTextsAndEdges) {
  const struct {
    const char* label;
    std::function<std::expected<bool, AppError>()> write;
    std::string source, kind, text;
    // The relation expected of the edges a write adds; empty for lessons, which add none. Just the
    // first element is used.
    std::vector<std::string> edges;
  } cases[] = {
      {"a lesson of polarity dont",
       [] { return record_lesson(kId, "l1", "Dont", "  never neon "); },
       "lesson:l1",
       "dont",
       "never neon",
       {}},
      {"a lesson kind that normalises to nothing",
       [] { return record_lesson(kId, "l2", " -- ", "use teal"); },
       "lesson:l2",
       "brand_note",
       "use teal",
       {}},
      {"a tagged reference without a caption",
       [] {
         // Tags alone are enough for a row. The caption trims to nothing, which leaves the two
         // spaces before the bracket in the expected text: one ends the prefix, the other starts
         // the tag list.
         return record_reference(kId, "a.jpg", " ", {"moody", "night"});
       },
       "reference:a.jpg",
       "reference",
       "Visual reference in the brand's world:  [moody, night]",
       {"INSPIRED_BY"}},
      {"a captioned reference",
       [] { return record_reference(kId, "b.jpg", " dusk pier ", {}); },
       "reference:b.jpg",
       "reference",
       "Visual reference in the brand's world: dusk pier",
       {"INSPIRED_BY"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Edges pile up from case to case, so what this case added is the part of the list past this
    // index.
    const std::size_t before = rels().size();
    for (int round = 0; round < 2; ++round) {  // written twice: still one row
      auto written = c.write();
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_TRUE(*written);
    }
    const std::vector<MemoryItem> rows = rows_of(c.source);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, c.kind);
    EXPECT_EQ(rows[0].text, c.text);
    const std::vector<std::string> all = rels();
    std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (!c.edges.empty()) ASSERT_EQ(added.size(), 2u) << "one edge per write";
    // Two writes of a reference leave one feed row but two edges. For a lesson `edges` is empty,
    // so a single unexpected edge makes at(0) throw and fails the test.
    for (const auto& rel : added) EXPECT_EQ(rel, c.edges.at(0));
  }
  EXPECT_TRUE(ledger().empty()) << "only outcomes reach the ledger";
}

TEST_F(OutcomesTest, OutsideTextsAreCutToTheFeedItemCap) {
  std::string caption;
  // Each round adds one character of two bytes, giving 20000 characters in 40000 bytes. A cut that
  // counted bytes would miss the expected length, and could split a character and leave invalid
  // UTF-8.
  for (int i = 0; i < 20000; ++i) caption += "\xC3\xA9";
  ASSERT_TRUE(record_reference(kId, "big.jpg", caption, {}));
  ASSERT_TRUE(record_outcome_meta(kId, "big", caption, true, std::nullopt));
  for (const MemoryItem& m : feed()) {
    // The count is taken over the whole row text, so the fixed prefix uses up part of the cap and
    // the outside text gets what remains.
    EXPECT_EQ(text::char_count(m.text), memory::kMemoryTextChars) << m.kind;
    EXPECT_TRUE(text::is_valid_utf8(m.text));
  }
}

TEST_F(OutcomesTest, TheLooksCommandNeedsAClientOfTheProject) {
  types::Registry r;
  types::Project with_client;
  with_client.id = "p1";
  with_client.client_id = kId;
  types::Project without;
  without.id = "p2";
  r.projects = {with_client, without};
  registry::save_registry_unchecked(r);
  // Taken after the registry is saved, so a difference later can come only from the command.
  const auto before = test::file_tree(root());

  auto none = record_generation_outcome_cmd("p2", "look-9", "teal", true, std::string("flux"),
                                            std::nullopt);
  ASSERT_TRUE(none);
  // A project without a client is not an error: the command succeeds with false and leaves the
  // data root unchanged.
  EXPECT_FALSE(*none);
  EXPECT_EQ(test::file_tree(root()), before);

  auto recorded =
      record_generation_outcome_cmd("p1", "look-9", "teal", true, std::nullopt, std::nullopt);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(*recorded);
  const std::vector<Json> book = ledger();
  ASSERT_EQ(book.size(), 1u);
  // The time can't be known beforehand, so it is copied from the row itself. The rest must match
  // exactly: "looks" is filled in though the caller passed no source, and the two absent options
  // leave no keys.
  EXPECT_EQ(book[0], (Json{{"at", book[0]["at"]},
                           {"client_id", kId},
                           {"ref_id", "look-9"},
                           {"approved", true},
                           {"source", "looks"}}));
  EXPECT_EQ(rows_of("feedback:look-9").size(), 1u);
}

TEST_F(OutcomesTest, AFeedThatCannotBeReadIsTheWritersError) {
  // The bytes FF and FE never occur in valid UTF-8, so this feed can't be read as text.
  test::spit(root() / "clients" / kId / "memory.jsonl", "\xFF\xFE\n");
  const std::string bytes = test::slurp(root() / "clients" / kId / "memory.jsonl");
  // EXPECT_FALSE on a std::expected passes when it holds an error. A held false, as a blank text
  // gives, would fail here.
  EXPECT_FALSE(record_outcome_meta(kId, "r", "teal", true, std::nullopt));
  EXPECT_FALSE(record_lesson(kId, "l", "do", "x"));
  EXPECT_FALSE(record_reference(kId, "r", "x", {}));
  EXPECT_FALSE(clear_outcome(kId, "r"));
  EXPECT_FALSE(record_outcome_meta("../c1", "r", "teal", true, std::nullopt));
  // The failed writers must leave the damaged feed byte for byte as it was, and must fail before
  // they reach the ledger or brain sync.
  EXPECT_EQ(test::slurp(root() / "clients" / kId / "memory.jsonl"), bytes);
  EXPECT_TRUE(ledger().empty());
  EXPECT_TRUE(ops->calls().empty());
}

// Approvals, rejections and clears of one reference at once: the feed never holds two rows of
// its source, and every thread's rows of other sources survive.
TEST_F(OutcomesTest, EightThreadsFlippingOneReferenceLeaveAtMostOneRow) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it while the thread runs. `failures` is
    // shared by reference, which holds because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 6; ++i) {
        bool ok = true;
        // Neighbouring threads are out of step: at i = 0 thread 0 approves, thread 1 rejects and
        // thread 2 clears. Six rounds take each thread through the three actions twice.
        switch ((t + i) % 3) {
          case 0:
            ok = record_outcome_meta(kId, "hot", "teal " + std::to_string(t), true, std::nullopt)
                     .has_value();
            break;
          case 1:
            ok = record_outcome_meta(kId, "hot", "neon " + std::to_string(t), false, std::nullopt)
                     .has_value();
            break;
          default:
            ok = clear_outcome(kId, "hot").has_value();
            break;
        }
        // The source is unique to the thread and round, for example "lesson:l3-5", so no lesson
        // may replace another. A rewrite of the feed based on a stale read would lose some of
        // them.
        ok = ok &&
             record_lesson(kId, "l" + std::to_string(t) + "-" + std::to_string(i), "do", "lesson")
                 .has_value();
        if (!ok) ++failures;
      }
    });
  }
  // Every feed the writers leave behind is read as it stands: two rows of the key at any moment
  // is the fault, not only at the end.
  std::atomic<bool> done{false};
  // Needs no atomic: the watcher alone writes it, and it is read after the watcher has been
  // joined.
  std::size_t most = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      auto items = memory::read_memory_feed(kId);
      if (!items) continue;
      std::size_t hot = 0;
      for (const MemoryItem& m : *items) hot += m.source_chat_id == "feedback:hot" ? 1 : 0;
      most = std::max(most, hot);
    }
  });
  // The order is needed. The watcher runs until `done` is set, so joining it earlier would wait
  // forever, and setting `done` before the writers finish would end the watch too soon.
  for (auto& th : threads) th.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most, 1u);
  EXPECT_LE(rows_of("feedback:hot").size(), 1u);
  std::size_t lessons = 0;
  // The optional can be dereferenced because this feed holds only rows from the outcome and lesson
  // writers, which give each row a source.
  for (const MemoryItem& m : feed()) lessons += m.source_chat_id->starts_with("lesson:") ? 1 : 0;
  // Eight threads times six rounds.
  EXPECT_EQ(lessons, 48u);
}

// A kill at any step of the outcome write: the key has zero or one row, and the earlier row is
// gone only when the new one is in.
TEST_F(OutcomesTest, ACrashAnywhereLeavesAtMostOneRowAndNeverLosesTheOldAlone) {
  test::CrashSweep sweep;
  // Builds the start state from nothing, so a run doesn't depend on what an earlier one left: one
  // unrelated row and one approved row with the same source the operation will write.
  sweep.setup = [this] {
    fs::remove_all(root() / "clients");
    fs::remove(outcome_ledger_path());
    fs::create_directories(root() / "clients" / kId);
    MemoryItem old =
        test::memory_item(kId, "Approved for this brand " + kDash + " do more like this: old",
                          std::string("feedback:look-1"));
    old.kind = "approved";
    test::write_feed_file(kId, {test::memory_item(kId, "other"), old});
  };
  sweep.operation = [] {
    auto written = record_outcome_meta(kId, "look-1", "new look", false, std::nullopt);
    // The operation returns nothing, so an error has to be thrown or it would go unnoticed.
    if (!written) throw written.error();
  };
  sweep.check = [](const test::CrashPoint& at) {
    auto items = memory::read_memory_feed(kId);
    ASSERT_TRUE(items) << at.step;
    std::vector<std::string> texts;
    bool other = false;
    for (const MemoryItem& m : *items) {
      // Comparing optionals lets a row without a source count as different instead of being
      // dereferenced.
      if (m.source_chat_id == std::optional<std::string>("feedback:look-1"))
        texts.push_back(m.text);
      other = other || m.text == "other";
    }
    EXPECT_TRUE(other) << at.step;
    // The start state has one row for the key and the verdict replaces it, so any stopping point
    // must show exactly one. None would mean the old row went before the new one arrived; two
    // would mean they overlapped.
    ASSERT_EQ(texts.size(), 1u) << at.step;
    // Only a finished run must show the new text. After a stop partway, either the old or the new
    // row is correct.
    if (at.completed)
      EXPECT_EQ(texts[0], "Rejected as off-brand " + kDash + " avoid this: new look");
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 1u);
}

}  // namespace
}  // namespace zorv::clients::outcome_testing
