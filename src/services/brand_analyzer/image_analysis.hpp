#pragma once
// zorv::brand_analyzer image analysis: the texts and bounds of the one request that describes a
// brand's reference images (BrandAnalyzer::analyze_images, brand_records.hpp). Images are read
// only through workspace::read_image_base64, which admits files under the application's image
// roots alone: a path from the front end cannot send another file of the machine to the model.

#include <cstddef>
#include <string_view>

namespace zorv::brand_analyzer {

inline constexpr std::size_t kMaxAnalysedImages = 10;
inline constexpr float kImageAnalysisTemperature = 0.4F;
inline constexpr std::string_view kImageAnalysisSystem =
    "You are a visual brand analyst. Analyze these brand images.";
inline constexpr std::string_view kImageAnalysisInstruction =
    "Analyze these brand images. Extract: lighting, color palette, composition, camera feel, "
    "mood, style keywords, and recurring patterns across the images. Return structured findings.";

}  // namespace zorv::brand_analyzer
