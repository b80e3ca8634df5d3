#pragma once
// The per-user data folder that holds the canonical data root and the legacy installations.
// Reads the environment only; thread-safe.

#include <filesystem>
#include <optional>

namespace zorv::fsutil {

// $XDG_DATA_HOME when absolute, else $HOME/.local/share; none when neither names one.
std::optional<std::filesystem::path> user_data_dir();

}  // namespace zorv::fsutil
