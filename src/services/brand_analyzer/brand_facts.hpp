#pragma once
// zorv::brand_analyzer brand facts: the fixed table of the brand identity JSON's member paths and
// the profile fact key each one gives (BrandAnalyzer::brand_to_profile_facts_all, declared with
// the analyzer in brand_records.hpp), and the importance weight of a brand memory kind.
// Pure: any thread, no lock, no failure.

#include <string_view>

namespace zorv::brand_analyzer {

// The weight of a memory kind's vector entry: its entry in the fixed table of 52 kinds, matched
// byte for byte (no case folding, no trimming); 0.3 for every other kind.
float importance_for(std::string_view kind);

}  // namespace zorv::brand_analyzer
