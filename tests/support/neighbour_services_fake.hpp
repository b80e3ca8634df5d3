#pragma once
// Installs a set of neighbour services for the life of the object; the services installed
// before come back afterwards. Tests fill in only the services they use.

#include <utility>

#include "workspace/neighbour_services.hpp"

namespace zorv::test {

class ScopedNeighbourServices {
 public:
  explicit ScopedNeighbourServices(workspace::NeighbourServices services)
      : previous_(workspace::installed_neighbour_services()) {
    workspace::install_neighbour_services(std::move(services));
  }
  ~ScopedNeighbourServices() { workspace::install_neighbour_services(std::move(previous_)); }
  ScopedNeighbourServices(const ScopedNeighbourServices&) = delete;
  ScopedNeighbourServices& operator=(const ScopedNeighbourServices&) = delete;

 private:
  workspace::NeighbourServices previous_;
};

}  // namespace zorv::test
