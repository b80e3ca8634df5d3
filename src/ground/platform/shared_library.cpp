/*
 * Opens a library with its undefined symbols resolved at once and its own kept out of the global
 * scope, then looks up the requested addresses in order until one is missing.
 */
#include "platform/shared_library.hpp"

#include <dlfcn.h>

namespace zorv::platform {

std::optional<std::string> load_library(const char* soname, std::span<const LibrarySymbol> symbols) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return std::string("cannot load ") + soname + ": " + (why ? why : "unknown error");
  }
  for (const LibrarySymbol& s : symbols) {
    *s.slot = ::dlsym(lib, s.name);
    if (!*s.slot) return std::string(soname) + " has no " + s.name;
  }
  return std::nullopt;
}

}  // namespace zorv::platform
