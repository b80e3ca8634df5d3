// The account archive transaction (begin, commit, rollback, drop, pruning, the report and the
// journal's JSON forms) and the start-up recovery of pending account archives.
#include "store/account_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "store/account_archive_test_util.hpp"
#include "store/failpoint.hpp"
#include "support/temp_root.hpp"

namespace zorv::fsutil {
namespace {

using test::mode_of;
using test::names_in;
using test::slurp;
using test::spit;
using test::subtree;
using test::Tree;
using test::tree_of;

// The owner passed by most tests joined to the instant that clock_ holds still:
// 2024-05-06T07:08:09Z becomes 20240506T070809Z. The fixture's archive(), cache_archive(),
// marker() and snapshot() are built on this name, so the clock and the constant have to change
// together.
constexpr std::string_view kArchiveName = "old-user-20240506T070809Z";

::testing::AssertionResult Ok(const Status& status) {
  // Status converts to bool, so a bare EXPECT_TRUE would print only "false". Wrapping it here puts
  // the error's own message into the test output.
  if (status) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << status.error().message();
}

// Collects the warnings and errors of the archive's log target while it lives.
class LogCapture {
 public:
  // level_ is read from logger_ in the initialiser list, so logger_ has to be declared first and
  // the old level is taken before set_level changes it. The ring holds 64 lines and drops the
  // oldest beyond that, which limits how much a test can log before it calls contains().
  LogCapture()
      : logger_(log::logger("zorv_lib::fsutil")),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
        level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::warn);
  }
  // The logger is shared with the rest of the process, so the sink and the level must both be put
  // back. pop_back removes whatever sink is last, so captures have to end in the reverse order of
  // their creation, and nothing else may add a sink to this logger while one lives.
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(level_);
  }
  bool contains(std::string_view text) const {
    // The sink returns whole formatted lines with time and level in front, so the text is looked
    // for as a substring instead of being compared.
    for (const auto& line : sink_->last_formatted())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// Both roots share one temporary folder: the data root is root() itself and the cache root lies
// inside it as .cache-root. The two tree helpers leave out the archive folders, and data_tree()
// also leaves out the cache root, so a before-and-after comparison sees only the live account
// data.
class AccountArchiveTest : public test::TempRootTest {
 protected:
  fs::path data() const { return root(); }
  fs::path cache() const { return root() / ".cache-root"; }
  fs::path archive() const { return data() / ".archive" / kArchiveName; }
  fs::path cache_archive() const { return cache() / ".archive" / kArchiveName; }
  fs::path marker() const { return archive() / ".pending-account-transition"; }
  fs::path snapshot() const { return archive() / ".pending-account-state"; }
  Tree data_tree() const { return tree_of(data(), {".archive", ".cache-root"}); }
  Tree cache_tree() const { return tree_of(cache(), {".archive"}); }

  // Takes the tree by value and erases from that copy, so a test can keep its full "before" tree
  // and still derive what should stay behind once the stores named in tops have moved.
  static Tree without(Tree tree, const std::vector<std::string>& tops) {
    for (const auto& [path, what] : subtree(tree, tops)) tree.erase(path);
    return tree;
  }

  // Holds the time still for the whole test. Archive names have a resolution of one second, so
  // with a running clock the expected names would depend on when the test ran.
  test::FakeClockScope clock_{test::utc("2024-05-06T07:08:09Z")};
};

// ---------------------------------------------------------------------------------------------
// Begin and commit

TEST_F(AccountArchiveTest, BeginMovesTheStoresAndSnapshotsTheSensitiveStateThenCommitKeepsTheArchive) {
  test::seed_scene(data(), cache());
  // Both expectations are computed before begin: what moves is subtree(before, scene_moved()) and
  // what stays is rest. Together they cover the whole tree, so an entry that is lost or moved by
  // mistake fails one of the comparisons below.
  const Tree before = data_tree();
  const Tree rest = without(before, test::scene_moved());

  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->report().moved, test::scene_moved());
  EXPECT_EQ(tx->report().archive_dir, archive().string());
  EXPECT_TRUE(tx->report().moved_media_cache);
  // By the time begin returns, the journal already says "prepared". That phase lets a later
  // recovery restore from the snapshot, and the three flags record which sensitive entries
  // existed, so that an entry missing from the snapshot can be told from one that was never there.
  EXPECT_EQ(slurp(marker()),
            R"({"version":1,"phase":"prepared","cache_archive":"old-user-20240506T070809Z",)"
            R"("settings_existed":true,"secrets_existed":true,"owner_existed":true})");
  // The cache side holds just a plain word and no journal. The cache_archive value in the data
  // side's journal is what ties the two folders together.
  EXPECT_EQ(slurp(cache_archive() / ".pending-account-transition"), "pending");

  // The stores moved whole; everything else, the sensitive state among it, stayed.
  EXPECT_EQ(tree_of(archive(), {".pending-account-transition", ".pending-account-state"}),
            subtree(before, test::scene_moved()));
  EXPECT_EQ(data_tree(), rest);
  EXPECT_EQ(tree_of(cache_archive(), {".pending-account-transition"}),
            (Tree{{"media-cache", "dir"}, {"media-cache/k", "dir"},
                  {"media-cache/k/img.png", "file png bytes"}}));
  EXPECT_FALSE(fs::exists(cache() / "media-cache"));

  // The snapshot is an exact copy, readable by the owner only.
  EXPECT_EQ(tree_of(snapshot()), subtree(before, {"settings.json", ".secrets", ".account-owner"}));
  // The empty string stands for the snapshot folder itself, since joining it to the path names the
  // same folder. Nested folders are checked too, because each one is created separately and needs
  // its own mode.
  for (const char* dir : {"", ".secrets", ".secrets/ns"})
    EXPECT_EQ(mode_of(snapshot() / dir), 0700u) << dir;
  for (const char* file : {"settings.json", ".account-owner", ".secrets/openrouter",
                           ".secrets/ns/workspace"})
    EXPECT_EQ(mode_of(snapshot() / file), 0600u) << file;
  EXPECT_EQ(mode_of(data() / ".archive"), 0700u);
  EXPECT_EQ(mode_of(cache() / ".archive"), 0700u);

  // Plays the caller's part between begin and commit: the new account's sensitive state is written
  // while the old one exists only in the snapshot. After the commit, .account-owner must still
  // read "new-user".
  test::change_account(data());
  auto report = std::move(*tx).commit();
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(to_compact_json(*report),
            R"({"archive_dir":")" + archive().string() +
                R"(","moved":["activity","feedback.jsonl","model-calls.jsonl.bak.20240101T000000000",)"
                R"("notifications.json","p1","projects","registry.json",)"
                R"("registry.json.bak.20240101T000000000"],"moved_media_cache":true})");
  // A complete archive: the stores, no marker, no snapshot.
  EXPECT_EQ(tree_of(archive()), subtree(before, test::scene_moved()));
  EXPECT_EQ(names_in(cache_archive()), std::vector<std::string>{"media-cache"});
  EXPECT_EQ(slurp(data() / ".account-owner"), "new-user");
  // With the marker gone the archive counts as complete, so a recovery at the next start must
  // leave it alone. Were the marker still there, the recovery would treat the folder as unfinished
  // work.
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(tree_of(archive()), subtree(before, test::scene_moved()));
}

