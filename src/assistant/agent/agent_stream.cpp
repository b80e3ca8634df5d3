// The main agent's board activity events and its persona name.
#include "agent/agent_stream.hpp"

#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/registry.hpp"

namespace zorv::agent::agent_stream {

using Json = nlohmann::json;

namespace {

// A function-local static is built on first use, under the language's own guard against concurrent
// initialisation, so the lock exists before any caller can need it, even one that runs during
// static start-up.
std::mutex& astream_classifier_mutex() {
  static std::mutex m;
  return m;
}
// Read or assign this only while holding astream_classifier_mutex; the reference itself gives no
// protection against a concurrent replacement.
CallClassifier& astream_classifier() {
  static CallClassifier c;
  return c;
}

// Absent text and text the parser discards both come back as nullopt, so callers have a single
// "nothing usable" case to test.
std::optional<Json> astream_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json parsed = zorv::json::parse_outside_or_discarded(*text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Built once by the static initialiser, then only read, so lookups need no lock. When two
// artifacts share a trimmed id, the later one overwrites the earlier title.
const std::map<std::string, std::string>& persona_titles() {
  static const std::map<std::string, std::string> titles = [] {
    std::map<std::string, std::string> out;
    try {
      for (const Json& a : first_party_mcp::raw_artifacts()) {
        if (!a.is_object()) continue;
        const auto kind = a.find("kind");
        const auto id = a.find("id");
        const auto title = a.find("title");
        // The type test comes before the comparison and the get_ref calls below, because get_ref
        // throws on a value that is not a string, and one such entry would empty the whole map.
        if (kind == a.end() || !kind->is_string() ||
            (*kind != "prompt" && *kind != "orchestration"))
          continue;
        if (id == a.end() || !id->is_string() || title == a.end() || !title->is_string())
          continue;
        const std::string_view i = text::trim(id->get_ref<const std::string&>());
        const std::string_view t = text::trim(title->get_ref<const std::string&>());
        if (i.empty() || t.empty()) continue;
        out[std::string(i)] = std::string(t);
      }
    } catch (...) {
      // A failure half way leaves an empty map rather than a partial one. Catching it here also
      // completes the static's initialisation, so the load is not tried again and later lookups
      // use the default name.
      out.clear();
    }
    return out;
  }();
  return titles;
}

}  // namespace

// An empty function is a valid argument and turns classification off. A call already being
// classified keeps the copy it took and is not affected.
void set_call_classifier(CallClassifier classifier) {
  std::lock_guard lock(astream_classifier_mutex());
  astream_classifier() = std::move(classifier);
}

bool call_classifier_installed() {
  std::lock_guard lock(astream_classifier_mutex());
  return static_cast<bool>(astream_classifier());
}

// Action events and the closing agent-done event both embed this object, so a listener can tie
// them together by the fixed id.
Json agent_json(std::string_view name) {
  return Json{{"id", "main"}, {"name", name}, {"role", "assistant"}, {"color", "#8B5CF6"}};
}

// Building the payload sits inside the try as well, so an exception from the JSON or from the
// shell ends here.
void emit(const shell::AppHandle& app, std::string_view workspace_id, std::string_view session_id,
          const Json& event) {
  try {
    app.emit(kSubagentEvent,
             Json{{"workspaceId", workspace_id}, {"sessionId", session_id}, {"event", event}});
  } catch (...) {
  }
}

Json action_event(std::string_view workspace_id, const chat::ToolCallEvent& event,
                  std::string_view agent_name) {
  const std::optional<Json> args = astream_parse(event.args_full);
  // A result is parsed only for a finished call; in any other status the classifier receives null
  // for it, even if text is there.
  const std::optional<Json> result =
      event.status == "done" ? astream_parse(event.result_full) : std::nullopt;
  CallClass cls;
  {
    CallClassifier classify;
    {
      // The function is copied under the lock and run after its release. A slow classifier then
      // blocks nobody, and one that calls set_call_classifier does not deadlock on this
      // non-recursive mutex.
      std::lock_guard lock(astream_classifier_mutex());
      classify = astream_classifier();
    }
    if (classify) {
      try {
        // The pointers refer to locals of this function, so a classifier must not keep them after
        // it returns.
        cls = classify(event, args ? &*args : nullptr, result ? &*result : nullptr);
      } catch (...) {
        // A classifier that throws costs only the details: the action is still reported, as a
        // non-write without nodes or surface.
        cls = CallClass{};
      }
    }
  }
  Json out = {{"kind", "action"},
              {"agent", agent_json(agent_name)},
              {"callId", event.id},
              {"server", event.server},
              {"tool", event.tool},
              {"status", event.status},
              {"round", event.round},
              {"summary", event.result_summary ? *event.result_summary : event.args_summary},
              {"write", cls.write},
              {"nodeIds", cls.node_ids}};
  if (event.duration_ms) out["durationMs"] = *event.duration_ms;
  // The workspace id is the fallback project. The first listed key that holds a string wins:
  // {"fileId": 7, "projectId": "p1"} skips the number and gives "p1".
  std::string project(workspace_id);
  if (args && args->is_object()) {
    for (const char* key : {"fileId", "filePath", "projectId", "project_id", "project"}) {
      if (const auto v = args->find(key); v != args->end() && v->is_string()) {
        project = v->get<std::string>();
        break;
      }
    }
  }
  // The ids in nodeIds are sent even when no position is found; "nodes" is then left out.
  if (std::vector<Json> nodes = node_positions(project, cls.node_ids); !nodes.empty())
    out["nodes"] = std::move(nodes);
  // An item id without a surface is dropped, since it is only read inside this branch.
  if (cls.surface) {
    out["surface"] = *cls.surface;
    if (cls.item_id) out["itemId"] = *cls.item_id;
  }
  return out;
}

void emit_action(const shell::AppHandle& app, std::string_view workspace_id,
                 std::string_view session_id, const chat::ToolCallEvent& event,
                 std::string_view agent_name) {
  // action_event can throw while it copies or builds JSON, which emit's own catch would not cover.
  Json built;
  try {
    built = action_event(workspace_id, event, agent_name);
  } catch (...) {
    return;
  }
  emit(app, workspace_id, session_id, built);
}

// The search is case-sensitive and matches anywhere in the text. A present but empty error text
// still counts as "error", because only a missing one means "done".
std::string settled_status(const std::optional<std::string>& error_text) {
  if (!error_text) return "done";
  return error_text->find("stopped by user") != std::string::npos ? "cancelled" : "error";
}

void emit_turn_settled(const shell::AppHandle& app, std::string_view workspace_id,
                       std::string_view session_id, std::string_view agent_name,
                       std::string_view status) {
  emit(app, workspace_id, session_id,
       Json{{"kind", "agent-done"},
            {"agent", agent_json(agent_name)},
            {"status", status},
            {"summary", ""}});
}

// The result can be shorter than node_ids: ids with no board item are skipped, and a repeated id
// gives one entry because the ids are gathered in a set.
std::vector<Json> node_positions(std::string_view project_id,
                                 const std::vector<std::string>& node_ids) {
  std::vector<Json> out;
  if (node_ids.empty()) return out;
  // The id may come straight from tool arguments, so its form is checked before the registry or
  // the board store sees it.
  if (!fsutil::safe_segment(project_id)) return out;
  try {
    (void)registry::get_project(project_id);  // an existing project only
    const board::Board b = board::peek_board(project_id);
    const std::unordered_set<std::string> wanted(node_ids.begin(), node_ids.end());
    for (const board::BoardItem& item : b.items) {
      if (!wanted.contains(item.id)) continue;
      out.push_back(Json{{"id", item.id},
                         {"x", static_cast<float>(item.x)},
                         {"y", static_cast<float>(item.y)},
                         {"w", static_cast<float>(item.w)},
                         {"h", static_cast<float>(item.h)}});
    }
  } catch (...) {
    // Also reached when the project lookup throws; items collected before a failure are dropped.
    out.clear();
  }
  return out;
}

// A missing, blank or unknown id gives the default name. The id is trimmed like the map's keys and
// then has to match exactly, including case.
std::string resolve_agent_name(const std::optional<std::string>& persona_id) {
  if (!persona_id) return std::string(kDefaultAgentName);
  const std::string_view id = text::trim(*persona_id);
  if (id.empty()) return std::string(kDefaultAgentName);
  const auto& titles = persona_titles();
  const auto found = titles.find(std::string(id));
  if (found == titles.end() || found->second.empty()) return std::string(kDefaultAgentName);
  return found->second;
}

}  // namespace zorv::agent::agent_stream
