/*
 * Checks how memories removed from a client's feed are found again and put back. Candidates come
 * from the removal log, its rotated copies and the feed backups, and are then compared with the
 * live feed so that content already there isn't offered. Restoring picks from that same list,
 * appends rebuilt rows to the feed, issues the add and embedding calls for each, and folds the
 * rows into the profile. The tests write these files directly, with chosen times, because the
 * order of the result depends on them.
 */
#include "memory/recovery.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "memory/feed.hpp"
#include "store/account_boundary.hpp"
#include "support/brain_fakes.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using types::MemoryItem;

// "2025-03-01T00:00:00Z" plus `n` seconds.
std::string removal_time(int n) {
  // Same scheme as a clock reading from midnight: removal_time(2499) is "2025-03-01T00:41:39Z".
  // Values have to stay below 86400, as the date doesn't move.
  char at[32];
  std::snprintf(at, sizeof at, "2025-03-01T%02d:%02d:%02dZ", n / 3600, n / 60 % 60, n % 60);
  return at;
}

class RecoveryTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "clients" / "c1"; }
  // Takes the time as text so that a test can pass an empty string for a removal whose time is
  // unknown.
  static RemovedMemory removed(const MemoryItem& item, std::string at, std::string reason = "conflict") {
    return RemovedMemory{"c1", std::move(at), std::move(reason), item};
  }
  void write_log(const fs::path& path, const std::vector<RemovedMemory>& rows) const {
    std::string text;
    for (const RemovedMemory& r : rows) text += json::to_compact(r) + "\n";
    test::spit(path, text);
  }
  // A feed backup holding `items`, modified at `at`.
  fs::path write_feed_backup(const std::string& stamp, const std::vector<MemoryItem>& items,
                             fs::file_time_type at) const {
    const fs::path path = dir() / ("memory.jsonl.bak." + stamp);
    std::string text;
    for (const MemoryItem& item : items) text += json::to_compact(item) + "\n";
    test::spit(path, text);
    // A memory found just in a backup has no removal time of its own and gets the file's
    // modification time. It is set here explicitly, since the stamp in the name doesn't decide it.
    fs::last_write_time(path, at);
    return path;
  }
  static std::vector<std::string> ids_of(const std::vector<RemovedMemory>& rows) {
    std::vector<std::string> out;
    for (const RemovedMemory& r : rows) out.push_back(r.item.id);
    return out;
  }

  test::InstalledBrainOps ops_;
};

// Six memories are spread over two logs and two backups, and four are expected back. "still in the
// feed" is dropped because it is live, and "back under another id" because the feed holds an equal
// memory.
TEST_F(RecoveryTest, GatheringFromTheLogAndTheBackups) {
  EXPECT_TRUE(recoverable_memories("c1").value().empty()) << "no log and no backups";
  EXPECT_FALSE(recoverable_memories("../c1"));

  const MemoryItem conflicted = test::memory_item("c1", "logged and backed up");
  const MemoryItem backed = test::memory_item("c1", "only in backups");
  const MemoryItem back_again = test::memory_item("c1", "back under another id");
  const MemoryItem still_live = test::memory_item("c1", "still in the feed");
  const MemoryItem undated = test::memory_item("c1", "undated removal");
  const MemoryItem rotated = test::memory_item("c1", "in a rotated log");
  MemoryItem twin = back_again;
  // The twin differs from the logged memory in its id alone, so matching by id would wrongly offer
  // the logged one again.
  twin.id = "11111111-1111-4111-8111-111111111111";
  test::write_feed_file("c1", {twin, still_live});

  write_log(dir() / "memory-removed.jsonl",
            {removed(conflicted, removal_time(10)), removed(back_again, removal_time(20)),
             removed(undated, ""), removed(still_live, removal_time(30))});
  write_log(dir() / "memory-removed.jsonl.bak.20250101T000000000", {removed(rotated, removal_time(5), "clear")});
  const auto now = fs::file_time_type::clock::now();
  // The first memory is also in the log, and the second is in both backups. Each must give a
  // single row: the logged one for the first, and the one with the newer backup's time for the
  // second.
  write_feed_backup("20250101T000000000", {conflicted, backed}, now - std::chrono::hours(2));
  write_feed_backup("20250102T000000000", {backed, still_live}, now - std::chrono::hours(1));

  const std::vector<RemovedMemory> rows = recoverable_memories("c1").value();
  ASSERT_EQ(rows.size(), 4u) << json::to_compact(rows);
  // The backup row carries the newer backup's time, which is after every logged time here.
  EXPECT_EQ(ids_of(rows), (std::vector<std::string>{backed.id, conflicted.id, rotated.id, undated.id}));
  EXPECT_EQ(rows[0].reason, "backup");
  EXPECT_EQ(rows[0].client_id, "c1");
  const auto newest_backup = fs::last_write_time(dir() / "memory.jsonl.bak.20250102T000000000");
  // The comparison is exact, so the text has to keep the file time's fraction of a second. The
  // file clock may count from another starting point than the system clock, hence the conversion.
  EXPECT_EQ(timefmt::parse_rfc3339(rows[0].removed_at)->time_since_epoch(),
            std::chrono::file_clock::to_sys(newest_backup).time_since_epoch());
  EXPECT_EQ(rows[1].reason, "conflict") << "a logged removal wins over its backup copy";
  EXPECT_EQ(rows[2].reason, "clear");
  EXPECT_EQ(rows[3].removed_at, "") << "an unknown time sorts last";
}