// The research outbox's queue, its quarantine copies and its rejected log with a rotated backup
// all leave the data root with the account, each moved once.
TEST_F(AccountArchiveTest, EveryResearchOutboxFileMovesWithTheAccount) {
  // Kept in sorted order, because the list is compared directly with the report. Each file also
  // holds its own name as content, so two files swapped during the move would show up when they
  // are read back.
  const std::vector<std::string> files = {
      "brelm_outbox.corrupt.20240101T000000.000Z.0b6c1a4e-3f4b-4c2d-9a1e-5f6a7b8c9d0e.jsonl",
      "brelm_outbox.corrupt.20240102T000000.000Z.1c7d2b5f-4a5c-4d3e-8b2f-6a7b8c9d0e1f.jsonl",
      "brelm_outbox.jsonl",
      "brelm_outbox_rejected.jsonl",
      "brelm_outbox_rejected.jsonl.bak.20240101T000000000-0000000000000000",
  };
  for (const auto& name : files) spit(data() / name, name);
  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  // Comparing whole lists also catches a file reported twice, for example a rotated backup that
  // matches both its own pattern and that of the log it came from.
  EXPECT_EQ(tx->report().moved, files);
  const auto committed = std::move(*tx).commit();
  ASSERT_TRUE(committed) << committed.error().message();
  for (const auto& name : files) {
    EXPECT_FALSE(fs::exists(data() / name)) << name;
    EXPECT_EQ(slurp(archive() / name), name);
  }
}

// The four ways a begun transaction can end without a successful commit. The two failing commits
// differ in what the disk says afterwards: with CommitWriteFails the journal still reads
// "prepared", with CommitFlushFails it already reads "committed".
enum class Undo { Rollback, Drop, CommitWriteFails, CommitFlushFails };

struct UndoCase {
  const char* name;
  Undo how;
};

class AccountArchiveUndoTest : public AccountArchiveTest,
                               public ::testing::WithParamInterface<UndoCase> {};

// Every way a transaction ends unfinished puts the previous account's data back exactly.
TEST_P(AccountArchiveUndoTest, PutsEveryEntryAndTheSensitiveStateBack) {
  test::seed_scene(data(), cache());
  const Tree data_before = data_tree();
  const Tree cache_before = cache_tree();
  {
    // The block exists for the Drop case: tx goes out of scope at its closing brace, and the
    // destructor has to do the rollback before the trees are compared below.
    auto tx = begin_account_archive("old-user");
    ASSERT_TRUE(tx) << tx.error().message();
    test::change_account(data());
    switch (GetParam().how) {
      case Undo::Rollback:
        EXPECT_TRUE(Ok(std::move(*tx).rollback()));
        break;
      case Undo::Drop:
        // Nothing is called here on purpose. The undo comes from the destructor alone.
        break;
      case Undo::CommitWriteFails:
      case Undo::CommitFlushFails: {
        // The journal's write_atomic: create, write, flush, rename, folder flush. A failed
        // folder flush leaves "committed" in place although the commit reports failure.
        failpoint::reset_steps();
        // Counting starts after begin, so the steps begin took do not matter. Step 1 is the
        // create, which fails before anything is written; step 5 is the folder flush, which comes
        // after write (2), flush (3) and rename (4), when the new journal is already in place.
        failpoint::arm_error_at_step(GetParam().how == Undo::CommitWriteFails ? 1 : 5, ENOSPC);
        auto report = std::move(*tx).commit();
        // Disarmed before the checks and before tx is destroyed, so that the armed error cannot
        // hit a later step of the test itself.
        failpoint::disarm();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().io_kind(), IoKind::StorageFull);
        // A failed commit uses the transaction up as well: the caller cannot try it again and does
        // not have to roll it back.
        EXPECT_TRUE(tx->finished());
        break;
      }
    }
  }
  EXPECT_EQ(data_tree(), data_before);
  EXPECT_EQ(cache_tree(), cache_before);
  EXPECT_EQ(mode_of(data() / ".secrets" / "openrouter"), 0600u);
  // Undoing also removes the .archive folders that begin created in both roots, so a failed change
  // leaves no empty archive that a later prune would count as one of the kept ones.
  EXPECT_FALSE(fs::exists(data() / ".archive"));
  EXPECT_FALSE(fs::exists(cache() / ".archive"));
  // Matters most for commit_flush_fails, where "committed" had reached the disk. A recovery run
  // after the undo must find nothing to act on and must not change the restored data.
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(data_tree(), data_before);
}

