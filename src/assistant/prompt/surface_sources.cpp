/*
 * Keeps the process-wide set of surface readers behind one mutex. Readers take a shared pointer to
 * an immutable set, and installing a new set swaps the pointer instead of changing the set, so a
 * caller in the middle of its work keeps what it took.
 */
#include "prompt/surface_sources.hpp"

#include <mutex>
#include <utility>

#include "core/error.hpp"
#include "directions/directions_store.hpp"

namespace zorv::prompt {

namespace {

std::mutex& surface_sources_lock() {
  static std::mutex m;
  return m;
}

// The slot is filled with the defaults on first use. Callers must hold the lock while they touch
// the returned reference.
std::shared_ptr<const SurfaceSources>& surface_sources_slot() {
  static std::shared_ptr<const SurfaceSources> slot =
      std::make_shared<const SurfaceSources>(default_surface_sources());
  return slot;
}

}  // namespace

SurfaceSources default_surface_sources() {
  SurfaceSources s;
  // Copies over only the three fields the inventory needs, moving the strings out of the store's
  // rows.
  s.list_directions = [](std::string_view project_id) {
    std::vector<DirectionArtifact> out;
    for (directions_store::DirectionArtifact& look : directions_store::list_directions(project_id))
      out.push_back({std::move(look.id), std::move(look.name), std::move(look.renders)});
    return out;
  };
  s.load_shotlists = [](std::string_view) { return std::vector<Shotlist>{}; };
  s.load_vault = [] { return ExploreVault{}; };
  return s;
}

std::shared_ptr<const SurfaceSources> surface_sources() {
  std::lock_guard lock(surface_sources_lock());
  return surface_sources_slot();
}

// Gaps are filled before the set is published, so an installed set has no empty function to call.
// The lock covers only the swap.
std::shared_ptr<const SurfaceSources> set_surface_sources(SurfaceSources sources) {
  SurfaceSources defaults = default_surface_sources();
  if (!sources.list_directions) sources.list_directions = std::move(defaults.list_directions);
  if (!sources.load_shotlists) sources.load_shotlists = std::move(defaults.load_shotlists);
  if (!sources.load_vault) sources.load_vault = std::move(defaults.load_vault);
  auto next = std::make_shared<const SurfaceSources>(std::move(sources));
  std::lock_guard lock(surface_sources_lock());
  return std::exchange(surface_sources_slot(), std::move(next));
}

}  // namespace zorv::prompt
