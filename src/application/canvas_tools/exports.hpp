#pragma once
// Board items handed on as files inside the project's folder: export_nodes writes chosen items as
// "<id>.json" files into one folder (exports/nodes by default), export_html writes the board, or
// chosen items and the items inside chosen frames, as one standalone HTML page. Neither changes
// the board, and neither writes over a file or folder a project store keeps (looks included),
// through a hidden name, or through a link. Handlers throw AppError; any thread.

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

inline constexpr std::string_view kNodesExportDir = "exports/nodes";
inline constexpr std::string_view kBoardExportPage = "exports/board.html";

nlohmann::json h_export_nodes(const nlohmann::json& args);
nlohmann::json h_export_html(const nlohmann::json& args);

void add_export_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
