#pragma once
// zorv::subagents agent writes: the per-project ledger (".agent-writes.json" in the project's
// folder) of what a design sub-agent last wrote into each board item, the stamping that follows
// an agent's board write, and the comparison with the board that turns the user's later rewrites
// into corrections for the client's memory.
//
// Threads: any thread. Stamping and taking corrections each load, change and save the whole
// ledger under one mutex per ledger file (process-wide, keyed by the file's path), so agents of
// one session that stamp at once keep each other's stamps. load/save take no lock. None of the
// functions throws or reports a failure: an unreadable ledger reads as empty, a failed save loses
// the update.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "memory/distill.hpp"

namespace zorv::subagents {

inline constexpr std::string_view kAgentWritesFile = ".agent-writes.json";

// What an agent last wrote into one item.
struct AgentWriteStamp {
  std::string text;   // the item's watched content right after the write (or the last correction)
  std::string at;     // RFC 3339 UTC ("+00:00"); recorded, never compared
  std::string agent;  // the writing agent's display name
  bool operator==(const AgentWriteStamp&) const = default;
};

// Board item id -> its stamp.
using AgentWrites = std::map<std::string, AgentWriteStamp>;

// The ledger's path; none when the project's folder cannot be named (an unsafe id).
std::optional<std::filesystem::path> agent_writes_path(std::string_view project_id);

// The ledger; empty when there is no path, no file, or a file that is not valid UTF-8 JSON of
// the ledger's form as a whole. Of two members with one id, the later wins.
AgentWrites load_agent_writes(std::string_view project_id);
// Writes the ledger compactly ("{}" when empty) through write_atomic; failures are dropped.
void save_agent_writes(std::string_view project_id, const AgentWrites& ledger);

// The item's text, else its node's prompt, trimmed; none when that is empty. A present text
// decides alone: a blank one does not fall back to the prompt.
std::optional<std::string> watchable_content(const board::BoardItem& item);

// Stamps the listed items that are on the board and have watched content with one current time
// and the agent's name; saves only when something was stamped.
void snapshot_agent_writes(std::string_view project_id, const std::vector<std::string>& item_ids,
                           std::string_view agent);

// The items whose watched content differs from their stamp, in the ledger's order; their stamps
// take the current content and time. Items gone from the board or without watched content lose
// their stamp. An empty ledger answers nothing without reading the board; an unloadable board
// answers nothing and leaves the ledger as it was.
std::vector<memory::BoardCorrection> take_user_corrections(std::string_view project_id);

}  // namespace zorv::subagents
