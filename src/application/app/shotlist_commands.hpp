#pragma once
// Handlers of the shot-list commands: shotlists_load_cmd, shotlists_load_document_cmd and
// shotlists_save_cmd over the shot-list store (shotlist/store.hpp), shotlist_ai_draft_cmd, which
// asks the language model for a whole first shot list, and shotlist_export_save_cmd, which writes
// a file the front end produced into the project's "exports" folder. All run as tasks on the
// worker pool; each opens the project guard first and holds it for its work, except the draft,
// which holds none while the model answers. Call once at start-up, before the first command.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "types/shotlist.hpp"

namespace zorv::app {

class Dispatcher;

// The largest export the command writes.
inline constexpr std::size_t kMaxShotlistExportBytes = std::size_t{256} << 20;

// The draft: the project's title, its client's brand block (assembled on the blocking pool under
// a guard of its own; left out when it fails), the recent project chat and the brief, sent with
// the draft system prompt to the settings' provider, the reply read into a new list. Guards for
// the generation current at the start are open before the call and after it, never during it.
// Nothing is stored. Throws AppError.
types::Shotlist shotlist_ai_draft(std::string_view project_id, std::string_view brief);

// Writes `data` to "<project>/exports/<trimmed file name>" with
// first_party_mcp::write_project_output (atomically, replacing any file or link at the name,
// never through a linked folder; mode 0600) and answers the path. Throws AppError.
std::filesystem::path shotlist_export_save(std::string_view project_id, std::string_view file_name,
                                           std::span<const std::uint8_t> data);

// The prompt inventory's shot lists read from the store.
void install_shotlist_surface_source();

void register_shotlist_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
