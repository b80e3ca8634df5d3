#pragma once
// A registry at the scale of a busy installation: organisations with an avatar, clients with
// five linked projects and a social handle, talent with types, availability and a hold, and
// projects with a client on nine in ten, two talent chips, a cover on one in three. Ids are a
// kind letter and seven digits ("p0000042").

#include <string>

#include "types/registry.hpp"

namespace zorv::bench {

struct RegistrySize {
  int projects = 10000;
  int clients = 2000;
  int talent = 2000;
  int orgs = 5;
};

inline std::string id_of(char kind, int i) {
  std::string s = std::to_string(i);
  return std::string(1, kind) + std::string(7 - s.size(), '0') + s;
}

inline types::Registry big_registry(const RegistrySize& n) {
  types::Registry r;
  for (int i = 0; i < n.orgs; ++i) {
    r.orgs.push_back(types::Org{id_of('o', i), "Organisation " + std::to_string(i),
                                "2025-01-01T00:00:00+00:00",
                                types::WorkspaceAvatar{"round", "dither-sky"}});
  }
  for (int i = 0; i < n.clients; ++i) {
    types::Client c;
    c.id = id_of('c', i);
    c.name = "Client number " + std::to_string(i);
    c.monogram = "C";
    c.color = "#6366f1";
    c.created_at = "2025-02-01T10:00:00.123+00:00";
    c.org_id = id_of('o', i % n.orgs);
    c.instagram = "@client" + std::to_string(i);
    for (int k = 0; k < 5; ++k) c.project_ids.push_back(id_of('p', (i * 5 + k) % n.projects));
    r.clients.push_back(std::move(c));
  }
  for (int i = 0; i < n.talent; ++i) {
    types::Talent t;
    t.id = id_of('t', i);
    t.name = "Talent number " + std::to_string(i);
    t.monogram = "T";
    t.color = "#ec4899";
    t.created_at = "2025-02-01T10:00:00.123+00:00";
    t.org_id = id_of('o', i % n.orgs);
    t.talent_types = {"model", "voice"};
    t.availability.push_back({"2025-06-01", "2025-06-30", "available"});
    t.holds.push_back({id_of('p', i % n.projects), "2025-06-02", "2025-06-03", "tentative"});
    r.talents.push_back(std::move(t));
  }
  for (int i = 0; i < n.projects; ++i) {
    types::Project p;
    p.id = id_of('p', i);
    p.title = "Campaign shoot " + std::to_string(i);
    p.org_id = id_of('o', i % n.orgs);
    if (i % 10 != 0) p.client_id = id_of('c', (i / 5) % n.clients);
    p.talent_ids = {id_of('t', i % n.talent), id_of('t', (i * 7) % n.talent)};
    if (i % 3 == 0) p.cover = "cover.jpg";
    p.status = i % 4 == 0 ? "Archived" : "Active";
    p.created_at = "2025-03-01T09:30:00.5+00:00";
    p.updated_at = "2025-04-" + std::to_string(10 + i % 20) + "T12:00:00+00:00";
    r.projects.push_back(std::move(p));
  }
  return r;
}

}  // namespace zorv::bench
