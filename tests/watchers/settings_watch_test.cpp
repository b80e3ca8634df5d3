// The settings watcher: the application's own saves told from outside edits by their digest, the
// write-back of an edited active organisation (under the save lock), its failure, account
// transitions, the debounce window and the filters, and the settings thread over inotify.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "store/failpoint.hpp"
#include "support/log_capture.hpp"
#include "types/settings.hpp"
#include "watchers/watcher_fixture.hpp"

namespace zorv::watchers::test {
namespace {

using namespace std::chrono_literals;

TEST(Debounce, APathIsReadyOnceQuietForTheWindow) {
  const MonoTime t0{};
  Debounce d;
  d.record("/r/a.json", t0);
  d.record("/r/b.json", t0 + 100ms);
  EXPECT_TRUE(d.ready(t0 + 299ms).empty());
  EXPECT_EQ(d.ready(t0 + 300ms), (std::vector<fs::path>{"/r/a.json"}));
  d.record("/r/b.json", t0 + 350ms);  // a later event moves its instant on
  EXPECT_TRUE(d.ready(t0 + 600ms).empty());
  EXPECT_EQ(d.ready(t0 + 650ms), (std::vector<fs::path>{"/r/b.json"}));
  EXPECT_EQ(d.pending(), 0U);
  EXPECT_TRUE(d.ready(t0 + 10s).empty());
}

TEST(WatchFilters, OnlyDirectJsonChildrenAndTheSettingsFileName) {
  const fs::path inbox = "/data/inbox";
  const std::vector<std::pair<fs::path, bool>> inbox_cases = {
      {"/data/inbox/a.json", true},         {"/data/inbox/job-17.json", true},
      {"/data/inbox/a.JSON", false},        {"/data/inbox/a.Json", false},
      {"/data/inbox/a.json.tmp", false},    {"/data/inbox/a.jsonl", false},
      {"/data/inbox/.json", false},         {"/data/inbox/a", false},
      {"/data/inbox/outbox/a.json", false}, {"/data/inbox/sub/a.json", false},
      {"/data/a.json", false},              {"/data/inbox", false},
      {"/data/inbox2/a.json", false}};
  for (const auto& [path, kept] : inbox_cases) EXPECT_EQ(is_inbox_request(path, inbox), kept) << path;
  const std::vector<std::pair<fs::path, bool>> settings_cases = {
      {"/data/settings.json", true},           {"/data/Settings.json", false},
      {"/data/settings.json.bak", false},      {"/data/.tmpAb12Cd", false},
      {"/data/settings.json.20260101T000000", false}, {"/data", false}};
  for (const auto& [path, kept] : settings_cases) EXPECT_EQ(is_settings_file(path), kept) << path;
}

class SettingsWatch : public WatcherTest {
 protected:
  types::Settings saved(std::optional<std::string> org, float temperature = 0.7F) {
    types::Settings s;
    s.active_org_id = std::move(org);
    s.temperature = temperature;
    EXPECT_TRUE(workspace::save_settings(s));
    return s;
  }
  // The file as an outside editor leaves it: the saved text with one member changed.
  void edit(const std::string& key, const Json& value) {
    Json doc = Json::parse(read_text(settings_path()));
    doc[key] = value;
    write_text(settings_path(), doc.dump(4));
  }
  void change() { process_settings_change(app(), settings_path()); }
  types::Settings on_disk() {
    auto read = types::settings_from_text(read_text(settings_path()));
    EXPECT_TRUE(read) << read_text(settings_path());
    return read ? *read : types::Settings{};
  }
};

TEST_F(SettingsWatch, OwnSavesAreQuietAndOutsideEditsAnnouncedOnce) {
  saved("org-a");
  change();
  EXPECT_TRUE(events().empty()) << "the application's own save";

  edit("temperature", 0.25);
  change();
  ASSERT_EQ(events().size(), 1U);
  const Event e = events()[0];
  EXPECT_EQ(e.name, kSettingsChangeEvent);
  types::Settings expected = on_disk();
  EXPECT_EQ(e.payload, (Json{{"accountGeneration", account_boundary::generation()},
                             {"orgId", "org-a"},
                             {"settings", types::settings_public_value(expected)}}));
  EXPECT_FLOAT_EQ(expected.temperature, 0.25F);

  // The same bytes again (an editor saving twice), and more events for them: nothing new.
  const std::string bytes = read_text(settings_path());
  write_text(settings_path(), bytes);
  change();
  change();
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(SettingsWatch, EditedOrganisationIsWrittenBackThenAnnounced) {
  saved("org-a");
  edit("active_org_id", "org-b");
  edit("temperature", 0.5);
  change();
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["orgId"], "org-a");
  EXPECT_EQ(events()[0].payload["settings"]["active_org_id"], "org-a");
  EXPECT_EQ(events()[0].payload["settings"]["temperature"], 0.5);
  // The file holds the organisation again, the other edit kept, keys sorted at every level.
  const std::string text = read_text(settings_path());
  const types::Settings disk = on_disk();
  EXPECT_EQ(disk.active_org_id, "org-a");
  EXPECT_FLOAT_EQ(disk.temperature, 0.5F);
  EXPECT_EQ(text, Json::parse(text).dump(2));
  // The write-back is the application's own.
  change();
  EXPECT_EQ(events().size(), 1U);
  EXPECT_EQ(settings_watch_state()->last_digest, hash::sha256_hex(text));

  // An edit to no organisation is written back too (and one from none to one).
  edit("active_org_id", nullptr);
  change();
  ASSERT_EQ(events().size(), 2U);
  EXPECT_EQ(on_disk().active_org_id, "org-a");
}

TEST_F(SettingsWatch, InvalidEditIsLoggedUntilFixed) {
  saved(std::nullopt);
  ::zorv::test::LogCapture logs(std::string(kLogTarget), spdlog::level::warn);
  const std::string good = read_text(settings_path());
  write_text(settings_path(), good.substr(0, good.size() / 2));
  change();
  EXPECT_NE(logs.text().find("external settings.json change not parseable: "), std::string::npos);
  // Valid JSON that is no settings record (the temperature is required).
  Json doc = Json::parse(good);
  doc.erase("temperature");
  write_text(settings_path(), doc.dump());
  change();
  EXPECT_TRUE(events().empty());

  doc["temperature"] = 0.9;
  write_text(settings_path(), doc.dump());
  change();
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["orgId"], nullptr);
  change();
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(SettingsWatch, FailedWriteBackMovesTheGenerationOn) {
  saved("org-a");
  edit("active_org_id", "org-b");
  const std::string edited = read_text(settings_path());
  const std::uint64_t before = account_boundary::generation();
  ::zorv::test::LogCapture logs(std::string(kLogTarget), spdlog::level::err);
  failpoint::arm_error_at_step(failpoint::steps_taken() + 1, EIO);
  change();
  failpoint::disarm();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(account_boundary::generation(), before + 1);
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0U);
  EXPECT_NE(logs.text().find("external settings active_org_id repair failed; invalidating account "
                             "generation: "),
            std::string::npos)
      << logs.text();
  EXPECT_EQ(read_text(settings_path()), edited) << "the old file stays";
}

TEST_F(SettingsWatch, ChangeDuringAnAccountTransitionWaitsForItsNextEvent) {
  saved("org-a");
  edit("temperature", 0.1);
  {
    auto transition = account_boundary::begin_transition();
    change();
    EXPECT_TRUE(events().empty());
  }
  change();
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["accountGeneration"], account_boundary::generation());
}

