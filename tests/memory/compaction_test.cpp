/*
 * Tests the shrinking of a client's memory feed, in which many items are replaced by fewer
 * condensed ones. A proposal is built from the compactable items, stored in a pending file, and
 * later dismissed or applied, while a state file holds the item count used as the cap. Both files
 * live in the client's directory under a temporary root, which the fixture creates before each
 * test. The derived fixture adds a stored feed and checks that applying gives the same end state
 * even when it is stopped partway and run again.
 */
#include "memory/compaction.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using types::MemoryItem;

// The project is needed: an item without one is not compactable, and the counts in these tests
// would drop to zero.
MemoryItem compactable_item(std::string text) {
  MemoryItem item = test::memory_item("c1", std::move(text));
  item.project_id = "p1";
  return item;
}

std::vector<MemoryItem> compactable_items(int n) {
  std::vector<MemoryItem> items;
  for (int i = 0; i < n; ++i) items.push_back(compactable_item("fact " + std::to_string(i)));
  return items;
}

class CompactionTest : public test::TempRootTest {
 protected:
  CompactionTest() { fs::create_directories(dir()); }
  fs::path dir() const { return root() / "clients/c1"; }
  fs::path state_path() const { return dir() / kCompactionStateFile; }
  fs::path pending_path() const { return dir() / kCompactionPendingFile; }
  // A helper that uses ASSERT_TRUE must return void, and a failure leaves only the helper, not the
  // test that called it.
  void write(const fs::path& path, const std::string& text) {
    ASSERT_TRUE(fsutil::write_atomic(path, text));
  }
  // The quarantine directory exists only once something was moved there, so its absence means an
  // empty list and not an error.
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    const fs::path q = root() / fsutil::kQuarantineDir;
    if (!fs::exists(q)) return out;
    for (const auto& e : fs::recursive_directory_iterator(q))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  // Builds a proposal from items that exist only in memory. Its removes name none of the rows of a
  // stored feed, which is why setup() below fills them in anew.
  PendingCompaction proposal(int compactable, int adds) {
    std::vector<MemoryItem> feed = compactable_items(compactable);
    std::vector<MemoryItem> new_items;
    for (int i = 0; i < adds; ++i) {
      MemoryItem item = test::memory_item("c1", "condensed " + std::to_string(i));
      item.project_id = std::string(kCompactedProject);
      new_items.push_back(item);
    }
    return compaction_proposal("c1", feed, new_items, "2026-01-01T00:00:00+00:00");
  }

  test::InstalledBrainOps ops_;
  test::RecordedBrainEvents events_;
};

// The floor holds on both sides: a stored 30 reads as 50, and setting 10 writes 50 to the file.
// From 51 on the stored value counts as it is. A client id that would lead out of the directory
// reads as the default, but setting a cap for it fails.
TEST_F(CompactionTest, TheCapHasAFloorOfFifty) {
  EXPECT_EQ(compaction_cap("c1"), 50u) << "no state file";
  struct Case {
    std::string stored;
    std::uint64_t cap;
  };
  for (const Case& c : std::vector<Case>{{R"({"cap":30})", 50},
                                         {R"({"cap":120})", 120},
                                         {R"({"cap":51,"other":1})", 51},
                                         {R"({})", 50}}) {
    write(state_path(), c.stored);
    EXPECT_EQ(compaction_cap("c1"), c.cap) << c.stored;
  }
  EXPECT_EQ(compaction_cap("../x"), 50u);
  ASSERT_TRUE(set_compaction_cap("c1", 10));
  EXPECT_EQ(test::slurp(state_path()), R"({"cap":50})");
  ASSERT_TRUE(set_compaction_cap("c1", 77));
  EXPECT_EQ(compaction_cap("c1"), 77u);
  EXPECT_FALSE(set_compaction_cap("../x", 77));
}

