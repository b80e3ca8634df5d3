/*
 * Serves the tools that create, fill, edit and list decks and put them on the Board. A handler
 * reads its arguments, calls the carousel store and answers with JSON; apart from the font import,
 * the project is resolved before anything else. Missing arguments and unusable slide entries are
 * refused before the store is asked to write. h_create_board_carousel chains the others' steps: it
 * creates a deck, adds its slides, then calls h_place_carousel_on_board with a JSON object as a
 * client would.
 */
#include "looks/carousel_tools.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/carousel_groups.hpp"
#include "carousel/carousel_fonts.hpp"
#include "carousel/internal_assets.hpp"
#include "carousel/slides.hpp"
#include "carousel/store.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "looks/planner_tools.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::looks {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_f32;
using first_party_mcp::arg_str;

// The notes and reasons below are sent to the caller and name tools and arguments by their public
// names, so renaming a tool means changing them too.
constexpr std::string_view kCreateNote =
    "An empty deck - add slides with add_carousel_slides, render text with render_carousel_slides, then "
    "place_carousel_on_board. Slides append by default; replace=true requires the deck's expected_updated_at. "
    "Deck edits do not touch the Board projection.";

constexpr std::string_view kTextWithoutRender =
    "text slide has no rendered asset - run render_carousel_slides first.";
constexpr std::string_view kImageWithoutAsset = "image slide has no asset assigned.";
// For a slide that does name an asset, but one the Board sync reports as missing; the two reasons
// above are for slides that name none.
constexpr std::string_view kAssetGone = "assigned asset is no longer present in this file.";
constexpr std::string_view kPlacedNote =
    "The carousel's resolved slides are on the Board in swipe order. Repeating this call updates the same projection.";
constexpr std::string_view kUpdatedNote =
    "The carousel's Board projection was updated; unresolved slides are listed in skipped.";

// Builds the error without throwing it, so the `throw` stays visible at each place that ends the
// call.
AppError bad(std::string text) { return AppError::client(400, std::move(text)); }

// The snake-case key, else its camel-case alias, each a trimmed non-blank string.
std::optional<std::string> str_either(const Json& args, std::string_view snake, std::string_view camel) {
  // A blank snake-case value counts as absent: {"carousel_id": " ", "carouselId": "c1"} gives
  // "c1". When both are filled, the snake-case one wins.
  if (auto v = arg_str(args, snake)) return v;
  return arg_str(args, camel);
}

// Turns one entry of `slides` into a NewSlide. `n` is the position counted from 1 and serves only
// the error text. `kind` is the one required key, and its value is passed on without being
// compared with image or text; the other fields stay unset when they are not given.
carousel::NewSlide read_slide(const Json& element, std::size_t n, const std::string& project_id) {
  carousel::NewSlide slide;
  std::optional<std::string> kind = arg_str(element, "kind");
  if (!kind) throw bad(fmt::format("slide {} requires kind (image|text).", n));
  slide.kind = std::move(*kind);
  if (const auto asset = str_either(element, "asset_filename", "assetFilename")) {
    // Keeps the filename planner_asset returns, not the text the caller sent. An error it throws
    // ends the whole call, before any slide is stored.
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

// The comparison is exact, so every kind other than "text" gets the image reason. The returned
// view points at a string literal and stays valid after the slide is gone.
std::string_view unassigned_slide_reason(std::string_view kind) {
  return kind == "text" ? kTextWithoutRender : kImageWithoutAsset;
}

// Gives nullopt instead of throwing, because each handler names its own tool in the error for a
// missing id.
std::optional<std::string> carousel_ref(const Json& args) { return str_either(args, "carousel_id", "carouselId"); }

Json h_get_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("get_carousel requires carousel_id.");
  Json out = Json::object();
  out["carousel"] = carousel::to_value(carousel::get(project_id, *id));
  // The project id is called `fileId` in the answers; it is the resolved one, not the caller's raw
  // argument.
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
  // Asked for by project, so the names are not grouped by deck.
  out["internalAssetFilenames"] = internal;
  return out;
}

Json h_create_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> title = arg_str(args, "title");
  if (!title) throw bad("create_carousel requires title.");
  const std::optional<std::string> aspect = arg_str(args, "aspect");
  // A missing aspect goes on as nullopt, which leaves the default to the store. The view points
  // into the local `aspect`, which must outlive the call.
  const carousel::Carousel deck =
      carousel::create(project_id, *title, aspect ? std::optional<std::string_view>(*aspect) : std::nullopt);
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  out["note"] = kCreateNote;
  return out;
}

