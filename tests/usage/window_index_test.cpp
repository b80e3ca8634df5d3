// The day totals written down for the next process: a new process reuses them for the day files
// whose signature is unchanged and reads every other day file, so its window sums are those of a
// plain scan whatever happened to the files or to the written totals in between.
#include "usage/internal/window_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "store/fsutil.hpp"
#include "usage/cost_queries.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using test::entry;
using test::lines_of;
using test::price;
using test::write_text;

struct timespec ctime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ctim;
}

class WrittenDownTotalsTest : public test::UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    // Day files are trusted by their signature only once the clock is past their timestamps'
    // tick; the fake clock stands well after this machine's.
    set_now("2026-03-07T12:00:00Z");
    const auto real = std::chrono::system_clock::now();
    if (clock_->now_utc() < real) clock_->set(SystemTime(real.time_since_epoch()) + std::chrono::hours(1));
  }

  fs::path dir() { return telemetry("p"); }
  fs::path index_dir() { return fsutil::cache_root() / ".usage-index"; }
  Day today() { return today_utc(); }
  std::string day(int back) { return day_text(today() - std::chrono::days(back)); }

  WindowSum window() {
    return sum_dir_window(dir(), prices_, today() - std::chrono::days(29), today());
  }
  // What a new process sees: nothing of this one's in memory.
  WindowSum window_in_new_process() {
    clear_entries_cache_for_testing();
    internal::reset_window_index_for_testing();
    return window();
  }
  // Waits (spinning, a few milliseconds at most) until the file system stamps changes after
  // `t`, so that the next change to a file cannot keep its status-change time.
  void until_timestamps_pass(const struct timespec& t) {
    for (;;) {
      write_text(root() / "probe", "x");
      const struct timespec now = ctime_of(root() / "probe");
      if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec > t.tv_nsec)) break;
    }
  }

  std::vector<chat::EnginePricing> prices_ = {price("m", 0.5, 0.25)};
};

TEST_F(WrittenDownTotalsTest, ANewProcessReadsOnlyTheDayFilesThatChanged) {
  for (int d = 0; d < 5; ++d) {
    write_text(dir() / (day(d) + ".jsonl"),
               lines_of({entry(day(d) + "T01:00:00+00:00", "m", 2, 4),
                         entry(day(d) + "T02:00:00+00:00", "m", 0, 0, true, 10)}));
  }
  const WindowSum first = window();
  EXPECT_EQ(first.count, 10u);
  EXPECT_DOUBLE_EQ(first.cost, 60.0);
  ASSERT_TRUE(fs::exists(index_dir()));

  // Nothing changed: the totals come from what was written down, no day file is read.
  const WindowSum again = window_in_new_process();
  EXPECT_EQ(again.count, first.count);
  EXPECT_DOUBLE_EQ(again.cost, first.cost);
  EXPECT_EQ(entries_cache_size_for_testing(), 0u);

  // One file rewritten in place behind the process's back, with its size and modification time
  // kept: it alone is read again.
  const fs::path changed = dir() / (day(1) + ".jsonl");
  struct stat before {};
  ASSERT_EQ(::stat(changed.c_str(), &before), 0);
  const std::string old_text = test::read_text(changed);
  std::string new_text = old_text;
  new_text.replace(new_text.find("\"cost\":10"), 9, "\"cost\":90");
  ASSERT_EQ(new_text.size(), old_text.size());
  until_timestamps_pass(ctime_of(changed));
  write_text(changed, new_text);
  const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
  const WindowSum after_change = window_in_new_process();
  EXPECT_EQ(after_change.count, 10u);
  EXPECT_DOUBLE_EQ(after_change.cost, 140.0);
  EXPECT_EQ(entries_cache_size_for_testing(), 1u);
  EXPECT_TRUE(entries_cache_holds_for_testing(changed));

  // A removed day file and a new one.
  fs::remove(dir() / (day(4) + ".jsonl"));
  write_text(dir() / (day(7) + ".jsonl"),
             lines_of({entry(day(7) + "T01:00:00+00:00", "m", 0, 0, true, 1000)}));
  const WindowSum after_files = window_in_new_process();
  EXPECT_EQ(after_files.count, 9u);
  EXPECT_DOUBLE_EQ(after_files.cost, 140.0 - 12.0 + 1000.0);
}

TEST_F(WrittenDownTotalsTest, TotalsThatCannotBeTrustedAreIgnored) {
  write_text(dir() / (day(0) + ".jsonl"),
             lines_of({entry(day(0) + "T01:00:00+00:00", "m", 0, 0, true, 3)}));
  const WindowSum first = window();
  ASSERT_TRUE(fs::exists(index_dir()));
  ASSERT_EQ(std::distance(fs::directory_iterator(index_dir()), fs::directory_iterator()), 1);
  const fs::path index = fs::directory_iterator(index_dir())->path();
  const std::string good = test::read_text(index);

  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"empty", ""},
      {"torn", good.substr(0, good.size() / 2)},
      {"one bit flipped", [&] {
         std::string b = good;
         b[b.size() / 2] ^= 1;
         return b;
       }()},
      {"garbage", std::string(good.size(), 'x')},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    write_text(index, d.bytes);
    const WindowSum w = window_in_new_process();
    EXPECT_EQ(w.count, first.count);
    EXPECT_DOUBLE_EQ(w.cost, first.cost);
  }
}

TEST_F(WrittenDownTotalsTest, DayFilesWithinTheTimestampTickAreReadAgain) {
  // The clock just after the files were written: their signatures cannot vouch for them yet.
  const auto real = std::chrono::system_clock::now();
  clock_->set(SystemTime(real.time_since_epoch()));
  write_text(dir() / (day(0) + ".jsonl"),
             lines_of({entry(day(0) + "T01:00:00+00:00", "m", 0, 0, true, 3)}));
  (void)window();
  (void)window_in_new_process();
  EXPECT_EQ(entries_cache_size_for_testing(), 1u);
}

}  // namespace
}  // namespace zorv::usage
