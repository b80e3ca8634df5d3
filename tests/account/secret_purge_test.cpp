/*
 * Exercises how account secrets are purged, verified, copied and migrated, using real files in
 * temporary folders and a test keychain. Tests that need the data root, the legacy folder and the
 * keychain together build a MachineRoot; the migration tests work in one plain temporary root.
 * Purge tests seed secrets, run the purge, then ask the verification functions and the file system
 * what is left. Copy and migration tests seed older flat files or keychain items and read the
 * result back from ".secrets/workspace". The last migration tests also trace file system steps and
 * cut the run short at successive steps to check ordering and recovery.
 */
#include "account/secret_purge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/keychain.hpp"
#include "account/secret_store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/machine_root.hpp"
#include "support/temp_root.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// An account can have an item under either service name, so seeding, purging and verification have
// to cover both kApp and kOld.
constexpr std::string_view kApp = fsutil::kBundleIdentifier;
constexpr std::string_view kOld = kLegacyKeychainService;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits, leaving values such as 0600 or 0700; if lstat fails, the expectation is recorded and the
// zeroed struct yields 0.
mode_t purge_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Looks at the entry itself without following it, so a dangling symlink still counts as present. A
// missing path gives false and does not throw, thanks to the error_code overload.
bool purge_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The sorted working set of the built-in accounts plus `extra`.
std::vector<std::string> sorted_accounts(std::vector<std::string> extra = {}) {
  std::vector<std::string> out(kAccountSecretNames.begin(), kAccountSecretNames.end());
  out.insert(out.end(), extra.begin(), extra.end());
  std::sort(out.begin(), out.end());
  // std::unique drops only adjacent duplicates, so the sort must come first; an extra that repeats
  // a built-in name then appears once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Purge and verification on a machine root: the data root, the legacy folder and the keychain

struct PurgeCase {
  const char* name;
  // Runs once the MachineRoot exists. An ASSERT inside it leaves only the lambda, so the test body
  // goes on to the purge even after a failed arrangement.
  std::function<void(test::MachineRoot&)> arrange;
  // Account names passed to the purge on top of the built-in ones.
  std::vector<std::string> extra;
  // The removed-file count, or the exact error text (built once the roots are known).
  std::optional<std::size_t> removed;
  // Called only when `removed` is empty; successful cases leave it null, so a case without a count
  // must supply it.
  std::function<std::string(test::MachineRoot&)> error;
  // What must be gone afterwards (relative to the data root / legacy folder).
  std::vector<std::string> gone_in_data;
  std::vector<std::string> gone_in_legacy;
};

// Joins the items the way the purge reports them: {"a", "b"} gives "account credential purge was
// incomplete: a; b". Item order matters, because the whole text is compared.
std::string incomplete(const std::vector<std::string>& items) {
  std::string out = "account credential purge was incomplete: ";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "; " : "") + items[i];
  return out;
}

// Takes the expected text from safe_segment itself, so these tests keep matching if its wording
// changes. The name must be one that safe_segment rejects, since the error is read without a
// check.
std::string invalid_name(std::string_view name) {
  return fsutil::safe_segment(name).error().message();
}

