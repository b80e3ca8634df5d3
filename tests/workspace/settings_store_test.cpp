/*
 * Exercises how settings.json is read, repaired, saved and migrated under a temporary root. Tests
 * write raw documents or go through the store, then compare the returned record with the file, the
 * secret store, the backups and the quarantine. Two kinds of read run through them: get_settings
 * is tolerant and answers with defaults for an unusable file, while get_settings_retrying is
 * strict and reports an error. Writers share one persistence lock that a thread must not take
 * twice, and the fixture installs process-wide hooks that it has to take down again after each
 * test.
 */
#include "workspace/settings_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/openrouter_ownership.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

namespace fs = std::filesystem;
using ::zorv::test::slurp;
using ::zorv::test::spit;
using Json = nlohmann::json;
using types::Settings;

// The guard stands for a lock that is held, so it has to stay in the scope that took it.
// settings_persistence_lock can still return it by value, because the result is built directly in
// the caller's variable.
static_assert(!std::is_copy_constructible_v<SettingsLockGuard>);
static_assert(!std::is_move_constructible_v<SettingsLockGuard>);

class SettingsStore : public ::zorv::test::TempRootTest {
 protected:
  void SetUp() override { install_settings_services(); }
  // These hooks outlive a single test. The one set in EveryWriteIsAnnouncedWithItsBytes, for
  // example, refers to a local vector of that test, so a later write must not reach it.
  void TearDown() override {
    account::set_key_source_ledger(nullptr);
    identity::set_settings_access({});
    set_note_own_settings_write({});
  }

  fs::path file() const { return root() / "settings.json"; }
  Json on_disk() const { return Json::parse(slurp(file())); }
  void write_doc(const Json& d) const { spit(file(), d.dump(2)); }
  std::vector<fs::path> backups() const { return fsutil::newest_backups(file()); }
  // Returns the contents of the quarantined files, leaving out the .error.txt files beside them. A
  // missing directory counts as nothing quarantined. Directory iteration has no fixed order, so a
  // test expecting several entries would have to sort them.
  std::vector<std::string> quarantined() const {
    std::vector<std::string> out;
    const fs::path dir = root() / ".quarantine";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (e.is_regular_file() && !e.path().string().ends_with(".error.txt"))
        out.push_back(slurp(e.path()));
    return out;
  }
  // The tolerant read. A failure is recorded without ending the test, and plain defaults are
  // returned so that the caller can go on.
  static Settings read() {
    auto s = get_settings();
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : Settings{};
  }
};

std::vector<std::string> row_ids(const Settings& s) {
  std::vector<std::string> ids;
  for (const auto& row : s.mcp_servers) ids.push_back(row.id);
  return ids;
}

// The order matters: ensure_builtin_servers inserts missing rows at these positions. A read of the
// settings also adds zorv-shop and zorv-social, which are not part of this list.
const std::vector<std::string> kBuiltinIds = {"zorv-design", "zorv-canvas", "zorv-media",
                                              "zorv-cron",   "zorv-fs",     "zorv-apps"};

// ---------------------------------------------------------------------------------------------
// Normalised reads

TEST_F(SettingsStore, NoFileReadsAsNormalisedDefaultsAndWritesNothing) {
  // The strict read must agree with the tolerant one here, because a missing file is an ordinary
  // state and not an error.
  for (auto reader : {&get_settings, &get_settings_retrying}) {
    auto s = reader();
    ASSERT_TRUE(s);
    auto ids = kBuiltinIds;
    ids.insert(ids.end(), {"zorv-shop", "zorv-social"});
    EXPECT_EQ(row_ids(*s), ids);
    for (const auto& row : s->mcp_servers) {
      EXPECT_TRUE(row.enabled && row.builtin) << row.id;
      EXPECT_EQ(row.url, "builtin://" + row.id);
      EXPECT_FALSE(row.transport || row.created_at);
    }
    // Index 4 is the fifth built-in row; index 7 is the last of the two rows that follow the six
    // built-in ones.
    EXPECT_EQ(s->mcp_servers[4].name, "Zorv Local Files");
    EXPECT_EQ(s->mcp_servers[7].name, "Zorv Social");
    // The rows were checked above, so copying them lets one comparison show that every other field
    // has its default.
    Settings expected{};
    expected.mcp_servers = s->mcp_servers;
    EXPECT_EQ(*s, expected);
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStore, ServerAddressKeysAreReconciled) {
  struct Case {
    Json primary, other;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, "  https://sync.example//  ", "https://sync.example"},
      {"  ", "https://b.example/", "https://b.example"},
      {nullptr, "///", std::nullopt},
      {"  ", "///", "  "},
      {"https://a.example", "https://b.example", "https://a.example"},
      {"https://a.example", nullptr, "https://a.example"},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.primary.dump() + " " + c.other.dump());
    write_doc(test::settings_doc({{"zorv_server_url", c.primary}, {"sync_server_url", c.other}}));
    Settings s = read();
    EXPECT_EQ(s.zorv_server_url, c.want);
    EXPECT_EQ(s.sync_server_url, c.want);
  }
}

