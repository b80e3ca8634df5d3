/*
 * Serves two fixed lists of advice as JSON arrays. The text tables are constants shared through
 * the header, and one template copies either of them into a fresh array on each call. The guide
 * first matches the requested topic against the known names and refuses others, while the
 * guidelines take no arguments and so need their own adapter for the handler table. No state
 * changes, so calls do not affect one another.
 */
#include "canvas_tools/guides.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "canvas_tools/internal/args.hpp"

namespace zorv::canvas_tools {

// Adjacent literals join into one step, and only a comma ends it. A lost comma merges two steps
// and leaves an empty ninth entry without a compile error, because missing initialisers are
// allowed. A new step needs the size raised here and in the header.
const std::array<std::string_view, 9> kGuideSteps = {
    "An Zorv file is a project; its canvas is the project board - a single flat plane of items.",
    "Start with get_basic_info (fileId) or open_file to set the session default, then discover "
    "nodes with get_children / find_nodes / batch_get.",
    "Address items by their id. Coordinates: x/y within \u00b150000; w/h within 10\u201310000 - items "
    "failing these bounds are rejected on save.",
    "Groups link items by group_id and move/select as one. Frames capture fully contained items by "
    "position without assigning group membership. z is the stacking order.",
    "status overlays review state: approved | denied | review | maybe (absent = unmarked).",
    "Prefer batch operations (batch_get, move/rename/delete_nodes, update_styles) over one call per "
    "node.",
    "Write with the mutating tools, then verify: snapshot_layout (geometry problems), get_screenshot "
    "(SEE the result - composition, collisions, empty areas; the image reaches vision-capable models "
    "as an image block), list_comment_threads (open review threads), get_tree_summary (version "
    "bump).",
    "For computed reads or many small edits, one zorv-media execute call (sandboxed JS with the "
    "zorv.* read API and validated ops) beats a long tool chain.",
    "Looks is the page that generates images, video, and workflows. Use zorv-media generate (hosted "
    "`zorv:<catalog-id>` models, or omit model). AI tool arguments cannot authorize ComfyUI, Comfy "
    "Cloud, Higgsfield, or another external provider; run those from the trusted Looks UI. "
    "create_look / render_look also drive Looks.",
};

// Several rules, such as the coordinate and size ranges, also stand in kGuideSteps, so a change to
// one has to be made in both.
const std::array<std::string_view, 8> kGuidelines = {
    "An Zorv file is a project; its canvas is the project board - a single flat plane of items.",
    "Address items by their id (get_children / find_nodes / batch_get to discover ids).",
    "Coordinates: x/y within \u00b150000; w/h within 10\u201310000. Items failing these bounds are "
    "rejected on save.",
    "Groups link items by group_id and move/select as one. Frames capture fully contained items by "
    "position without assigning group membership.",
    "z is the stacking order - higher draws on top.",
    "status overlays review state: approved | denied | review | maybe (absent = unmarked).",
    "Photos reference an asset filename in src; notes carry their content in text.",
    "Prefer batch operations (batch_get, and the zorv-design move/rename/delete tools) over one call "
    "per node.",
};

// The order matters: the first name is both the default topic and the one reported back. The error
// text lists the names in this order.
const std::array<std::string_view, 3> kGuideTopics = {"zorv-mcp-instructions", "instructions", "guide"};

namespace {

using Json = nlohmann::json;

constexpr std::string_view kGuideNote =
    "Static operational guide - the only topics this build ships. The full tool surface is in the "
    "server's tool browser.";

// The size is deduced, so the nine steps and the eight guidelines go through the same code.
template <std::size_t N>
Json text_array(const std::array<std::string_view, N>& texts) {
  Json out = Json::array();
  for (std::string_view t : texts) out.push_back(t);
  return out;
}

// The shared entry adapter takes only handlers with an arguments parameter, which h_get_guidelines
// lacks.
std::expected<Json, AppError> guidelines_entry(const first_party_mcp::HandlerInput&) {
  return h_get_guidelines();
}

}  // namespace

Json h_get_guide(const Json& args) {
  // text_arg trims and treats blank or non-text values as absent. So " guide " is accepted, ""
  // gives the default topic, and "Guide" ends in the 404 below.
  const std::string topic = internal::text_arg(args, "topic").value_or(std::string(kGuideTopics[0]));
  if (std::ranges::find(kGuideTopics, topic) == kGuideTopics.end()) {
    throw AppError::client(404, fmt::format("Unknown guide topic \"{}\". Available topics: {}.", topic,
                                            fmt::join(kGuideTopics, ", ")));
  }
  Json out = Json::object();
  out["note"] = kGuideNote;
  out["steps"] = text_array(kGuideSteps);
  // Asking for "guide" therefore still answers "zorv-mcp-instructions".
  out["topic"] = kGuideTopics[0];
  return out;
}

Json h_get_guidelines() {
  Json out = Json::object();
  out["guidelines"] = text_array(kGuidelines);
  return out;
}

void add_guide_handlers(first_party_mcp::HandlerFamilyTable& table) {
  table["h_get_guide"] = &internal::entry<&h_get_guide>;
  table["h_get_guidelines"] = &guidelines_entry;
}

}  // namespace zorv::canvas_tools
