// Atomic writes, durable renames and removals, timestamped backups; crash and I/O-failure
// sweeps over save_with_backup and save_current_with_backup.
#include "store/fsutil.hpp"
#include "store/fsutil_append.hpp"
#include "store/fsutil_staged.hpp"
#include "store/fsutil_upkeep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/fd.hpp"
#include "core/ids.hpp"
#include "store/fsutil_test_util.hpp"
#include "store/internal/owed_flush.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using failpoint::Step;
using test::count_temp_files;
using test::mode_of;
using test::names_in;
using test::slurp;
using test::spit;
using test::StepTrace;

class DurableTest : public test::TempRootTest {
 protected:
  fs::path dir() const { return root() / "docs"; }
  fs::path doc() const { return dir() / "doc.json"; }
  std::vector<std::string> backup_names() const {
    std::vector<std::string> out;
    for (const auto& p : newest_backups(doc())) out.push_back(p.filename().string());
    return out;
  }
};

TEST_F(DurableTest, WriteAtomicFlushesTheFileBeforeTheRenameAndTheFolderAfter) {
  spit(doc(), "old");
  ::chmod(doc().c_str(), 0644);
  StepTrace trace;
  ASSERT_TRUE(write_atomic(doc(), "new").has_value());
  const auto steps = trace.take();
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].step, Step::Create);
  const std::string temp_name = fs::path(steps[0].path).filename().string();
  EXPECT_TRUE(temp_name.size() == 10 && temp_name.starts_with(".tmp") &&
              std::all_of(temp_name.begin() + 4, temp_name.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      << temp_name;
  EXPECT_EQ(fs::path(steps[0].path).parent_path(), dir());
  EXPECT_EQ(steps[1].step, Step::Write);
  EXPECT_EQ(steps[2].step, Step::Sync);
  EXPECT_EQ(steps[2].path, steps[0].path);
  EXPECT_EQ(steps[3].step, Step::Rename);
  EXPECT_EQ(steps[4].step, Step::SyncDir);
  EXPECT_EQ(steps[4].path, dir().string());
  EXPECT_EQ(slurp(doc()), "new");
  EXPECT_EQ(mode_of(doc()), 0600u);  // the temporary file's bits, whatever the old file had
  EXPECT_EQ(count_temp_files(dir()), 0u);
}

TEST_F(DurableTest, WriteAtomicCreatesTheFolderChainDurably) {
  const fs::path deep = root() / "a" / "b" / "c" / "doc.json";
  StepTrace trace;
  ASSERT_TRUE(write_atomic(deep, "x").has_value());
  EXPECT_EQ(slurp(deep), "x");
  // Each new folder's entry is flushed in its parent, then the document's folder.
  const auto steps = trace.take();
  std::vector<std::string> dir_syncs;
  for (const auto& s : steps)
    if (s.step == Step::SyncDir) dir_syncs.push_back(s.path);
  EXPECT_EQ(dir_syncs,
            (std::vector<std::string>{root().string(), (root() / "a").string(),
                                      (root() / "a/b").string(), (root() / "a/b/c").string()}));
  // The new folders' entries are flushed after the temporary file's own flush (one commit of a
  // journaling file system for both) and before the rename that names the document.
  std::vector<Step> kinds;
  for (const auto& s : steps) kinds.push_back(s.step);
  EXPECT_EQ(kinds, (std::vector<Step>{Step::MakeDir, Step::MakeDir, Step::MakeDir, Step::Create,
                                      Step::Write, Step::Sync, Step::SyncDir, Step::SyncDir,
                                      Step::SyncDir, Step::Rename, Step::SyncDir}));
}

// A marker is written as a document is, whole through a temporary and a rename, but nothing is
// flushed: neither the file, nor its folder, nor the folders made for it.
TEST_F(DurableTest, AMarkerIsReplacedWholeWithoutAFlush) {
  const fs::path marker = root() / "new" / "folder" / ".done";
  for (const char* text : {"first\n", "second\n"}) {
    StepTrace trace;
    ASSERT_TRUE(write_marker(marker, text).has_value());
    std::vector<Step> kinds;
    for (const auto& s : trace.take()) kinds.push_back(s.step);
    const bool made_folders = std::string_view(text) == "first\n";
    std::vector<Step> expected = {Step::Create, Step::Write, Step::Rename};
    if (made_folders) expected.insert(expected.begin(), {Step::MakeDir, Step::MakeDir});
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(slurp(marker), text);
    EXPECT_EQ(count_temp_files(marker.parent_path()), 0u);
  }
}

TEST_F(DurableTest, WriteAtomicDrawsAnotherTemporaryNameWhenOneIsTaken) {
  auto previous = set_random(std::make_shared<SeededRandom>(7));
  const std::string first = ".tmp" + ids::random_alnum(6);
  set_random(std::make_shared<SeededRandom>(7));
  spit(dir() / first, "someone else's");
  auto r = write_atomic(doc(), "mine");
  set_random(previous);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(slurp(doc()), "mine");
  EXPECT_EQ(slurp(dir() / first), "someone else's");
}

TEST_F(DurableTest, WriteAtomicIntoAFolderThatIsAFileFails) {
  spit(root() / "blocker", "x");
  auto r = write_atomic(root() / "blocker" / "doc.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::NotADirectory);
}

// Maps each durable step of a complete run to its kind, for the fault checks.
std::vector<failpoint::StepRecord> steps_of(const std::function<void()>& setup,
                                            const std::function<void()>& op) {
  setup();
  StepTrace trace;
  op();
  return trace.take();
}

TEST_F(DurableTest, WriteAtomicFailuresKeepTheOldContentAndLeaveNoTemporaryFile) {
  auto setup = [&] {
    fs::remove_all(dir());
    spit(doc(), "old");
  };
  auto op = [&] { test::ok_or_throw(write_atomic(doc(), "new content")); };
  const auto steps = steps_of(setup, op);
  test::FaultSweep sweep;
  sweep.setup = setup;
  sweep.operation = op;
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    EXPECT_EQ(count_temp_files(dir()), 0u);
    if (at.completed) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(slurp(doc()), "new content");
      return;
    }
    const Step step = steps.at(at.step - 1).step;
    if (step == Step::SyncDir) {
      // After the rename every reader sees the new content: the write has happened, its
      // folder flush is owed.
      EXPECT_FALSE(failure) << failure->message();
      EXPECT_EQ(slurp(doc()), "new content");
      EXPECT_EQ(internal::owed_flushes_for_testing(), 1u);
      test::ok_or_throw(write_atomic(doc(), "new content"));
      EXPECT_EQ(internal::owed_flushes_for_testing(), 0u) << "the next write pays the flush";
      return;
    }
    ASSERT_TRUE(failure) << "an injected failure must be reported";
    EXPECT_EQ(slurp(doc()), "old");
    const auto* io = failure->get<app_error::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->os_code, at.error);
    if (step == Step::Rename) {
      EXPECT_EQ(io->kind, IoKind::Other);
      EXPECT_TRUE(io->text.starts_with("failed to persist temporary file: ")) << io->text;
    } else {
      EXPECT_EQ(io->kind, io_kind_from_errno(at.error));
    }
    if (step == Step::Create) {
      EXPECT_NE(io->text.find(" at path \""), std::string::npos);
    }
  };
  EXPECT_EQ(test::run_fault_sweep(sweep), 5u);
}

