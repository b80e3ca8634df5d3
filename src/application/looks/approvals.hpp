#pragma once
// The approval queue tool of the design server, pending_approvals: the planned posts of every
// project linked to one client or one talent that are not yet approved, published, posted or
// failed, each with its slot, what it waits on and whether it is missed or at risk before a
// cutoff, sorted by slot, with counts, a one-sentence headline and the limits of what the data
// can say. Local wall-clock texts throughout (timefmt::local_minute_text of zorv::clock(), TZ
// decides). Reads the registry once and each linked project's planner once; writes nothing.
// Any thread; no state and no lock of its own. Failures throw AppError.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// The display label of a stored platform text (exact match; any other text is its own label).
std::string platform_label(std::string_view platform);

// Words split at any white space and joined by single blanks; over 140 characters, the first
// 139 and "…".
std::string caption_excerpt(std::string_view caption);

// pending_approvals: {counts, cutoff, empty, headline, limits, now, posts, projects, scope}.
nlohmann::json h_pending_approvals(const nlohmann::json& args);

}  // namespace zorv::looks
