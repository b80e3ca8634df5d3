/*
 * Assembles one snapshot for the agent from several independent sources. The session slot is read
 * first, because the id found there decides whether a board is loaded and summarised at all. The
 * slot, the project count and the board are each read inside their own try block, so a failure
 * costs only that part of the answer and the rest is still returned. The item schema is built from
 * literals and touches no store.
 */
#include "canvas_tools/editor_state.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_tools/file_tools.hpp"
#include "canvas_tools/internal/args.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::canvas_tools {

namespace {

using Json = nlohmann::json;

Json typed(std::string_view type) { return Json{{"type", type}}; }

Json bounded_size() {
  Json out = typed("number");
  out["minimum"] = 10;
  out["maximum"] = 10000;
  return out;
}

// Accepts a null object as well, which is what the session is after a failed read, so the caller
// needs no check of its own.
Json string_member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

Json board_item_schema() {
  Json properties = Json::object();
  properties["id"] = typed("string");
  properties["kind"] = typed("string");
  properties["kind"]["description"] = "photo | note | \u2026";
  properties["src"] = typed("string");
  properties["src"]["description"] = "asset filename for photos";
  properties["text"] = typed("string");
  properties["x"] = typed("number");
  properties["y"] = typed("number");
  properties["w"] = bounded_size();
  properties["h"] = bounded_size();
  properties["z"] = typed("integer");
  properties["status"] = typed("string");
  properties["status"]["enum"] = Json::array({"approved", "denied", "review", "maybe"});
  properties["color"] = typed("string");
  properties["group_id"] = typed("string");
  Json out = typed("object");
  out["properties"] = std::move(properties);
  // The properties not listed here (src, text, status, color, group_id) are the optional ones.
  out["required"] = Json::array({"id", "kind", "x", "y", "w", "h", "z"});
  return out;
}

Json h_get_editor_state(const Json& args) {
  Json session = nullptr;
  try {
    session = first_party_mcp::session_file_json();
  } catch (...) {
  }
  std::uint64_t file_count = 0;
  try {
    file_count = first_party_mcp::active_org_projects().size();
  } catch (...) {
  }
  Json engines = Json::array();
  for (Json& engine : first_party_mcp::list_agent_engines()) engines.push_back(std::move(engine));

  Json out = Json::object();
  out["app"] = "zorv";
  out["activeFile"] = string_member_or_null(session, "id");
  out["activeFileName"] = string_member_or_null(session, "name");
  out["fileCount"] = file_count;
  out["engines"] = std::move(engines);
  if (out["activeFile"].is_string()) {
    try {
      const board::Board board = board::load_board(out["activeFile"].get<std::string>());
      // The summary is built aside and moved in last, so a failed load leaves "board" absent
      // instead of half filled.
      Json summary = Json::object();
      summary["nodeCount"] = static_cast<std::uint64_t>(board.items.size());
      summary["kinds"] = kinds_histogram(board.items);
      summary["version"] = board.version;
      summary["updatedAt"] = board.updated_at;
      out["board"] = std::move(summary);
    } catch (...) {
    }
  }
  // Only the JSON value true asks for the schema; 1 or "true" leaves it out.
  if (const auto it = args.find("include_schema"); it != args.end() && it->is_boolean() && it->get<bool>()) {
    out["boardItemSchema"] = board_item_schema();
  }
  return out;
}

void add_editor_state_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_get_editor_state"] = &internal::entry<&h_get_editor_state>;
}

}  // namespace zorv::canvas_tools