const std::vector<PurgeCase>& purge_cases() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid. Paths appear inside lambdas because each test gets its roots only when it runs.
  static const std::vector<PurgeCase> cases = {
      {"FlatFilesAndNamespacedTreeCountThree",
       [](test::MachineRoot& m) {
         // Two flat files and one file inside the ".secrets" tree make the expected 3; the folders
         // removed with the tree add nothing to the count.
         spit(m.data_root() / ".api_key", "k1");
         spit(m.data_root() / ".secret_sync_token", "t1");
         spit(m.data_root() / ".secrets/workspace/openai_api_key", "k2");
       },
       {}, 3, nullptr, {".api_key", ".secret_sync_token", ".secrets"}, {}},
      {"BarePrefixFileIsRemoved",
       [](test::MachineRoot& m) { spit(m.data_root() / ".secret_", "x"); },
       {}, 1, nullptr, {".secret_"}, {}},
      {"LegacyFolderAndKeychainItemsAreRemovedToo",
       [](test::MachineRoot& m) {
         spit(m.legacy_dir() / ".api_key", "k1");
         spit(m.legacy_dir() / ".secret_custom", "c");
         spit(m.legacy_dir() / ".secrets/workspace/x", "x");
         spit(m.legacy_dir() / "keep.txt", "not a secret");
         // Keychain items do not enter the count: the 3 comes from the legacy files alone, while
         // the test body separately requires an empty keychain. "mcp_token" has to be passed as an
         // extra for its item to be found.
         ASSERT_TRUE(m.keychain().write_password(kApp, "openai_api_key", "k"));
         ASSERT_TRUE(m.keychain().write_password(kOld, "mcp_token", "m"));
       },
       {"mcp_token"}, 3, nullptr, {}, {".api_key", ".secret_custom", ".secrets"}},
      {"SymlinkedSecretsFolderIsNotFollowed",
       [](test::MachineRoot& m) {
         spit(m.data_root() / "elsewhere/workspace/openai_api_key", "k");
         fs::create_directory_symlink(m.data_root() / "elsewhere", m.data_root() / ".secrets");
         // A real secret beside the refused link: it must still go, which shows that one failing
         // entry does not stop the rest of the purge.
         spit(m.data_root() / ".secret_sync_token", "t");
       },
       {}, std::nullopt,
       [](test::MachineRoot& m) {
         // The message names the link's own path, not the folder it points to.
         return incomplete({"reserved secret namespace is not a directory: " +
                            (m.data_root() / ".secrets").string()});
       },
       {".secret_sync_token"}, {}},
      {"UnsafeExtraAccountIsReportedAfterEveryOtherRemoval",
       [](test::MachineRoot& m) {
         spit(m.data_root() / ".secret_sync_token", "t");
         spit(m.legacy_dir() / ".api_key", "k");
         ASSERT_TRUE(m.keychain().write_password(kApp, "openai_api_key", "k"));
       },
       {"../x", "ok_extra"}, std::nullopt,
       [](test::MachineRoot&) { return incomplete({invalid_name("../x")}); },
       {".secret_sync_token"}, {".api_key"}},
      {"FailingKeychainListsFoldersFirstThenAccountsInOrder",
       [](test::MachineRoot& m) {
         spit(m.data_root() / ".api_key", "k");
         fs::create_directories(m.legacy_dir());
         spit(m.legacy_dir() / "target", "t");
         // Here the link points to a regular file, and the reserved name is refused with the same
         // message as a link to a folder.
         fs::create_symlink(m.legacy_dir() / "target", m.legacy_dir() / ".secrets");
         m.keychain().set_failing(true);
       },
       {"b_extra", "a_extra"}, std::nullopt,
       [](test::MachineRoot& m) {
         std::vector<std::string> items{"reserved secret namespace is not a directory: " +
                                        (m.legacy_dir() / ".secrets").string()};
         // Extras are given as b, a but reported in sorted order among the built-in names. Each
         // account yields two items, kApp before kOld, so a locked keychain does not end the loop
         // at its first failure.
         for (const auto& account : sorted_accounts({"a_extra", "b_extra"}))
           for (std::string_view service : {kApp, kOld})
             items.push_back(std::string(service) + "/" + account + ": keychain: locked");
         return incomplete(items);
       },
       {".api_key"}, {}},
  };
  return cases;
}

class PurgeTable : public ::testing::TestWithParam<PurgeCase> {};

TEST_P(PurgeTable, RemovesEverythingAndReportsWhatFailedInOrder) {
  test::MachineRoot machine;
  const PurgeCase& c = GetParam();
  c.arrange(machine);
  auto removed = purge_account_secrets(c.extra);
  // A case with a count must also pass the verification and leave no keychain item. A case without
  // one must fail with a Config error whose text matches exactly.
  if (c.removed) {
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, *c.removed);
    EXPECT_TRUE(verify_account_secrets_purged());
    EXPECT_EQ(machine.keychain().size(), 0u);
  } else {
    ASSERT_FALSE(removed);
    EXPECT_TRUE(removed.error().is<app_error::Config>());
    EXPECT_EQ(removed.error().message(), c.error(machine));
  }
  // Checked after success and failure alike, because a purge that reports an error must still have
  // removed what it could.
  for (const auto& name : c.gone_in_data) EXPECT_FALSE(purge_present(machine.data_root() / name)) << name;
  for (const auto& name : c.gone_in_legacy)
    EXPECT_FALSE(purge_present(machine.legacy_dir() / name)) << name;
}

