#include "memory/feed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "memory/distill_lock.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::memory {
namespace {

namespace fs = std::filesystem;
using types::MemoryItem;

std::vector<std::string> ids_of(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const MemoryItem& i : items) out.push_back(i.id);
  return out;
}

class FeedTest : public test::TempRootTest {
 protected:
  // A fresh entity per test run: the one-time warnings are process-wide.
  FeedTest() : id_("e" + ids::uuid_v4().substr(0, 8)) {}

  fs::path feed_path() const { return memory_feed_path_in(root(), id_); }
  fs::path removed_path() const { return removed_memories_path_in(root(), id_); }
  std::vector<MemoryItem> on_disk() const { return read_memory_feed(id_).value(); }
  std::vector<RemovedMemory> removed_rows() const {
    std::vector<RemovedMemory> rows = read_jsonl<RemovedMemory>(removed_path());
    for (const fs::path& backup : fsutil::newest_backups(removed_path())) {
      std::vector<RemovedMemory> more = read_jsonl<RemovedMemory>(backup);
      rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
  }
  std::vector<memory_audit::MemoryAuditRow> audit_rows() const {
    return read_jsonl<memory_audit::MemoryAuditRow>(memory_audit::audit_log_path_in(root(), id_));
  }
  // Appends need the entity's folder: the feed store never makes it (a deleted entity stays gone).
  void make_entity() const { fs::create_directories(client_dir_in(root(), id_)); }
  MemoryItem item(std::string text, std::optional<std::string> source = std::nullopt) const {
    return test::memory_item(id_, std::move(text), std::move(source));
  }

  std::string id_;
  test::InstalledBrainOps ops_;
};

TEST_F(FeedTest, TheReaderSkipsWhatIsNotAnItemAndFailsOnlyOnAnUnreadableFile) {
  const MemoryItem a = item("a");
  const MemoryItem b = item("b", "chat-1");
  const std::string line_a = json::to_compact(a);
  const std::string line_b = json::to_compact(b);
  std::string no_created_at = line_b;
  no_created_at.erase(no_created_at.find(",\"created_at\""));
  no_created_at += "}";
  std::string no_source = line_a;  // source_chat_id may be left out
  no_source.replace(no_source.find("\"source_chat_id\":null,"), 22, "");

  const struct {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> ids;
    std::vector<std::string> unparseable;
  } cases[] = {
      {"missing file", std::nullopt, {}, {}},
      {"blank lines only", "\n   \n", {}, {}},
      {"CRLF and an unterminated last line", line_a + "\r\n" + line_b, {a.id, b.id}, {}},
      {"a required key missing", line_a + "\n" + no_created_at + "\n", {a.id}, {no_created_at}},
      {"source_chat_id left out", no_source + "\n", {a.id}, {}},
      {"torn line and garbage", line_a + "\n{\"id\":\"x\n\tnot json \n", {a.id},
       {"{\"id\":\"x", "\tnot json "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "clients");
    if (c.text) test::spit(feed_path(), *c.text);
    const auto read = read_memory_feed(id_);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(ids_of(*read), c.ids);
    EXPECT_EQ(ids_of(read_jsonl<MemoryItem>(feed_path())), c.ids);
    EXPECT_EQ(unparseable_feed_lines(c.text.value_or("")), c.unparseable);
  }

  // Invalid UTF-8: the feed readers fail, the generic reader gives nothing.
  test::spit(feed_path(), line_a + "\n\xff\xfe\n");
  const auto bad = read_memory_feed(id_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<app_error::Io>());
  EXPECT_TRUE(read_jsonl<MemoryItem>(feed_path()).empty());
  EXPECT_FALSE(lock_memory_feed(id_)) << "an unreadable feed cannot be edited";
  EXPECT_FALSE(distill_lock(id_)->held()) << "the failed lock releases the learning lock";
  EXPECT_FALSE(rewrite_feed_without_source(id_, "x"));
  EXPECT_EQ(test::slurp(feed_path()), line_a + "\n\xff\xfe\n");

  // An unparseable line is cut to its first 4096 characters (not bytes).
  std::string long_line(5000, 'x');
  long_line.replace(4094, 2, "\xC3\xA9");
  const std::vector<std::string> cut = unparseable_feed_lines(long_line);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], long_line.substr(0, 4094) + "\xC3\xA9" + "x");
}