TEST_F(SettingsWatch, WriteBackRacingAnApplicationSaveKeepsTheSave) {
  saved("org-a");
  edit("active_org_id", "org-b");
  types::Settings mine;
  mine.active_org_id = "org-a";
  mine.temperature = 0.33F;
  std::thread watcher;
  {
    // The application is saving: the write-back waits for the lock, then finds the file replaced.
    auto held = workspace::settings_persistence_lock();
    watcher = std::thread([&] { change(); });
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(workspace::write_settings_raw(held, mine));
  }
  watcher.join();
  const types::Settings disk = on_disk();
  EXPECT_FLOAT_EQ(disk.temperature, 0.33F) << "the application's save was not overwritten";
  EXPECT_EQ(disk.active_org_id, "org-a");
  change();
  EXPECT_TRUE(events().empty()) << "the file is the application's own save";
}

TEST_F(SettingsWatch, WriteBacksAndSavesInALoopLeaveWholeRecords) {
  saved("org-a");
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 40; ++i) {
      types::Settings s;
      s.active_org_id = "org-a";
      s.temperature = static_cast<float>(i) / 100.0F;
      EXPECT_TRUE(workspace::save_settings(s));
    }
    done = true;
  });
  while (!done) {
    Json doc = Json::parse(read_text(settings_path()), nullptr, false);
    if (doc.is_discarded()) continue;
    doc["active_org_id"] = "org-b";
    // An editor that replaces the file whole, as the application's saves do.
    write_text(root() / "edit.tmp", doc.dump());
    fs::rename(root() / "edit.tmp", settings_path());
    change();
  }
  saver.join();
  change();
  const types::Settings disk = on_disk();
  EXPECT_EQ(disk.active_org_id, "org-a");
}

// ---- the settings thread over inotify

TEST_F(SettingsWatch, ThreadAnnouncesOutsideEditsOnly) {
  saved("org-a");
  spawn(app());
  saved("org-a", 0.2F);  // own save after start: quiet
  std::this_thread::sleep_for(kDebounceWindow + 2 * kWaitRound);
  EXPECT_TRUE(events().empty());

  edit("temperature", 0.75);
  ASSERT_TRUE(wait_events(1));
  EXPECT_EQ(events()[0].payload["settings"]["temperature"], 0.75);

  edit("active_org_id", "org-z");  // written back, announced once with the organisation
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events()[1].payload["orgId"], "org-a");
  std::this_thread::sleep_for(kDebounceWindow + 2 * kWaitRound);
  EXPECT_EQ(events().size(), 2U);
  EXPECT_EQ(on_disk().active_org_id, "org-a");
}

TEST_F(SettingsWatch, SpawnNotesTheFileAsFoundAsOwn) {
  write_text(settings_path(), R"({"default_model":"m","auto_route":true,"enable_planning":false,)"
                              R"("export_directory":null,"temperature":0.5,"active_org_id":"org-q"})");
  spawn(app());
  EXPECT_EQ(settings_watch_state()->own_org_id, "org-q");
  EXPECT_EQ(settings_watch_state()->last_digest, hash::sha256_hex(read_text(settings_path())));
  EXPECT_TRUE(fs::is_directory(inbox()));
  EXPECT_FALSE(fs::exists(inbox() / "outbox"));
}

}  // namespace
}  // namespace zorv::watchers::test