// The case name becomes part of the test name, so googletest needs it to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(SecretPurge, PurgeTable, ::testing::ValuesIn(purge_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SecretPurge, SymlinkTargetSurvivesAndVerificationStillFails) {
  test::MachineRoot machine;
  spit(machine.data_root() / "elsewhere/workspace/openai_api_key", "k");
  fs::create_directory_symlink(machine.data_root() / "elsewhere", machine.data_root() / ".secrets");
  EXPECT_FALSE(purge_account_secrets({}));
  EXPECT_EQ(slurp(machine.data_root() / "elsewhere/workspace/openai_api_key"), "k");
  // The link is the only reserved name in the data root, and it is enough to make the verification
  // fail: refusing to follow it must not pass as a finished purge.
  auto verified = verify_account_secrets_purged();
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), "account credential purge left a secret file behind");
}

TEST(SecretPurge, KeychainVerificationTreatsEmptyPasswordsAsAbsentUnderBothServices) {
  test::MachineRoot machine;
  ASSERT_TRUE(machine.keychain().write_password(kApp, "openai_api_key", ""));
  ASSERT_TRUE(machine.keychain().write_password(kOld, "sync_token", ""));
  EXPECT_TRUE(verify_keychain_accounts_absent({}));

  // "mcp_token" is not a built-in account, so a leftover under the old service is noticed only
  // when the caller names it.
  ASSERT_TRUE(machine.keychain().write_password(kOld, "mcp_token", "still here"));
  auto left = verify_keychain_accounts_absent({"mcp_token"});
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "account credential purge left Keychain account mcp_token behind");
  EXPECT_TRUE(verify_keychain_accounts_absent({}));  // not in the working set

  // A keychain that cannot be read must surface as a Keyring error; taking it for "no item" would
  // confirm a purge nobody could check.
  machine.keychain().set_failing(true);
  auto failing = verify_keychain_accounts_absent({});
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is<app_error::Keyring>());
}

TEST(SecretPurge, VerificationFindsLeftoversAndAcceptsEmptyFolderTrees) {
  test::MachineRoot machine;
  // Folders alone hold no secret, so nested empty trees in both places pass the verification.
  fs::create_directories(machine.data_root() / ".secrets/workspace/deeper");
  fs::create_directories(machine.legacy_dir() / ".secrets/other");
  EXPECT_TRUE(verify_account_secrets_purged());

  spit(machine.legacy_dir() / ".secrets/other/deep/x", "x");
  EXPECT_FALSE(verify_account_secrets_purged());
  // Clearing the tree first means the next failure can come only from the flat file.
  fs::remove_all(machine.legacy_dir() / ".secrets");
  spit(machine.legacy_dir() / ".secret_sync_token", "t");
  EXPECT_FALSE(verify_account_secrets_purged());
  fs::remove(machine.legacy_dir() / ".secret_sync_token");
  EXPECT_TRUE(verify_account_secrets_purged());
}