TEST_F(CompactionTest, ADamagedFileReadsAsTheDefaultAndIsKeptAside) {
  write(state_path(), "{not json");
  EXPECT_EQ(compaction_cap("c1"), 50u);
  // Reading has a side effect here: the damaged file is moved away, so a later write cannot
  // destroy what it held.
  EXPECT_FALSE(fs::exists(state_path()));
  write(pending_path(), R"({"client_id":"c1","proposed_at":"t","removes":[]})");  // no adds
  EXPECT_FALSE(load_pending_compaction("c1"));
  EXPECT_FALSE(fs::exists(pending_path()));
  const std::vector<fs::path> kept = quarantined();
  std::vector<std::string> texts;
  for (const fs::path& p : kept) texts.push_back(test::slurp(p));
  // Counts only the matching text, because the damaged pending file may lie in the quarantine as
  // well.
  EXPECT_TRUE(std::ranges::count(texts, "{not json") == 1) << "the damaged bytes are kept";
}

// Items from a chat and items without a real project are left alone, and a project of mere
// whitespace counts as none. Letter case matters for some kinds only: "identity" is protected in
// any spelling, while "Approved" is compactable and "approved" is not.
TEST_F(CompactionTest, CompactableItems) {
  struct Case {
    std::string kind;
    std::string project;
    std::optional<std::string> chat;
    bool compactable;
  };
  for (const Case& c : std::vector<Case>{
           {"notes", "p1", std::nullopt, true},
           {"Identity", "p1", std::nullopt, false},
           {"IDENTITY", "p1", std::nullopt, false},
           {"identity", "p1", std::nullopt, false},
           {"approved", "p1", std::nullopt, false},
           {"rejected", "p1", std::nullopt, false},
           {"reference", "p1", std::nullopt, false},
           {"Approved", "p1", std::nullopt, true},
           {"notes", "  \t", std::nullopt, false},
           {"notes", "", std::nullopt, false},
           {"notes", "p1", "chat-1", false},
       }) {
    MemoryItem item = test::memory_item("c1", "t", c.chat);
    item.kind = c.kind;
    item.project_id = c.project;
    EXPECT_EQ(is_compactable(item), c.compactable) << c.kind << " '" << c.project << "'";
  }
}

// The number of new items must be strictly below half the compactable count, in whole numbers: 40
// / 2 = 20 refuses 20 and accepts 19, and 3 / 2 = 1 refuses even a single one. No replies at all
// give no result either, so a feed is never emptied without a replacement.
TEST_F(CompactionTest, CondensedItemsStayBelowHalfTheCompactableCount) {
  auto replies = [](int n) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) out.push_back({{"kind", "Style Notes"}, {"text", "t" + std::to_string(i)}});
    return out;
  };
  EXPECT_FALSE(compaction_adds(replies(20), 40, "c1", "now")) << "20 is not below 20";
  EXPECT_FALSE(compaction_adds({}, 40, "c1", "now"));
  EXPECT_FALSE(compaction_adds(replies(1), 3, "c1", "now")) << "3 / 2 is 1";
  const auto adds = compaction_adds(replies(19), 40, "c1", "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(adds);
  ASSERT_EQ(adds->size(), 19u);
  for (const MemoryItem& item : *adds) {
    EXPECT_EQ(item.project_id, "compacted");
    EXPECT_EQ(item.client_id, "c1");
    EXPECT_EQ(item.kind, "style_notes");
    EXPECT_EQ(item.created_at, "2026-01-01T00:00:00+00:00");
    EXPECT_FALSE(item.source_chat_id);
    EXPECT_EQ(item.id.size(), 36u);
  }
  EXPECT_NE((*adds)[0].id, (*adds)[1].id);

  // The first three entries have no usable text and are dropped without spoiling the rest. The
  // other three have text but no usable kind, so they become "notes"; "!!" ends there because
  // nothing of it is left after normalising. Three results are well below 50 / 2 = 25.
  const std::vector<Json> mixed = {Json{{"kind", "a"}},
                                   Json{{"text", 3}},
                                   Json("text"),
                                   Json{{"text", "no kind"}},
                                   Json{{"kind", 5}, {"text", "numeric kind"}},
                                   Json{{"kind", "!!"}, {"text", "empty kind"}}};
  const auto kept = compaction_adds(mixed, 50, "c1", "now");
  ASSERT_TRUE(kept);
  std::vector<std::pair<std::string, std::string>> got;
  for (const MemoryItem& item : *kept) got.emplace_back(item.kind, item.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"notes", "no kind"}, {"notes", "numeric kind"}, {"notes", "empty kind"}}));
}

