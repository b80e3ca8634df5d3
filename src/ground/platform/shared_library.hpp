#pragma once
// zorv::platform::load_library: a system library opened on first use (dlopen) instead of linked,
// so that its dependencies load only when a feature needs them. The handle is never closed.
// The caller keeps the result (usually behind std::call_once); any thread.

#include <optional>
#include <span>
#include <string>

namespace zorv::platform {

struct LibrarySymbol {
  const char* name;
  void** slot;  // receives the address
};

// Opens `soname` and fills every slot; the text of the first failure ("cannot load ...", "...
// has no ..."), with the slots then unspecified.
std::optional<std::string> load_library(const char* soname, std::span<const LibrarySymbol> symbols);

}  // namespace zorv::platform
