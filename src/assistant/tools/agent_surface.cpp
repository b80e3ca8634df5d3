/*
 * Answers the agent's tool calls for design teams, capability proposals, server and plug-in lists,
 * scripts and coding agents. Sessions, scripts and coding agents are reached through one
 * process-wide table of replaceable functions, which is copied under a mutex and called unlocked;
 * its defaults return config errors. Both team tools check their briefs, pass one shared admission
 * step and start through the same table copy that admitted them. install_agent_surface_handlers
 * adapts the tool functions to the common handler signature and registers them as one family.
 */
#include "tools/agent_surface.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/seam.hpp"
#include "core/text.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "plugins/plugins.hpp"
#include "store/fsutil.hpp"
#include "tools/catalogs.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry_search.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/settings.hpp"
#include "usage/tool_counters.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// Goes into the spawn reply as agentCap; the requested count itself is handed to start_session as
// given.
constexpr std::uint32_t kSpawnAgentCap = 64;
// Used twice: as the largest number of briefs accepted in one batch_design call (16 pass, 17 are
// refused) and as the agentCap of its reply. Changing it changes both.
constexpr std::size_t kBatchBriefCap = 16;

// Names the operation and the service, so a call made before installation comes back as a readable
// error value.
AppError surface_not_installed(std::string_view operation, std::string_view service) {
  return AppError::config(
      fmt::format("{}: {} is not installed in this process", operation, service));
}

// Gives each of the five seams a callable that fails with a config error, so the tools below can
// call a seam without first testing whether it is empty.
AgentSurfaceSeams surface_default_seams() {
  AgentSurfaceSeams s;
  s.admit_design_session = [](const std::string&, std::uint64_t, const std::optional<std::string>&,
                              const std::optional<orchestrator::DesignModelContext>&)
      -> std::expected<DesignAdmission, AppError> {
    return std::unexpected(
        surface_not_installed("admit_design_session", "the design session admission"));
  };
  s.start_session = [](const shell::AppHandle&, const DesignAdmission&, const std::string&,
                       const std::string&, std::optional<std::uint32_t>,
                       const std::optional<std::string>&) -> std::expected<std::string, AppError> {
    return std::unexpected(surface_not_installed("start_session", "the design session driver"));
  };
  s.start_batch = [](const shell::AppHandle&, const DesignAdmission&, const std::string&,
                     const std::vector<std::string>&, std::optional<std::uint32_t>)
      -> std::expected<BatchStart, AppError> {
    return std::unexpected(surface_not_installed("start_batch", "the design session driver"));
  };
  s.run_execute = [](const std::string&, const std::string&,
                     const CancelToken&) -> std::expected<ExecuteOutcome, AppError> {
    return std::unexpected(surface_not_installed("run_execute", "the script sandbox"));
  };
  s.dispatch_coding_agent = [](const Json&, std::uint64_t,
                               const CancelToken&) -> std::expected<types::FreeJson, AppError> {
    return std::unexpected(
        surface_not_installed("dispatch_coding_agent", "the coding-agent dispatch"));
  };
  return s;
}

// Guards g_seams. It is held only while the table is copied or assigned, not while a seam runs, so
// a seam may read or replace the table without deadlocking.
std::mutex g_seams_mutex;
AgentSurfaceSeams g_seams = surface_default_seams();

// Returns a copy on purpose: a long call keeps the functions it began with even when another
// thread installs new ones meanwhile.
AgentSurfaceSeams surface_seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

// When the settings cannot be read, the listing tools carry on with default-constructed ones, so
// their replies do not show the read failure.
types::Settings surface_settings_or_default() {
  auto settings = workspace::get_settings();
  return settings ? std::move(*settings) : types::Settings{};
}

