#include "first_party_mcp/registry_snapshot.hpp"

#include <cstddef>

// The snapshot's bytes, placed by the generated .incbin unit (cmake/embed_incbin.cmake).
extern "C" const char zorv_registry_snapshot_begin[];
extern "C" const char zorv_registry_snapshot_end[];

namespace zorv::first_party_mcp {

std::string_view registry_snapshot_text() {
  return std::string_view(
      zorv_registry_snapshot_begin,
      static_cast<std::size_t>(zorv_registry_snapshot_end - zorv_registry_snapshot_begin));
}

}  // namespace zorv::first_party_mcp