TEST_F(SettingsStore, ServerRowsAndDisabledToolsAreRepaired) {
  write_doc(test::settings_doc(
      {{"mcp_servers",
        {{{"id", "mine"},
          {"name", "Mine"},
          {"url", "http://127.0.0.1:9"},
          {"enabled", false},
          {"builtin", false}},
         {{"id", "monid"}, {"name", "Old"}, {"url", "x"}, {"enabled", false}, {"builtin", false}},
         {{"id", "zorv-shop"},
          {"name", "Zorv Shop"},
          {"url", "http://elsewhere"},
          {"enabled", false},
          {"builtin", false}},
         {{"id", "zorv-media"},
          {"name", "Media?"},
          {"url", "x"},
          {"enabled", false},
          {"builtin", false},
          {"created_at", "2024-01-01"}}}},
       {"mcp_disabled_tools",
        {{"zorv-media", {"generate"}},
         {"zorv-design", {"a"}},
         {"zorv-cron", {"b"}},
         {"mine", {"c"}}}}}));
  // Traced: the file holds mine, monid, zorv-shop, zorv-media. Design goes in at 0 and canvas at
  // 1, which pushes mine to 2; zorv-media already exists and stays last; cron, fs and apps go in
  // at 3, 4 and 5. The former monid row therefore ends up at 6.
  Settings s = read();

  // Missing built-in rows are inserted at their table positions; rows found elsewhere are
  // repaired where they stand; the renamed row takes the place of its old id.
  EXPECT_EQ(row_ids(s),
            (std::vector<std::string>{"zorv-design", "zorv-canvas", "mine", "zorv-cron", "zorv-fs",
                                      "zorv-apps", "zorv-social", "zorv-shop", "zorv-media"}));
  const auto ids = row_ids(s);
  // The rename supplies zorv-social, and zorv-shop was already in the file, so neither may be
  // appended a second time.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zorv-social"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "zorv-shop"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "monid"), 0);

  for (const auto& row : s.mcp_servers) {
    if (row.id == "zorv-social") {
      EXPECT_TRUE(row.enabled);
      EXPECT_FALSE(row.builtin);  // renamed rows keep their flag
      EXPECT_EQ(row.name, "Zorv Social");
      EXPECT_EQ(row.url, "builtin://zorv-social");
    } else if (row.id == "zorv-shop") {
      EXPECT_TRUE(row.enabled);
      // Unlike zorv-media below, this row does not get its builtin flag set, though it is switched
      // on and its address is replaced.
      EXPECT_FALSE(row.builtin);
      EXPECT_EQ(row.url, "builtin://zorv-shop");
    } else if (row.id == "zorv-media") {
      EXPECT_TRUE(row.enabled && row.builtin);
      EXPECT_EQ(row.name, "Zorv Media");
      // A repair replaces the name and the flags but keeps the creation date.
      EXPECT_EQ(row.created_at, "2024-01-01");
    } else if (row.id == "mine") {
      // A row that is not in the table keeps the user's switch.
      EXPECT_FALSE(row.enabled);
    }
  }
  // The lists for zorv-media and zorv-design are dropped by the read. zorv-cron keeps its list, so
  // being built in is not what decides this.
  EXPECT_EQ(s.mcp_disabled_tools.size(), 2u);
  EXPECT_TRUE(s.mcp_disabled_tools.contains("zorv-cron"));
  EXPECT_TRUE(s.mcp_disabled_tools.contains("mine"));
}

