// The settings record commands through the dispatcher: save (MCP consequences, organisation
// change as a transition), reset, export and import through the dialogs, and their wait for
// settings_command_lock.
#include "app/settings_commands.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/quiescing.hpp"
#include "account/secret_store.hpp"
#include "app/account_commands.hpp"
#include "app/services.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::slurp;
using test::spit;

// Checks what saving, resetting, exporting and importing settings do to the settings file, the
// account generation and the MCP processes. The fixture replaces the quiescing steps with
// recorders that append to one list, some with the file's state at that moment, so a single
// comparison shows both the order of the steps and whether the file had been written yet. A
// typical test loads the stored record, changes one field, sends it back with the expected
// generation and compares that list. Dialog answers are scripted through a field, and the last
// test uses a blocking step to hold a switch open.
constexpr std::uint64_t kSettingsGen = 21;

// A data root with organisations o1 and o2, o1 active, one custom MCP server, quiescing steps
// that record their calls (the MCP kill and the prune also note the active organisation and the
// custom server's flag the file holds at that moment), and a scripted dialog.
class SettingsCommands : public test::TempRootTest {
 protected:
  SettingsCommands() {
    install_services();
    // A fixed start lets tests spell out the expected numbers: after one transition the generation
    // is 22 and the step records "backends(22)".
    account_boundary::set_generation_for_testing(kSettingsGen);
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, std::string("Org ") + id, "2026-01-01T00:00:00Z", {}});
    // Both organisations must be registered, since a record naming an unknown one is refused.
    registry::save_registry_unchecked(r);
    // Written straight to disk, so the file holds just these keys and no save has run before the
    // test starts.
    spit(workspace::settings_file_path(),
         Json{{"active_org_id", "o1"}, {"auto_route", true}, {"enable_planning", true},
              {"temperature", 0.5},
              {"comfyui_url", "http://render.local:8188"},
              {"mcp_servers",
               {{{"id", "custom"}, {"name", "Custom"}, {"url", "https://mcp.example"},
                 {"enabled", true}, {"builtin", false}}}}}
             .dump(2));
    // Set after install_services, so the recorders are the steps in force during the tests.
    account::QuiescingSteps steps;
    steps.terminate_backend_runs = [this](std::uint64_t g) {
      calls.push_back("backends(" + std::to_string(g) + ")");
      return account::TransitionStatus{};
    };
    steps.kill_stdio_mcp_processes = [this](std::string_view reason) {
      calls.push_back("kill(" + std::string(reason) + ")" + file_state());
      return account::TransitionStatus{};
    };
    steps.prune_stdio_sessions = [this](const std::vector<types::McpServerConfig>& servers) {
      // Keeps the list the step was given, so a test can compare it with the one it saved.
      pruned_with = servers;
      calls.push_back("prune" + file_state());
      return account::TransitionStatus{};
    };
    account::set_quiescing_steps(std::move(steps));
    // The answer is read when the dialog opens, so a test can change it between two calls on the
    // same fixture.
    set_settings_dialog([this](const Args&, const shell::DialogRequest& request) {
      dialogs.push_back(request);
      return dialog_answer;
    });
    register_settings_commands(harness.dispatcher());
  }
  ~SettingsCommands() override {
    // The steps and the dialog callback capture this fixture and live in process-wide state; left
    // installed, they would refer to a destroyed object.
    account::set_quiescing_steps({});
    set_settings_dialog({});
  }

  // Dereferences the result unchecked, so it may be called only while the settings file can be
  // read.
  static types::Settings stored() { return *workspace::get_settings(); }
  // Gives, for example, "[o1,on]". A dash stands for no active organisation and a question mark
  // for a record without the custom server.
  static std::string file_state() {
    const auto s = workspace::get_settings();
    if (!s) return "[unreadable]";
    std::string enabled = "?";
    for (const auto& m : s->mcp_servers)
      if (m.id == "custom") enabled = m.enabled ? "on" : "off";
    return "[" + s->active_org_id.value_or("-") + "," + enabled + "]";
  }
  test::CommandAnswer save(const types::Settings& s, std::uint64_t gen = kSettingsGen) {
    auto answer = harness.call("save_settings", {{"settings", types::settings_public_value(s)},
                                                 {"expectedAccountGeneration", gen}});
    return answer;
  }
  ::testing::AssertionResult saved(const types::Settings& s) {
    // Wrapping the answer in an assertion result puts the command's error text into the failure
    // message of ASSERT_TRUE.
    auto answer = save(s);
    if (answer.ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "save_settings: " << answer.text;
  }
  static std::string message(const test::CommandAnswer& a) {
    // An error object gives its message; other answers are returned as plain text.
    return a.value.is_object() ? a.value.value("message", "") : a.text;
  }

  std::vector<std::string> calls;
  std::vector<types::McpServerConfig> pruned_with;
  std::vector<shell::DialogRequest> dialogs;
  // The optional holds a default answer, which stands for a dialog the user cancelled; tests that
  // pick a file replace it.
  std::optional<shell::DialogAnswer> dialog_answer = shell::DialogAnswer();
  test::CommandHarness harness;
};

