// Consolidation: the plan (folding relations, survivors and markers; the cap) against tables and
// against the literal pairwise reference on random feeds; the state file; the run after learning
// (counting, an empty plan, a rewrite and a remove, a deleted entity, the stop while it waits
// for the feed) and its write under kills and disk faults.
#include "memory/consolidation.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "memory/compaction.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "memory/revisions.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/consolidation_reference.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using types::MemoryItem;

// The three stamps share one format and ascend, so a case can state which entry is older just by
// its constant.
constexpr const char* kT1 = "2026-01-01T00:00:00+00:00";
constexpr const char* kT2 = "2026-01-02T00:00:00+00:00";
constexpr const char* kT3 = "2026-01-03T00:00:00+00:00";

// The defaults give entries one stamp, one kind and no pin, so a case built on text alone is
// decided by position, and a case spells out only the property it is about.
ConsolidationEntry entry(std::string text, std::string created = kT1, std::string kind = "notes",
                         bool pinned = false) {
  return {std::move(kind), std::move(text), std::move(created), pinned};
}

// "-3" for a Remove of index 3, "~5:text" for a Rewrite, "+kind:text" for an Add; space-joined.
std::string plan_text(const std::vector<ConsolidationAction>& plan) {
  std::string out;
  for (const ConsolidationAction& action : plan) {
    if (!out.empty()) out += ' ';
    if (const auto* r = std::get_if<ConsolidationAction::Remove>(&action.step)) {
      out += "-" + std::to_string(r->index);
    } else if (const auto* w = std::get_if<ConsolidationAction::Rewrite>(&action.step)) {
      out += "~" + std::to_string(w->index) + ":" + w->text;
    } else {
      // std::get throws when the step is not an Add, so a step of some other type fails the test
      // instead of being printed as an Add.
      const auto& a = std::get<ConsolidationAction::Add>(action.step);
      out += "+" + a.kind + ":" + a.text;
    }
  }
  return out;
}

// A word that is one signature token of its own ("w007").
std::string word(int k) {
  std::string digits = std::to_string(k);
  // The min keeps the unsigned subtraction from wrapping once there are more than three digits: 7
  // gives two zeros and "w007", while 1234 gets no padding and gives "w1234".
  return "w" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
}

