/*
 * Turns a request into one JSON document on disk and lists the documents in a project's exports
 * folder. An export settles the target path first, then checks the direction text, and only after
 * that assembles the document and hands it to the writer, so a refused direction never replaces an
 * earlier export. The default target and the listing share one folder lookup, and both shape their
 * answers the same way. Nothing is kept between calls; the file system is the only shared state.
 */
#include "directions/direction_export.hpp"

#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "directions/creative_direction.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::direction_export {

namespace fs = std::filesystem;

namespace {

// File names may hold bytes that are not UTF-8, so both fields are converted for display and may
// differ from the real path. The fallback serves a path ending in a slash, which has no file name.
types::ExportResult result_for(const fs::path& path, std::string_view fallback_name) {
  types::ExportResult out;
  out.path = text::from_utf8_lossy(path.native());
  out.filename = path.has_filename() ? text::from_utf8_lossy(path.filename().native())
                                     : std::string(fallback_name);
  return out;
}

// The document's direction: blank text an empty object; an object with keys read, validated and
// written back as the record; any other value as it is.
std::expected<nlohmann::json, AppError> read_direction_value(std::string_view text_in) {
  if (text::trim(text_in).empty()) return nlohmann::json::object();
  auto parsed = json::parse_value(text_in);
  if (!parsed) return std::unexpected(parsed.error().to_app_error());
  nlohmann::json value = std::move(*parsed);
  // "{}", "null" and "[1]" leave here unchecked; only an object with at least one key reaches the
  // reader.
  if (!value.is_object() || value.empty()) return value;
  auto direction = direction::read_direction(value);
  if (!direction) {
    // The reader reports one problem and validate() a list, so the single one is wrapped to give
    // callers the same error shape.
    return std::unexpected(
        AppError(app_error::InvalidDirection{std::vector<std::string>{std::move(direction.error())}}));
  }
  if (auto valid = direction->validate(); !valid)
    return std::unexpected(AppError(app_error::InvalidDirection{std::move(valid.error())}));
  return direction::to_json_value(*direction);
}

}  // namespace

std::expected<fs::path, AppError> exports_dir(std::string_view workspace_id) {
  // The id becomes a folder name, so it is checked before joining; "../x" would otherwise lead out
  // of the data root.
  if (auto safe = fsutil::safe_segment(workspace_id); !safe) return std::unexpected(safe.error());
  fs::path dir = fsutil::data_root() / std::string(workspace_id) / "exports";
  std::error_code ec;
  // A link counts as present even when its target is gone, so no folder is made over it.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    fsutil::create_private_dirs(dir, ec);
    if (ec) return std::unexpected(AppError::from_error_code(ec));
  }
  return dir;
}

std::string export_file_name(std::string_view name) {
  return fsutil::underscore_reserved_chars(name) + ".json";
}

std::expected<types::ExportResult, AppError> export_direction(const types::ExportRequest& request) {
  const std::string file_name = export_file_name(request.name);
  fs::path target;
  if (!request.custom_path) {
    auto dir = exports_dir(request.workspace_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    target = *dir / file_name;
  } else {
    // The user's choice, untrimmed: a folder (existing, or to be made by the write) takes the
    // file name; an existing file of any other kind is replaced.
    const fs::path custom(*request.custom_path);
    std::error_code ec;
    // With nothing at "/tmp/out", a look "Noir" goes to "/tmp/out/Noir.json". A path that cannot
    // be examined is handled like a missing one.
    const fs::file_status status = fs::status(custom, ec);
    if (fs::is_directory(status) || !fs::exists(status))
      target = custom / file_name;
    else
      target = custom;
  }

  auto direction = read_direction_value(request.direction_json);
  if (!direction) return std::unexpected(std::move(direction.error()));

  // nlohmann's default object keeps its keys sorted, at every level.
  nlohmann::json usage = nlohmann::json::object();
  usage["base_prompt_input"] =
      "Use the 'compiled_prompt' field as your base_prompt, or write your own task and let the "
      "node compile";
  usage["direction_json_input"] = "Paste the 'direction' object above into the direction_json input";
  usage["node"] = "QuillmoraDirectionCompile";
  nlohmann::json document = nlohmann::json::object();
  document["comfyui_usage"] = std::move(usage);
  // Taken as given, never compiled from the direction here, so the caller must pass a matching
  // pair.
  document["compiled_prompt"] = request.compiled_prompt;
  document["direction"] = std::move(*direction);
  document["exported_at"] = timefmt::now_rfc3339();
  document["format"] = kFormat;
  document["name"] = request.name;
  document["version"] = kFormatVersion;

  if (auto saved = fsutil::save_with_backup(target, document.dump(2)); !saved)
    return std::unexpected(std::move(saved.error()));
  return result_for(target, file_name);
}

std::expected<std::vector<types::ExportResult>, AppError> list_exports(
    std::string_view workspace_id) {
  auto dir = exports_dir(workspace_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<types::ExportResult> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error part way keeps the entries gathered so far.
    if (ec) break;
    const std::string name = it->path().filename().native();
    // "a.json" passes; ".json", "a.json.bak" and "a.JSON" do not.
    const std::size_t dot = name.rfind('.');
    // A name whose only dot leads it has no extension.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "json") != 0)
      continue;
    out.push_back(result_for(it->path(), name));
  }
  return out;
}

}  // namespace zorv::direction_export
