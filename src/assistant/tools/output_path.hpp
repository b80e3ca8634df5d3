#pragma once
// Where a tool or command may write a file whose path or name its caller chose (write_html,
// export_combined_pdf, the shot-list export, and every later export): inside the project folder,
// in its exports area or under a name none of the project's stores keeps, never over a store's
// document, folder, backup, journal or write temporary; and how such a file is written, without
// following a link in any folder on its way. Any thread; no state.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// The checked project-relative path ("." steps dropped). Refusals, each Client 400 before
// anything is created:
// - absolute, or ".." anywhere: safe_project_relative's "\"<relative>\" must be a relative path
//   inside the file's own directory.";
// - no file name (blank, ".", ending in "/"), or the exports folder itself:
//   "\"<relative>\" does not name a file.";
// - a hidden step anywhere (stores keep hidden folders, journals, markers and write temporaries
//   under dot names), or a first step that is one of store_owned_names() or a backup of one
//   ("<name>.bak.<anything>"), compared ignoring letter case as case-insensitive file systems
//   do: "\"<relative>\" would overwrite the project's own data: write under exports/ or choose
//   another name.".
// Throws AppError.
std::filesystem::path check_output_path(std::string_view relative);

// A tool's `outputPath` argument, trimmed, or `fallback` when it is no string or blank.
std::string output_relative(const nlohmann::json& args, std::string_view fallback);

// check_output_path, then the bytes written below the project's folder by
// fsutil::write_atomic_beneath (a crash leaves the old file or the new one; mode 0600, like every
// file of the data root). A link where a folder should be is
// refused with the outside-path text above and nothing is written. Answers the file's full path.
// Throws AppError.
std::filesystem::path write_project_output(std::string_view project_id, std::string_view relative,
                                           std::string_view bytes);

// write_project_output for a file written as it is made: `produce` is given the function that
// appends to it (fsutil::write_atomic_beneath_streamed); an exception of `produce` passes on and
// leaves the old file.
std::filesystem::path write_project_output_streamed(
    std::string_view project_id, std::string_view relative,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// The files and folders the project's stores keep directly in its folder under names that are
// not hidden, as the stores name them. "exports" is not among them.
std::span<const std::string_view> store_owned_names();

}  // namespace zorv::first_party_mcp
