#pragma once
// The artifact registry compiled into the program (a JSON snapshot embedded at build time) and
// its two read-only views: `artifacts`, the typed records the catalogs and the dispatcher match
// on, and `raw_artifacts`, the artifacts as JSON values with every member kept, where built-in
// tool entries that have a tool-class row and no status of their own read as "live".
//
// Each view is parsed on its first use, once per process, under a one-time guard; afterwards the
// lists are shared without locking and live until the process ends. A snapshot that does not
// parse or whose artifacts do not read is a build defect: the first use throws AppError (Config,
// "embedded ai-registry snapshot must parse" / "embedded ai-registry artifacts must decode"),
// the view is left unparsed and the next use tries again. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/free_json.hpp"

namespace zorv::first_party_mcp {

inline constexpr std::string_view kSnapshotParseFailure =
    "embedded ai-registry snapshot must parse";
inline constexpr std::string_view kSnapshotDecodeFailure =
    "embedded ai-registry artifacts must decode";

struct RegistryArtifact {
  std::string id;
  std::string kind;
  std::string title;
  std::string category;
  std::vector<std::string> tags;
  std::string description;
  types::FreeJson schema;  // null when absent
  std::optional<std::string> server;
  std::optional<types::FreeJson> template_;  // member "template"
  std::optional<types::FreeJson> graph;
  std::optional<std::string> source_ref;     // member "sourceRef"
};

// The typed view, in snapshot order. Throws AppError as above.
const std::vector<RegistryArtifact>& artifacts();
// The raw view, in snapshot order. Throws AppError as above.
const std::vector<nlohmann::json>& raw_artifacts();

// The views built from a given snapshot text, with the same rules and failures (as values).
[[nodiscard]] std::expected<std::vector<RegistryArtifact>, AppError> artifacts_from_text(
    std::string_view snapshot);
[[nodiscard]] std::expected<std::vector<nlohmann::json>, AppError> raw_artifacts_from_text(
    std::string_view snapshot);

// The embedded snapshot's bytes.
std::string_view embedded_snapshot_text();

// Test support: later first uses build the views from `snapshot` instead of the embedded text
// (nothing: the embedded text again); both views are dropped so that the next use rebuilds.
// References handed out earlier stay valid. Not for concurrent use with readers.
void replace_snapshot_for_testing(std::optional<std::string> snapshot);

}  // namespace zorv::first_party_mcp

template <> struct zorv::json::Describe<zorv::first_party_mcp::RegistryArtifact> {
  using A = zorv::first_party_mcp::RegistryArtifact;
  static constexpr std::string_view name = "RegistryArtifact";
  static constexpr auto fields = ::zorv::json::field_table(
      field("id", &A::id), field("kind", &A::kind), field("title", &A::title),
      field("category", &A::category, Default()), field("tags", &A::tags, Default()),
      field("description", &A::description, Default()), field("schema", &A::schema, Default()),
      field("server", &A::server, Default()), field("template", &A::template_, Default()),
      field("graph", &A::graph, Default()), field("sourceRef", &A::source_ref, Default()));
};