TEST_F(FeedTest, BadIdsAreRefusedBeforeAnyLockOrFile) {
  for (const std::string bad : {"..", "a/b", ""}) {
    SCOPED_TRACE(bad);
    const MemoryItem x = item("x");
    const KnownIds none;
    for (const bool refused :
         {!read_memory_feed(bad), !append_memory_item_silent(bad, x), !append_memory_item(bad, x),
          !write_memory_feed(bad, {x}, FeedLockState::not_held(none, "a test"), "r"),
          !rewrite_feed_without_source(bad, "s"), !replace_source_row(bad, "s", x, "r"),
          !lock_memory_feed(bad)}) {
      EXPECT_TRUE(refused);
    }
    const auto error = append_memory_item_silent(bad, x).error();
    EXPECT_EQ(error.io_kind(), IoKind::InvalidInput);
  }
  EXPECT_FALSE(fs::exists(root() / "clients"));
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(FeedTest, TheHandleKeepsAnAppendThatLandedAfterItsRead) {
  const MemoryItem y = item("y");
  const MemoryItem z = item("z");
  EXPECT_FALSE(append_memory_item_silent(id_, y));
  EXPECT_FALSE(fs::exists(client_dir_in(root(), id_))) << "no folder for an entity that has none";
  make_entity();
  ASSERT_TRUE(append_memory_item_silent(id_, y));
  ASSERT_TRUE(append_memory_item_silent(id_, z));
  auto feed = lock_memory_feed(id_);
  ASSERT_TRUE(feed);
  // Another writer that does not wait for the learning lock.
  const MemoryItem x = item("x");
  ASSERT_TRUE(append_memory_item_silent(id_, x));

  EXPECT_EQ(feed->remove_item(y.id, "conflict").value(), 1u);
  EXPECT_EQ(ids_of(on_disk()), (std::vector{z.id, x.id}));
  EXPECT_EQ(ids_of(feed->items()), (std::vector{z.id, x.id})) << "the handle knows X now";
  EXPECT_TRUE(feed->known_ids().contains(x.id));
  const auto removed = removed_rows();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].item, y);
  EXPECT_EQ(removed[0].reason, "conflict");
  EXPECT_EQ(removed[0].client_id, id_);
  EXPECT_TRUE(timefmt::parse_rfc3339(removed[0].removed_at));
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"admit", id_, y.id}, {"finish", id_, ""}}));

  // An outcome flip without the learning lock removes an item the handle knows; the handle's
  // next rewrite of its (stale) list does not bring it back.
  const MemoryItem flipped = item("w", "feedback:3");
  ASSERT_TRUE(append_memory_item_silent(id_, flipped));
  ASSERT_TRUE(feed->rewrite(feed->items(), "rewriter"));
  ASSERT_TRUE(rewrite_feed_without_source(id_, "feedback:3"));
  std::vector<MemoryItem> stale = feed->items();
  ASSERT_EQ(ids_of(stale), (std::vector{z.id, x.id, flipped.id}));
  ASSERT_TRUE(feed->rewrite(stale, "rewriter"));
  EXPECT_EQ(ids_of(on_disk()), (std::vector{z.id, x.id})) << "a removal by another writer stands";

  // A second handle waits until the first goes.
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto again = lock_memory_feed(id_);
    second = again.has_value();
  });
  while (distill_lock(id_)->waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(second.load());
  { MemoryFeed gone = std::move(*feed); }
  waiter.join();
  EXPECT_TRUE(second.load());
}

