#pragma once
// export: chosen items of a project's board written as image files into a folder of the project,
// one PNG, JPEG or SVG file per item and requested scale, each item drawn alone over #f4f4f5.
// Runs on the dispatcher's blocking pool; any thread; no state.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// The factor of one scale string for an item of item_w x item_h: a number (32-bit float, finite,
// above zero, no blanks) followed by one unit, "x" (the number itself), "w" (number / item_w),
// "h" (number / item_h) or "p" (number / the shorter side). Anything else is Client 400
// "Export scale \"<text>\" is not a number plus a unit: ..." quoting `text` untrimmed. The
// rasteriser limits the factor later. Throws AppError.
float parse_export_scale(std::string_view text, float item_w, float item_h);

// export. `type` other than "image" and an unsupported `format` are refused before the board is
// loaded; `nodes` is "nodes-with-exports-only" (every item at 1x, board order) or an object of
// node id -> settings list (keys in byte order, each element's `scale`, else "1x"). A node's
// first target is named after its safe id, the n-th "<stem>-<n>"; a name already used in this
// call takes the next free "-<n>". Every target's path (`outputDir`, default "exports", joined
// with its name) passes check_output_path before the first item is drawn; each file is written
// with write_project_output, and files written before a failing target stay. Answers {exported,
// fileId, missing, renderer, type}. Throws AppError.
nlohmann::json h_export(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
