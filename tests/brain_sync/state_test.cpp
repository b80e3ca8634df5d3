#include "brain_sync/state.hpp"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::slurp;
using test_support::spit;

class BrainSyncStateTest : public BrainSyncTest {
 protected:
  // Writes a removal record for `item_id` as admission would; answers its path.
  fs::path write_removal(const std::string& entity, const std::string& item_id,
                         std::string kind = std::string(kMemoryRemove)) {
    PendingBrainRemoval r{BrainOp::make(kind), std::string(kMemoryRemovedSummary)};
    r.op.item_id = item_id;
    const fs::path p = journal_dir(entity) / (r.op.op_id + ".remove");
    spit(p, json::to_compact(r));
    return p;
  }
  std::expected<BrainSyncState, AppError> reconcile(const std::string& entity,
                                                    const fs::path& at = {}) {
    std::lock_guard held(state_mutex());
    return reconcile_pending_state_in(at.empty() ? root() : at, entity);
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

std::vector<std::string> numbered(std::size_t n, std::size_t from = 0) {
  std::vector<std::string> ids;
  for (std::size_t i = from; i < from + n; ++i) ids.push_back("op-" + std::to_string(i));
  return ids;
}

TEST_F(BrainSyncStateTest, StateFileReadingAndWriting) {
  // Missing: two empty lists; the first save makes the folder and writes both keys, no spaces.
  BrainSyncState fresh = state("c1");
  EXPECT_TRUE(fresh.applied_ops.empty());
  EXPECT_TRUE(fresh.tombstones.empty());
  EXPECT_FALSE(fresh.load_error);
  ASSERT_TRUE(save_state_in(root(), "c1", fresh));
  EXPECT_EQ(slurp(state_path_in(root(), "c1")), R"({"applied_ops":[],"tombstones":[]})");

  // An extra key reads; the next save writes only the known keys.
  spit(state_path_in(root(), "c1"), R"({"tombstones":["i1"],"x":{"y":1},"applied_ops":["a"]})");
  BrainSyncState extra = state("c1");
  EXPECT_FALSE(extra.load_error);
  ASSERT_TRUE(save_state_in(root(), "c1", extra));
  EXPECT_EQ(slurp(state_path_in(root(), "c1")), R"({"applied_ops":["a"],"tombstones":["i1"]})");

  // A repeated key, text that is not JSON, and a state path that cannot be read as a file: the
  // load error, a refused save and a failed reconcile, the file left as it was.
  struct Bad {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string error_prefix;
  };
  const std::vector<Bad> bad = {
      {"duplicate key", [](const fs::path& p) { spit(p, R"({"applied_ops":[],"applied_ops":[]})"); },
       "corrupt brain sync state: duplicate field `applied_ops`"},
      {"not JSON", [](const fs::path& p) { spit(p, "{applied"); }, "corrupt brain sync state: "},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "unreadable brain sync state: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    const fs::path path = state_path_in(root(), "t1");
    // A state saved (and so remembered) first: the damaged file is what the load must see.
    BrainSyncState good;
    good.applied_ops = {"op-before"};
    ASSERT_TRUE(save_state_in(root(), "t1", good));
    ASSERT_EQ(state("t1").applied_ops, good.applied_ops);
    fs::remove_all(path);
    b.plant(path);
    const std::string before = fs::is_regular_file(path) ? slurp(path) : "";
    const BrainSyncState loaded = state("t1");
    ASSERT_TRUE(loaded.load_error);
    EXPECT_TRUE(loaded.load_error->starts_with(b.error_prefix)) << *loaded.load_error;
    auto saved = save_state_in(root(), "t1", loaded);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), *loaded.load_error);
    ASSERT_TRUE(journal_state_mutation_in(root(), "t1", {.applied_op_id = "op"}));
    auto reconciled = reconcile("t1");
    ASSERT_FALSE(reconciled);
    EXPECT_TRUE(reconciled.error().message().starts_with(b.error_prefix));
    EXPECT_TRUE(std::holds_alternative<app_error::Config>(reconciled.error().variant()));
    if (fs::is_regular_file(path)) EXPECT_EQ(slurp(path), before) << "byte-identical";
    EXPECT_EQ(journal("t1").size(), 1u) << "the mark waits for a repaired state";
    fs::remove_all(journal_dir("t1"));
  }
}

