// The start-up migration in a temporary home: the copy of a legacy installation onto the current
// data folder (before the start takes the data root's lock), the repairs and the adoption of the
// stored session's user as data owner.
#include "migrate/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_keychain.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate {
namespace {

// Every log capture in these tests is opened on this name, so the checks on migration log text
// depend on it matching the name the code under test logs under.
constexpr const char* kMigrateLog = "zorv_lib::migrate";
// Settings documents of the three legacy folders (the repairs after the copy read them).
constexpr const char* kZ = R"({"from":"ZORV"})";
// No expected tree contains this document or the Quillmora one below. Each is planted beside
// ZORV's settings.json, so a copy that took the wrong winner shows up as different bytes under the
// same path.
constexpr const char* kC = R"({"from":"com.zorv.app"})";
constexpr const char* kQ = R"({"from":"Quillmora"})";

using Tree = std::map<std::string, std::string>;

// Takes the outcome out of a marker of the form "time word" plus newline. For
// "2024-01-01T00:00:00+00:00 migrated\n" the space is at 25 and the size is 35, so 8 characters
// from 26 on give "migrated". A line without a space or a final newline comes back with "?" in
// front, which matches no expected outcome and still shows the bytes in the failure message.
std::string marker_word(const fs::path& marker) {
  const std::string line = test::slurp(marker);
  const auto space = line.find(' ');
  if (space == std::string::npos || !line.ends_with('\n')) return "?" + line;
  return line.substr(space + 1, line.size() - space - 2);
}

// Returns 0 when stat fails, which callers read as "no such file". Comparing inodes tells a file
// that was kept or moved from one that was created anew under the same name.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A home of its own: HOME and XDG_DATA_HOME name folders in the test's temporary folder and
// ZORV_DATA_ROOT is unset, so the current data folder is the canonical data root.
class IdentityMigrationTest : public test::TempRootTest {
 public:
  fs::path home() const { return root() / "home"; }
  fs::path base() const { return home() / "share"; }
  fs::path current() const { return base() / fsutil::kBundleIdentifier; }
  // A sibling of the current folder under the same base, so a leftover from an interrupted start
  // is found here by name.
  fs::path staging() const { return base() / (std::string(fsutil::kBundleIdentifier) + ".migrating"); }
  fs::path legacy(const std::string& name) const { return base() / name; }

  // Deletes the whole home and recreates only the base, so neither the current folder nor a legacy
  // one exists until a test makes it. The table and the sweeps run many rounds in one fixture and
  // need this to keep rounds apart.
  void reset() {
    fs::remove_all(home());
    fs::create_directories(base());
  }
  // Keys carry the folder name, such as "ZORV/settings.json" and "Quillmora/settings.json", so
  // equal relative paths do not overwrite each other. They are relative to base(), which lets a
  // caller join them straight onto it.
  Tree legacy_trees() const {
    Tree out;
    for (const std::string_view name : kLegacyFolders) {
      if (!fs::exists(legacy(std::string(name)))) continue;
      for (const auto& [rel, bytes] : test::file_tree(legacy(std::string(name))))
        out[std::string(name) + "/" + rel] = bytes;
    }
    return out;
  }
  // The current folder's files, without the lock, the markers and what the repairs write.
  Tree current_files() const {
    Tree out;
    // A missing folder and an empty one both give an empty tree. Tests for which the difference
    // matters check fs::exists(current()) as well.
    if (!fs::exists(current())) return out;
    for (const auto& [rel, bytes] : test::file_tree(current())) {
      // The lock and marker names are matched from the start of the relative path, so a file of
      // that name deeper down would still show as wrongly copied. Keys ending in a slash are
      // directories. Child records and .DS_Store are not filtered, because the table expects them
      // to survive.
      if (rel == ".lock" || rel.starts_with(".migrated-") || rel.starts_with(".quarantine/") || rel.ends_with("/")) continue;
      out[rel] = bytes;
    }
    return out;
  }

