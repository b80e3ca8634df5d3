#pragma once
// zorv::prompt surface sources: the readers of the project surfaces of other areas (creative
// directions, shot lists, the explore vault), with the few fields the project inventory uses.
// Each is one replaceable function, so that those areas plug their stores in and tests use
// fakes. The defaults: the looks of the direction store, no shot lists (while that store is not
// plugged in), an empty vault.
//
// Readers throw AppError on failure. set_surface_sources() may run at any time; a caller keeps
// the sources it took for as long as it uses them. Any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::prompt {

struct DirectionArtifact {
  std::string id;
  std::string name;
  std::vector<std::string> renders;  // file names
};

struct Shot {
  std::string id;
  std::string title;
  std::string status;
};

struct ShotlistSection {
  std::string title;
};

struct Shotlist {
  std::vector<Shot> shots;
  std::string title;
  std::vector<ShotlistSection> sections;
};

struct ExploreItem {
  std::string id;
  std::string name;
  std::optional<std::string> project_id;
};

struct ExploreVault {
  std::vector<ExploreItem> items;
};

struct SurfaceSources {
  // The direction artifacts of the project's "directions" folder, newest first.
  std::function<std::vector<DirectionArtifact>(std::string_view project_id)> list_directions;
  // The project's shot lists in stored order (a missing file gives none).
  std::function<std::vector<Shotlist>(std::string_view project_id)> load_shotlists;
  // The whole explore vault.
  std::function<ExploreVault()> load_vault;
};

SurfaceSources default_surface_sources();
std::shared_ptr<const SurfaceSources> surface_sources();
// Installs `sources` (an empty function falls back to its default) and answers the previous set.
std::shared_ptr<const SurfaceSources> set_surface_sources(SurfaceSources sources);

}  // namespace zorv::prompt
