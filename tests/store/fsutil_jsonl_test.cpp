// Capped JSON-lines logs: the append and its rotation, torn last lines, the managed sending
// segment protocol, the recoverable removal; crash sweeps over rotation and over a consumer.
#include "store/fsutil.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/fsutil_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using test::mode_of;
using test::names_in;
using test::slurp;
using test::spit;
using test::StepTrace;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class JsonlTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "logs"; }
  fs::path log() const { return dir() / "memory.jsonl"; }
  fs::path sending() const { return dir() / "ws.outbox.sending"; }
  fs::path marker() const { return dir() / "ws.outbox.sending.managed"; }
  void append(std::string_view line, std::uint64_t cap = 1 << 20, std::size_t keep = 3) {
    auto r = append_jsonl_capped(log(), line, cap, keep);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<fs::path> rotated() const { return newest_backups(log()); }
  test::FakeClockScope clock_{test::utc("2026-01-15T10:30:45.123Z")};
  void SetUp() override { fs::create_directories(dir()); }
};

TEST_F(JsonlTest, AppendCreatesTheLogAndFlushesTheFolderOnlyThen) {
  {
    StepTrace trace;
    append(R"({"a":1})");
    EXPECT_EQ(trace.dir_syncs(), std::vector<std::string>{dir().string()});
  }
  {
    StepTrace trace;
    append(R"({"b":2})");
    const auto steps = trace.take();
    ASSERT_EQ(steps.size(), 3u);  // open, write, flush: no folder flush
    EXPECT_EQ(steps[1].step, failpoint::Step::Write);
    EXPECT_EQ(steps[2].step, failpoint::Step::Sync);
  }
  EXPECT_EQ(slurp(log()), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(mode_of(log()), 0600u);
  EXPECT_FALSE(append_jsonl_capped(root() / "no-folder" / "x.jsonl", "{}", 100, 3).has_value());
}

TEST_F(JsonlTest, LogsAreTheOwnersAloneWhetherNewRotatedOrLeftOpenByAnOlderBuild) {
  const mode_t old_mask = ::umask(0);  // nothing of the mode comes from the process's mask
  append(std::string(40, 'a'), 64);
  EXPECT_EQ(mode_of(log()), 0600u);
  append(std::string(40, 'b'), 64);  // rotates: the fresh log is made again
  ASSERT_EQ(rotated().size(), 1u);
  EXPECT_EQ(mode_of(log()), 0600u);
  EXPECT_EQ(mode_of(rotated().front()), 0600u);
  // A log written for everyone to read is narrowed at its next append, its lines kept.
  ::chmod(log().c_str(), 0644);
  append("c", 64);
  EXPECT_EQ(mode_of(log()), 0600u);
  EXPECT_EQ(slurp(log()), std::string(40, 'b') + "\nc\n");
  ::umask(old_mask);
}

TEST_F(JsonlTest, CapBoundaryRotatesOnlyWhenTheLineWouldNotFit) {
  spit(log(), std::string(39, 'x') + "\n");  // 40 bytes
  append(std::string(59, 'y'), 100);
  EXPECT_EQ(fs::file_size(log()), 100u);  // exactly the cap
  EXPECT_TRUE(rotated().empty());

  spit(log(), std::string(39, 'x') + "\n");
  {
    StepTrace trace;
    append(std::string(60, 'z'), 100);
    // Folder flushed after the rotation and again for the new file.
    EXPECT_EQ(trace.dir_syncs().size(), 2u);
  }
  EXPECT_EQ(slurp(log()), std::string(60, 'z') + "\n");
  ASSERT_EQ(rotated().size(), 1u);
  const std::string name = rotated()[0].filename().string();
  EXPECT_TRUE(name.starts_with("memory.jsonl.bak.20260115T103045123-")) << name;
  EXPECT_EQ(name.size(), std::string("memory.jsonl.bak.20260115T103045123-").size() + 16);
  EXPECT_EQ(slurp(rotated()[0]), std::string(39, 'x') + "\n");
}

TEST_F(JsonlTest, ALineLongerThanTheCapIsWrittenWhole) {
  const std::string big(150, 'b');
  append(big, 100);  // missing log: no rotation
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(slurp(log()), big + "\n");
  append("small", 100);  // rotates the oversized file
  append(big, 100);      // rotates again and starts a fresh file larger than the cap
  EXPECT_EQ(rotated().size(), 2u);
  EXPECT_EQ(slurp(log()), big + "\n");
  spit(log(), "");
  append(big, 100);  // an empty file is never rotated
  EXPECT_EQ(rotated().size(), 2u);
}

TEST_F(JsonlTest, RotationsInOneMillisecondSortInOrderAndRetentionApplies) {
  for (int i = 0; i < 4; ++i) append("line" + std::to_string(i), 1, kKeepAllBackups);
  auto names = rotated();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(slurp(names[0]), "line2\n");  // newest first by name: the sequence orders them
  EXPECT_EQ(slurp(names[2]), "line0\n");

  append("line4", 1, 2);
  names = rotated();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(slurp(names[0]), "line3\n");
  EXPECT_EQ(slurp(names[1]), "line2\n");

  append("line5", 1, 0);  // keep 0: the rotated file goes at once
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(slurp(log()), "line5\n");
}

// A torn last line is kept aside under the quarantine and cut off before the append, so the new
// line never joins it and no reader meets the fragment again.
TEST_F(JsonlTest, AnAppendAfterATornLastLineCutsItAndKeepsItUnderTheQuarantine) {
  const std::string long_fragment = "{\"big\":\"" + std::string(70 * 1024, 'x');  // past one read
  struct Case {
    std::string name, before, fragment;
  } cases[] = {
      {"after whole lines", "{\"a\":1}\n", "{\"b\":"},
      {"the whole log is a fragment", "", "{\"b\":2"},
      {"a fragment longer than one backward read", "{\"a\":1}\n", long_fragment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::remove_all(root() / kQuarantineDir);
    fs::create_directories(dir());
    spit(log(), c.before + c.fragment);
    append(R"({"c":3})");
    EXPECT_EQ(slurp(log()), c.before + "{\"c\":3}\n");
    const fs::path kept_dir = root() / kQuarantineDir / "logs";
    std::vector<std::string> kept;
    for (const auto& name : names_in(kept_dir))
      if (!name.ends_with(".error.txt")) kept.push_back(slurp(kept_dir / name));
    EXPECT_EQ(kept, std::vector<std::string>{c.fragment});
    append(R"({"d":4})");  // a whole last line: nothing more is cut or kept
    EXPECT_EQ(slurp(log()), c.before + "{\"c\":3}\n{\"d\":4}\n");
    EXPECT_EQ(names_in(kept_dir).size(), 2u);
  }
}

// A kill at any step of an append after a torn line, then the next append: the log holds its
// whole lines and the new ones, each once, the fragment in the log never joined to a line.
TEST_F(JsonlTest, ACrashWhileATornLineIsCutLosesNoWholeLine) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    fs::remove_all(root() / kQuarantineDir);
    fs::create_directories(dir());
    spit(log(), "{\"a\":1}\n{\"b\":");
  };
  sweep.operation = [&] { test::ok_or_throw(append_jsonl(log(), R"({"c":3})")); };
  sweep.check = [&](const test::CrashPoint&) {
    append(R"({"d":4})");
    auto lines = lines_of(slurp(log()));
    EXPECT_EQ(lines.front(), R"({"a":1})");
    EXPECT_EQ(lines.back(), R"({"d":4})");
    EXPECT_LE(std::count(lines.begin(), lines.end(), R"({"c":3})"), 1);
    for (const auto& l : lines) EXPECT_TRUE(l == R"({"a":1})" || l == R"({"c":3})" || l == R"({"d":4})") << l;
  };
  test::run_crash_sweep(sweep);
}

