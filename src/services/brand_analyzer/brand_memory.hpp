#pragma once
// zorv::brand_analyzer brand memory: the fixed table of the brand identity JSON's paths and the
// memory kind each one gives, walked by BrandAnalyzer::brand_to_memory_items_all (declared with
// the analyzer in brand_records.hpp). Items are made whole here and cut by whoever writes them.
// Any thread, no lock, no failure.

#include "brand_analyzer/brand_records.hpp"  // IWYU pragma: export