// The name field becomes the suffix of the test's name, so it has to be unique within the suite
// and may contain only letters, digits and underscores. The other suites in this file follow the
// same rule.
INSTANTIATE_TEST_SUITE_P(Ends, AccountArchiveUndoTest,
                         ::testing::Values(UndoCase{"rollback", Undo::Rollback},
                                           UndoCase{"drop", Undo::Drop},
                                           UndoCase{"commit_write_fails", Undo::CommitWriteFails},
                                           UndoCase{"commit_flush_fails", Undo::CommitFlushFails}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountArchiveTest, FolderNamesComeFromTheOwnerAndAreUniqueWithinOneSecond) {
  // The order of the cases matters. All three begin within the same frozen second, so the second
  // "old-user" meets the folder left by the first and gets " (2)", while "unknown" collides with
  // nothing.
  for (const auto& [owner, expected] :
       std::vector<std::pair<std::optional<std::string_view>, std::string>>{
           {std::nullopt, "unknown-20240506T070809Z"},
           {"old-user", "old-user-20240506T070809Z"},
           {"old-user", "old-user-20240506T070809Z (2)"}}) {
    auto tx = begin_account_archive(owner);
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_EQ(tx->archive_dir(), data() / ".archive" / expected);
    // Each archive is committed so that its folder stays. A dropped transaction would remove it,
    // and the third case would then get the plain name again.
    ASSERT_TRUE(std::move(*tx).commit());
    EXPECT_TRUE(fs::is_directory(data() / ".archive" / expected));
  }
}

// one_root makes the data root serve as the cache root too. cache_archive is the value expected in
// the journal, and archive_after_commit is what the data side's archive folder should hold at the
// end.
struct EmptyRootCase {
  const char* name;
  bool one_root;
  bool media_cache;
  std::optional<std::string> cache_archive;
  std::vector<std::string> archive_after_commit;
};

class AccountArchiveEmptyRootTest : public AccountArchiveTest,
                                    public ::testing::WithParamInterface<EmptyRootCase> {};

// Nothing of the three lists exists: the report has no folder and nothing moved, and the
// archive folder remains as an empty complete archive (holding the media cache when the cache
// root is the data root).
TEST_P(AccountArchiveEmptyRootTest, ReportsNothingMovedAndKeepsAnArchiveFolder) {
  const auto& c = GetParam();
  const fs::path cache_root = c.one_root ? data() : cache();
  if (c.media_cache) spit(cache_root / "media-cache" / "a.png", "png");
  spit(data() / "keep.txt", "x");
  // The roots are passed explicitly, since the one_root case needs the same folder for both, which
  // the fixture's default layout does not give.
  auto tx = begin_account_archive_in_with(data(), cache_root, "old-user", relocate_account_path);
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(tx->journal().cache_archive, c.cache_archive);
  EXPECT_FALSE(tx->journal().settings_existed);
  auto report = std::move(*tx).commit();
  ASSERT_TRUE(report) << report.error().message();
  // archive_dir follows the list of moved stores and not the media cache. Even when the media
  // cache did move, an empty list gives null, so a caller cannot read null as "no folder was
  // made".
  EXPECT_EQ(to_compact_json(*report), std::string(R"({"archive_dir":null,"moved":[],"moved_media_cache":)") +
                                          (c.media_cache ? "true" : "false") + "}");
  EXPECT_EQ(names_in(archive()), c.archive_after_commit);
  EXPECT_EQ(data_tree(), (Tree{{"keep.txt", "file x"}}));
}

// With separate roots the media cache goes to the cache side's archive, whose name the journal
// records, and the data side's folder stays empty. With one root both would be the same folder, so
// cache_archive stays empty and media-cache lands beside the stores.
INSTANTIATE_TEST_SUITE_P(
    Roots, AccountArchiveEmptyRootTest,
    ::testing::Values(EmptyRootCase{"nothing", false, false, std::nullopt, {}},
                      EmptyRootCase{"only_media_cache", false, true, std::string(kArchiveName), {}},
                      EmptyRootCase{"one_root_media_cache", true, true, std::nullopt, {"media-cache"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Registry ids become folder names: only a safe name that can be a project folder moves.
TEST_F(AccountArchiveTest, LegacyProjectIdsNeverNameAnythingButAProjectFolder) {
  // The ids cover separate reasons for refusal: "../x" and "a/b" are not single folder names, 7 is
  // not a string, and the others, apart from "p1" and "notes", collide with names the data root
  // uses for something else. Most of those names exist on disk below, so a wrong move would be
  // noticed.
  spit(data() / "registry.json",
       R"({"projects":[{"id":"p1"},{"id":"../x"},{"id":"a/b"},{"id":".secrets"},{"id":".archive"},)"
       R"({"id":"settings.json"},{"id":"settings.json.bak.1"},{"id":"trash"},{"id":"scopes"},)"
       R"({"id":".lock"},{"id":"notes"},{"id":"projects"},{"id":7}]})");
  spit(data() / "p1" / "project.json", "{}");
  spit(data() / "notes", "a file, not a project");
  spit(data() / "projects" / "x.json", "{}");
  spit(data() / "settings.json", "{}");
  spit(data() / "settings.json.bak.1", "{}");
  spit(data() / "trash" / "t", "t");
  spit(data() / "scopes" / "s", "s");
  spit(data() / ".secrets" / "k", "k");
  LogCapture log;
  // The result keeps the registry's order, not the alphabet's: "p1" comes before "notes". "notes"
  // passes here because only its name is judged; that it is a file is found out later, by begin.
  EXPECT_EQ(legacy_project_dirs(data()), (std::vector<std::string>{"p1", "notes"}));
  // The quotes are part of the searched text. Without the closing one, settings.json would also be
  // found in the line about settings.json.bak.1, and a missing warning would go unnoticed.
  for (const char* id : {"\".secrets\"", "\".archive\"", "\"settings.json\"",
                         "\"settings.json.bak.1\"", "\"trash\"", "\"scopes\"", "\".lock\"",
                         "\"projects\""})
    EXPECT_TRUE(log.contains(id)) << id;

  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_TRUE(log.contains("\"notes\" names something other than a folder"));
  // "projects" was refused as a legacy id but still moves, because it is one of the fixed stores.
  // The refusal only keeps a registry entry from naming it.
  EXPECT_EQ(tx->report().moved, (std::vector<std::string>{"p1", "projects", "registry.json"}));
  for (const char* kept : {"notes", "settings.json", "settings.json.bak.1", "trash", "scopes", ".secrets"})
    EXPECT_TRUE(fs::exists(data() / kept)) << kept;
  ASSERT_TRUE(std::move(*tx).commit());
}

TEST_F(AccountArchiveTest, RegistryThatIsNotAProjectListAddsNoLegacyFolders) {
  // In order: no JSON at all, "projects" as an object, a list at the top level, and a valid
  // document with text after it. The last one holds a proper id "p1" and still adds nothing, so a
  // damaged registry is ignored as a whole and not read up to the damage.
  for (const char* registry : {"not json", R"({"projects":{"id":"p1"}})", R"([{"id":"p1"}])",
                               R"({"projects":[{"id":"p1"}]} trailing)"}) {
    spit(data() / "registry.json", registry);
    EXPECT_TRUE(legacy_project_dirs(data()).empty()) << registry;
  }
}

TEST_F(AccountArchiveTest, RollbackRemovesASettingsDocumentTheCallerCreated) {
  spit(data() / "projects" / "x.json", "{}");
  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  // No settings document existed at begin, so the snapshot has no copy of one. This flag is what
  // tells the rollback to delete the file written next instead of leaving the new account's
  // settings with the old account's stores.
  EXPECT_FALSE(tx->journal().settings_existed);
  spit(data() / "settings.json", R"({"user_id":"new-user"})");
  EXPECT_TRUE(Ok(std::move(*tx).rollback()));
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(slurp(data() / "projects" / "x.json"), "{}");
}

TEST_F(AccountArchiveTest, RollbackNeverOverwritesAStoreCreatedAfterBegin) {
  spit(data() / "projects" / "old.json", "old");
  spit(data() / "clients" / "c.json", "c");
  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  // Puts a new "projects" folder where the archived one would have to return. "clients" stays
  // free, so the test can tell whether one blocked store keeps the others from going back.
  spit(data() / "projects" / "new.json", "new");
  const auto rolled_back = std::move(*tx).rollback();
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error().message(),
            "account archive rollback was incomplete: refusing to overwrite restored account path " +
                (data() / "projects").string());
  // The two folders are not merged: the new one keeps only new.json and the archived one only
  // old.json. Merging would mix the data of two accounts, and replacing would lose one of them.
  EXPECT_EQ(names_in(data() / "projects"), std::vector<std::string>{"new.json"});
  EXPECT_EQ(names_in(archive() / "projects"), std::vector<std::string>{"old.json"});
  EXPECT_EQ(slurp(data() / "clients" / "c.json"), "c");
  // The archive keeps what could not go back; nothing is left pending.
  EXPECT_EQ(names_in(archive()), std::vector<std::string>{"projects"});
}

struct SymlinkCase {
  const char* name;
  const char* link;    // relative to the data root
  bool target_is_dir;  // the link points at a folder outside the data root
};

class AccountArchiveSymlinkTest : public AccountArchiveTest,
                                  public ::testing::WithParamInterface<SymlinkCase> {};

// A link in the sensitive state could make the snapshot (and a restore) read or write outside
// the data root: the change is refused and undone.
TEST_P(AccountArchiveSymlinkTest, RefusesToSnapshotLinkedStateAndPutsEverythingBack) {
  test::TempRoot outside_root;
  const fs::path outside = outside_root.path() / "elsewhere";
  spit(outside / "secret.txt", "outside");
  test::seed_scene(data(), cache());
  const fs::path link = data() / GetParam().link;
  // The scene has already created a real file or folder at this path, and create_symlink fails on
  // an existing name. For .secrets this removes the whole folder with its contents.
  fs::remove_all(link);
  fs::create_symlink(GetParam().target_is_dir ? outside : outside / "secret.txt", link);
  // Taken once the link is in place, so the link counts as part of the state that must come back
  // unchanged.
  const Tree before = data_tree();

  // Explicit roots: the second TempRoot took over ZORV_DATA_ROOT.
  auto tx = begin_account_archive_in_with(data(), cache(), "old-user", relocate_account_path);
  ASSERT_FALSE(tx);
  // The message names the link itself, also when it lies deeper, as with .secrets/ns, so the user
  // learns which entry to replace.
  EXPECT_EQ(tx.error().message(), "refusing to snapshot symlinked account state " + link.string());
  EXPECT_EQ(data_tree(), before);
  EXPECT_EQ(names_in(cache() / "media-cache"), std::vector<std::string>{"k"});
  EXPECT_FALSE(fs::exists(data() / ".archive"));
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"secret.txt"});
}

// The last two cases put the link below an ordinary .secrets folder. Checking only the three
// top-level entries would pass them, so the check has to be made for each entry the copy visits.
INSTANTIATE_TEST_SUITE_P(
    Links, AccountArchiveSymlinkTest,
    ::testing::Values(SymlinkCase{"owner_file", ".account-owner", false},
                      SymlinkCase{"settings", "settings.json", false},
                      SymlinkCase{"secrets_folder", ".secrets", true},
                      SymlinkCase{"file_inside_secrets", ".secrets/openrouter", false},
                      SymlinkCase{"folder_inside_secrets", ".secrets/ns", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountArchiveTest, FailedRelocationIsUndoneAndAnIncompleteUndoIsReportedWithIt) {
  test::seed_scene(data(), cache());
  const Tree before = data_tree();
  int calls = 0;
  // The third move fails; the first case is a plain failure, the second one where a store
  // reappeared meanwhile, so the undo cannot finish either.
  for (bool reappear : {false, true}) {
    calls = 0;
    auto tx = begin_account_archive_in_with(
        data(), cache(), "old-user", [&](const fs::path& from, const fs::path& to) -> Status {
          if (++calls == 3) {
            // "activity" is among the stores moved by the first two calls, so its old place is
            // empty by now. Creating a file there blocks its return when the undo runs.
            if (reappear) spit(data() / "activity" / "new.jsonl", "{}\n");
            return std::unexpected(AppError::from_errno(EXDEV));
          }
          return relocate_account_path(from, to);
        });
    ASSERT_FALSE(tx);
    if (!reappear) {
      // When the undo succeeds the caller gets the original error unchanged, kind and message
      // alike. Only when the undo fails too are both messages joined, as the else branch checks,
      // since the user then has to know that data still lies in the archive.
      EXPECT_EQ(tx.error().io_kind(), IoKind::Other);
      EXPECT_EQ(tx.error().message(), AppError::from_errno(EXDEV).message());
      EXPECT_EQ(data_tree(), before);
      EXPECT_FALSE(fs::exists(data() / ".archive"));
    } else {
      EXPECT_EQ(tx.error().message(),
                "account archive failed (" + AppError::from_errno(EXDEV).message() +
                    "); rollback failed (account archive rollback was incomplete: refusing to "
                    "overwrite restored account path " +
                    (data() / "activity").string() + ")");
      EXPECT_EQ(names_in(data() / "activity"), std::vector<std::string>{"new.jsonl"});
      EXPECT_EQ(names_in(archive() / "activity"), std::vector<std::string>{"org-1"});
    }
  }
}

TEST_F(AccountArchiveTest, CommitPrunesToTheThreeNewestCompleteArchivesAndKeepsPendingOnes) {
  // A day in the past keeps all prepared folders older than the archive made below, whose folder
  // gets the real current time; the frozen clock affects names, not file times.
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 1; i <= 5; ++i) {
    const fs::path old = data() / ".archive" / ("old-" + std::to_string(i));
    spit(old / "projects" / "p", "p");
    // Set after the contents are written, because adding an entry to a folder updates that
    // folder's modification time and would undo the chosen value.
    fs::last_write_time(old, t0 + std::chrono::minutes(i));
  }
  const fs::path pending = data() / ".archive" / "pending-0";
  spit(pending / ".pending-account-transition", "{}");
  // Gives the pending folder the oldest time of all, so pruning by age alone would delete it
  // first. It has to survive because it still holds stores that were not finished.
  fs::last_write_time(pending, t0);
  spit(data() / "projects" / "p", "p");

  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(std::move(*tx).commit());
  // Six complete archives exist after the commit: the new one and old-1 to old-5. The newest three
  // are the new one, old-5 and old-4. pending-0 is kept in addition and takes none of the three
  // places.
  EXPECT_EQ(names_in(data() / ".archive"),
            (std::vector<std::string>{"old-4", "old-5", std::string(kArchiveName), "pending-0"}));
}

TEST_F(AccountArchiveTest, PruneOrdersEqualTimesByGreaterPathFirst) {
  // With equal times the age decides nothing, so the path breaks the tie and the result does not
  // depend on the order in which the folder is listed. Of a, b, c and d the three greatest stay
  // and "a" goes.
  const auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* n : {"a", "b", "c", "d"}) {
    fs::create_directories(data() / ".archive" / n);
    fs::last_write_time(data() / ".archive" / n, t);
  }
  // A plain file among the archives is neither counted nor removed. If it were counted, being the
  // newest entry, only two of the four folders would be left.
  spit(data() / ".archive" / "stray-file", "x");
  prune_archives(data());
  EXPECT_EQ(names_in(data() / ".archive"), (std::vector<std::string>{"b", "c", "d", "stray-file"}));
}

// A snapshot folder that cannot be emptied keeps the archive pending as "committed"; the next
// start finishes it.
TEST_F(AccountArchiveTest, CommitThatCannotRemoveTheSnapshotLeavesItForTheRecovery) {
  test::seed_scene(data(), cache());
  auto tx = begin_account_archive("old-user");
  ASSERT_TRUE(tx) << tx.error().message();
  test::change_account(data());
  // Commit removes the snapshot's known entries and then the folder, which must be empty by then.
  // One extra file makes that last step fail.
  spit(snapshot() / "unexpected", "x");
  const Tree data_after_change = data_tree();
  LogCapture log;
  auto report = std::move(*tx).commit();
  // The commit still reports success, because the journal already says "committed" and the new
  // account is in force. A leftover snapshot is only cleaning up and must not undo the change.
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(log.contains("account archive remains pending because sensitive rollback state "
                           "could not be removed at " + snapshot().string()));
  // The old account's settings, secrets and owner are gone from the snapshot although the folder
  // itself stays, so the failure leaves no sensitive copies behind.
  EXPECT_EQ(names_in(snapshot()), std::vector<std::string>{"unexpected"});
  EXPECT_EQ(nlohmann::json::parse(slurp(marker()))["phase"], "committed");
  EXPECT_FALSE(fs::exists(cache_archive() / ".pending-account-transition"));

  // Because the phase is "committed", the recovery clears the snapshot folder, the extra file
  // included, instead of restoring from it. Had the journal stayed at "prepared", it would have
  // put the old account's state back over the new one.
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(names_in(archive()), (std::vector<std::string>{
                                     "activity", "feedback.jsonl",
                                     "model-calls.jsonl.bak.20240101T000000000",
                                     "notifications.json", "p1", "projects", "registry.json",
                                     "registry.json.bak.20240101T000000000"}));
  EXPECT_EQ(data_tree(), data_after_change);
  EXPECT_EQ(names_in(cache_archive()), std::vector<std::string>{"media-cache"});
}

// ---------------------------------------------------------------------------------------------
// JSON forms

TEST(AccountArchiveJournalTest, WritesTheCompactFormAndReadsItBack) {
  AccountArchiveJournal j;
  j.phase = AccountArchivePhase::Committed;
  j.cache_archive = "u-20240506T070809Z (2)";
  j.secrets_existed = true;
  auto text = account_archive_journal_to_json(j);
  ASSERT_TRUE(text);
  // The raw strings need the delimiter j because the text contains a closing bracket followed by a
  // quote, in "(2)", which would end a plain raw string early.
  EXPECT_EQ(*text,
            R"j({"version":1,"phase":"committed","cache_archive":"u-20240506T070809Z (2)",)j"
            R"j("settings_existed":false,"secrets_existed":true,"owner_existed":false})j");
  EXPECT_EQ(parse_account_archive_journal(*text), j);
  // A lone 0xFF byte is not valid UTF-8, so it cannot be written as a JSON string. The writer has
  // to return an error of kind "json" and not let an exception out.
  j.cache_archive = std::string("\xff");
  EXPECT_EQ(account_archive_journal_to_json(j).error().kind(), std::string("json"));
}

struct JournalCase {
  const char* text;
  const char* error;  // nullptr: reads; else a part of the reader's message
};

TEST(AccountArchiveJournalTest, ReaderRefusesWhatTheFormatDoesNotAllow) {
  // The texts below break off after a comma. The loop adds these three flags and the closing
  // brace, so each case shows only the part it is about.
  const std::string tail = R"("settings_existed":true,"secrets_existed":false,"owner_existed":true)";
  // Repeated members are refused only when the format knows them; unknown ones may repeat at any
  // depth. The version must be an integer from 0 to 255, so 256, -1 and 1.0 fail, but 2 reads
  // well: turning down an unsupported version is left to the recovery.
  const std::vector<JournalCase> cases = {
      {R"({"version":1,"phase":"prepared",)", nullptr},  // no cache_archive: none
      {R"({"version":2,"phase":"archiving","cache_archive":null,)", nullptr},
      {R"({"extra":{"x":[1,{"y":2,"y":3}]},"version":1,"phase":"prepared",)", nullptr},
      {R"({"extra":1,"extra":2,"version":1,"phase":"prepared",)", nullptr},  // not a member
      {R"({"version":1,"phase":"prepared","phase":"committed",)", "duplicate field `phase`"},
      {R"({"version":1,"version":1,"phase":"prepared",)", "duplicate field `version`"},
      {R"({"version":1,"phase":"finished",)", "unknown variant `finished`"},
      {R"({"version":1,"phase":"Prepared",)", "unknown variant `Prepared`"},
      {R"({"version":"1","phase":"prepared",)", "invalid type: string \"1\", expected u8"},
      {R"({"version":1.0,"phase":"prepared",)", "invalid type: floating point"},
      {R"({"version":256,"phase":"prepared",)", "invalid value: integer `256`, expected u8"},
      {R"({"version":-1,"phase":"prepared",)", "invalid value: integer `-1`"},
      {R"({"version":1,"phase":1,)", "expected value"},
      {R"({"version":1,"phase":"prepared","cache_archive":5,)", "invalid type: integer `5`, expected a string"},
      {R"({"version":1,"phase":"prepared","cache_archive":["a"],)", "invalid type: sequence"},
      {R"({"version":1,"phase":null,)", "expected value"},
      {R"({"phase":"prepared",)", "missing field `version`"},
      {R"({"version":1,)", "missing field `phase`"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(c.text) + tail + "}";
    auto parsed = parse_account_archive_journal(text);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails. That matters here, since
      // error() may not be called on a result that holds a value.
      EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << text << ": " << parsed.error();
    }
  }
  // These stand alone because they must not get the tail: they lack members, have a trailing
  // comma, use text for a flag, or carry a second document after a complete one. "pending" is the
  // text of the cache side's marker, which must not pass for a journal.
  for (const char* text : {"", "pending", "[]", "1", R"({"version":1})", "{\"version\":1,}",
                           R"({"version":1,"phase":"prepared","settings_existed":"true",)"
                           R"("secrets_existed":false,"owner_existed":true})",
                           R"({"version":1,"phase":"prepared","settings_existed":true,)"
                           R"("secrets_existed":false,"owner_existed":true} {})"}) {
    EXPECT_FALSE(parse_account_archive_journal(text)) << text;
  }
  // Reads the table's first entry again, so that entry has to remain the one without
  // cache_archive.
  auto missing_cache = parse_account_archive_journal(std::string(cases[0].text) + tail + "}");
  ASSERT_TRUE(missing_cache);
  EXPECT_EQ(missing_cache->cache_archive, std::nullopt);
  EXPECT_EQ(missing_cache->phase, AccountArchivePhase::Prepared);
  EXPECT_TRUE(missing_cache->settings_existed);
  EXPECT_TRUE(missing_cache->owner_existed);
}

TEST(AccountResetReportTest, CompactFormKeepsTheMemberOrder) {
  // An empty report still writes all three members, with archive_dir as null and moved as an empty
  // list, so a reader need not handle missing ones.
  EXPECT_EQ(to_compact_json(AccountResetReport{}),
            R"({"archive_dir":null,"moved":[],"moved_media_cache":false})");
  EXPECT_EQ(to_compact_json(AccountResetReport{"/d/.archive/u-1", {"projects", "b"}, true}),
            R"({"archive_dir":"/d/.archive/u-1","moved":["projects","b"],"moved_media_cache":true})");
}

// ---------------------------------------------------------------------------------------------
// Copying and removing account paths

TEST_F(AccountArchiveTest, CopiesAreOwnerOnlyWhateverTheSourceOrAnExistingDestinationAllowed) {
  spit(data() / "src" / "a.txt", "a");
  spit(data() / "src" / "sub" / "b.txt", "b");
  ::chmod((data() / "src" / "a.txt").c_str(), 0644);
  ::chmod((data() / "src" / "sub").c_str(), 0755);
  // The mode given when a file is created has no effect on one that already exists. Starting with
  // an open file in an open folder shows that the copy tightens existing entries too and does not
  // rely on creation alone.
  spit(data() / "dst" / "a.txt", "stale, world-writable");
  ::chmod((data() / "dst" / "a.txt").c_str(), 0666);
  ::chmod((data() / "dst").c_str(), 0777);
  ASSERT_TRUE(Ok(copy_account_path(data() / "src", data() / "dst")));
  EXPECT_EQ(tree_of(data() / "dst"), tree_of(data() / "src"));
  EXPECT_EQ(mode_of(data() / "dst"), 0700u);
  EXPECT_EQ(mode_of(data() / "dst" / "sub"), 0700u);
  EXPECT_EQ(mode_of(data() / "dst" / "a.txt"), 0600u);
  EXPECT_EQ(mode_of(data() / "dst" / "sub" / "b.txt"), 0600u);
}

TEST_F(AccountArchiveTest, CopyNeverWritesThroughALinkAtTheDestination) {
  test::TempRoot outside_root;
  const fs::path victim = outside_root.path() / "victim";
  spit(victim, "untouched");
  spit(data() / "settings.json", "{}");
  fs::create_symlink(victim, data() / "copy.json");
  // The copy has to fail and not replace the link or follow it. Both paths are given in full, so
  // the second TempRoot does not change which files are meant.
  EXPECT_FALSE(copy_account_path(data() / "settings.json", data() / "copy.json"));
  EXPECT_EQ(slurp(victim), "untouched");
}

TEST_F(AccountArchiveTest, RemoveTakesFilesFoldersAndLinksButNeverALinksTarget) {
  spit(data() / "target" / "keep.txt", "keep");
  fs::create_symlink(data() / "target", data() / "link");
  spit(data() / "tree" / "a" / "b.txt", "b");
  spit(data() / "file", "f");
  // "link" goes first, while its target still exists, so following it would delete keep.txt.
  // "missing" must succeed as well: an entry that is already gone counts as removed, which lets an
  // interrupted cleanup be repeated.
  for (const char* name : {"link", "tree", "file", "missing"})
    EXPECT_TRUE(Ok(remove_account_path_if_present(data() / name))) << name;
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"target"}));
  EXPECT_EQ(slurp(data() / "target" / "keep.txt"), "keep");
}

