/*
 * Writes a video-only edit list for blocks of the project's Looks canvas and saves it as a text
 * file. The handler settles an ordered list of block ids, from nodeIds or from a Look, then turns
 * each video block into an EdlSource with its trim points and the probed duration and frame rate.
 * edl::build_edl makes the text and the events from those sources. Blocks that are not footage or
 * have no source file are skipped and reported, while ids and files that cannot be found stop the
 * call before anything is written. The block index holds pointers into the loaded graph, so the
 * graph must stay alive and unchanged throughout.
 */
#include "exports/edl_export.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_render/markup.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "edl/edl.hpp"
#include "looks_graph/looks_graph.hpp"
#include "registry/projects.hpp"
#include "tools/output_path.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::string_view kEdlNote =
    "Video only, all cuts, non-drop. Source timecode starts at each file's own first frame and "
    "clips relink by name - Zorv has no reel names or source timecode to claim.";

// An absent, non-string or blank value gives the same empty string, so callers need to test only
// for that.
std::string trimmed_arg(const Json& a, const char* key) {
  const auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// The same rule for canvas data, which is held as ordered_json, a different type from the
// arguments.
std::string trimmed_member(const OJson& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

// A trim point counts only as a JSON number of at least 0.
std::optional<double> trim_point(const OJson& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Written as a negation so that NaN is turned away too. A point of 0 counts, while -1 is treated
  // as if it were absent.
  if (!(v >= 0)) return std::nullopt;
  return v;
}

// A block without a usable kind is called "unknown", which is not "video", so it ends up in the
// skipped list under that name.
std::string node_kind(const OJson& node) {
  const auto it = node.find("kind");
  return it != node.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

// The first entry that matches in any way wins, so an earlier Look matched by name comes before a
// later one matched by id. Ids are compared exactly and names without regard to ASCII case. `key`
// must come in trimmed, as look_key delivers it, and the result points into `graph`.
const OJson* find_look(const OJson& graph, std::string_view key) {
  const auto sel = graph.find("selections");
  if (sel == graph.end() || !sel->is_array()) return nullptr;
  const std::string lower_key = text::to_ascii_lowercase(key);
  for (const OJson& look : *sel) {
    if (!look.is_object()) continue;
    if (trimmed_member(look, "id") == key) return &look;
    if (trimmed_member(look, "direction_id") == key) return &look;
    const auto name = look.find("name");
    if (name != look.end() && name->is_string() &&
        text::to_ascii_lowercase(text::trim(name->get_ref<const std::string&>())) == lower_key)
      return &look;
  }
  return nullptr;
}

AppError no_such_look(const OJson& graph, std::string_view key) {
  std::vector<std::string> names;
  if (const auto sel = graph.find("selections"); sel != graph.end() && sel->is_array()) {
    for (const OJson& look : *sel) {
      // Eight names keep the message short. Entries without a string name are passed over and do
      // not use up a place.
      if (names.size() == 8) break;
      if (!look.is_object()) continue;
      const auto name = look.find("name");
      if (name != look.end() && name->is_string()) names.push_back(name->get<std::string>());
    }
  }
  std::string suffix = " This file has no Looks yet.";
  if (!names.empty()) {
    suffix = " Looks here: ";
    for (std::size_t i = 0; i < names.size(); ++i) suffix += (i ? ", " : "") + names[i];
    suffix += ".";
  }
  return AppError::client(404, "No Look called \"" + std::string(key) + "\" on this canvas." + suffix);
}

// Group keys are accepted as other spellings of a Look key, and the first one that is not blank
// wins.
std::string look_key(const Json& a) {
  for (const char* key : {"lookId", "look_id", "groupId", "group_id"}) {
    std::string v = trimmed_arg(a, key);
    if (!v.empty()) return v;
  }
  return {};
}

// The title only names the sequence and the default file, so a project that cannot be read gets a
// stock title instead of ending the export.
std::string project_title(const std::string& project) {
  try {
    return registry::get_project(project).title;
  } catch (const AppError&) {
    return "Zorv sequence";
  }
}

}  // namespace

video::VideoMeta probe_clip_meta(const fs::path& path, const CancelToken& cancel) {
  return video::probe_meta(fs::path(text::from_utf8_lossy(path.native())), cancel);
}

Json h_export_edl(const Json& args, const CancelToken& cancel) {
  static const Json kEmpty = Json::object();
  const Json& a = args.is_object() ? args : kEmpty;
  const std::string project = resolve_project(a);
  const OJson graph = looks_graph::load(project);

  const OJson* nodes = nullptr;
  if (graph.is_object()) {
    if (const auto it = graph.find("nodes"); it != graph.end() && it->is_array() && !it->empty())
      nodes = &*it;
  }
  // A graph that is not an object, one without a node list and one with an empty list all end in
  // this same 404.
  if (!nodes)
    throw AppError::client(404, "This file has no Looks canvas yet, so there is nothing to cut.");

  // The first block of each id.
  std::unordered_map<std::string, const OJson*> by_id;
  for (const OJson& node : *nodes) {
    if (!node.is_object()) continue;
    const auto id = node.find("id");
    if (id != node.end() && id->is_string()) by_id.try_emplace(id->get<std::string>(), &node);
  }

  std::vector<std::string> sequence;
  // Order and repeats are kept, so a block named twice is cut in twice. Elements that are not
  // strings are dropped.
  if (const auto ids = a.find("nodeIds"); ids != a.end() && ids->is_array()) {
    for (const Json& id : *ids)
      if (id.is_string()) sequence.push_back(id.get<std::string>());
  }
  const std::string key = look_key(a);

  std::string title;
  // Explicit ids take precedence over a Look. A nodeIds list without a single string counts as not
  // given, so the Look key is then used.
  if (!sequence.empty()) {
    title = project_title(project);
  } else if (!key.empty()) {
    const OJson* look = find_look(graph, key);
    if (!look) throw no_such_look(graph, key);
    if (const auto ids = look->find("node_ids"); ids != look->end() && ids->is_array()) {
      // Ids that a Look still lists but the canvas no longer has are left out here. An unknown id
      // passed by the caller stays in the sequence and is reported as missing below.
      for (const OJson& id : *ids)
        if (id.is_string() && by_id.contains(id.get_ref<const std::string&>()))
          sequence.push_back(id.get<std::string>());
    }
    title = trimmed_member(*look, "name");
  } else {
    throw AppError::client(
        400,
        "export_edl needs nodeIds (an ordered list of video blocks) or lookId (a Look \u2014 on "
        "the Looks canvas that is also what a group is).");
  }

  const fs::path images = project_images_dir(project);
  // Problems are collected over the whole sequence rather than thrown at the first one, so a
  // single error names everything that has to be put right.
  std::vector<std::string> missing;
  Json skipped = Json::array();
  std::vector<edl::EdlSource> sources;
  std::map<std::string, video::VideoMeta> measured;  // one probe per distinct clip
  for (const std::string& id : sequence) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      missing.push_back(id + " (no block with that id is on this canvas)");
      continue;
    }
    const OJson& node = *found->second;
    const std::string kind = node_kind(node);
    if (kind != "video") {
      skipped.push_back({{"nodeId", id},
                         {"kind", kind},
                         {"reason", "a \"" + kind +
                                        "\" block is not footage, so it has no in or out point to "
                                        "cut with."}});
      continue;
    }
    // A block whose data is absent or not an object is read as an empty one and so takes the route
    // of a block without a source file.
    static const OJson kNoData = OJson::object();
    const auto data_it = node.find("data");
    const OJson& data = data_it != node.end() && data_it->is_object() ? *data_it : kNoData;
    const std::string asset = trimmed_member(data, "asset");
    if (asset.empty()) {
      skipped.push_back(
          {{"nodeId", id}, {"kind", "video"}, {"reason", "this video block has no source file yet."}});
      continue;
    }
    // This runs before the name is joined to the images folder, so a name with a separator or a
    // double dot is not looked up at all.
    if (asset.find('/') != std::string::npos || asset.find('\\') != std::string::npos ||
        asset.find("..") != std::string::npos) {
      missing.push_back(id + " (\"" + asset + "\" is path-shaped, not an asset name)");
      continue;
    }
    const fs::path file = images / asset;
    // With the error code a failed file query gives false instead of throwing, and the clip is
    // then listed as missing.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      missing.push_back(id + " (\"" + asset + "\" is not in this file's Assets)");
      continue;
    }
    // Two blocks that trim the same clip differently share one measurement, yet each gets its own
    // source entry: a sequence A, B, A probes twice and adds three sources. An exception from the
    // probe leaves the handler before any file is written.
    auto meta = measured.find(asset);
    if (meta == measured.end()) meta = measured.emplace(asset, probe_clip_meta(file, cancel)).first;
    // An unset trim point is passed on as nullopt rather than as 0, so it remains distinct from a
    // point set at the very start.
    sources.push_back({.in_s = trim_point(data, "in_s"),
                       .out_s = trim_point(data, "out_s"),
                       .duration_s = meta->second.duration_s,
                       .fps = meta->second.fps,
                       .node_id = id,
                       .name = asset});
  }

  if (!missing.empty()) {
    std::string items;
    for (std::size_t i = 0; i < missing.size(); ++i) items += (i ? "; " : "") + missing[i];
    throw AppError::client(
        404, "This cut is missing something it names: " + items +
                 ". An EDL with an event missing still opens and still looks complete, so this "
                 "stops rather than quietly shipping a shorter edit than the one that was asked "
                 "for.");
  }

  // The builder reports a refusal as a message, which goes to the caller unchanged as a 400. The
  // output file is written only after this has succeeded.
  auto doc = edl::build_edl(title, sources);
  if (!doc) throw AppError::client(400, std::move(doc.error()));

  // Without an output path from the caller, the file is named after the title and placed under
  // exports/.
  const std::string relative =
      output_relative(a, "exports/" + board_render::board_render_safe_name(title) + ".edl");
  const fs::path written = write_project_output(project, relative, doc->text);

  Json events = Json::array();
  for (const edl::EdlEvent& ev : doc->events) {
    events.push_back({{"event", ev.event},
                      {"nodeId", ev.node_id},
                      {"clipName", ev.clip_name},
                      {"sourceIn", ev.source_in},
                      {"sourceOut", ev.source_out},
                      {"recordIn", ev.record_in},
                      {"recordOut", ev.record_out},
                      {"frames", ev.frames}});
  }
  // `skipped` travels with a successful result, so the caller can see which named blocks are not
  // part of the cut.
  return {{"fileId", project},
          {"path", text::from_utf8_lossy(written.native())},
          {"title", title},
          {"format", "cmx3600"},
          {"bytes", doc->text.size()},
          {"fps", doc->fps},
          {"timebase", doc->timecode_fps},
          {"dropFrame", false},
          {"events", std::move(events)},
          {"skipped", std::move(skipped)},
          {"note", kEdlNote}};
}

}  // namespace zorv::first_party_mcp
