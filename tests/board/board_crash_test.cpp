// Board writes across kills: a save, the one-time repair and the fingerprint delete leave
// board.json reading as the old or the new board at every step, and keep at most three backups.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;

// Interrupts one kind of board write at different steps and checks what a reader finds afterwards.
// For each round of a sweep, setup lays down a known board with backups, operation does the write,
// and check reads the result with peek_board, which doesn't repair anything itself. A killed round
// may show either of two boards; a completed one has to show the new board. Each check also looks
// at the number of backups.
class BoardCrashTest : public zorv::test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path file() const { return board_path(dir()); }

  // The old board on disk with three backups of it, the oldest first.
  void lay_down(const Board& old) const {
    // Files left by a killed round have to go first, or they would count among the backups of the
    // next one.
    fs::remove_all(dir());
    fs::create_directories(dir());
    const std::string text = json::to_pretty(old);
    // With three backups already there, a write that adds its own has to drop an old one, so the
    // kills also fall within the rotation.
    for (const char* stamp : {"20260101T000000000", "20260102T000000000", "20260103T000000000"}) {
      std::ofstream(file().string() + ".bak." + stamp, std::ios::binary) << text;
    }
    std::ofstream(file(), std::ios::binary) << text;
  }
  void expect_backups_rotated() const {
    EXPECT_LE(fsutil::newest_backups(file()).size(), fsutil::kBackupsKept);
  }

  // The version picks the scenario: a board at 3 is saved as 4, while one at 0 is what load_board
  // repairs to 1.
  static Board two_nodes(std::uint64_t version, std::string updated_at) {
    Board b;
    b.items = {{.id = "a", .kind = "note", .w = 10, .h = 10},
               {.id = "b", .kind = "note", .w = 10, .h = 10}};
    b.version = version;
    b.updated_at = std::move(updated_at);
    return b;
  }
};

constexpr const char* kAt = "2026-03-01T10:15:30+00:00";

TEST_F(BoardCrashTest, ASaveReadsAsTheOldOrTheNewBoard) {
  const Board old = two_nodes(3, kAt);
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] { lay_down(old); };
  sweep.operation = [&] {
    // The change is made on a copy, because old is what the check compares the surviving board
    // with.
    Board next = old;
    next.items.pop_back();
    save_board("p1", next);
  };
  sweep.recover = [](const zorv::test::CrashPoint&) { (void)load_board("p1"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const Board now = peek_board("p1");
    const bool is_old = now == old;
    const bool is_new = now.version == 4 && now.items.size() == 1;
    EXPECT_TRUE(is_old || is_new) << json::to_pretty(now);
    // When a fault was injected too, the operation may run to its end without having saved. Only a
    // round without one, with fault_step 0, has to show the new board.
    if (at.completed && at.fault_step == 0) {
      EXPECT_TRUE(is_new);
    }
    expect_backups_rotated();
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
  // The same callbacks run again with a fault as well as a kill in a round.
  EXPECT_GT(zorv::test::run_fault_crash_sweep(sweep, 2), 3u);
}

TEST_F(BoardCrashTest, TheRepairWriteReadsAsTheOldOrTheRepairedBoard) {
  const Board old = two_nodes(0, kAt);
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] { lay_down(old); };
  sweep.operation = [] { (void)load_board("p1"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    Board now = peek_board("p1");
    // The repair raises the version and nothing else: items and the time of the last change stay,
    // so it doesn't look like an edit.
    EXPECT_EQ(now.items, old.items);
    EXPECT_EQ(now.updated_at, kAt);
    EXPECT_TRUE(now.version == 0 || now.version == 1) << now.version;
    if (at.completed) {
      EXPECT_EQ(now.version, 1u);
    }
    expect_backups_rotated();
    // The next start repairs what a kill left undone, once.
    EXPECT_EQ(load_board("p1").version, 1u);
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

TEST_F(BoardCrashTest, TheFingerprintDeleteReadsAsTheOldOrTheNewBoard) {
  const Board old = two_nodes(3, kAt);
  // This is computed from the item in memory and has to match the same item read back from disk,
  // or the delete would be refused.
  const std::string fingerprint = item_fingerprint(old.items[0]);
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] { lay_down(old); };
  sweep.operation = [&] {
    // A refused delete returns false without writing. The exception makes that a failure, so such
    // a round can't pass as a finished delete.
    if (!delete_board_item_if_fingerprint("p1", "a", fingerprint)) throw std::runtime_error("kept");
  };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const Board now = peek_board("p1");
    const bool is_new = now.version == 4 && now.items.size() == 1 && now.items[0].id == "b";
    EXPECT_TRUE(now == old || is_new) << json::to_pretty(now);
    if (at.completed) {
      EXPECT_TRUE(is_new);
    }
    expect_backups_rotated();
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::board