// A failure at any step of a write into new folders is reported and names no document; a kill at
// any step, with or without a failure before it, leaves no document or the whole one, and a
// second write then succeeds.
TEST_F(DurableTest, WriteAtomicIntoNewFoldersFailsOrCrashesWhole) {
  const fs::path deep = root() / "a" / "b" / "doc.json";
  auto setup = [&] { fs::remove_all(root() / "a"); };
  auto op = [&] { test::ok_or_throw(write_atomic(deep, "new content")); };
  const auto steps = steps_of(setup, op);
  test::FaultSweep faults;
  faults.setup = setup;
  faults.operation = op;
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    if (fs::exists(deep.parent_path())) EXPECT_EQ(count_temp_files(deep.parent_path()), 0u);
    if (at.completed) {
      EXPECT_FALSE(failure);
      EXPECT_EQ(slurp(deep), "new content");
      return;
    }
    const bool after_rename = at.step == steps.size();
    EXPECT_EQ(!failure, after_rename) << "step " << at.step;
    EXPECT_EQ(fs::exists(deep), after_rename) << "step " << at.step;
  };
  EXPECT_EQ(test::run_fault_sweep(faults), steps.size());

  const auto check_whole = [&](const test::CrashPoint& at) {
    if (fs::exists(deep)) {
      EXPECT_EQ(slurp(deep), "new content");
    } else {
      // Only a run cut short, or one that failed, ends without the document.
      EXPECT_TRUE(!at.completed || at.fault_step != 0);
    }
    ASSERT_TRUE(write_atomic(deep, "again").has_value());
    EXPECT_EQ(slurp(deep), "again");
  };
  test::CrashSweep crashes;
  crashes.setup = setup;
  crashes.operation = op;
  crashes.check = check_whole;
  EXPECT_EQ(test::run_crash_sweep(crashes), steps.size());
  EXPECT_GT(test::run_fault_crash_sweep(crashes), steps.size());
}

// The writes of a text that grows while it streams take no flush step; the flush comes apart.
// A failed replacement keeps the old file whole and leaves no temporary file.
TEST_F(DurableTest, UnflushedWritesAndTheirFlush) {
  spit(doc(), "old");
  const auto kinds = [](const std::vector<failpoint::StepRecord>& steps) {
    std::vector<Step> out;
    for (const auto& s : steps) out.push_back(s.step);
    return out;
  };
  {
    StepTrace trace;
    ASSERT_TRUE(replace_unflushed(doc(), "new").has_value());
    EXPECT_EQ(kinds(trace.take()), (std::vector<Step>{Step::Create, Step::Write, Step::Rename}));
  }
  {
    StepTrace trace;
    ASSERT_TRUE(append_unflushed(doc(), "er").has_value());
    EXPECT_EQ(kinds(trace.take()), (std::vector<Step>{Step::Create, Step::Write}));
  }
  {
    StepTrace trace;
    ASSERT_TRUE(flush_file(doc()).has_value());
    EXPECT_EQ(kinds(trace.take()), (std::vector<Step>{Step::Sync}));
  }
  EXPECT_EQ(slurp(doc()), "newer");
  EXPECT_EQ(count_temp_files(dir()), 0u);
  EXPECT_FALSE(flush_file(dir() / "missing").has_value());

  auto setup = [&] {
    fs::remove_all(dir());
    spit(doc(), "old");
  };
  test::FaultSweep sweep;
  sweep.setup = setup;
  sweep.operation = [&] { test::ok_or_throw(replace_unflushed(doc(), "new content")); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    EXPECT_EQ(count_temp_files(dir()), 0u);
    EXPECT_EQ(slurp(doc()), at.completed ? "new content" : "old");
    EXPECT_EQ(failure.has_value(), !at.completed);
  };
  EXPECT_EQ(test::run_fault_sweep(sweep), 3u);
}

