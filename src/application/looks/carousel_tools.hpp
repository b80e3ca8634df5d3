#pragma once
// The carousel tools of the design server: get_carousel, list_carousels, create_carousel,
// add_carousel_slides, reorder_carousel_slides and update_carousel_slide, and the rule by which every carousel tool names
// one deck. The handlers check and normalise arguments, check asset names, call the carousel store
// and shape the answer (keys sorted); the store takes its own write lock. Handlers run on the
// dispatcher's blocking pool; any thread. Failures throw AppError.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// The trimmed `carousel_id` when it is a non-blank string, else the trimmed `carouselId` under the
// same rule, else nothing (a number is never a reference).
std::optional<std::string> carousel_ref(const nlohmann::json& args);

// {carousel, fileId}; Client 400 "get_carousel requires carousel_id." without a reference.
nlohmann::json h_get_carousel(const nlohmann::json& args);
// {carousels (every deck in full), count, fileId, internalAssetFilenames}.
nlohmann::json h_list_carousels(const nlohmann::json& args);
// {carousel, carouselId, fileId, note}; Client 400 "create_carousel requires title." for a missing,
// non-text or blank title.
nlohmann::json h_create_carousel(const nlohmann::json& args);
// {added, carousel, carouselId, fileId, replaced}: every slide read and its asset looked up before
// the store is called, so a refused call stores nothing.
nlohmann::json h_add_carousel_slides(const nlohmann::json& args);
// {carousel, carouselId, fileId}: the string elements of `order`, unchanged, handed to the store.
nlohmann::json h_reorder_carousel_slides(const nlohmann::json& args);

// import_carousel_font: {fonts}, the faces of the imported file. Client 400 "source_path required."
// for a missing, non-text or blank source_path, before the project is resolved.
nlohmann::json h_import_carousel_font(const nlohmann::json& args);

// update_carousel_slide: {carousel, carouselId, fileId}. A present `headline` or `body` sets its
// text (a non-string sets an empty one); the other fields count when they give a value; asset and
// source names are looked up (asset first) before the store is called. Client 400 "update_carousel_
// slide requires a field to change." when nothing counts.
nlohmann::json h_update_carousel_slide(const nlohmann::json& args);

// Why a slide without an image is left out of the board and of exports: the render text for the
// kind "text", the no-asset text for any other kind.
std::string_view unassigned_slide_reason(std::string_view kind);

// place_carousel_on_board: the deck's slides with an image, in swipe order, as one board group
// titled by the deck (or "Carousel"); {carouselId, fileId, items, note, placed, skipped}, the
// skipped rows first for slides without an image, then for images the board step did not find.
nlohmann::json h_place_carousel_on_board(const nlohmann::json& args);
// create_board_carousel: a photo deck from project assets (every name looked up before anything
// is written), placed on the board unless `place` is the boolean false; {carousel, carouselId,
// fileId, placed, skipped}.
nlohmann::json h_create_board_carousel(const nlohmann::json& args);

}  // namespace zorv::looks