  // These members are initialised before the test body and SetUp run, and two of them call root(),
  // so the base class must have its folder ready once its constructor is done.
  test::ScopedVar no_root_{"ZORV_DATA_ROOT", std::nullopt};
  test::ScopedVar home_{"HOME", (root() / "home").string()};
  test::ScopedVar xdg_{"XDG_DATA_HOME", (root() / "home" / "share").string()};
  test::ScopedKeychain keychain_;
};

// Each row goes through two starts. The first migrates without the lock, then takes the lock and
// runs the repairs; the second repeats both calls and must leave the files as they were.
TEST_F(IdentityMigrationTest, CopiesALegacyInstallationOnceWithoutTouchingIt) {
  struct Case {
    const char* name;
    std::function<void(IdentityMigrationTest&)> arrange;
    std::string outcome;  // empty: no marker
    Tree want;            // the current folder's files afterwards
    // False for rows whose arrange step writes the staging files itself. Those files carry the
    // time of the test run, not the day-old time given to the legacy files, so the time check
    // would fail on them.
    bool copied_here = true;  // the files came from this start's copy (their times kept)
  };
  const auto put = [](const fs::path& p, std::string_view bytes = "x") { test::spit(p, bytes); };
  // The arrange functions run later, inside the loop and after reset(), so the paths they write to
  // belong to a fresh home.
  const Case cases[] = {
      {"only .DS_Store, an earlier start's lock file and child records: migrated, all kept",
       [&](IdentityMigrationTest& t) {
         put(t.current() / ".DS_Store");
         put(t.current() / ".children" / "41.json", "{}");
         (void)fsutil::acquire_data_root_lock();
         // The lock taken just before is dropped at once because its result is discarded. Only the
         // lock file stays, which is what an earlier start leaves behind.
         put(t.legacy("ZORV") / "settings.json", kZ);
       },
       "migrated", {{".DS_Store", "x"}, {".children/41.json", "{}"}, {"settings.json", kZ}}},
      {"another file: existing data, nothing copied",
       [&](IdentityMigrationTest& t) {
         put(t.current() / "notes.txt", "mine");
         put(t.legacy("ZORV") / "settings.json", kZ);
       },
       "existing-data", {{"notes.txt", "mine"}}},
      {"no legacy folder: fresh install", [](IdentityMigrationTest&) {}, "fresh-install", {}},
      {"three legacy folders: ZORV wins, com.zorv.app adds, Quillmora gives only its settings",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / "settings.json", kZ);
         put(t.legacy("com.zorv.app") / "settings.json", kC);
         put(t.legacy("com.zorv.app") / "extra.txt", "c-extra");
         put(t.legacy("Quillmora") / "settings.json", kQ);
         // Expected to be absent afterwards. Quillmora's settings.json is absent too, since ZORV
         // already supplied that name, so Quillmora adds nothing in this row.
         put(t.legacy("Quillmora") / "only-here.txt", "q-only");
       },
       "migrated", {{"settings.json", kZ}, {"extra.txt", "c-extra"}}},
      {"ZORV and Quillmora: the backup and the secret file only, each when missing",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / "a.txt", "a");
         put(t.legacy("ZORV") / ".secret_taken", "from zorv");
         put(t.legacy("Quillmora") / "settings.json.bak.3", "bak");
         put(t.legacy("Quillmora") / ".secret_x", "sx");
         // Present in ZORV too, with other bytes. The expected "from zorv" shows that a secret
         // file is only filled in when missing and never overwritten.
         put(t.legacy("Quillmora") / ".secret_taken", "from quillmora");
         put(t.legacy("Quillmora") / "notes.txt", "n");
         // A secret name below the top level does not count: the expected tree has .secret_x but
         // not sub/.secret_y.
         put(t.legacy("Quillmora") / "sub" / ".secret_y", "deep");
       },
       "migrated",
       {{"a.txt", "a"}, {".secret_taken", "from zorv"}, {"settings.json.bak.3", "bak"}, {".secret_x", "sx"}}},
      {"only Quillmora: copied in full",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("Quillmora") / "notes.txt", "n");
         // With no other legacy folder present the restriction to settings and secret files does
         // not apply, so ordinary and nested files are expected as well.
         put(t.legacy("Quillmora") / "sub" / "inner.txt", "i");
       },
       "migrated", {{"notes.txt", "n"}, {"sub/inner.txt", "i"}}},
      {".DS_Store at depth, a lock file, child records and links are never copied",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / ".DS_Store");
         put(t.legacy("ZORV") / ".lock");
         put(t.legacy("ZORV") / ".children" / "123.json");
         put(t.legacy("ZORV") / "sub" / ".DS_Store");
         put(t.legacy("ZORV") / "sub" / "f.txt", "f");
         fs::create_symlink("f.txt", t.legacy("ZORV") / "sub" / "link.txt");
         // A copy that followed the links would add sub/link.txt and dirlink/f.txt to the result,
         // and the expected tree holds sub/f.txt alone.
         fs::create_directory_symlink(t.legacy("ZORV") / "sub", t.legacy("ZORV") / "dirlink");
       },
       "migrated", {{"sub/f.txt", "f"}}},
      {"a leftover staging folder without its flag: removed, then a fresh copy",
       [&](IdentityMigrationTest& t) {
         put(t.staging() / "junk.txt", "old");
         put(t.legacy("ZORV") / "a.txt", "a");
       },
       "migrated", {{"a.txt", "a"}}},
      {"a leftover staging folder beside existing data: removed all the same",
       [&](IdentityMigrationTest& t) {
         put(t.staging() / "junk.txt", "old");
         put(t.current() / "notes.txt", "mine");
         put(t.legacy("ZORV") / "a.txt", "a");
       },
       "existing-data", {{"notes.txt", "mine"}}},
      {"a complete staging folder (its marker written): put in place",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / "a.txt", "a");
         put(t.staging() / "a.txt", "a");
         // The marker inside the staging folder is what says the copy was completed. Without it
         // the same folder would be thrown away, as in the junk.txt rows.
         put(t.staging() / std::string(kIdentityMarker), "2024-01-01T00:00:00+00:00 migrated\n");
       },
       "migrated", {{"a.txt", "a"}}, false},
      {"a complete staging folder beside data made meanwhile: existing data, the copy removed",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / "a.txt", "a");
         // Data in the current folder outranks even a complete staging copy: notes.txt stays alone
         // and a.txt does not arrive.
         put(t.current() / "notes.txt", "mine");
         put(t.staging() / "a.txt", "a");
         put(t.staging() / std::string(kIdentityMarker), "2024-01-01T00:00:00+00:00 migrated\n");
       },
       "existing-data", {{"notes.txt", "mine"}}},
      {"an earlier build's flagged staging folder with half its entries moved: finished",
       [&](IdentityMigrationTest& t) {
         put(t.legacy("ZORV") / "a.txt", "a");
         put(t.legacy("ZORV") / "b.txt", "b");
         // On its own this file would look like existing data, as notes.txt does in other rows.
         // The flag in the staging folder makes the start finish the move instead, and the outcome
         // is "migrated" with both files.
         put(t.current() / "a.txt", "a");
         put(t.staging() / "b.txt", "b");
         put(t.staging() / std::string(kStagingCompleteFlag), "2");
       },
       "migrated", {{"a.txt", "a"}, {"b.txt", "b"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange(*this);
    // Nonzero only in the first row, the one whose arrange step creates a lock file in the current
    // folder. Elsewhere it is 0 and the inode check below is skipped.
    const ino_t lock_inode = inode_of(current() / ".lock");
    // Legacy files from a day ago: the copies keep that time.
    for (const auto& [rel, bytes] : legacy_trees())
      if (!rel.ends_with("/")) fs::last_write_time(base() / rel, fs::file_time_type::clock::now() - std::chrono::hours(24));
    const Tree legacy_before = legacy_trees();
    // Opened before the migration and at info level, since the "copied" line checked below is
    // logged while it runs.
    test::LogCapture log(kMigrateLog, spdlog::level::info);
    // Has to come before the lock is taken: with the lock held and no marker written, the
    // migration fails, as AHeldDataRootIsLeftAlone shows.
    ASSERT_TRUE(migrate_default_data_root().has_value());
    EXPECT_EQ(legacy_trees(), legacy_before);
    EXPECT_EQ(current_files(), c.want);
    EXPECT_EQ(marker_word(current() / kIdentityMarker), c.outcome);
    EXPECT_FALSE(fs::exists(staging()));
    // An earlier start's lock file moves with the folder's other entries.
    if (lock_inode != 0) EXPECT_EQ(inode_of(current() / ".lock"), lock_inode);
    // Held to the end of this round, so the repairs and the whole second start run with the data
    // root locked.
    auto lock = fsutil::acquire_data_root_lock();
    ASSERT_TRUE(lock.has_value());
    run_startup_migration({});
    // The repairs ran on the current folder.
    EXPECT_TRUE(fs::exists(current() / migrations::kChatTimestampsMarker));
    if (c.outcome == "migrated" && c.copied_here) {
      for (const auto& [rel, bytes] : current_files()) {
        for (const std::string_view folder : kLegacyFolders) {
          const fs::path from = legacy(std::string(folder)) / rel;
          // Looks for the legacy file the copy came from: same path and same bytes, in the order
          // of kLegacyFolders. Files that were in the current folder beforehand, such as
          // .children/41.json, match none and are not compared.
          if (!fs::is_regular_file(from) || test::slurp(from) != bytes) continue;
          EXPECT_EQ(fs::last_write_time(current() / rel), fs::last_write_time(from)) << rel;
          break;
        }
      }
    }
    // The line is expected for staging folders finished from an earlier start too, not only for
    // copies made in this one.
    if (c.outcome == "migrated") {
      EXPECT_NE(log.text().find("identity migration: copied "), std::string::npos) << log.text();
      EXPECT_NE(log.text().find(" from legacy dirs into " + current().string() +
                                " (legacy copies left in place for rollback)"),
                std::string::npos)
          << log.text();
    }
    // A second start changes nothing.
    const Tree once = current_files();
    // Succeeds although the lock is held, unlike a first migration, because the outcome marker is
    // already in place.
    EXPECT_TRUE(migrate_default_data_root().has_value());
    run_startup_migration({});
    EXPECT_EQ(current_files(), once);
  }
}

// A disk error at any step of the copy or of putting it in place: the start is told, nothing of
// the copy stays (no second installation on a full disk), the current folder holds no data and
// no marker, the legacy folders are as they were; the next start copies all of it.
TEST_F(IdentityMigrationTest, ADiskErrorAnywhereLeavesNothingAndTheNextStartCopiesAll) {
  const Tree want{{"registry.json", "{\"orgs\":[1]}"},
                  {"registry.json.bak.20240101T000000000", "{\"orgs\":[]}"},
                  {"projects/p1/project.json", "{}"},
                  {"projects/p1/images/a.png", "png"},
                  {"settings.json", kZ},
                  {".secret_q", "sq"}};
  Tree legacy_before;
  // The three closures share legacy_before by reference: setup refreshes it for each round and
  // check compares against it.
  test::FaultSweep sweep;
  sweep.setup = [&] {
    reset();
    // .secret_q goes to Quillmora instead, so the sweep also covers the steps that merge a second
    // legacy folder.
    for (const auto& [rel, bytes] : want)
      if (rel != ".secret_q") test::spit(legacy("ZORV") / rel, bytes);
    test::spit(legacy("Quillmora") / ".secret_q", "sq");
    // What the start that is told leaves in the current folder before the migration.
    fs::create_directories(current());
    legacy_before = legacy_trees();
  };
  sweep.operation = [&] {
    // The operation returns nothing, so a failed start is passed on by throwing its error; check
    // receives it as an optional AppError.
    if (auto done = migrate_default_data_root(); !done) throw done.error();
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    SCOPED_TRACE("error " + std::to_string(at.error) + " at step " + std::to_string(at.step));
    EXPECT_EQ(legacy_trees(), legacy_before);
    EXPECT_FALSE(fs::exists(staging()));
    // An injected error need not fail the start. If the start reports success, the full result
    // must be there, so a swallowed error with a partial copy is caught by the other branch.
    if (failure) {
      EXPECT_FALSE(fs::exists(current() / kIdentityMarker));
      EXPECT_EQ(current_files(), Tree{});
    } else {
      EXPECT_EQ(current_files(), want);
    }
    // Runs on whatever the disturbed start left, without a new setup. After a failure it must copy
    // everything; after a success it must change nothing.
    ASSERT_TRUE(migrate_default_data_root().has_value());
    EXPECT_EQ(current_files(), want);
    EXPECT_EQ(marker_word(current() / kIdentityMarker), "migrated");
    EXPECT_EQ(legacy_trees(), legacy_before);
  };
  // The lower bound keeps the test from passing when the sweep reaches few or no steps and so
  // checks next to nothing.
  EXPECT_GT(test::run_fault_sweep(sweep), 8u);
}

// A current folder whose lock another holder keeps is never replaced.
TEST_F(IdentityMigrationTest, AHeldDataRootIsLeftAlone) {
  reset();
  test::spit(legacy("ZORV") / "a.txt", "a");
  // Taking the lock also creates the current folder with its lock file, so the migration meets a
  // folder that exists but holds no data. The lock conflicts even though the holder is this same
  // process.
  auto held = fsutil::acquire_data_root_lock();
  ASSERT_TRUE(held.has_value());
  test::LogCapture log(kMigrateLog, spdlog::level::err);
  const auto done = migrate_default_data_root();
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().message().find("is in use by another running process"), std::string::npos)
      << done.error().message();
  EXPECT_NE(log.text().find("identity migration: failed, keeping legacy layout: "), std::string::npos);
  EXPECT_FALSE(fs::exists(staging()));
  // The held lock file is in the folder but is filtered out by current_files(), so an empty tree
  // means that no legacy file arrived.
  EXPECT_EQ(current_files(), Tree{});
  EXPECT_FALSE(fs::exists(current() / kIdentityMarker));
}

