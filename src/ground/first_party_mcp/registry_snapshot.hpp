#pragma once
// The artifact registry snapshot compiled into the program
// (src/assistant/tools/registry_snapshot.json, placed by an .incbin unit): its bytes, fixed for the
// life of the process. Any thread.

#include <string_view>

namespace zorv::first_party_mcp {

std::string_view registry_snapshot_text();

}  // namespace zorv::first_party_mcp
