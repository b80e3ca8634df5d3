#pragma once
// fs_search: file names or text lines under the granted folders (or one folder in them), walked
// depth first without following a link, skipping deny-listed and protected subtrees, within fixed
// bounds. Any thread; no state, no lock.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_fs {

inline constexpr std::size_t kSearchMaxDepth = 16;
inline constexpr std::size_t kSearchMaxEntries = 20000;
inline constexpr std::size_t kSearchMaxHits = 200;
inline constexpr std::size_t kSearchFileCap = 262144;
inline constexpr std::size_t kSearchMatchesPerFile = 20;
inline constexpr std::size_t kSearchMatchChars = 240;

// The tool: {"query", "mode", "path", "case_sensitive"}; a finished tool result.
nlohmann::json h_fs_search(const nlohmann::json& args);

}  // namespace zorv::first_party_fs
