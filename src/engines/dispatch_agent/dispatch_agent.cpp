/*
 * Checks a tool call, prepares the coding CLI and runs it, inside a fresh detached worktree when
 * git recognises the folder. `dispatch_coding_agent` drives the sequence: admission, arguments,
 * preparation, `create_detached_worktree`, the agent, `git_evidence`, receipt. Git steps go
 * through `managed_git`, whose three outcomes decide whether to go on, do without a value or stop.
 * An account write is taken at the start and again before the receipt, with the same generation,
 * so a result is not reported across an account change. The admission consumer is the mutable
 * state shared between calls.
 */
#include "dispatch_agent/dispatch_agent.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backends/child_run.hpp"
#include "backends/redact.hpp"
#include "backends/run_prep.hpp"
#include "backends/run_registry.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"

namespace zorv::dispatch_agent {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using backends::redact_secret_shapes;

const std::shared_ptr<spdlog::logger>& logger() {
  // Created on first use, which the language makes safe between threads, so it does not depend on
  // the initialisation order of other globals.
  static const auto l = log::logger("zorv_lib::dispatch_agent");
  return l;
}

// Used in the message of a failed git step: 128 reads "Some(128)", and a child that left no exit
// code reads "None".
std::string exit_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

// Path bytes need not be valid UTF-8, but the receipt's JSON strings must be.
std::string path_text(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The default refuses, so forgetting to install a consumer blocks dispatches instead of letting
// them through.
std::expected<void, AppError> refuse_without_admission(const Json&, std::uint64_t, bool) {
  return std::unexpected(AppError::client(403, std::string(kAdmissionRefusal)));
}

std::mutex g_consumer_mu;
AdmissionConsumer g_consumer = refuse_without_admission;

// Hands out a copy so that the consumer runs outside the lock: a slow one does not block a
// replacement, and one that calls `set_admission_consumer` does not deadlock.
AdmissionConsumer consumer() {
  std::lock_guard lock(g_consumer_mu);
  return g_consumer;
}

}  // namespace

std::uint64_t dispatch_timeout_secs(const Json& args) {
  if (!args.is_object()) return kMaxTimeoutSecs;
  auto it = args.find("timeout_secs");
  if (it == args.end()) it = args.find("timeoutSecs");
  if (it == args.end()) return kMaxTimeoutSecs;
  std::uint64_t value = 0;
  // A parsed non-negative integer is stored as unsigned, but a value built in code from a signed
  // int is stored as signed, hence the second branch. Thus 0 becomes 1, while 5000, -5 and 2.5 all
  // become 1200.
  if (it->is_number_unsigned()) value = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else return kMaxTimeoutSecs;
  return std::clamp<std::uint64_t>(value, 1, kMaxTimeoutSecs);
}

namespace {

// The lines of a git listing: split at line feeds, a carriage return before one dropped, blank
// lines at either end left out.
std::vector<std::string> listing_lines(std::string_view out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `start` may equal the size, which gives a last empty line for empty output or after a final
  // line feed; the trimming below drops it. The next step goes past the size and ends the loop.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  while (!lines.empty() && text::trim(lines.back()).empty()) lines.pop_back();
  auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !text::trim(l).empty(); });
  lines.erase(lines.begin(), first);
  return lines;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

// {"brief": 5, "prompt": " fix "} gives "fix", because the number is passed over; {"brief": " ",
// "prompt": "fix"} gives nothing, because the blank string already decided.
std::optional<std::string> arg_str(const Json& args, std::initializer_list<std::string_view> keys) {
  if (!args.is_object()) return std::nullopt;
  for (const auto key : keys) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) continue;
    const std::string_view t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

bool has_git_marker(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    std::error_code ec;
    if (fs::symlink_status(p / ".git", ec).type() != fs::file_type::not_found && !ec) return true;
    const fs::path parent = p.parent_path();
    // The root is its own parent and a relative path runs out into an empty one; both tests are
    // needed for the walk to end.
    if (parent == p || parent.empty()) return false;
    p = parent;
  }
}

