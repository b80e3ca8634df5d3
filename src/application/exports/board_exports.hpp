#pragma once
// The board's page exports of the built-in design server: write_html turns a project's board, or
// chosen items of it, into one standalone HTML page, written into the project folder or handed
// back as text; export_combined_pdf writes chosen items as one PDF, a page each. Handlers run on
// the dispatcher's blocking pool; any thread.

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// write_html / mcp__write_html. Refuses a non-blank `html` (Client 400) before anything else;
// 404 "Nothing to serialize: the selection is empty." when the scope covers nothing. Writes the
// page with write_project_output (a crash leaves the old page or the new one) to `outputPath`
// (default "exports/board.html"), with its refusals: out of the project or through a linked folder,
// no file, or the project's own data. Throws AppError.
nlohmann::json h_write_html(const nlohmann::json& args);

// export_combined_pdf: the items of `nodeIds` in reading order (top to bottom, then left to right;
// equal positions keep the request order), each drawn alone at scale 2 over #f4f4f5 and written
// as one JPEG page (quality 90) as soon as it is drawn, so one page raster is held at a time.
// Client 400 without string ids, 404 when none is on the board. `outputPath` (default
// "exports/combined.pdf") is checked before any page is drawn and the file written with
// write_project_output only once every page is made. Throws AppError.
nlohmann::json h_export_combined_pdf(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