TEST_F(JsonlTest, AFailedAppendNeverCorruptsTheNextOne) {
  // An injected write failure leaves half a line, as a full disk can.
  test::FaultSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    spit(log(), std::string(90, 'o') + "\n");
  };
  sweep.operation = [&] {
    test::ok_or_throw(append_jsonl_capped(log(), R"({"new":true})", 100, 3));
  };
  sweep.check = [&](const test::FaultPoint&, const std::optional<AppError>& failure) {
    // An error answer leaves no line of it; a success (even with a failed flush after the whole
    // line was written) leaves exactly one: a caller that retries after an error never doubles it.
    const auto now = lines_of(slurp(log()));
    EXPECT_EQ(std::count(now.begin(), now.end(), R"({"new":true})"), failure ? 0 : 1)
        << (failure ? failure->message() : "success");
    append(R"({"after":1})", 100);
    const auto lines = lines_of(slurp(log()));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), R"({"after":1})");
    for (const auto& l : lines) EXPECT_TRUE(l.size() <= 20 || l == std::string(90, 'o')) << l;
  };
  test::run_fault_sweep(sweep);
}

TEST_F(JsonlTest, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        nlohmann::json j{{"t", t}, {"i", i}, {"pad", std::string(40, 'p')}};
        auto r = append_jsonl_capped(log(), j.dump(), 2000, kKeepAllBackups);
        if (!r) errors[t] = r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  std::set<std::pair<int, int>> seen;
  for (const auto& file : names_in(dir())) {
    const std::string text = slurp(dir() / file);
    EXPECT_LE(text.size(), 2000u);
    for (const auto& line : lines_of(text)) {
      auto j = nlohmann::json::parse(line);
      EXPECT_TRUE(seen.insert({j["t"].get<int>(), j["i"].get<int>()}).second);
    }
  }
  EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

TEST_F(JsonlTest, RemoveRecoverableMovesTheFileAsideAndPrunes) {
  ASSERT_TRUE(remove_recoverable(log(), 3).has_value());
  EXPECT_TRUE(names_in(dir()).empty());
  for (int i = 0; i < 3; ++i) append("x", 1, kKeepAllBackups);
  EXPECT_EQ(rotated().size(), 2u);
  {
    StepTrace trace;
    ASSERT_TRUE(remove_recoverable(log(), 2).has_value());
    EXPECT_TRUE(trace.dir_syncs().empty());
  }
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(rotated().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Managed segments

TEST_F(JsonlTest, MarkerPathIsTheSegmentNameWithManaged) {
  EXPECT_EQ(managed_jsonl_sending_marker(sending()), marker());
  EXPECT_EQ(managed_jsonl_sending_marker("x.sending"), fs::path("x.sending.managed"));
}

TEST_F(JsonlTest, StagingTheLiveLogMarksAndMovesIt) {
  auto none = stage_oldest_jsonl_segment(log(), sending());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(names_in(dir()).empty());  // no marker for nothing

  append("a");
  auto staged = stage_oldest_jsonl_segment(log(), sending());
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(**staged, sending());
  EXPECT_EQ(slurp(marker()), "v1");
  EXPECT_EQ(mode_of(marker()), 0600u);
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_EQ(slurp(sending()), "a\n");
  {
    StepTrace trace;
    auto again = stage_oldest_jsonl_segment(log(), sending());
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, sending());
    EXPECT_TRUE(trace.take().empty());
  }
  ASSERT_TRUE(finish_jsonl_segment(sending(), sending()).has_value());
  EXPECT_TRUE(names_in(dir()).empty());
  StepTrace trace;
  ASSERT_TRUE(finish_jsonl_segment(sending(), sending()).has_value());
  EXPECT_TRUE(trace.dir_syncs().empty());
}

TEST_F(JsonlTest, StaleMarkerIsRemovedAndRotatedFilesComeFirst) {
  spit(marker(), "v1");
  append("r1", 1, kKeepAllBackups);
  append("live", 1, kKeepAllBackups);  // rotates "r1"
  auto staged = stage_oldest_jsonl_segment(log(), sending());
  ASSERT_TRUE(staged && *staged);
  EXPECT_EQ(slurp(**staged), "r1\n");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(log()));  // the live log stays while rotated files wait

  // A sending segment without a marker waits for the rotated files, then gets its marker.
  spit(sending(), "s\n");
  staged = stage_oldest_jsonl_segment(log(), sending());
  EXPECT_EQ(slurp(**staged), "r1\n");
  EXPECT_FALSE(fs::exists(marker()));
  ASSERT_TRUE(finish_jsonl_segment(**staged, sending()).has_value());
  EXPECT_TRUE(fs::exists(sending()));
  staged = stage_oldest_jsonl_segment(log(), sending());
  EXPECT_EQ(**staged, sending());
  EXPECT_EQ(slurp(marker()), "v1");
}

TEST_F(JsonlTest, StageAndFinishOfferSegmentsOldestFirst) {
  append("1", 1, kKeepAllBackups);
  append("2", 1, kKeepAllBackups);
  append("3", 1, kKeepAllBackups);  // two rotated files and a live log
  std::vector<std::string> offered;
  for (int guard = 0; guard < 10; ++guard) {
    auto staged = stage_oldest_jsonl_segment(log(), sending());
    ASSERT_TRUE(staged.has_value());
    if (!*staged) break;
    offered.push_back(slurp(**staged));
    ASSERT_TRUE(finish_jsonl_segment(**staged, sending()).has_value());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"1\n", "2\n", "3\n"}));
  EXPECT_TRUE(names_in(dir()).empty());
}

