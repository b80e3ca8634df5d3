#pragma once
// One coding job handed to a command-line coding agent (claude, codex, gemini, cursor, pi) on
// the agent's behalf. Inside a git repository the agent never touches the user's checkout: it
// works in a new detached worktree of HEAD in the temporary folder ("zorv-dispatch-{uuid}",
// never removed here: the receipt says how), and the receipt reports what it changed there.
// Outside a repository it works in the folder itself. Every git step and the agent run one after
// another under one run id, as managed children: a cancel of that id stops whichever runs.
//
// Failure: AppError (Client 400 for bad arguments, Client 403 without an admission, the
// preparation's errors, Config for git and account failures; once a worktree exists, every
// failure names it and its removal command). A time-out or a cancel of the agent is a receipt.
// Every text from a child passes through backends::redact_secret_shapes.
// Threads: dispatch_coding_agent and the git steps block their caller (not the event loop) until
// the last child is over. The admission consumer may be replaced from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/outside_scratch.hpp"

namespace zorv::dispatch_agent {

inline constexpr std::size_t kBriefCap = 16000;  // characters (Unicode scalar values)
inline constexpr std::uint64_t kMaxTimeoutSecs = 1200;
inline constexpr std::chrono::seconds kWorktreeStepLimit{30};
inline constexpr std::chrono::seconds kGitStepLimit{10};

inline constexpr std::string_view kAdmissionRefusal =
    "Local commands require a direct request from you to work on your computer. Nothing ran.";

// The first of `keys` whose value in the object `args` is a string decides: trimmed, it is the
// value, or absent when blank (later keys are then not looked at). Other values are passed over.
std::optional<std::string> arg_str(const nlohmann::json& args, std::initializer_list<std::string_view> keys);

// The run's time-out in seconds: `timeout_secs` when that key is present (even with an unusable
// value), else `timeoutSecs`; a non-negative JSON integer clamped to 1 … 1200, anything else 1200.
std::uint64_t dispatch_timeout_secs(const nlohmann::json& args);

// True when `path` or one of its ancestors holds an entry ".git" (a folder, a file or a link,
// which is not followed).
bool has_git_marker(const std::filesystem::path& path);

// One git step's end. Succeeded: the output tail trimmed and redacted (`output`), and the same
// with only its line ends trimmed (`lines`: the leading spaces of a status line mean something).
// Exited: git ended some other way than by a time-out or a cancel. Failed: it could not be
// started or supervised, timed out or was cancelled. `text` is the message of the two others.
struct ManagedGitOutcome {
  enum class Kind { Succeeded, Exited, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  std::string lines;
  bool operator==(const ManagedGitOutcome&) const = default;
};

// "git {args}" as a managed child (kind "git", label "Git", the program found on PATH, no agent
// credential in its environment) in `working_dir`, under `run_id` for `generation`.
ManagedGitOutcome managed_git(std::chrono::seconds timeout, const std::filesystem::path& working_dir,
                              const std::vector<std::string>& args, const std::string& run_id,
                              std::uint64_t generation);

// The worktree (and its entry in the repository) recorded as outside scratch while the dispatch
// runs: handed over to the user, the record forgotten, however the dispatch ends, so that only a
// killed process leaves it, for the next start to remove.
class WorktreeRecord {
 public:
  WorktreeRecord() = default;
  explicit WorktreeRecord(fsutil::OutsideScratch scratch) : scratch_(std::move(scratch)) {}
  WorktreeRecord(WorktreeRecord&&) noexcept = default;
  WorktreeRecord& operator=(WorktreeRecord&&) noexcept = default;
  ~WorktreeRecord() { scratch_.forget(); }
  fsutil::OutsideScratch& scratch() { return scratch_; }

 private:
  fsutil::OutsideScratch scratch_;
};

struct DetachedWorktree {
  std::string repo_root;  // as git printed it
  std::filesystem::path path;
  std::string path_text;  // invalid UTF-8 as U+FFFD
  std::string cleanup_hint;
  std::optional<std::string> base_commit;  // short id of HEAD when it was made
  WorktreeRecord record;
};

// "git -C \"{root}\" worktree remove \"{path}\" (add --force once the run changed files — review
// the diff first)".
std::string cleanup_hint(std::string_view repo_root, std::string_view path_text);

// Config "{message}. The detached worktree may remain at \"{path}\". Recovery: {hint}", the
// message redacted; logs a warning naming the path and the hint.
AppError recovery_error(std::string_view message, std::string_view repo_root, std::string_view path_text);

// A new detached worktree of the repository's HEAD at a fresh "zorv-dispatch-{uuid}" in the
// temporary folder (the path and hint logged first), the account checked, and HEAD's short id.
// The folder is made (and recorded) before git fills it, and git's entry for it in the
// repository is recorded before `git worktree add` runs; a failed add removes both.
[[nodiscard]] std::expected<DetachedWorktree, AppError> create_detached_worktree(const std::string& repo_root,
                                                                                 const std::string& run_id,
                                                                                 std::uint64_t generation);

struct GitEvidence {
  std::vector<std::string> files_changed;  // the lines of "git status --porcelain=v1"
  std::string diff_stat;                   // "git diff --stat HEAD"
};
// What the run left in the worktree; a step that exits unsuccessfully gives "" or no lines.
[[nodiscard]] std::expected<GitEvidence, AppError> git_evidence(const DetachedWorktree& worktree,
                                                                const std::string& run_id,
                                                                std::uint64_t generation);

struct DispatchReceipt {
  std::string agent;
  std::string run_id;
  std::optional<int> exit_code;
  std::uint64_t duration_ms = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::vector<std::string> files_changed;
  std::string diff_stat;
  std::string stdout_tail;
  std::string stderr_tail;
  std::string workdir;
  std::optional<std::string> repo_root;
  std::optional<std::string> worktree_path;
  std::optional<std::string> base_commit;
  std::optional<std::string> cleanup_hint;
  bool streamed = true;
};
// The keys in the order above; absent values as null.
nlohmann::ordered_json to_json(const DispatchReceipt& receipt);

// (the tool call's arguments, the generation, whether it dispatches a coding agent): nothing
// when the call was admitted, else its refusal.
using AdmissionConsumer =
    std::function<std::expected<void, AppError>(const nlohmann::json& arguments, std::uint64_t generation,
                                                bool coding_agent)>;
// Replaces the consumer; an empty one restores the default, which refuses every call with
// Client 403 kAdmissionRefusal.
void set_admission_consumer(AdmissionConsumer consumer);

// The whole dispatch for the tool call's arguments (brief/prompt/task, agent/backend/cli,
// workdir/cwd/path, model, timeout_secs/timeoutSecs, the prepared run id) under an account write
// for `generation` while it checks and prepares, none while git or the agent runs: the receipt.
[[nodiscard]] std::expected<DispatchReceipt, AppError> dispatch_coding_agent(const nlohmann::json& args,
                                                                            std::uint64_t generation);

}  // namespace zorv::dispatch_agent