// Every entry is read before the store is called, so a bad third slide means that the first two
// are not added either.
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
  // With i + 1, an entry at index 0 that lacks a kind is reported as "slide 1 requires kind
  // (image|text).".
  for (std::size_t i = 0; i < slides_arg->size(); ++i) slides.push_back(read_slide((*slides_arg)[i], i + 1, project_id));
  const auto replace_arg = args.find("replace");
  // Only a JSON true replaces the deck's slides; a missing key, null or the string "true" appends.
  const bool replace = replace_arg != args.end() && replace_arg->is_boolean() && replace_arg->get<bool>();
  // Handed on as it came, present or not; how it bears on `replace` is left to
  // carousel::add_slides.
  const std::optional<std::string> expected = str_either(args, "expected_updated_at", "expectedUpdatedAt");

  const carousel::Carousel deck = carousel::add_slides(project_id, *id, slides, replace, expected);
  Json out = Json::object();
  // Counts the slides of this call, not of the deck: adding 2 slides to a deck of 5 answers 2.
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
  const std::vector<std::string> order = first_party_mcp::arg_str_array(args, "order");
  if (order.empty()) throw bad("reorder_carousel_slides requires a non-empty order array of slide ids.");
  // Here the list is only known not to be empty; matching its ids with the deck's slides is left
  // to the store.
  const carousel::Carousel deck = carousel::reorder(project_id, *id, order);
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  return out;
}

Json h_import_carousel_font(const Json& args) {
  // The path is checked before the project: a call without it is refused for what it lacks.
  const std::optional<std::string> source = arg_str(args, "source_path");
  if (!source) throw bad("source_path required.");
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<carousel_fonts::ProjectFont> fonts = carousel_fonts::import(project_id, *source);
  Json out = Json::object();
  out["fonts"] = Json(carousel_fonts::to_json(fonts));
  return out;
}

// Collects the given fields in a SlideUpdate, where an unset optional stands for no change. Assets
// are looked up and the fields checked first, so the store is called once, with the complete
// update.
Json h_update_carousel_slide(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("update_carousel_slide requires carousel_id.");
  const std::optional<std::string> slide_id = str_either(args, "slide_id", "slideId");
  if (!slide_id) throw bad("update_carousel_slide requires slide_id.");

  carousel::SlideUpdate update;
  // Unlike arg_str, this keeps the text untrimmed and lets an empty one through, so a headline or
  // body can be cleared. A missing key gives nullopt, meaning no change; "", null or a number
  // gives an empty string, which does count as a change.
  const auto text_or_empty = [&](const char* key) -> std::optional<std::string> {
    const auto it = args.find(key);
    if (it == args.end()) return std::nullopt;
    return it->is_string() ? it->get<std::string>() : std::string();
  };
  update.headline = text_or_empty("headline");
  update.body = text_or_empty("body");
  // From here on a blank string reads as not given, unlike in headline and body above.
  update.overlay_font = str_either(args, "overlay_font", "overlayFont");
  update.overlay_size = arg_f32(args, "overlay_size", "overlaySize");
  update.overlay_x = arg_f32(args, "overlay_x", "overlayX");
  update.overlay_y = arg_f32(args, "overlay_y", "overlayY");
  update.overlay_color = str_either(args, "overlay_color", "overlayColor");
  update.overlay_align = str_either(args, "overlay_align", "overlayAlign");
  if (const auto asset = str_either(args, "asset_filename", "assetFilename")) {
    update.asset_filename = planner_asset(project_id, *asset).filename;
  }
  if (const auto source = str_either(args, "source_filename", "sourceFilename")) {
    update.source_filename = planner_asset(project_id, *source).filename;
  }
  update.status = arg_str(args, "status");
  // Each optional is tested for holding a value, not for the value itself, so a size of 0 or an
  // emptied headline counts as a change. A new field of SlideUpdate must be added here too, or a
  // call that sets it alone is refused.
  const bool changes = update.headline || update.body || update.overlay_font || update.overlay_size ||
                       update.overlay_x || update.overlay_y || update.overlay_color || update.overlay_align ||
                       update.asset_filename || update.source_filename || update.status;
  if (!changes) throw bad("update_carousel_slide requires a field to change.");

  const carousel::Carousel deck = carousel::update_slide(project_id, *id, *slide_id, update);
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  return out;
}

