#pragma once
// How a user-configured MCP server is reached once its settings entry is resolved, and how
// error texts name it (`ResolvedTransport`), and the epoch of the pooled stdio sessions
// (`McpPoolEpoch`). Plain values; equality is member by member.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorv::mcp_client {

// A header or an environment variable: name and value. Values may be secrets: never logged.
using NameValue = std::pair<std::string, std::string>;

struct ResolvedTransport {
  struct Http {
    std::string url;
    std::vector<NameValue> headers;
    bool operator==(const Http&) const = default;
  };
  struct Stdio {
    std::string command;
    std::vector<std::string> args;
    std::vector<NameValue> env;
    bool operator==(const Stdio&) const = default;
  };

  std::variant<Http, Stdio> form;
  // The entry's display name, for error texts only; empty when the caller has none.
  std::string name;

  const Http* http() const { return std::get_if<Http>(&form); }
  Http* http() { return std::get_if<Http>(&form); }
  const Stdio* stdio() const { return std::get_if<Stdio>(&form); }
  bool operator==(const ResolvedTransport&) const = default;
};

// The generation of the stdio session pool: moves on when the pool restarts its sessions. A call
// is made at the epoch its route was resolved at; epochs are only compared for equality.
using McpPoolEpoch = std::uint64_t;

}  // namespace zorv::mcp_client
