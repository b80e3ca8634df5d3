#pragma once
// The export tools of the built-in servers (the Exports handler family): write_html turns a
// project's board, or chosen items of it, into one standalone HTML page, written into the project
// folder or handed back as text. install_export_handlers fills the whole family; every export
// tool registers there. Handlers run on the dispatcher's blocking pool; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// Fills the Exports family's slot (replacing what it held).
void install_export_handlers();

// write_html / mcp__write_html. Refuses a non-blank `html` (Client 400) before anything else;
// 404 "Nothing to serialize: the selection is empty." when the scope covers nothing. Writes the
// page atomically (a crash leaves the old page or the new one) to `outputPath` (default
// "exports/board.html") inside the project; a path out of the project, or through a linked folder
// inside it, is Client 400 with the outside-path text. Throws AppError.
nlohmann::json h_write_html(const nlohmann::json& args);

// board_render::esc, for the pages the canvas server writes.
std::string html_escape(std::string_view text);

}  // namespace zorv::first_party_mcp