TEST_F(SettingsCommands, ThemeOnlyChangeTouchesNoMcpProcessAndKeepsTheGeneration) {
  auto s = stored();
  s.theme = "dark";
  ASSERT_TRUE(saved(s));
  EXPECT_EQ(stored().theme, "dark");
  // The prune runs even when no server changed. What shows that no process was touched is the
  // missing kill entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"prune[o1,on]"}));
  EXPECT_EQ(pruned_with, s.mcp_servers);
  EXPECT_EQ(account_boundary::generation(), kSettingsGen);
}

TEST_F(SettingsCommands, EnabledFlagChangeKillsThenSavesThenPrunes) {
  auto s = stored();
  for (auto& m : s.mcp_servers)
    if (m.id == "custom") m.enabled = false;
  ASSERT_TRUE(saved(s));
  // The kill still sees the flag on and the prune sees it off, so the file was written between the
  // two.
  EXPECT_EQ(calls, (std::vector<std::string>{"kill(MCP configuration change)[o1,on]",
                                             "prune[o1,off]"}));
  EXPECT_EQ(account_boundary::generation(), kSettingsGen);
}

TEST_F(SettingsCommands, MissingBuiltinServerIsNoChangeButADisabledToolIs) {
  auto s = stored();
  ASSERT_TRUE(s.mcp_servers.front().builtin);
  // The front entry is a builtin that the fixture's file does not list, so loading must have added
  // it. Leaving it out of the record sent back must not count as a configuration change.
  s.mcp_servers.erase(s.mcp_servers.begin());
  ASSERT_TRUE(saved(s));
  EXPECT_EQ(calls, (std::vector<std::string>{"prune[o1,on]"}));

  // The list grows over the whole test, so it is emptied before the second save.
  calls.clear();
  s = stored();
  // The servers stay the same here; a disabled tool alone has to cause the kill.
  s.mcp_disabled_tools["custom"] = {"search"};
  ASSERT_TRUE(saved(s));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "kill(MCP configuration change)[o1,on]");
}

TEST_F(SettingsCommands, NewOrganisationIsATransitionThatKillsEveryPooledProcess) {
  auto s = stored();
  s.active_org_id = "o2";
  ASSERT_TRUE(saved(s));
  EXPECT_EQ(account_boundary::generation(), kSettingsGen + 1);
  // The save is sent with generation 21, but the backends step already receives 22. The kill finds
  // o1 still in the file and the prune finds o2. The kill happens although no server setting
  // changed: the new organisation is enough.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "backends(" + std::to_string(kSettingsGen + 1) + ")",
                       "kill(MCP configuration change)[o1,on]", "prune[o2,on]"}));
  EXPECT_EQ(stored().active_org_id, "o2");
}

TEST_F(SettingsCommands, UnknownOrganisationOrStaleGenerationSavesNothing) {
  // Comparing the whole file byte for byte also catches a partial save, such as the theme being
  // kept from a refused record.
  const std::string before = slurp(workspace::settings_file_path());
  auto s = stored();
  s.active_org_id = "elsewhere";
  s.theme = "dark";
  auto unknown = save(s);
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(message(unknown), "request rejected (404): Workspace not found");
  // The organisation is made valid again, so the old generation is the only reason left for the
  // second refusal.
  s.active_org_id = "o1";
  auto stale = save(s, kSettingsGen - 1);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(message(stale), account_boundary::kRefusal);
  EXPECT_EQ(slurp(workspace::settings_file_path()), before);
  EXPECT_EQ(account_boundary::generation(), kSettingsGen);
  // Both refusals have to come before the first quiescing step.
  EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsCommands, ResetKeepsTheOrganisationAndResetsDeviceConfiguration) {
  auto s = stored();
  // These fields, like the address in the fixture's file, are moved off their defaults first;
  // otherwise the comparisons after the reset would prove nothing.
  s.render_engine = "comfy:local";
  s.theme = "dark";
  ASSERT_TRUE(saved(s));
  ASSERT_TRUE(harness.call("reset_settings_cmd", {{"expectedAccountGeneration", kSettingsGen}}).ok);
  const auto after = stored();
  const auto defaults = types::default_settings();
  EXPECT_EQ(after.active_org_id, "o1");
  EXPECT_EQ(after.comfyui_url, defaults.comfyui_url);
  EXPECT_EQ(after.render_engine, defaults.render_engine);
  EXPECT_EQ(after.theme, defaults.theme);
  EXPECT_EQ(account_boundary::generation(), kSettingsGen);
}

