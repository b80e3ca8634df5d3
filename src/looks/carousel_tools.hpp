#pragma once
// The carousel tools of the design server: get_carousel, list_carousels, create_carousel,
// add_carousel_slides and reorder_carousel_slides, and the rule by which every carousel tool names
// one deck. The handlers check and normalise arguments, check asset names, call the carousel store
// and shape the answer (keys sorted); the store takes its own write lock. Handlers run on the
// dispatcher's blocking pool; any thread. Failures throw AppError.

#include <optional>
#include <string>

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

}  // namespace zorv::looks
