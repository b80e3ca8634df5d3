// Crash safety of the account archive: the process dies before every durable step of an account
// change (begin, the account commands' own writes, commit or rollback) or of the start-up
// recovery itself, and the recovery must then leave either the previous account's data exactly
// in place or the new account's state complete with the previous data whole in the archive.
#include "store/account_archive.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "store/account_archive_test_util.hpp"
#include "support/crash_harness.hpp"
#include "support/quiet_fork.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using test::names_in;
using test::subtree;
using test::Tree;
using test::tree_of;

constexpr std::string_view kName = "old-user-20240506T070809Z";

// Ends the process as a crash would: no destructors run, so an open transaction stays open.
[[noreturn]] void vanish() { ::_exit(0); }

// Runs `body`, which ends with vanish(), in a forked child.
void in_child(const std::function<void()>& body) {
  const pid_t pid = zorv::test::quiet_fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(2);  // returned without vanishing: its locals were destroyed
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
}

struct RootsCase {
  const char* name;
  bool one_root;  // the cache root is the data root
};

class AccountArchiveCrashTest : public test::TempRootTest,
                                public ::testing::WithParamInterface<RootsCase> {
 protected:
  void SetUp() override {
    data_ = root();
    cache_ = GetParam().one_root ? root() : root() / ".cache-root";
    reset();
    old_data_ = data_tree();
    old_cache_ = cache_tree();
    moved_ = test::scene_moved();
    if (GetParam().one_root) moved_.push_back("media-cache");

    // A complete, uninterrupted change is the reference for "the new state".
    change_and_commit();
    new_data_ = data_tree();
    new_cache_ = cache_tree();
    ASSERT_NE(new_data_, old_data_);
  }

  // The data root holds the previous account's data and nothing else.
  void reset() {
    for (const auto& name : names_in(root())) fs::remove_all(root() / name);
    test::seed_scene(data_, cache_);
  }

  auto begin() {
    return begin_account_archive_in_with(data_, cache_, "old-user", relocate_account_path);
  }

  void change_and_commit() {
    auto tx = begin();
    if (!tx) throw tx.error();
    try {
      test::change_account(data_);
    } catch (...) {
      (void)std::move(*tx).rollback();
      throw;
    }
    auto report = std::move(*tx).commit();
    if (!report) throw report.error();
  }

  void change_and_roll_back() {
    auto tx = begin();
    if (!tx) throw tx.error();
    test::change_account(data_);
    test::ok_or_throw(std::move(*tx).rollback());
  }

  void recover() {
    const Status recovered = recover_pending_account_archives_in(data_, cache_);
    ASSERT_TRUE(recovered) << recovered.error().message();
  }

  // Temporary files of write_atomic calls that a crash interrupted (the account commands' own
  // writes among them) are never taken for documents; they are not part of either state.
  static Tree without_temp_files(Tree tree) {
    std::erase_if(tree, [](const auto& entry) {
      const std::string name = fs::path(entry.first).filename().string();
      return name.size() == 10 && name.starts_with(".tmp");
    });
    return tree;
  }

  Tree data_tree() const { return without_temp_files(tree_of(data_, {".archive", ".cache-root"})); }
  Tree cache_tree() const {
    return GetParam().one_root ? Tree{} : tree_of(cache_, {".archive"});
  }

  // What may stay in an ".archive" after a change that was undone: folders without a marker
  // holding at most a temporary file of an interrupted journal write.
  static void expect_only_leftovers(const fs::path& archive_parent) {
    for (const auto& [path, what] : tree_of(archive_parent)) {
      const std::string name = fs::path(path).filename().string();
      EXPECT_TRUE(what == "dir" || name.starts_with(".tmp")) << path << ": " << what;
    }
  }

  void expect_old_state() {
    EXPECT_EQ(data_tree(), old_data_);
    EXPECT_EQ(cache_tree(), old_cache_);
    expect_only_leftovers(data_ / ".archive");
    if (!GetParam().one_root) expect_only_leftovers(cache_ / ".archive");
  }

  void expect_new_state() {
    EXPECT_EQ(data_tree(), new_data_);
    EXPECT_EQ(cache_tree(), new_cache_);
    // The previous account's data whole in one complete archive.
    EXPECT_EQ(names_in(data_ / ".archive"), std::vector<std::string>{std::string(kName)});
    EXPECT_EQ(tree_of(data_ / ".archive" / kName), subtree(old_data_, moved_));
    if (!GetParam().one_root) {
      EXPECT_EQ(names_in(cache_ / ".archive"), std::vector<std::string>{std::string(kName)});
      EXPECT_EQ(tree_of(cache_ / ".archive" / kName), subtree(old_cache_, {"media-cache"}));
    }
  }

  // Old or new, never a mix: the owner file tells which one the rest must match.
  void expect_old_or_new_state() {
    if (test::slurp(data_ / ".account-owner") == "old-user") {
      expect_old_state();
    } else {
      expect_new_state();
    }
  }

  test::FakeClockScope clock_{test::utc("2024-05-06T07:08:09Z")};
  fs::path data_;
  fs::path cache_;
  Tree old_data_;
  Tree old_cache_;
  Tree new_data_;
  Tree new_cache_;
  std::vector<std::string> moved_;
};

