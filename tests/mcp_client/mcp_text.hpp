#pragma once
// The text an MCP error carries (its display message adds a prefix naming its kind).

#include <string>

#include "core/error.hpp"

namespace zorv::test {

inline std::string mcp_text(const AppError& e) {
  if (const auto* p = e.get<app_error::McpProtocol>()) return p->text;
  if (const auto* u = e.get<app_error::McpUnreachable>()) return u->text;
  if (const auto* a = e.get<app_error::McpAuthRequired>()) return a->text;
  return e.message();
}

}  // namespace zorv::test