TEST(EnsureBuiltinServers, InsertsAtTablePositionsAndRepairsInPlace) {
  std::vector<types::McpServerConfig> rows;
  EXPECT_TRUE(ensure_builtin_servers(rows));
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].id, kBuiltinIds[i]);
  // The result says whether anything changed; a second pass over complete rows must report false.
  EXPECT_FALSE(ensure_builtin_servers(rows));

  types::McpServerConfig mine{"mine", "Mine", "http://127.0.0.1:1", true, false, {}, {}};
  // The braced list copies rows[3] before the assignment replaces the vector, so using an element
  // of rows on the right is fine.
  rows = {mine, rows[3]};
  rows[1].enabled = false;  // zorv-cron, switched off
  // Design, canvas and media go in at 0 to 2, which moves mine to 3 and cron to 4. Cron is found
  // there and left in place, then fs at 4 and apps at 5 push it to 6.
  EXPECT_TRUE(ensure_builtin_servers(rows));
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zorv-design", "zorv-canvas", "zorv-media", "mine",
                                           "zorv-fs", "zorv-apps", "zorv-cron"}));
  // Built-in rows cannot stay switched off: the repair enables them again.
  EXPECT_TRUE(rows[6].enabled);
}

// ---------------------------------------------------------------------------------------------
// The sync token lives in the secret store

TEST_F(SettingsStore, SyncTokenIsReadFromTheSecretStore) {
  write_doc(test::settings_doc({{"sync_token", nullptr}}));
  ASSERT_TRUE(account::set_secret("sync_token", "stored-token"));
  EXPECT_EQ(read().sync_token, "stored-token");
  // The stored token is added to the returned record only; reading must not put it back in the
  // file.
  EXPECT_TRUE(on_disk()["sync_token"].is_null());

  // A token of white space only counts as present; an empty one does not.
  write_doc(test::settings_doc({{"sync_token", "  "}}));
  EXPECT_EQ(read().sync_token, "  ");
  write_doc(test::settings_doc({{"sync_token", ""}}));
  EXPECT_EQ(read().sync_token, "stored-token");
}

TEST_F(SettingsStore, SaveMovesTheSyncTokenOutOfTheFile) {
  Settings s = read();
  // The space and line break around the token are trimmed before it reaches the secret store,
  // which later returns "tok-1".
  s.sync_token = "  tok-1\n";
  s.sync_session_token = "session-1";
  const Settings before = s;
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(s, before);  // the caller's record is untouched
  EXPECT_TRUE(on_disk()["sync_token"].is_null());
  EXPECT_TRUE(on_disk()["sync_session_token"].is_null());
  // Searches the raw bytes, so a token that slipped in under some other key would be noticed too.
  EXPECT_EQ(slurp(file()).find("tok-1"), std::string::npos);
  EXPECT_EQ(slurp(file()).find("session-1"), std::string::npos);
  EXPECT_EQ(account::get_secret("sync_token").value(), "tok-1");
  EXPECT_EQ(read().sync_token, "tok-1");

  // An absent token means "no change": the stored secret survives the save.
  s.sync_token.reset();
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(account::get_secret("sync_token").value(), "tok-1");

  // A blank token, unlike an absent one, deletes the stored secret. The rest of the record is
  // still saved.
  s.sync_token = " ";
  s.user_name = "After blank";
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(account::get_secret("sync_token").value(), std::nullopt);
  EXPECT_EQ(on_disk()["user_name"], "After blank");
}

// ---------------------------------------------------------------------------------------------
// Unusable files

