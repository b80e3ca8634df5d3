#pragma once
// The model price list: Orchestrator::fetch_pricing (declared with the Orchestrator) reads
// OpenRouter's public models list into the catalogue's price cards. The list is fetched anew on
// every call; the usage queries keep the last non-empty one in "pricing-cache.json".

#include <string_view>

#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {

inline constexpr std::string_view kCannotFetchPricing = "Cannot fetch pricing";

}  // namespace zorv::orchestrator
