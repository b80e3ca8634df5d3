/*
 * Runs one script for a project in a separate worker process and applies the board edits it
 * returns. run_execute checks the script, gathers the project's data into a job, serializes it and
 * hands the text to run_worker_process, whose captured output goes through parse_worker_stdout.
 * failure_of then turns every unsuccessful end into an AppError, and only a success reaches the
 * ops. The ops are applied last, under the board write lock, so a failed or cancelled worker run
 * leaves the board untouched. The shared state here is the program override, guarded by its mutex,
 * and an atomic start counter.
 */
#include "exec_sandbox/run_controller.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "board/board.hpp"
#include "core/text.hpp"
#include "directions/direction_artifact.hpp"
#include "directions/directions_store.hpp"
#include "exec_sandbox/staged_ops.hpp"
#include "json/json.hpp"
#include "planner/planner.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "types/board_records.hpp"
#include "types/registry.hpp"

namespace zorv::exec_sandbox::run_controller {

namespace {

namespace fs = std::filesystem;

std::mutex g_program_mu;
std::optional<std::string> g_program_override;
std::atomic<std::uint64_t> g_worker_starts{0};

AppError client(std::uint16_t status, std::string text) {
  return AppError::client(status, std::move(text));
}

AppError timeout_error() {
  return client(408,
                "timeout: the script exceeded the sandbox's 2s budget and its worker process was "
                "killed.");
}

// The program started as the worker: the running executable, or the bare name when its path
// cannot be read.
std::string worker_program() {
  {
    // The override is copied out under the lock, so a later change cannot affect the string this
    // run uses.
    std::lock_guard lock(g_program_mu);
    if (g_program_override) return *g_program_override;
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "zorv";
  return exe.native();
}

// A fresh empty folder in the system's temporary folder, removed with its contents when the
// owner goes away.
class TempDir {
 public:
  static std::expected<TempDir, std::string> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
    // and it holds the real path afterwards.
    std::string templ = (base / "zorv-exec-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::generic_category().message(errno));
    return TempDir(fs::path(templ));
  }
  // The source is left with an empty path, which its destructor takes as owning nothing. Without
  // this, the temporary inside make() could delete the folder while the new owner still uses it.
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // failure is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

std::string status_text(const process::Result& r) {
  if (r.exit_code) return "exit status " + std::to_string(*r.exit_code);
  return "signal " + std::to_string(r.term_signal);
}

}  // namespace

// Collects the text after every result prefix and takes the last one that parses as JSON, so other
// output around the report does no harm. With `PREFIX {"ok":true}` followed by `PREFIX junk`, the
// second candidate fails to parse and the first is used. Once a line is chosen its fields are
// final: a missing "ok" is a protocol error, and earlier candidates are not tried.
std::variant<Outcome, ProtocolError> parse_worker_stdout(std::string_view bytes) {
  // The candidates are views into this string, so it must stay alive and unchanged until the
  // parsing is done.
  const std::string text = text::from_utf8_lossy(bytes);
  std::vector<std::string_view> candidates;
  for (std::size_t at = text.find(kResultPrefix); at != std::string::npos;
       at = text.find(kResultPrefix, at)) {
    // The search resumes right after the prefix, not after the line, so a prefix repeated within
    // one line gives a further candidate.
    at += kResultPrefix.size();
    std::string_view rest = std::string_view(text).substr(at);
    std::size_t lf = rest.find('\n');
    // Without a line feed the count is npos and the candidate runs to the end of the output, so an
    // unterminated last line is still considered.
    std::string_view candidate = rest.substr(0, lf);
    if (lf != std::string_view::npos && candidate.ends_with('\r')) candidate.remove_suffix(1);
    candidates.push_back(candidate);
  }
  if (candidates.empty()) return ProtocolError{"the worker exited without writing a result line"};
  std::optional<nlohmann::json> line;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    nlohmann::json v = json::parse_outside_or_discarded(*it);
    if (!v.is_discarded()) {
      line = std::move(v);
      break;
    }
  }
  if (!line) return ProtocolError{"the worker's result line is not JSON"};
  const nlohmann::json* ok = line->is_object() && line->contains("ok") ? &(*line)["ok"] : nullptr;
  if (!ok || !ok->is_boolean()) return ProtocolError{"the worker's result line is missing \"ok\""};
  if (ok->get<bool>()) {
    Success s;
    // A missing "result" leaves the value null and the run still counts as a success.
    if (auto r = line->find("result"); r != line->end()) s.value = std::move(*r);
    if (auto logs = line->find("logs"); logs != line->end() && logs->is_array()) {
      // Entries that are not strings are dropped without failing the report.
      for (auto& l : *logs)
        if (l.is_string()) s.logs.push_back(l.get<std::string>());
    }
    return Outcome{std::move(s)};
  }
  std::string kind;
  if (auto k = line->find("kind"); k != line->end() && k->is_string()) kind = k->get<std::string>();
  if (kind == "timeout") return Outcome{Timeout{}};
  if (kind == "script_error") {
    std::string message = "unknown script failure";
    if (auto m = line->find("message"); m != line->end() && m->is_string())
      message = m->get<std::string>();
    return Outcome{ScriptError{std::move(message)}};
  }
  if (kind == "output_too_large") {
    std::uint64_t size = 0;
    // A negative, fractional or missing size leaves 0; the outcome is still TooLarge.
    if (auto z = line->find("size"); z != line->end() && z->is_number_unsigned())
      size = z->get<std::uint64_t>();
    return Outcome{TooLarge{size}};
  }
  // A missing or non-string kind ends here too, quoted as an empty text.
  return ProtocolError{"the worker reported an unknown failure kind \"" + kind + "\""};
}

RunResult run_worker_process(const std::string& job_text, const CancelToken& cancel) {
  // The folder lives until this function returns or throws, so it outlasts the process that has it
  // as working folder.
  auto dir = TempDir::make();
  if (!dir) return WorkerError{"worker cwd: " + dir.error()};

  process::Options opts;
  opts.args = {std::string(kWorkerFlag)};
  opts.stdin_data = job_text;
  opts.cwd = dir->path();
  // The worker gets just the variables listed below, so nothing else from this process's
  // environment reaches the script's process.
  opts.inherit_env = false;
  for (const char* name : {"PATH", "HOME", "TMPDIR"}) {
    if (const char* v = ::getenv(name)) opts.env.emplace_back(name, std::string(v));
  }
  opts.env.emplace_back("ZORV_EXEC_WORKER", "1");
  // This is 500 ms longer than the worker's own 2000 ms budget, which leaves it time to report a
  // timeout itself before it is killed.
  opts.timeout = std::chrono::milliseconds(kWorkerKillMs);
  opts.timeout_after_stdin = true;
  // The extra byte makes an overflow visible: a capture of 524289 bytes fails the size check
  // below, while exactly 524288 passes.
  opts.max_capture_bytes = kMaxStdoutBytes + 1;
  opts.max_stderr_capture_bytes = kMaxStderrKeptBytes;
  opts.cancel = cancel;
  opts.kill_grace = std::chrono::milliseconds(0);

  // Counted before the launch, so an attempt that fails to start is included.
  g_worker_starts.fetch_add(1, std::memory_order_relaxed);
  auto ran = process::run(worker_program(), opts);
  if (!ran) return WorkerError{"sandbox worker failed to start: " + ran.error().message()};
  // The call's stop wins over whatever the worker did meanwhile.
  if (cancel.is_cancelled()) cancel.check();
  const process::Result& r = *ran;
  // The order of these checks decides which cause is reported. A failed delivery comes before the
  // timeout, and the timeout before the exit status, since a killed worker has no clean exit
  // either.
  if (r.stdin_error)
    return WorkerError{"could not deliver the job to the sandbox worker: " + r.stdin_error->message()};
  if (r.timed_out) return RunTimeout{};
  // An empty exit_code also compares unequal to 0, so death by a signal takes this branch and
  // status_text names the signal.
  if (r.exit_code != 0) {
    const std::string err = text::from_utf8_lossy(r.err);
    return WorkerError{"sandbox worker exited " + status_text(r) + ": " +
                       std::string(text::cut_to_chars(text::trim(err), kMaxStderrQuotedChars))};
  }
  if (r.out.size() > kMaxStdoutBytes) {
    return ProtocolError{"the worker wrote " + std::to_string(r.out.size()) +
                         " bytes of stdout, over the 512KB cap"};
  }
  auto parsed = parse_worker_stdout(r.out);
  if (auto* p = std::get_if<ProtocolError>(&parsed)) return std::move(*p);
  return std::get<Outcome>(std::move(parsed));
}

// Both kinds of timeout, the parent's kill and the worker's own report, give the same 408 error,
// so callers need not tell them apart. nullopt means the variant holds an Outcome with a Success
// in it, which run_execute relies on.
std::optional<AppError> failure_of(const RunResult& run) {
  if (std::holds_alternative<RunTimeout>(run)) return timeout_error();
  if (auto* w = std::get_if<WorkerError>(&run)) return client(500, "worker_error: " + w->detail);
  if (auto* p = std::get_if<ProtocolError>(&run)) return client(500, "worker_protocol: " + p->detail);
  const Outcome& o = std::get<Outcome>(run);
  if (std::holds_alternative<Timeout>(o)) return timeout_error();
  if (auto* e = std::get_if<ScriptError>(&o)) return client(400, "script_error: " + e->message);
  if (auto* t = std::get_if<TooLarge>(&o)) {
    return client(413, "output_too_large: the script returned " + std::to_string(t->size) +
                           " bytes, over the 64KB result cap \xE2\x80\x94 return a summary instead.");
  }
  return std::nullopt;
}

nlohmann::json board_snapshot(std::string_view project_id, const types::Board& board) {
  nlohmann::json snap = nlohmann::json::object();
  snap["fileId"] = std::string(project_id);
  snap["items"] = json::to_value(board.items);
  snap["edges"] = json::to_value(board.edges);
  snap["groups"] = json::to_value(board.groups);
  snap["version"] = board.version;
  snap["updatedAt"] = board.updated_at;
  return snap;
}

namespace {

// The job of one run. Reading the project is tolerant: every failure reaches the script as an
// error text or an empty list.
Job gather_job(std::string_view project_id, const std::string& script) {
  // Each source has its own try block, so a project whose board cannot be loaded still brings its
  // looks and posts.
  Job job;
  job.script = script;
  job.project_id = std::string(project_id);
  job.budget_ms = kMaxBudgetMs;
  try {
    types::Board board = board::load_board(project_id);
    job.board = board_snapshot(project_id, board);
    // The script's time is the board's last update, not the clock; when the load fails it stays
    // absent.
    job.now = board.updated_at;
  } catch (const std::exception& e) {
    job.board_error = e.what();
  }
  try {
    auto looks = directions_store::list_directions(project_id);
    try {
      job.looks = json::to_value(looks);
    } catch (const std::exception&) {
      // Looks that were listed but cannot be converted become JSON null, without an error text;
      // looks_error is kept for a failed listing.
      job.looks = nlohmann::json();
    }
  } catch (const std::exception& e) {
    job.looks_error = e.what();
  }
  std::vector<planner::PlannedPost> posts;
  try {
    types::Project project = registry::get_project(project_id);
    // A project without an organisation has no planner to ask, so the list stays empty.
    if (project.org_id) posts = planner::list(*project.org_id);
  } catch (const std::exception&) {
    posts.clear();
  }
  try {
    nlohmann::json arr = nlohmann::json::array();
    for (const planner::PlannedPost& p : posts) {
      auto pid = p.find("project_id");
      // The planner lists by organisation, so posts of other projects, and posts without a string
      // project_id, are filtered out here.
      if (pid != p.end() && pid->is_string() && pid->get_ref<const std::string&>() == project_id)
        arr.push_back(nlohmann::json(p));
    }
    job.planner_posts = std::move(arr);
  } catch (const std::exception&) {
    job.planner_posts = nlohmann::json();
  }
  return job;
}

}  // namespace

std::expected<ExecOutcome, AppError> run_execute(std::string_view project_id,
                                                 const std::string& script,
                                                 const CancelToken& cancel) {
  // The two checks on the script come first because they need neither the project's data nor a
  // process.
  if (text::trim(script).empty())
    return std::unexpected(
        client(400, "missing_code: pass \"code\" \xE2\x80\x94 the JavaScript source to run."));
  if (script.size() > kMaxScriptBytes) {
    return std::unexpected(client(
        400, "code_too_large: " + std::to_string(script.size()) + " bytes exceed the 64KB source cap."));
  }

  std::string job_text;
  {
    // The scope ends the job's life once its text exists, so the snapshot is not held in memory
    // twice while the worker runs.
    Job job = gather_job(project_id, script);
    try {
      job_text = write_job(job);
    } catch (const std::exception& e) {
      return std::unexpected(client(500, std::string("worker_error: job could not be serialized: ") + e.what()));
    }
  }
  if (job_text.size() > kMaxJobBytes) {
    return std::unexpected(client(500, "worker_error: job_too_large: the board snapshot is " +
                                           std::to_string(job_text.size()) +
                                           " bytes, over the 32MB job cap"));
  }

  RunResult run = run_worker_process(job_text, cancel);
  // Swapping with an empty string releases the buffer, up to 32 MB, where clear() may keep the
  // capacity.
  std::string().swap(job_text);
  if (auto failure = failure_of(run)) return std::unexpected(std::move(*failure));
  Success& success = std::get<Success>(std::get<Outcome>(run));

  ExecOutcome out;
  out.logs = std::move(success.logs);
  out.result = std::move(success.value);
  // Points into out.result, so that value must not be moved or changed before the entries are
  // copied below.
  const nlohmann::json* ops = nullptr;
  if (out.result.is_object()) {
    if (auto it = out.result.find("ops"); it != out.result.end() && it->is_array()) ops = &*it;
  }
  // Without an "ops" array this is a plain query and had_ops stays false. An empty array goes on
  // and sets had_ops with nothing applied.
  if (!ops) return out;
  // The cap refuses the whole call: with 201 ops none is applied, not even the first 200.
  if (ops->size() > kMaxOpsPerCall) {
    return std::unexpected(client(400, "too_many_ops: " + std::to_string(ops->size()) +
                                           " ops exceed the 200-op cap per call."));
  }
  // A call stopped while the worker finished applies nothing.
  if (cancel.is_cancelled()) cancel.check();
  const std::vector<nlohmann::json> entries(ops->begin(), ops->end());
  OpsResult applied;
  {
    // apply_ops loads, edits and saves the board, and the lock has to span all three, or another
    // writer's save in between would be overwritten.
    std::lock_guard lock(board::board_write_lock());
    applied = apply_ops(project_id, entries);
  }
  out.applied = std::move(applied.applied);
  out.rejected = std::move(applied.rejected);
  out.had_ops = true;
  return out;
}

void set_worker_program_for_tests(std::optional<std::string> program) {
  std::lock_guard lock(g_program_mu);
  g_program_override = std::move(program);
}

std::uint64_t worker_starts() { return g_worker_starts.load(std::memory_order_relaxed); }

}  // namespace zorv::exec_sandbox::run_controller