TEST_F(SettingsStore, UnusableFileWithoutBackupIsQuarantinedAndNeverOverwritten) {
  // The closing brace is missing, so the text does not parse although its values can still be made
  // out.
  const std::string damaged = "{\"auto_route\": true, \"user_name\": \"Ada\"";
  spit(file(), damaged);

  // The expected value comes from a reader that reports no file. A bare Settings{} would not
  // match, since it lacks the server rows that normalising adds.
  EXPECT_EQ(read(), *settings_with([](const fs::path&) {
              return std::expected<std::optional<Settings>, AppError>(std::nullopt);
            }));
  EXPECT_EQ(quarantined(), std::vector<std::string>{damaged});

  // The strict read tells the caller what the tolerant one hides, so code that is about to write
  // can stop.
  auto strict = get_settings_retrying();
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(strict.error().message(),
            "io: " + file().string() + " is present but could not be read");

  // This record holds defaults, not the user's data. Were it saved, it would replace a file that
  // might still be rescued by hand, so each way of saving has to refuse and leave the bytes alone.
  Settings defaults = read();
  defaults.user_name = "Someone else";
  EXPECT_FALSE(save_settings(defaults));
  EXPECT_FALSE(update_settings([](Settings& s) { s.user_name = "x"; }));
  EXPECT_FALSE(save_settings_clearing_openrouter_sources(defaults));
  EXPECT_EQ(slurp(file()), damaged);
  EXPECT_EQ(quarantined().size(), 1u);  // the same content is kept once
}

TEST_F(SettingsStore, UnusableFileWithABackupIsRestored) {
  spit(root() / "settings.json.bak.20240101T000000000", test::settings_doc({{"user_name", "From backup"}}).dump());
  // An empty file counts as unusable, not as missing; a missing one would have given defaults.
  spit(file(), "");
  EXPECT_EQ(read().user_name, "From backup");
  // The backup is written back to the file as well as returned, which is why the strict read and
  // the update below succeed.
  EXPECT_EQ(on_disk()["user_name"], "From backup");
  EXPECT_TRUE(get_settings_retrying());
  EXPECT_TRUE(update_settings([](Settings& s) { s.user_name = "Saved"; }));
  EXPECT_EQ(read().user_name, "Saved");
  EXPECT_TRUE(quarantined().empty());
}

// ---------------------------------------------------------------------------------------------
// Retries

TEST_F(SettingsStore, OnlyTransientIoFailuresAreRetried) {
  // The pauses between attempts run on this clock, so the test can check their exact length.
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  auto previous = set_clock(fake);
  struct Case {
    const char* name;
    std::vector<std::optional<AppError>> answers;  // nullopt: a record
    int calls;
    bool ok;
  };
  auto io = [](int err) { return std::optional<AppError>(AppError::from_errno(err)); };
  // EINTR, EBUSY, EIO and EAGAIN are tried again, up to three attempts in all. "always busy"
  // offers a record as its fourth answer, which must never be asked for. The other errors would
  // not go away by waiting, so they end the read at the first attempt.
  const std::vector<Case> cases = {
      {"interrupted twice, then a record", {io(EINTR), io(EBUSY), std::nullopt}, 3, true},
      {"always busy", {io(EIO), io(EAGAIN), io(EBUSY), std::nullopt}, 3, false},
      {"permission denied", {io(EACCES), std::nullopt}, 1, false},
      {"not found", {io(ENOENT), std::nullopt}, 1, false},
      {"invalid input", {io(EINVAL), std::nullopt}, 1, false},
      {"invalid data",
       {std::optional<AppError>(AppError::io(IoKind::InvalidData, "x")), std::nullopt},
       1,
       false},
      {"json", {std::optional<AppError>(AppError::json("bad")), std::nullopt}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    const auto start = fake->now_mono();
    auto result = settings_with_retries(
        [&](const fs::path&) -> std::expected<std::optional<Settings>, AppError> {
          const auto& answer = c.answers[static_cast<std::size_t>(calls++)];
          if (answer) return std::unexpected(*answer);
          return std::optional<Settings>(Settings{});
        });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.has_value(), c.ok);
    // The pause is 25 ms between attempts with none after the last: three calls take 50 ms, a
    // single call takes 0.
    EXPECT_EQ(fake->now_mono() - start, std::chrono::milliseconds(25) * (c.calls - 1));
  }
  // The clock is process-wide. The loop uses only EXPECT, so a failed case cannot skip this line.
  set_clock(previous);
}

// ---------------------------------------------------------------------------------------------
// The lock