// ---------------------------------------------------------------------------------------------
// Start-up recovery

class AccountRecoveryTest : public AccountArchiveTest {
 protected:
  // cache_archive is inserted as raw JSON, so a name has to be passed with its own quotes, as
  // "\"u-1\"", while the default gives a plain null.
  static std::string journal(std::string_view phase, bool settings, bool secrets, bool owner,
                             std::string_view cache_archive = "null") {
    return std::string(R"({"version":1,"phase":")") + std::string(phase) +
           R"(","cache_archive":)" + std::string(cache_archive) +
           R"(,"settings_existed":)" + (settings ? "true" : "false") +
           R"(,"secrets_existed":)" + (secrets ? "true" : "false") +
           R"(,"owner_existed":)" + (owner ? "true" : "false") + "}";
  }
  // A pending archive folder `name` with `journal_text` and one archived store "projects".
  fs::path make_pending(std::string_view name, const std::string& journal_text) {
    // The journal text is written as given and not checked, so the failure tests can pass damaged
    // ones. No snapshot is made here; tests that need one add it.
    const fs::path dir = data() / ".archive" / name;
    spit(dir / ".pending-account-transition", journal_text);
    spit(dir / "projects" / "p.json", "archived");
    return dir;
  }
};

TEST_F(AccountRecoveryTest, NothingToRecoverChangesNothing) {
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_FALSE(fs::exists(data() / ".archive"));

  spit(data() / ".archive" / "u-1" / "projects" / "p.json", "x");
  spit(data() / ".archive" / "stray.txt", "x");
  // A snapshot without a marker. Only the marker makes an archive pending, so this folder is left
  // as it is, like the complete archive and the stray file beside it.
  spit(data() / ".archive" / "u-2" / ".pending-account-state" / "settings.json", "{}");
  const Tree before = tree_of(data());
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(tree_of(data()), before);
}

