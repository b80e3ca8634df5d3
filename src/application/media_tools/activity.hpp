#pragma once
// The agent activity tools of zorv-design (record_agent_read, record_agent_write): per project,
// how often the agent read and wrote the design and when it last did, kept in the project
// folder's agent-activity.json.
//
// One process-wide lock covers each read, change and write, so concurrent calls never lose a
// count, and the file is replaced atomically, so a reader or a crash never meets a torn one.
// Runs on the dispatcher's blocking pool under its account write; throws AppError.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

inline constexpr std::string_view kActivityFile = "agent-activity.json";

// {"activity", "fileId"}: the record after this call's update. `write` picks the counter
// ("writes"/"writtenAt", else "reads"/"readAt"). A missing, unreadable or unparsable file, or one
// holding neither an object nor null, starts from {"reads": 0, "writes": 0}; null is {}. Other
// keys are kept. A project whose folder is missing fails with Io NotFound and creates nothing.
nlohmann::json h_record_agent_activity(const nlohmann::json& args, bool write);

}  // namespace zorv::first_party_mcp
