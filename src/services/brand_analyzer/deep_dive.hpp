#pragma once
// zorv::brand_analyzer deep dive: what the six deep-dive passes of a brand analysis give
// (BrandAnalyzer::deep_dive_research, brand_records.hpp; the passes' table is kDeepDivePasses of
// account_waits.hpp).

#include <vector>

#include "types/memory_item.hpp"

namespace zorv::brand_analyzer {

inline constexpr float kDeepDiveTemperature = 0.5F;

struct DeepDiveResult {
  // In pass order: one per parsed pair with a non-blank text; the pair's kind, its untrimmed
  // text, a fresh ids::short_id(), the client id, no project, source "brand_analysis" and one
  // `created_at` (the start of the passes) for all.
  std::vector<types::MemoryItem> observations;
  bool complete = false;  // every pass answered and met its threshold
};

}  // namespace zorv::brand_analyzer
