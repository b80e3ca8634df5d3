// The tools that shape another service's answer for the model: the documentation search, font
// family facts and the canvas server's script run through the sandbox seam.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "fonts/fontinfo.hpp"
#include "node_graph/design_tools.hpp"
#include "tools/agent_surface.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "web/docs_index.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

constexpr std::uint32_t kDefaultDocHits = 8;
constexpr std::size_t kMaxFamilyNames = 20;

// Only JSON integers count: a missing limit, 7.5, "5" or a negative number gives 8. Larger values
// are cut to 20, and 0 is returned as it is, for the caller to raise to 1.
std::uint32_t docs_limit(const Json& args) {
  const auto it = args.is_object() ? args.find("limit") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_number_integer()) return kDefaultDocHits;
  // The cut to 20 happens in 64 bits, before narrowing. Casting first would wrap 4294967301 to 5.
  if (it->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 20));
  // Reached by values held as signed integers. These are usually negative, but a JSON value built
  // in code from a signed integer can be positive and still land here.
  const auto n = it->get<std::int64_t>();
  if (n < 0) return kDefaultDocHits;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(n, 20));
}

}  // namespace

Json h_search_docs(const Json& args) {
  const std::optional<std::string> query = arg_str(args, "query");
  if (!query) throw AppError::client(400, "search_docs requires query.");
  const std::uint32_t limit = std::max<std::uint32_t>(docs_limit(args), 1);
  Json hits = Json::array();
  for (const auto& h : docs_index::search(*query, limit)) hits.push_back(h.to_json());
  Json out = Json::object();
  out["query"] = *query;
  // The count must be read before the hits are moved into the result on the next line.
  out["count"] = hits.size();
  out["hits"] = std::move(hits);
  out["indexedSources"] = Json::array({"docs/ai-harness/*.md (shipped, embedded)",
                                       "{data_root}/docs/**/*.md (synced/local; mtime-tracked)",
                                       "registry guide artifacts (registry#<id> anchors)"});
  out["note"] =
      "Fully local index over the docs above (sections + registry guide bodies); anchors cite "
      "file#heading. search_registry covers the artifact catalog; get_guide returns the operational guide.";
  return out;
}

// Looks up between 1 and 20 families per call and passes on each record the font lookup returns.
// The two totals are taken from those records, not from the list of requested names.
Json h_get_font_family_info(const Json& args) {
  const std::vector<std::string> names = first_party_mcp::arg_str_array(args, "familyNames");
  if (names.empty())
    throw AppError::client(400,
                           "get_font_family_info requires familyNames \u2014 the font families to look up.");
  // The message spells out 20, so it has to change together with kMaxFamilyNames.
  if (names.size() > kMaxFamilyNames)
    throw AppError::client(400, fmt::format("{} families exceed the 20-per-call cap.", names.size()));
  Json families = Json::array();
  std::size_t available = 0;
  for (const auto& info : fontinfo::family_info(names, fontinfo::process_fonts())) {
    if (info.available) ++available;
    families.push_back(info.to_json());
  }
  Json out = Json::object();
  out["count"] = families.size();
  out["availableCount"] = available;
  out["families"] = std::move(families);
  out["note"] =
      "Offline answer: \"system\" = installed on this machine (OS font enumeration), \"bundled\" = ships "
      "inside the app (metrics parsed from the bundled sfnt faces; woff2 families report styles only). "
      "No Google Fonts lookup is performed.";
  return out;
}

// Runs the caller's script against one project through the sandbox seam and reshapes the outcome.
// "code" takes precedence, and "input" is looked at only when "code" yields nothing.
Json h_canvas_execute(const Json& args, const CancelToken& cancel) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  std::optional<std::string> code = arg_str(args, "code");
  if (!code) code = arg_str(args, "input");
  if (!code)
    throw AppError::client(400,
                           "missing_code: pass \"code\" \u2014 JavaScript run in the sandbox (\"input\" is "
                           "accepted as the legacy alias).");
  // A call cancelled by now stops before the script starts. The same token goes to the sandbox for
  // the time after that.
  cancel.check();
  auto outcome = first_party_mcp::agent_surface_seams().run_execute(project_id, *code, cancel);
  // The seam returns its failure as a value, which is thrown here so that it reaches the caller
  // like the other handlers' errors.
  if (!outcome) throw std::move(outcome.error());
  Json out = Json::object();
  out["fileId"] = project_id;
  out["result"] = outcome->result.value();
  out["logs"] = outcome->logs;
  // The result has one of two shapes: with ops it holds an "ops" object that carries its own note,
  // and without them a top-level "note" describes the sandbox.
  if (outcome->ops) {
    Json rejected = Json::array();
    for (const auto& r : outcome->ops->rejected) rejected.push_back(r.value());
    out["ops"] = Json{{"applied", outcome->ops->applied},
                      {"rejected", std::move(rejected)},
                      {"note",
                       "Ops are validated and applied through the normal board write path; rejected entries "
                       "carry a structured reason and nothing partial is saved unless at least one op "
                       "applied cleanly."}};
  } else {
    out["note"] =
        "zorv-canvas execute runs the SAME sandbox as zorv-media execute (no io; "
        "zorv.board()/node/looks/look/planner/registryItem reads; writes only as validated ops: set_text, "
        "move, resize, set_status, set_color, set_label, annotate).";
  }
  return out;
}

}  // namespace zorv::node_graph
