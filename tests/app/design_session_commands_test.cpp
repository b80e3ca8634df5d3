// Design-session commands and admission: the brief check, the admission's key, provider and
// servers, the start seam, the log seams, and the team tools admitting through the same path.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/agent_store_fixture.hpp"
#include "app/design_session_admission.hpp"
#include "chat/tool_outcome.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/team_receipts.hpp"
#include "design/design_session_log.hpp"
#include "design/design_sessions.hpp"
#include "llm/hosted.hpp"
#include "llm/provider.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"
#include "store/identity.hpp"
#include "tools/agent_surface.hpp"
#include "types/settings.hpp"
#include "workspace/paths.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;
using test::CommandAnswer;

class DesignSessionCommandsTest : public test::AgentStoreCommandsTest {
 protected:
  DesignSessionCommandsTest() {
    for (const char* name : {"OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                             "FIREWORKS_API_KEY"}) {
      if (const char* v = std::getenv(name)) saved_env_.emplace_back(name, v);
      ::unsetenv(name);
    }
    workspace::install_settings_services();
    llm::set_sync_config_slot({});
    first_party_mcp::AgentSurfaceSeams seams;
    seams.start_session = [this](const shell::AppHandle&, const first_party_mcp::DesignAdmission& a,
                                 const std::string& project, const std::string& brief,
                                 std::optional<std::uint32_t> count, const Opt& thread)
        -> std::expected<std::string, AppError> {
      started_.push_back({a, project, brief, count, thread});
      return "ds-1a2b3c4d";
    };
    first_party_mcp::set_agent_surface_seams(std::move(seams));
  }
  ~DesignSessionCommandsTest() override {
    llm::set_sync_config_slot({});
    account::set_key_source_ledger(nullptr);
    identity::set_settings_access({});
    orchestrator::run_signals::reset_app_handle_for_testing();
    for (const auto& [name, value] : saved_env_) ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The org fixture's registry with settings of `provider` (and extra fields) over the defaults.
  static void settings(const Opt& active, const std::string& provider, Json extra = Json::object()) {
    arrange(active);
    Json doc = Json::parse(types::settings_file_text(types::Settings{}));
    doc["ai_provider"] = provider;
    if (active) doc["active_org_id"] = *active;
    doc.update(extra);
    std::ofstream(workspace::settings_file_path()) << doc.dump(2);
  }
  static void secret(std::string_view account, std::string_view value) {
    ASSERT_TRUE(account::set_secret(account, value)) << account;
  }

  struct Started {
    first_party_mcp::DesignAdmission admission;
    std::string project, brief;
    std::optional<std::uint32_t> count;
    Opt thread;
  };
  std::vector<Started> started_;
  std::vector<std::pair<std::string, std::string>> saved_env_;
};

TEST_F(DesignSessionCommandsTest, BlankBriefIsRefusedBeforeTheGeneration) {
  arrange("o1");
  const CommandAnswer a = call("spawn_design_agents_cmd", {{"projectId", "p1"},
                                                           {"brief", " \n\t "},
                                                           {"expectedAccountGeneration", kGeneration - 1},
                                                           {"expectedOrgId", "o1"}});
  EXPECT_EQ(outcome(a), "request rejected (400): A design brief is required to spawn agents.");
  EXPECT_TRUE(started_.empty());
}

TEST_F(DesignSessionCommandsTest, AdmissionResolvesKeyProviderAndServersOnce) {
  const orchestrator::DesignModelContext none;
  const orchestrator::DesignModelContext dorez{std::string("openai/gpt-6-dorez:online")};

  // A shared organisation key is no own OpenRouter key: the dorez models are refused.
  settings("o1", "openrouter");
  secret("openrouter_api_key__o1", "sk-or-v1-shared");
  auto refused = admit_design_session("p1", kGeneration, std::string("o1"), dorez);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), llm::kDorezNeedsOwnKey);
  EXPECT_TRUE(admit_design_session("p1", kGeneration, std::string("o1"), none)) << "other models pass";