TEST_F(BrainSyncStateTest, NotingIdsKeepsTheNewest4096AndRetainsTheRest) {
  BrainSyncState s;
  for (const std::string& id : numbered(4096)) ASSERT_TRUE(note_applied(s, id));
  EXPECT_FALSE(note_applied(s, "op-7")) << "repeated";
  EXPECT_EQ(s.applied_ops[7], "op-7") << "its position neither";
  ASSERT_TRUE(note_applied(s, "new"));
  EXPECT_EQ(s.applied_ops.size(), 4096u);
  EXPECT_EQ(s.applied_ops.front(), "op-1");
  EXPECT_EQ(s.applied_ops.back(), "new");
  EXPECT_EQ(s.retained_ops, (std::vector<std::string>{"op-0"}));
  EXPECT_FALSE(note_applied(s, "op-0")) << "a retained id is still applied";
  EXPECT_TRUE(note_tombstone(s, "i1"));
  EXPECT_FALSE(note_tombstone(s, "i1"));

  // Written after the tombstones, read back whole.
  ASSERT_TRUE(save_state_in(root(), "c1", s));
  const std::string text = slurp(state_path_in(root(), "c1"));
  EXPECT_TRUE(text.ends_with(R"(],"tombstones":["i1"],"retained_ops":["op-0"]})")) << text.substr(text.size() - 80);
  const BrainSyncState back = state("c1");
  EXPECT_EQ(back.applied_ops, s.applied_ops);
  EXPECT_EQ(back.retained_ops, s.retained_ops);

  // 5,000 ids: the newest 4096 counted as applied ones, the other 904 retained, all found.
  BrainSyncState many;
  const std::vector<std::string> ids = numbered(5000, 100000);
  for (const std::string& id : ids) note_applied(many, id);
  EXPECT_EQ(many.applied_ops, std::vector<std::string>(ids.end() - 4096, ids.end()));
  EXPECT_EQ(many.retained_ops, std::vector<std::string>(ids.begin(), ids.begin() + 904));
  for (const std::string& id : ids) ASSERT_TRUE(already_applied(many, id)) << id;
  EXPECT_FALSE(already_applied(many, "op-99999"));
}

// The save writes the state's ids without the general JSON writer where it can: byte for byte
// what the writer makes of every kind of id, with and without retained ones.
TEST_F(BrainSyncStateTest, TheSavedFileIsTheCompactJsonOfTheState) {
  struct Case {
    std::string name;
    BrainSyncState state;
  };
  BrainSyncState full;
  full.applied_ops = numbered(4096, 10);
  full.tombstones = {"i1", "i2"};
  full.retained_ops = numbered(10);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"plain, no retained", {{"op-1", "op-2"}, {"i1"}, {}, std::nullopt}},
      {"plain, retained", full},
      {"printable edges", {{" !#[]{}~\x7f", "/<>&'"}, {""}, {"-"}, std::nullopt}},
      {"quote and backslash", {{"a\"b", "c\\d"}, {}, {}, std::nullopt}},
      {"control bytes", {{"tab\there", std::string("nul\0x", 5), "\x1f"}, {"\n"}, {}, std::nullopt}},
      {"UTF-8", {{"caf\xc3\xa9"}, {"\xe2\x82\xac"}, {"\xf0\x9f\x98\x80"}, std::nullopt}},
      {"invalid UTF-8", {{"bad\xff", "\xc3"}, {}, {"\x80"}, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_state_in(root(), "c1", c.state));
    EXPECT_EQ(slurp(state_path_in(root(), "c1")), json::to_compact(c.state));
  }
}

