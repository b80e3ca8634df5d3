/*
 * Turns one scope's overlay into the system-prompt paragraph that states the agent's limits. The
 * scope is looked up once, and text is then appended in a fixed order: heading, read-only rule,
 * tool rule, memory rule, secret namespaces. Both tool branches share one formatter, which
 * shortens long lists, while the namespaces are joined in full.
 */
#include "prompt/scope_block.hpp"

#include <cstddef>

#include "workspace/scope_overlay.hpp"
#include "workspace/scopes.hpp"

namespace zorv::prompt {

namespace {

constexpr std::size_t kToolListShown = 10;

std::string_view scope_kind_label(scopes::ScopeKind kind) {
  switch (kind) {
    case scopes::ScopeKind::workspace: return "workspace";
    case scopes::ScopeKind::client: return "client";
    case scopes::ScopeKind::project: return "project";
    case scopes::ScopeKind::talent: return "talent";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "project";
}

std::string scope_join(std::span<const std::string> items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string format_tool_list(std::span<const std::string> tools) {
  // Ten names are listed in full; twelve give the first ten and ", +2 more".
  if (tools.size() <= kToolListShown) return scope_join(tools);
  return scope_join(tools.first(kToolListShown)) + ", +" +
         std::to_string(tools.size() - kToolListShown) + " more";
}

std::string scope_block(std::string_view scope_id) {
  // One local scope feeds the whole paragraph, so its lines agree with each other, and the
  // permissions reference below stays valid until the return.
  const scopes::Scope scope = scopes::scope_for_tracked(scope_id).scope;
  const scopes::ScopePermissions& permissions = scope.overlays.permissions;
  std::string out = "\n\n## Active scope: ";
  out += scope_kind_label(scope.kind);
  out += " \"";
  out += scope.id;
  out += "\"\nYou are answering inside this one scope.";
  if (permissions.read_only) {
    out += "\n- This scope is READ-ONLY: write tools are refused. Suggest changes instead of "
           "applying them.";
  }
  // An allow list takes precedence: when one is set, the disabled list is not mentioned at all.
  if (permissions.allowed_tools) {
    out += "\n- Tools are allow-listed here: only these are available: ";
    out += format_tool_list(*permissions.allowed_tools);
    out += ".";
  } else if (permissions.disabled_tools.empty()) {
    out += "\n- All tools are permitted.";
  } else {
    out += "\n- These tools are disabled here: ";
    out += format_tool_list(permissions.disabled_tools);
    out += ".";
  }
  if (scope.overlays.memory_shared) {
    out += "\n- Memory is shared with the workspace.";
  } else {
    out += "\n- Memory is PRIVATE to this scope: never recall it or carry it into other scopes.";
  }
  out += "\n- Readable secret namespaces: ";
  out += scope_join(scopes::readable_namespaces(scope));
  out += ".";
  return out;
}

}  // namespace zorv::prompt
