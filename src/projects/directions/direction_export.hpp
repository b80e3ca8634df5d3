#pragma once
// zorv::direction_export: a look's creative direction written as one self-describing JSON
// document for a ComfyUI workflow (the direction, its compiled prompt, the instructions for the
// node that reads it), into a project's exports folder or a path the user chose, and the listing
// of that folder's documents.
//
// The document's keys come out in ascending byte order at every level, pretty-printed with two
// spaces and no final line break. Every write goes through save_with_backup: an earlier file of
// the same name becomes a timestamped backup beside it and the new one lands atomically.
//
// Threads: any thread; no lock of its own.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/direction_export.hpp"

namespace zorv::direction_export {

inline constexpr std::string_view kFormat = "quillmora-direction";
inline constexpr std::string_view kFormatVersion = "1.0.0";

// data root / workspace id / "exports": the id checked with safe_segment (its Io error), the
// folder made with its parents when nothing is there; returned untested otherwise.
[[nodiscard]] std::expected<std::filesystem::path, AppError> exports_dir(
    std::string_view workspace_id);

// "{name}.json" with each of / \ : * ? " < > | replaced by "_"; nothing else changed.
std::string export_file_name(std::string_view name);

// Writes the document of `request` and answers where. Errors: the exports folder's, Json for
// direction text that does not parse, InvalidDirection (the reader's one problem, or every broken
// rule), the write's. Nothing is written on any of them.
[[nodiscard]] std::expected<types::ExportResult, AppError> export_direction(
    const types::ExportRequest& request);

// The direction exports of the workspace: the entries of its exports folder whose extension is
// exactly "json", in the folder's own order (folders of such a name too); deck, carousel and
// asset exports are not listed. An unreadable folder gives an empty list.
[[nodiscard]] std::expected<std::vector<types::ExportResult>, AppError> list_exports(
    std::string_view workspace_id);

}  // namespace zorv::direction_export