  // Signed in without a key of its own: the hosted proxy, an empty key.
  settings("o1", "anthropic");
  ASSERT_TRUE(account::delete_secret("openrouter_api_key__o1"));
  llm::set_sync_config_slot([] { return llm::HostedSession{"https://sync.invalid", "t"}; });
  auto hosted = admit_design_session("p1", kGeneration, std::string("o1"), none);
  ASSERT_TRUE(hosted) << hosted.error().message();
  EXPECT_EQ(hosted->provider, llm::Provider::OpenRouter);
  EXPECT_EQ(hosted->key, "");
  EXPECT_EQ(hosted->org_id, Opt("o1"));
  EXPECT_EQ(hosted->generation, kGeneration);

  // An OpenRouter key entered for Anthropic calls OpenRouter; an Anthropic one stays.
  llm::set_sync_config_slot({});
  settings("o1", "anthropic", {{"mcp_servers", Json::parse(R"([{"id":"s1","name":"Mine",
      "url":"https://mcp.example.test","enabled":true}])")}});
  secret("anthropic_api_key__o1", "sk-or-v1-entered");
  auto routed = admit_design_session("p1", kGeneration, std::string("o1"), none);
  ASSERT_TRUE(routed) << routed.error().message();
  EXPECT_EQ(routed->provider, llm::Provider::OpenRouter);
  EXPECT_EQ(routed->key, "sk-or-v1-entered");
  // The configured servers as the settings hold them (the built-in rows included).
  auto workspace_settings = workspace::get_settings();
  ASSERT_TRUE(workspace_settings);
  EXPECT_EQ(routed->mcp_servers, workspace_settings->mcp_servers);
  EXPECT_TRUE(std::ranges::any_of(routed->mcp_servers,
                                  [](const types::McpServerConfig& s) { return s.id == "s1"; }));
  secret("anthropic_api_key__o1", "sk-ant-own");
  EXPECT_EQ(admit_design_session("p1", kGeneration, std::string("o1"), none)->provider,
            llm::Provider::Anthropic);

  // Unreadable settings: no organisation is active, the guard passes for p3, the read fails.
  arrange(std::nullopt);
  test::break_settings();
  auto unreadable = admit_design_session("p3", kGeneration, std::nullopt, none);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().message().find("could not be read"), std::string::npos) << unreadable.error().message();
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u) << "the guard's write is released";
}

TEST_F(DesignSessionCommandsTest, SpawnStartsTheAdmittedSession) {
  settings("o1", "anthropic");
  secret("anthropic_api_key__o1", "sk-ant-own");
  const CommandAnswer a = call("spawn_design_agents_cmd", {{"projectId", "p1"},
                                                           {"brief", "Rework the board's hero wall"},
                                                           {"agentCount", 3},
                                                           {"threadId", "th-1"},
                                                           {"expectedAccountGeneration", kGeneration},
                                                           {"expectedOrgId", "o1"},
                                                           {"model", "anthropic/claude-x"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, "ds-1a2b3c4d");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].project, "p1");
  EXPECT_EQ(started_[0].brief, "Rework the board's hero wall");
  EXPECT_EQ(started_[0].count, std::optional<std::uint32_t>(3));
  EXPECT_EQ(started_[0].thread, Opt("th-1"));
  EXPECT_EQ(started_[0].admission.key, "sk-ant-own");
  EXPECT_EQ(started_[0].admission.provider, llm::Provider::Anthropic);
  ASSERT_TRUE(started_[0].admission.design_context);
  EXPECT_EQ(started_[0].admission.design_context->model, Opt("anthropic/claude-x"));

  // The admission's refusal ends the call before any session starts.
  const CommandAnswer foreign = call("spawn_design_agents_cmd", {{"projectId", "p1"},
                                                                 {"brief", "Rework it"},
                                                                 {"expectedAccountGeneration", kGeneration},
                                                                 {"expectedOrgId", "o2"}});
  EXPECT_EQ(outcome(foreign), "request rejected (403): The design session workspace changed before this "
                              "operation completed.");
  EXPECT_EQ(started_.size(), 1u);

  // Without the design session driver installed, an admitted start answers that it is missing.
  first_party_mcp::reset_agent_surface_seams();
  EXPECT_EQ(outcome(call("spawn_design_agents_cmd", {{"projectId", "p1"},
                                                     {"brief", "Rework it"},
                                                     {"expectedAccountGeneration", kGeneration},
                                                     {"expectedOrgId", "o1"}})),
            "start_session: the design session driver is not installed in this process");
}