// The listed purge removes the files it was given that are still the same files (a changed mode
// does not make another file): one saved again under its name and one saved since stay, and the
// verification is content; names that cannot be listed one by one ask for a whole purge.
TEST(SecretPurge, AListedPurgeRemovesOnlyTheFilesItWasGiven) {
  test::MachineRoot machine;
  const fs::path ns = machine.data_root() / ".secrets/workspace";
  spit(ns / "openai_api_key", "sk-old");
  spit(ns / "sync_token", "tok-old");
  spit(machine.data_root() / ".secret_anthropic_api_key", "ant-old");
  spit(machine.legacy_dir() / ".secrets/workspace/google_api_key", "g-old");
  ASSERT_TRUE(machine.keychain().write_password(kApp, "openai_api_key", "kc-old"));
  auto listed = list_account_secret_files();
  // Two layers are checked: the outer result for an error, the inner optional for whether the
  // files could be listed one by one.
  ASSERT_TRUE(listed && *listed);
  std::vector<std::string> paths;
  // Folder 0 is the data root and folder 1 the legacy folder, with paths relative to each. Sorting
  // keeps the test independent of the listing order.
  for (const auto& f : **listed) paths.push_back(std::to_string(f.folder) + ":" + f.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"0:.secret_anthropic_api_key", "0:.secrets/workspace/openai_api_key",
                                             "0:.secrets/workspace/sync_token",
                                             "1:.secrets/workspace/google_api_key"}));

  ASSERT_TRUE(set_secret("openai_api_key", "sk-again"));  // a new file under the old name
  ASSERT_TRUE(set_secret("fal_api_key", "fal-new"));
  ASSERT_EQ(::chmod((ns / "sync_token").c_str(), 0644), 0);  // a mode repair keeps it the same file
  auto removed = purge_listed_secret_files(**listed, {});
  ASSERT_TRUE(removed) << removed.error().message();
  // Four files were listed. The replaced "openai_api_key" is skipped, leaving "sync_token", the
  // flat anthropic file and the legacy google file; "fal_api_key" was never on the list.
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(slurp(ns / "openai_api_key"), "sk-again");
  EXPECT_EQ(slurp(ns / "fal_api_key"), "fal-new");
  EXPECT_FALSE(purge_present(ns / "sync_token"));
  EXPECT_FALSE(purge_present(machine.data_root() / ".secret_anthropic_api_key"));
  EXPECT_FALSE(purge_present(machine.legacy_dir() / ".secrets/workspace/google_api_key"));
  EXPECT_FALSE(machine.keychain().read_password(kApp, "openai_api_key").value()) << "keychain items go";
  // Passes although "openai_api_key" exists again, because the file now under that name is not the
  // one that was listed.
  EXPECT_TRUE(verify_listed_secret_files_gone(**listed));
  EXPECT_FALSE(verify_account_secrets_purged()) << "the keys saved since are still there";

  spit(ns / "bad..name", "x");
  auto whole = list_account_secret_files();
  ASSERT_TRUE(whole);
  EXPECT_FALSE(*whole) << "a name that is no safe segment asks for a whole purge";
}

TEST(SecretPurge, IsolatedDataRootNeverOpensTheKeychain) {
  test::TempRoot root;
  test::ScopedKeychain chain;
  ASSERT_TRUE(chain->write_password(kApp, "openai_api_key", "k"));
  // With the keychain failing, a purge that touched it would report an error, as the table case
  // above shows. Success therefore means it was left alone, and the item must still be there
  // afterwards.
  chain->set_failing(true);
  spit(root.path() / ".secret_sync_token", "t");
  auto removed = purge_account_secrets({});
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 1u);
  chain->set_failing(false);
  EXPECT_TRUE(chain->contains(kApp, "openai_api_key"));
}

// ---------------------------------------------------------------------------------------------
// Transition copies

TEST(SecretCopies, FirstOlderValueIsCopiedWithTheStoreModesAndSourcesStay) {
  test::MachineRoot machine;
  const fs::path ns = machine.data_root() / ".secrets/workspace";
  // The ".api_key" file supplies "openrouter_api_key", and surrounding whitespace is trimmed: "
  // sk-or-legacy \n" is stored as "sk-or-legacy".
  spit(machine.legacy_dir() / ".api_key", "  sk-or-legacy \n");
  // The account name is what follows the ".secret_" prefix, so this file becomes "custom_token"
  // without being passed as an extra.
  spit(machine.data_root() / ".secret_custom_token", "custom");
  spit(machine.legacy_dir() / ".secret_sync_token", "legacy-sync");
  ASSERT_TRUE(machine.keychain().write_password(kOld, "anthropic_api_key", " from-old-service "));
  // An empty password counts as no value, so the search moves on to the old service and finds
  // "mcp".
  ASSERT_TRUE(machine.keychain().write_password(kApp, "mcp_token", ""));
  ASSERT_TRUE(machine.keychain().write_password(kOld, "mcp_token", "mcp"));
  // A value already in the namespace wins over an older flat file and is not overwritten.
  spit(ns / "openai_api_key", "namespaced");
  spit(machine.data_root() / ".secret_openai_api_key", "older");

  ASSERT_TRUE(materialize_account_secrets_for_transition({"mcp_token"}));
  EXPECT_EQ(slurp(ns / "openrouter_api_key"), "sk-or-legacy");
  EXPECT_EQ(slurp(ns / "custom_token"), "custom");
  EXPECT_EQ(slurp(ns / "sync_token"), "legacy-sync");
  EXPECT_EQ(slurp(ns / "anthropic_api_key"), "from-old-service");
  EXPECT_EQ(slurp(ns / "mcp_token"), "mcp");
  EXPECT_EQ(slurp(ns / "openai_api_key"), "namespaced");
  // An account with no source gets no file, not even an empty one.
  EXPECT_FALSE(purge_present(ns / "google_api_key"));
  EXPECT_EQ(purge_mode_of(ns / "openrouter_api_key"), 0600u);
  EXPECT_EQ(purge_mode_of(ns), 0700u);
  EXPECT_EQ(purge_mode_of(machine.data_root() / ".secrets"), 0700u);
  EXPECT_TRUE(purge_present(machine.legacy_dir() / ".api_key"));
  EXPECT_TRUE(purge_present(machine.data_root() / ".secret_custom_token"));
  EXPECT_TRUE(machine.keychain().contains(kOld, "anthropic_api_key"));
}

