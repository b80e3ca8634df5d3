#pragma once
// A data root for the turn recovery tests: organisations o1 (active) and o2, projects p1 and p2
// in o1 and p3 in o2, all created at kCreated, no account owner; helpers to change the active
// organisation, the owner and the registry, to take leases and to build kept replies.

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include "chat/message.hpp"
#include "recovery/turn_lease.hpp"
#include "registry/project_store.hpp"
#include "store/identity.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"
#include "json/json.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::recovery::harness_recovery::recovery_test {

inline constexpr const char* kCreated = "2026-01-01T00:00:00Z";

inline types::Project project_row(std::string id, std::optional<std::string> org,
                                  std::string created = kCreated) {
  types::Project p;
  p.id = std::move(id);
  p.title = "Title " + p.id;
  p.status = "Active";
  p.created_at = std::move(created);
  p.updated_at = p.created_at;
  p.org_id = std::move(org);
  return p;
}

inline types::Registry base_registry() {
  types::Registry r;
  for (const char* id : {"o1", "o2"})
    r.orgs.push_back(types::Org{id, std::string("Org ") + id, kCreated, {}});
  r.projects = {project_row("p1", "o1"), project_row("p2", "o1"), project_row("p3", "o2")};
  return r;
}

inline chat::Message assistant_reply(std::string id, std::string content = "<action {}>") {
  chat::Message m;
  m.id = std::move(id);
  m.role = "assistant";
  m.content = std::move(content);
  m.timestamp = "2026-01-02T00:00:00Z";
  return m;
}

class RecoveryFixture : public zorv::test::TempRootTest {
 protected:
  RecoveryFixture() {
    put_registry(base_registry());
    set_active("o1");
  }

  static void put_registry(const types::Registry& r) { registry::save_registry_unchecked(r); }
  static types::Registry registry_now() { return registry::load_registry_current(); }
  static void set_active(const std::optional<std::string>& org) {
    types::Settings settings;
    settings.active_org_id = org;
    std::ofstream(workspace::settings_file_path(), std::ios::trunc) << json::to_pretty(settings);
  }
  static void set_owner(const std::optional<std::string>& owner) {
    ASSERT_TRUE(identity::set_local_account_owner(owner.value_or("")));
  }
  // Replaces the registry row of `id` by `changed(row)`.
  template <class F> static void change_project(const std::string& id, F&& changed) {
    types::Registry r = registry_now();
    for (types::Project& p : r.projects)
      if (p.id == id) changed(p);
    put_registry(r);
  }

  static ProjectIncarnation incarnation(std::string project = "p1", std::string org = "o1",
                                        std::optional<std::string> owner = std::nullopt,
                                        std::string created = kCreated) {
    return ProjectIncarnation{std::move(owner), std::move(org), std::move(project),
                              std::move(created)};
  }
  // A granted lease (the test fails without one).
  static ActiveTurnLease lease_on(const std::string& project = "p1", const std::string& org = "o1",
                                  const std::optional<std::string>& owner = std::nullopt) {
    auto granted = begin_active_turn(project, std::string(kCreated), owner, org);
    if (!granted) {
      ADD_FAILURE() << granted.error().message();
      throw granted.error();
    }
    return std::move(*granted);
  }
};

// "status text" of a Client error, else "kind: message"; "ok" for success.
inline std::string error_text(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return std::to_string(c->status) + " " + c->text;
  if (e.is<app_error::Config>()) return "config " + e.get<app_error::Config>()->text;
  if (e.is<app_error::Json>()) return "json " + e.get<app_error::Json>()->text;
  if (e.is<app_error::Io>()) return "io " + e.get<app_error::Io>()->text;
  return e.message();
}

template <class F> std::string outcome_of(F&& f) {
  try {
    f();
    return "ok";
  } catch (const AppError& e) {
    return error_text(e);
  }
}

}  // namespace zorv::recovery::harness_recovery::recovery_test
