#pragma once
// The improver's two documents as built into the executable (cmake/embed_texts.cmake): the
// snapshot of its artifacts (data/improver_snapshot.json) and the model-improver map
// (data/model_improver_map.json).

#include <string_view>

namespace zorv::prompt_improver::embedded {
extern const std::string_view kImproverSnapshot;
extern const std::string_view kModelImproverMap;
}  // namespace zorv::prompt_improver::embedded