// Covers two set-ups where a legacy installation is present but must not be copied. In both the
// migration reports success, not an error.
TEST_F(IdentityMigrationTest, AnIsolatedRootOrNoDataFolderMigratesNothing) {
  reset();
  test::spit(legacy("ZORV") / "a.txt", "a");
  {
    const fs::path elsewhere = root() / "elsewhere";
    // Replaces the fixture's unset variable for this block only. The repairs then work on the
    // override, while no identity marker is written there and the current folder is not even
    // created.
    test::ScopedVar r("ZORV_DATA_ROOT", elsewhere.string());
    EXPECT_TRUE(migrate_default_data_root().has_value());
    run_startup_migration({});
    EXPECT_TRUE(fs::exists(elsewhere / migrations::kChatTimestampsMarker));
    EXPECT_FALSE(fs::exists(elsewhere / kIdentityMarker));
    EXPECT_FALSE(fs::exists(current()));
  }
  {
    test::ScopedVar h("HOME", std::nullopt);
    test::ScopedVar x("XDG_DATA_HOME", std::nullopt);
    const fs::path canonical = fsutil::canonical_data_root();
    // With both variables unset the canonical root is not a folder this test prepared, so the
    // marker's earlier state is recorded and compared instead of being assumed absent.
    const bool had_marker = fs::exists(canonical / migrations::kChatTimestampsMarker);
    EXPECT_TRUE(migrate_default_data_root().has_value());
    run_startup_migration({});
    EXPECT_EQ(fs::exists(canonical / migrations::kChatTimestampsMarker), had_marker);
    EXPECT_FALSE(fs::exists(current()));
  }
}