TEST_F(FeedTest, RewritesAndNoOps) {
  const MemoryItem a = item("a", "feedback:1");
  const MemoryItem b = item("b");
  make_entity();
  ASSERT_TRUE(append_memory_item_silent(id_, a));
  ASSERT_TRUE(append_memory_item_silent(id_, b));
  auto feed = lock_memory_feed(id_);
  ASSERT_TRUE(feed);
  const std::string before = test::slurp(feed_path());
  const auto stamp = fs::last_write_time(feed_path());

  // Nothing to do: nothing written, nothing admitted.
  EXPECT_EQ(feed->remove_item("not-there", "conflict").value(), 0u);
  EXPECT_EQ(feed->remove_item_silent("not-there", "conflict").value(), 0u);
  EXPECT_EQ(feed->replace_items_silent({"not-there"}, {a, b}, "compaction").value(),
            (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(fs::last_write_time(feed_path()), stamp);
  EXPECT_EQ(test::slurp(feed_path()), before);
  EXPECT_FALSE(fs::exists(removed_path()));

  // Replace: removed ones go, new ones with a present id are ignored, duplicates once.
  const MemoryItem c = item("c");
  EXPECT_EQ(feed->replace_items_silent({a.id}, {b, c, c}, "compaction").value(),
            (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(ids_of(on_disk()), (std::vector{b.id, c.id}));

  // The empty rewrite: an empty file, every disk item logged as removed.
  ASSERT_TRUE(feed->rewrite({}, "consolidation"));
  EXPECT_EQ(test::slurp(feed_path()), "");
  EXPECT_TRUE(feed->items().empty());
  std::vector<std::pair<std::string, std::string>> logged;
  for (const RemovedMemory& r : removed_rows()) logged.emplace_back(r.item.id, r.reason);
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                        {a.id, "compaction"}, {b.id, "consolidation"}, {c.id, "consolidation"}}));
  EXPECT_TRUE(ops_->calls().empty()) << "the silent edits queue nothing";
}

TEST_F(FeedTest, SourcesAreDroppedAndSwappedWithTheirRemovalRows) {
  const MemoryItem keep = item("keep", "chat-1");
  const MemoryItem old_row = item("old", "feedback:7");
  test::write_feed_file(id_, {keep, old_row});
  test::spit(feed_path(), test::slurp(feed_path()) + "not an item\n");

  // A source nobody carries: the file is rewritten (the bad line goes), nothing is logged.
  ASSERT_TRUE(rewrite_feed_without_source(id_, "feedback:none"));
  EXPECT_EQ(ids_of(on_disk()), (std::vector{keep.id, old_row.id}));
  EXPECT_EQ(test::slurp(feed_path()).find("not an item"), std::string::npos);
  EXPECT_FALSE(fs::exists(removed_path()));

  const MemoryItem new_row = item("new", "feedback:7");
  ASSERT_TRUE(replace_source_row(id_, "feedback:7", new_row, "outcome-flip"));
  EXPECT_EQ(ids_of(on_disk()), (std::vector{keep.id, new_row.id}));
  ASSERT_TRUE(replace_source_row(id_, "feedback:7", std::nullopt, "outcome-flip"));
  EXPECT_EQ(ids_of(on_disk()), (std::vector{keep.id}));
  ASSERT_TRUE(rewrite_feed_without_source(id_, "chat-1"));
  EXPECT_TRUE(on_disk().empty());
  std::vector<std::pair<std::string, std::string>> logged;
  for (const RemovedMemory& r : removed_rows()) logged.emplace_back(r.item.id, r.reason);
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, std::string>>{
                        {old_row.id, "outcome-flip"}, {new_row.id, "outcome-flip"},
                        {keep.id, "outcome-flip"}}));
  EXPECT_TRUE(ops_->calls().empty());
}

TEST_F(FeedTest, AnUnparseableLineIsAuditedOncePerProcessRunAndDropped) {
  const MemoryItem a = item("a");
  const std::string bad = "{\"id\":\"broken\",\"text\":\"no other keys\"}";
  test::spit(feed_path(), json::to_compact(a) + "\n" + bad + "\n" + bad + "\r\n");
  const KnownIds known{a.id};
  ASSERT_TRUE(write_memory_feed(id_, {a}, FeedLockState::not_held(known, "a test"), "r"));
  EXPECT_EQ(test::slurp(feed_path()), json::to_compact(a) + "\n");
  auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u) << "two equal lines, one row";
  EXPECT_EQ(rows[0].op, "feed_parse_failure");
  EXPECT_EQ(rows[0].origin, "local");
  EXPECT_EQ(rows[0].actor, std::nullopt);
  EXPECT_EQ(rows[0].target, "memory feed line");
  EXPECT_EQ(rows[0].snapshot, bad);
  EXPECT_EQ(rows[0].payload_hash, hash::sha256_hex(bad));
  EXPECT_EQ(rows[0].detail,
            "unparseable line dropped by a feed rewrite; the row snapshot is the verbatim copy");

  // The same line again in this run: dropped without a second row.
  test::spit(feed_path(), test::slurp(feed_path()) + bad + "\n");
  ASSERT_TRUE(write_memory_feed(id_, {a}, FeedLockState::not_held(known, "a test"), "r"));
  EXPECT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(test::slurp(feed_path()), json::to_compact(a) + "\n");
}

