#pragma once
// The layout of a project's chat panel, kept beside its board: ".chat-layout.json" in the
// project folder, pretty-printed, with timestamped backups. Callers resolve the project folder.
// Any thread may call these; they take no lock (the last save wins).

#include <filesystem>

#include "chat/chat_layout.hpp"

namespace zorv::board {

// The stored layout, read with recovery from its backups; the default layout (mode "pinned", no
// geometry) when none is stored. Throws AppError: the read error of a file that neither it nor a
// backup reads.
chat::ChatLayout get_chat_layout(const std::filesystem::path& project_dir);
// Writes the layout with a backup of the previous file. Throws AppError (Io, Json).
void save_chat_layout(const std::filesystem::path& project_dir, const chat::ChatLayout& layout);

}  // namespace zorv::board