TEST(ConsolidatePlan, FoldingRelationsSurvivorsAndMarkers) {
  // The three bodies hold 10, 9 and 8 distinct words. Adding three words to nine, or four to
  // eight, gives a 12-word set that shares 9 or 8 words with ten. Those two cases pin the
  // boundary: at these sizes 9 shared words make a duplicate, where the larger set survives, and 8
  // make the entries merely related, where the newer one survives.
  const std::string ten = "alpha bravo charlie delta foxtrot hotel india juliet kilo lima";
  const std::string nine = "alpha bravo charlie delta foxtrot hotel india juliet kilo";
  const std::string eight = "alpha bravo charlie delta foxtrot hotel india juliet";
  // Folds chain, and a survivor carries what it has already collected. With three equal bodies and
  // stamps, entry 0 folds into 1, which then reads "(m2) (m1)", and 1 folds into 2, giving "(m3)
  // (m2) (m1)". Only the last survivor gets a rewrite; entry 1 appears just as "-1". The expected
  // plans list their steps by ascending index.
  const struct {
    const char* label;
    std::vector<ConsolidationEntry> entries;
    std::string plan;
  } cases[] = {
      {"no entries", {}, ""},
      {"same body: the later stamp survives",
       {entry("Soft key light", kT2), entry("soft   KEY light ", kT1)}, "-1"},
      {"same body and stamp: the later position survives",
       {entry("soft key light"), entry("Soft key light")}, "-0"},
      {"different kinds never fold",
       {entry("soft key light", kT1, "notes"), entry("soft key light", kT1, "lighting")}, ""},
      {"a pinned duplicate is left alone",
       {entry("soft key light", kT1, "identity", true), entry("soft key light", kT1, "identity")}, ""},
      {"the folded entry's marker moves to the survivor",
       {entry("muted olive greens (chat 1)"), entry("muted olive greens (chat 2)")},
       "-0 ~1:muted olive greens (chat 2) (chat 1)"},
      {"a marker both carry is not repeated; nothing new, no rewrite",
       {entry("muted olive greens (chat 1)"), entry("muted olive greens (chat 1) (doc 2)")}, "-0"},
      {"the survivor's trailing blanks go before the marker",
       {entry("muted greens (a)"), entry("muted greens   ")}, "-0 ~1:muted greens (a)"},
      {"three in a row collapse into the last",
       {entry("warm palette (m1)"), entry("warm palette (m2)"), entry("warm palette (m3)")},
       "-0 -1 ~2:warm palette (m3) (m2) (m1)"},
      {"an anchor that survives keeps collecting, compared by its stored text",
       {entry("alpha bravo (m1)", kT3), entry("alpha bravo (m2)", kT1), entry("alpha bravo (m3)", kT2)},
       "~0:alpha bravo (m1) (m2) (m3) -1 -2"},
      {"one shared token that is the whole smaller set: duplicate, the larger set survives",
       {entry("alpha", kT2), entry("alpha bravo charlie", kT1)}, "-0"},
      {"one shared token otherwise: unrelated",
       {entry("alpha bravo"), entry("alpha charlie delta")}, ""},
      {"4 and 6 sharing 2: related, the newer survives",
       {entry("alpha bravo charlie delta", kT2), entry("alpha bravo foxtrot golf hotel india", kT1)},
       "-1"},
      {"10 and 12 sharing 9: duplicate, the larger set survives though older",
       {entry(ten, kT2), entry(nine + " oscar papa quebec", kT1)}, "-0"},
      {"10 and 12 sharing 8: related, the newer survives",
       {entry(ten, kT2), entry(eight + " oscar papa quebec romeo", kT1)}, "-1"},
      {"bodies of markers alone relate to nothing", {entry("(chat 1)"), entry("(chat 1)")}, ""},
      {"short words and stop words make no tokens; equal bodies still fold",
       {entry("the red one"), entry("The  red ONE")}, "-0"},
  };
  // No table has more than three entries, so the cap of 50 stays out of play and only folding
  // acts. Running the reference through the same tables ties it to hand-written results before the
  // random feeds rely on it.
  for (const auto& c : cases) {
    EXPECT_EQ(plan_text(consolidate(c.entries, 50)), c.plan) << c.label;
    EXPECT_EQ(plan_text(test::reference_consolidate(c.entries, 50)), c.plan) << "reference: " << c.label;
  }
}

