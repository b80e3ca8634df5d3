// PLACEHOLDER (replaced by the analysis pipeline work before it lands).
#include "brand_analyzer/brand_records.hpp"

namespace zorv::brand_analyzer {

std::expected<BrandAnalysisResult, AppError> BrandAnalyzer::analyze_and_build_profile(
    const BrandEmitter&, const shell::AppHandle&, std::string_view, std::string_view, BrandInput,
    std::optional<std::vector<std::string>>, std::uint64_t, const research::ResearchContext&,
    const CancelToken&, const web::AddressPolicy&) const {
  return std::unexpected(AppError::config("brand analysis is not built yet"));
}

}  // namespace zorv::brand_analyzer
