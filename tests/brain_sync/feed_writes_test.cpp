/*
 * Rewrites an entity's memory feed and profile on disk and looks up which workspace owns the
 * entity, checking the files that result. The feed tests compare whole files, so row order and
 * exact serialization count as well as the set of rows. A feed write gets the ids its caller saw
 * earlier and the rows it wants now, and has to reconcile both with what the file holds at that
 * moment. The remaining tests cover the locks per data root, missing, older and corrupt profiles,
 * and ownership.
 */
#include "brain_sync/feed_writes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::slurp;
using test_support::spit;

class BrainFeedWritesTest : public BrainSyncTest {};

types::MemoryItem row(const std::string& id, const std::string& text = "t") {
  return types::MemoryItem{id, "c1", "", "notes", text, std::nullopt, "c"};
}

// Serializes rows as one compact JSON object per line. It serves both to seed a feed and to state
// the expected bytes.
std::string feed_text(const std::vector<types::MemoryItem>& rows) {
  std::string text;
  for (const types::MemoryItem& r : rows) text += json::to_compact(r) + "\n";
  return text;
}

// An id in `previous` but not in `wanted` was dropped on purpose, while an id on disk that is
// missing from `previous` was added by someone else. In the first case "a" is therefore removed
// and logged, and "n" is kept after the wanted "b".
TEST_F(BrainFeedWritesTest, TheRewriteKeepsWhatOthersAppendedAndRecordsWhatLeaves) {
  struct Case {
    std::string name;
    std::vector<types::MemoryItem> file;  // the feed when the write takes the lock
    std::unordered_set<std::string> previous;
    std::vector<types::MemoryItem> wanted;
    std::vector<types::MemoryItem> written;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"a row appended meanwhile goes to the end", {row("a"), row("b"), row("n")}, {"a", "b"},
       {row("b")}, {row("b"), row("n")}, {"a"}},
      {"a wanted row appended meanwhile is written once, where the caller put it",
       {row("a"), row("n", "disk")}, {"a"}, {row("n", "mine"), row("a")},
       {row("n", "mine"), row("a")}, {}},
      {"a wanted row that vanished is written again", {row("a")}, {"a", "b"}, {row("a"), row("b")},
       {row("a"), row("b")}, {}},
      {"nothing wanted empties the feed", {row("a"), row("b")}, {"a", "b"}, {}, {}, {"a", "b"}},
      {"no feed yet", {}, {}, {row("x")}, {row("x")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the feed and the removal log of the previous case, since the log would otherwise
    // carry its entries over.
    fs::remove_all(root() / "clients" / "c1");
    if (!c.file.empty()) spit(memory::memory_feed_path_in(root(), "c1"), feed_text(c.file));
    ASSERT_TRUE(write_feed_in(root(), "c1", c.previous, c.wanted));
    EXPECT_EQ(slurp(memory::memory_feed_path_in(root(), "c1")), feed_text(c.written));
    std::vector<std::string> removed;
    for (const memory::RemovedMemory& r : memory::read_jsonl<memory::RemovedMemory>(
             memory::removed_memories_path_in(root(), "c1"))) {
      EXPECT_EQ(r.reason, "remote-op");
      removed.push_back(r.item.id);
    }
    EXPECT_EQ(removed, c.removed);
  }
}

TEST_F(BrainFeedWritesTest, UnsafeIdsAndUnwritableRemovalLogsChangeNothing) {
  // An entity id that climbs out of the directory is refused before anything is created on disk.
  EXPECT_FALSE(write_feed_in(root(), "..", {}, {row("a")}));
  EXPECT_FALSE(fs::exists(root() / "clients"));

  spit(memory::memory_feed_path_in(root(), "c1"), feed_text({row("a")}));
  // A directory at the log's path makes writing the log fail. The feed must then stay as it was,
  // or "a" would be gone without a record of its removal.
  fs::create_directories(memory::removed_memories_path_in(root(), "c1"));
  EXPECT_FALSE(write_feed_in(root(), "c1", {"a"}, {}));
  EXPECT_EQ(slurp(memory::memory_feed_path_in(root(), "c1")), feed_text({row("a")}));
}

TEST_F(BrainFeedWritesTest, FeedLocksPerRoot) {
  const fs::path other = root() / "other-root";
  // Comparing the locks shows their identity: one per root and entity, and for the application's
  // own data root the same one the memory code takes. With a different lock there, the two writers
  // would not exclude each other.
  EXPECT_EQ(feed_disk_lock_in(other, "c1"), feed_disk_lock_in(other, "c1"));
  EXPECT_NE(feed_disk_lock_in(other, "c1"), feed_disk_lock_in(other, "t1"));
  EXPECT_NE(feed_disk_lock_in(other, "c1"), memory::feed_disk_lock("c1"));
  EXPECT_EQ(feed_disk_lock_in(root(), "c1"), memory::feed_disk_lock("c1"));
}

TEST_F(BrainFeedWritesTest, ProfileReadAndWrite) {
  // A missing profile is an empty one, whereas a corrupt file at the end of this test is an error,
  // so that unreadable facts are not mistaken for no facts.
  auto missing = load_profile_in_fallible(root(), "c1");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->facts.empty());

  // A fact written before value histories comes back with its history seeded.
  spit(profile_path_in(root(), "c1"),
       R"({"facts":[{"key":"tone","value":"warm","source":"manual","pinned":false,"updated_at":"t"}]})");
  auto old = load_profile_in_fallible(root(), "c1");
  ASSERT_TRUE(old) << old.error().message();
  ASSERT_EQ(old->facts.size(), 1u);
  EXPECT_EQ(old->facts[0].values.size(), 1u);
  EXPECT_EQ(old->facts[0].confidence, "team");

  ASSERT_TRUE(save_profile_in(root(), "t1", *old));
  EXPECT_EQ(slurp(profile_path_in(root(), "t1")), json::to_pretty(*old));

  spit(profile_path_in(root(), "c1"), "{broken");
  auto corrupt = load_profile_in_fallible(root(), "c1");
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().message().find("is present but could not be read"), std::string::npos);
}

TEST_F(BrainFeedWritesTest, TheOwnerOfAnEntity) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> owners = {
      {"c1", "w1"},        {"t1", "w1"},          {"c-none", std::nullopt},
      {"c-empty", std::nullopt}, {"dup", std::nullopt}, {"fall", "w2"},
      {"nobody", std::nullopt},
  };
  // An entity without one clear owner gives nullopt, and so does any entity once the registry file
  // cannot be read.
  for (const auto& [entity, org] : owners) EXPECT_EQ(resolve_entity_org(entity), org) << entity;
  spit(registry::registry_path(), "{not a registry");
  EXPECT_EQ(resolve_entity_org("c1"), std::nullopt);
}

}  // namespace
}  // namespace zorv::brain_sync
