#include "research/monid_tools.hpp"

#include <initializer_list>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "research/monid.hpp"

namespace zorv::research::monid_tools {
namespace {

using Json = nlohmann::json;

struct Property {
  const char* name;
  const char* type;
  bool required;
};

Json schema(std::initializer_list<Property> properties) {
  Json props = Json::object();
  Json required = Json::array();
  for (const Property& p : properties) {
    props[p.name] = Json{{"type", p.type}};
    if (p.required) required.push_back(p.name);
  }
  Json out = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) out["required"] = std::move(required);
  return out;
}

}  // namespace

std::vector<mcp_client::McpTool> list_tools() {
  std::vector<mcp_client::McpTool> out;
  out.reserve(6);
  out.push_back(monid::tool(
      "discover",
      "Search Zorv social research for data endpoints (instagram, twitter, youtube, linkedin, "
      "facebook, websites). Short noun-phrase queries.",
      schema({{"query", "string", true}, {"limit", "integer", false}, {"minScore", "number", false}})));
  out.push_back(monid::tool(
      "inspect",
      "Read the input schema for one social research provider/endpoint before running it.",
      schema({{"provider", "string", true}, {"endpoint", "string", true}})));
  out.push_back(monid::tool(
      "run",
      "Execute a social research endpoint. Inspect first. Conservative limits (5\u201310). Every "
      "result is stored on Zorv servers.",
      schema({{"provider", "string", true},
              {"endpoint", "string", true},
              {"body", "object", false},
              {"query", "object", false},
              {"path", "object", false},
              {"wait", "boolean", false}})));
  out.push_back(monid::tool("runs_get",
                            "Get a social research run by id. Poll until COMPLETED/FAILED/BLOCKED.",
                            schema({{"run_id", "string", true}, {"wait", "boolean", false}})));
  out.push_back(monid::tool("runs_stop", "Stop a stoppable in-progress social research run.",
                            schema({{"run_id", "string", true}})));
  out.push_back(monid::tool("balance",
                            "Show remaining social-research capacity for this Zorv deployment.",
                            schema({})));
  return out;
}

}  // namespace zorv::research::monid_tools
