#pragma once
// read_analytics (zorv-media): one client's or one talent's published-post performance over the
// last 30, 60 or 90 days or all time, counted by the shared analytics rules (analytics.hpp):
// totals, the movement against the previous window, the best posts with why they ranked,
// channels with their formats, the best weekday and hour slots in the machine's local time zone
// (as the C library reads TZ), the audience, how current the numbers are, and what is missing.
// Reads the registry, the entity's projects' planner files, its profile and brand input; changes
// nothing. Runs on the dispatcher's blocking pool; any thread; no lock of its own.

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// Throws AppError: Client 400 for two entities, none, or a window other than "30", "60", "90" and
// "all"; Client 404 "No <kind> \"<id>\" in this workspace."; the registry's and the planner's
// errors unchanged.
nlohmann::json h_read_analytics(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
