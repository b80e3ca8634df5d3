#include "tools/catalogs.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "first_party_mcp/tables.hpp"
#include "tools/local_catalogs.hpp"
#include "tools/registry.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

std::string catalog_counter_key(std::string_view server, std::string_view tool) {
  return std::string(server) + "." + std::string(tool);
}

}  // namespace

AppError not_builtin_error(std::string_view server_id) {
  return AppError::config("\"" + std::string(server_id) + "\" is not a built-in MCP server");
}

Json strip_extensions(const Json& schema) {
  if (!schema.is_object()) return Json{{"properties", Json::object()}, {"type", "object"}};
  Json out = Json::object();
  for (const auto& [key, value] : schema.items()) {
    if (!key.starts_with("x-")) out[key] = value;
  }
  return out;
}

std::expected<std::vector<McpTool>, AppError> list_tools(std::string_view server_id) {
  if (!is_builtin(server_id)) return std::unexpected(not_builtin_error(server_id));
  if (server_id == "zorv-fs") return first_party_fs::tool_catalog();
  if (server_id == "zorv-apps") return dazazoz10a_apps_catalog();

  std::vector<McpTool> tools;
  try {
    for (const RegistryArtifact& artifact : artifacts()) {
      if (artifact.kind != "mcp-tool" || artifact.server != server_id) continue;
      tools.push_back({artifact.title, artifact.description,
                       types::FreeJson(strip_extensions(artifact.schema.value()))});
    }
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  if (server_id == "zorv-canvas") {
    tools.push_back(dispatch_coding_agent_tool());
    tools.push_back(local_shell::tool());
  }
  return tools;
}

std::expected<std::vector<McpTool>, AppError> list_implemented_tools(std::string_view server_id) {
  auto tools = list_tools(server_id);
  if (!tools) return tools;
  std::erase_if(*tools, [&](const McpTool& t) { return !tool_scope(server_id, t.name); });
  return tools;
}

std::expected<std::vector<BuiltinToolRow>, AppError> tool_browser(std::string_view server_id) {
  usage::CallCounts counts;
  if (auto read = usage::mcp_call_counts()) counts = std::move(*read);
  auto tools = list_tools(server_id);
  if (!tools) return std::unexpected(std::move(tools.error()));
  std::vector<BuiltinToolRow> rows;
  rows.reserve(tools->size());
  for (McpTool& tool : *tools) {
    const auto count = counts.find(catalog_counter_key(server_id, tool.name));
    BuiltinToolRow row;
    row.implemented = tool_scope(server_id, tool.name).has_value();
    row.call_count = count == counts.end() ? 0 : count->second;
    row.name = std::move(tool.name);
    row.description = std::move(tool.description);
    row.input_schema = std::move(tool.input_schema);
    rows.push_back(std::move(row));
  }
  return rows;
}

OJson mcp_tool_json(const McpTool& tool) {
  OJson out = OJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["input_schema"] = OJson(tool.input_schema.value());
  return out;
}

OJson tool_row_json(const BuiltinToolRow& row) {
  OJson out = OJson::object();
  out["name"] = row.name;
  out["description"] = row.description;
  out["input_schema"] = OJson(row.input_schema.value());
  out["implemented"] = row.implemented;
  out["call_count"] = row.call_count;
  return out;
}

}  // namespace zorv::first_party_mcp