TEST_F(SettingsStore, ReEntryIsAnErrorNotADeadlock) {
  {
    auto held = settings_persistence_lock();
    // Waiting here would never end, because the holder is the waiting thread itself. The store
    // throws instead, and so do calls that take the lock internally, such as save_settings and
    // set_api_key.
    EXPECT_THROW((void)settings_persistence_lock(), AppError);
    EXPECT_THROW((void)save_settings(Settings{}), AppError);
    EXPECT_THROW((void)account::set_api_key("k"), AppError);
    // Code that already holds the lock writes through this call, passing its guard instead of
    // locking again.
    EXPECT_TRUE(write_settings_raw(held, Settings{}));
  }
  // A holder that failed released the lock on its way out.
  try {
    auto held = settings_persistence_lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Saves from a second thread so that the lock itself is tested and not just the check for
  // re-entry on the same thread.
  std::thread other([] { EXPECT_TRUE(save_settings(Settings{})); });
  other.join();
}

// Inside a reuse scope the file is read once; a save of the same thread, the end of the scope
// and an update (which must see every save) read it afresh, and other threads never share it.
TEST_F(SettingsStore, AReuseScopeReadsOnceUntilASaveOrItsEnd) {
  ASSERT_TRUE(save_settings(Settings{}));
  // Changes one key directly in the file, without the store noticing. Whichever theme a later read
  // returns shows whether it came from the file or from the scope.
  const auto theme_on_disk = [&](const char* theme) {
    Json d = on_disk();
    d["theme"] = theme;
    write_doc(d);
  };
  theme_on_disk("dark");
  {
    const SettingsReuse scope;
    // The first read in the scope is the one that is remembered, for strict and tolerant reads
    // alike.
    auto first = get_settings_retrying();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(read().theme, "dark");
    theme_on_disk("light");  // written behind the store's back: the scope keeps its read
    EXPECT_EQ(read().theme, "dark");
    EXPECT_EQ(get_settings_retrying()->theme, "dark");
    std::string other;
    // The new thread has opened no scope, so it sees the file as it is now.
    std::thread([&] { other = read().theme; }).join();
    EXPECT_EQ(other, "light");
    // An update reads the file itself, and its save ends the scope's read.
    ASSERT_TRUE(update_settings([](Settings& s) { s.disabled_plugins.push_back("p"); }));
    // Had the update started from the remembered record, its save would have put "dark" back over
    // the newer value.
    EXPECT_EQ(on_disk()["theme"], "light");
    EXPECT_EQ(read().theme, "light");
    ASSERT_EQ(get_settings_retrying()->theme, "light");  // the scope's read again
    {
      const SettingsReuse inner;  // nested: the outer scope's read stands
      theme_on_disk("sepia");
      EXPECT_EQ(get_settings_retrying()->theme, "light");
    }
    // The end of the inner scope must not drop what the outer one remembers, so "sepia" stays
    // unseen until the outer scope ends too.
    EXPECT_EQ(get_settings_retrying()->theme, "light");
  }
  EXPECT_EQ(read().theme, "sepia");
}

// A tolerant read under a scope reads strictly first, so that the strict and tolerant reads
// after it reuse it (start-up's migrations and user id read the file once); a file the strict
// read refuses still reads as the defaults, quarantined once, and nothing is remembered.
TEST_F(SettingsStore, ATolerantReadUnderAScopeIsReusedUnlessTheFileIsUnusable) {
  ASSERT_TRUE(save_settings(Settings{}));
  Json d = on_disk();
  d["theme"] = "dark";
  write_doc(d);
  {
    const SettingsReuse scope;
    EXPECT_EQ(read().theme, "dark");
    d["theme"] = "light";
    write_doc(d);  // behind the store's back
    EXPECT_EQ(get_settings_retrying()->theme, "dark");
    EXPECT_EQ(read().theme, "dark");
  }
  EXPECT_EQ(read().theme, "light");

  const std::string damaged = "{\"theme\": \"sepia\"";
  // The save above may have left a backup, and a damaged file with a backup is restored instead of
  // being read as defaults.
  for (const fs::path& backup : backups()) fs::remove(backup);
  spit(file(), damaged);
  const Settings defaults = *settings_with([](const fs::path&) {
    return std::expected<std::optional<Settings>, AppError>(std::nullopt);
  });
  {
    const SettingsReuse scope;
    EXPECT_EQ(read(), defaults);
    // The tolerant read just returned defaults. Remembering them would let this strict read
    // succeed and hide the damage from a writer.
    EXPECT_FALSE(get_settings_retrying());
    write_doc(d);
    EXPECT_EQ(read().theme, "light");  // nothing was remembered
  }
  // The damaged bytes are kept once, although they were read more than once.
  EXPECT_EQ(quarantined(), std::vector<std::string>{damaged});
}

TEST_F(SettingsStore, ConcurrentUpdatesAreNeverLost) {
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Reading, changing and saving have to happen under one lock. If two threads started from
        // the same record, the later save would drop the earlier one's entry.
        auto done = update_settings([&](Settings& s) {
          s.disabled_plugins.push_back(std::to_string(t) + "-" + std::to_string(i));
        });
        EXPECT_TRUE(done) << done.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  Settings s = read();
  // 6 threads with 8 updates each make 48 entries. Each entry is a distinct "thread-index" string,
  // so a lost or repeated update shows up.
  EXPECT_EQ(s.disabled_plugins.size(), static_cast<std::size_t>(kThreads * kEach));
  // std::unique compares neighbours only, so the entries have to be sorted first.
  std::sort(s.disabled_plugins.begin(), s.disabled_plugins.end());
  EXPECT_EQ(std::unique(s.disabled_plugins.begin(), s.disabled_plugins.end()),
            s.disabled_plugins.end());
}

TEST_F(SettingsStore, EveryWriteIsAnnouncedWithItsBytes) {
  std::vector<std::string> seen;
  // The callback receives the exact bytes written, once per save, so a listener can compare them
  // with the file's content to recognise the store's own write.
  set_note_own_settings_write([&](std::string_view bytes) { seen.emplace_back(bytes); });
  Settings s = read();
  s.user_name = "Noted";
  ASSERT_TRUE(save_settings(s));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], slurp(file()));
}

