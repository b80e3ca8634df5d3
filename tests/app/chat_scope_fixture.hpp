/*
 * Supplies the records that a test places in a registry and the call that stores them. Each maker
 * fills a plain struct from its arguments and touches no disk; records become visible to code that
 * reads the registry after the test has collected them in a Registry and passed it to save. The
 * members are static, so they hold no state between calls.
 */
#pragma once
// A data root with a registry built by the test (projects, clients, talent) and helpers to make
// those records, for the chat context tests.

#include <optional>
#include <string>
#include <vector>

#include "registry/project_store.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::test {

class ChatScopeFixture : public TempRootTest {
 protected:
  static types::Project chat_project(std::string id, std::string title,
                                     std::optional<std::string> org = std::nullopt,
                                     std::optional<std::string> client = std::nullopt,
                                     std::vector<std::string> talents = {}) {
    // An organisation or client left out stays unset rather than becoming an empty string, and
    // both timestamps are one fixed instant.
    types::Project p;
    p.id = std::move(id);
    p.title = std::move(title);
    p.status = "Active";
    p.created_at = "2026-01-01T00:00:00Z";
    p.updated_at = "2026-01-01T00:00:00Z";
    p.org_id = std::move(org);
    p.client_id = std::move(client);
    p.talent_ids = std::move(talents);
    return p;
  }
  static types::Client chat_client(std::string id, std::string name,
                                   std::optional<std::string> org = std::nullopt) {
    types::Client c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.org_id = std::move(org);
    return c;
  }
  static types::Talent chat_talent(std::string id, std::string name) {
    types::Talent t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
  }
  static void save(const types::Registry& r) { registry::save_registry_unchecked(r); }
};

}  // namespace zorv::test