// ---------------------------------------------------------------------------------------------
// Crashes

TEST_F(JsonlTest, ACrashAtEveryStepOfARotatingAppendLosesNoKeptLine) {
  const std::string old_line = std::string(98, 'o');  // 99 bytes: "new" does not fit in 100
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    spit(log(), old_line + "\n");
    spit(dir() / "memory.jsonl.bak.20250101T000000000-0000000000000000", "r0\n");
    spit(dir() / "memory.jsonl.bak.20250102T000000000-0000000000000000", "r1\n");
  };
  sweep.operation = [&] { test::ok_or_throw(append_jsonl_capped(log(), "new", 100, 2)); };
  sweep.check = [&](const test::CrashPoint& at) {
    std::vector<std::string> live, all;
    if (fs::exists(log())) live = lines_of(slurp(log()));
    for (const auto& b : rotated())
      for (const auto& l : lines_of(slurp(b))) all.push_back(l);
    all.insert(all.end(), live.begin(), live.end());
    EXPECT_EQ(std::count(all.begin(), all.end(), old_line), 1);  // never lost, never doubled
    EXPECT_LE(std::count(all.begin(), all.end(), "new"), 1);
    EXPECT_LE(rotated().size(), 3u);  // a crash before the pruning leaves one more
    if (at.completed) {
      EXPECT_EQ(live, std::vector<std::string>{"new"});
      EXPECT_EQ(rotated().size(), 2u);
    }
    // Whatever the crash left, the log takes the next line cleanly.
    append("next", 100, 2);
    EXPECT_EQ(lines_of(slurp(log())).back(), "next");
  };
  // rotate, prune 1, flush folder, open, write, flush, flush folder
  EXPECT_EQ(test::run_crash_sweep(sweep), 7u);
}

