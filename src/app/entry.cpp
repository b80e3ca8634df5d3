#include "app/entry.hpp"

#include <cstdio>

#include "core/log.hpp"

namespace zorv::app {

int main_entry(int argc, char** argv) {
  log::init_logging();
  std::fprintf(stderr, "zorv: the application is not assembled yet\n");
  return 0;
}

}  // namespace zorv::app