ManagedGitOutcome managed_git(std::chrono::seconds timeout, const fs::path& working_dir,
                              const std::vector<std::string>& args, const std::string& run_id,
                              std::uint64_t generation) {
  // The joined command serves messages only and is redacted before it enters one; the child gets
  // `args` as separate strings, so spaces in a path need no quoting.
  std::string joined = "git";
  for (const auto& a : args) joined += " " + a;
  const std::string label = redact_secret_shapes(joined);
  using Kind = ManagedGitOutcome::Kind;
  auto r = backends::run_prepared_child(backends::prepared_child("git", "Git", "git", args), timeout, working_dir,
                                        run_id, generation);
  if (!r) return {Kind::Failed, redact_secret_shapes(label + " could not complete: " + r.error().message()), {}};
  // Cancel and time-out are tested before the exit code, since a stopped child may also lack a
  // zero code and would otherwise pass for an ordinary git failure.
  if (r->cancelled) return {Kind::Failed, label + " was cancelled", {}};
  if (r->timed_out) return {Kind::Failed, fmt::format("{} timed out after {}s", label, timeout.count()), {}};
  // A missing code also differs from 0, so a child that ended without one counts as Exited.
  if (r->exit_code != 0) {
    return {Kind::Exited,
            fmt::format("{} exited {}: {}", label, exit_text(r->exit_code),
                        redact_secret_shapes(text::trim(r->stderr_tail))),
            {}};
  }
  const std::string out = redact_secret_shapes(r->stdout_tail);
  return {Kind::Succeeded, trimmed(out), out};
}

// Git refuses to remove a worktree with modified or untracked files unless forced, which is why
// the hint mentions --force.
std::string cleanup_hint(std::string_view repo_root, std::string_view path_text) {
  return fmt::format(
      "git -C \"{}\" worktree remove \"{}\" (add --force once the run changed files \u2014 review the diff first)",
      repo_root, path_text);
}

AppError recovery_error(std::string_view message, std::string_view repo_root, std::string_view path_text) {
  const std::string hint = cleanup_hint(repo_root, path_text);
  logger()->warn("dispatch detached worktree requires recovery at {} ({})", path_text, hint);
  return AppError::config(fmt::format("{}. The detached worktree may remain at \"{}\". Recovery: {}",
                                      redact_secret_shapes(message), path_text, hint));
}

namespace {

}  // namespace

std::expected<DetachedWorktree, AppError> create_detached_worktree(const std::string& repo_root,
                                                                   const std::string& run_id,
                                                                   std::uint64_t generation) {
  DetachedWorktree w;
  w.repo_root = repo_root;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // The lookup fails when, for example, the configured temporary folder does not exist.
  if (ec) tmp = "/tmp";
  auto scratch = fsutil::OutsideScratch::make(tmp, "zorv-dispatch-");
  if (!scratch)
    return std::unexpected(AppError::config("Could not create an isolated git worktree for this run (" +
                                            scratch.error().message() + ")"));
  // The path is copied out before `scratch` is moved into the record on the next line.
  w.path = scratch->path();
  // From here every return that drops `w` also forgets the record. Forgetting is separate from
  // removing, so a failure that should leave nothing behind has to remove the scratch itself, as
  // `failed` does.
  w.record = WorktreeRecord(std::move(*scratch));
  w.path_text = path_text(w.path);
  w.cleanup_hint = cleanup_hint(repo_root, w.path_text);
  logger()->info("dispatch run {} reserved detached worktree recovery path {} ({})", run_id, w.path_text,
                 w.cleanup_hint);
  using Kind = ManagedGitOutcome::Kind;
  // For failures up to and including the add. Later ones call `recovery_error` directly and keep
  // the worktree.
  const auto failed = [&](std::string_view why) {
    // What git made goes with the folder made for it, its entry in the repository included.
    (void)w.record.scratch().remove();
    return std::unexpected(recovery_error(
        fmt::format("Could not create an isolated git worktree for this run ({})", why), repo_root, w.path_text));
  };
  // Git's entry for the worktree is recorded before git makes it: a kill at any point of the
  // add leaves the next start that entry to remove, and only that one.
  const auto common = managed_git(kGitStepLimit, repo_root, {"rev-parse", "--path-format=absolute", "--git-common-dir"},
                                   run_id, generation);
  // Exited is fatal here too: without the common directory the entry could not be recorded ahead
  // of the add.
  if (common.kind != Kind::Succeeded) return failed(common.text);
  // Git names the worktree in its entry by its real path.
  std::error_code unresolved;
  // The temporary folder may be reached through a symbolic link, and then the recorded path would
  // not match the one git writes. The unresolved path is the fallback.
  fs::path real = fs::canonical(w.path, unresolved);
  if (unresolved) real = w.path;
  if (auto recorded = w.record.scratch().attach_worktree_entry(fs::path(common.text), real); !recorded)
    return failed(recorded.error().message());
  ZORV_FAIL_POINT("dispatch.worktree_entry_recorded");
  // Git accepts an existing folder as long as it is empty, so the scratch folder can be made
  // first. A detached HEAD creates no branch and avoids git's refusal to check out one branch
  // twice.
  const auto added =
      managed_git(kWorktreeStepLimit, repo_root, {"worktree", "add", "--detach", w.path_text, "HEAD"}, run_id, generation);
  if (added.kind != Kind::Succeeded) return failed(added.text);
  ZORV_FAIL_POINT("dispatch.worktree_added");
  {
    // Checks that the generation still holds after the add, which may have taken up to 30 seconds.
    // The guard lives only in this block, so it is not held during the next git step.
    auto write = account_boundary::begin_write(generation);
    if (!write) return std::unexpected(recovery_error(write.error().message(), repo_root, w.path_text));
  }
  const auto head = managed_git(kGitStepLimit, repo_root, {"rev-parse", "--short", "HEAD"}, run_id, generation);
  // Only a step that could not finish stops the dispatch; if git merely exits with an error,
  // `base_commit` stays absent and the worktree is still used.
  if (head.kind == Kind::Failed) return std::unexpected(recovery_error(head.text, repo_root, w.path_text));
  if (head.kind == Kind::Succeeded) w.base_commit = head.text;
  return w;
}

