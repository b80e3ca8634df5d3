#pragma once
// The two halves of a sweep that start-up begins and the background upkeep finishes: a folder of
// leftovers moved aside in one rename under a fresh retired name, and the names in a folder.
// Shared by the data root's scratch area and the records of scratch folders kept outside it.
// No lock; the callers own the folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::fsutil::internal {

// The entry names of `dir` but "." and ".."; none for a missing folder. `error` (when given) gets
// the errno of a listing that failed otherwise, else 0.
std::vector<std::string> folder_names(const std::filesystem::path& dir, int* error = nullptr);

// Moves `dir` to a fresh folder `<root>/<prefix>XXXXXX` (made by mkdtemp, which the rename then
// replaces, as an empty folder may be). On failure nothing is moved and `error` names the step
// and its errno text.
bool move_aside(const std::filesystem::path& dir, const std::filesystem::path& root,
                std::string_view prefix, std::string& error);

}  // namespace zorv::fsutil::internal
