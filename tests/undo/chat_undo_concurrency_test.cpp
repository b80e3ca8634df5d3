// The registry under threads: registrations at the cap, a consume racing a registration of the
// same row, and the board status compare-and-set racing another board write.

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "support/board_files.hpp"
#include "undo/chat_undo_support.hpp"
#include "undo/undo_targets.hpp"

namespace zorv::undo::chat_undo::test {
namespace {

using Json = nlohmann::json;

using ChatUndoConcurrencyTest = ChatUndoTest;

// Runs undo operations and a board save from several jthreads at once, then reads the stored state
// back after the threads have joined. The threads share the files under the test's data root and
// report through an atomic counter or a string of their own. Checks accept what some serial order
// of the calls could give, so they hold whichever thread wins. Here the cap of 50 must turn 60
// registrations into 50 stored and 10 retired rows.
TEST_F(ChatUndoConcurrencyTest, EightThreadsRegisteringSixtyRowsKeepFiftyAndRetireEachOnce) {
  constexpr int kRows = 60;
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  {
    // The vector ends with this block and a jthread joins in its destructor, so the files are read
    // after the last registration.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        // Striding by the thread count keeps the ids disjoint: thread 0 takes r0, r8 up to r56,
        // thread 7 takes r7 up to r55.
        for (int i = t; i < kRows; i += kThreads) {
          const std::string a = answer_of([i] { return register_entry(row("r" + std::to_string(i))); });
          if (a != R"({"kind":"registered","phase":"ready"})") failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> stored = ids(stored_rows());
  const std::vector<std::string> retired = ids(ledger_rows());
  EXPECT_EQ(stored.size(), kMaxRows);
  EXPECT_EQ(retired.size(), kRows - kMaxRows);
  // A multiset keeps duplicates, so a row found in both files counts 2 and a lost one counts 0.
  std::multiset<std::string> all(stored.begin(), stored.end());
  all.insert(retired.begin(), retired.end());
  for (int i = 0; i < kRows; ++i)
    EXPECT_EQ(all.count("r" + std::to_string(i)), 1u) << "r" << i << " is stored or retired, once";
}

// The row starts as applied, the phase from which a consume succeeds, so the consumer's answer is
// fixed and just the registrar's depends on the order.
TEST_F(ChatUndoConcurrencyTest, AConsumeRacingARegistrationNeverLeavesALiveConsumedRow) {
  for (int round = 0; round < 30; ++round) {
    const ChatUndoEntry entry = in_phase(row("race" + std::to_string(round)), ChatUndoPhase::Applied);
    put_rows({entry});
    std::string registered;
    std::string consumed;
    {
      std::jthread consumer([&] { consumed = answer_of([&] { return consume_for_org(entry.row_id, "p1", "o1"); }); });
      std::jthread registrar([&] { registered = answer_of([&] { return register_entry(row(entry.row_id)); }); });
    }
    EXPECT_EQ(consumed, json::to_compact(entry)) << round;
    // Registering first finds the stored row and reports its phase; registering second finds the
    // ledger entry.
    EXPECT_TRUE(registered == R"({"kind":"registered","phase":"applied"})" ||
                registered == R"({"kind":"alreadyConsumed"})")
        << round << ": " << registered;
    const std::vector<std::string> stored = ids(stored_rows());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), entry.row_id), 0) << round;
    EXPECT_EQ(answer_of([&] { return register_entry(row(entry.row_id)); }), R"({"kind":"alreadyConsumed"})");
  }
}


// The restore changes item a and the save changes item b, so each write can be recognised
// afterwards. A save that loaded before the restore wrote holds a stale copy and gets the 409.
TEST_F(ChatUndoConcurrencyTest, TheStatusRestoreRacingABoardSaveEndsInOneCleanWriteOrTheConflict) {
  const Json payload{{"prev", {{"a", "approved"}}}, {"expected", {{"a", "review"}}}};
  for (int round = 0; round < 20; ++round) {
    board::Board b;
    b.items = {note("a", "review"), note("b", std::nullopt)};
    (void)zorv::test::put_board("p1", b);
    std::string restored;
    std::string other;
    {
      std::jthread restorer([&] { restored = answer_of([&] { return restore_board_status_cas("p1", payload); }); });
      std::jthread writer([&] {
        other = answer_of([] {
          board::Board mine = board::load_board("p1");
          mine.items[1].text = "edited elsewhere";
          (void)board::save_board("p1", mine);
          return true;
        });
      });
    }
    const std::string conflict = "409: " + std::string(board::kStaleSave);
    EXPECT_TRUE(restored == "true" || restored == conflict) << round << ": " << restored;
    EXPECT_TRUE(other == "true" || other == conflict) << round << ": " << other;
    // Both succeed when they run in turn, but a conflict needs a winner.
    EXPECT_TRUE(restored == "true" || other == "true") << round << ": one of them wrote";
    const board::Board now = board::load_board("p1");
    ASSERT_EQ(now.items.size(), 2u);
    EXPECT_EQ(now.items[0].status == std::optional<std::string>("approved"), restored == "true") << round;
    EXPECT_EQ(now.items[1].text == std::optional<std::string>("edited elsewhere"), other == "true") << round;
  }
}

}  // namespace
}  // namespace zorv::undo::chat_undo::test
