#include "account/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/keychain.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/fake_keychain.hpp"
#include "support/file_bytes.hpp"
#include "support/machine_root.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::account {
namespace {

namespace fs = std::filesystem;
using test::slurp;

void spit_with_mode(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

nlohmann::json settings_json() {
  return nlohmann::json::parse(slurp(fsutil::data_root() / "settings.json"));
}

// A settings document with the keys every document needs, and `extra`.
void write_settings_json(const nlohmann::json& extra) {
  nlohmann::json doc = {{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5}};
  doc.update(extra);
  spit_with_mode(fsutil::data_root() / "settings.json", doc.dump(2));
}

// ---------------------------------------------------------------------------------------------
// Files, trimming, modes, names

class SecretStore : public test::TempRootTest {};

TEST_F(SecretStore, ValuesAreTrimmedOnWriteAndReadAndBlankReadsAsAbsent) {
  ASSERT_TRUE(set_secret("anthropic_api_key", "  sk-ant-1\n"));
  const fs::path file = root() / ".secrets" / "workspace" / "anthropic_api_key";
  EXPECT_EQ(slurp(file), "sk-ant-1");
  EXPECT_EQ(get_secret("anthropic_api_key").value(), "sk-ant-1");

  spit_with_mode(file, " \n\t ");
  EXPECT_EQ(get_secret("anthropic_api_key").value(), std::nullopt);
  spit_with_mode(file, "\n padded \n");
  EXPECT_EQ(get_secret("anthropic_api_key").value(), "padded");
  spit_with_mode(file, std::string("\xff\xfe", 2));
  EXPECT_EQ(get_secret("anthropic_api_key").value(), std::nullopt);
}

TEST_F(SecretStore, FilesAreOwnerOnlyInOwnerOnlyFolders) {
  // A wide umask would give a folder created in passing 0777; a narrow one a file 0400.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    const mode_t old = ::umask(mask);
    ASSERT_TRUE(set_secret_ns_in(root(), "mcp:server", "token", "v"));
    ::umask(old);
    EXPECT_EQ(mode_of(root() / ".secrets" / "mcp~server" / "token"), 0600u) << mask;
    EXPECT_EQ(mode_of(root() / ".secrets" / "mcp~server"), 0700u) << mask;
    EXPECT_EQ(mode_of(root() / ".secrets"), 0700u) << mask;
    fs::remove_all(root() / ".secrets");
  }

  // Folders left wide by an older version are narrowed on the next write.
  fs::create_directories(root() / ".secrets" / "workspace");
  ::chmod((root() / ".secrets").c_str(), 0755);
  ::chmod((root() / ".secrets" / "workspace").c_str(), 0755);
  ASSERT_TRUE(set_secret("openai_api_key", "v"));
  EXPECT_EQ(mode_of(root() / ".secrets"), 0700u);
  EXPECT_EQ(mode_of(root() / ".secrets" / "workspace"), 0700u);
}

TEST_F(SecretStore, ReadingAWideFileNarrowsIt) {
  const fs::path file = root() / ".secrets" / "workspace" / "xai_api_key";
  spit_with_mode(file, "value", 0644);
  EXPECT_EQ(get_secret("xai_api_key").value(), "value");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(SecretStore, ReadingAndDeletingNarrowEveryPlaceOfTheSecret) {
  // Folders and files left wide by an older version or by hand, with the namespaced copy
  // present so that the flat copy is never read.
  const std::vector<std::function<void()>> touches = {
      [] { EXPECT_EQ(get_secret("xai_api_key").value(), "value"); },
      [] { EXPECT_TRUE(delete_secret_ns_in(fsutil::data_root(), "workspace", "other_key")); },
  };
  for (std::size_t i = 0; i < touches.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path file = root() / ".secrets" / "workspace" / "xai_api_key";
    const fs::path flat = root() / ".secret_xai_api_key";
    spit_with_mode(file, "value", 0644);
    spit_with_mode(flat, "flat", 0644);
    ::chmod((root() / ".secrets").c_str(), 0755);
    ::chmod((root() / ".secrets" / "workspace").c_str(), 0755);
    touches[i]();
    EXPECT_EQ(mode_of(root() / ".secrets"), 0700u);
    EXPECT_EQ(mode_of(root() / ".secrets" / "workspace"), 0700u);
    if (i == 0) {
      EXPECT_EQ(mode_of(file), 0600u);
      EXPECT_EQ(mode_of(flat), 0600u);
    }
    fs::remove_all(root() / ".secrets");
    fs::remove(flat);
  }
}

TEST_F(SecretStore, UnsafeNamesFailBeforeAnyFileIsTouched) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"workspace", ".."}, {"workspace", "a/b"}, {"..", "acct"},    {"ok:..", "acct"},
      {"ok:", "acct"},     {"a/b:c", "acct"},    {"workspace", ""}, {"~home", "acct"}};
  for (const auto& [ns, account] : cases) {
    SCOPED_TRACE(ns + " / " + account);
    auto path = namespaced_path_in(root(), ns, account);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().io_kind(), IoKind::InvalidInput);
    EXPECT_FALSE(set_secret_ns_in(root(), ns, account, "v"));
    EXPECT_FALSE(get_secret_ns_in(root(), ns, account));
    EXPECT_FALSE(delete_secret_ns_in(root(), ns, account));
  }
  EXPECT_FALSE(fs::exists(root() / ".secrets"));
  EXPECT_EQ(namespaced_path_in(root(), "a:b:c", "k").value(), root() / ".secrets" / "a~b~c" / "k");
}

