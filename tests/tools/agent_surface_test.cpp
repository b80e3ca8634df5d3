#include "tools/agent_surface.hpp"

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/shell.hpp"
#include "registry/orgs.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry.hpp"
#include "tools/resolve_project.hpp"
#include "types/settings.hpp"
#include "usage/tool_counters.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

std::string surface_text(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  return e.message();
}

template <class F>
std::string surface_message_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return surface_text(e);
  }
  return "(no error)";
}

std::uint16_t surface_status(const AppError& e) {
  const auto* c = e.get<app_error::Client>();
  return c ? c->status : 0;
}

std::string surface_file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void surface_write(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class AgentSurfaceTest : public test::TempRootTest {
 protected:
  AgentSurfaceTest() {
    replace_snapshot_for_testing(Json{{"artifacts", Json::array({
        Json{{"id", "reg.pack"}, {"title", "Reg Pack"}, {"text", "Do reg things"}, {"status", "live"}},
        Json{{"id", "reg.blank"}, {"title", "Blank"}, {"text", "  "}, {"description", ""}, {"status", "live"}},
        Json{{"id", "ref.pack"}, {"title", "Reference"}, {"text", "other product"}},
        Json{{"id", "both"}, {"title", "Registry Both"}, {"text", "registry body"}, {"status", "live"}},
    })}}.dump());
  }
  ~AgentSurfaceTest() override {
    replace_snapshot_for_testing(std::nullopt);
    reset_agent_surface_seams();
    orchestrator::run_signals::reset_app_handle_for_testing();
    set_session_file(std::nullopt);
  }
  static void save(const types::Settings& s) { ASSERT_TRUE(workspace::save_settings(s)); }
  static types::Settings settings() { return workspace::get_settings().value(); }
  static types::InstalledSkill installed(std::string id, bool enabled, std::optional<std::string> name = {},
                                         std::optional<std::string> prompt = {}) {
    types::InstalledSkill s;
    s.id = std::move(id);
    s.version = "3";
    s.enabled = enabled;
    s.installed_at = "2026-01-01T00:00:00Z";
    s.name = std::move(name);
    s.system_prompt = std::move(prompt);
    return s;
  }
  static types::CustomSkill custom(std::string id, std::string name, std::string prompt) {
    types::CustomSkill c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.system_prompt = std::move(prompt);
    return c;
  }
};

// ---------------------------------------------------------------------------------------------
// Skills

TEST_F(AgentSurfaceTest, UnapprovedSkillCallsChangeNothing) {
  const std::filesystem::path file = workspace::settings_file_path();
  for (const Json& approved : {Json(false), Json(), Json("true")}) {
    for (bool with_id : {true, false}) {
      Json args = Json::object();
      if (!approved.is_null()) args["approved"] = approved;
      if (with_id) args["id"] = "reg.pack";
      auto inst = install_skill(args);
      ASSERT_TRUE(inst);
      EXPECT_EQ((*inst)["needsApproval"], true);
      EXPECT_EQ((*inst)["installed"], false);
      auto en = enable_skill(args);
      ASSERT_TRUE(en);
      EXPECT_EQ(*en, (Json{{"changed", false}, {"needsApproval", true},
                           {"note", "The user has not approved this change. Ask them, then retry with approved=true."}}));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(AgentSurfaceTest, SkillEdgeCases) {
  types::Settings s;
  s.installed_skills = {installed("ref.pack", true), installed("off", false, std::string("  Off Pack "), std::string(" body ")),
                        installed("custom.thing", true), installed("mine", false)};
  s.custom_skills = {custom("both", "Custom Both", "custom body"), custom("mine", "Mine", "my body"),
                     custom("authored", "Authored", "")};
  save(s);

  struct Case {
    const char* name;
    std::function<AgentSurfaceResult()> call;
    Json expect;          // a subset of the answer, or the error message when `status` is set
    std::uint16_t status = 0;
  };
  const std::vector<Case> cases = {
      {"disable an installed reference example",
       [] { return enable_skill({{"id", "ref.pack"}, {"enabled", false}, {"approved", true}}); },
       {{"changed", true}, {"enabled", false}, {"id", "ref.pack"}, {"title", nullptr}}},
      {"enable a reference example",
       [] { return enable_skill({{"id", "ref.pack"}, {"approved", true}}); },
       "Reference examples cannot be enabled as Zorv capabilities.", 400},
      {"enabled as a string enables",
       [] { return enable_skill({{"id", "off"}, {"enabled", "false"}, {"approved", true}}); },
       {{"enabled", true}, {"title", "  Off Pack "}}},
      {"enable an unknown skill",
       [] { return enable_skill({{"id", "nope"}, {"approved", true}}); },
       "unknown_skill: \"nope\" is not installed. Call list_skills or install_skill.", 404},
      {"enable without id", [] { return enable_skill({{"approved", true}}); },
       "missing_id: pass the installed skill id.", 400},
      {"install an installed skill",
       [] { return install_skill({{"id", "mine"}, {"approved", true}}); },
       {{"installed", true}, {"alreadyPresent", true}, {"enabled", true}, {"title", nullptr},
        {"note", "Already installed — enabled it."}}},
      {"install custom over registry",
       [] { return install_skill({{"id", " both "}, {"approved", true}, {"name", "X"}, {"system_prompt", "Y"}}); },
       {{"installed", true}, {"alreadyPresent", false}, {"id", "both"}, {"title", "Custom Both"}}},
      {"install a registry pack with a blank body",
       [] { return install_skill({{"id", "reg.blank"}, {"approved", true}}); },
       {{"alreadyPresent", false}, {"title", "Blank"}}},
      {"install from system_prompt",
       [] { return install_skill({{"id", "free"}, {"approved", true}, {"system_prompt", "  do it  "}}); },
       {{"title", "free"}}},
      {"install a reference example", [] { return install_skill({{"id", "ref.pack"}, {"approved", true}}); },
       "Reference examples cannot be installed as Zorv capabilities. Choose an implemented or user-authored skill.", 400},
      {"install with no source", [] { return install_skill({{"id", "zzz"}, {"approved", true}}); },
       "unknown_skill: \"zzz\" is not a custom skill or registry artifact. Call search_registry or list_skills first.", 404},
      {"install without id", [] { return install_skill({{"approved", true}, {"id", 3}}); },
       "missing_id: pass the skill or registry id.", 400},
      {"get by skillId", [] { return get_skill({{"skillId", "off"}}); },
       {{"id", "off"}, {"title", "Off Pack"}, {"source", "marketplace"}, {"instructions", "body"}, {"version", "3"}}},
      {"custom. prefix is custom", [] { return get_skill({{"skill", "custom.thing"}}); },
       {{"source", "custom"}, {"instructions", nullptr}}},
      {"custom skill also installed", [] { return get_skill({{"id", "mine"}}); },
       {{"source", "custom"}, {"title", "Mine"}, {"enabled", true}, {"instructions", nullptr}}},
      {"custom skill not installed", [] { return get_skill({{"id", "authored"}}); },
       {{"installed", false}, {"enabled", false}, {"instructions", ""}, {"source", "custom"}}},
      {"get a reference example", [] { return get_skill({{"id", "ref.pack"}}); },
       "This reference example is not an Zorv capability. Use the live registry for available tools.", 400},
      {"get an unknown skill", [] { return get_skill({{"id", "nope"}}); },
       "unknown_skill: \"nope\" is not installed. Call list_skills for the installed set.", 404},
      {"get without id", [] { return get_skill({{"id", "  "}}); },
       "missing_id: pass the skill \"id\" (see list_skills).", 400},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    if (c.status) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(surface_text(r.error()), c.expect.get<std::string>()) << c.name;
      EXPECT_EQ(surface_status(r.error()), c.status) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << surface_text(r.error());
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
      EXPECT_EQ((*r)[it.key()], it.value()) << c.name << " key " << it.key();
  }

  const types::Settings after = settings();
  auto find = [&](const std::string& id) -> const types::InstalledSkill* {
    for (const auto& k : after.installed_skills)
      if (k.id == id) return &k;
    return nullptr;
  };
  EXPECT_EQ(std::count_if(after.installed_skills.begin(), after.installed_skills.end(),
                          [](const auto& k) { return k.id == "mine"; }), 1);
  ASSERT_TRUE(find("both"));
  EXPECT_EQ(find("both")->system_prompt, "custom body");
  EXPECT_EQ(find("both")->version, "1");
  ASSERT_TRUE(find("reg.blank"));
  EXPECT_FALSE(find("reg.blank")->system_prompt);
  EXPECT_EQ(find("free")->system_prompt, "do it");
  EXPECT_FALSE(find("ref.pack")->enabled);

  // The blank registry pack has no body: list and get say so.
  auto listed = list_skills(Json::object());
  ASSERT_TRUE(listed);
  std::map<std::string, Json> rows;
  for (const Json& row : (*listed)["skills"]) rows[row["id"]] = row;
  EXPECT_FALSE(rows.contains("ref.pack"));
  EXPECT_EQ(rows["reg.blank"]["hasInstructions"], false);
  EXPECT_EQ(rows["off"], (Json{{"id", "off"}, {"title", "Off Pack"}, {"source", "marketplace"},
                               {"enabled", true}, {"version", "3"}, {"hasInstructions", true}}));
  EXPECT_EQ((*listed)["count"], (*listed)["skills"].size());
  auto blank = get_skill({{"id", "reg.blank"}});
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)["instructions"], nullptr);
  EXPECT_TRUE(std::string((*blank)["note"]).starts_with("This skill has no loadable instruction body"));
}

TEST_F(AgentSurfaceTest, ConcurrentInstallsBothLand) {
  save(types::Settings{});
  constexpr int kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = install_skill({{"id", fmt::format("t{}-{}", t, i)}, {"approved", true}, {"system_prompt", "x"}});
        EXPECT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(settings().installed_skills.size(), 2u * kEach);
}

TEST_F(AgentSurfaceTest, CorruptSettingsWithoutBackupStayUntouched) {
  const std::filesystem::path file = workspace::settings_file_path();
  surface_write(file, "{ not json");
  auto inst = install_skill({{"id", "free"}, {"approved", true}, {"system_prompt", "x"}});
  ASSERT_FALSE(inst);
  EXPECT_NE(surface_text(inst.error()).find("could not be read"), std::string::npos) << surface_text(inst.error());
  auto en = enable_skill({{"id", "free"}, {"approved", true}});
  ASSERT_FALSE(en);
  EXPECT_EQ(surface_status(en.error()), 404);
  EXPECT_EQ(surface_file_bytes(file), "{ not json");
  auto listed = list_skills(Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], 0);
}

// ---------------------------------------------------------------------------------------------
// Capability proposals and the two lists

TEST_F(AgentSurfaceTest, ProposalsAndPluginList) {
  types::Settings s;
  s.installed_skills = {installed("both", true, std::string("  ")), installed("sb-skill", false)};
  s.custom_skills = {custom("both", "Custom Both", "b")};
  save(s);
  types::McpServerConfig server;
  server.id = "srv1";
  server.name = "One";
  server.url = "https://user:secret@example.invalid/mcp";
  server.enabled = true;
  const std::filesystem::path plugins = fsutil::data_root() / "plugins";
  surface_write(plugins / "sb" / "plugin.json",
                Json{{"name", "Storyboards"}, {"version", "1.2"}, {"skills", {"a", "b"}},
                     {"mcpServers", Json::array({json::to_value(server), json::to_value(server)})}}.dump());
  surface_write(plugins / "Storyboards" / "plugin.json", Json{{"name", "Other"}}.dump());
  surface_write(plugins / "broken" / "plugin.json", Json{{"name", 5}}.dump());
  surface_write(plugins / "nomanifest" / "readme.txt", "x");

  struct Case {
    Json args;
    Json expect;  // subset
  };
  const std::vector<Case> cases = {
      {{{"id", "storyboards"}, {"kind", "plugin"}},
       {{"kind", "plugin"}, {"found", true}, {"plugin", {{"id", "sb"}, {"name", "Storyboards"}, {"skills", {"a", "b"}}}}}},
      {{{"id", "Storyboards"}}, {{"plugin", {{"id", "Storyboards"}, {"name", "Other"}, {"skills", Json::array()}}}}},
      {{{"id", "both"}, {"kind", "plugin"}},
       {{"kind", "plugin"}, {"installed", {{"enabled", true}, {"name", "Custom Both"}}},
        {"custom", {{"name", "Custom Both"}}}, {"registry", {{"kind", ""}, {"title", "Registry Both"}}}, {"plugin", nullptr}}},
      {{{"id", "ref.pack"}}, {{"registry", nullptr}, {"found", false}, {"kind", "skill"}}},
      {{{"id", " nothing "}}, {{"id", "nothing"}, {"found", false}, {"installed", nullptr}, {"custom", nullptr}}},
  };
  for (const Case& c : cases) {
    auto r = propose_capability(c.args);
    ASSERT_TRUE(r) << c.args.dump();
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it)
      EXPECT_EQ((*r)[it.key()], it.value()) << c.args.dump() << " key " << it.key();
    EXPECT_EQ((*r)["note"], "Nothing was changed. Ask the user to approve. Only after they say yes, call install_skill or enable_skill with approved=true.");
  }
  auto missing = propose_capability({{"kind", "skill"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(surface_text(missing.error()), "missing_id: pass the skill, plugin, or registry id.");

  auto listed = list_plugins(Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["count"], 2);
  EXPECT_EQ((*listed)["plugins"][0]["id"], "Storyboards");
  EXPECT_EQ((*listed)["plugins"][1],
            (Json{{"id", "sb"}, {"name", "Storyboards"}, {"version", "1.2"}, {"description", ""},
                  {"skills", {"a", "b"}}, {"commands", Json::array()}, {"hooks", Json::array()},
                  {"mcpServerIds", {"srv1", "srv1"}}}));
  EXPECT_EQ(listed->dump().find("secret"), std::string::npos);

  std::filesystem::remove_all(plugins);
  EXPECT_EQ((*list_plugins(Json::object()))["count"], 0);
}

TEST_F(AgentSurfaceTest, ServerListCountsAndHidesExternalUrls) {
  replace_snapshot_for_testing(std::nullopt);
  types::Settings s = settings();
  auto external = [](std::string id) {
    types::McpServerConfig c;
    c.id = std::move(id);
    c.name = "ext";
    c.url = "https://token:secret@example.invalid/" + c.id;
    c.enabled = true;
    return c;
  };
  types::McpServerConfig odd;
  odd.id = "zorv-nothing";
  odd.name = "Nothing";
  odd.builtin = true;
  s.mcp_servers.push_back(external("a"));
  s.mcp_servers.push_back(external("ab"));
  s.mcp_servers.push_back(odd);
  save(s);
  surface_write(fsutil::data_root() / usage::kMcpToolCallsFile,
                Json{{"a.x", 2}, {"a.y", 3}, {"ab.x", 5}, {"zorv-media.search_registry", 4}}.dump());

  auto r = list_mcp_servers(Json::object());
  ASSERT_TRUE(r);
  std::map<std::string, Json> rows;
  for (const Json& row : (*r)["servers"]) rows[row["id"]] = row;
  EXPECT_EQ((*r)["count"], (*r)["servers"].size());
  EXPECT_EQ(rows["a"], (Json{{"id", "a"}, {"name", "ext"}, {"kind", "external"}, {"enabled", true},
                             {"toolCount", nullptr}, {"callCount", 5}}));
  EXPECT_EQ(rows["ab"]["callCount"], 5);
  EXPECT_EQ(rows["zorv-nothing"]["toolCount"], nullptr);
  EXPECT_EQ(rows["zorv-nothing"]["url"], "builtin://zorv-nothing");
  ASSERT_TRUE(rows.contains("zorv-media"));
  EXPECT_GT(rows["zorv-media"]["toolCount"].get<int>(), 0);
  EXPECT_EQ(rows["zorv-media"]["callCount"], 4);
  EXPECT_EQ(r->dump().find("secret"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Agent teams

TEST(SpawnAgentCountTest, Table) {
  const std::vector<std::pair<Json, std::optional<std::uint32_t>>> cases = {
      {{{"agentCount", "auto"}}, std::nullopt},
      {{{"agentCount", "AUTO"}}, std::nullopt},
      {{{"agentCount", ""}}, std::nullopt},
      {{{"agentCount", "-3"}}, std::nullopt},
      {{{"agentCount", 2.5}}, std::nullopt},
      {{{"agentCount", "+7"}}, 7u},
      {{{"agentCount", " 7 "}}, 7u},
      {{{"agentCount", "+"}}, std::nullopt},
      {{{"agentCount", "4294967295"}}, 4294967295u},
      {{{"agentCount", "4294967296"}}, std::nullopt},
      {{{"agentCount", 4294967295ull}}, 4294967295u},
      {{{"agentCount", 4294967296ull}}, std::nullopt},
      {{{"agentCount", -1}}, std::nullopt},
      {{{"agentCount", true}}, std::nullopt},
      {{{"agent_count", nullptr}, {"agentCount", 5}}, std::nullopt},
      {{{"agent_count", 2}, {"agentCount", 5}}, 2u},
      {{{"config", Json::array({Json::object(), Json::object(), Json::object()})}}, 3u},
      {{{"config", Json::array()}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(spawn_agent_count(args), want) << args.dump();
}

class AgentTeamTest : public AgentSurfaceTest {
 protected:
  AgentTeamTest() {
    project_ = registry::create_project_inner("Team Project", std::nullopt, false).id;
    AgentSurfaceSeams seams;
    seams.admit_design_session = [this](const std::string& project, std::uint64_t generation,
                                        const std::optional<std::string>& org,
                                        const std::optional<orchestrator::DesignModelContext>& ctx)
        -> std::expected<DesignAdmission, AppError> {
      ++admitted_;
      return DesignAdmission{project, generation, org, ctx};
    };
    seams.start_session = [this](const shell::AppHandle&, const DesignAdmission& a, const std::string& project,
                                 const std::string& brief, std::optional<std::uint32_t> count,
                                 const std::optional<std::string>&)
        -> std::expected<std::string, AppError> {
      briefs_ = {brief};
      count_ = count;
      generation_ = a.generation;
      return "sess-1";
    };
    seams.start_batch = [this](const shell::AppHandle&, const DesignAdmission&, const std::string&,
                               const std::vector<std::string>& briefs, std::optional<std::uint32_t> count)
        -> std::expected<BatchStart, AppError> {
      briefs_ = briefs;
      count_ = count;
      BatchStart b{"batch-1", 4, {}};
      for (std::size_t i = 0; i < briefs.size(); ++i)
        b.briefs.push_back({briefs[i], fmt::format("s{}", i), "queued"});
      return b;
    };
    set_agent_surface_seams(std::move(seams));
  }
  void with_handle() { set_agent_surface_app_handle(shell::AppHandle()); }

  std::string project_;
  int admitted_ = 0;
  std::vector<std::string> briefs_;
  std::optional<std::uint32_t> count_;
  std::uint64_t generation_ = 0;
};

TEST_F(AgentTeamTest, BriefsAndResults) {
  with_handle();
  struct Case {
    Json args;
    std::string brief;
    std::optional<std::uint32_t> count;
  };
  const std::vector<Case> cases = {
      {{{"brief", "   "}, {"prompt", "Moodboard"}}, "Moodboard", std::nullopt},
      {{{"config", Json::array({{{"prompt", "A"}}, {{"containerNodes", Json::array()}}, {{"prompt", " B "}}})}},
       "A\n\nB", 3u},
      {{{"task", "T"}, {"agentCount", "+7"}}, "T", 7u},
  };
  for (const Case& c : cases) {
    auto r = spawn_agents(c.args, 9, std::nullopt);
    ASSERT_TRUE(r) << surface_text(r.error());
    EXPECT_EQ(briefs_, std::vector<std::string>{c.brief});
    EXPECT_EQ(count_, c.count);
  }
  auto r = spawn_agents({{"brief", "Poster"}, {"agentCount", 3}}, 9, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(generation_, 9u);
  EXPECT_EQ(*r, (Json{{"status", "started"}, {"sessionId", "sess-1"}, {"projectId", project_},
                      {"brief", "Poster"}, {"agentCount", 3}, {"agentCap", 64},
                      {"note", "Design session started. The chat harness watches until the team finishes — do not spawn again unless this session failed."}}));
  EXPECT_EQ((*spawn_agents({{"brief", "P"}}, 1, std::nullopt))["agentCount"], "auto");

  auto batch = batch_design({{"briefs", {"", "  "}}, {"brief", "Poster"}}, 1, std::nullopt);
  ASSERT_TRUE(batch);
  EXPECT_EQ(*batch,
            (Json{{"status", "started"}, {"batchId", "batch-1"}, {"projectId", project_}, {"concurrency", 4},
                  {"agentCap", 16},
                  {"briefs", Json::array({{{"brief", "Poster"}, {"sessionId", "s0"}, {"status", "queued"}}})},
                  {"note", "The batch runs in the background: each brief is a full design session (plan → claim → parallel agents → review → merge), at most agentCap agents live across the whole batch. Per-brief outcomes (settled / failed / cancelled) stream to each session's card; cancel the whole batch from the app with the batch id. Do not poll or re-spawn."}}));

  auto missing = spawn_agents({{"brief", " "}, {"config", Json::array({{{"prompt", ""}}})}}, 1, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(surface_status(missing.error()), 400);
  EXPECT_EQ(surface_text(missing.error()),
            "missing_brief: a design brief is required to spawn agents — pass \"brief\" (or config[].prompt entries).");
}

TEST_F(AgentTeamTest, BatchLimitsAndRefusals) {
  with_handle();
  Json sixteen = Json::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back(fmt::format("brief {}", i));
  auto ok = batch_design({{"briefs", sixteen}, {"agentCount", "auto"}}, 1, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["briefs"].size(), 16u);
  EXPECT_EQ(count_, std::nullopt);

  sixteen.push_back("one more");
  const int admitted_before = admitted_;
  struct Case {
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"briefs", sixteen}},
       "too_many_briefs: 17 briefs exceed the 16-brief batch cap — split the work into smaller batches."},
      {{{"input", "document.querySelector('x')"}},
       "no_javascript: batch_design does not execute JavaScript in this app — it fans design briefs out to parallel design sessions. Pass \"briefs\": [\"…\", …] (or one \"brief\")."},
      {{{"briefs", {1, 2}}},
       "missing_briefs: pass \"briefs\": [\"…\", …] — one design brief per session to run in parallel."},
  };
  for (const Case& c : cases) {
    auto r = batch_design(c.args, 1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(surface_text(r.error()), c.message);
    EXPECT_EQ(surface_status(r.error()), 400);
  }
  EXPECT_EQ(admitted_, admitted_before);
}

TEST_F(AgentTeamTest, WithoutTheHandleNothingIsAdmitted) {
  auto spawn = spawn_agents({{"brief", "B"}}, 1, std::nullopt);
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(spawn.error().is<app_error::Config>());
  EXPECT_EQ(surface_text(spawn.error()),
            "spawn_unavailable: parallel design sessions need the running Zorv desktop app (the subagent event channel). Nothing was started.");
  auto batch = batch_design({{"briefs", {"B"}}}, 1, std::nullopt);
  ASSERT_FALSE(batch);
  EXPECT_EQ(surface_text(batch.error()),
            "spawn_unavailable: batched design sessions need the running Zorv desktop app (the subagent event channel). Nothing was started.");
  EXPECT_EQ(admitted_, 0);
  // Project resolution comes first: an unknown explicit project fails before the handle check.
  auto unknown = spawn_agents({{"brief", "B"}, {"projectId", "no-such"}}, 1, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(surface_status(unknown.error()), 404);
}

TEST_F(AgentTeamTest, UninstalledSeamsAnswerNotInstalled) {
  reset_agent_surface_seams();
  EXPECT_FALSE(agent_surface_seams_installed());
  with_handle();
  auto spawn = spawn_agents({{"brief", "B"}}, 1, std::nullopt);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(surface_text(spawn.error()), "admit_design_session: the design session admission is not installed in this process");
  auto exec = execute_script({{"code", "return 1"}});
  ASSERT_FALSE(exec);
  EXPECT_EQ(surface_text(exec.error()), "run_execute: the script sandbox is not installed in this process");
  auto dispatched = dispatch_coding_agent_tool({{"brief", "x"}}, 1);
  ASSERT_FALSE(dispatched);
  EXPECT_EQ(surface_text(dispatched.error()), "dispatch_coding_agent: the coding-agent dispatch is not installed in this process");

  // Through the dispatcher: a tool_error result with the same text.
  replace_snapshot_for_testing(std::nullopt);
  install_agent_surface_handlers();
  auto result = call_tool_at_with_design_context("zorv-media", "execute", Json{{"code", "1"}},
                                                 account_boundary::generation(), std::nullopt);
  reset_handler_families();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["isError"], true);
  const Json payload = Json::parse((*result)["content"][0]["text"].get<std::string>());
  EXPECT_EQ(payload["error"], "tool_error");
  EXPECT_EQ(payload["message"], "run_execute: the script sandbox is not installed in this process");
}

// ---------------------------------------------------------------------------------------------
// Script and coding-agent tools

TEST_F(AgentTeamTest, ScriptToolNotes) {
  int runs = 0;
  std::optional<ExecuteOps> ops;
  AgentSurfaceSeams seams;
  seams.run_execute = [&](const std::string& project, const std::string& code, const CancelToken&)
      -> std::expected<ExecuteOutcome, AppError> {
    ++runs;
    EXPECT_EQ(project, project_);
    EXPECT_EQ(code, "return 1;");
    return ExecuteOutcome{types::FreeJson(Json(1)), {"l1", "l2"}, ops};
  };
  set_agent_surface_seams(std::move(seams));

  auto blank = execute_script({{"code", "   "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(surface_status(blank.error()), 400);
  EXPECT_TRUE(surface_text(blank.error()).starts_with("missing_code: pass \"code\""));
  EXPECT_EQ(runs, 0);

  auto reads = execute_script({{"code", " return 1; "}});
  ASSERT_TRUE(reads);
  EXPECT_FALSE(reads->contains("ops"));
  EXPECT_EQ((*reads)["file"], project_);
  EXPECT_EQ((*reads)["logs"], Json({"l1", "l2"}));
  EXPECT_TRUE(std::string((*reads)["note"]).starts_with("Reads:"));

  ops = ExecuteOps{{}, {types::FreeJson(Json{{"op", "move"}, {"reason", "locked"}})}};
  auto writes = execute_script({{"code", "return 1;"}});
  ASSERT_TRUE(writes);
  EXPECT_FALSE(writes->contains("note"));
  EXPECT_EQ((*writes)["ops"]["applied"], Json::array());
  EXPECT_EQ((*writes)["ops"]["rejected"], Json::array({{{"op", "move"}, {"reason", "locked"}}}));
  EXPECT_TRUE(std::string((*writes)["ops"]["note"]).starts_with("Ops are validated"));
  EXPECT_EQ(runs, 2);
}

TEST_F(AgentTeamTest, CodingAgentDispatchFromAPlainThread) {
  AgentSurfaceSeams seams;
  seams.dispatch_coding_agent = [](const Json& args, std::uint64_t generation, const CancelToken&)
      -> std::expected<types::FreeJson, AppError> {
    return types::FreeJson(Json{{"brief", args["brief"]}, {"generation", generation}, {"status", "done"}});
  };
  set_agent_surface_seams(std::move(seams));
  std::expected<Json, AppError> r = std::unexpected(AppError::config("unset"));
  std::thread([&] { r = dispatch_coding_agent_tool({{"brief", "fix"}}, 5); }).join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"brief", "fix"}, {"generation", 5}, {"status", "done"}}));
}

// The script and the coding agent get the call's own token, and neither starts once it has ended.
TEST_F(AgentTeamTest, LongRunningToolsWorkUnderTheCallsToken) {
  int runs = 0;
  bool seen_ended = false;
  CancelSource live;
  AgentSurfaceSeams seams;
  seams.run_execute = [&](const std::string&, const std::string&, const CancelToken& cancel)
      -> std::expected<ExecuteOutcome, AppError> {
    ++runs;
    live.cancel();  // as the call's time-out would, while the script runs
    seen_ended = cancel.is_cancelled();
    return ExecuteOutcome{types::FreeJson(Json(1)), {}, std::nullopt};
  };
  seams.dispatch_coding_agent = [&](const Json&, std::uint64_t, const CancelToken&)
      -> std::expected<types::FreeJson, AppError> {
    ++runs;
    return types::FreeJson(Json::object());
  };
  set_agent_surface_seams(std::move(seams));
  ASSERT_TRUE(execute_script({{"code", "return 1;"}}, live.token()));
  EXPECT_TRUE(seen_ended);
  EXPECT_EQ(runs, 1);

  EXPECT_THROW((void)execute_script({{"code", "return 1;"}}, live.token()), Cancelled);
  std::thread([&] {
    EXPECT_THROW((void)dispatch_coding_agent_tool({{"brief", "fix"}}, 5, live.token()), Cancelled);
  }).join();
  EXPECT_EQ(runs, 1);
}

TEST(BuildRunRecordTest, Table) {
  const std::vector<RunNode> nodes = {{"a", "A", "image"}, {"b", std::nullopt, std::nullopt},
                                      {"c", "C", std::nullopt}, {"d", std::nullopt, "text"},
                                      {"e", std::nullopt, std::nullopt}};
  const std::vector<RunNodeState> states = {{"a", "error"}, {"a", "done"}, {"c", "done"},
                                            {"c", "error"}, {"d", "running"}, {"b", "queued"}};
  const std::vector<RunNodeOutcome> want = {
      {"a", "A", "image", "ok", std::nullopt},
      {"b", std::nullopt, std::nullopt, "skipped", std::nullopt},
      {"c", "C", std::nullopt, "error", "boom"},
      {"d", std::nullopt, "text", "skipped", std::nullopt},
      {"e", std::nullopt, std::nullopt, "skipped", std::nullopt},
  };
  EXPECT_EQ(build_run_record(nodes, states, std::string("boom")), want);
  EXPECT_EQ(build_run_record(nodes, states, std::nullopt)[2].error, std::nullopt);
  EXPECT_EQ(build_run_record(nodes, states, std::nullopt)[2].status, "error");
}

// ---------------------------------------------------------------------------------------------
// Project resolution

TEST_F(AgentSurfaceTest, ResolveProjectTexts) {
  EXPECT_EQ(surface_message_of([] { resolve_project(Json::object()); }),
            "No file to act on: pass fileId, call open_file first, or create a project in Zorv.");
  const types::Org mine = registry::create_org("Mine");
  const types::Org other = registry::create_org("Other");
  types::Settings s;
  s.active_org_id = mine.id;
  save(s);
  const types::Project a = registry::create_project_inner("Poster", mine.id, false);
  // Titles that only Unicode case folding makes equal (the store refuses ASCII case twins).
  registry::create_project_inner("\u00C9t\u00E9", mine.id, false);
  registry::create_project_inner("\u00C9T\u00C9", mine.id, false);
  const types::Project foreign = registry::create_project_inner("Far", other.id, false);

  struct Case {
    Json args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"fileId", " Nope "}},
       "Zorv project \"Nope\" not found (tried project ID and exact title). fileId and projectId identify the project, never a Board frame, item, or design session. Use the project ID from your task context or list_files; pass a frame or item ID as nodeId. This explicit target was not replaced with a default project."},
      {{{"projectId", "\u00E9t\u00E9"}}, "Title \"\u00E9t\u00E9\" matches 2 files - pass the file id instead."},
      {{{"project", "project:" + foreign.id}}, "That project does not belong to the active workspace."},
      {{{"fileId", "Far"}}, "Zorv project \"Far\" not found (tried project ID and exact title). fileId and projectId identify the project, never a Board frame, item, or design session. Use the project ID from your task context or list_files; pass a frame or item ID as nodeId. This explicit target was not replaced with a default project."},
  };
  for (const Case& c : cases) EXPECT_EQ(surface_message_of([&] { resolve_project(c.args); }), c.message) << c.args.dump();
  EXPECT_EQ(resolve_project({{"fileId", "  "}, {"filePath", "https://x/file/" + a.id + "/"}}), a.id);
  EXPECT_EQ(resolve_project({{"fileId", 4}, {"projectId", "project:project:" + a.id}}), a.id);

  set_session_file(foreign.id);
  EXPECT_EQ(surface_message_of([] { resolve_project(Json::object()); }),
            "The session file is no longer in the active workspace. Call open_file before continuing.");
  EXPECT_EQ(session_file(), std::nullopt);
}

}  // namespace
}  // namespace zorv::first_party_mcp
