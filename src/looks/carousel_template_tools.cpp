/*
 * Answers two template tools by reading loosely typed JSON arguments, calling the
 * carousel_templates functions and shaping what they return as JSON. Those calls hand failures
 * back as values, and the handlers rethrow the error found inside. Rendering turns a page entry
 * into a Selection, gathers its frames in order, and only afterwards looks up the image slots and
 * encodes the bitmaps, so a failed render does no encoding.
 */
#include "looks/carousel_template_tools.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "carousel_templates/image_slots.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/selection.hpp"
#include "carousel_templates/thumbnails.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

// Only a JSON true counts: a missing key, the string "true" and the number 1 all give false. The
// type test has to come first because get<bool>() throws on a value that is not a boolean.
bool asks(const nlohmann::json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Pages and frames have separate limits because rendering answers a list of frames for each page.
// The refusal messages spell out 30 as text, so a changed constant needs its message changed too.
constexpr std::size_t kMaxPages = 30;
constexpr std::size_t kMaxFrames = 30;
// The edit fields a page object hands to its Selection; `slice_index` is not read: every page is
// rendered whole.
constexpr const char* kEditFields[] = {"replacements", "image_replacements", "layer_edits",
                                       "block_edits",  "added_layers",       "groups",
                                       "layer_copies", "image_crops"};

// Builds a fresh object from known keys, so any other key in the entry never reaches the Selection
// reader.
carousel_templates::Selection page_selection(const nlohmann::json& entry,
                                             const std::string& default_pack) {
  const std::optional<std::string> page_id = first_party_mcp::arg_str(entry, "page_id");
  if (!page_id) throw carousel_templates::invalid("page_id required.");
  nlohmann::json fields = nlohmann::json::object();
  fields["pack_id"] = first_party_mcp::arg_str(entry, "pack_id").value_or(default_pack);
  fields["page_id"] = *page_id;
  for (const char* key : kEditFields) {
    // An absent key stays absent instead of becoming null, which the reader would refuse as a
    // wrong type.
    if (const auto it = entry.find(key); it != entry.end()) fields[key] = *it;
  }
  return json::from_value_or_throw<carousel_templates::Selection>(fields);
}

// Base64 writes 4 characters for each 3 bytes, so a 300,000-byte image becomes 400,000 characters
// after the prefix.
std::string data_url(std::string_view png) {
  return "data:image/png;base64," + hash::base64_encode(png);
}

}  // namespace

nlohmann::json h_get_carousel_template(const nlohmann::json& args) {
  const std::optional<std::string> pack_id = first_party_mcp::arg_str(args, "pack_id");
  if (!pack_id) throw carousel_templates::invalid("pack_id required.");
  const std::optional<std::string> page_id = first_party_mcp::arg_str(args, "page_id");
  if (!page_id) {
    auto manifest = carousel_templates::get(*pack_id);
    if (!manifest) throw manifest.error();
    return carousel_templates::manifest_value(*manifest);
  }
  if (asks(args, "thumbnail")) {
    auto thumb = carousel_templates::thumbnail(*pack_id, *page_id);
    if (!thumb) throw thumb.error();
    return std::move(*thumb);
  }
  if (asks(args, "editable")) throw AppError::config("the template editor document is not available yet");
  auto slots = carousel_templates::image_slots(*pack_id, *page_id);
  if (!slots) throw slots.error();
  return nlohmann::json{{"image_slots", carousel_templates::to_json(*slots)}};
}

nlohmann::json h_render_carousel_template(const nlohmann::json& args) {
  const std::string project = first_party_mcp::resolve_project(args);
  const std::string default_pack = first_party_mcp::arg_str(args, "pack_id").value_or("");
  const auto pages = args.find("pages");
  if (pages == args.end() || !pages->is_array() || pages->empty() || pages->size() > kMaxPages) {
    throw carousel_templates::invalid("Choose between 1 and 30 template pages.");
  }
  const auto preview_arg = args.find("preview");
  const bool preview =
      preview_arg == args.end() || !preview_arg->is_boolean() || preview_arg->get<bool>();
  if (preview && pages->size() != 1) {
    throw carousel_templates::invalid("Preview accepts one source page at a time.");
  }
  // Both ways through this block throw, so the code after it runs only for a preview, with exactly
  // one entry in pages.
  if (!preview) {
    if (!first_party_mcp::arg_str(args, "title")) {
      throw carousel_templates::invalid("Export requires a carousel title.");
    }
    throw AppError::config("the template export is not available yet");
  }

  static const nlohmann::json kNoKeys = nlohmann::json::object();
  std::vector<carousel_templates::Selection> selections;
  std::vector<carousel_templates::Frame> frames;
  for (const nlohmann::json& entry : *pages) {
    // An entry that is not an object is swapped for the empty one, so it fails on its missing
    // page_id.
    selections.push_back(page_selection(entry.is_object() ? entry : kNoKeys, default_pack));
    auto rendered = carousel_templates::render_scaled(selections.back(), project, 1.0F / 3.0F);
    if (!rendered) throw rendered.error();
    for (carousel_templates::Frame& f : *rendered) frames.push_back(std::move(f));
    if (frames.size() > kMaxFrames) {
      throw carousel_templates::invalid("A carousel can export at most 30 slides at once.");
    }
  }

  // The size test above guarantees a first selection, and the slots are looked up for that page
  // alone.
  const carousel_templates::Selection& shown = selections.front();
  auto slots = carousel_templates::image_slots(shown.pack_id, shown.page_id);
  if (!slots) throw slots.error();
  nlohmann::json listed = nlohmann::json::array();
  for (const carousel_templates::Frame& f : frames) {
    listed.push_back({{"height", f.height}, {"src", data_url(f.png)}, {"width", f.width}});
  }
  return nlohmann::json{{"frames", std::move(listed)},
                        {"image_slots", carousel_templates::to_json(*slots)}};
}

}  // namespace zorv::looks