// ---------------------------------------------------------------------------------------------
// OpenRouter fingerprints in ordinary saves

TEST_F(SettingsStore, SavesKeepOnlyFingerprintsThatStillMatchTheSavedKey) {
  // Storing a key also leaves its fingerprint in the settings file, which the first save below
  // relies on. A key stored without an organisation appears there under "personal".
  ASSERT_TRUE(account::set_local_openrouter_key("org1", "sk-org1"));
  ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-personal"));
  const std::string org1 = account::local_openrouter_source("org1", "sk-org1");
  const std::string personal = account::local_openrouter_source(std::nullopt, "sk-personal");

  // A record without the fingerprints keeps the verified ones of the file.
  Settings s = read();
  s.provider_key_sources.reset();
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(on_disk()["provider_key_sources"],
            Json({{"org1", {{"openrouter", org1}}}, {"personal", {{"openrouter", personal}}}}));

  // A fingerprint from the caller for a scope the file does not vouch for is not written;
  // ordinary sources are written as given.
  s.provider_key_sources = {
      {"org2", {{"openrouter", "local:v1:" + std::string(64, 'a')}, {"openai", "env"}}},
      {"org3", {{"openrouter", "workspace"}}}};
  // Of org2 only "openai" survives, because its fingerprint has no verified counterpart in the
  // file. org3's "workspace" is an ordinary source and not a fingerprint, so it stays. The
  // verified entries for org1 and personal are added although the caller left them out.
  ASSERT_TRUE(save_settings(s));
  EXPECT_EQ(on_disk()["provider_key_sources"], Json({{"org1", {{"openrouter", org1}}},
                                                     {"org2", {{"openai", "env"}}},
                                                     {"org3", {{"openrouter", "workspace"}}},
                                                     {"personal", {{"openrouter", personal}}}}));

  // The key changed or vanished behind the store: the next save drops the fingerprint.
  spit(root() / ".secrets" / "workspace" / "openrouter_api_key__org1", "sk-other");
  fs::remove(root() / ".secrets" / "workspace" / "openrouter_api_key");
  // Ordinary sources are not carried over from the file: org2 and org3 disappear because this
  // record no longer names them.
  s.provider_key_sources.reset();
  ASSERT_TRUE(save_settings(s));
  // With no entry left, the key becomes null and not an empty object.
  EXPECT_TRUE(on_disk()["provider_key_sources"].is_null());
}

