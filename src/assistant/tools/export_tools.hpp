#pragma once
// Escaping for the HTML pages the canvas server writes. Pure; any thread.

#include <string>
#include <string_view>

namespace zorv::first_party_mcp {

// board_render::esc, for the pages the canvas server writes.
std::string html_escape(std::string_view text);

}  // namespace zorv::first_party_mcp
