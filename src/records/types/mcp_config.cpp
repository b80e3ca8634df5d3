/*
 * Reads and writes a server's transport as one object whose "type" tag picks the variant's
 * alternative, and looks up whether a tool is disabled for a server.
 */
#include "types/mcp_config.hpp"

#include <algorithm>

namespace zorv::types {

bool mcp_tool_disabled(const TextMap<std::vector<std::string>>& disabled_tools,
                       std::string_view server_id, std::string_view tool_name) {
  auto it = disabled_tools.find(server_id);
  if (it == disabled_tools.end()) return false;
  return std::ranges::any_of(it->second, [&](const std::string& t) { return t == tool_name; });
}

}  // namespace zorv::types

namespace zorv::json {

namespace {
// The positions matter: read_json takes index 0 as Http and the other as Stdio, and write_json
// picks the tag by the same index, so a reorder here must be matched in both.
constexpr std::string_view kTransportForms[] = {"http", "stdio"};
}  // namespace

void Describe<types::McpTransport>::read_json(Reader& r, types::McpTransport& out) {
  Tagged t = read_tagged(r, "type", kTransportForms, "internally tagged enum McpTransport");
  if (t.variant == 0) {
    read_buffered(t.content, out.form.emplace<types::McpTransport::Http>());
  } else {
    read_buffered(t.content, out.form.emplace<types::McpTransport::Stdio>());
  }
}

void Describe<types::McpTransport>::write_json(Writer& w, const types::McpTransport& v) {
  w.begin_object();
  w.key("type");
  if (const auto* h = v.http()) {
    w.write_string(kTransportForms[0]);
    write_fields(w, *h);
  } else {
    w.write_string(kTransportForms[1]);
    write_fields(w, *v.stdio());
  }
  w.end_object();
}

}  // namespace zorv::json
