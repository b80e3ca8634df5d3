#pragma once
// The stored configuration of MCP tool servers: one server entry (`McpServerConfig`), how it is
// reached (`McpTransport`, tagged by "type": "http" or "stdio"), the names of its secret headers or
// variables (`McpSecretEntry`: names only, the values live in the secret store), and the check of
// the settings map `mcp_disabled_tools`.
//
// All are plain values read and written through zorv::json: every key is written every time, in
// declaration order, absent values as null and empty lists as []; on reading keys match exactly,
// unknown keys are skipped, and a repeated key, a missing required key or a wrong type fails the
// whole enclosing read. Equality is member by member, lists in order.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "types/text_map.hpp"

namespace zorv::types {

// The name of one secret header (http) or environment variable (stdio).
struct McpSecretEntry {
  std::string key;
  bool operator==(const McpSecretEntry&) const = default;
};

// How a server is reached. Written as {"type":"http","url":…,"headers":[…]} or
// {"type":"stdio","command":…,"args":[…],"env":[…]}; on reading the tag may stand anywhere in the
// object, members of the other form are ignored, and a missing list reads as empty.
struct McpTransport {
  struct Http {
    std::string url;  // carried and compared; calls go to the server entry's own url
    std::vector<McpSecretEntry> headers;
    bool operator==(const Http&) const = default;
  };
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::vector<McpSecretEntry> env;
    bool operator==(const Stdio&) const = default;
  };

  std::variant<Http, Stdio> form;

  const Http* http() const { return std::get_if<Http>(&form); }
  const Stdio* stdio() const { return std::get_if<Stdio>(&form); }
  bool operator==(const McpTransport&) const = default;
};

// One MCP server entry of the settings list `mcp_servers` (and of each workspace's powers).
struct McpServerConfig {
  std::string id;
  std::string name;
  std::string url;  // "builtin://{id}" on built-in rows
  bool enabled = false;
  bool builtin = false;
  std::optional<McpTransport> transport;  // absent: HTTP at `url` without extra headers
  std::optional<std::string> created_at;  // as the front end supplied it; never interpreted
  bool operator==(const McpServerConfig&) const = default;
};

// True when `mcp_disabled_tools` lists `tool_name` under `server_id`. Both compare byte for byte
// (no case folding, no trimming, no patterns). Does not allocate.
bool mcp_tool_disabled(const TextMap<std::vector<std::string>>& disabled_tools,
                       std::string_view server_id, std::string_view tool_name);

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::McpSecretEntry> {
  using T = zorv::types::McpSecretEntry;
  static constexpr std::string_view name = "McpSecretEntry";
  static constexpr auto fields = ::zorv::json::field_table(field("key", &T::key));
};

template <> struct zorv::json::Describe<zorv::types::McpTransport::Http> {
  using T = zorv::types::McpTransport::Http;
  static constexpr std::string_view name = "McpTransport::Http";
  static constexpr auto fields = ::zorv::json::field_table(field("url", &T::url),
                                                 field("headers", &T::headers, Default()));
};

template <> struct zorv::json::Describe<zorv::types::McpTransport::Stdio> {
  using T = zorv::types::McpTransport::Stdio;
  static constexpr std::string_view name = "McpTransport::Stdio";
  static constexpr auto fields =
      ::zorv::json::field_table(field("command", &T::command), field("args", &T::args, Default()),
                      field("env", &T::env, Default()));
};

template <> struct zorv::json::Describe<zorv::types::McpTransport> {
  static void read_json(Reader& r, zorv::types::McpTransport& out);
  static void write_json(Writer& w, const zorv::types::McpTransport& v);
};

template <> struct zorv::json::Describe<zorv::types::McpServerConfig> {
  using T = zorv::types::McpServerConfig;
  static constexpr std::string_view name = "McpServerConfig";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &T::id), field("name", &T::name), field("url", &T::url),
      field("enabled", &T::enabled), field("builtin", &T::builtin, Default()),
      field("transport", &T::transport), field("created_at", &T::created_at));
};
