/*
 * Checks how the source of each organisation's OpenRouter key is recorded in settings.json under
 * provider_key_sources, with no organisation stored as "personal". The helpers take the settings
 * lock and hand it to the locked functions under test, and a hook counts settings writes so that a
 * skipped write can be told from a repeated one. The first tests set, clear and read the source
 * directly. The later ones go through the account store and general settings saves, which keep a
 * key's fingerprint only while it matches.
 */
#include "workspace/openrouter_ownership.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account/secret_store.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

namespace fs = std::filesystem;
using ::zorv::test::slurp;
using ::zorv::test::spit;
using Json = nlohmann::json;

class OpenRouterOwnership : public ::zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    install_settings_services();
    set_note_own_settings_write([this](std::string_view) { ++writes; });
  }
  // The hooks are global and outlive the test. The write hook captures this, so leaving it set
  // would let a later write reach a destroyed fixture.
  void TearDown() override {
    account::set_key_source_ledger(nullptr);
    identity::set_settings_access({});
    set_note_own_settings_write({});
  }

  fs::path file() const { return root() / "settings.json"; }
  // On this non-const temporary, operator[] yields null for a missing key, so is_null() below also
  // means that the whole section is gone.
  Json sources() const { return Json::parse(slurp(file()))["provider_key_sources"]; }
  // Writes the file directly, without the settings writer, so tests can plant values that a normal
  // save might change.
  void write_sources(const Json& sources) const {
    spit(file(), test::settings_doc({{"provider_key_sources", sources}}).dump(2));
  }

  // The lock lasts until the function returns, so a test must not hold it around this call. A
  // nullopt source means clear.
  static Status write(std::optional<std::string_view> org, std::optional<std::string_view> source) {
    auto held = settings_persistence_lock();
    return write_openrouter_source_locked(held, org, source);
  }
  static std::expected<bool, AppError> is_workspace(std::optional<std::string_view> org) {
    auto held = settings_persistence_lock();
    return openrouter_source_is_workspace_locked(held, org);
  }

  int writes = 0;
};

TEST_F(OpenRouterOwnership, WritingWithoutAFileStartsFromTheDefaults) {
  ASSERT_TRUE(write("org1", "workspace"));
  const Json on_disk = Json::parse(slurp(file()));
  EXPECT_EQ(on_disk["provider_key_sources"], Json({{"org1", {{"openrouter", "workspace"}}}}));
  EXPECT_EQ(on_disk["mcp_servers"], Json::array());  // raw: no normalised read behind it
  types::Settings expected{};
  expected.provider_key_sources = {{"org1", {{"openrouter", "workspace"}}}};
  // Comparing the full text shows that the new file is the defaults plus this one entry and
  // nothing else.
  EXPECT_EQ(slurp(file()), types::settings_file_text(expected));
}

TEST_F(OpenRouterOwnership, WritingReplacesOnlyThatScopesSource) {
  write_sources({{"org1", {{"openrouter", "workspace"}, {"openai", "env"}}},
                 {"personal", {{"openrouter", "manual"}}}});
  ASSERT_TRUE(write("org1", "local:v1:abc"));
  // No organisation selects "personal"; org1's "openai" entry must survive the write above as
  // well.
  ASSERT_TRUE(write(std::nullopt, "workspace"));
  EXPECT_EQ(sources(), Json({{"org1", {{"openrouter", "local:v1:abc"}, {"openai", "env"}}},
                             {"personal", {{"openrouter", "workspace"}}}}));
}

TEST_F(OpenRouterOwnership, ClearingRewritesOnlyWhenThereIsSomethingToClear) {
  ASSERT_TRUE(write(std::nullopt, std::nullopt));
  EXPECT_FALSE(fs::exists(file()));

  write_sources({{"org1", {{"openai", "env"}}}, {"org2", {{"openrouter", "workspace"}}}});
  const std::string before = slurp(file());
  writes = 0;
  // org1 has an entry for another provider only and org3 has none at all. Both count as nothing to
  // clear, so there is no write and no backup.
  ASSERT_TRUE(write("org1", std::nullopt));
  ASSERT_TRUE(write("org3", std::nullopt));
  EXPECT_EQ(slurp(file()), before);
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(fsutil::newest_backups(file()).empty());

  ASSERT_TRUE(write("org2", std::nullopt));
  EXPECT_EQ(writes, 1);
  // org2 held only this one source, so its emptied object is removed too.
  EXPECT_EQ(sources(), Json({{"org1", {{"openai", "env"}}}}));

  write_sources({{"personal", {{"openrouter", "workspace"}}}});
  ASSERT_TRUE(write(std::nullopt, std::nullopt));
  EXPECT_TRUE(sources().is_null());
}