TEST_F(DurableTest, CopyAtomic) {
  spit(root() / "src.bin", std::string(600 * 1024, 'z'));  // more than one copy buffer
  ASSERT_TRUE(copy_atomic(root() / "src.bin", doc()).has_value());
  EXPECT_EQ(slurp(doc()), std::string(600 * 1024, 'z'));
  EXPECT_EQ(mode_of(doc()), 0600u);

  auto r = copy_atomic(root() / "missing", root() / "new-folder" / "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::NotFound);
  EXPECT_FALSE(fs::exists(root() / "new-folder"));  // nothing created before the source opened
}

TEST_F(DurableTest, CopyAtomicFromADescriptorCopiesTheWholeFileWhereverItsOffsetStands) {
  const std::string content(600 * 1024, 'y');
  spit(root() / "src.bin", content);
  Fd in(::open((root() / "src.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  ASSERT_EQ(::lseek(in.get(), 0, SEEK_END), static_cast<off_t>(content.size()));  // read to its end
  ASSERT_TRUE(copy_atomic(in.get(), doc()).has_value());
  EXPECT_EQ(slurp(doc()), content);
  EXPECT_EQ(mode_of(doc()), 0600u);

  // A pipe cannot be read from its start: the Io error, and the target stays as it was.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  auto r = copy_atomic(read_end.get(), doc());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(slurp(doc()), content);
  EXPECT_EQ(count_temp_files(dir()), 0u);

  // A failure while copying leaves the old target and no temporary.
  test::FaultSweep sweep;
  sweep.setup = [&] { spit(doc(), "old"); };
  sweep.operation = [&] { test::ok_or_throw(copy_atomic(in.get(), doc())); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    EXPECT_EQ(count_temp_files(dir()), 0u);
    const std::string now = slurp(doc());
    EXPECT_TRUE(now == "old" || now == content) << now.size();
    if (!failure) EXPECT_EQ(now, content);
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 2u);
}

TEST_F(DurableTest, RenameDurableFlushesEachFolderInvolvedOnce) {
  spit(dir() / "a", "a");
  {
    StepTrace trace;
    ASSERT_TRUE(rename_durable(dir() / "a", dir() / "b").has_value());
    EXPECT_EQ(trace.dir_syncs(), std::vector<std::string>{dir().string()});
  }
  fs::create_directories(root() / "other");
  {
    StepTrace trace;
    ASSERT_TRUE(rename_durable(dir() / "b", root() / "other" / "c").has_value());
    EXPECT_EQ(trace.dir_syncs(),
              (std::vector<std::string>{(root() / "other").string(), dir().string()}));
  }
  EXPECT_EQ(slurp(root() / "other" / "c"), "a");
  EXPECT_FALSE(rename_durable(dir() / "gone", dir() / "x").has_value());
}

// The no-replace rename, both through renameat2 and through the link fallback that a file
// system without RENAME_NOREPLACE gets: a free name takes the file, a taken one is refused with
// both files as they were, and the folders are flushed as rename_durable flushes them.
TEST_F(DurableTest, RenameNoReplaceNeverTakesAnotherFilesPlace) {
  struct ForcedFallback {
    explicit ForcedFallback(bool on) { force_rename_no_replace_fallback_for_testing(on); }
    ~ForcedFallback() { force_rename_no_replace_fallback_for_testing(false); }
  };
  for (const bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "link fallback" : "renameat2");
    const ForcedFallback forced(fallback);
    fs::remove_all(root() / "other");
    fs::remove_all(dir());
    spit(dir() / "a", "a");
    spit(dir() / "taken", "old");
    {
      StepTrace trace;
      ASSERT_TRUE(rename_no_replace(dir() / "a", dir() / "b").has_value());
      const auto steps = trace.take();
      std::vector<Step> kinds;
      for (const auto& s : steps) kinds.push_back(s.step);
      // The fallback links the new name, then removes the old one.
      const std::vector<Step> want = fallback ? std::vector<Step>{Step::Rename, Step::Remove, Step::SyncDir}
                                              : std::vector<Step>{Step::Rename, Step::SyncDir};
      EXPECT_EQ(kinds, want);
      EXPECT_EQ(steps.back().path, dir().string());
    }
    EXPECT_EQ(slurp(dir() / "b"), "a");
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"b", "taken"}));

    const auto refused = rename_no_replace(dir() / "b", dir() / "taken");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().io_kind(), IoKind::AlreadyExists);
    EXPECT_EQ(slurp(dir() / "b"), "a");
    EXPECT_EQ(slurp(dir() / "taken"), "old");

    fs::create_directories(root() / "other");
    {
      StepTrace trace;
      ASSERT_TRUE(rename_no_replace(dir() / "b", root() / "other" / "c").has_value());
      EXPECT_EQ(trace.dir_syncs(), (std::vector<std::string>{(root() / "other").string(), dir().string()}));
    }
    EXPECT_EQ(slurp(root() / "other" / "c"), "a");
    EXPECT_EQ(names_in(dir()), std::vector<std::string>{"taken"});
    EXPECT_EQ(rename_no_replace(dir() / "gone", dir() / "x").error().io_kind(), IoKind::NotFound);
  }
}

// A removal of the old name that fails after the link: the new name goes again, so that the
// failed move leaves one file, under its old name.
TEST_F(DurableTest, RenameNoReplaceFallbackUndoesTheLinkWhenTheOldNameStays) {
  force_rename_no_replace_fallback_for_testing(true);
  spit(dir() / "a", "a");
  failpoint::reset_steps();
  failpoint::arm_error_at_step(2, EIO);  // 1: the link, 2: the removal of "a"
  const auto moved = rename_no_replace(dir() / "a", dir() / "b");
  failpoint::disarm();
  force_rename_no_replace_fallback_for_testing(false);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().io_kind(), IoKind::Other);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"a"});
  EXPECT_EQ(slurp(dir() / "a"), "a");
}