// ---------------------------------------------------------------------------------------------
// The migrating read and the adoption of a legacy session

TEST_F(SettingsStore, MigrationAdoptsALegacySessionForItsOwner) {
  // A case pairs the stored account owner, called marker here, with the user_id in the file.
  // want_owner is the owner written into the adopted session, want_marker the account owner
  // afterwards.
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    Json user_id;
    std::string want_owner;
    std::optional<std::string> want_marker;
  };
  // The file's user_id wins over the marker, trimmed from " u1 " to "u1". The marker is filled in
  // only if there was none, so in the last case the session belongs to u1 while the marker stays
  // m1.
  const std::vector<Case> cases = {
      {"user, no marker: the user becomes the owner", std::nullopt, " u1 ", "u1", "u1"},
      {"marker, no user: the marker's owner", "m1", nullptr, "m1", "m1"},
      {"marker and user: the user, marker unchanged", "m1", "u1", "u1", "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Secrets, marker and backups live under the root. Left in place, the session adopted in one
    // case would still be stored in the next.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.marker) {
      ASSERT_TRUE(identity::set_local_account_owner(*c.marker));
    }
    write_doc(
        test::settings_doc({{"sync_token", " tok "}, {"sync_session_token", " sess "}, {"user_id", c.user_id}}));
    auto s = get_settings_migrating();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->sync_token, "tok");
    // The returned record keeps the session token with its spaces, whereas the copy in the secret
    // store is trimmed to "sess".
    EXPECT_EQ(s->sync_session_token, " sess ");
    EXPECT_EQ(account::get_secret("sync_token").value(), "tok");
    EXPECT_EQ(account::get_secret("zorv_session").value(),
              "{\"token\":\"sess\",\"user_id\":\"" + c.want_owner + "\"}");
    EXPECT_EQ(identity::local_account_owner(), c.want_marker);
    EXPECT_TRUE(on_disk()["sync_token"].is_null());
    EXPECT_TRUE(on_disk()["sync_session_token"].is_null());
    // The save kept the old bytes as a backup: the tokens left it too.
    ASSERT_FALSE(backups().empty());
    for (const fs::path& b : backups()) {
      // The searches include the quotes and spaces, which is how the values stood in the file
      // before the move.
      EXPECT_EQ(slurp(b).find("\" sess \""), std::string::npos) << b;
      EXPECT_EQ(slurp(b).find("\" tok \""), std::string::npos) << b;
    }
  }
}

// A move cut short after the save: the next migrating read clears the backups; one that is
// not JSON stays as it is.
TEST_F(SettingsStore, MigrationClearsTokensLeftInBackups) {
  // The current file holds no token, so it alone gives no reason to migrate; the backups have to
  // be looked at in any case.
  write_doc(test::settings_doc({{"user_id", "u1"}}));
  const fs::path held = root() / "settings.json.bak.20260101T000000000";
  const fs::path broken = root() / "settings.json.bak.20260102T000000000";
  Json old = test::settings_doc({{"sync_session_token", "sess"}, {"sync_token", "tok"}, {"user_id", "u1"}});
  spit(held, old.dump(2));
  spit(broken, "{\"sync_session_token\": \"sess\"");
  const std::string file_bytes = slurp(file());
  ASSERT_TRUE(get_settings_migrating());
  // Only the two token keys may change in the backup. Comparing the whole document shows that the
  // rest, such as user_id, is still there to restore from.
  old["sync_session_token"] = nullptr;
  old["sync_token"] = nullptr;
  EXPECT_EQ(Json::parse(slurp(held)), old);
  EXPECT_EQ(slurp(broken), "{\"sync_session_token\": \"sess\"");
  // Clearing a backup must not cause a write of the settings file itself.
  EXPECT_EQ(slurp(file()), file_bytes);
}