TEST_F(CompactionTest, PendingProposalRoundTripsAndClears) {
  EXPECT_FALSE(load_pending_compaction("c1"));
  EXPECT_TRUE(clear_pending_compaction("c1")) << "nothing to clear";
  const PendingCompaction p = proposal(60, 12);
  EXPECT_EQ(p.removes.size(), 60u);
  // The preview holds the texts of the first eight removed items, however many there are.
  EXPECT_EQ(p.removed_preview, (std::vector<std::string>{"fact 0", "fact 1", "fact 2", "fact 3",
                                                         "fact 4", "fact 5", "fact 6", "fact 7"}));
  ASSERT_TRUE(save_pending_compaction("c1", p));
  const std::string text = test::slurp(pending_path());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
  // Both order checks fix the layout of the file, with the short fields ahead of the long list of
  // adds.
  EXPECT_LT(text.find("\"client_id\""), text.find("\"proposed_at\""));
  EXPECT_LT(text.find("\"removed_preview\""), text.find("\"adds\""));
  EXPECT_EQ(load_pending_compaction("c1"), p);
  ASSERT_TRUE(clear_pending_compaction("c1"));
  EXPECT_FALSE(fs::exists(pending_path()));

  // A missing preview is tolerated and reads as empty, whereas a missing "adds" makes the file
  // count as damaged, as the test further up shows.
  write(pending_path(), R"({"client_id":"c1","proposed_at":"t","removes":["a"],"adds":[]})");
  const auto no_preview = load_pending_compaction("c1");
  ASSERT_TRUE(no_preview);
  EXPECT_TRUE(no_preview->removed_preview.empty());
  EXPECT_FALSE(load_pending_compaction("../x"));
  EXPECT_FALSE(save_pending_compaction("../x", p));
}

// The new cap is the larger of the old cap and the current count, plus 25: max(50, 70) + 25 = 95.
// Dismissing again with only 10 items gives max(95, 10) + 25 = 120, so a dismissal never lowers
// the cap. With nothing pending the cap is returned unchanged.
TEST_F(CompactionTest, DismissalMovesTheCapPastTheCount) {
  const std::vector<MemoryItem> feed = compactable_items(70);
  EXPECT_EQ(dismiss_pending_compaction("c1", feed), 50u) << "nothing pending";
  EXPECT_FALSE(fs::exists(state_path())) << "nothing written";

  ASSERT_TRUE(save_pending_compaction("c1", proposal(70, 3)));
  EXPECT_EQ(dismiss_pending_compaction("c1", feed), 95u);
  EXPECT_EQ(compaction_cap("c1"), 95u);
  EXPECT_FALSE(load_pending_compaction("c1"));

  ASSERT_TRUE(save_pending_compaction("c1", proposal(70, 3)));
  EXPECT_EQ(dismiss_pending_compaction("c1", compactable_items(10)), 120u) << "the cap was larger";
}

