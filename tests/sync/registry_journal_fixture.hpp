#pragma once
// A signed-in data root with sync's registry services and a small registry of workspace w1
// (project p1 linked to client c1 and talent t1, client c2, project p0 of no workspace) beside
// client c9 of workspace w2; the outbox of w1 read back as (entity type, id, op) lines.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/project_store.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/registry_journal.hpp"

namespace zorv::sync::journal_test {

namespace fs = std::filesystem;

inline types::Project project_row(std::string id, std::optional<std::string> org,
                                  std::string created = "2026-01-03T00:00:00+00:00") {
  types::Project p;
  p.id = std::move(id);
  p.title = "Film " + p.id;
  p.status = "Active";
  p.created_at = std::move(created);
  p.org_id = std::move(org);
  return p;
}

template <class Row>
Row entity_row(std::string id, std::optional<std::string> org,
               std::string created = "2026-01-02T00:00:00+00:00") {
  Row r;
  r.id = std::move(id);
  r.name = "Name " + r.id;
  r.monogram = "N";
  r.color = "#000000";
  r.created_at = std::move(created);
  r.org_id = std::move(org);
  return r;
}

inline types::Registry sample_registry() {
  types::Registry reg;
  reg.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
  reg.orgs.push_back(types::Org{"w2", "Other", "2026-01-01T00:00:00+00:00", std::nullopt});
  types::Project p1 = project_row("p1", "w1");
  p1.client_id = "c1";
  p1.talent_ids = {"t1"};
  reg.projects = {p1, project_row("p0", std::nullopt)};
  auto c1 = entity_row<types::Client>("c1", "w1");
  c1.project_ids = {"p1"};
  reg.clients = {c1, entity_row<types::Client>("c2", "w1"), entity_row<types::Client>("c9", "w2")};
  auto t1 = entity_row<types::Talent>("t1", "w1");
  t1.project_ids = {"p1"};
  reg.talents = {t1};
  return reg;
}

class JournalTest : public test::SignedInTest {
 protected:
  JournalTest() : reg(sample_registry()) { registry::save_registry_unchecked(reg); }

  fs::path dir() const { return pending_registry_delete_dir_in(root()); }
  std::vector<fs::path> journals() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }
  // "type id op" per line of the outbox of `workspace`.
  std::vector<std::string> queued(const std::string& workspace = "w1") const {
    std::vector<std::string> out;
    const fs::path file = root() / "activity" / (workspace + ".outbox.jsonl");
    std::istringstream in(fs::exists(file) ? test::slurp(file) : "");
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json l = nlohmann::json::parse(line);
      out.push_back(l["entity_type"].get<std::string>() + " " + l["entity_id"].get<std::string>() +
                    " " + l["op"].get<std::string>());
    }
    return out;
  }
  // A journal file written as it stands, for the recovery.
  fs::path put_journal(const RegistryDeleteJournal& j, const std::string& name) const {
    const fs::path file = dir() / name;
    test::spit(file, registry_delete_journal_text(j));
    return file;
  }
  static RegistryDeleteJournal delete_of(std::string type, std::string id,
                                         std::string created = "2026-01-02T00:00:00+00:00") {
    RegistryDeleteJournal j;
    j.org_id = "w1";
    j.entity_type = std::move(type);
    j.entity_id = std::move(id);
    j.entity_created_at = std::move(created);
    j.summary = "Deleted " + j.entity_type + " " + j.entity_id;
    return j;
  }

  test::ScopedSyncServices services;
  types::Registry reg;
};

}  // namespace zorv::sync::journal_test