TEST_F(DurableTest, RemovalsAreFlushedAndNeverFollowLinks) {
  spit(dir() / "f", "x");
  {
    StepTrace trace;
    ASSERT_TRUE(remove_file_durable(dir() / "f").has_value());
    EXPECT_EQ(trace.dir_syncs(), std::vector<std::string>{dir().string()});
  }
  EXPECT_FALSE(fs::exists(dir() / "f"));
  EXPECT_EQ(remove_file_durable(dir() / "f").error().io_kind(), IoKind::NotFound);

  const fs::path keep = root() / "keep";
  spit(keep / "precious", "p");
  const fs::path tree = root() / "tree";
  spit(tree / "x" / "y" / "z.txt", "z");
  spit(tree / "top.txt", "t");
  fs::create_directory_symlink(keep, tree / "x" / "link");
  {
    StepTrace trace;
    ASSERT_TRUE(remove_dir_all_durable(tree).has_value());
    EXPECT_EQ(trace.dir_syncs(), std::vector<std::string>{root().string()});
  }
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(slurp(keep / "precious"), "p");
  EXPECT_FALSE(remove_dir_all_durable(tree).has_value());
  spit(tree / "again.txt", "x");
  ASSERT_TRUE(remove_dir_all_durable(tree / "").has_value());  // a trailing "/"
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(remove_dir_all_durable(keep / "precious").error().io_kind(), IoKind::NotADirectory);
}

TEST_F(DurableTest, RemoveEmptyDirsStopsAtContentAndAtTheStopFolder) {
  fs::create_directories(root() / "a/b/c/d");
  remove_empty_dirs_up_to(root() / "a/b/c/d", root() / "a");
  EXPECT_TRUE(fs::exists(root() / "a"));
  EXPECT_FALSE(fs::exists(root() / "a/b"));

  fs::create_directories(root() / "a/b/c");
  spit(root() / "a/b/file", "x");
  remove_empty_dirs_up_to(root() / "a/b/c/", std::nullopt);
  EXPECT_FALSE(fs::exists(root() / "a/b/c"));
  EXPECT_TRUE(fs::exists(root() / "a/b/file"));
}

TEST_F(DurableTest, BackupsAreEntriesWithTheBakPrefixNewestFirst) {
  for (const char* n : {"doc.json.bak.20250101T000000000", "doc.json.bak.20250301T000000000",
                        "doc.json.bak.20250201T000000000-000000000000000a", "doc.json.bak.zzz",
                        "doc.json.bak", "doc.jsonx.bak.20990101T000000000", ".tmpAbC123",
                        "other.json.bak.20990101T000000000"})
    spit(dir() / n, "x");
  fs::create_directories(dir() / "doc.json.bak.folder");
  EXPECT_EQ(backup_names(),
            (std::vector<std::string>{"doc.json.bak.zzz", "doc.json.bak.folder",
                                      "doc.json.bak.20250301T000000000",
                                      "doc.json.bak.20250201T000000000-000000000000000a",
                                      "doc.json.bak.20250101T000000000"}));
  prune_backups(doc(), 10);
  EXPECT_EQ(backup_names().size(), 5u);
  prune_backups(doc(), 3);
  // A folder cannot be removed as a file; its failure is ignored.
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"doc.json.bak.zzz", "doc.json.bak.folder",
                                                      "doc.json.bak.20250301T000000000"}));
  prune_backups(doc(), 0);
  EXPECT_EQ(backup_names(), std::vector<std::string>{"doc.json.bak.folder"});
  EXPECT_TRUE(newest_backups(root() / "no-such-folder" / "doc.json").empty());
}

class BackupTest : public DurableTest {
 protected:
  test::FakeClockScope clock_{test::utc("2025-03-01T14:15:03.027Z")};
  void save(std::string_view content) {
    auto r = save_with_backup(doc(), content);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void advance_ms(int ms) { clock_->advance(std::chrono::milliseconds(ms)); }
};

TEST_F(BackupTest, FirstSaveWritesWithoutBackup) {
  save("v1");
  EXPECT_EQ(slurp(doc()), "v1");
  EXPECT_EQ(mode_of(doc()), 0600u);
  EXPECT_TRUE(backup_names().empty());
}

TEST_F(BackupTest, BackupsAreSpacedTwoSecondsAndStampedInUtcMillis) {
  save("v1");
  save("v2");
  EXPECT_EQ(backup_names(), std::vector<std::string>{"doc.json.bak.20250301T141503027"});
  advance_ms(1999);
  save("v3");  // 1.999 s after the backup: none due
  EXPECT_EQ(backup_names().size(), 1u);
  EXPECT_EQ(slurp(dir() / "doc.json.bak.20250301T141503027"), "v1");
  advance_ms(1);
  save("v4");  // 2 s: due, holding what the burst left
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"doc.json.bak.20250301T141505027",
                                                      "doc.json.bak.20250301T141503027"}));
  EXPECT_EQ(slurp(dir() / "doc.json.bak.20250301T141505027"), "v3");
}

TEST_F(BackupTest, FourSpacedSavesKeepTheThreeNewestBackups) {
  save("v0");
  for (int i = 1; i <= 4; ++i) {
    advance_ms(2500);
    save("v" + std::to_string(i));
  }
  const auto backups = newest_backups(doc());
  ASSERT_EQ(backups.size(), 3u);
  EXPECT_EQ(slurp(backups[0]), "v3");
  EXPECT_EQ(slurp(backups[1]), "v2");
  EXPECT_EQ(slurp(backups[2]), "v1");
  EXPECT_EQ(slurp(doc()), "v4");
}

TEST_F(BackupTest, AFutureBackupSuppressesBackupsUntilTwoSecondsPastIt) {
  save("v1");
  spit(dir() / "doc.json.bak.20250301T141510000", "future");
  advance_ms(5000);  // 14:15:08.027, still before the stamp
  save("v2");
  advance_ms(3000);  // 14:15:11.027, 1.027 s past it
  save("v3");
  EXPECT_EQ(backup_names().size(), 1u);
  advance_ms(1000);  // 2.027 s past it
  save("v4");
  EXPECT_EQ(backup_names().size(), 2u);
  EXPECT_EQ(slurp(newest_backups(doc())[0]), "v3");
  EXPECT_EQ(slurp(newest_backups(doc())[1]), "future");
}

