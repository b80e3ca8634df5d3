#pragma once
// Installs a set of neighbour services for the life of the object; nothing is installed
// afterwards. Tests fill in only the services they use.

#include <utility>

#include "workspace/neighbour_services.hpp"

namespace zorv::test {

class ScopedNeighbourServices {
 public:
  explicit ScopedNeighbourServices(workspace::NeighbourServices services) {
    workspace::install_neighbour_services(std::move(services));
  }
  ~ScopedNeighbourServices() { workspace::reset_neighbour_services(); }
  ScopedNeighbourServices(const ScopedNeighbourServices&) = delete;
  ScopedNeighbourServices& operator=(const ScopedNeighbourServices&) = delete;
};

}  // namespace zorv::test