TEST(SecretCopies, BarePrefixIsIgnoredAndErrorsStopTheCopies) {
  test::MachineRoot machine;
  // Nothing follows the prefix, so there is no account to copy to. The call succeeds and does not
  // even create ".secrets", unlike the migration below, which treats this file as a failure.
  spit(machine.data_root() / ".secret_", "x");
  ASSERT_TRUE(materialize_account_secrets_for_transition({}));
  EXPECT_FALSE(purge_present(machine.data_root() / ".secrets"));

  EXPECT_EQ(materialize_account_secrets_for_transition({"../x"}).error().message(),
            invalid_name("../x"));
  machine.keychain().set_failing(true);
  auto failing = materialize_account_secrets_for_transition({});
  ASSERT_FALSE(failing);
  EXPECT_TRUE(failing.error().is<app_error::Keyring>());
}

// ---------------------------------------------------------------------------------------------
// Namespace migration

class NamespaceMigration : public test::TempRootTest {
 protected:
  // The marker sits directly in ".secrets", beside the workspace folder and not among the secrets
  // in it.
  fs::path marker() const { return root() / ".secrets" / kNamespaceMigrationMarker; }
  fs::path ns() const { return root() / ".secrets/workspace"; }
};

TEST_F(NamespaceMigration, MovesFlatFilesOnceAndWritesTheMarker) {
  spit(root() / ".api_key", "sk-or");
  spit(root() / ".secret_sync_token", "tok");
  // A conflict: the namespaced value already exists, so both files stay as they are and this one
  // is not counted. Only ".api_key" and ".secret_sync_token" move, hence "moved=2" in the marker.
  spit(root() / ".secret_openai_api_key", "flat");
  spit(ns() / "openai_api_key", "namespaced");
  spit(root() / "notes.txt", "n");
  fs::create_directories(root() / ".secret_dir");

  run_secret_namespace_migration(root());
  EXPECT_EQ(slurp(ns() / "openrouter_api_key"), "sk-or");
  EXPECT_EQ(slurp(ns() / "sync_token"), "tok");
  EXPECT_EQ(purge_mode_of(ns() / "sync_token"), 0600u);
  EXPECT_EQ(purge_mode_of(ns()), 0700u);
  EXPECT_FALSE(purge_present(root() / ".api_key"));
  EXPECT_EQ(slurp(ns() / "openai_api_key"), "namespaced");
  EXPECT_EQ(slurp(root() / ".secret_openai_api_key"), "flat");
  EXPECT_TRUE(purge_present(root() / "notes.txt"));
  const std::string text = slurp(marker());
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00 secret-namespaces moved=2\n)")))
      << text;

  // With the marker in place a second run does nothing: the new flat file stays and the marker
  // keeps its first text, timestamp included.
  spit(root() / ".secret_later", "l");
  run_secret_namespace_migration(root());
  EXPECT_TRUE(purge_present(root() / ".secret_later"));
  EXPECT_EQ(slurp(marker()), text);
}

TEST_F(NamespaceMigration, BarePrefixFailsTheRunWithoutMarkerUntilItIsGone) {
  spit(root() / ".secret_", "x");
  spit(root() / ".secret_sync_token", "tok");
  run_secret_namespace_migration(root());
  // The bad name does not block the other moves; it only withholds the marker, so each later start
  // tries again.
  EXPECT_EQ(slurp(ns() / "sync_token"), "tok");
  EXPECT_FALSE(purge_present(marker()));
  run_secret_namespace_migration(root());
  EXPECT_FALSE(purge_present(marker()));

  fs::remove(root() / ".secret_");
  run_secret_namespace_migration(root());
  // The count covers a single run: "sync_token" had moved in the first one, so the run that
  // finally succeeds reports 0.
  EXPECT_THAT(slurp(marker()), ::testing::EndsWith(" secret-namespaces moved=0\n"));
}