TEST_F(SettingsStore, MigrationRefusesASessionWithoutOwner) {
  // Neither a user_id nor an account owner is set, so there is nobody the session could be stored
  // for.
  write_doc(test::settings_doc({{"sync_token", "tok"}, {"sync_session_token", "sess"}}));
  auto s = get_settings_migrating();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<app_error::Config>());
  EXPECT_EQ(s.error().message(),
            "legacy account session has no user_id; refusing unowned account adoption");
  // The session stays in the file, so it is not lost and can still be adopted once an owner is
  // known.
  EXPECT_EQ(on_disk()["sync_session_token"], "sess");
  EXPECT_EQ(account::get_secret("sync_token").value(), "tok");  // steps done stay done
  EXPECT_EQ(account::get_secret("zorv_session").value(), std::nullopt);
}

TEST_F(SettingsStore, MigrationKeepsAStoredSessionAndWritesOnlyWhenNeeded) {
  // A session already in the secret store takes precedence. The legacy one is not adopted, but it
  // still has to leave the file.
  ASSERT_TRUE(account::set_secret("zorv_session", "{\"token\":\"kept\",\"user_id\":\"u0\"}"));
  write_doc(test::settings_doc({{"sync_session_token", "sess"}, {"user_id", "u1"}}));
  ASSERT_TRUE(get_settings_migrating());
  EXPECT_EQ(account::get_secret("zorv_session").value(), "{\"token\":\"kept\",\"user_id\":\"u0\"}");
  EXPECT_TRUE(on_disk()["sync_session_token"].is_null());

  // Nothing left to move: the file is not written again.
  const std::string bytes = slurp(file());
  // The backups are compared as well, because a rewrite with identical bytes could show up as a
  // further backup.
  const auto kept_backups = backups();
  ASSERT_TRUE(get_settings_migrating());
  EXPECT_EQ(slurp(file()), bytes);
  EXPECT_EQ(backups(), kept_backups);
}

// ---------------------------------------------------------------------------------------------
// The active organisation

TEST_F(SettingsStore, ActiveOrganisation) {
  // active_org_in is told its root, so the test uses a directory apart from the fixture's own
  // files.
  const fs::path other = root() / "other-root";
  const Json registry = {{"projects", Json::array()},
                         {"clients", Json::array()},
                         {"version", 1},
                         {"orgs",
                          {{{"id", "first"}, {"name", "F"}, {"created_at", "t"}},
                           {{"id", "second"}, {"name", "S"}, {"created_at", "t"}}}}};
  struct Case {
    const char* name;
    std::optional<Json> settings;  // none: no file; a string: raw bytes
    bool with_registry;
    std::optional<std::string> want;
  };
  // The saved id is not checked against the registry, so "gone" is returned as it stands. The
  // registry's first organisation answers only if the id is empty or there is no settings file.
  // "../x" gives no answer at all, where falling back would silently pick another organisation.
  const std::vector<Case> cases = {
      {"an id that no longer exists is still the answer", test::settings_doc({{"active_org_id", "gone"}}), true,
       "gone"},
      {"an empty id falls back to the registry", test::settings_doc({{"active_org_id", ""}}), true, "first"},
      {"no settings file", std::nullopt, true, "first"},
      {"an unsafe id", test::settings_doc({{"active_org_id", "../x"}}), true, std::nullopt},
      {"nothing anywhere", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(other);
    fs::create_directories(other);
    if (c.settings) spit(other / "settings.json", c.settings->dump());
    if (c.with_registry) spit(other / "registry.json", registry.dump());
    EXPECT_EQ(active_org_in(other), c.want);
  }

  // A settings file that cannot be read hides the registry.
  fs::remove_all(other);
  spit(other / "registry.json", registry.dump());
  // A directory under this name exists but cannot be read as a file. That differs from a missing
  // file, for which the registry would have answered "first".
  fs::create_directories(other / "settings.json");
  EXPECT_EQ(active_org_in(other), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Identity through the settings store

TEST_F(SettingsStore, EnsureIdentityGivesAFreshInstallationItsId) {
  // No settings file exists yet, so this call has to create it along with the id: eight lowercase
  // hexadecimal digits.
  identity::ensure_identity();
  ASSERT_TRUE(fs::exists(file()));
  const std::string id = on_disk()["user_id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(identity::current_user().id, id);

  // A second call has to keep the id it finds; otherwise the user would become someone else each
  // time it runs.
  identity::ensure_identity();
  EXPECT_EQ(on_disk()["user_id"], id);
}

}  // namespace
}  // namespace zorv::workspace
