#include "tools/export_tools.hpp"

#include "board_render/markup.hpp"

namespace zorv::first_party_mcp {

std::string html_escape(std::string_view text) { return board_render::esc(text); }

}  // namespace zorv::first_party_mcp