TEST_F(AccountRecoveryTest, PreparedArchiveRestoresTheSnapshotRemovesWhatHadNotExistedAndMovesStoresBack) {
  // The flags say that settings.json had not existed while the secrets and the owner had. So the
  // first must be deleted from the data root and the other two replaced from the snapshot.
  const fs::path dir = make_pending("u-1", journal("prepared", false, true, true, "\"u-1\""));
  spit(dir / ".pending-account-state" / ".secrets" / "k", "old-key");
  spit(dir / ".pending-account-state" / ".account-owner", "old-user");
  spit(data() / "settings.json", R"({"written":"by the interrupted caller"})");
  // Written by the new account and absent from the snapshot. It must be gone afterwards, which
  // shows that .secrets is replaced as a whole and not merged with the old copy.
  spit(data() / ".secrets" / "session", "new");
  spit(data() / ".account-owner", "new-user");
  spit(cache() / ".archive" / "u-1" / "media-cache" / "m.png", "m");
  spit(cache() / ".archive" / "u-1" / ".pending-account-transition", "pending");

  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(tree_of(data() / ".secrets"), (Tree{{"k", "file old-key"}}));
  EXPECT_EQ(mode_of(data() / ".secrets" / "k"), 0600u);
  EXPECT_EQ(slurp(data() / ".account-owner"), "old-user");
  EXPECT_EQ(slurp(data() / "projects" / "p.json"), "archived");
  EXPECT_EQ(slurp(cache() / "media-cache" / "m.png"), "m");
  EXPECT_FALSE(fs::exists(data() / ".archive"));
  EXPECT_FALSE(fs::exists(cache() / ".archive"));
}

