#pragma once
// The one installer of the Exports handler family: every export and report tool's handler is in
// its table.

namespace zorv::first_party_mcp {

// Fills the Exports family's slot (replacing what it held).
void install_export_handlers();

}  // namespace zorv::first_party_mcp
