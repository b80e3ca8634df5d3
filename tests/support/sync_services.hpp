#pragma once
// Installs sync's services of the project store (the field-stamp lock and its stamp-commit
// replay) for the life of the object and puts the previous set back afterwards. Tests that touch
// field stamps, stamp commits or a registry read that must replay one hold it.

#include "registry/neighbours.hpp"
#include "sync/services.hpp"

namespace zorv::test {

class ScopedSyncServices {
 public:
  ScopedSyncServices() : previous_(registry::set_neighbours(sync::registry_services())) {}
  ~ScopedSyncServices() { registry::set_neighbours(previous_); }
  ScopedSyncServices(const ScopedSyncServices&) = delete;
  ScopedSyncServices& operator=(const ScopedSyncServices&) = delete;

 private:
  registry::Neighbours previous_;
};

}  // namespace zorv::test