TEST_F(BackupTest, AForeignEntryThatSortsLastMakesEverySaveBackUp) {
  save("v1");
  spit(dir() / "doc.json.bak.zzz", "foreign");
  save("v2");
  save("v3");
  save("v4");
  // Each save made a backup (all in the same millisecond: the later copy replaced the earlier);
  // the foreign entry stays among the three kept.
  const auto names = backup_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "doc.json.bak.zzz");
  EXPECT_EQ(slurp(dir() / names[1]), "v3");
  spit(dir() / "doc.json.bak.20000101T000000000", "old");
  spit(dir() / "doc.json.bak.20000101T000000001", "old");
  // The save prunes the oldest before it copies, so the new copy (same millisecond, same name)
  // never makes a fourth; the foreign entry is still kept.
  save("v5");
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"doc.json.bak.zzz", names[1]}));
}

// A large document's backup is the old file itself under the backup's name (no copy of its
// bytes); a small one's is a copy, a file of its own.
TEST_F(BackupTest, ALargeDocumentsBackupIsTheOldFileASmallOnesACopy) {
  for (const std::size_t size : {std::size_t{4096}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    fs::remove_all(dir());
    const std::string v1(size, '1'), v2(size, '2');
    save(v1);
    struct stat before;
    ASSERT_EQ(::stat(doc().c_str(), &before), 0);
    advance_ms(2500);
    save(v2);
    const auto backups = newest_backups(doc());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), v1);
    EXPECT_EQ(slurp(doc()), v2);
    struct stat backup, now;
    ASSERT_EQ(::stat(backups[0].c_str(), &backup), 0);
    ASSERT_EQ(::stat(doc().c_str(), &now), 0);
    EXPECT_EQ(backup.st_ino == before.st_ino, size >= (1u << 20));
    EXPECT_EQ(backup.st_nlink, 1u);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(count_temp_files(dir()), 0u);
  }
}

// A stamp tells the file a write put in place from any later version of it, and a range is read
// only from the version whose stamp it is.
TEST_F(DurableTest, AStampTellsTheWrittenFileFromEveryLaterOne) {
  FileStamp written;
  ASSERT_TRUE(write_atomic(doc(), "abcdef", written).has_value());
  EXPECT_EQ(file_stamp(doc()), written);
  EXPECT_EQ(written.size, 6u);
  std::string out = "<";
  auto read = append_range_if_stamp(doc(), written, 1, 4, out);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read);
  EXPECT_EQ(out, "<bcde");
  for (const auto& [offset, length] : {std::pair{0u, 7u}, {6u, 1u}, {7u, 0u}}) {
    out = "<";
    read = append_range_if_stamp(doc(), written, offset, length, out);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read);
    EXPECT_EQ(out, "<");
  }
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"the same bytes written again", [&] { ASSERT_TRUE(write_atomic(doc(), "abcdef")); }},
      {"changed in place", [&] { spit(doc(), "abcdeF"); }},
      {"a second name", [&] { fs::create_hard_link(doc(), dir() / "other.json"); }},
      {"removed", [&] { fs::remove(doc()); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    fs::remove(dir() / "other.json");
    ASSERT_TRUE(write_atomic(doc(), "abcdef", written).has_value());
    change();
    EXPECT_NE(file_stamp(doc()), std::optional<FileStamp>(written));
    out = "<";
    read = append_range_if_stamp(doc(), written, 0, 6, out);
    ASSERT_TRUE(read.has_value());
    EXPECT_FALSE(*read);
    EXPECT_EQ(out, "<");
  }
  FileStamp saved;
  ASSERT_TRUE(save_with_backup(doc(), "saved", saved).has_value());
  EXPECT_EQ(file_stamp(doc()), saved);
  EXPECT_FALSE(file_stamp(dir()).has_value());
}

TEST_F(BackupTest, SaveCurrentRefusesToRecreateAFileWithEvidence) {
  spit(dir() / "doc.json.bak.20250101T000000000", "[1]");
  auto r = save_current_with_backup(doc(), "[2]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().message(),
            "io: " + doc().string() + " is missing while older safety evidence exists");
  EXPECT_FALSE(fs::exists(doc()));
}

TEST_F(BackupTest, SaveCurrentStartsANewFileFromAnEmptyArray) {
  ASSERT_TRUE(save_current_with_backup(doc(), "[1]").has_value());
  EXPECT_EQ(slurp(doc()), "[1]");
  ASSERT_EQ(backup_names(), std::vector<std::string>{"doc.json.bak.20250301T141503027"});
  EXPECT_EQ(slurp(newest_backups(doc())[0]), "[]");
  EXPECT_EQ(mode_of(newest_backups(doc())[0]), 0600u);  // written through copy_atomic

  // An existing file without backups gets its first backup durably before the save.
  fs::remove(newest_backups(doc())[0]);
  advance_ms(10);
  {
    StepTrace trace;
    ASSERT_TRUE(save_current_with_backup(doc(), "[1,2]").has_value());
    auto steps = trace.take();
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps[2].step, Step::Sync);  // the backup's own flush
  }
  EXPECT_EQ(slurp(doc()), "[1,2]");
  EXPECT_EQ(slurp(newest_backups(doc())[0]), "[1]");
}

// ---------------------------------------------------------------------------------------------
// Crashes and injected I/O failures

