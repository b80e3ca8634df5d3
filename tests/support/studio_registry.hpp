#pragma once
// The registry of a device that holds only the team's workspace w1, "Studio", created at
// kStudioCreatedAt, for the sync tests.

#include "types/registry.hpp"

namespace zorv::test {

inline constexpr const char* kStudioCreatedAt = "2026-01-01T00:00:00+00:00";

inline types::Registry studio_registry() {
  types::Org w1;
  w1.id = "w1";
  w1.name = "Studio";
  w1.created_at = kStudioCreatedAt;
  types::Registry reg;
  reg.orgs = {w1};
  return reg;
}

// The same with w1's one active project p1, "Launch".
inline types::Registry studio_registry_with_launch() {
  types::Registry reg = studio_registry();
  types::Project p1;
  p1.id = "p1";
  p1.title = "Launch";
  p1.status = "Active";
  p1.created_at = kStudioCreatedAt;
  p1.updated_at = p1.created_at;
  p1.org_id = "w1";
  reg.projects = {p1};
  return reg;
}

}  // namespace zorv::test
