#pragma once
// zorv::looks_graph: a project's Looks page canvas, one JSON document the front end owns and
// always loads and saves whole, kept as "looks_graph.json" in the project folder with backups.
// The value is stored and returned without being interpreted.
//
// No lock of its own: every save replaces the file atomically, so a load sees one whole version.
// Any thread may call these; failures throw AppError.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks_graph {

inline constexpr std::string_view kFileName = "looks_graph.json";
// The largest pretty-printed document stored; far above any real canvas.
inline constexpr std::size_t kMaxGraphBytes = std::size_t{16} << 20;

std::filesystem::path path(std::string_view project_id);

// The stored value, or null when the page was never saved. A damaged document is read from its
// newest backup that parses; with none, the error is thrown (and logged) and the damaged file is
// copied into the data root's quarantine, so the next save cannot replace the user's work unseen.
nlohmann::ordered_json load(std::string_view project_id);

// Replaces the document (pretty, keys in the value's own order, with backups). A value whose
// pretty form passes kMaxGraphBytes is Client 413 and writes nothing.
void save(std::string_view project_id, const nlohmann::ordered_json& graph);

}  // namespace zorv::looks_graph