TEST_F(AccountRecoveryTest, ArchivingArchiveLeavesTheSensitiveStateAlone) {
  // In the "archiving" phase the snapshot may still be incomplete, so even with settings_existed
  // true it must not be used. The live settings have not been changed by the caller yet, and
  // restoring the half-written copy would destroy them.
  const fs::path dir = make_pending("u-1", journal("archiving", true, false, false));
  spit(dir / ".pending-account-state" / "settings.json", "partial cop");
  spit(data() / "settings.json", "live settings");
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(slurp(data() / "settings.json"), "live settings");
  EXPECT_EQ(slurp(data() / "projects" / "p.json"), "archived");
  EXPECT_FALSE(fs::exists(data() / ".archive"));
}

TEST_F(AccountRecoveryTest, CommittedArchiveStaysAndLosesOnlyItsSnapshotAndMarkers) {
  const fs::path dir = make_pending("u-1", journal("committed", true, true, true, "\"u-1\""));
  spit(dir / ".pending-account-state" / "settings.json", "old");
  spit(cache() / ".archive" / "u-1" / "media-cache" / "m.png", "m");
  spit(cache() / ".archive" / "u-1" / ".pending-account-transition", "pending");
  spit(data() / "settings.json", "new");
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"projects"});
  EXPECT_EQ(names_in(cache() / ".archive" / "u-1"), std::vector<std::string>{"media-cache"});
  EXPECT_EQ(slurp(data() / "settings.json"), "new");
  EXPECT_FALSE(fs::exists(data() / "projects"));
  // A second recovery must change nothing, since the first removed the marker along with the
  // snapshot. A start that is interrupted and repeated then ends in the same state.
  const Tree after = tree_of(data());
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(tree_of(data()), after);
}