TEST_F(IdentityMigrationTest, AnInterruptedMigrationIsFinishedOrStartedAfreshByTheNextStart) {
  // ignored.txt from Quillmora is missing here on purpose: beside ZORV, that folder contributes
  // only its secret file.
  const Tree want{{"settings.json", kZ}, {"sub/inner.txt", "i"}, {".secret_a", "sa"}, {"top.txt", "t"}};
  test::CrashSweep sweep;
  Tree legacy_before;
  sweep.setup = [&] {
    reset();
    // The lock file of the start that is cut short.
    test::spit(current() / ".lock", "");
    test::spit(legacy("ZORV") / "settings.json", kZ);
    test::spit(legacy("ZORV") / "sub" / "inner.txt", "i");
    test::spit(legacy("ZORV") / "top.txt", "t");
    test::spit(legacy("Quillmora") / ".secret_a", "sa");
    test::spit(legacy("Quillmora") / "ignored.txt", "no");
    legacy_before = legacy_trees();
  };
  sweep.operation = [&] {
    if (auto done = migrate_default_data_root(); !done) throw done.error();
  };
  // Looks at the state the interrupted start left before running the next one. The order matters,
  // since the next start would hide a partial copy.
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    EXPECT_EQ(legacy_trees(), legacy_before);
    // No start sees part of the copy: the current folder holds all of it or nothing.
    const Tree seen = current_files();
    if (!seen.empty()) EXPECT_EQ(seen, want);
    EXPECT_TRUE(migrate_default_data_root().has_value());
  };
  // Judges the state after the recovering start, so whichever step was cut short, the end result
  // has to be the same.
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    // Write temporaries of a killed marker write go with the start-up sweep of the data root.
    (void)fsutil::remove_stale_write_temporaries(current());
    EXPECT_EQ(legacy_trees(), legacy_before);
    EXPECT_EQ(current_files(), want);
    EXPECT_EQ(marker_word(current() / kIdentityMarker), "migrated");
    EXPECT_FALSE(fs::exists(staging()));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
  // The same closures run again with I/O and disk-full errors combined with the stop, so recovery
  // must also cope with what a failing start leaves half undone.
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 1, {EIO, ENOSPC}), 8u);
}

