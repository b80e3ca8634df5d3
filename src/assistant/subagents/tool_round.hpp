#pragma once
// zorv::subagents tool round: what a worker run does with a model reply that asks for tools. The
// round records the reply, passes the loop breakers, then takes every call in order through its
// route, the claim and region checks, the execution under the session's cancellation, and the
// folding back of its result into the claims, the board events, the agent-writes ledger, the
// action events and one tool message per call.
//
// Threads: a round runs on its worker's thread (a blocking-pool task) and blocks it. Each call is
// executed on a thread of its own (the runtime's blocking pool when there is one) that owns
// copies of everything it reads; the round waits for it in 250 ms slices and, once the session's
// cancel flag is set, cancels the call's token and returns without it. Board locks the call takes
// are released by that thread when the call returns. Log target zorv_lib::subagents.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/sse.hpp"
#include "subagents/claim_registry.hpp"
#include "subagents/loop_breakers.hpp"
#include "subagents/note_requirement.hpp"
#include "subagents/run_state.hpp"
#include "subagents/scoped_exec.hpp"
#include "subagents/team_records.hpp"
#include "subagents/tool_set.hpp"

namespace zorv::shell {
class AppHandle;
}
namespace zorv::runtime {
class ThreadPool;
}

namespace zorv::subagents {

// The reminder a board agent gets, once per run, while its requested direction note is missing.
inline constexpr std::string_view kDirectionNoteReminder =
    "The requested direction note is still missing from your saved work. Create it now with "
    "add_note (the full note in text), or use set_text_content on a native note you own. Do not "
    "repeat the reference search or import. If you cannot save the note, report that it is "
    "unfinished.";

// The images one round hands back to the model; the rest are dropped with a note.
inline constexpr std::size_t kRoundImageCap = 16;

// The session-side services of a worker run. Tests fake them; session_worker_hooks binds them to
// the session's lease, event path, note check and frame fit.
struct WorkerSessionHooks {
  // Taken and released at once: proves the session still holds its project and generation.
  std::function<std::expected<void, AppError>(std::string_view session, std::string_view project,
                                              std::uint64_t generation)>
      origin_lease;
  std::function<void(nlohmann::json event)> emit;
  std::function<bool(const BoardNoteRequirement& requirement,
                     const std::set<std::string>& written)>
      note_satisfied;
  // Called with board::board_write_lock() held.
  std::function<std::expected<void, AppError>(std::string_view project, const Region& region,
                                              const std::vector<std::string>& owned)>
      fit_claim_frame;
};

// One call's execution; execute_agent_tool_scoped unless a test replaces it. Runs on a thread of
// its own and may outlive the round that started it.
using ToolExecutor = std::function<ScopedToolResult(
    const llm::ToolCall& call, const AgentToolTarget& target, std::string_view project_id,
    std::uint64_t generation, const RegionContext& region, const CancelToken& cancel)>;
ToolExecutor scoped_tool_executor();

// What a round reads of its run. Pointers are borrowed for the round.
struct RoundRun {
  const shell::AppHandle* app = nullptr;  // board events go nowhere without one
  std::string run_id;
  std::string session_id;
  std::string project_id;
  std::uint64_t generation = 0;
  AgentSpec agent;
  std::shared_ptr<const SharedTools> tools;  // the role's tool set
  std::shared_ptr<ClaimRegistry> claims;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<BoardNoteRequirement> note;
  std::uint32_t round_limit = 0;
  const WorkerSessionHooks* hooks = nullptr;
  ToolExecutor execute;
  runtime::ThreadPool* pool = nullptr;  // none: each call gets a detached thread
};

// What a round changes in its run.
struct RoundState {
  std::vector<nlohmann::json> messages;
  AgentReport report;  // the counters, the item sets and the loop-breaker flag
  LoopBreakerState breakers;
  bool nudged = false;
};

// How a round ended the run; none: the run goes on with its next model call.
struct RoundEnding {
  enum class Kind : std::uint8_t { error, cancelled };
  Kind kind = Kind::error;
  std::string summary;  // the loop-breaker message of an error end
  bool operator==(const RoundEnding&) const = default;
};

// {"role": "assistant", "content": text or null, "tool_calls": [...]} with compact arguments.
nlohmann::json assistant_tool_message(std::string_view text,
                                      const std::vector<llm::ToolCall>& calls);

// The images message of a round: at most kRoundImageCap images, and after the lead one text part
// that counts the dropped ones. Null for no images.
nlohmann::json capped_images_message(const std::vector<std::string>& images);

// One round of the reply's calls. Never throws for a tool's failure; exceptions of the hooks
// reach the caller.
std::optional<RoundEnding> run_tool_round(const RoundRun& run, RoundState& state,
                                          std::string_view text,
                                          const std::vector<llm::ToolCall>& calls);

}  // namespace zorv::subagents