TEST_F(AccountRecoveryTest, ACacheArchiveThatIsGoneDoesNotStopTheRecovery) {
  // The journal names a cache archive, but no such folder is made. The recovery must take this as
  // nothing to move back, or the stores on the data side could not return either.
  make_pending("u-1", journal("archiving", false, false, false, "\"u-1\""));
  EXPECT_TRUE(Ok(recover_pending_account_archives()));
  EXPECT_EQ(slurp(data() / "projects" / "p.json"), "archived");
  EXPECT_FALSE(fs::exists(data() / ".archive"));
}

TEST_F(AccountRecoveryTest, RecoveryOfTheDataRootAsCacheRootMovesTheMediaCacheBackWithTheStores) {
  const fs::path dir = make_pending("u-1", journal("archiving", false, false, false));
  spit(dir / "media-cache" / "m.png", "m");
  // The same folder is passed for both roots, which is why the journal has no cache_archive: the
  // media cache lies in the archive beside the stores and goes back with them.
  EXPECT_TRUE(Ok(recover_pending_account_archives_in(data(), data())));
  EXPECT_EQ(slurp(data() / "media-cache" / "m.png"), "m");
  EXPECT_EQ(slurp(data() / "projects" / "p.json"), "archived");
}

struct RecoveryFailureCase {
  const char* name;
  std::string journal;
  // Runs after both archives are made and gets the data root and the failing archive's folder. A
  // nullptr leaves the function empty, which is why the test checks it before calling.
  std::function<void(const fs::path& data, const fs::path& dir)> arrange;
  // The expected message; "{dir}" and "{data}" stand for the archive folder and the data root.
  std::string message;
};