TEST_F(JsonlTest, ACrashAnywhereInAConsumerLoopNeitherLosesNorReordersEntries) {
  const fs::path delivered = root() / "delivered.jsonl";
  // One consumer run: stage, deliver every line, finish, until nothing is left.
  auto consume = [&] {
    for (;;) {
      auto staged = stage_oldest_jsonl_segment(log(), sending());
      if (!staged) throw staged.error();
      if (!*staged) return;
      for (const auto& line : lines_of(slurp(**staged)))
        test::ok_or_throw(append_jsonl_capped(delivered, line, 1 << 20, 3));
      test::ok_or_throw(finish_jsonl_segment(**staged, sending()));
    }
  };
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir());
    fs::remove(delivered);
    fs::create_directories(dir());
    for (int i = 1; i <= 6; ++i) append(std::to_string(i), 4, kKeepAllBackups);
  };
  sweep.operation = consume;
  sweep.recover = [&](const test::CrashPoint&) { consume(); };
  sweep.check = [&](const test::CrashPoint&) {
    // At least once, in order: the first sightings are 1..6, and a repeat only ever replays
    // entries already delivered.
    std::vector<std::string> firsts;
    std::set<std::string> seen;
    for (const auto& l : lines_of(slurp(delivered)))
      if (seen.insert(l).second) firsts.push_back(l);
    EXPECT_EQ(firsts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    // Every segment and marker retired; a crash inside the marker's atomic write may leave
    // its temporary file, which no reader takes for a segment.
    for (const auto& name : names_in(dir())) EXPECT_TRUE(name.starts_with(".tmp")) << name;
    EXPECT_LE(test::count_temp_files(dir()), 1u);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 20u);
}

}  // namespace
}  // namespace zorv::fsutil