std::expected<GitEvidence, AppError> git_evidence(const DetachedWorktree& worktree, const std::string& run_id,
                                                  std::uint64_t generation) {
  using Kind = ManagedGitOutcome::Kind;
  GitEvidence e;
  const auto diff = managed_git(kGitStepLimit, worktree.path, {"diff", "--stat", "HEAD"}, run_id, generation);
  if (diff.kind == Kind::Failed) return std::unexpected(recovery_error(diff.text, worktree.repo_root, worktree.path_text));
  if (diff.kind == Kind::Succeeded) e.diff_stat = diff.text;
  // The first two columns carry meaning: " M a.txt" is changed but not staged, and without its
  // leading space it would read as another state.
  const auto status = managed_git(kGitStepLimit, worktree.path, {"status", "--porcelain=v1"}, run_id, generation);
  if (status.kind == Kind::Failed)
    return std::unexpected(recovery_error(status.text, worktree.repo_root, worktree.path_text));
  // The untrimmed lines: trimming the whole listing would cut the first line's status column.
  if (status.kind == Kind::Succeeded) e.files_changed = listing_lines(status.lines);
  return e;
}

nlohmann::ordered_json to_json(const DispatchReceipt& r) {
  using J = nlohmann::ordered_json;
  // A default-built value is JSON null, so an absent string keeps its key. The ordered type keeps
  // the order of insertion, where plain nlohmann::json would sort the keys.
  const auto opt = [](const std::optional<std::string>& v) { return v ? J(*v) : J(); };
  J j;
  j["agent"] = r.agent;
  j["run_id"] = r.run_id;
  j["exit_code"] = r.exit_code ? J(*r.exit_code) : J();
  j["duration_ms"] = r.duration_ms;
  j["timed_out"] = r.timed_out;
  j["cancelled"] = r.cancelled;
  j["files_changed"] = r.files_changed;
  j["diff_stat"] = r.diff_stat;
  j["stdout_tail"] = r.stdout_tail;
  j["stderr_tail"] = r.stderr_tail;
  j["workdir"] = r.workdir;
  j["repo_root"] = opt(r.repo_root);
  j["worktree_path"] = opt(r.worktree_path);
  j["base_commit"] = opt(r.base_commit);
  j["cleanup_hint"] = opt(r.cleanup_hint);
  j["streamed"] = r.streamed;
  return j;
}

void set_admission_consumer(AdmissionConsumer c) {
  std::lock_guard lock(g_consumer_mu);
  // Calling an empty std::function throws, so the refusing default takes its place. A dispatch
  // that already copied the earlier consumer still finishes its check with that one.
  g_consumer = c ? std::move(c) : AdmissionConsumer(refuse_without_admission);
}

