// Chat-scope telemetry logs: scope folders, day files, and the entry cache under appends.
#include "usage/scope_telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "store/fsutil.hpp"
#include "usage/cost_queries.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::entry;
using test::read_text;
using test::write_text;

// Follows telemetry from a scope name to its folder, from the clock to a day file, and from the
// file's text to the cached entries. telemetry_dir() resolves the folder, log_entry() appends to
// the day file in it, and load_entries_cached() returns the parsed lines. Some tests write with
// write_text() instead, which bypasses log_entry(), so the cache has to notice the change from the
// file itself. The last test runs appends, cached reads and window sums at the same time.
class ScopeTelemetryTest : public test::UsageTest {};

TEST_F(ScopeTelemetryTest, ScopeFolders) {
  // t1 is the only client that exists, which is why t2 below is refused as not found and not
  // created.
  fs::create_directories(root() / "clients" / "t1");
  struct Case {
    std::string scope;
    std::optional<fs::path> dir;  // none: refused
    std::string error;
  } cases[] = {
      {"talent:t1", root() / "clients/t1/.telemetry", ""},
      {"client:t1", root() / "clients/t1/.telemetry", ""},
      {"client", root() / "client/.telemetry", ""},  // no colon: a project id
      {"Home", root() / "Home/.telemetry", ""},      // only "home" is the home scope
      {"p-unknown", root() / "p-unknown/.telemetry", ""},
      {"home", root() / "home/.telemetry", ""},
      {"talent:t2", std::nullopt, "request rejected (404): Talent t2 not found"},
      {"client:", std::nullopt, "io: Invalid name: \"\""},
      {"client:../zorv-escape", std::nullopt, "io: Invalid name: \"../zorv-escape\""},
      {"../x", std::nullopt, "io: Invalid name: \"../x\""},
      {"a/b", std::nullopt, "io: Invalid name: \"a/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    auto dir = telemetry_dir(c.scope);
    if (c.dir) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_TRUE(fsutil::same_path(*dir, *c.dir));
      // A successful lookup also creates the folder: nothing made p-unknown beforehand.
      EXPECT_TRUE(fs::is_directory(*dir));
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(), c.error);
    }
  }
  // A refused scope must leave no folder behind, neither outside the root nor for the unknown
  // client.
  EXPECT_FALSE(fs::exists(root().parent_path() / "zorv-escape"));
  EXPECT_FALSE(fs::exists(root() / "clients" / "t2"));
}

TEST_F(ScopeTelemetryTest, HomeFollowsTheActiveOrganisation) {
  // With an active organisation its id becomes a folder between home and .telemetry. Without one,
  // as in the cases above, the logs sit directly under home.
  set_neighbours({.active_org_id = [] { return std::optional<std::string>("org1"); }});
  auto dir = telemetry_dir("home");
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fsutil::same_path(*dir, root() / "home/org1/.telemetry"));
  // The organisation id becomes part of a path, so it is refused like any other bad name.
  set_neighbours({.active_org_id = [] { return std::optional<std::string>("../evil"); }});
  EXPECT_FALSE(telemetry_dir("home"));
}

TEST_F(ScopeTelemetryTest, DayFilesFollowTheUtcDate) {
  // The last millisecond of the day still belongs to the 7th; the next one starts the file of the
  // 8th.
  set_now("2026-03-07T23:59:59.999Z");
  ASSERT_TRUE(log_entry("p1", entry("2026-03-07T23:59:59.9+00:00", "m", 1, 2)));
  ASSERT_TRUE(log_entry("p1", entry("2026-03-07T23:59:59.95+00:00", "m", 3, 4)));
  set_now("2026-03-08T00:00:00Z");
  ASSERT_TRUE(log_entry("p1", entry("2026-03-08T00:00:00+00:00", "m", 5, 6)));
  EXPECT_EQ(load_entries_cached(telemetry("p1") / "2026-03-07.jsonl")->size(), 2u);
  auto next = load_entries_cached(telemetry("p1") / "2026-03-08.jsonl");
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].tokens_in, 5u);
  // Written compactly, one per line.
  EXPECT_EQ(read_text(telemetry("p1") / "2026-03-08.jsonl"),
            json::to_compact(entry("2026-03-08T00:00:00+00:00", "m", 5, 6)) + "\n");
}

TEST_F(ScopeTelemetryTest, ReadsEveryGoodLine) {
  const auto a = entry("2026-03-07T01:00:00+00:00", "a", 1, 1);
  const auto b = entry("2026-03-07T02:00:00+00:00", "b", 2, 2);
  const std::string la = json::to_compact(a), lb = json::to_compact(b);
  // Each text holds a and b with one disturbance, so the same two entries are expected throughout.
  // A last line without a line feed still counts, and a bad line costs only itself.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"malformed line between", la + "\n{\"timestamp\":\n" + lb + "\n"},
      {"no final line feed", la + "\n" + lb},
      {"crlf", la + "\r\n" + lb + "\r\n"},
      {"empty lines", "\n" + la + "\n\n" + lb + "\n\n"},
      {"invalid utf-8 line", la + "\n{\"x\":\"\xff\xfe\"}\n" + lb + "\n"},
      {"invalid utf-8 inside a good-looking line",
       la + "\n" + json::to_compact(entry("2026-03-07T01:30:00+00:00", "\xc3", 9, 9)) + "\xc3\n" +
           lb + "\n"},
      {"missing success", la + "\n" + R"({"timestamp":"t","model":"m","tokens_in":1,)" +
                              R"("tokens_out":1,"latency_ms":1})" + "\n" + lb},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file per case, from 2026-03-01 to 2026-03-07, so that entries cached for one case
    // cannot answer for the next.
    const fs::path file = telemetry("p") / ("2026-03-0" + std::to_string(++n) + ".jsonl");
    write_text(file, c.text);
    auto list = load_entries_cached(file);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0], a);
    EXPECT_EQ((*list)[1], b);
  }
}

