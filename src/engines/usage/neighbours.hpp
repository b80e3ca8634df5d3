#pragma once
// The services of other areas that the usage ledgers and queries call, behind one small
// replaceable set: the active organisation (which picks the home scope's folder), the current
// user (who an activity event is attributed to), the local account owner (whose account a
// model call is attributed to) and an organisation's project list (organisation usage).
//
// The process starts with stand-ins that read what the data root holds: "settings.json" for the
// active organisation and the user, ".account-owner" for the owner; the project list answers the
// config error "usage::list_projects: the project list is not installed in this process". The
// owning areas replace them through set_neighbours at start-up; tests install fakes the same way.
//
// Threads: neighbours() may be called from any thread and answers a snapshot that stays valid
// while held; the functions in it must be thread-safe. set_neighbours may run at any time.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "types/cards.hpp"

namespace zorv::usage {

// The signed-in user as the activity log attributes events.
struct Actor {
  std::string id;
  std::string name;
};

struct Neighbours {
  // The id of the active organisation, or none. Never fails.
  std::function<std::optional<std::string>()> active_org_id;
  // The current user. Never fails.
  std::function<Actor()> current_user;
  // The user id in the data root's ".account-owner" file, trimmed, or none. Never fails.
  std::function<std::optional<std::string>()> local_account_owner;
  // The organisation's projects in the project list's order, or the registry's read error.
  std::function<std::expected<std::vector<types::ProjectCard>, AppError>(const std::string& org_id)>
      list_projects;
};

// The services in use.
std::shared_ptr<const Neighbours> neighbours();
// Installs `n`; members left empty keep the service in use. Answers the previous set.
Neighbours set_neighbours(Neighbours n);
// The stand-ins the process starts with.
Neighbours default_neighbours();
// True when every service in use is something other than its stand-in.
bool neighbours_installed();

}  // namespace zorv::usage