// Reads a count given as text; nullopt stands for "auto" as well as for anything unusable, so a
// bad count is not an error. " +8 " gives 8 and "0" gives 0, while "-3", "4 agents" and
// "4294967296" give nullopt.
std::optional<std::uint32_t> surface_count_from_text(std::string_view raw) {
  std::string_view t = text::trim(raw);
  const std::string lower = text::to_ascii_lowercase(t);
  if (t.empty() || t == "+" || t == "-" || lower == "auto") return std::nullopt;
  // std::from_chars does not accept a leading plus sign, so "+8" has to become "8" first.
  if (t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Catches values of digits alone that do not fit 32 bits, such as "4294967296".
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// The reply's agentCount is therefore either a number or the word "auto", not null.
Json surface_count_json(std::optional<std::uint32_t> count) {
  return count ? Json(*count) : Json("auto");
}

// resolve_project reports failure by throwing; this turns an AppError into the value form the
// tools return. Other exception types pass through.
std::expected<std::string, AppError> surface_resolve_project(const Json& args) {
  try {
    return resolve_project(args);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

// What a team tool needs to start after admission. The seams copy travels along so that the start
// call uses the same table as the admission, even if seams are replaced between the two.
struct TeamStart {
  std::string project_id;
  std::optional<std::uint32_t> count;
  shell::AppHandle app;
  DesignAdmission admission;
  AgentSurfaceSeams seams;
};

// Steps shared by both team tools after their brief checks: project, count, handle, organisation
// and admission, in that order. Nothing is started here.
std::expected<TeamStart, AppError> surface_admit_team(
    const Json& args, std::uint64_t generation,
    const std::optional<orchestrator::DesignModelContext>& design_context,
    std::string_view unavailable_text) {
  TeamStart start;
  auto project = surface_resolve_project(args);
  if (!project) return std::unexpected(std::move(project.error()));
  start.project_id = std::move(*project);
  // Cannot fail: an unusable count becomes nullopt and the admission goes on.
  start.count = spawn_agent_count(args);
  std::optional<shell::AppHandle> app = orchestrator::run_signals::app_handle();
  // Tested before admission, so without a running app no admission is requested for a session that
  // could not be started.
  if (!app) return std::unexpected(AppError::config(std::string(unavailable_text)));
  start.app = *app;
  const std::optional<std::string> org = workspace::active_org_in(fsutil::data_root());
  start.seams = surface_seams();
  // The organisation is read afresh for each call, and the caller's generation is passed on
  // unchanged for the admission to judge.
  auto admission = start.seams.admit_design_session(start.project_id, generation, org, design_context);
  if (!admission) return std::unexpected(std::move(admission.error()));
  start.admission = std::move(*admission);
  return start;
}

}  // namespace

// Replaces only the members that are set, so several callers can each install their part. An empty
// member keeps whatever is installed now, not the default; going back to the defaults takes
// reset_agent_surface_seams.
void set_agent_surface_seams(AgentSurfaceSeams seams) {
  std::lock_guard lock(g_seams_mutex);
  if (seams.admit_design_session) g_seams.admit_design_session = std::move(seams.admit_design_session);
  if (seams.start_session) g_seams.start_session = std::move(seams.start_session);
  if (seams.start_batch) g_seams.start_batch = std::move(seams.start_batch);
  if (seams.run_execute) g_seams.run_execute = std::move(seams.run_execute);
  if (seams.dispatch_coding_agent) g_seams.dispatch_coding_agent = std::move(seams.dispatch_coding_agent);
}

// Compares a copy of the table with freshly built defaults and needs all five seams to pass
// seam::replaces, so a partial installation reads as not installed.
bool agent_surface_seams_installed() {
  const AgentSurfaceSeams used = surface_seams();
  const AgentSurfaceSeams fallback = surface_default_seams();
  return seam::replaces(used.admit_design_session, fallback.admit_design_session) &&
         seam::replaces(used.start_session, fallback.start_session) &&
         seam::replaces(used.start_batch, fallback.start_batch) &&
         seam::replaces(used.run_execute, fallback.run_execute) &&
         seam::replaces(used.dispatch_coding_agent, fallback.dispatch_coding_agent);
}

void reset_agent_surface_seams() {
  std::lock_guard lock(g_seams_mutex);
  g_seams = surface_default_seams();
}

AgentSurfaceSeams agent_surface_seams() { return surface_seams(); }

// The handle is kept in run_signals, where surface_admit_team looks it up; while none is set
// there, both team tools answer spawn_unavailable.
void set_agent_surface_app_handle(const shell::AppHandle& app) {
  orchestrator::run_signals::set_app_handle(app);
}

// ---------------------------------------------------------------------------------------------
// Agent teams

std::optional<std::uint32_t> spawn_agent_count(const Json& args) {
  // The first key present decides, even when its value is unusable: agent_count, then agentCount,
  // then the length of config. With agent_count "auto" and three config entries the result is
  // nullopt, not 3.
  if (!args.is_object()) return std::nullopt;
  const Json* source = nullptr;
  if (auto it = args.find("agent_count"); it != args.end()) {
    source = &*it;
  } else if (auto it2 = args.find("agentCount"); it2 != args.end()) {
    source = &*it2;
  } else {
    auto config = args.find("config");
    // Counts every entry, including those without a prompt, which spawn_agents leaves out of the
    // joined brief.
    if (config != args.end() && config->is_array() && !config->empty())
      return static_cast<std::uint32_t>(config->size());
    return std::nullopt;
  }
  if (source->is_string()) return surface_count_from_text(source->get_ref<const std::string&>());
  // A JSON integer beyond 32 bits is no count (its low bits could mean a team of 0).
  if (source->is_number_unsigned()) {
    const auto v = source->get<std::uint64_t>();
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // is_number_integer also holds for unsigned values, so the unsigned case has to come first; a
  // number above the signed 64-bit range would not survive this conversion. What is left here is
  // signed storage, where negatives are turned away.
  if (source->is_number_integer()) {
    const auto v = source->get<std::int64_t>();
    if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  // Floats, booleans, null, arrays and objects all end here, so even 4.0 is no count.
  return std::nullopt;
}

AgentSurfaceResult spawn_agents(const Json& args, std::uint64_t expected_generation,
                                const std::optional<orchestrator::DesignModelContext>& design_context) {
  // The brief comes from the first of "brief", "prompt" and "task" that arg_str yields; the config
  // prompts are looked at only when all three are missing.
  std::optional<std::string> brief = arg_str(args, "brief");
  if (!brief) brief = arg_str(args, "prompt");
  if (!brief) brief = arg_str(args, "task");
  if (!brief && args.is_object()) {
    auto config = args.find("config");
    if (config != args.end() && config->is_array()) {
      std::string joined;
      // Joins the prompts in order with a blank line between them, so the single session gets one
      // brief covering every entry. Entries without a prompt are skipped and leave no gap.
      for (const Json& entry : *config) {
        const std::optional<std::string> p = arg_str(entry, "prompt");
        if (!p) continue;
        if (!joined.empty()) joined += "\n\n";
        joined += *p;
      }
      if (!joined.empty()) brief = std::move(joined);
    }
  }
  // Refused before surface_admit_team runs, so a call without a brief touches neither the project
  // nor the admission.
  if (!brief) {
    return std::unexpected(AppError::client(
        400, "missing_brief: a design brief is required to spawn agents — pass \"brief\" (or config[].prompt entries)."));
  }
  auto start = surface_admit_team(
      args, expected_generation, design_context,
      "spawn_unavailable: parallel design sessions need the running Zorv desktop app (the subagent "
      "event channel). Nothing was started.");
  if (!start) return std::unexpected(std::move(start.error()));
  auto session = start->seams.start_session(start->app, start->admission, start->project_id, *brief,
                                            start->count, std::nullopt);
  if (!session) return std::unexpected(std::move(session.error()));
  // Echoes the resolved brief and project, since either may have come from a fallback rather than
  // from the argument the caller had in mind. The reply means started, not finished.
  return Json{{"status", "started"},
              {"sessionId", *session},
              {"projectId", start->project_id},
              {"brief", *brief},
              {"agentCount", surface_count_json(start->count)},
              {"agentCap", kSpawnAgentCap},
              {"note",
               "Design session started. The chat harness watches until the team finishes — do not "
               "spawn again unless this session failed."}};
}

AgentSurfaceResult batch_design(const Json& args, std::uint64_t expected_generation,
                                const std::optional<orchestrator::DesignModelContext>& design_context) {
  std::vector<std::string> briefs;
  if (args.is_object()) {
    auto list = args.find("briefs");
    if (list != args.end() && list->is_array()) {
      // Drops entries that are not strings or are blank, and trims the rest: ["A", 7, " "] leaves
      // the one brief "A".
      for (const Json& b : *list) {
        if (!b.is_string()) continue;
        const std::string_view t = text::trim(b.get_ref<const std::string&>());
        if (!t.empty()) briefs.emplace_back(t);
      }
    }
  }
  // Also reached when a briefs list was given but nothing usable was left in it. A single brief
  // then makes a batch of one.
  if (briefs.empty()) {
    std::optional<std::string> one = arg_str(args, "brief");
    if (!one) one = arg_str(args, "prompt");
    if (!one) one = arg_str(args, "task");
    if (one) briefs.push_back(std::move(*one));
  }
  if (briefs.empty()) {
    // Looked at only when no brief was found, to explain the likely misunderstanding; "input" next
    // to a usable brief is ignored.
    if (arg_str(args, "input")) {
      return std::unexpected(AppError::client(
          400, "no_javascript: batch_design does not execute JavaScript in this app — it fans design "
               "briefs out to parallel design sessions. Pass \"briefs\": [\"…\", …] (or one \"brief\")."));
    }
    return std::unexpected(AppError::client(
        400, "missing_briefs: pass \"briefs\": [\"…\", …] — one design brief per session to run in parallel."));
  }
  // Counts the briefs left after blanks were dropped. Too many refuse the whole call before
  // admission, so no part of the batch is started.
  if (briefs.size() > kBatchBriefCap) {
    return std::unexpected(AppError::client(
        400, fmt::format("too_many_briefs: {} briefs exceed the {}-brief batch cap — split the work "
                         "into smaller batches.",
                         briefs.size(), kBatchBriefCap)));
  }
  // One admission covers the whole batch; start_batch receives it together with all the briefs.
  auto start = surface_admit_team(
      args, expected_generation, design_context,
      "spawn_unavailable: batched design sessions need the running Zorv desktop app (the subagent "
      "event channel). Nothing was started.");
  if (!start) return std::unexpected(std::move(start.error()));
  auto batch = start->seams.start_batch(start->app, start->admission, start->project_id, briefs,
                                        start->count);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The rows carry the status the driver gave each brief, whereas the outer status is a fixed
  // "started" once start_batch succeeds.
  Json rows = Json::array();
  for (const BatchBriefStart& b : batch->briefs)
    rows.push_back(Json{{"brief", b.brief}, {"sessionId", b.session_id}, {"status", b.status}});
  return Json{{"status", "started"},
              {"batchId", batch->batch_id},
              {"projectId", start->project_id},
              {"concurrency", batch->concurrency},
              {"agentCap", kBatchBriefCap},
              {"briefs", std::move(rows)},
              {"note",
               "The batch runs in the background: each brief is a full design session (plan → "
               "claim → parallel agents → review → merge), at most agentCap agents live across the "
               "whole batch. Per-brief outcomes (settled / failed / cancelled) stream to each "
               "session's card; cancel the whole batch from the app with the batch id. Do not poll "
               "or re-spawn."}};
}

// ---------------------------------------------------------------------------------------------
// Capability proposals, server and plug-in lists

AgentSurfaceResult propose_capability(const Json& args) {
  // Looks the id up in four independent places: installed skills, custom skills, the registry and
  // the plug-ins on disk. More than one may match. It only reads.
  const std::optional<std::string> id = arg_str(args, "id");
  if (!id) return std::unexpected(AppError::client(400, "missing_id: pass the skill, plugin, or registry id."));
  // Echoed in the reply only; it does not narrow the lookup, so a plug-in is found even when kind
  // defaults to "skill".
  const std::string kind = arg_str(args, "kind").value_or("skill");
  const types::Settings s = surface_settings_or_default();

  // These stay null when nothing matches, so the reply has all four keys in every case.
  Json installed(nullptr), custom(nullptr), registry(nullptr), plugin(nullptr);
  for (const types::InstalledSkill& skill : s.installed_skills) {
    if (skill.id != *id) continue;
    const std::string title = skill_title(skill.id, skill.name, s);
    installed = Json{{"enabled", skill.enabled}, {"name", title}};
    break;
  }
  for (const types::CustomSkill& c : s.custom_skills)
    if (c.id == *id) {
      custom = Json{{"name", c.name}};
      break;
    }
  if (std::optional<Json> artifact = registry_artifact_by_id(*id)) {
    // Yields an empty string for a member that is missing or not a string, so an incomplete
    // registry entry does not throw.
    auto member = [&](const char* key) -> std::string {
      auto it = artifact->find(key);
      return it != artifact->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    registry = Json{{"title", member("title")}, {"kind", member("kind")}};
  }
  const std::string id_lower = text::to_ascii_lowercase(*id);
  for (const plugins::PluginInfo& p : plugins::scan_plugins(plugins::plugins_folder())) {
    // The id must match exactly, while the name ignores ASCII case: "brand kit" finds a plug-in
    // named "Brand Kit". The first match in scan order wins.
    if (p.id == *id || text::to_ascii_lowercase(p.name) == id_lower) {
      plugin = Json{{"id", p.id}, {"name", p.name}, {"skills", p.skills}};
      break;
    }
  }
  // Has to be computed before the reply is built, because moving a JSON value out leaves null
  // behind and found would then turn false.
  const bool found = !installed.is_null() || !custom.is_null() || !registry.is_null() || !plugin.is_null();
  return Json{{"id", *id},
              {"kind", kind},
              {"installed", std::move(installed)},
              {"custom", std::move(custom)},
              {"registry", std::move(registry)},
              {"plugin", std::move(plugin)},
              {"found", found},
              {"note",
               "Nothing was changed. Ask the user to approve. Only after they say yes, call "
               "install_skill or enable_skill with approved=true."}};
}

AgentSurfaceResult list_mcp_servers(const Json&) {
  const types::Settings s = surface_settings_or_default();
  usage::CallCounts counts;
  // If the counters cannot be read the list is still returned, with every callCount at 0.
  if (auto read = usage::mcp_call_counts()) counts = std::move(*read);
  Json rows = Json::array();
  for (const types::McpServerConfig& server : s.mcp_servers) {
    // The dot keeps ids that share a beginning apart. For server "fs", the counts "fs.read" 3 and
    // "fs.write" 2 add up to 5, while "fs2.read" is not included.
    const std::string prefix = server.id + ".";
    std::uint64_t calls = 0;
    for (const auto& [key, n] : counts)
      if (key.starts_with(prefix)) calls += n;
    Json row{{"id", server.id},
             {"name", server.name},
             {"kind", server.builtin ? "builtin" : "external"},
             {"enabled", server.enabled},
             {"toolCount", nullptr},
             {"callCount", calls}};
    if (server.builtin) {
      // A built-in server whose tools cannot be listed keeps a null toolCount instead of failing
      // the whole list.
      try {
        if (auto tools = list_tools(server.id)) row["toolCount"] = tools->size();
      } catch (const std::exception&) {
      }
      // Only built-in servers get a url member, and it is a marker made from the id. An external
      // server's configured URL is not copied, as the note promises.
      row["url"] = "builtin://" + server.id;
    }
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  // Read the size before the next line moves the rows away; a moved-from JSON value is null and
  // has size 0.
  out["count"] = rows.size();
  out["servers"] = std::move(rows);
  out["note"] =
      "Builtin servers run in-process (builtin:// marker URLs). External server URLs are "
      "deliberately omitted — they can embed credentials. External toolCount is null until the "
      "server is used (its tools are listed on demand); callCount covers calls routed through this "
      "app's tool loop.";
  return out;
}

AgentSurfaceResult list_plugins(const Json&) {
  Json rows = Json::array();
  for (const plugins::PluginInfo& p : plugins::scan_plugins(plugins::plugins_folder())) {
    Json ids = Json::array();
    // Takes just the ids from the plug-in's server configurations, which keeps the reply in line
    // with its note about omitted URLs.
    for (const types::McpServerConfig& server : p.mcp_servers) ids.push_back(server.id);
    rows.push_back(Json{{"id", p.id},
                        {"name", p.name},
                        {"version", p.version},
                        {"description", p.description},
                        {"skills", p.skills},
                        {"commands", p.commands},
                        {"hooks", p.hooks},
                        {"mcpServerIds", std::move(ids)}});
  }
  Json out = Json::object();
  // Must stay ahead of the move below, or the count would be 0.
  out["count"] = rows.size();
  out["plugins"] = std::move(rows);
  out["note"] =
      "These plugins are already on disk. Call propose_capability then ask the user before "
      "enabling a skill they contribute. MCP server URLs are omitted.";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Script and coding-agent tools

AgentSurfaceResult execute_script(const Json& args, const CancelToken& cancel) {
  // A project that cannot be resolved is reported before missing code, and both before the sandbox
  // is reached.
  auto project = surface_resolve_project(args);
  if (!project) return std::unexpected(std::move(project.error()));
  const std::string project_id = std::move(*project);
  const std::optional<std::string> code = arg_str(args, "code");
  if (!code) {
    return std::unexpected(AppError::client(
        400, "missing_code: pass \"code\" - JavaScript run in the sandbox (the zorv.* host API is "
             "documented in get_guide / this tool's description)."));
  }
  // Last cancel check before the script starts; from here on the sandbox holds the token itself.
  cancel.check();
  // The temporary table copy lives until the call returns, so replacing run_execute meanwhile does
  // not pull the function away from a running script.
  auto outcome = surface_seams().run_execute(project_id, *code, cancel);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  Json out = Json::object();
  out["file"] = project_id;
  out["result"] = outcome->result.value();
  out["logs"] = outcome->logs;
  // The ops member exists only when the script returned operations. The note changes with it: the
  // write rules after a write, the list of host calls otherwise.
  if (outcome->ops) {
    Json rejected = Json::array();
    for (const types::FreeJson& r : outcome->ops->rejected) rejected.push_back(r.value());
    out["ops"] = Json{{"applied", outcome->ops->applied},
                      {"rejected", std::move(rejected)},
                      {"note",
                       "Ops are validated and applied through the normal board write path; "
                       "rejected entries carry a structured reason and nothing partial is saved "
                       "unless at least one op applied cleanly."}};
  } else {
    out["note"] =
        "Reads: zorv.board() / zorv.node(id) / zorv.looks() / zorv.look(id) / zorv.planner() / "
        "zorv.registryItem(id). Writes: return { ops: [...] } with set_text, move, resize, "
        "set_status, set_color, set_label or annotate - the host validates and applies them.";
  }
  return out;
}

AgentSurfaceResult dispatch_coding_agent_tool(const Json& args, std::uint64_t expected_generation,
                                              const CancelToken& cancel) {
  // Copied out of the table before the work is handed over, so the lambda refers to a local that
  // no other thread replaces.
  auto dispatch = surface_seams().dispatch_coding_agent;
  cancel.check();
  auto receipt =
      runtime::block_on_io([&] { return dispatch(args, expected_generation, cancel); });
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  return receipt->value();
}

// Gives one outcome per node, in node order, whatever the order of the states; states for unlisted
// nodes are ignored. A node with "error" followed later by "done" ends up "ok" without an error
// text.
std::vector<RunNodeOutcome> build_run_record(const std::vector<RunNode>& nodes,
                                             const std::vector<RunNodeState>& states,
                                             const std::optional<std::string>& run_error) {
  std::vector<RunNodeOutcome> out;
  out.reserve(nodes.size());
  for (const RunNode& node : nodes) {
    // "skipped" is the starting value and remains for a node with no state, or whose latest state
    // is neither "done" nor "error".
    RunNodeOutcome o{node.node_id, node.label, node.kind, "skipped", std::nullopt};
    // Searching from the back makes the last recorded state of a node win over its earlier ones.
    auto latest = std::find_if(states.rbegin(), states.rend(),
                               [&](const RunNodeState& s) { return s.node_id == node.node_id; });
    if (latest != states.rend()) {
      if (latest->status == "done") {
        o.status = "ok";
      } else if (latest->status == "error") {
        o.status = "error";
        // The error text belongs to the run, not the node, so every failed node carries the same
        // text, or none when the run has none.
        o.error = run_error;
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

void install_agent_surface_handlers() {
  // Lets a handler called without arguments see an empty object. The object is static because the
  // lambda returns a reference that must outlive the call.
  auto args_of = [](const HandlerInput& in) -> const Json& {
    static const Json kEmpty = Json::object();
    return in.arguments ? *in.arguments : kEmpty;
  };
  auto plain = [args_of](AgentSurfaceResult (*f)(const Json&)) -> ToolHandler {
    return [f, args_of](const HandlerInput& in) { return f(args_of(in)); };
  };
  // Adapter for the two team tools, which also need the generation and the design context. A
  // missing generation is passed on as 0.
  auto team = [args_of](AgentSurfaceResult (*f)(const Json&, std::uint64_t,
                                                const std::optional<orchestrator::DesignModelContext>&))
      -> ToolHandler {
    return [f, args_of](const HandlerInput& in) {
      // Static so that both branches below are lasting objects and the parameter can bind to
      // either by reference.
      static const std::optional<orchestrator::DesignModelContext> kNone;
      return f(args_of(in), in.expected_generation.value_or(0),
               in.design_context ? *in.design_context : kNone);
    };
  };
  HandlerFamilyTable table;
  table["h_list_skills"] = plain(&list_skills);
  table["h_get_skill"] = plain(&get_skill);
  table["h_search_registry"] = plain(&search_registry);
  table["h_get_registry_item"] = plain(&get_registry_item);
  table["h_list_mcp_servers"] = plain(&list_mcp_servers);
  table["h_list_plugins"] = plain(&list_plugins);
  table["h_propose_capability"] = plain(&propose_capability);
  table["h_install_skill"] = plain(&install_skill);
  table["h_enable_skill"] = plain(&enable_skill);
  table["h_spawn_agents"] = team(&spawn_agents);
  table["h_batch_design"] = team(&batch_design);
  // Written out rather than adapted, because neither adapter above passes on the cancel token; the
  // coding-agent entry needs it too.
  table["h_execute"] = [args_of](const HandlerInput& in) {
    return execute_script(args_of(in), in.cancel);
  };
  table["h_dispatch_coding_agent"] = [args_of](const HandlerInput& in) {
    return dispatch_coding_agent_tool(args_of(in), in.expected_generation.value_or(0), in.cancel);
  };
  // The finished table is handed over in a single call, so a new tool has to be added to it above
  // this line.
  install_handler_family(HandlerFamily::AgentSurface, std::move(table));
}

}  // namespace zorv::first_party_mcp