// The cap works on what folding leaves. Unpinned entries go by lowest kind weight, then oldest
// stamp, then lowest position, until the count fits or only pinned entries remain.
TEST(ConsolidatePlan, TheCapDropsTheWeakestOldestUnpinnedEntries) {
  // Each entry is a single word that no other entry in the range has, so nothing folds and the cap
  // alone explains the removals.
  const auto numbered = [](int from, int to, const std::string& kind, bool pinned) {
    std::vector<ConsolidationEntry> out;
    for (int k = from; k < to; ++k) out.push_back(entry(word(k), kT2, kind, pinned));
    return out;
  };
  // The std::get here throws on a Rewrite or an Add, so the helper also asserts that a capped plan
  // consists of removals.
  const auto removes = [](const std::vector<ConsolidationAction>& plan) {
    std::vector<std::size_t> out;
    for (const ConsolidationAction& a : plan)
      out.push_back(std::get<ConsolidationAction::Remove>(a.step).index);
    return out;
  };

  // 60 pinned and 10 unpinned entries are 20 over the cap, but only 10 may go. The plan stops
  // there and leaves 60, so the cap is not a hard limit when pins exceed it.
  std::vector<ConsolidationEntry> pinned_heavy = numbered(0, 60, "identity", true);
  for (const ConsolidationEntry& e : numbered(60, 70, "notes", false)) pinned_heavy.push_back(e);
  EXPECT_EQ(removes(consolidate(pinned_heavy, 50)),
            (std::vector<std::size_t>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69}))
      << "70 remain over 50: every unpinned entry goes, no pinned one";

  // 55 entries are five over. The stamps are equal, so position alone would drop 0 to 4; that the
  // five relabelled ones go instead shows that a kind without a listed weight ranks below palette.
  std::vector<ConsolidationEntry> weights = numbered(0, 55, "palette", false);
  for (std::size_t k : {3u, 17u, 29u, 41u, 54u}) weights[k].kind = "unlisted_kind";
  EXPECT_EQ(removes(consolidate(weights, 50)), (std::vector<std::size_t>{3, 17, 29, 41, 54}));

  // 53 entries of one weight. A cap of 50 drops the three that are older than the rest, 52 drops
  // just the oldest, at index 10, and 53 is met exactly, so the plan is empty.
  std::vector<ConsolidationEntry> ties = numbered(0, 53, "notes", false);
  ties[30].created_at = kT1;
  ties[20].created_at = kT1;
  ties[10].created_at = "2025-12-31T00:00:00+00:00";
  EXPECT_EQ(removes(consolidate(ties, 50)), (std::vector<std::size_t>{10, 20, 30}))
      << "equal weights: the oldest first, then the lower position";
  EXPECT_EQ(removes(consolidate(ties, 52)), (std::vector<std::size_t>{10}));
  EXPECT_TRUE(consolidate(ties, 53).empty());

  // Word 7 is added again with a newer stamp, making 51 entries. Folding removes index 7 and
  // leaves exactly 50; a cap applied to the original count would have dropped one more.
  std::vector<ConsolidationEntry> folded = numbered(0, 50, "notes", false);
  folded.push_back(entry(word(7), kT3));
  EXPECT_EQ(plan_text(consolidate(folded, 50)), "-7") << "a folded entry no longer counts";
}

// An item is pinned if its kind is one of the protected ones, whatever the letter case, if its
// project is blank, or if it has a source. The entry keeps the kind as it was spelled, so
// "Identity" is matched but not normalised.
TEST(ConsolidatePlan, EntriesOfItemsArePinnedWhenNotCompactable) {
  const struct {
    std::string kind;
    std::string project;
    std::optional<std::string> source;
    bool pinned;
  } cases[] = {
      {"palette", "p1", std::nullopt, false}, {"Identity", "p1", std::nullopt, true},
      {"approved", "p1", std::nullopt, true}, {"rejected", "p1", std::nullopt, true},
      {"reference", "p1", std::nullopt, true}, {"palette", " ", std::nullopt, true},
      {"palette", "p1", "chat-1", true},
  };
  for (const auto& c : cases) {
    MemoryItem item = test::memory_item("c1", "text", c.source);
    item.kind = c.kind;
    item.project_id = c.project;
    EXPECT_EQ(consolidation_entry_of(item), (ConsolidationEntry{c.kind, "text", item.created_at, c.pinned}))
        << c.kind << " '" << c.project << "'";
  }
}