TEST_F(BrainSyncStateTest, MutationJournalIsFoldedInAndCleared) {
  // At the cap: the fold-in saves the new id (the oldest moves on) before the journal goes.
  BrainSyncState full;
  for (const std::string& id : numbered(4096)) note_applied(full, id);
  ASSERT_TRUE(save_state_in(root(), "c1", full));
  ASSERT_TRUE(journal_state_mutation_in(root(), "c1", {.applied_op_id = "op-new", .tombstone = "i9"}));
  ASSERT_EQ(journal("c1").size(), 1u);
  EXPECT_EQ(slurp(journal_dir("c1") / journal("c1")[0]), R"({"applied_op_id":"op-new","tombstone":"i9"})");
  auto folded = reconcile("c1");
  ASSERT_TRUE(folded) << folded.error().message();
  const BrainSyncState saved = state("c1");
  EXPECT_EQ(saved.applied_ops.size(), 4096u);
  EXPECT_EQ(saved.applied_ops.back(), "op-new");
  EXPECT_EQ(saved.retained_ops, (std::vector<std::string>{"op-0"}));
  EXPECT_EQ(saved.tombstones, (std::vector<std::string>{"i9"}));
  EXPECT_FALSE(fs::exists(journal_dir("c1"))) << "an empty journal folder goes with the save";

  // "{}" and a mutation that only repeats known ids: replayed as no change, deleted, and the
  // state file is not rewritten.
  const ino_t before = inode(state_path_in(root(), "c1"));
  spit(journal_dir("c1") / "00000000-0000-4000-8000-000000000000.json", "{}");
  spit(journal_dir("c1") / "00000000-0000-4000-8000-000000000001.json",
       R"({"applied_op_id":"op-9","tombstone":null,"other":1})");
  ASSERT_TRUE(reconcile("c1"));
  EXPECT_EQ(inode(state_path_in(root(), "c1")), before);
  EXPECT_FALSE(fs::exists(journal_dir("c1")));

  // A file of another extension is ignored by both listings and keeps the folder.
  spit(journal_dir("c1") / "notes.txt", "kept");
  spit(journal_dir("c1") / "x.json.bak.20260101T000000000", "garbage");
  ASSERT_TRUE(journal_state_mutation_in(root(), "c1", {.applied_op_id = "op-more"}));
  auto mutations = pending_state_mutations_in(root(), "c1");
  ASSERT_TRUE(mutations);
  EXPECT_EQ(mutations->size(), 1u);
  auto removals = pending_removals_in(root(), "c1");
  ASSERT_TRUE(removals);
  EXPECT_TRUE(removals->empty());
  ASSERT_TRUE(reconcile("c1"));
  EXPECT_EQ(journal("c1"), (std::vector<std::string>{"notes.txt", "x.json.bak.20260101T000000000"}));
  fs::remove(journal_dir("c1") / "notes.txt");
  fs::remove(journal_dir("c1") / "x.json.bak.20260101T000000000");
  ASSERT_TRUE(clear_pending_state_mutations(root(), "c1"));
  EXPECT_FALSE(fs::exists(journal_dir("c1"))) << "an empty folder goes with a clear";

  // A mutation file that does not read stops the listing and every reconcile.
  spit(journal_dir("c1") / "00000000-0000-4000-8000-00000000000a.json", "{nope");
  auto stopped = reconcile("c1");
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("is present but could not be read"), std::string::npos)
      << stopped.error().message();
  EXPECT_FALSE(clear_pending_state_mutations(root(), "c1"));
}

TEST_F(BrainSyncStateTest, InvalidRemovalRecordsStopTheReconcileNamingTheirPath) {
  struct Case {
    std::string name;
    std::function<fs::path()> plant;
  };
  const std::vector<Case> cases = {
      {"kind memory_add", [&] { return write_removal("c1", "i1", "memory_add"); }},
      {"no item id",
       [&] {
         PendingBrainRemoval r{BrainOp::make(kMemoryRemove), "Brain memory removed"};
         const fs::path p = journal_dir("c1") / (r.op.op_id + ".remove");
         spit(p, json::to_compact(r));
         return p;
       }},
      {"item id of two dots", [&] { return write_removal("c1", ".."); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(journal_dir("c1"));
    const fs::path path = c.plant();
    auto r = reconcile("c1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pending brain removal " + path.string() + " is invalid");
    EXPECT_TRUE(std::holds_alternative<app_error::Config>(r.error().variant()));
    EXPECT_TRUE(fs::exists(path));
  }
}

// A removal is judged by the feed: while its item is there it waits; once it is gone it is noted
// and, at the live root, published and deleted.
TEST_F(BrainSyncStateTest, RemovalsArePublishedOnceTheirItemLeftTheFeed) {
  write_feed("c1", {"i1", "i2"});
  const fs::path record = write_removal("c1", "i1");
  ASSERT_TRUE(reconcile("c1"));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_TRUE(state("c1").tombstones.empty());
  EXPECT_TRUE(outbox().empty());

  write_feed("c1", {"i2"});
  auto r = reconcile("c1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"i1"}));
  const std::vector<sync::OutboxChange> lines = outbox();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].entity_type, "brain_op");
  EXPECT_EQ(lines[0].entity_id, "c1");
  EXPECT_EQ(lines[0].op, "upsert");
  EXPECT_EQ(lines[0].summary, "Brain memory removed");
  auto op = json::from_value<BrainOp>(lines[0].payload.value());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind, "memory_remove");
  EXPECT_EQ(op->item_id, "i1");
  EXPECT_TRUE(already_applied(state("c1"), op->op_id));
}