TEST_F(FeedTest, TheHandleWithdrawsARemovalWhoseRewriteFailed) {
  const MemoryItem a = item("a");
  const MemoryItem b = item("b");
  test::write_feed_file(id_, {a, b});
  auto feed = lock_memory_feed(id_);
  ASSERT_TRUE(feed);

  // A refused admission: nothing is removed.
  ops_->fail_next_admit(AppError::io(IoKind::Other, "journal full"));
  const auto refused = feed->remove_item(a.id, "conflict");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io: journal full");
  EXPECT_EQ(ids_of(on_disk()), (std::vector{a.id, b.id}));

  // The re-read under the barrier fails: the admitted removal is withdrawn, the handle unchanged.
  const std::string good = test::slurp(feed_path());
  test::spit(feed_path(), good + "\xff\n");
  const auto failed = feed->remove_item(a.id, "conflict");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<app_error::Io>());
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"admit", id_, a.id},
                                                           {"withdraw", id_, a.id}}));
  EXPECT_EQ(ids_of(feed->items()), (std::vector{a.id, b.id}));
  EXPECT_FALSE(fs::exists(removed_path()));

  // Once the feed reads again, the same removal goes through.
  test::spit(feed_path(), good);
  ops_->clear_calls();
  EXPECT_EQ(feed->remove_item(a.id, "conflict").value(), 1u);
  EXPECT_EQ(ops_->ops(), (std::vector<std::string>{"admit", "finish"}));

  // The plain append queues its operation after the append; the silent writers queue nothing.
  ops_->clear_calls();
  const MemoryItem c = item("c");
  ASSERT_TRUE(feed->append_item_silent(item("d")));
  ASSERT_TRUE(append_memory_item(id_, c));
  EXPECT_EQ(ops_->calls(), (std::vector<test::BrainOpCall>{{"memory_add", id_, c.id}}));
}

TEST_F(FeedTest, TheRemovalLogFailingLeavesTheFeedAsItWas) {
  const MemoryItem a = item("a");
  const MemoryItem b = item("b");
  const MemoryItem c = item("c");
  const KnownIds known{a.id, b.id};
  std::string old_text;
  test::FaultSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_feed_file(id_, {a, b});
    old_text = test::slurp(feed_path());
  };
  sweep.operation = [&] {
    auto written = write_memory_feed(id_, {b, c}, FeedLockState::not_held(known, "a test"), "r");
    if (!written) throw written.error();
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string now = test::slurp(feed_path());
    const std::vector<std::string> ids = ids_of(on_disk());
    // An error answer only while the old feed is in place; once the new one is (a failed folder
    // flush after the rename is owed), success.
    if (failure) {
      EXPECT_EQ(now, old_text) << "step " << at.step << ": " << failure->message();
    } else {
      EXPECT_EQ(ids, (std::vector{b.id, c.id})) << "step " << at.step;
    }
    // Whatever left the feed has its row.
    if (now != old_text) {
      const auto rows = removed_rows();
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.item == a; }))
          << "step " << at.step;
    }
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 3u);
}