// Feeds with a small vocabulary (so that relations and ties are common), stop words and short
// words, case and blank variants of the same body, markers, pinned entries and repeated stamps.
std::vector<ConsolidationEntry> random_feed(std::mt19937& rng) {
  // The short words and stop words yield no tokens, so some bodies can be equal without being
  // related by tokens. The capitals and non-ASCII words put case folding and word splitting under
  // the comparison too.
  static const std::vector<std::string> words = {
      "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
      "Kilo", "LIMA", "with", "that", "red", "a", "of", "Ünïcode", "straße", "key-light"};
  static const std::vector<std::string> markers = {"(chat 1)", "(chat 2)", "(doc a)", "(from p1)",
                                                   "( spaced )"};
  static const std::vector<std::string> kinds = {"notes", "palette", "lighting", "Palette"};
  // The last stamp names the same instant as kT2 in another spelling, so both implementations must
  // order such a pair alike.
  static const std::vector<std::string> stamps = {kT1, kT2, kT3, "2026-01-02T00:00:00Z"};
  const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  // A feed has 0 to 300 entries, and an entry 0 to 6 words and 0 to 2 markers, so empty feeds,
  // empty bodies and bodies of markers alone all come up.
  std::vector<ConsolidationEntry> feed(rng() % 301);
  for (ConsolidationEntry& e : feed) {
    const int count = static_cast<int>(rng() % 7);
    for (int w = 0; w < count; ++w) e.text += (w ? (rng() % 5 ? " " : "  ") : "") + pick(words);
    const int marks = static_cast<int>(rng() % 3);
    for (int m = 0; m < marks; ++m) e.text += " " + pick(markers);
    if (rng() % 8 == 0) e.text += "  ";
    e.kind = pick(kinds);
    e.created_at = pick(stamps);
    e.pinned = rng() % 10 == 0;
  }
  return feed;
}

TEST(ConsolidatePlan, MatchesTheLiteralReferenceOnRandomFeeds) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20261219);
  for (int round = 0; round < 500; ++round) {
    const std::vector<ConsolidationEntry> feed = random_feed(rng);
    // A cap of 0 asks for every unpinned entry to go, while 1000 is above the largest possible
    // feed of 300 and leaves folding alone. The values between mix both stages.
    const std::uint64_t cap = std::vector<std::uint64_t>{0, 5, 50, feed.size() / 2, 1000}[rng() % 5];
    const auto plan = consolidate(feed, cap);
    const auto expected = test::reference_consolidate(feed, cap, /*per_pair=*/false);
    ASSERT_EQ(plan_text(plan), plan_text(expected)) << "round " << round << ", " << feed.size()
                                                    << " entries, cap " << cap;
    // The text form above gives a readable difference but flattens the steps into one string, so
    // equal texts need not mean equal plans. This compares the actions themselves.
    ASSERT_EQ(plan, expected) << "round " << round;
  }
}

// ---- The state file ----------------------------------------------------------------------------

class ConsolidationStateTest : public test::TempRootTest {
 protected:
  ConsolidationStateTest() { fs::create_directories(dir()); }
  fs::path dir() const { return root() / "clients/c1"; }
  fs::path state_path() const { return dir() / kConsolidationStateFile; }
};

TEST_F(ConsolidationStateTest, DefaultsRoundTripAndDamage) {
  EXPECT_EQ(load_consolidation_state("c1"), ConsolidationState{}) << "no file";
  // Absent keys take their defaults, unknown keys are ignored, and the order of keys does not
  // matter.
  const struct {
    std::string stored;
    ConsolidationState state;
  } cases[] = {
      {"{}", {}},
      {R"({"since":7})", {7, ""}},
      {R"({"last_run_at":"2026-01-01T00:00:00+00:00","since":3,"extra":[1]})", {3, kT1}},
  };
  for (const auto& c : cases) {
    test::spit(state_path(), c.stored);
    EXPECT_EQ(load_consolidation_state("c1"), c.state) << c.stored;
  }
  ASSERT_TRUE(save_consolidation_state("c1", {12, kT2}));
  EXPECT_EQ(test::slurp(state_path()), R"({"since":12,"last_run_at":"2026-01-02T00:00:00+00:00"})");
  // An id that would climb out of the clients folder is refused both ways: loading yields the
  // defaults and saving reports failure.
  EXPECT_EQ(load_consolidation_state("../x"), ConsolidationState{});
  EXPECT_FALSE(save_consolidation_state("../x", {1, ""}));

  // A value of the wrong type counts as damage to the whole file: the caller gets the defaults,
  // and the original bytes move to quarantine.
  test::spit(state_path(), R"({"since":"many"})");
  EXPECT_EQ(load_consolidation_state("c1"), ConsolidationState{});
  EXPECT_FALSE(fs::exists(state_path())) << "the damaged file is set aside, not left to be overwritten";
  bool kept = false;
  // The search goes by content, because the test does not depend on the name or subfolder the
  // quarantine chooses.
  for (const auto& e : fs::recursive_directory_iterator(root() / fsutil::kQuarantineDir))
    kept = kept || (e.is_regular_file() && test::slurp(e.path()) == R"({"since":"many"})");
  EXPECT_TRUE(kept);
}

