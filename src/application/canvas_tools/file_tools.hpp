#pragma once
// The file tools of zorv-design: list, open and create files (projects), the project summary
// that open_file and get_basic_info share (basic_info) and the empty selection; and the count of
// board items per kind that the tree-summary and editor-state tools reuse. open_file is the only
// writer of the session-file slot; create_file writes through the project store; nothing here
// writes a board. Handlers throw AppError; any thread.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::types {
struct BoardItem;
}

namespace zorv::canvas_tools {

// {kind: number of items of that kind}, exact and case-sensitive; {} for no items.
nlohmann::json kinds_histogram(const std::vector<types::BoardItem>& items);

// The project summary: the validity check, then the board, looks, comment threads (roots only),
// design tokens (the first 200) and the bundled font families. Looks and comments that cannot
// be read count 0; the other failures are passed on.
nlohmann::json basic_info(std::string_view project_id);

nlohmann::json h_list_files(const nlohmann::json& args);
// Sets the session file before building the summary, so a failing summary leaves it set.
nlohmann::json h_open_file(const nlohmann::json& args);
// The new project belongs to the active organisation (none when none is active).
nlohmann::json h_create_file(const nlohmann::json& args);
nlohmann::json h_get_basic_info(const nlohmann::json& args);
nlohmann::json h_get_selection(const nlohmann::json& args);

void add_file_tool_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