TEST_F(BrainSyncStateTest, WhereARemovalCannotBePublished) {
  // Another root: noted there, nothing published or deleted.
  const fs::path other = root() / "elsewhere";
  {
    PendingBrainRemoval r{BrainOp::make(kMemoryRemove), "Brain memory removed"};
    r.op.item_id = "i1";
    spit(pending_state_dir_in(other, "c1") / (r.op.op_id + ".remove"), json::to_compact(r));
    auto at_other = reconcile("c1", other);
    ASSERT_TRUE(at_other) << at_other.error().message();
    EXPECT_EQ(load_state_in(other, "c1").tombstones, (std::vector<std::string>{"i1"}));
    EXPECT_EQ(fs::exists(pending_state_dir_in(other, "c1") / (r.op.op_id + ".remove")), true);
    EXPECT_TRUE(outbox().empty());
  }
  // No workspace: finished without publication.
  const fs::path orphan = write_removal("c-none", "i1");
  ASSERT_TRUE(reconcile("c-none"));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_EQ(state("c-none").tombstones, (std::vector<std::string>{"i1"}));
  EXPECT_TRUE(outbox().empty());

  // Signed out: noted, kept until sync is configured again.
  test::sign_out_of_sync();
  const fs::path waiting = write_removal("c1", "i7");
  ASSERT_TRUE(reconcile("c1"));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"i7"}));
  EXPECT_TRUE(outbox().empty());
  test::sign_in_for_sync();
  ASSERT_TRUE(reconcile("c1"));
  EXPECT_FALSE(fs::exists(waiting));
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(BrainSyncStateTest, JsonMapsOfTextAndCounts) {
  const fs::path meta = root() / "clients/c1/documents/.doc-meta.json";
  const fs::path counts = root() / "clients/c1/documents/.doc-ingest.json";
  EXPECT_TRUE(load_json_map<std::string>(meta).empty());
  EXPECT_TRUE(load_json_map_fallible<std::uint32_t>(counts).value().empty());

  ASSERT_TRUE(save_json_map<std::string>(meta, {{"b.pdf", "brief"}, {"a.txt", "notes"}}));
  EXPECT_EQ(slurp(meta), "{\n  \"a.txt\": \"notes\",\n  \"b.pdf\": \"brief\"\n}");
  ASSERT_TRUE(save_json_map<std::uint32_t>(counts, {{"a.txt", 4294967295u}}));
  EXPECT_EQ(load_json_map<std::uint32_t>(counts), (JsonMap<std::uint32_t>{{"a.txt", 4294967295u}}));
  EXPECT_EQ(load_json_map_fallible<std::string>(meta).value().at("b.pdf"), "brief");

  // An array, a negative count and text that is not JSON: empty, or a Json error when asked.
  for (const std::string& bad : {std::string(R"(["a","b"])"), std::string(R"({"a":-1})"),
                                 std::string("{")}) {
    SCOPED_TRACE(bad);
    spit(counts, bad);
    EXPECT_TRUE(load_json_map<std::uint32_t>(counts).empty());
    auto strict = load_json_map_fallible<std::uint32_t>(counts);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(std::holds_alternative<app_error::Json>(strict.error().variant()));
  }
  // A folder in the file's place: unreadable, an Io error when asked.
  fs::remove(counts);
  fs::create_directories(counts);
  EXPECT_TRUE(load_json_map<std::uint32_t>(counts).empty());
  auto unreadable = load_json_map_fallible<std::uint32_t>(counts);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().io_kind().has_value());
}

}  // namespace
}  // namespace zorv::brain_sync
