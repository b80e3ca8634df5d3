/*
 * Renders a project's Looks canvas into one video file and reports the result as JSON. The handler
 * loads the canvas graph, resolves which nodes form the cut, turns those nodes into clip sources,
 * and passes them to the cut engine. Each stage needs the one before it, and missing canvas nodes,
 * an unresolved assembly or refused sources stop the call before rendering starts. The small
 * helpers read the look key, reshape engine errors and punctuate the note.
 */
#include "exports/cut_export.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "cut/intake.hpp"
#include "cut/render.hpp"
#include "exports/edl_export.hpp"
#include "looks_graph/looks_graph.hpp"
#include "looks_graph/view.hpp"
#include "registry/projects.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A Stream refusal of the cut engine as the tool's Client 400; any other error as it is.
AppError cut_refusal_as_400(AppError error) {
  if (const auto* s = error.get<app_error::Stream>()) return AppError::client(400, s->text);
  return error;
}

std::optional<std::string> cut_look_key(const Json& a) {
  // The first key holding non-blank text wins, in this order: a blank "lookId" with "group_id" set
  // to " g1 " gives "g1". Values that are not strings are passed over, not refused.
  for (const char* key : {"lookId", "look_id", "groupId", "group_id"}) {
    const auto it = a.find(key);
    if (it == a.end() || !it->is_string()) continue;
    const std::string_view v = text::trim(it->get_ref<const std::string&>());
    if (!v.empty()) return std::string(v);
  }
  return std::nullopt;
}

// The note with a full stop after `text` unless it already ends with one.
std::string with_full_stop(std::string_view text) {
  // "Done" becomes "Done." and "Done." stays as it is; an empty text gives a lone ".".
  std::string out(text);
  if (!out.ends_with('.')) out += '.';
  return out;
}

}  // namespace

Json h_render_cut(const Json& args, std::uint64_t expected_generation, const CancelToken& cancel) {
  // Static so that the reference below can bind to it without copying args; arguments that are not
  // an object then read as having no keys.
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const std::string project = resolve_project(a);
  const OJson graph = looks_graph::load(project);

  // A graph that is not an object, a "nodes" that is not an array and an empty array all end in
  // the same 404.
  bool has_nodes = false;
  if (graph.is_object()) {
    const auto it = graph.find("nodes");
    has_nodes = it != graph.end() && it->is_array() && !it->empty();
  }
  if (!has_nodes)
    throw AppError::client(404, "This file has no Looks canvas yet, so there is nothing to cut.");

  std::vector<std::string> ids;
  // Entries that are not strings are dropped; order and duplicates are kept. Without a "nodeIds"
  // array the list stays empty.
  if (const auto it = a.find("nodeIds"); it != a.end() && it->is_array()) {
    for (const Json& id : *it)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  const std::optional<std::string> key = cut_look_key(a);

  const looks_graph::GraphView view = looks_graph::view(graph);
  // The string_view points into key, which must outlive this call.
  auto assembly = cut::resolve_assembly(view, key ? std::optional<std::string_view>(*key) : std::nullopt,
                                        std::move(ids));
  if (!assembly) throw cut_refusal_as_400(std::move(assembly.error()));

  const fs::path images = fs::path(registry::project_dir_str(project)) / "images";
  cut::CutIntake intake = cut::sources_from_nodes(
      images, view.nodes, assembly->node_ids,
      [&cancel](const fs::path& p) { return probe_clip_meta(p, cancel); });
  cancel.check();
  // One refusal stops the whole cut, and the message names them all, joined as "a; b".
  if (!intake.refusals.empty()) {
    std::string items;
    for (std::size_t i = 0; i < intake.refusals.size(); ++i) items += (i ? "; " : "") + intake.refusals[i];
    throw AppError::client(404, "This cut is missing something it names: " + items +
                                    ". A file with a clip missing still plays and still looks complete, so "
                                    "this stops rather than quietly shipping a shorter edit than the one "
                                    "that was asked for.");
  }

  std::optional<std::string> preset;
  if (const auto it = a.find("preset"); it != a.end() && it->is_string()) {
    const std::string_view p = text::trim(it->get_ref<const std::string&>());
    if (!p.empty()) preset = std::string(p);
  }

  // Must be built before the render call, which takes intake by move.
  Json skipped = Json::array();
  for (const cut::SkippedBlock& s : intake.skipped) skipped.push_back(Json(cut::to_json(s)));

  auto result = cut::render_cut_to_project(project, assembly->name, std::move(intake),
                                           preset ? std::optional<std::string_view>(*preset) : std::nullopt,
                                           expected_generation, cancel);
  if (!result) throw cut_refusal_as_400(std::move(result.error()));
  const cut::CutResult& r = *result;

  const std::string note = "Local concat, one audio track, burned-in captions, " + with_full_stop(r.encode_note) + " " +
                           r.audio_note + " " + with_full_stop(r.caption_note) +
                           " The file is in Project Assets so teammates receive it.";
  // Absent optionals are written as null, so the answer has the same keys on every success.
  return {{"fileId", project},
          {"fileName", r.file_name},
          {"path", r.path},
          {"width", r.width},
          {"height", r.height},
          {"fps", r.fps},
          {"lengthSeconds", r.length_s},
          {"clipCount", r.clip_count},
          {"audio", r.audio},
          {"scratch", r.scratch ? Json(*r.scratch) : Json(nullptr)},
          {"audioNote", r.audio_note},
          {"captions", r.captions},
          {"captionFile", r.caption_file ? Json(*r.caption_file) : Json(nullptr)},
          {"captionNote", r.caption_note},
          {"encode", r.encode},
          {"encodeNote", r.encode_note},
          {"skipped", std::move(skipped)},
          {"note", note}};
}

}  // namespace zorv::first_party_mcp
