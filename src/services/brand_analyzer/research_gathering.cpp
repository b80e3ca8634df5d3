// PLACEHOLDER (replaced by the research gathering work before it lands).
#include "brand_analyzer/research_gathering.hpp"

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"

namespace zorv::brand_analyzer {

std::string BrandAnalyzer::fetch_website_content(std::string_view, const BrandInput&,
                                                 std::span<const web::Page>,
                                                 std::span<const std::string>, std::uint64_t,
                                                 const CancelToken&,
                                                 const web::AddressPolicy&) const {
  return {};
}

std::vector<std::string> enrich_profile(const BrandInput&, const research::ResearchContext&,
                                        const CancelToken&) {
  return {};
}

void persist_handles_and_enqueue_fastmoss(std::string_view, const BrandInput&,
                                          const research::ResearchContext&) {}

}  // namespace zorv::brand_analyzer