// A fresh root has nothing to move: the mark and the ".secrets" folder it makes are written
// without a flush, and the first secret written there later flushes the folder's entry in the
// data root before the secret is named; a second secret does not flush it again.
TEST_F(NamespaceMigration, OnAFreshRootTheMarkWaitsForNoFlushAndTheFirstSecretFlushesItsFolder) {
  const auto flushes = [](const std::vector<failpoint::StepRecord>& steps) {
    return std::count_if(steps.begin(), steps.end(), [](const failpoint::StepRecord& r) {
      return r.step == failpoint::Step::Sync || r.step == failpoint::Step::SyncDir;
    });
  };
  failpoint::start_trace();
  run_secret_namespace_migration(root());
  EXPECT_EQ(flushes(failpoint::stop_trace()), 0);
  EXPECT_THAT(slurp(marker()), ::testing::EndsWith(" secret-namespaces moved=0\n"));
  EXPECT_EQ(purge_mode_of(root() / ".secrets"), 0700u);

  failpoint::start_trace();
  ASSERT_TRUE(set_secret_ns_in(root(), kWorkspaceNamespace, "sync_token", "tok"));
  ASSERT_TRUE(set_secret_ns_in(root(), kWorkspaceNamespace, "other_token", "x"));
  const std::vector<failpoint::StepRecord> steps = failpoint::stop_trace();
  // Positions in the trace of the data root's directory flushes and of the renames that give the
  // two secrets their final names; comparing them proves the order.
  std::vector<std::size_t> root_flushed, named;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].step == failpoint::Step::SyncDir && fs::path(steps[i].path) == root())
      root_flushed.push_back(i);
    if (steps[i].step == failpoint::Step::Rename &&
        (fs::path(steps[i].path) == ns() / "sync_token" ||
         fs::path(steps[i].path) == ns() / "other_token"))
      named.push_back(i);
  }
  ASSERT_EQ(root_flushed.size(), 1u);
  ASSERT_EQ(named.size(), 2u);
  // Until the data root is flushed, a power loss could drop the entry for ".secrets" and with it a
  // secret already reported as saved, so the flush has to precede the first rename.
  EXPECT_LT(root_flushed[0], named[0]);
  EXPECT_EQ(get_secret("sync_token").value(), "tok");
  EXPECT_EQ(purge_mode_of(ns() / "sync_token"), 0600u);
}

TEST_F(NamespaceMigration, KilledAtEveryStepEverySecretStaysReadableAndTheNextStartFinishes) {
  // Empties the root and seeds it again, so that every crash point starts from the same three flat
  // files and no marker.
  auto seed = [&] {
    fs::remove_all(root() / ".secrets");
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    spit(root() / ".api_key", "sk-or");
    spit(root() / ".secret_sync_token", "tok");
    spit(root() / ".secret_anthropic_api_key", "ant");
  };
  // The getters must find each value whether its file is still flat or already in the namespace,
  // since a crash can leave a mix of both.
  auto all_readable = [&] {
    EXPECT_EQ(get_api_key().value(), "sk-or");
    EXPECT_EQ(get_secret("sync_token").value(), "tok");
    EXPECT_EQ(get_secret("anthropic_api_key").value(), "ant");
  };
  test::CrashSweep sweep;
  sweep.setup = seed;
  sweep.operation = [&] { run_secret_namespace_migration(root()); };
  // Reads the secrets before any further migration, so the half-finished state itself has to be
  // usable.
  sweep.recover = [&](const test::CrashPoint&) { all_readable(); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(at.step);
    run_secret_namespace_migration(root());
    all_readable();
    // The number is left open because it depends on how many files the interrupted run had already
    // moved.
    EXPECT_THAT(slurp(marker()), ::testing::HasSubstr(" secret-namespaces moved="));
    EXPECT_FALSE(purge_present(root() / ".api_key"));
    EXPECT_FALSE(purge_present(root() / ".secret_sync_token"));
  };
  // Guards against a sweep that passes because it met hardly any steps.
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::account
