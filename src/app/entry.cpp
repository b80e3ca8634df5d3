/*
 * Sets up logging, then the settings services, prints a notice to stderr and returns exit status
 * 0.
 */
#include "app/entry.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

int main_entry(int argc, char** argv) {
  log::init_logging();
  workspace::install_settings_services();
  std::fprintf(stderr, "zorv: the application is not assembled yet\n");
  return 0;
}

}  // namespace zorv::app