TEST_F(ScopeTelemetryTest, MissingPathsAndFoldersAreEmptyAndNotCached) {
  // A folder in place of a file is a different failure from a missing path, but both must read as
  // empty.
  fs::create_directories(telemetry("p") / "renders");
  for (const fs::path& p : {telemetry("p") / "none.jsonl", telemetry("p") / "renders"}) {
    EXPECT_TRUE(load_entries_cached(p)->empty());
    EXPECT_FALSE(entries_cache_holds_for_testing(p));
  }
}

TEST_F(ScopeTelemetryTest, CacheKeepsAtMost256Files) {
  // Runs from 0 to 256, which is 257 files and one more than the cache keeps. The newest must be
  // among those that stay.
  for (int i = 0; i <= 256; ++i) {
    const fs::path f = telemetry("p") / ("f" + std::to_string(i) + ".jsonl");
    write_text(f, test::lines_of({entry("2026-03-07T00:00:00+00:00", "m", 1, 1)}));
    EXPECT_EQ(load_entries_cached(f)->size(), 1u);
  }
  EXPECT_EQ(entries_cache_size_for_testing(), 256u);
  EXPECT_TRUE(entries_cache_holds_for_testing(telemetry("p") / "f256.jsonl"));
  // The same file under another spelling is the same entry.
  EXPECT_TRUE(entries_cache_holds_for_testing(telemetry("p") / "." / "f256.jsonl"));
}

// The cache must not serve what it read before an append, also when the append keeps the
// modification time (coarse clocks, or a writer that restores it).
TEST_F(ScopeTelemetryTest, AppendsAreNeverHiddenByTheCache) {
  const fs::path f = telemetry("p") / "2026-03-07.jsonl";
  write_text(f, test::lines_of({entry("2026-03-07T00:00:00+00:00", "m", 1, 1)}));
  ASSERT_EQ(load_entries_cached(f)->size(), 1u);
  // Taken after the first load, so these are the times the file had when the cache read it.
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);

  write_text(f, test::lines_of({entry("2026-03-07T00:00:01+00:00", "m", 2, 2)}), true);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  // Puts the old times back. Modification time alone would now report no change, although the file
  // has grown by a line.
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(load_entries_cached(f)->size(), 2u);

  // The same again through log_entry(), whose own append must not be hidden either.
  ASSERT_TRUE(log_entry("p", entry("2026-03-07T00:00:02+00:00", "m", 3, 3)));
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(load_entries_cached(f)->size(), 3u);
}

TEST_F(ScopeTelemetryTest, ConcurrentAppendsAndQueries) {
  constexpr int kWriters = 4, kPerWriter = 60, kReaders = 3;
  const fs::path day = telemetry("p") / "2026-03-07.jsonl";
  // Creates the folder before the threads start, so they compete for the file and not for its
  // directory.
  ASSERT_TRUE(telemetry_dir("p"));
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // gtest's ASSERT macros only return from the current function, so the threads report
        // through the flag, which is checked after the join.
        if (!log_entry("p", entry("2026-03-07T10:00:00+00:00", "m" + std::to_string(w), 1, 1, true,
                                  0.5))) {
          failed = true;
        }
      }
      // Counted down even after failed appends, because the readers loop until this reaches zero.
      --writers_left;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::size_t last = 0;
      std::uint64_t last_sum = 0;
      while (writers_left > 0) {
        auto list = load_entries_cached(day);
        // A reader sees a growing prefix, never fewer lines than before.
        if (list->size() < last) failed = true;
        last = list->size();
        // The window is today alone, so the clock must stand on the date in the file name. The
        // clock is not moved while the threads run.
        auto w = sum_dir_window(day.parent_path(), {}, today_utc(), today_utc());
        if (w.count < last_sum) failed = true;
        last_sum = w.count;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  // 4 writers with 60 entries each must give exactly 240, so no append was lost or merged with
  // another.
  EXPECT_EQ(load_entries_cached(day)->size(), std::size_t{kWriters * kPerWriter});
  auto w = sum_dir_window(day.parent_path(), {}, today_utc(), today_utc());
  EXPECT_EQ(w.count, std::uint64_t{kWriters * kPerWriter});
  // 240 entries at 0.5 make 120. Halves are exact in binary, so the order of the additions does
  // not matter.
  EXPECT_DOUBLE_EQ(w.cost, 0.5 * kWriters * kPerWriter);
}

}  // namespace
}  // namespace zorv::usage