// The event carries the numbers of removed and added items in place of the lists. The final size
// check catches any field added to it later.
TEST_F(CompactionTest, TheProposalEventCarriesCountsAndThePreview) {
  emit_compaction_proposed(proposal(60, 12));
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "memory-compaction-proposed");
  const Json& payload = events[0].second;
  EXPECT_EQ(payload["removes"], 60);
  EXPECT_EQ(payload["adds"], 12);
  EXPECT_EQ(payload["client_id"], "c1");
  EXPECT_EQ(payload["proposed_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(payload["preview"].size(), 8u);
  EXPECT_EQ(payload.size(), 5u);
}

class CompactionApplyTest : public CompactionTest {
 protected:
  // A feed of an identity row, 60 compactable rows and a chat row, with a proposal that removes
  // the 60 and adds 3; the cap raised to 90.
  void setup() {
    // Starts from nothing each time, because the crash sweep calls setup() repeatedly and
    // leftovers of a stopped run would distort the next one.
    fs::remove_all(root() / "clients");
    fs::create_directories(dir());
    feed_.clear();
    MemoryItem identity = test::memory_item("c1", "who");
    identity.kind = "identity";
    feed_.push_back(identity);
    for (const MemoryItem& item : compactable_items(60)) feed_.push_back(item);
    feed_.push_back(test::memory_item("c1", "from chat", "chat-1"));
    test::write_feed_file("c1", feed_);
    pending_ = proposal(0, 3);
    // Replaces the removes of the helper's proposal with the ids of the rows just stored, so that
    // applying finds them.
    pending_.removes.clear();
    for (const MemoryItem& item : feed_)
      if (is_compactable(item)) pending_.removes.push_back(item.id);
    // Throws on failure, since an ASSERT here would merely return and let the sweep go on with a
    // half-built state.
    test::ok_or_throw(save_pending_compaction("c1", pending_));
    test::ok_or_throw(set_compaction_cap("c1", 90));
  }
  // The identity row and the chat row survive in their old order, and the condensed items follow
  // at the end.
  std::vector<MemoryItem> expected_feed() const {
    std::vector<MemoryItem> out = {feed_.front(), feed_.back()};
    for (const MemoryItem& item : pending_.adds) out.push_back(item);
    return out;
  }
  // Takes the feed lock first and hands it over by move, so the lock belongs to the call that
  // applies the proposal.
  std::expected<CompactionApplied, AppError> apply() {
    auto feed = lock_memory_feed("c1");
    if (!feed) return std::unexpected(feed.error());
    return apply_pending_compaction(std::move(*feed));
  }

  std::vector<MemoryItem> feed_;
  PendingCompaction pending_;
};

// Applying removes 60 and adds 3, puts the cap back from 90 to 50, clears the pending file and
// records one revision, so the replaced rows can be traced. Without a proposal it succeeds and
// reports zeros.
TEST_F(CompactionApplyTest, ApplyingReplacesResetsAndClears) {
  EXPECT_EQ(apply(), (CompactionApplied{0, 0})) << "nothing pending";
  setup();
  EXPECT_EQ(apply(), (CompactionApplied{60, 3}));
  EXPECT_EQ(read_memory_feed("c1"), expected_feed());
  EXPECT_EQ(compaction_cap("c1"), 50u);
  EXPECT_FALSE(load_pending_compaction("c1"));
  const auto revisions = list_revision_files_in(root(), "c1", kFeedStore);
  ASSERT_TRUE(revisions);
  ASSERT_EQ(revisions->size(), 1u);
  const auto revision = read_revision_file(revisions->front());
  ASSERT_TRUE(revision);
  EXPECT_EQ(revision->reason, "compaction");
  EXPECT_TRUE(lock_memory_feed("c1")) << "the feed lock was released";
}

TEST_F(CompactionApplyTest, ApplyingAgainAfterACrashCompletes) {
  test::CrashSweep sweep;
  sweep.setup = [&] { setup(); };
  // Failures are thrown because the operation returns nothing that could carry an error.
  sweep.operation = [&] {
    if (auto done = apply(); !done) throw done.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // Must be read before applying again, which clears the proposal. If it was already gone, the
    // stopped run had finished everything else, so the pending file has to be the last thing
    // removed. If it is still there, the feed may already hold the new items, and the second run
    // must not add them twice.
    const bool was_pending = load_pending_compaction("c1").has_value();
    const auto again = apply();
    ASSERT_TRUE(again) << at.step;
    if (!was_pending) EXPECT_EQ(*again, (CompactionApplied{0, 0})) << at.step;
    EXPECT_EQ(read_memory_feed("c1"), expected_feed()) << at.step;
    EXPECT_EQ(compaction_cap("c1"), 50u) << at.step;
    EXPECT_FALSE(load_pending_compaction("c1")) << at.step;
  };
  // Guards against a sweep that passes because it hardly ever stopped the operation.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::memory