TEST_F(FeedTest, ARewriteCrashLeavesTheOldOrTheNewListAndEveryRemovalLogged) {
  std::vector<MemoryItem> old_items{item("a"), item("b"), item("c")};
  const MemoryItem d = item("d");
  const std::vector<MemoryItem> next{old_items[2], d};
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_feed_file(id_, old_items);
    test::spit(feed_path(), test::slurp(feed_path()) + "garbage line\n");
  };
  sweep.operation = [&] {
    KnownIds known;
    for (const MemoryItem& i : old_items) known.insert(i.id);
    auto written = write_memory_feed(id_, next, FeedLockState::not_held(known, "a test"), "r");
    if (!written) throw written.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto items = read_memory_feed(id_);
    ASSERT_TRUE(items) << "step " << at.step;
    EXPECT_TRUE(*items == old_items || *items == next) << "step " << at.step;
    if (at.completed) EXPECT_EQ(*items, next);
    const auto rows = removed_rows();
    for (const MemoryItem& old : old_items) {
      const bool kept = std::find(items->begin(), items->end(), old) != items->end();
      const bool logged =
          std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.item == old; });
      EXPECT_TRUE(kept || logged) << old.text << " lost at step " << at.step;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

// About 1.1 KB per line: a feed just under the cap holds some 4,700 items.
std::vector<MemoryItem> feed_near_cap(const std::string& entity_id, std::uint64_t* bytes) {
  std::vector<MemoryItem> items;
  *bytes = 0;
  for (int i = 0;; ++i) {
    MemoryItem m = test::memory_item(entity_id, std::to_string(i) + " " + std::string(1000, 'm'));
    const std::uint64_t line = json::to_compact(m).size() + 1;
    if (*bytes + line > kFeedCapBytes - 500) break;
    *bytes += line;
    items.push_back(std::move(m));
  }
  return items;
}

TEST_F(FeedTest, AnAppendPastTheCapKeepsTheNewestItemsAndLogsTheRest) {
  std::uint64_t bytes = 0;
  const std::vector<MemoryItem> old_items = feed_near_cap(id_, &bytes);
  test::write_feed_file(id_, old_items);
  const MemoryItem next = item(std::string(1000, 'n'));
  ASSERT_TRUE(append_memory_item_silent(id_, next));

  const std::vector<MemoryItem> now = on_disk();
  ASSERT_GE(now.size(), 2u) << "never an empty brain after an append";
  EXPECT_EQ(now.back(), next);
  const std::vector<MemoryItem> kept(now.begin(), now.end() - 1);
  // The newest ones, as many as fit in 4 MiB, in their order.
  ASSERT_LT(kept.size(), old_items.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), old_items.end() - static_cast<std::ptrdiff_t>(kept.size())));
  std::uint64_t kept_bytes = 0;
  for (const MemoryItem& m : kept) kept_bytes += json::to_compact(m).size() + 1;
  EXPECT_LE(kept_bytes, kFeedTrimBytes);
  EXPECT_GT(kept_bytes + 1200, kFeedTrimBytes) << "no more left than the trim needs";

  const auto rows = removed_rows();
  const std::size_t gone = old_items.size() - kept.size();
  ASSERT_EQ(rows.size(), gone);
  for (std::size_t i = 0; i < gone; ++i) {
    EXPECT_EQ(rows[i].item, old_items[i]);
    EXPECT_EQ(rows[i].reason, "feed-cap");
  }
  EXPECT_TRUE(ops_->calls().empty()) << "the cap trim queues no sync removal";
}

TEST_F(FeedTest, ACrashInTheCapTrimLosesNoItem) {
  std::uint64_t bytes = 0;
  const std::vector<MemoryItem> old_items = feed_near_cap(id_, &bytes);
  const MemoryItem next = item(std::string(1000, 'n'));
  test::CrashSweep sweep;
  sweep.stride = 7;  // every fork copies a 5 MiB feed: a sample of the kill points
  sweep.setup = [&] {
    fs::remove_all(root() / "clients");
    test::write_feed_file(id_, old_items);
  };
  sweep.operation = [&] {
    if (auto appended = append_memory_item_silent(id_, next); !appended) throw appended.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    const auto items = read_memory_feed(id_);
    ASSERT_TRUE(items) << "step " << at.step;
    ASSERT_FALSE(items->empty()) << "step " << at.step;
    std::set<std::string> found;
    for (const MemoryItem& m : *items) found.insert(m.id);
    for (const RemovedMemory& r : removed_rows()) found.insert(r.item.id);
    for (const MemoryItem& old : old_items)
      ASSERT_TRUE(found.contains(old.id)) << "lost at step " << at.step;
    if (at.completed) EXPECT_EQ(items->back(), next);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 40u);
}