// ---- The run -----------------------------------------------------------------------------------

constexpr std::uint64_t kRunGen = 41;

MemoryItem feed_item(std::string kind, std::string text, std::string created) {
  MemoryItem item = test::memory_item("c1", std::move(text));
  item.kind = std::move(kind);
  // A project that is not blank, together with no source, leaves the kind to decide the pin:
  // palette and lighting rows can be folded, identity rows cannot.
  item.project_id = "p1";
  item.created_at = std::move(created);
  return item;
}

// Runs the step that follows learning on a real feed under a temporary root. The account
// generation, the context and the run's argument all start out as kRunGen; a test makes a run
// stale by changing one of them.
class ConsolidationRunTest : public test::TempRootTest {
 protected:
  ConsolidationRunTest() {
    account_boundary::set_generation_for_testing(kRunGen);
    fs::create_directories(dir());
  }
  fs::path dir() const { return root() / "clients/c1"; }
  static LearningContext context() {
    LearningContext ctx;
    ctx.stop_flag = std::make_shared<std::atomic<bool>>(false);
    ctx.account_generation = kRunGen;
    return ctx;
  }
  static std::expected<void, AppError> run(std::size_t learned) {
    return maybe_consolidate_feed(context(), "c1", learned, kRunGen);
  }
  std::uint64_t since() const { return load_consolidation_state("c1").since; }
  std::size_t revisions() const {
    auto files = list_revision_files_in(root(), "c1", kFeedStore);
    return files ? files->size() : 0;
  }
  // A duplicate pair of palette rows (the newer one takes the older one's marker), a pinned
  // identity row between them, and an unrelated lighting row.
  void write_pair_feed() {
    older_ = feed_item("palette", "muted olive greens (chat 1)", kT1);
    identity_ = feed_item("identity", "who they are", kT1);
    newer_ = feed_item("palette", "Muted  olive greens (chat 2)", kT2);
    other_ = feed_item("lighting", "soft top key", kT1);
    test::write_feed_file("c1", {older_, identity_, newer_, other_});
  }
  std::vector<MemoryItem> planned_pair_feed() const {
    // The survivor keeps its own id, capitals and double blank, and gains only the marker "(chat
    // 1)". A rewritten row moves to the end of the feed, while untouched rows keep their order,
    // hence identity, other, rewritten.
    MemoryItem rewritten = newer_;
    rewritten.text = "Muted  olive greens (chat 2) (chat 1)";
    return {identity_, other_, rewritten};
  }

  // Filled by write_pair_feed, which must run before planned_pair_feed. Keeping the items lets the
  // tests compare whole rows, ids included.
  MemoryItem older_, identity_, newer_, other_;
  test::InstalledBrainOps ops_;
  test::RecordedBrainEvents events_;
};

TEST_F(ConsolidationRunTest, TheCounterPacesTheRuns) {
  write_pair_feed();
  const std::string before = test::slurp(dir() / kMemoryFeedFile);
  ASSERT_TRUE(save_consolidation_state("c1", {5, ""}));
  // Learned items add up across calls until the count reaches ten: 5 + 4 = 9 is only saved, and
  // the next single item makes 10, which runs and resets the counter to 0.
  ASSERT_TRUE(run(4));
  EXPECT_EQ(since(), 9u);
  EXPECT_EQ(test::slurp(dir() / kMemoryFeedFile), before) << "9 does not run";
  EXPECT_EQ(revisions(), 0u);

  ASSERT_TRUE(run(1));
  EXPECT_EQ(since(), 0u);
  const std::string ran_at = load_consolidation_state("c1").last_run_at;
  EXPECT_TRUE(ran_at.ends_with("+00:00")) << ran_at;
  EXPECT_EQ(read_memory_feed("c1").value(), planned_pair_feed());
}