TEST_P(AccountArchiveCrashTest, ChangeKilledAtAnyStepIsUndoneOrFinishedByTheRecovery) {
  bool saw_old = false;
  bool saw_new = false;
  test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { change_and_commit(); };
  sweep.recover = [&](const test::CrashPoint&) { recover(); };
  sweep.check = [&](const test::CrashPoint& at) {
    expect_old_or_new_state();
    (test::slurp(data_ / ".account-owner") == "old-user" ? saw_old : saw_new) = true;
    if (at.completed) expect_new_state();
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 40u);
  EXPECT_TRUE(saw_old);
  EXPECT_TRUE(saw_new);
}

TEST_P(AccountArchiveCrashTest, RollbackKilledAtAnyStepEndsInTheOldState) {
  test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { change_and_roll_back(); };
  sweep.recover = [&](const test::CrashPoint&) { recover(); };
  sweep.check = [&](const test::CrashPoint&) { expect_old_state(); };
  test::run_crash_sweep(sweep);
}

// The process died with the change prepared; the recovery that undoes it dies too, at every
// step, and the recovery at the following start must still put the old data back.
TEST_P(AccountArchiveCrashTest, InterruptedRecoveryOfAPreparedChangeIsRecoveredAgain) {
  test::CrashSweep sweep;
  sweep.stride = 2;
  sweep.setup = [&] {
    reset();
    in_child([&] {
      auto tx = begin();
      if (!tx) throw tx.error();
      test::change_account(data_);
      vanish();
    });
    ASSERT_EQ(test::pending_archives(data_), std::vector<std::string>{std::string(kName)});
  };
  sweep.operation = [&] { test::ok_or_throw(recover_pending_account_archives_in(data_, cache_)); };
  sweep.recover = [&](const test::CrashPoint&) { recover(); };
  sweep.check = [&](const test::CrashPoint&) { expect_old_state(); };
  EXPECT_GT(test::run_crash_sweep(sweep), 10u);
}

// The process died right after the journal said "committed"; the recovery that finishes the
// change dies at every step, and the next one must still finish it.
TEST_P(AccountArchiveCrashTest, InterruptedRecoveryOfACommittedChangeIsFinishedAgain) {
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reset();
    in_child([&] {
      auto tx = begin();
      if (!tx) throw tx.error();
      test::change_account(data_);
      AccountArchiveJournal committed = tx->journal();
      committed.phase = AccountArchivePhase::Committed;
      test::ok_or_throw(write_account_archive_journal(tx->archive_dir(), committed));
      vanish();
    });
  };
  sweep.operation = [&] { test::ok_or_throw(recover_pending_account_archives_in(data_, cache_)); };
  sweep.recover = [&](const test::CrashPoint&) { recover(); };
  sweep.check = [&](const test::CrashPoint&) { expect_new_state(); };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// Any single durable step failing (full disk, I/O error) either fails the change with the old
// data back in place at once, or lets it succeed; whatever clean-up a failure left pending, the
// next start finishes.
TEST_P(AccountArchiveCrashTest, FailedStepLeavesTheOldStateOrACompleteChange) {
  test::FaultSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { change_and_commit(); };
  sweep.check = [&](const test::FaultPoint&, const std::optional<AppError>& failure) {
    if (failure) {
      EXPECT_EQ(data_tree(), old_data_) << failure->message();
      EXPECT_EQ(cache_tree(), old_cache_) << failure->message();
    }
    recover();
    if (failure) {
      expect_old_state();
    } else {
      expect_new_state();
    }
  };
  test::run_fault_sweep(sweep);
}

// A disk error, then a crash at any later step: whatever the failed change had begun to undo,
// the recovery at the next start ends in the old state or the complete new one, never with the
// settings, secrets or owner file missing or empty.
TEST_P(AccountArchiveCrashTest, FailedStepThenKillIsUndoneOrFinishedByTheRecovery) {
  test::CrashSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] { change_and_commit(); };
  sweep.recover = [&](const test::CrashPoint&) { recover(); };
  sweep.check = [&](const test::CrashPoint&) { expect_old_or_new_state(); };
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 8), 40u);
}

// One instantiation per layout: each is a test suite of its own and so runs in a process of its
// own, beside the other.
INSTANTIATE_TEST_SUITE_P(SeparateCacheRoot, AccountArchiveCrashTest,
                         ::testing::Values(RootsCase{"separate_cache_root", false}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(CacheRootIsDataRoot, AccountArchiveCrashTest,
                         ::testing::Values(RootsCase{"cache_root_is_data_root", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorv::fsutil
