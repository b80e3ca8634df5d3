#pragma once
// zorv::brand_analyzer progress: where the "brand-progress" events of an analysis go
// (BrandEmitter: the application's windows in the product, a recorder in tests). The event
// itself is sent by BrandAnalyzer::emit_progress (brand_records.hpp), which opens an account
// write for the analysis's generation around each one, so every phase change is also an
// account check.

#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::shell {
class AppHandle;
}

namespace zorv::brand_analyzer {

inline constexpr std::string_view kBrandProgressEvent = "brand-progress";

// Sends one event (name, payload). May be called from any thread; what it throws is ignored by
// emit_progress.
using BrandEmitter = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// An emitter that sends to every window and channel client of `app` (AppHandle::emit); a handle
// whose application has gone sends nothing.
BrandEmitter emitter_of(shell::AppHandle app);

}  // namespace zorv::brand_analyzer