class SaveCrashTest : public BackupTest {
 protected:
  const std::string old_ = R"({"v":"old","pad":")" + std::string(3000, 'o') + "\"}";
  const std::string new_ = R"({"v":"new","pad":")" + std::string(5000, 'n') + "\"}";

  // The document with its old content and three older backups; a backup is due.
  void setup() {
    fs::remove_all(dir());
    spit(doc(), old_);
    spit(dir() / "doc.json.bak.20250101T000000000", R"({"v":"b1"})");
    spit(dir() / "doc.json.bak.20250102T000000000", R"({"v":"b2"})");
    spit(dir() / "doc.json.bak.20250103T000000000", R"({"v":"b3"})");
  }
  std::string loaded_v() {
    auto v = load_or_recover(doc(), parse_json);
    if (!v || !*v) return "<nothing>";
    return (**v)["v"].get<std::string>();
  }
  // Every backup is a whole earlier state: a backup is written like a document, so a crash
  // never leaves one empty or cut short.
  void check_backups_hold_earlier_states() {
    for (const auto& b : newest_backups(doc())) {
      EXPECT_FALSE(b.filename().string().starts_with(".tmp"));
      auto parsed = parse_json(slurp(b));
      ASSERT_TRUE(parsed.has_value()) << b << ": " << parsed.error().message();
      const std::string v = (*parsed)["v"];
      EXPECT_TRUE(v == "old" || v == "b1" || v == "b2" || v == "b3") << v;
    }
  }
};

TEST_F(SaveCrashTest, CrashAtEveryStepLeavesOldOrNewAndAtMostThreeBackups) {
  for (auto kill : {failpoint::Kill::Exit, failpoint::Kill::Signal}) {
    test::CrashSweep sweep;
    sweep.kill = kill;
    sweep.setup = [&] { setup(); };
    sweep.operation = [&] { test::ok_or_throw(save_with_backup(doc(), new_)); };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::string v = loaded_v();
      EXPECT_TRUE(v == "old" || v == "new") << v;
      if (at.completed) {
        EXPECT_EQ(v, "new");
      }
      EXPECT_LE(count_temp_files(dir()), 1u);
      check_backups_hold_earlier_states();
      // The oldest backup goes before the new one is made: never more than three.
      EXPECT_LE(newest_backups(doc()).size(), 3u);
      if (at.completed) {
        EXPECT_EQ(newest_backups(doc()).size(), 3u);
      }
      advance_ms(10);
      ASSERT_TRUE(save_with_backup(doc(), R"({"v":"next"})").has_value());
      EXPECT_LE(newest_backups(doc()).size(), 3u);
      EXPECT_EQ(loaded_v(), "next");
    };
    // prune 1, the backup's create/write/sync/rename/sync-dir, the document's five
    EXPECT_EQ(test::run_crash_sweep(sweep), 11u);
  }
}

TEST_F(SaveCrashTest, InjectedFailuresReportTheErrorAndKeepTheOldDocument) {
  test::FaultSweep sweep;
  sweep.setup = [&] { setup(); };
  sweep.operation = [&] { test::ok_or_throw(save_with_backup(doc(), new_)); };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    EXPECT_EQ(count_temp_files(dir()), 0u);
    check_backups_hold_earlier_states();
    // A failed pruning is ignored; the save then makes no fourth backup.
    EXPECT_LE(newest_backups(doc()).size(), 3u);
    const std::string v = loaded_v();
    if (!failure) {
      // Success, or a failed backup copy or pruning, which never fails a save.
      EXPECT_EQ(v, "new");
    } else {
      EXPECT_EQ(failure->get<app_error::Io>()->os_code, at.error);
      // Only the folder flush after the rename fails with the new content in place.
      EXPECT_TRUE(v == "old" || (v == "new" && at.step == 11)) << v << " step " << at.step;
    }
  };
  test::run_fault_sweep(sweep);
}

// A disk error at any step, then a kill at any later one: the document is old or new, every
// backup parses, and there are never more than three.
TEST_F(SaveCrashTest, FailedStepThenKillKeepsWholeBackupsAndAtMostThree) {
  test::CrashSweep sweep;
  sweep.setup = [&] { setup(); };
  sweep.operation = [&] { test::ok_or_throw(save_with_backup(doc(), new_)); };
  sweep.check = [&](const test::CrashPoint&) {
    const std::string v = loaded_v();
    EXPECT_TRUE(v == "old" || v == "new") << v;
    check_backups_hold_earlier_states();
    EXPECT_LE(newest_backups(doc()).size(), 3u);
  };
  EXPECT_GT(test::run_fault_crash_sweep(sweep), 30u);
}

