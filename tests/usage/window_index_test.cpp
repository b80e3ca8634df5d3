// The day totals written down for the next process: a new process reuses them for the day files
// whose signature is unchanged and reads every other day file, so its window sums are those of a
// plain scan whatever happened to the files or to the written totals in between. Within a
// process, writes to day files already read are read from where the last read stopped, with the
// same sums.
#include "usage/internal/window_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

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

// Writes to day files the index has read: the window sums after each write equal those of a plain
// read of every entry, whether the file only grew, grew by a line not yet ended, or was changed
// some other way.
class AppendedLinesTest : public WrittenDownTotalsTest {
 protected:
  fs::path today_file() { return dir() / (day(0) + ".jsonl"); }
  std::string line(const std::string& time, double cost) {
    return json::to_compact(entry(day(0) + "T" + time + "+00:00", "m", 0, 0, true, cost)) + "\n";
  }
  // Every entry of every day file, read and summed the plain way.
  WindowSum plain_read() {
    clear_entries_cache_for_testing();
    const PriceIndex prices(prices_);
    const Day first = today() - std::chrono::days(29);
    WindowSum out;
    for (const auto& item : fs::directory_iterator(dir())) {
      for (const auto& e : *load_entries_cached(item.path())) {
        const auto d = entry_date(e.timestamp);
        if (!e.success || !d || *d < first || *d > today_utc()) continue;
        ++out.count;
        out.cost += entry_cost(e, prices);
      }
    }
    clear_entries_cache_for_testing();
    return out;
  }
};

TEST_F(AppendedLinesTest, SumsEqualAPlainReadAfterEveryWrite) {
  using Step = std::function<void()>;
  auto append = [&](std::string text) {
    return Step([&, text] { write_text(today_file(), text, true); });
  };
  auto log = [&](double cost) {
    return Step([&, cost] {
      ASSERT_TRUE(log_entry("p", entry(day(0) + "T05:00:00+00:00", "m", 2, 4, true, cost)));
    });
  };
  auto rewrite = [&](std::string text) {
    return Step([&, text] { write_text(today_file(), text); });
  };
  const std::string good = line("03:00:00", 100);
  const std::string unended = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the window is checked after each
  } cases[] = {
      {"appends through log_entry", {log(1), log(2), log(0.5)}},
      {"appends by another writer", {append(line("03:00:00", 7) + line("04:00:00", 8))}},
      {"a torn last line, then completed",
       {append(good.substr(0, 20)), append(good.substr(20, 30)), append(good.substr(50))}},
      {"a last line without its line feed, then ended",
       {append(unended), append("\n"), append(good)}},
      {"a last line without its line feed, then run into", {append(unended), log(3)}},
      {"lines that do not read between good ones",
       {append("{\"timestamp\":\n" + good), append("{\"x\":\"\xff\xfe\"}\n" + good),
        append(json::to_compact(entry(day(0) + "T06:00:00+00:00", "m", 1, 1, false, 50)) + "\n"),
        append(json::to_compact(entry("yesterday", "m", 1, 1, true, 50)) + "\n"),
        append("\r\n\n" + unended + "\r\n")}},
      {"truncated", {log(1), rewrite(line("09:00:00", 5))}},
      {"emptied, then appended to", {rewrite(""), log(4)}},
      {"rewritten longer in place",
       {log(1), rewrite(line("01:00:00", 9) + line("01:00:01", 11) + good + good)}},
      {"replaced by a renamed file",
       {[&] {
         write_text(dir() / "next.tmp", good + good);
         fs::rename(dir() / "next.tmp", today_file());
       },
        log(6)}},
      {"a new day file at midnight",
       {log(1),
        [&] {
          clock_->set(SystemTime(today() + std::chrono::days(1)) + std::chrono::hours(1));
          ASSERT_TRUE(log_entry("p", entry(day(0) + "T00:30:00+00:00", "m", 2, 4, true, 2)));
        },
        log(3)}},
  };
  const SystemTime start = clock_->now_utc();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->set(start);
    fs::remove_all(dir());
    fs::remove_all(index_dir());
    write_text(today_file(), line("01:00:00", 10) + line("02:00:00", 20));
    write_text(dir() / (day(1) + ".jsonl"), line("01:00:00", 1000));
    (void)window_in_new_process();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      c.steps[i]();
      const WindowSum want = plain_read();
      const WindowSum got = window();
      EXPECT_EQ(got.count, want.count);
      EXPECT_DOUBLE_EQ(got.cost, want.cost);
    }
    // What was written down for the next process agrees too.
    const WindowSum want = plain_read();
    const WindowSum fresh = window_in_new_process();
    EXPECT_EQ(fresh.count, want.count);
    EXPECT_DOUBLE_EQ(fresh.cost, want.cost);
  }
}

}  // namespace
}  // namespace zorv::usage
