#pragma once
// export_captions: the captions of a project's planned posts for a range of days as one Markdown
// sheet in the project's exports folder. Each post is a heading, a record line (an HTML comment
// holding the post's id, day, time, platform, status and picture as JSON) and its caption, so an
// edited copy maps back to its posts. Changes no post. Runs on the dispatcher's blocking pool;
// any thread; no state and no lock of its own.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "planner/planner.hpp"

namespace zorv::first_party_mcp {

// The sheet's text for these posts (already filtered, in sheet order) and bounds (empty for no
// bound): title line, count line, one block per post, ending in one line break.
std::string captions_sheet(const std::vector<planner::PlannedPost>& posts, const std::string& from,
                           const std::string& to);

// `from` and `to` (trimmed, blank for no bound) checked as calendar dates, from before to; the
// project's posts of its organisation's planner within the bounds, in planner order (an
// unreadable planner or no organisation: no posts); the sheet written to
// "exports/captions-<from|start>_<to|end>.md" ("exports/captions-all.md" without bounds) with
// write_project_output. Answers {count, document, empty, fileId, note, path}. Throws AppError:
// Client 400 for bad bounds, resolve_project's and get_project's errors, the write's Io.
nlohmann::json h_export_captions(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