TEST_F(SettingsCommands, ExportWritesTwoSpaceJsonWithoutTokensAndCancelAnswersEmpty) {
  // With a real token in the secret store, the search through the exported text can detect one
  // that slips in.
  ASSERT_TRUE(account::set_secret("sync_token", "stored-sync-token"));
  const fs::path out = root() / "exported.json";
  dialog_answer = shell::DialogAnswer(std::vector<std::string>{out.string()});
  auto answer = harness.call("export_settings_cmd", Json::object());
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.value, out.string());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, shell::DialogKind::SaveFile);
  EXPECT_EQ(dialogs[0].title, "Export settings");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "JSON");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>{"json"});
  const std::string text = slurp(out);
  EXPECT_EQ(text.find("stored-sync-token"), std::string::npos);
  // The opening brace, a newline and exactly two spaces of indent before the first key.
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  const Json doc = Json::parse(text);
  // A token key may be absent or null; both count as not exported.
  for (const char* key : {"sync_token", "sync_session_token"})
    EXPECT_TRUE(!doc.contains(key) || doc.at(key).is_null()) << key;

  dialog_answer = shell::DialogAnswer();  // cancelled
  auto cancelled = harness.call("export_settings_cmd", Json::object());
  ASSERT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "");
}

TEST_F(SettingsCommands, ImportAnswersTheRecordWithoutTokensAndSavesNothing) {
  const std::string before = slurp(workspace::settings_file_path());
  auto import = [&] {
    return harness.call("import_settings_cmd", {{"expectedAccountGeneration", kSettingsGen}});
  };
  // The scripted default is a cancelled dialog. Import treats that as an error, whereas export
  // answers success with an empty string.
  auto cancelled = import();
  ASSERT_FALSE(cancelled.ok);
  EXPECT_EQ(message(cancelled), "request rejected (400): No file selected");
  EXPECT_EQ(dialogs.back().kind, shell::DialogKind::OpenFile);
  EXPECT_EQ(dialogs.back().title, "Import settings");

  const fs::path file = root() / "import.json";
  dialog_answer = shell::DialogAnswer(std::vector<std::string>{file.string()});
  // Both files share these keys, so the refusal of the first can come only from its organisation
  // id.
  const Json required = {{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5}};
  Json foreign_file = required;
  foreign_file["active_org_id"] = "other-install";
  spit(file, foreign_file.dump());
  auto foreign = import();
  ASSERT_FALSE(foreign.ok);
  EXPECT_EQ(message(foreign), "request rejected (404): Workspace not found");

  // This file names a registered organisation that is not the active one, which import accepts.
  // The tokens written into it must be missing from the answer.
  Json own_file = required;
  own_file.update(Json{{"active_org_id", "o2"}, {"theme", "dark"}, {"sync_token", "hand-made"},
                       {"sync_session_token", "also-hand-made"}});
  spit(file, own_file.dump());
  auto imported = import();
  ASSERT_TRUE(imported.ok) << imported.text;
  EXPECT_EQ(imported.value.at("active_org_id"), "o2");
  EXPECT_EQ(imported.value.at("theme"), "dark");
  // One search covers both tokens, because "also-hand-made" contains "hand-made".
  EXPECT_EQ(imported.text.find("hand-made"), std::string::npos);
  // Import only returns the record: neither the file nor the processes change, even though the
  // organisation in it differs.
  EXPECT_EQ(slurp(workspace::settings_file_path()), before);
  EXPECT_TRUE(calls.empty());
}

TEST_F(SettingsCommands, GetSettingsWaitsForASwitchWhileOtherCommandsAnswer) {
  // The first promise reports that the switch has reached its step, and the second lets it go on.
  // Together they fix the order of the threads without sleeping.
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied into the step's lambda, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  account::QuiescingSteps steps;
  steps.terminate_backend_runs = [&entered, released](std::uint64_t) {
    // A promise takes one value only, so this step may run just once in the test.
    entered.set_value();
    released.wait();
    return account::TransitionStatus{};
  };
  account::set_quiescing_steps(std::move(steps));

  // The switch needs its own thread, because it stays inside the step until the test releases it.
  auto switching = std::async(std::launch::async, [] {
    return account::switch_active_org("o2", kSettingsGen);
  });
  // Without this wait the read below could start before the switch and finish at once.
  entered.get_future().wait();

  test::CommandHarness other;
  register_account_commands(other.dispatcher());
  auto generation = other.call("account_generation_cmd", Json::object());
  ASSERT_TRUE(generation.ok);
  // The generation is already 22 while the switch is still held, so it is raised before the steps
  // run, and this command does not wait for the switch.
  EXPECT_EQ(generation.value, kSettingsGen + 1);

  auto reading = std::async(std::launch::async,
                            [this] { return harness.call("get_settings", Json::object()); });
  // The read must still be pending after 100 ms. A slow machine only makes it later, so it cannot
  // turn a correct wait into a failure.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Has to come before either get(): the switch is waiting for it, and the read is waiting for the
  // switch.
  release.set_value();
  auto switched = switching.get();
  ASSERT_TRUE(switched) << switched.error().message();
  auto settings = reading.get();
  ASSERT_TRUE(settings.ok) << settings.text;
  // The waiting read returns the new organisation, so it ran after the switch had written the
  // file.
  EXPECT_EQ(settings.value.at("active_org_id"), "o2");
}

}  // namespace
}  // namespace zorv::app
