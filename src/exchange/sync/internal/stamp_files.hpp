#pragma once
// The read shared by the field-stamp store and the stamp-commit journal: a file that must not
// silently count as absent while backups of it exist.

#include <filesystem>
#include <optional>
#include <string>

namespace zorv::sync::field_stamps::internal {

// The file's bytes, or nothing when it is absent and has no backups. Absent beside a backup:
// Io invalid data "<path> is missing while older safety evidence exists"; any other read
// failure is thrown as it is.
std::optional<std::string> read_unless_lost(const std::filesystem::path& path);

}  // namespace zorv::sync::field_stamps::internal
