#pragma once
// zorv::types direction export records: ExportRequest, the `req` argument of `export_direction`
// (read only, snake-case keys), and ExportResult, one export file as `export_direction` and
// `list_exports` answer it (written only, compact, `path` then `filename`). Field tables in
// direction_export.cpp.

#include <optional>
#include <string>

#include "json/json.hpp"

namespace zorv::types {

struct ExportRequest {
  std::string workspace_id;     // the project whose exports folder receives the file
  std::string direction_json;   // the direction as JSON text; may be empty
  std::string compiled_prompt;
  std::string name;             // file name without ".json"
  std::optional<std::string> custom_path;  // a missing key or null: absent; the array form
                                           // must hold all five elements
  bool operator==(const ExportRequest&) const = default;
};

struct ExportResult {
  std::string path;      // the full path of the export file
  std::string filename;  // the file name alone
  bool operator==(const ExportResult&) const = default;
};

}  // namespace zorv::types

template <> struct zorv::json::Describe<zorv::types::ExportRequest> {
  static void read_json(Reader& r, zorv::types::ExportRequest& out);
  static void write_json(Writer& w, const zorv::types::ExportRequest& v);
};

template <> struct zorv::json::Describe<zorv::types::ExportResult> {
  static void read_json(Reader& r, zorv::types::ExportResult& out);
  static void write_json(Writer& w, const zorv::types::ExportResult& v);
};