TEST_F(ConsolidationRunTest, ARewriteAndARemove) {
  write_pair_feed();
  const std::string before = test::slurp(dir() / kMemoryFeedFile);
  ASSERT_TRUE(save_consolidation_state("c1", {9, ""}));
  test::LogCapture log(std::string(kMemoryLogTarget), spdlog::level::info);
  ASSERT_TRUE(run(1));

  const std::vector<MemoryItem> feed = read_memory_feed("c1").value();
  EXPECT_EQ(feed, planned_pair_feed()) << "the rewritten row keeps its id and stands last";
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "memory-consolidated");
  // The JSON library sorts object keys, so the expected text is alphabetical whatever order the
  // fields were set in.
  EXPECT_EQ(events[0].second.dump(), R"({"added":0,"client_id":"c1","removed":1,"updated":1})");
  EXPECT_NE(log.text().find("Consolidated brain c1: -1 ~1 +0"), std::string::npos) << log.text();

  const auto files = list_revision_files_in(root(), "c1", kFeedStore).value();
  ASSERT_EQ(files.size(), 1u);
  const MemoryRevision revision = read_revision_file(files[0]).value();
  EXPECT_EQ(revision.reason, "consolidation");
  // The revision holds the feed file byte for byte as it stood before the run, not a re-serialised
  // copy of its rows.
  EXPECT_EQ(revision.content, before);
  const auto removed = read_jsonl<RemovedMemory>(dir() / kRemovedMemoriesFile);
  ASSERT_EQ(removed.size(), 1u) << "only the folded row leaves the feed";
  EXPECT_EQ(removed[0].item, older_);
  EXPECT_EQ(removed[0].reason, "consolidation");
  EXPECT_TRUE(ops_->calls().empty()) << "consolidation queues no brain-sync operation";
  EXPECT_FALSE(distill_lock("c1")->held());
}