// adopt_existing_account_owner() takes no path, while the checks read root() directly, so these
// tests rely on the base class making root() the data root.
class OwnerAdoptionTest : public test::TempRootTest {};

TEST_F(OwnerAdoptionTest, TheStoredSessionsUserBecomesTheOwnerWhenNoneIsRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;    // recorded before
    std::optional<std::string> session;  // the stored secret
    std::optional<std::string> want;
    bool logged;
  };
  // Only a string user_id with something other than blanks is adopted, and it is trimmed: " u-1 "
  // becomes "u-1". The number 42 is not turned into text, and the \t in the raw string reaches the
  // parser as a JSON escape for a tab.
  const Case cases[] = {
      {"an owner is kept", "u-old", R"({"user_id":"u-new"})", "u-old", false},
      {"no user_id", std::nullopt, R"({"token":"t"})", std::nullopt, false},
      {"a number", std::nullopt, R"({"user_id":42})", std::nullopt, false},
      {"blanks", std::nullopt, R"({"user_id":"  \t "})", std::nullopt, false},
      {"not JSON", std::nullopt, "user_id=u-1", std::nullopt, false},
      {"no session", std::nullopt, std::nullopt, std::nullopt, false},
      {"a good session", std::nullopt, R"({"user_id":" u-1 ","token":"t"})", "u-1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the owner and the session secret of the previous row; otherwise a recorded owner
    // would block adoption in the rows after it.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.owner) ASSERT_TRUE(identity::set_local_account_owner(*c.owner));
    if (c.session)
      ASSERT_TRUE(account::set_secret_ns_in(root(), "workspace", account::kSessionAccount, *c.session));
    // Opened after the owner and the secret are stored, so that set-up cannot add lines to a log
    // that most rows expect to be empty.
    test::LogCapture log(kMigrateLog, spdlog::level::info);
    adopt_existing_account_owner();
    EXPECT_EQ(identity::local_account_owner_in(root()), c.want);
    EXPECT_EQ(log.text().find("account isolation: adopted existing session as local data owner") != std::string::npos,
              c.logged)
        << log.text();
    // Unusable sessions are passed over silently: not only is the adoption line missing, nothing
    // at all is captured at info level.
    if (!c.logged) EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
}  // namespace zorv::migrate
