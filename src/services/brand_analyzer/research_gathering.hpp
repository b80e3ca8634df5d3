#pragma once
// zorv::brand_analyzer research gathering: the social notes of a brand analysis, one per public
// profile lookup the social-data gateway answered (enrich_profile). The research summary from
// the brand's pages is BrandAnalyzer::fetch_website_content (brand_records.hpp), defined with it
// in research_gathering.cpp.
//
// Blocks its thread for the gateway's runs, one after another, holding no lock and no account
// write across a run; never fails.

#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::brand_analyzer {

struct BrandInput;

// The gateway's provider id of the brand-data lookup of a website (endpoint "/brand/retrieve",
// body {"url", "domain"}). A fixed id: no setting names another one.
inline constexpr std::string_view kBrandDataProvider = "brand-data.dev";

// The social notes: "<platform> @<field as given>: <compact JSON result>" for each of the six
// lookups (Instagram, X, YouTube, LinkedIn, Facebook, website) whose field is set and whose run
// answered, in that order, through `research_context`. Each lookup is one gateway run
// (research::monid::call_tool_with_research, tool "run", waited for) of the cleaned handle: the
// field trimmed and stripped of every leading "@"; a field that is absent or leaves nothing is
// not looked up. Failed lookups are left out silently, an account that is no longer the
// context's included (nothing is sent). Throws Cancelled when `cancel` ends it.
std::vector<std::string> enrich_profile(const BrandInput& input,
                                        const research::ResearchContext& research_context,
                                        const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::brand_analyzer