TEST_F(ConsolidationRunTest, AnEmptyPlanOnlyResetsTheCounter) {
  test::write_feed_file("c1", {feed_item("palette", "muted greens", kT1),
                               feed_item("lighting", "soft top key", kT1)});
  const std::string before = test::slurp(dir() / kMemoryFeedFile);
  // 8 + 3 = 11 passes the threshold, and the counter goes to 0, not to the surplus of 1. A run
  // that finds nothing to do still records its time, so the next one waits for a full count again.
  ASSERT_TRUE(save_consolidation_state("c1", {8, ""}));
  test::LogCapture log(std::string(kMemoryLogTarget), spdlog::level::info);
  ASSERT_TRUE(run(3));
  EXPECT_EQ(since(), 0u);
  EXPECT_FALSE(load_consolidation_state("c1").last_run_at.empty());
  EXPECT_EQ(test::slurp(dir() / kMemoryFeedFile), before);
  EXPECT_EQ(revisions(), 0u);
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(ConsolidationRunTest, ADeletedEntityGetsNoFolderBack) {
  fs::remove_all(dir());
  // Twelve items would trigger a run by themselves, so the 404 comes from the missing entity and
  // not from a low count. Saving the counter must not recreate the folder.
  const auto done = run(12);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_json()["detail"]["code"], 404);
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(ConsolidationRunTest, AStaleGenerationCountsNothing) {
  ASSERT_TRUE(save_consolidation_state("c1", {9, ""}));
  // The count stands at 9, so one accepted item would have started a run. The old generation is
  // refused before the increment is saved, which is why 9 remains.
  const auto stale = maybe_consolidate_feed(context(), "c1", 1, kRunGen - 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(since(), 9u);
}

// The generation moves while the run waits for the feed: it gives up with "Learning stopped.",
// the feed untouched, and the increment it counted stays saved for the next learning step.
TEST_F(ConsolidationRunTest, AStopWhileWaitingForTheFeedKeepsTheCount) {
  write_pair_feed();
  const std::string before = test::slurp(dir() / kMemoryFeedFile);
  ASSERT_TRUE(save_consolidation_state("c1", {9, ""}));
  // Locals are destroyed in reverse order, and the destructor of a future from std::async blocks
  // until its task ends. If an assertion returns early, held must release the lock first, or the
  // waiting run could never finish and the test would hang.
  std::future<std::expected<void, AppError>> result;  // before the lock, which goes first
  DistillHolder held = distill_lock("c1")->acquire();
  result = std::async(std::launch::async, [] { return run(1); });
  // Polls for up to about ten seconds until the run is queued on the lock. Moving the generation
  // earlier could stop the run before it reached the wait.
  for (int i = 0; i < 10000 && distill_lock("c1")->waiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(distill_lock("c1")->waiters(), 1u);
  EXPECT_EQ(since(), 10u) << "counted before the wait";
  { auto transition = account_boundary::begin_transition(); }
  // The lock is still held here, so get can return only because the waiting run noticed the new
  // generation and gave up.
  const auto ended = result.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_json()["detail"], "Learning stopped.");
  EXPECT_TRUE(distill_lock("c1")->held()) << "the lock was never taken";
  held.release();
  EXPECT_EQ(since(), 10u);
  EXPECT_EQ(test::slurp(dir() / kMemoryFeedFile), before);
  EXPECT_EQ(revisions(), 0u);
  EXPECT_TRUE(events_.events().empty());
}

// Whatever step a kill or a disk error hits, the feed is the old list or the planned one, and
// the counter is reset only once the planned list is written; a failure is never a success.
TEST_F(ConsolidationRunTest, TheRunsWriteUnderKillsAndDiskFaults) {
  // Taken afresh in every setup, since each pass rebuilds the clients folder and its rows; the
  // checks must compare with the feed of their own pass.
  std::string old_feed;
  const auto setup = [&] {
    fs::remove_all(root() / "clients");
    fs::create_directories(dir());
    write_pair_feed();
    old_feed = test::slurp(dir() / kMemoryFeedFile);
    test::ok_or_throw(save_consolidation_state("c1", {9, ""}));
  };
  const auto feed_state = [&](const std::string& at) {
    const auto feed = read_memory_feed("c1");
    EXPECT_TRUE(feed) << at;
    const bool planned = feed && *feed == planned_pair_feed();
    EXPECT_TRUE(planned || test::slurp(dir() / kMemoryFeedFile) == old_feed) << at;
    const std::uint64_t counter = since();
    // 9 means the increment was not saved yet, 10 that it was counted but not reset. Either may go
    // with the planned feed, when the stop falls between writing the list and resetting the
    // counter. 0 with the old feed would lose a run that is due, so it is rejected.
    EXPECT_TRUE(counter == 9 || counter == 10 || (counter == 0 && planned)) << at << ": since " << counter;
    return counter;
  };

  test::CrashSweep sweep;
  sweep.setup = setup;
  sweep.operation = [] {
    // The error is thrown so that the sweep sees a failed run as a failure; the fault check below
    // receives it as its optional.
    if (auto done = run(1); !done) throw done.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::uint64_t counter = feed_state("kill before step " + std::to_string(at.step));
    if (at.completed) EXPECT_EQ(counter, 0u);
  };
  // The lower bound guards against a sweep that passes because it hardly reached any disk steps.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);

  test::FaultSweep faults;
  faults.setup = setup;
  faults.operation = sweep.operation;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string label = "fault at step " + std::to_string(at.step) + " errno " + std::to_string(at.error);
    const std::uint64_t counter = feed_state(label);
    // Together with feed_state, which accepts 0 only beside the planned feed, this means that a
    // run reporting success has written both the list and the reset.
    if (!failure) EXPECT_EQ(counter, 0u) << label;
  };
  EXPECT_GT(test::run_fault_sweep(faults), 5u);
}

}  // namespace
}  // namespace zorv::memory
