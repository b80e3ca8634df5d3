#pragma once
// zorv::registry asset saving: the one write path through which the system's image producers
// store a new file in a project's "images" folder. The requested name keeps only ASCII letters,
// digits, "-", "." and "_"; a file of that name is replaced atomically and the file is queued
// for media upload. Takes no lock and opens no account-boundary write. Throws AppError.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zorv::registry {

// The file name a requested name is stored under.
std::string filter_asset_name(std::string_view requested);
// Answers the full path of the stored file as text.
std::string save_asset_with_name(std::string_view project_id, std::string_view requested_name,
                                 std::span<const std::uint8_t> bytes);

}  // namespace zorv::registry