TEST_F(SecretStore, ErrorsNeverCarryTheValue) {
  // A value cannot be written where a folder stands; the error names the place, not the value.
  fs::create_directories(root() / ".secrets" / "workspace" / "runpod_api_key" / "x");
  auto written = set_secret("runpod_api_key", "sk-very-secret-value");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message().find("sk-very-secret-value"), std::string::npos);
  EXPECT_EQ(written.error().to_json().dump().find("sk-very-secret-value"), std::string::npos);
}

TEST_F(SecretStore, OtherNamespacesHaveNoFallbacks) {
  spit_with_mode(root() / ".secret_token", "flat");
  EXPECT_EQ(get_secret_ns_in(root(), "workspace", "token").value(), "flat");
  EXPECT_EQ(get_secret_ns_in(root(), "mcp", "token").value(), std::nullopt);
}

TEST_F(SecretStore, ApiKeyReadsItsOwnFlatFileOnly) {
  spit_with_mode(root() / ".api_key", "sk-or-flat");
  EXPECT_EQ(get_api_key().value(), "sk-or-flat");
  EXPECT_EQ(saved_openrouter_key(std::nullopt).value(), "sk-or-flat");
  EXPECT_EQ(get_secret("openrouter_api_key").value(), std::nullopt);

  spit_with_mode(root() / ".secret_openrouter_api_key", "sk-or-secret-flat");
  EXPECT_EQ(get_secret("openrouter_api_key").value(), "sk-or-secret-flat");
  EXPECT_EQ(get_api_key().value(), "sk-or-flat");
}

// ---------------------------------------------------------------------------------------------
// Fall-back locations (a machine data root, where the legacy folder and the keychain count)

class SecretFallbacks : public ::testing::Test {
 protected:
  test::MachineRoot machine;

  struct Location {
    const char* name;
    std::function<void(const std::string& value)> put;
    std::function<bool()> present;
  };

  std::vector<Location> locations(const std::string& account) {
    const fs::path ns_file = machine.data_root() / ".secrets" / "workspace" / account;
    const fs::path flat = machine.data_root() / (".secret_" + account);
    const fs::path legacy = machine.legacy_dir() / (".secret_" + account);
    auto& kc = machine.keychain();
    return {
        {"namespaced", [=](const std::string& v) { spit_with_mode(ns_file, v); },
         [=] { return fs::exists(ns_file); }},
        {"data root flat", [=](const std::string& v) { spit_with_mode(flat, v); },
         [=] { return fs::exists(flat); }},
        {"legacy flat", [=](const std::string& v) { spit_with_mode(legacy, v); },
         [=] { return fs::exists(legacy); }},
        {"keychain",
         [&, account](const std::string& v) {
           (void)kc.write_password(fsutil::kBundleIdentifier, account, v);
         },
         [&, account] { return kc.contains(fsutil::kBundleIdentifier, account); }},
        {"legacy keychain",
         [&, account](const std::string& v) {
           (void)kc.write_password(kLegacyKeychainService, account, v);
         },
         [&, account] { return kc.contains(kLegacyKeychainService, account); }},
    };
  }
};