// Sorts the slides into those with an asset name, which go to the Board as pairs, and those
// without, which are listed as skipped. The Board sync then reports the names it could not find,
// and these join the same list. The sync runs even when no slide has an asset.
Json h_place_carousel_on_board(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> id = carousel_ref(args);
  if (!id) throw bad("place_carousel_on_board requires carousel_id.");
  const carousel::Carousel deck = carousel::get(project_id, *id);
  // A deck without slides is refused, while one whose slides all lack assets still succeeds and
  // explains itself in `skipped`.
  if (deck.slides.empty()) throw bad("This carousel has no slides - add_carousel_slides first.");

  std::vector<board::CarouselSlide> pairs;
  Json skipped = Json::array();
  // Goes through ordered_slides rather than deck.slides because the order of `pairs` is the swipe
  // order handed to the Board.
  for (const carousel::CarouselSlide* slide : carousel::ordered_slides(deck)) {
    const std::string_view name = slide->asset_filename ? text::trim(*slide->asset_filename) : std::string_view();
    // A name made only of blanks trims to nothing and is treated like no asset at all.
    if (!name.empty()) {
      pairs.push_back(board::CarouselSlide{slide->id, std::string(name)});
      continue;
    }
    skipped.push_back({{"order", slide->order},
                       {"reason", unassigned_slide_reason(slide->kind)},
                       {"slideId", slide->id}});
  }
  const std::string_view title = text::trim(deck.title);
  const board::CarouselPlacement placement =
      board::sync_carousel_assets_grouped(project_id, deck.id, title.empty() ? std::string_view("Carousel") : title, pairs);
  // The sync names a missing slide by its id alone, so the deck is searched for its order number.
  // These entries follow the unassigned ones, so `skipped` is not sorted: a slide of order 1 whose
  // asset is gone comes after an unassigned slide of order 2.
  for (const std::string& missing : placement.missing) {
    for (const carousel::CarouselSlide& slide : deck.slides) {
      if (slide.id != missing) continue;
      skipped.push_back({{"order", slide.order}, {"reason", kAssetGone}, {"slideId", slide.id}});
      break;
    }
  }
  Json items = Json::array();
  for (const board::BoardItem& item : placement.placed) {
    // An item without a source gets a null, so `src` is there on every item.
    items.push_back({{"id", item.id}, {"src", item.src ? Json(*item.src) : Json(nullptr)}});
  }
  Json out = Json::object();
  out["carouselId"] = *id;
  out["fileId"] = project_id;
  out["items"] = std::move(items);
  // Must be chosen before `skipped` is moved into the answer below; a moved-from list would no
  // longer tell whether anything was skipped.
  out["note"] = skipped.empty() ? kPlacedNote : kUpdatedNote;
  out["placed"] = placement.placed.size();
  out["skipped"] = std::move(skipped);
  return out;
}

// The asset names are resolved before the deck is created, so a name that planner_asset refuses
// leaves no empty deck behind.
Json h_create_board_carousel(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::optional<std::string> title = arg_str(args, "title");
  if (!title) throw bad("create_board_carousel requires title.");
  std::vector<std::string> names = first_party_mcp::arg_str_array(args, "asset_filenames");
  // The camel-case list is read only when the snake-case one gives nothing; the two are not
  // merged.
  if (names.empty()) names = first_party_mcp::arg_str_array(args, "assetFilenames");
  if (names.empty()) throw bad("create_board_carousel requires a non-empty asset_filenames array.");
  std::vector<carousel::NewSlide> slides;
  slides.reserve(names.size());
  for (const std::string& name : names) {
    carousel::NewSlide slide;
    slide.kind = "image";
    slide.asset_filename = planner_asset(project_id, name).filename;
    // Asset and source start out as the same picture, which is how image_copy_unrendered
    // recognises a slide whose copy is not burned in yet.
    slide.source_filename = slide.asset_filename;
    slides.push_back(std::move(slide));
  }
  const std::optional<std::string> aspect = arg_str(args, "aspect");
  const carousel::Carousel made =
      carousel::create(project_id, *title, aspect ? std::optional<std::string_view>(*aspect) : std::nullopt);
  // The deck was made a moment ago, so the slides are appended with no expected update time. The
  // answer uses this result, since `made` was returned before the slides were added.
  const carousel::Carousel deck = carousel::add_slides(project_id, made.id, slides, false, std::nullopt);

  Json placed = 0;
  Json skipped = Json::array();
  const auto place = args.find("place");
  // Placing is the default and only a JSON false turns it off; the answer then keeps `placed` at 0
  // and `skipped` empty.
  if (place == args.end() || !place->is_boolean() || place->get<bool>()) {
    // Goes through the handler's JSON interface, so the project is resolved again from `fileId`,
    // and the keys used here must match those it reads.
    const Json placement = h_place_carousel_on_board({{"fileId", project_id}, {"carousel_id", deck.id}});
    // The handler writes `placed` from a size, which nlohmann stores as an unsigned number, so
    // this test passes. Changing that type there would leave the 0 set above.
    if (const auto it = placement.find("placed"); it != placement.end() && it->is_number_unsigned()) placed = *it;
    if (const auto it = placement.find("skipped"); it != placement.end()) skipped = *it;
  }
  Json out = Json::object();
  out["carousel"] = carousel::to_value(deck);
  out["carouselId"] = deck.id;
  out["fileId"] = project_id;
  out["placed"] = std::move(placed);
  out["skipped"] = std::move(skipped);
  return out;
}

}  // namespace zorv::looks
