#pragma once
// export_analytics (zorv-media): one client's or one talent's published-post performance over the
// last 30, 60 or 90 days or all time as a CSV file of 22 columns in the entity's own folder
// (clients/<id>/exports/analytics-<slug>-<window>-<date>.csv), counted by the shared analytics
// rules (analytics.hpp). Every row repeats the entity, the window and the export instant. Reads
// the registry, the entity's projects' planner files and, for an empty export, its profile and
// brand input; writes the one file (atomically). Runs on the dispatcher's blocking pool; any
// thread; no lock of its own.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

// Throws AppError: Client 400 for two entities, none, or a window other than "30", "60", "90" and
// "all"; Client 404 "No <kind> \"<id>\" in this workspace."; the registry's, the planner's and the
// entity folder's errors unchanged; Io when the exports folder or the file cannot be written.
// Nothing is written when it throws before the write.
nlohmann::json h_export_analytics(const nlohmann::json& args);

// A text field of the sheet made inert for a spreadsheet: a text beginning with "=", "+", "-",
// "@", a tab or a carriage return gets a leading "'" (a spreadsheet would run it as a formula);
// any other text is returned unchanged. Quoting is analytics_csv_field's, after this.
std::string analytics_sheet_text(std::string_view text);

// The file-name slug of an entity's name: lower-cased, every character that is not an ASCII
// letter or digit a "-", empty pieces dropped; `kind` when nothing is left.
std::string analytics_name_slug(std::string_view name, std::string_view kind);

}  // namespace zorv::first_party_mcp