// The same over a large document, whose backup is a second name of the old file: a crash at
// any step, an injected error at any step, and an error then a kill leave the old or the new
// document, whole backups of earlier states and never more than three. The document is saved
// at once, or staged first and committed after a record written meanwhile that must be on disk
// before the document changes: then a document that is new always has its record, and a failure
// anywhere leaves no temporary file behind.
TEST_F(SaveCrashTest, ALargeDocumentsLinkedBackupKeepsEveryCrashWhole) {
  const std::string big_old = R"({"v":"old","pad":")" + std::string(std::size_t{1} << 20, 'o') + "\"}";
  const std::string big_new = R"({"v":"new","pad":")" + std::string(std::size_t{1} << 20, 'n') + "\"}";
  const fs::path record = dir() / "record.json";
  const auto big_setup = [&] {
    setup();
    spit(doc(), big_old);
  };
  struct Case {
    std::string name;
    std::function<void()> save;
    std::uint64_t steps;       // of a whole save
    std::uint64_t last_step;   // the folder flush after the document's rename
    bool records;              // a record comes first
  };
  const std::vector<Case> cases = {
      // prune 1, the old file's flush and its second name, the document's five
      {"saved at once", [&] { test::ok_or_throw(save_with_backup(doc(), big_new)); }, 8, 8, false},
      // the document's create, write and flush; the record's five; prune 1, the old file's
      // flush and its second name, the document's rename and its folder's flush
      {"staged, committed after a record",
       [&] {
         auto staged = stage_save_with_backup(doc(), big_new);
         if (!staged) throw staged.error();
         test::ok_or_throw(write_atomic(record, "new"));
         test::ok_or_throw(staged->commit());
       },
       13, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record_kept = [&](const std::string& v) {
      if (c.records && v == "new") EXPECT_EQ(slurp(record), "new");
    };
    for (auto kill : {failpoint::Kill::Exit, failpoint::Kill::Signal}) {
      test::CrashSweep sweep;
      sweep.kill = kill;
      sweep.setup = big_setup;
      sweep.operation = c.save;
      sweep.check = [&](const test::CrashPoint& at) {
        const std::string v = loaded_v();
        EXPECT_TRUE(v == "old" || v == "new") << v;
        record_kept(v);
        // the staged document's and the record's
        EXPECT_LE(count_temp_files(dir()), c.records ? 2u : 1u);
        check_backups_hold_earlier_states();
        EXPECT_LE(newest_backups(doc()).size(), 3u);
        if (at.completed) {
          EXPECT_EQ(v, "new");
          ASSERT_EQ(newest_backups(doc()).size(), 3u);
          EXPECT_EQ(slurp(newest_backups(doc())[0]), big_old);
        }
      };
      EXPECT_EQ(test::run_crash_sweep(sweep), c.steps);
    }
    test::FaultSweep faults;
    faults.setup = big_setup;
    faults.operation = c.save;
    faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
      EXPECT_EQ(count_temp_files(dir()), 0u);
      check_backups_hold_earlier_states();
      EXPECT_LE(newest_backups(doc()).size(), 3u);
      const std::string v = loaded_v();
      record_kept(v);
      if (!failure) {
        // A failed flush or link falls back to a copy; a failed backup never fails the save.
        EXPECT_EQ(v, "new");
        EXPECT_EQ(slurp(doc()), big_new);
      } else {
        EXPECT_TRUE(v == "old" || (v == "new" && at.step == c.last_step))
            << v << " step " << at.step;
      }
    };
    test::run_fault_sweep(faults);
    test::CrashSweep then_kill;
    then_kill.setup = big_setup;
    then_kill.operation = c.save;
    then_kill.check = [&](const test::CrashPoint&) {
      const std::string v = loaded_v();
      EXPECT_TRUE(v == "old" || v == "new") << v;
      record_kept(v);
      check_backups_hold_earlier_states();
      EXPECT_LE(newest_backups(doc()).size(), 3u);
    };
    EXPECT_GT(test::run_fault_crash_sweep(then_kill), 20u);
  }
}

// Readers of backups skip one that does not parse and move it out of the way (its bytes kept
// under the quarantine), so that no later reader trips on it.
TEST_F(SaveCrashTest, ABackupThatDoesNotParseIsSkippedAndSetAside) {
  setup();
  spit(doc(), "{torn");
  spit(dir() / "doc.json.bak.20250104T000000000", "");        // a copy a crash emptied
  spit(dir() / "doc.json.bak.20250105T000000000", "{\"v\":");  // a copy a crash cut short
  EXPECT_EQ(loaded_v(), "b3");
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"doc.json.bak.20250103T000000000",
                                                      "doc.json.bak.20250102T000000000",
                                                      "doc.json.bak.20250101T000000000"}));
  std::vector<std::string> kept;
  for (const auto& e : fs::recursive_directory_iterator(root() / std::string(kQuarantineDir)))
    if (e.is_regular_file()) kept.push_back(slurp(e.path()));
  EXPECT_NE(std::find(kept.begin(), kept.end(), "{\"v\":"), kept.end());
}

// Temporary files of writes a killed process cut short are removed at start-up from every
// folder stores write into, however deep (a message tombstone's folder is five levels down);
// nothing else that looks like one is touched, and archives and the quarantine stay whole.
TEST_F(DurableTest, StartUpSweepRemovesWriteTemporariesOfEveryStoreFolderAndNothingElse) {
  auto temp = [](const fs::path& p, mode_t mode = 0600) {
    spit(p, "{");
    ::chmod(p.c_str(), mode);
  };
  const fs::path tombstones = root() / "projects/p1/chats/.tombstones/t1";
  const fs::path home_tombstones = root() / "home/o1/chats/.tombstones/general";
  const fs::path legacy = root() / "p9/chats/.thread-tombstones";
  const std::vector<fs::path> swept = {root() / ".tmpAb12Cd",
                                       root() / "projects/p1/images/.tmpZZ9z8Y",
                                       tombstones / ".tmpQQ11qq",
                                       home_tombstones / ".tmpHh11hh",
                                       legacy / ".tmpLg11lg",
                                       root() / ".secrets/workspace/.tmpSe11se",
                                       root() / "activity/chat-pending-upserts/.tmpJo11jo",
                                       root() / "clients/c1/.memory-history/feed/.tmpMh11mh",
                                       root() / "clients/c1/.brain-sync-pending/.tmpBs11bs",
                                       root() / "clients/c1/documents/.media-ids/.tmpMi11mi",
                                       // the media cache's records, canonical and isolated
                                       root() / "media-cache/o1/.media-ids/.tmpMc11mc",
                                       root() / ".cache-root/media-cache/o1/.media-ids/.tmpCr11cr",
                                       // a look's save, a carousel export's own folder
                                       root() / "projects/p1/directions/.tmpDi11di",
                                       root() / "projects/p1/exports/Deck-0f1e/.tmpEx11ex"};
  for (const fs::path& p : swept) temp(p);
  // The video caches' temporaries, which ffmpeg writes with its own mode.
  const std::vector<fs::path> swept_videos = {
      root() / ".cache/video-posters/0123456789abcdef.0a1b2c3d.tmp.jpg",
      root() / ".cache/video-proxies/0123456789abcdef.deadbeef.tmp.mp4"};
  for (const fs::path& p : swept_videos) temp(p, 0644);
  const std::vector<fs::path> kept_videos = {root() / ".cache/video-posters/holiday.tmp.jpg",
                                             root() / ".cache/video-posters/0123456789abcdef.jpg",
                                             root() / ".cache/other/0123456789abcdef.0a1b2c3d.tmp.jpg"};
  for (const fs::path& p : kept_videos) temp(p, 0644);
  const std::vector<fs::path> kept = {
      root() / "projects/p1/images/a/b/.tmpDeep01",  // no store writes there
      root() / ".archive/u-1/projects/p1/chats/.tmpArch01",
      root() / ".quarantine/projects/p1/.tmpQuar01",
      root() / "projects/p1/chats/.tmp-notes"};
  for (const fs::path& p : kept) temp(p);
  temp(tombstones / ".tmpKeep01", 0644);  // not the writer's mode
  const fs::path elsewhere = root() / "w/x";
  temp(elsewhere / ".tmpLink01");
  fs::create_directory_symlink(elsewhere, root() / "projects/linked");

  EXPECT_EQ(sweep_write_folders(root()), (WriteFolderSweep{16, 0}));
  for (const fs::path& p : swept) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : swept_videos) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : kept_videos) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(tombstones / ".tmpKeep01"));
  EXPECT_TRUE(fs::exists(elsewhere / ".tmpLink01"));
}