TEST_F(SecretFallbacks, ReadsTakeTheFirstLocationInOrder) {
  ASSERT_FALSE(fsutil::uses_isolated_data_root());
  ASSERT_EQ(legacy_fallback_dir(), machine.legacy_dir());
  for (std::size_t first = 0; first < 5; ++first) {
    const std::string account = "acct" + std::to_string(first);
    auto where = locations(account);
    for (std::size_t i = first; i < where.size(); ++i) where[i].put(std::string(where[i].name));
    EXPECT_EQ(get_secret(account).value(), std::string(where[first].name));
  }
  EXPECT_EQ(get_secret("nowhere").value(), std::nullopt);
}

TEST_F(SecretFallbacks, ReadsNeverMoveAValue) {
  auto where = locations("google_ai_tokens");
  where[2].put("legacy");
  EXPECT_EQ(get_secret("google_ai_tokens").value(), "legacy");
  EXPECT_FALSE(where[0].present());
  EXPECT_FALSE(where[1].present());
}

TEST_F(SecretFallbacks, EmptyOrFailingKeychainItemsCountAsAbsent) {
  auto& kc = machine.keychain();
  ASSERT_TRUE(kc.write_password(fsutil::kBundleIdentifier, "k", ""));
  ASSERT_TRUE(kc.write_password(kLegacyKeychainService, "k", "older"));
  EXPECT_EQ(keychain_read("k"), "older");
  kc.set_failing(true);
  EXPECT_EQ(keychain_read("k"), std::nullopt);
  EXPECT_EQ(get_secret("k").value(), std::nullopt);
}

TEST_F(SecretFallbacks, DeleteClearsEveryLocation) {
  for (const std::string account : {"sync_token", "openrouter_api_key__org1"}) {
    SCOPED_TRACE(account);
    auto where = locations(account);
    for (auto& l : where) l.put("v");
    if (account.starts_with("openrouter")) {
      workspace::install_settings_services();
      ASSERT_TRUE(delete_secret(account));
    } else {
      ASSERT_TRUE(delete_secret_files(account));
    }
    for (auto& l : where) EXPECT_FALSE(l.present()) << l.name;
    EXPECT_EQ(get_secret(account).value(), std::nullopt);
  }
}

TEST_F(SecretFallbacks, PersonalOpenRouterDeletesClearBothFlatGenerations) {
  workspace::install_settings_services();
  const fs::path root = machine.data_root();
  const std::vector<fs::path> files = {root / ".secrets" / "workspace" / "openrouter_api_key",
                                       root / ".api_key", root / ".secret_openrouter_api_key",
                                       machine.legacy_dir() / ".api_key",
                                       machine.legacy_dir() / ".secret_openrouter_api_key"};
  using Delete = std::function<Status()>;
  for (const auto& [name, remove] : std::vector<std::pair<const char*, Delete>>{
           {"delete_api_key", [] { return delete_api_key(); }},
           {"delete_secret", [] { return delete_secret("openrouter_api_key"); }},
           {"delete_api_key_files", [] { return delete_api_key_files(); }},
           {"delete_secret_files", [] { return delete_secret_files("openrouter_api_key"); }}}) {
    SCOPED_TRACE(name);
    for (const auto& f : files) spit_with_mode(f, "sk-or");
    ASSERT_TRUE(machine.keychain().write_password(fsutil::kBundleIdentifier, "openrouter_api_key",
                                                  "sk-or"));
    ASSERT_TRUE(remove());
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_FALSE(machine.keychain().contains(fsutil::kBundleIdentifier, "openrouter_api_key"));
    EXPECT_EQ(get_api_key().value(), std::nullopt);
    EXPECT_EQ(get_secret("openrouter_api_key").value(), std::nullopt);
  }
}

TEST_F(SecretFallbacks, DeleteReportsADataRootFailureAndStopsThere) {
  auto where = locations("frameio_tokens");
  where[0].put("v");
  where[4].put("v");
  // A folder where the flat file should be cannot be removed as a file.
  fs::create_directories(machine.data_root() / ".secret_frameio_tokens" / "x");
  auto deleted = delete_secret_files("frameio_tokens");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is<app_error::Io>());
  EXPECT_FALSE(where[0].present());
  EXPECT_TRUE(where[4].present());  // the later steps were skipped

  // Best-effort locations never fail a delete.
  fs::remove_all(machine.data_root() / ".secret_frameio_tokens");
  machine.keychain().set_failing(true);
  EXPECT_TRUE(delete_secret_files("frameio_tokens"));
}

