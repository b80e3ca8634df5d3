#pragma once
// zorv::carousel internal assets: the names of the project images the application made for
// carousel work (template image cut-outs, background-removal cut-outs), kept in the project's
// "carousel-internal-assets.json" as one compact array of names, in the order of first
// registration, each once.
//
// Threads: any. register_internal_asset takes write_lock() from its read to the end of its
// write; internal_asset_filenames takes no lock. Failures throw AppError.

#include <string>
#include <string_view>
#include <vector>

namespace zorv::carousel {

inline constexpr std::string_view kInternalAssetsFile = "carousel-internal-assets.json";

// Adds the name unless the list holds it byte for byte, and writes the file (also when the name
// was already listed). A name safe_segment refuses fails with that error before anything else.
void register_internal_asset(std::string_view project_id, std::string_view file_name);
// The stored names. A missing file, or a broken one with no parsable backup, lists none; a stored
// name safe_segment refuses fails the whole call with that error.
std::vector<std::string> internal_asset_filenames(std::string_view project_id);

}  // namespace zorv::carousel