class AccountRecoveryFailureTest : public AccountRecoveryTest,
                                   public ::testing::WithParamInterface<RecoveryFailureCase> {};

// Every failure stops the start, keeps the failing archive's marker and journal, and leaves
// archives after it in path order untouched.
TEST_P(AccountRecoveryFailureTest, StopsWithItsTextAndKeepsThePendingArchives) {
  const auto& c = GetParam();
  // The names fix the order: "a-1" sorts before "b-2", so the failing archive is handled first.
  // The second is valid by itself and holds "clients", a store the first lacks, so its appearance
  // in the data root would show that the recovery went on.
  const fs::path first = make_pending("a-1", c.journal);
  const fs::path second = make_pending("b-2", journal("archiving", false, false, false));
  spit(second / "clients" / "c.json", "c");
  if (c.arrange) c.arrange(data(), first);
  const Tree before = tree_of(data() / ".archive");

  const auto recovered = recover_pending_account_archives();
  ASSERT_FALSE(recovered);
  std::string expected = c.message;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", first.string()},
                                   {"{data}", data().string()}}) {
    for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
      expected.replace(at, key.size(), value);
  }
  // Only the beginning is compared, as long as the expected text, because some messages end in the
  // JSON reader's own wording. The not_json case stops right after the colon for that reason.
  EXPECT_EQ(recovered.error().message().substr(0, expected.size()), expected)
      << recovered.error().message();
  EXPECT_EQ(slurp(first / ".pending-account-transition"), c.journal);
  EXPECT_EQ(subtree(tree_of(data() / ".archive"), {"b-2"}), subtree(before, {"b-2"}));
  EXPECT_FALSE(fs::exists(data() / "clients"));
}

// version_2 is well-formed JSON that the reader accepts, so it shows the recovery's own check. In
// missing_rollback_state the flag promises secrets that the snapshot does not hold; the start
// stops there instead of guessing whether the live ones belong to the old or the new account.
INSTANTIATE_TEST_SUITE_P(
    Failures, AccountRecoveryFailureTest,
    ::testing::Values(
        RecoveryFailureCase{
            "version_2",
            R"({"version":2,"phase":"prepared","cache_archive":null,"settings_existed":true,"secrets_existed":true,"owner_existed":true})",
            nullptr, "unsupported pending account archive version 2 at {dir}"},
        RecoveryFailureCase{
            "unknown_phase",
            R"({"version":1,"phase":"rolled_back","cache_archive":null,"settings_existed":true,"secrets_existed":true,"owner_existed":true})",
            nullptr, "cannot recover pending account archive {dir}: unknown variant `rolled_back`"},
        RecoveryFailureCase{
            "member_twice",
            R"({"version":1,"phase":"committed","phase":"archiving","cache_archive":null,"settings_existed":true,"secrets_existed":true,"owner_existed":true})",
            nullptr, "cannot recover pending account archive {dir}: duplicate field `phase`"},
        RecoveryFailureCase{"not_json", "pending", nullptr,
                            "cannot recover pending account archive {dir}: "},
        RecoveryFailureCase{
            "unsafe_cache_archive",
            R"({"version":1,"phase":"archiving","cache_archive":"../../elsewhere","settings_existed":false,"secrets_existed":false,"owner_existed":false})",
            nullptr, "io: Invalid name: \"../../elsewhere\""},
        RecoveryFailureCase{
            "missing_rollback_state",
            R"({"version":1,"phase":"prepared","cache_archive":null,"settings_existed":false,"secrets_existed":true,"owner_existed":false})",
            nullptr, "pending account archive is missing rollback state for {data}/.secrets"},
        RecoveryFailureCase{
            "store_exists_again",
            R"({"version":1,"phase":"archiving","cache_archive":null,"settings_existed":false,"secrets_existed":false,"owner_existed":false})",
            [](const fs::path& data, const fs::path&) { spit(data / "projects" / "new.json", "new"); },
            "refusing to overwrite account path during recovery: {data}/projects"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountRecoveryTest, RefusalToOverwriteTouchesNeitherFolder) {
  const fs::path dir = make_pending("u-1", journal("archiving", false, false, false));
  spit(data() / "projects" / "new.json", "new");
  // The refusal must come before anything is moved or merged. Each folder then still holds only
  // its own file, and the user can decide which one to keep before the next start.
  ASSERT_FALSE(recover_pending_account_archives());
  EXPECT_EQ(tree_of(data() / "projects"), (Tree{{"new.json", "file new"}}));
  EXPECT_EQ(tree_of(dir / "projects"), (Tree{{"p.json", "file archived"}}));
}

}  // namespace
}  // namespace zorv::fsutil