TEST_F(OpenRouterOwnership, OnlyTheExactWorkspaceSourceMarksAnOrganisationsKey) {
  EXPECT_FALSE(is_workspace("org1").value());  // no file
  // org2 differs only in its capital letter, and org5 has the right value under the wrong
  // provider. org6, asked for below, is not in the file.
  write_sources({{"org1", {{"openrouter", "workspace"}}},
                 {"org2", {{"openrouter", "Workspace"}}},
                 {"org3", {{"openrouter", "local:v1:" + std::string(64, '0')}}},
                 {"org4", {{"openrouter", "manual"}}},
                 {"org5", {{"openai", "workspace"}}},
                 {"personal", {{"openrouter", "workspace"}}}});
  EXPECT_TRUE(is_workspace("org1").value());
  EXPECT_TRUE(is_workspace(std::nullopt).value());
  for (const char* org : {"org2", "org3", "org4", "org5", "org6"})
    EXPECT_FALSE(is_workspace(org).value()) << org;
}

TEST_F(OpenRouterOwnership, AnUnusableFileIsAnErrorAndStaysAsItIs) {
  spit(file(), "[1,2");
  EXPECT_EQ(is_workspace("org1").error().io_kind(), IoKind::InvalidData);
  EXPECT_FALSE(write("org1", "workspace"));
  // Even clearing fails here: an unreadable file is not taken for one with nothing to clear.
  EXPECT_FALSE(write("org1", std::nullopt));
  EXPECT_EQ(slurp(file()), "[1,2");
  EXPECT_EQ(writes, 0);
}

TEST_F(OpenRouterOwnership, LocalFingerprintsFollowTheSavedKey) {
  ASSERT_TRUE(account::set_local_openrouter_key("org1", "sk-1"));
  const std::string fingerprint = account::local_openrouter_source("org1", "sk-1");
  // The second round starts from a file that the first save wrote, so the fingerprint must survive
  // repeated unrelated saves.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(update_settings([](types::Settings& s) { s.user_name = "someone"; }));
    EXPECT_EQ(sources()["org1"]["openrouter"], fingerprint);
  }
  // Saved through the generic write, the key loses the fingerprint at once.
  ASSERT_TRUE(account::set_secret("openrouter_api_key__org1", "sk-2"));
  EXPECT_TRUE(sources().is_null());

  // Another owner no longer matches the recorded fingerprint.
  ASSERT_TRUE(account::set_local_openrouter_key("org1", "sk-3"));
  ASSERT_TRUE(identity::set_local_account_owner("new-owner"));
  // The update changes nothing itself; saving is enough to compare the fingerprint again and drop
  // it.
  ASSERT_TRUE(update_settings([](types::Settings&) {}));
  EXPECT_TRUE(sources().is_null());
}

TEST_F(OpenRouterOwnership, ClearingSaveWritesSourcesExactlyAsGiven) {
  types::Settings s{};
  // No saved key backs this value. A general save drops a fingerprint that does not match, but
  // this save must write it untouched.
  s.provider_key_sources = {{"org9", {{"openrouter", "local:v1:unverified"}}}};
  s.sync_token = "never-in-the-file";
  ASSERT_TRUE(save_settings_clearing_openrouter_sources(s));
  EXPECT_EQ(sources(), Json({{"org9", {{"openrouter", "local:v1:unverified"}}}}));
  EXPECT_EQ(slurp(file()).find("never-in-the-file"), std::string::npos);
  // The token is left out of the file and is not passed on to the secret store either.
  EXPECT_EQ(account::get_secret("sync_token").value(), std::nullopt);
}

}  // namespace
}  // namespace zorv::workspace
