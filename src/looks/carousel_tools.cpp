/*
 * Serves the deck tools by turning JSON arguments into carousel store calls and the resulting
 * decks back into JSON. Each handler resolves the project first, so a project failure is reported
 * before a missing argument, then checks its own arguments before it calls the store. Text goes
 * through arg_str or str_either, which treat blank values as missing, and refusals raised here are
 * built by bad. The handlers keep no state between calls.
 */
#include "looks/carousel_tools.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "carousel/internal_assets.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "looks/planner_tools.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_f32;
using first_party_mcp::arg_str;

// Goes out with every new deck as guidance to the caller, so its tool names and the rule about
// replace need to stay in step with the tools.
constexpr std::string_view kCreateNote =
    "An empty deck - add slides with add_carousel_slides, render text with render_carousel_slides, then "
    "place_carousel_on_board. Slides append by default; replace=true requires the deck's expected_updated_at. "
    "Deck edits do not touch the Board projection.";

AppError bad(std::string text) { return AppError::client(400, std::move(text)); }

// The snake-case key, else its camel-case alias, each a trimmed non-blank string.
std::optional<std::string> str_either(const Json& args, std::string_view snake, std::string_view camel) {
  // A blank snake-case value does not block the alias: a carousel_id of " " with a carouselId of
  // "c7" gives "c7".
  if (auto v = arg_str(args, snake)) return v;
  return arg_str(args, camel);
}

// Reads one element into a slide; n counts from 1 and serves only the error text. A kind must be
// present, but its value is not compared with image or text here.
carousel::NewSlide read_slide(const Json& element, std::size_t n, const std::string& project_id) {
  carousel::NewSlide slide;
  std::optional<std::string> kind = arg_str(element, "kind");
  if (!kind) throw bad(fmt::format("slide {} requires kind (image|text).", n));
  slide.kind = std::move(*kind);
  // The slide takes the filename planner_asset answers with instead of the caller's own text.
  // source_filename further down gets no such lookup and is passed on as read.
  if (const auto asset = str_either(element, "asset_filename", "assetFilename")) {
    slide.asset_filename = planner_asset(project_id, *asset).filename;
  }
  slide.headline = arg_str(element, "headline");
  slide.body = arg_str(element, "body");
  slide.status = arg_str(element, "status");
  slide.overlay_font = str_either(element, "overlay_font", "overlayFont");
  slide.overlay_color = str_either(element, "overlay_color", "overlayColor");
  slide.overlay_align = str_either(element, "overlay_align", "overlayAlign");
  slide.source_filename = str_either(element, "source_filename", "sourceFilename");
  slide.overlay_size = arg_f32(element, "overlay_size", "overlaySize");
  slide.overlay_x = arg_f32(element, "overlay_x", "overlayX");
  slide.overlay_y = arg_f32(element, "overlay_y", "overlayY");
  return slide;
}

}  // namespace

std::optional<std::string> carousel_ref(const Json& args) { return str_either(args, "carousel_id", "carouselId"); }

Json h_get_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("get_carousel requires carousel_id.");
  Json out = Json::object();
  out["carousel"] = carousel::to_value(carousel::get(project_id, *id));
  out["fileId"] = project_id;
  return out;
}

Json h_list_carousels(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<carousel::Carousel> decks = carousel::list(project_id);
  const std::vector<std::string> internal = carousel::internal_asset_filenames(project_id);
  Json out = Json::object();
  out["carousels"] = carousel::to_value(decks);
  out["count"] = decks.size();
  out["fileId"] = project_id;
  out["internalAssetFilenames"] = internal;
  return out;
}

Json h_create_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> title = arg_str(args, "title");
  if (!title) throw bad("create_carousel requires title.");
  // Stays alive until the handler returns, because the string_view given to the store points into
  // it. A missing aspect reaches the store as nothing; no default is chosen here.
  const std::optional<std::string> aspect = arg_str(args, "aspect");
  const carousel::Carousel deck =
      carousel::create(project_id, *title, aspect ? std::optional<std::string_view>(*aspect) : std::nullopt);
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  out["note"] = kCreateNote;
  return out;
}

Json h_add_carousel_slides(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("add_carousel_slides requires carousel_id.");
  const auto slides_arg = args.find("slides");
  if (slides_arg == args.end() || !slides_arg->is_array() || slides_arg->empty()) {
    throw bad("add_carousel_slides requires a non-empty slides array.");
  }
  std::vector<carousel::NewSlide> slides;
  slides.reserve(slides_arg->size());
  // Positions in messages start at 1: if the third element (i = 2) has no kind, the refusal names
  // slide 3.
  for (std::size_t i = 0; i < slides_arg->size(); ++i) slides.push_back(read_slide((*slides_arg)[i], i + 1, project_id));
  const auto replace_arg = args.find("replace");
  // Replacing needs an explicit JSON true; the string "true" falls back to appending.
  const bool replace = replace_arg != args.end() && replace_arg->is_boolean() && replace_arg->get<bool>();
  // Passed on for appends as well as replacements; whether it is required or matches is left to
  // the store.
  const std::optional<std::string> expected = str_either(args, "expected_updated_at", "expectedUpdatedAt");

  const carousel::Carousel deck = carousel::add_slides(project_id, *id, slides, replace, expected);
  Json out = Json::object();
  // Counts the slides sent, not the deck's size: two slides appended to a deck of five give added
  // = 2.
  out["added"] = slides_arg->size();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = *id;
  out["fileId"] = project_id;
  out["replaced"] = replace;
  return out;
}

Json h_reorder_carousel_slides(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("reorder_carousel_slides requires carousel_id.");
  // Elements that are not strings drop out, so [1, 2] becomes an empty list and is refused below.
  // Whether the ids match the deck's slides is not checked here.
  const std::vector<std::string> order = first_party_mcp::arg_str_array(args, "order");
  if (order.empty()) throw bad("reorder_carousel_slides requires a non-empty order array of slide ids.");
  const carousel::Carousel deck = carousel::reorder(project_id, *id, order);
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  return out;
}

}  // namespace zorv::looks