// Backups beyond the newest three a killed save left are trimmed at start-up, in any store
// folder; rotated log segments and files that only resemble backups stay.
TEST_F(DurableTest, StartUpSweepTrimsBackupsBeyondThree) {
  const fs::path dir = root() / "projects/p1";
  for (int i = 1; i <= 5; ++i) spit(dir / ("project.json.bak.2026010" + std::to_string(i) + "T000000000"), "{}");
  for (int i = 1; i <= 4; ++i)
    spit(root() / ("model-calls.jsonl.bak.2026010" + std::to_string(i) + "T000000000-000000000000000" +
                   std::to_string(i)),
         "{}\n");
  spit(dir / "notes.bak.draft", "x");
  spit(root() / "settings.json.bak.20260101T000000000", "{}");

  EXPECT_EQ(sweep_write_folders(root()), (WriteFolderSweep{0, 2}));
  std::vector<std::string> left;
  for (const fs::path& b : newest_backups(dir / "project.json")) left.push_back(b.filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"project.json.bak.20260105T000000000",
                                            "project.json.bak.20260104T000000000",
                                            "project.json.bak.20260103T000000000"}));
  EXPECT_EQ(newest_backups(root() / "model-calls.jsonl").size(), 4u);
  EXPECT_TRUE(fs::exists(dir / "notes.bak.draft"));
  EXPECT_EQ(newest_backups(root() / "settings.json").size(), 1u);
}

// The sweep of a running process: what is older than the process goes as at start-up; a
// temporary or backup written since (a command of this process may be writing it) stays; once
// shutdown has begun nothing more goes.
TEST_F(DurableTest, SweepWhileServingSparesFilesNewerThanTheProcessAndStopsAtShutdown) {
  const auto started = std::chrono::system_clock::now();
  const auto before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto after = fs::file_time_type::clock::now() + std::chrono::hours(1);
  const fs::path dir = root() / "projects/p1";
  const fs::path old_temp = dir / ".tmpOld001";
  const fs::path young_temp = dir / "chats/.tmpNew001";
  auto backup = [&](int day) {
    return dir / ("project.json.bak.2026010" + std::to_string(day) + "T000000000");
  };
  struct Case {
    const char* name;
    bool shutting_down;
    WriteFolderSweep swept;
  };
  for (const Case& c : {Case{"serving", false, {1, 1}}, Case{"shutting down", true, {0, 0}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root() / "projects");
    for (const fs::path& p : {old_temp, young_temp}) {
      spit(p, "{");
      ::chmod(p.c_str(), 0600);
    }
    for (int day = 1; day <= 5; ++day) spit(backup(day), "{}");
    // The oldest two backups are beyond three; the older of them was written by this process.
    for (const fs::path& p : {old_temp, backup(2), backup(3), backup(4), backup(5)})
      fs::last_write_time(p, before);
    fs::last_write_time(young_temp, after);
    fs::last_write_time(backup(1), after);

    CancelSource shutdown;
    if (c.shutting_down) shutdown.cancel();
    EXPECT_EQ(sweep_write_folders_while_serving(root(), started, shutdown.token()), c.swept);
    EXPECT_EQ(fs::exists(old_temp), c.shutting_down);
    EXPECT_EQ(fs::exists(backup(2)), c.shutting_down);
    for (const fs::path& p : {young_temp, backup(1), backup(3), backup(4), backup(5)})
      EXPECT_TRUE(fs::exists(p)) << p;
  }
}

TEST_F(SaveCrashTest, SaveCurrentNeverLooksLikeALostFileAfterACrash) {
  test::CrashSweep sweep;
  sweep.setup = [&] { fs::remove_all(dir()); };
  sweep.operation = [&] { test::ok_or_throw(save_current_with_backup(doc(), "[1]")); };
  sweep.check = [&](const test::CrashPoint& at) {
    auto v = load_current_or_err(doc(), parse_json);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    if (at.completed) {
      ASSERT_TRUE(v->has_value());
      EXPECT_EQ(**v, nlohmann::json::parse("[1]"));
    } else if (v->has_value()) {
      EXPECT_TRUE(**v == nlohmann::json::array() || **v == nlohmann::json::parse("[1]"));
    }
    EXPECT_LE(newest_backups(doc()).size(), 1u);
  };
  test::run_crash_sweep(sweep);
}

}  // namespace
}  // namespace zorv::fsutil