TEST_F(DesignSessionCommandsTest, BindingBindsThenRemembersAndStopsAtAnError) {
  arrange("o1");
  std::vector<std::string> seen;
  bool bind_fails = false;
  design::design_sessions::DesignSessionSeams seams;
  seams.bind_thread_admitted = [&](const std::string& project, const std::string& session,
                                   const std::string& thread) -> std::expected<void, AppError> {
    seen.push_back("bind " + project + " " + session + " " + thread);
    if (bind_fails) return std::unexpected(AppError::io(IoKind::Other, "log unreadable"));
    return {};
  };
  seams.remember_session_thread = [&](const std::string& session,
                                      const std::string& thread) -> std::expected<void, AppError> {
    seen.push_back("remember " + session + " " + thread);
    return {};
  };
  seams.delete_log = [&](const std::string& project,
                         const std::string& session) -> std::expected<void, AppError> {
    seen.push_back("delete " + project + " " + session);
    return {};
  };
  design::design_sessions::set_design_session_seams(std::move(seams));
  const Json bind{{"projectId", "p1"}, {"sessionId", "ds-1"}, {"threadId", "th"},
                  {"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}};
  EXPECT_EQ(call("bind_design_session_thread_cmd", bind).text, "null");
  bind_fails = true;
  EXPECT_EQ(outcome(call("bind_design_session_thread_cmd", bind)), "io: log unreadable");
  EXPECT_EQ(call("delete_design_session_log_cmd", {{"projectId", "p1"}, {"sessionId", "ds-9"},
                                                   {"expectedAccountGeneration", kGeneration},
                                                   {"expectedOrgId", "o1"}})
                .text,
            "null");
  EXPECT_EQ(seen, (std::vector<std::string>{"bind p1 ds-1 th", "remember ds-1 th", "bind p1 ds-1 th",
                                            "delete p1 ds-9"}));
}

TEST_F(DesignSessionCommandsTest, LogsAreListedAsStored) {
  arrange(std::nullopt);
  const Json args{{"projectId", "p3"}, {"expectedAccountGeneration", kGeneration}};
  EXPECT_EQ(call("design_session_logs_cmd", args).text, "[]") << "no file: no logs";

  design::DesignSessionLog log;
  log.session_id = "ds-1a2b3c4d";
  log.project_id = "p3";
  log.started_at = "2026-01-01T00:00:00+00:00";
  log.events = {{"2026-01-01T00:00:01+00:00", Json{{"type", "started"}, {"agents", 2}}}};
  auto path = workspace::design_sessions_path("p3");
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(design::write_logs(*path, {log}));
  const CommandAnswer listed = call("design_session_logs_cmd", args);
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["sessionId"], "ds-1a2b3c4d");
  EXPECT_EQ(listed.value[0]["events"][0]["event"]["agents"], 2);
  EXPECT_EQ(outcome(call("design_session_logs_cmd", {{"projectId", "p3"},
                                                     {"expectedAccountGeneration", kGeneration - 1}})),
            account_boundary::kRefusal);
}

class DesignReceiptOutbox final : public chat_sync::ChatSyncOutbox {
 public:
  bool try_enqueue(const chat_sync::OutboxChange&) override { return true; }
};

// With an organisation, listing and binding first post the receipts of finished sessions into
// their threads and announce them; without one nothing is posted.
TEST_F(DesignSessionCommandsTest, ListingAndBindingReconcileTeamReceiptsForTheOrganisation) {
  arrange("o1");
  const auto previous_chat = chat_sync::set_neighbours({std::make_shared<DesignReceiptOutbox>()});
  std::vector<Json> announced;
  const auto previous_emitter =
      chat_sync::set_chat_event_emitter([&](std::string_view name, const Json& payload) {
        if (name == chat_sync::kSubagentEvent) announced.push_back(payload);
        return true;
      });
  chat::ToolOutcomeSummary summary;
  summary.version = chat::kToolOutcomeVersion;
  summary.attempted = 1;
  summary.succeeded = 1;
  summary.operations.push_back({chat::ToolOperationCategory::Board, 1, 1, 0});
  const Json action{{"kind", "action"}, {"status", "done"}, {"agent", {{"id", "a1"}}},
                    {"callId", "c1"},   {"tool", "board_add"}, {"outcomeStatus", "done"}};
  const Json done{{"kind", "session-done"}, {"orgId", "o1"}, {"status", "done"},
                  {"toolOutcomes", json::to_value(summary)}};
  design::DesignSessionLog log{"ds-1", "p1", std::string("general"), "2026-01-01T00:00:00+00:00",
                              {{"2026-01-01T00:00:01+00:00", action}, {"2026-01-01T00:00:02+00:00", done}}};
  ASSERT_TRUE(design::write_logs(*workspace::design_sessions_path("p1"), {log}));

  const CommandAnswer listed = call("design_session_logs_cmd", {{"projectId", "p1"},
                                                                {"expectedAccountGeneration", kGeneration},
                                                                {"expectedOrgId", "o1"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value.size(), 1u);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["sessionId"], "ds-1");
  EXPECT_EQ(announced[0]["threadId"], "general");

  design::design_sessions::DesignSessionSeams seams;
  seams.bind_thread_admitted = [](const std::string&, const std::string&,
                                  const std::string&) -> std::expected<void, AppError> { return {}; };
  seams.remember_session_thread = [](const std::string&,
                                     const std::string&) -> std::expected<void, AppError> { return {}; };
  design::design_sessions::set_design_session_seams(std::move(seams));
  ASSERT_TRUE(call("bind_design_session_thread_cmd", {{"projectId", "p1"}, {"sessionId", "ds-1"},
                                                      {"threadId", "general"},
                                                      {"expectedAccountGeneration", kGeneration},
                                                      {"expectedOrgId", "o1"}})
                  .ok);
  EXPECT_EQ(announced.size(), 2u) << "the receipt posted before is found and announced again";

  chat_sync::set_chat_event_emitter(previous_emitter);
  chat_sync::set_neighbours(previous_chat);
}

TEST_F(DesignSessionCommandsTest, TeamToolsAdmitThroughTheSameAdmission) {
  settings("o1", "anthropic");
  secret("anthropic_api_key__o1", "sk-ant-own");
  install_design_session_admission();
  first_party_mcp::set_agent_surface_app_handle(shell::AppHandle());
  const Json args{{"brief", "Rework the hero wall"}, {"projectId", "p1"}};
  auto stale = first_party_mcp::spawn_agents(args, kGeneration - 1, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
  auto spawned = first_party_mcp::spawn_agents(args, kGeneration, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().message();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0].admission.key, "sk-ant-own");
  EXPECT_EQ(started_[0].thread, std::nullopt);
}

TEST_F(DesignSessionCommandsTest, TheBatchToolReachesTheInstalledBatchStart) {
  const first_party_mcp::AgentSurfaceSeams before = first_party_mcp::agent_surface_seams();
  settings("o1", "anthropic");
  secret("anthropic_api_key__o1", "sk-ant-own");
  install_design_session_admission();
  install_design_session_start();
  // A handle without a running application: the batch start refuses before it registers.
  first_party_mcp::set_agent_surface_app_handle(shell::AppHandle());
  auto batch = first_party_mcp::batch_design(
      {{"briefs", {"Poster wall", "Hero frame"}}, {"projectId", "p1"}}, kGeneration, std::nullopt);
  first_party_mcp::set_agent_surface_seams(before);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "Design batch could not start: the application is not running.");
}

}  // namespace
}  // namespace zorv::app