TEST_F(RecoveryTest, TheNewestTwoThousand) {
  std::vector<RemovedMemory> rows;
  for (int i = 0; i < 2500; ++i)
    rows.push_back(removed(test::memory_item("c1", "memory " + std::to_string(i)), removal_time(i)));
  // Rows are written oldest first, while the list comes back newest first. Dropping the oldest 500
  // of 2500 leaves rows 2499 down to 500.
  write_log(dir() / "memory-removed.jsonl", rows);
  const auto listed = recoverable_memories("c1").value();
  ASSERT_EQ(listed.size(), 2000u);
  EXPECT_EQ(listed.front().item.id, rows[2499].item.id);
  EXPECT_EQ(listed.back().item.id, rows[500].item.id);
}

TEST_F(RecoveryTest, RestoringPutsItemsBackOnce) {
  // The embedding calls recorded below carry this number after the id, as in "@7", which ties each
  // request to the account generation in force.
  account_boundary::set_generation_for_testing(7);
  MemoryItem older = test::memory_item("c1", "Prefers teal", "chat:9");
  older.kind = "palette";
  older.created_at = "2024-05-05T00:00:00Z";
  // Copying everything but the id makes two removals of equal content. Both are asked for by id,
  // and one row may come back.
  MemoryItem newer = older;
  newer.id = "22222222-2222-4222-8222-222222222222";
  std::string long_text(kMemoryTextChars + 10, 'x');
  MemoryItem long_one = test::memory_item("c1", long_text);
  write_log(dir() / "memory-removed.jsonl", {removed(older, removal_time(1)), removed(newer, removal_time(2)),
                                              removed(long_one, removal_time(3))});

  // Results follow removal time, newest first, not the order of the ids: the long text at second
  // 3, then the palette memory at second 2. The id that matches nothing is ignored and isn't an
  // error.
  const std::vector<MemoryItem> back =
      restore_memories("c1", {older.id, newer.id, long_one.id, "not-recoverable"}).value();
  ASSERT_EQ(back.size(), 2u) << "of two equal rows only the newer comes back";
  EXPECT_EQ(back[0].text, std::string(kMemoryTextChars, 'x')) << "a rebuilt row keeps to the item cap";
  EXPECT_EQ(back[1].kind, "palette");
  // A restored row is a new row with a fresh id, while its creation time and source are carried
  // over from the removed one.
  EXPECT_NE(back[1].id, newer.id);
  EXPECT_NE(back[1].id, older.id);
  EXPECT_EQ(back[1].created_at, older.created_at);
  EXPECT_EQ(back[1].source_chat_id, "chat:9");
  EXPECT_EQ(read_memory_feed("c1").value(), back);
  // For each row the add comes before the embedding request, and one row is finished before the
  // next begins.
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"memory_add", "c1", back[0].id},
                                                           {"reembed", "c1", back[0].id + "@7"},
                                                           {"memory_add", "c1", back[1].id},
                                                           {"reembed", "c1", back[1].id + "@7"}}));
  // Folded into the profile, and no longer offered.
  const auto facts = test::stored_profile("c1").facts;
  ASSERT_EQ(facts.size(), 2u);
  EXPECT_EQ(facts[1].key, "palette");
  // The logged long text is ten characters longer than the row now in the feed, yet it must count
  // as live too. Otherwise the same memory would be offered again after each restore.
  EXPECT_TRUE(recoverable_memories("c1").value().empty());
  // Restoring what is live again appends nothing.
  EXPECT_TRUE(restore_memories("c1", {older.id}).value().empty());
  EXPECT_EQ(read_memory_feed("c1").value().size(), 2u);
}

TEST_F(RecoveryTest, NothingToRestoreTakesNoLock) {
  const MemoryItem gone = test::memory_item("c1", "gone");
  // One memory really is recoverable, so the id "unknown" fails by not matching and not because
  // there is nothing to search.
  write_log(dir() / "memory-removed.jsonl", {removed(gone, removal_time(1))});
  test::write_feed_file("c1", {});
  // The test holds the learning lock while the restore runs on another thread. An answer within 20
  // seconds shows that the restore didn't need the lock.
  DistillHolder learning = distill_lock("c1")->acquire();
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{"unknown"}}) {
    auto answer = std::async(std::launch::async, [&] { return restore_memories("c1", ids); });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the restore waited for the learning lock";
    EXPECT_TRUE(answer.get().value().empty());
  }
  EXPECT_EQ(distill_lock("c1")->waiters(), 0u);
  learning.release();
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(RecoveryTest, AFailedReconciliationIsOnlyLogged) {
  const MemoryItem gone = test::memory_item("c1", "gone");
  write_log(dir() / "memory-removed.jsonl", {removed(gone, removal_time(1))});
  // Makes the profile unreadable while the feed can still be written, so the restore itself works
  // and just the folding step after it fails.
  fs::create_directories(dir() / "profile.json");
  test::LogCapture lines(std::string(kRecoveryLogTarget), spdlog::level::info);
  const auto back = restore_memories("c1", {gone.id});
  // The memory is already back in the feed when the profile step fails, so the call reports
  // success and the failure goes to the log.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1u);
  const std::string text = lines.text();
  EXPECT_NE(text.find("restore_memories(c1): profile reconcile failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("restore_memories(c1): put 1 memories back"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorv::memory
