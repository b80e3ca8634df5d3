/*
 * Resolves a tool call to one path inside a project and has the desktop show it. The arguments are
 * read first, the path is joined to the project folder and looked up on disk, and the opener is
 * called last, so a refused path starts nothing. The answer is built once the opener has returned
 * without throwing.
 */
#include "exports/reveal_export.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/share.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kNeedsPath =
    "reveal_export needs \"path\" - the project-relative file to show, exactly as the export tool "
    "that wrote it reported.";
constexpr std::string_view kNote =
    "The file browser is open with this file selected. Nothing was copied or moved - say where it "
    "is, and let the person take it from there.";

// A missing key and a value of another type both give an empty string, so the caller can fall
// through to its next key.
std::string trimmed_string(const Json& a, const char* key) {
  const auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

}  // namespace

Json h_reveal_export(const Json& args) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const std::string project_id = resolve_project(a);
  std::string relative = trimmed_string(a, "path");
  if (relative.empty()) relative = trimmed_string(a, "file");
  if (relative.empty()) throw AppError::client(400, std::string(kNeedsPath));
  const fs::path target = safe_project_relative(project_id, relative);
  // With an error code, a failed lookup does not throw a filesystem error; it ends in the same 404
  // as a missing file.
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec || !fs::exists(status)) {
    throw AppError::client(404, fmt::format("\"{}\" is not in this project - nothing was revealed. Export "
                                            "it first, and pass the path that tool reported.",
                                            relative));
  }
  // The answer needs valid UTF-8 to be serialized as JSON, while the opener gets the path's own
  // bytes.
  const std::string shown = text::from_utf8_lossy(target.native());
  const std::vector<std::string> paths{target.native()};
  share::reveal_in_finder(paths);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["note"] = std::string(kNote);
  out["path"] = shown;
  out["revealed"] = true;
  return out;
}

}  // namespace zorv::first_party_mcp