TEST(SecretIsolation, AnIsolatedRootNeverTouchesTheMachineLocations) {
  test::MachineRoot machine;
  auto& kc = machine.keychain();
  ASSERT_TRUE(kc.write_password(fsutil::kBundleIdentifier, "brave_search_api_key", "kc"));
  spit_with_mode(machine.legacy_dir() / ".secret_brave_search_api_key", "legacy");

  test::TempRoot isolated;
  ASSERT_TRUE(fsutil::uses_isolated_data_root());
  EXPECT_EQ(legacy_fallback_dir(), std::nullopt);
  EXPECT_EQ(get_secret("brave_search_api_key").value(), std::nullopt);
  EXPECT_EQ(profile_keyring_entry(fsutil::kBundleIdentifier, "x").value(), std::nullopt);
  ASSERT_TRUE(delete_secret_files("brave_search_api_key"));
  EXPECT_TRUE(kc.contains(fsutil::kBundleIdentifier, "brave_search_api_key"));
  EXPECT_TRUE(fs::exists(machine.legacy_dir() / ".secret_brave_search_api_key"));
}

TEST(PlatformKeychain, HasNoItemsAndRefusesWrites) {
  auto kc = platform_keychain();
  EXPECT_EQ(kc->read_password("s", "a").value(), std::nullopt);
  EXPECT_EQ(kc->delete_password("s", "a").value(), false);
  auto written = kc->write_password("s", "a", "secret-value");
  ASSERT_FALSE(written);
  EXPECT_STREQ(written.error().kind(), "keyring");
  EXPECT_EQ(written.error().message(), "keychain: keychain not available on this platform");
}

// ---------------------------------------------------------------------------------------------
// Local fingerprints

class Fingerprint : public test::TempRootTest {};

TEST_F(Fingerprint, IsTheDigestOfOwnerOrganisationAndTrimmedKey) {
  // sha256 of the compact text [null,null,"sk-or-1"].
  EXPECT_EQ(local_openrouter_source(std::nullopt, "  sk-or-1\n"),
            "local:v1:d41a9b2165960bddbe3b29c3497b0ad69f3fce5cb88293d36ce1a69937ba3b9e");
  // sha256 of ["user-a","o\"1","k"]: the owner file's trimmed id, JSON string escaping.
  ASSERT_TRUE(identity::set_local_account_owner(" user-a\n"));
  EXPECT_EQ(local_openrouter_source("o\"1", "k"),
            "local:v1:e1cbc1ba2676443372d409a85e81de72a4697628b84a49beb6f01dc52fb4578d");
}

TEST_F(Fingerprint, DiffersByOwnerAndScope) {
  const std::string personal = local_openrouter_source(std::nullopt, "k");
  const std::string org = local_openrouter_source("org1", "k");
  EXPECT_NE(personal, org);
  EXPECT_EQ(personal, local_openrouter_source(std::nullopt, " k "));
  ASSERT_TRUE(identity::set_local_account_owner("user-a"));
  const std::string owned = local_openrouter_source(std::nullopt, "k");
  EXPECT_NE(owned, personal);
  ASSERT_TRUE(identity::set_local_account_owner("user-b"));
  EXPECT_NE(local_openrouter_source(std::nullopt, "k"), owned);

  EXPECT_TRUE(is_local_openrouter_source(local_openrouter_source("org1", "k"), "org1", "k"));
  EXPECT_FALSE(is_local_openrouter_source(local_openrouter_source("org1", "k"), "org2", "k"));
  EXPECT_FALSE(
      is_local_openrouter_source(local_openrouter_source(std::nullopt, "  "), std::nullopt, "  "));
}

// ---------------------------------------------------------------------------------------------
// OpenRouter slots keep their recorded source in step

class OpenRouterSlots : public test::TempRootTest {
 protected:
  void SetUp() override { workspace::install_settings_services(); }
  void TearDown() override { set_key_source_ledger(nullptr); }

  static nlohmann::json sources() { return settings_json()["provider_key_sources"]; }
};

TEST_F(OpenRouterSlots, GenericWriteClearsOnlyThatScopesSource) {
  write_settings_json({{"provider_key_sources",
                        {{"org1", {{"openrouter", "workspace"}, {"openai", "env"}}},
                         {"org2", {{"openrouter", "workspace"}}}}}});
  ASSERT_TRUE(set_secret("openrouter_api_key__org1", "sk-or-1"));
  EXPECT_EQ(get_secret("openrouter_api_key__org1").value(), "sk-or-1");
  EXPECT_EQ(sources(), nlohmann::json({{"org1", {{"openai", "env"}}},
                                       {"org2", {{"openrouter", "workspace"}}}}));
}

