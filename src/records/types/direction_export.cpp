/*
 * Maps an export request and its result to JSON through one field table each, which the Describe
 * functions pass to the shared table reader and writer.
 */
#include "types/direction_export.hpp"

#include <tuple>

namespace zorv::types {

namespace {

// Entry order is also the order of the array form: with two of the string entries swapped, an
// array would still read, but with each value in the wrong member.
struct ExportRequestTable {
  using T = ExportRequest;
  static constexpr std::string_view name = "ExportRequest";
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("workspace_id", &T::workspace_id),
      json::field("direction_json", &T::direction_json),
      json::field("compiled_prompt", &T::compiled_prompt), json::field("name", &T::name),
      json::field("custom_path", &T::custom_path));
};

// Neither key has a Default, so a result without `filename` is refused, not filled in from `path`.
struct ExportResultTable {
  using T = ExportResult;
  static constexpr std::string_view name = "ExportResult";
  static constexpr auto fields =
      ::zorv::json::field_table(json::field("path", &T::path), json::field("filename", &T::filename));
};

}  // namespace

}  // namespace zorv::types

namespace zorv::json {

void Describe<types::ExportRequest>::read_json(Reader& r, types::ExportRequest& out) {
  read_table<types::ExportRequestTable>(r, out);
}
void Describe<types::ExportRequest>::write_json(Writer& w, const types::ExportRequest& v) {
  write_table<types::ExportRequestTable>(w, v);
}

void Describe<types::ExportResult>::read_json(Reader& r, types::ExportResult& out) {
  read_table<types::ExportResultTable>(r, out);
}
void Describe<types::ExportResult>::write_json(Writer& w, const types::ExportResult& v) {
  write_table<types::ExportResultTable>(w, v);
}

}  // namespace zorv::json
