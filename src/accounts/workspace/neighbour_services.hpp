#pragma once
// The services of other areas that the scopes, the home digests and the media binding call: the
// project store (registry loads, project cards, the registry ownership lock), the built-in tool
// catalogs, the client brains and the creative directions. Those areas sit above this
// area, so each one installs its functions here at start-up; a service that nobody installed
// answers the Config error "<service> is not installed in this process", which every caller
// treats exactly as a failure of that store (sections stay empty, lookups fail).
//
// Threads: install() and reset() swap the whole set under a lock; the callers take a snapshot
// and may run on any thread. The installed functions must themselves be thread-safe.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/cards.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "types/registry.hpp"

namespace zorv::workspace {

// What the home digests read of one saved creative direction.
struct DirectionSummary {
  std::string name;
  std::size_t render_count = 0;
};

template <class T>
using Fallible = std::expected<T, AppError>;

struct NeighbourServices {
  // Project store.
  std::function<Fallible<types::Registry>()> load_registry;
  std::function<Fallible<types::Registry>()> load_registry_current;
  // All cards with an org id of none, ordered by updated_at descending, ties in registry order.
  std::function<Fallible<std::vector<types::ProjectCard>>(const std::optional<std::string>& org_id)>
      list_projects;
  std::function<Fallible<types::Project>(const std::string& project_id)> get_project;
  // Takes the process-wide registry ownership lock; it is held until the returned handle goes.
  std::function<std::shared_ptr<void>()> lock_registry_ownership;

  // Built-in tool servers: the names of the implemented tools of one built-in server.
  std::function<Fallible<std::vector<std::string>>(const std::string& server_id)>
      list_implemented_tools;

  // Clients and talent.
  std::function<Fallible<types::ClientProfile>(const std::string& client_id)> load_profile;
  // Document names ordered by name compared in lower case.
  std::function<Fallible<std::vector<std::string>>(const std::string& client_id)>
      list_client_documents;
  // Oldest first.
  std::function<Fallible<std::vector<types::MemoryItem>>(const std::string& client_id)>
      read_memory_feed;

  // Creative directions of a project, newest first.
  std::function<Fallible<std::vector<DirectionSummary>>(const std::string& project_id)>
      list_directions;
};

// Replaces the installed set (start-up, tests).
void install_neighbour_services(NeighbourServices services);
// Back to nothing installed.
void reset_neighbour_services();
// A copy of the installed set, for a caller that replaces one service and installs it again.
NeighbourServices installed_neighbour_services();
// Whether every service of the set is installed (the start-up seam check).
bool neighbour_services_installed();

namespace neighbours {

Fallible<types::Registry> load_registry();
Fallible<types::Registry> load_registry_current();
Fallible<std::vector<types::ProjectCard>> list_projects(const std::optional<std::string>& org_id);
Fallible<types::Project> get_project(const std::string& project_id);
// Without an installed store lock: a process-wide lock of this module, so the lock order of the
// binding lookups holds all the same.
[[nodiscard]] std::shared_ptr<void> lock_registry_ownership();
Fallible<std::vector<std::string>> list_implemented_tools(const std::string& server_id);
Fallible<types::ClientProfile> load_profile(const std::string& client_id);
Fallible<std::vector<std::string>> list_client_documents(const std::string& client_id);
Fallible<std::vector<types::MemoryItem>> read_memory_feed(const std::string& client_id);
Fallible<std::vector<DirectionSummary>> list_directions(const std::string& project_id);

}  // namespace neighbours

}  // namespace zorv::workspace