TEST_F(OpenRouterSlots, LocalSaveRecordsTheFingerprint) {
  ASSERT_TRUE(set_local_openrouter_key("org1", " sk-or-mine "));
  EXPECT_EQ(saved_openrouter_key("org1").value(), "sk-or-mine");
  EXPECT_EQ(sources()["org1"]["openrouter"], local_openrouter_source("org1", "sk-or-mine"));

  ASSERT_TRUE(set_local_openrouter_key(std::nullopt, "sk-or-personal"));
  EXPECT_EQ(sources()["personal"]["openrouter"],
            local_openrouter_source(std::nullopt, "sk-or-personal"));

  auto blank = set_local_openrouter_key("org1", " \n");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Save a non-empty OpenRouter key.");
  EXPECT_EQ(saved_openrouter_key("org1").value(), "sk-or-mine");
}

TEST_F(OpenRouterSlots, ClearingAnOrganisationKeyNeedsTheWorkspaceSource) {
  ASSERT_TRUE(set_local_openrouter_key("org1", "sk-or-mine"));
  ASSERT_TRUE(clear_workspace_openrouter_key("org1"));
  EXPECT_EQ(saved_openrouter_key("org1").value(), "sk-or-mine");
  EXPECT_TRUE(sources()["org1"]["openrouter"].get<std::string>().starts_with("local:v1:"));

  write_settings_json({{"provider_key_sources", {{"org1", {{"openrouter", "workspace"}}}}}});
  ASSERT_TRUE(clear_workspace_openrouter_key("org1"));
  EXPECT_EQ(saved_openrouter_key("org1").value(), std::nullopt);
  EXPECT_TRUE(sources().is_null());
}

TEST_F(OpenRouterSlots, DeletingAKeyClearsItsSource) {
  for (const char* source : {"workspace", "manual"}) {
    SCOPED_TRACE(source);
    ASSERT_TRUE(set_secret("openrouter_api_key__org1", "sk"));
    write_settings_json({{"provider_key_sources", {{"org1", {{"openrouter", source}}}}}});
    ASSERT_TRUE(delete_secret("openrouter_api_key__org1"));
    EXPECT_EQ(saved_openrouter_key("org1").value(), std::nullopt);
    EXPECT_TRUE(sources().is_null());
  }
}

TEST_F(OpenRouterSlots, AnUnusableSettingsFileStopsTheKeyChange) {
  ASSERT_TRUE(set_secret("openrouter_api_key", "old"));
  spit_with_mode(root() / "settings.json", "{ not json");
  EXPECT_FALSE(set_secret("openrouter_api_key", "new"));
  EXPECT_FALSE(set_local_openrouter_key(std::nullopt, "new"));
  EXPECT_FALSE(delete_api_key());
  EXPECT_EQ(get_api_key().value(), "old");
  EXPECT_EQ(slurp(root() / "settings.json"), "{ not json");
}

TEST_F(OpenRouterSlots, WithoutTheSettingsStoreSlotsAreRefused) {
  set_key_source_ledger(nullptr);
  auto written = set_secret("openrouter_api_key__org1", "sk");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is<app_error::Config>());
  EXPECT_FALSE(fs::exists(root() / ".secrets" / "workspace" / "openrouter_api_key__org1"));
  // Other accounts, and OpenRouter slots of other roots or namespaces, do not need it.
  EXPECT_TRUE(set_secret("openai_api_key", "sk"));
  EXPECT_TRUE(set_secret_ns_in(root(), "mcp", "openrouter_api_key", "sk"));
}

TEST(OpenRouterSlotNames, AreRecognised) {
  auto personal = openrouter_slot_scope("openrouter_api_key");
  ASSERT_TRUE(personal);
  EXPECT_EQ(*personal, std::nullopt);
  EXPECT_EQ(openrouter_slot_scope("openrouter_api_key__o1").value(), "o1");
  EXPECT_EQ(openrouter_slot_scope("openrouter_api_key__"), std::nullopt);
  EXPECT_EQ(openrouter_slot_scope("openai_api_key"), std::nullopt);
  EXPECT_EQ(openrouter_account("o1"), "openrouter_api_key__o1");
  EXPECT_EQ(openrouter_account(std::nullopt), "openrouter_api_key");
}

}  // namespace
}  // namespace zorv::account