std::expected<DispatchReceipt, AppError> dispatch_coding_agent(const Json& args, std::uint64_t generation) {
  using std::unexpected;
  auto write = account_boundary::begin_write(generation);
  if (!write) return unexpected(std::move(write.error()));
  // Admission comes before any argument is read, so a call that is both unadmitted and malformed
  // gets the refusal, not a 400.
  if (auto admitted = consumer()(args, generation, true); !admitted) return unexpected(std::move(admitted.error()));

  const auto brief = arg_str(args, {"brief", "prompt", "task"});
  if (!brief)
    return unexpected(
        AppError::client(400, "dispatch_coding_agent requires `brief` \u2014 the whole job for the coding CLI."));
  // Counts characters of the trimmed brief, not bytes; exactly 16000 still passes.
  if (const std::size_t n = text::char_count(*brief); n > kBriefCap)
    return unexpected(AppError::client(
        400, fmt::format("The brief is too long ({} chars, cap {}). Trim it to the job, not the whole repo.", n, kBriefCap)));
  const auto agent = arg_str(args, {"agent", "backend", "cli"});
  if (!agent)
    return unexpected(
        AppError::client(400, "dispatch_coding_agent requires `agent`: one of claude, codex, gemini, cursor, pi."));
  const auto workdir_arg = arg_str(args, {"workdir", "cwd", "path"});
  if (!workdir_arg)
    return unexpected(AppError::client(
        400, "dispatch_coding_agent requires `workdir` \u2014 an existing directory the CLI works in."));
  std::error_code ec;
  // Resolves links and fails on a path that does not exist, so git, the agent and the receipt all
  // use one real path. A relative argument is taken from this process's current directory.
  const fs::path workdir = fs::canonical(*workdir_arg, ec);
  if (ec)
    return unexpected(AppError::client(
        400, fmt::format("workdir \"{}\" is not an existing directory ({}).", *workdir_arg, os_error_text(ec.value()))));
  // A regular file also resolves, so the kind needs its own test.
  if (!fs::is_directory(workdir, ec))
    return unexpected(AppError::client(400, fmt::format("workdir \"{}\" is not a directory.", path_text(workdir))));
  const std::uint64_t timeout = dispatch_timeout_secs(args);
  const auto model = arg_str(args, {"model"});
  // One id for the git steps and the agent, so that a single cancel reaches whichever child is
  // running.
  const std::string run_id = backends::prepared_run_id(args);
  // Prepared before the first git step: a preparation error then returns without a worktree to
  // clean up.
  auto prepared = backends::prepare_agent_run(*agent, *brief, model);
  if (!prepared) return unexpected(std::move(prepared.error()));
  // No guard while git or the agent runs: an account transition may go ahead and stop them.
  write->release();

  using Kind = ManagedGitOutcome::Kind;
  std::optional<DetachedWorktree> worktree;
  // Success leads to a worktree. An ordinary exit without a ".git" entry above means a plain
  // folder, and the agent works there directly. A step that could not finish stops the dispatch,
  // because it says nothing about whether this is a repository.
  const auto top = managed_git(kGitStepLimit, workdir, {"rev-parse", "--show-toplevel"}, run_id, generation);
  if (top.kind == Kind::Succeeded) {
    auto made = create_detached_worktree(top.text, run_id, generation);
    if (!made) return unexpected(std::move(made.error()));
    worktree = std::move(*made);
  } else if (top.kind == Kind::Exited) {
    // Git exits with an error both outside a repository and when it cannot read one. The marker
    // tells these apart, so an unreadable repository is not mistaken for a plain folder.
    if (has_git_marker(workdir))
      return unexpected(AppError::config(
          fmt::format("Git could not inspect the repository at \"{}\" ({}). Refusing to run in the live checkout.",
                      path_text(workdir), top.text)));
  } else {
    return unexpected(AppError::config(top.text));
  }

  // In a repository the agent starts at the worktree's root even when `workdir` named a subfolder;
  // the receipt still reports the folder that was asked for. `prepared` is used up here.
  auto ran = backends::run_prepared_child(std::move(*prepared), std::chrono::seconds(timeout),
                                          worktree ? worktree->path : workdir, run_id, generation);
  if (!ran) {
    if (worktree) return unexpected(recovery_error(ran.error().message(), worktree->repo_root, worktree->path_text));
    return unexpected(std::move(ran.error()));
  }

  GitEvidence evidence;
  // A timed-out run still gets its evidence, a cancelled one does not. Empty change fields in a
  // cancelled receipt therefore do not mean that nothing changed.
  if (worktree && !ran->cancelled) {
    auto got = git_evidence(*worktree, run_id, generation);
    if (!got) return unexpected(std::move(got.error()));
    evidence = std::move(*got);
  }

  // The account may have changed while the guard was released. In that case the result is
  // withheld, and the error names the worktree if there is one.
  auto again = account_boundary::begin_write(generation);
  if (!again) {
    if (worktree) return unexpected(recovery_error(again.error().message(), worktree->repo_root, worktree->path_text));
    return unexpected(std::move(again.error()));
  }
  DispatchReceipt receipt;
  receipt.agent = *agent;
  receipt.run_id = run_id;
  receipt.exit_code = ran->exit_code;
  receipt.duration_ms = ran->duration_ms;
  receipt.timed_out = ran->timed_out;
  receipt.cancelled = ran->cancelled;
  receipt.files_changed = std::move(evidence.files_changed);
  receipt.diff_stat = std::move(evidence.diff_stat);
  receipt.stdout_tail = redact_secret_shapes(ran->stdout_tail);
  receipt.stderr_tail = redact_secret_shapes(ran->stderr_tail);
  receipt.workdir = path_text(workdir);
  // Without a worktree these four stay absent and appear as null in the JSON.
  if (worktree) {
    receipt.repo_root = worktree->repo_root;
    receipt.worktree_path = worktree->path_text;
    receipt.base_commit = worktree->base_commit;
    receipt.cleanup_hint = worktree->cleanup_hint;
  }
  again->release();
  // Returning destroys `worktree`, which forgets its scratch record; the folder stays for the
  // user, with the removal command in `cleanup_hint`.
  return receipt;
}

}  // namespace zorv::dispatch_agent