TEST_F(FeedTest, ConcurrentAppendsSurviveEveryRewrite) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  constexpr std::string_view kFlipped = "feedback:flipped";
  make_entity();
  std::vector<std::thread> appenders;
  std::atomic<bool> failed{false};
  std::atomic<int> appending{kThreads};
  std::set<std::string> dropped_by_rewriter;  // only the rewriter thread writes it before join
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every tenth item of thread 0 carries the source that the outcome flip drops.
        std::optional<std::string> source;
        if (t == 0 && i % 10 == 0) source = std::string(kFlipped);
        if (!append_memory_item_silent(id_, item(std::to_string(t) + "/" + std::to_string(i), source)))
          failed = true;
      }
      --appending;
    });
  }
  // Rewrites run for as long as appends do (at least 40 rounds): a rewrite of the whole feed is
  // the slow side, so a fixed count would mostly rewrite a feed nobody appends to any more.
  std::thread rewriter([&] {
    auto feed = lock_memory_feed(id_);
    if (!feed) {
      failed = true;
      return;
    }
    for (int round = 0; round < 40 || appending.load() > 0; ++round) {
      std::vector<MemoryItem> kept = feed->items();
      // Each round removes the oldest item it knows.
      if (!kept.empty()) {
        dropped_by_rewriter.insert(kept.front().id);
        kept.erase(kept.begin());
      }
      if (!feed->rewrite(kept, "rewriter")) failed = true;
      if (round % 20 == 0 && !rewrite_feed_without_source(id_, kFlipped)) failed = true;
    }
  });
  for (std::thread& t : appenders) t.join();
  rewriter.join();
  ASSERT_FALSE(failed.load());

  std::map<std::string, int> in_feed;
  for (const MemoryItem& m : on_disk()) ++in_feed[m.id];
  std::map<std::string, std::string> removed;
  for (const RemovedMemory& r : removed_rows()) {
    EXPECT_FALSE(removed.contains(r.item.id)) << r.item.id << " was removed twice";
    removed[r.item.id] = r.reason;
  }
  std::size_t total = 0;
  for (const auto& [id, count] : in_feed) {
    EXPECT_EQ(count, 1) << id << " is in the feed twice";
    EXPECT_FALSE(removed.contains(id)) << id << " is in the feed and logged as removed";
    ++total;
  }
  for (const auto& [id, reason] : removed) {
    EXPECT_TRUE(reason == "rewriter" || reason == "outcome-flip") << reason;
    // A rewrite removes what its caller left out, never an item appended after the caller read.
    if (reason == "rewriter") EXPECT_TRUE(dropped_by_rewriter.contains(id)) << id << " removed unseen";
    ++total;
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kPerThread)) << "an appended item was lost";
}

TEST_F(FeedTest, AGuardedWaitEndsWithItsToken) {
  DistillHolder held = distill_lock(id_)->acquire();
  CancelSource stop;
  std::thread ender([&] {
    while (distill_lock(id_)->waiters() == 0) std::this_thread::yield();
    stop.cancel();
  });
  const auto feed = lock_memory_feed_until(id_, stop.token());
  ender.join();
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message(), "stream interrupted: Learning stopped.");
  EXPECT_TRUE(held.holds());
}

TEST_F(FeedTest, TypedTextsOverTheCapAreRefusedAndBuiltOnesCut) {
  const std::string at_cap(kMemoryTextChars, 'a');
  EXPECT_TRUE(check_typed_memory_text(at_cap));
  std::string over;
  for (std::size_t i = 0; i <= kMemoryTextChars; ++i) over += "\xE2\x82\xAC";  // 3 bytes each
  const auto refused = check_typed_memory_text(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "request rejected (400): Memory text is longer than 16000 characters.");
  const std::string cut = cut_memory_text(over);
  EXPECT_EQ(cut.size(), kMemoryTextChars * 3) << "cut between characters";
  EXPECT_EQ(cut_memory_text(at_cap), at_cap);
}

}  // namespace
}  // namespace zorv::memory
