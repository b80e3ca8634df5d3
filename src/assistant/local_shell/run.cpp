/*
 * Runs one shell call from a tool request to a JSON result. The request arrives through the table
 * entry, goes through admission, which yields the parsed arguments, a prepared child, its folder
 * and a run id, then isolation, then the supervised run. Each stage hands the child on by move,
 * and a failed stage ends the call with its error. The account generation passed in ties the audit
 * lines and the result to one account: it is checked again after the run, since the account may
 * change while the program works.
 */
#include "local_shell/run.hpp"

#include <chrono>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/redact.hpp"
#include "core/text.hpp"
#include "local_shell/admission.hpp"
#include "local_shell/audit_log.hpp"
#include "local_shell/isolation.hpp"
#include "store/account_boundary.hpp"

namespace zorv::local_shell {

namespace {

// Lines after a refusal or a launch failure are written only while the call's account is still
// the current one; the check holds no write.
bool account_still_current(std::uint64_t generation) {
  return account_boundary::begin_write(generation).has_value();
}

}  // namespace

std::expected<nlohmann::json, AppError> run_local_shell(const nlohmann::json& args, std::uint64_t generation) {
  auto prepared = admit_and_prepare(args, generation);
  if (!prepared) {
    // Admission failed, so there are no parsed arguments to log; the raw request goes into the
    // audit line instead.
    if (account_still_current(generation)) record_attempt(args, "refused", prepared.error().message());
    return std::unexpected(std::move(prepared.error()));
  }
  // A reference into prepared, so prepared has to stay alive to the end. Its child is moved out
  // below, while its arguments, workdir and run_id are still read afterwards.
  const ShellArguments& call = prepared->arguments;
  const std::string workdir = text::from_utf8_lossy(prepared->workdir.native());
  const std::chrono::seconds limit(call.timeout_secs.value_or(kDefaultTimeoutSecs));

  // Inside the private view only: a program reaching the application's data through a link or
  // a recursive walk of its own finds empty folders there.
  auto isolated = isolate(std::move(prepared->child), prepared->workdir);
  if (!isolated) {
    if (account_still_current(generation)) {
      // A client error from isolation counts as a refusal of the request; other errors mean the
      // program could not be launched.
      const bool refused = isolated.error().get<app_error::Client>() != nullptr;
      record_shell(call.command, call.args, workdir, refused ? "refused" : "launch_failed",
                   isolated.error().message());
    }
    return std::unexpected(std::move(isolated.error()));
  }
  auto outcome = backends::run_prepared_child(std::move(*isolated), limit, prepared->workdir,
                                              prepared->run_id, generation);
  if (!outcome) {
    if (account_still_current(generation))
      record_shell(call.command, call.args, workdir, "launch_failed", outcome.error().message());
    return std::unexpected(std::move(outcome.error()));
  }

  // Held until the function returns, so the audit line below is written inside it. If the write is
  // refused, the finished run yields this error, with neither a result nor an audit line.
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  const auto& o = *outcome;
  std::string status, summary;
  // The order decides the status: a stop wins over the time limit, and both win over the exit
  // code. An empty exit_code does not equal 0, so a run that ended without one is reported as
  // failed.
  if (o.cancelled) {
    status = "cancelled", summary = "The local task was stopped.";
  } else if (o.timed_out) {
    status = "timed_out", summary = "The local task reached its time limit and was stopped.";
  } else if (o.exit_code == 0) {
    status = "completed", summary = "The local task completed.";
  } else {
    status = "failed", summary = "The local task could not complete.";
  }
  // The audit text reads "exit Some(1) in 250ms" for exit code 1 and "exit None in 250ms" when
  // there is none. It carries no program output.
  const std::string code = o.exit_code ? "Some(" + std::to_string(*o.exit_code) + ")" : "None";
  record_shell(call.command, call.args, workdir, status,
               "exit " + code + " in " + std::to_string(o.duration_ms) + "ms");
  nlohmann::json result = {
      {"status", status},
      {"summary", summary},
      {"run_id", prepared->run_id},
      {"exit_code", o.exit_code ? nlohmann::json(*o.exit_code) : nlohmann::json()},
      {"duration_ms", o.duration_ms},
      {"timed_out", o.timed_out},
      {"cancelled", o.cancelled},
      {"workdir", workdir},
      {"stdout_tail", backends::redact_secret_shapes(o.stdout_tail)},
      {"stderr_tail", backends::redact_secret_shapes(o.stderr_tail)},
  };
  return result;
}

std::expected<nlohmann::json, AppError> h_run_local_shell(const nlohmann::json& args, std::uint64_t generation) {
  // The run blocks this thread of the blocking pool until the process group has ended.
  return run_local_shell(args, generation);
}

first_party_mcp::HandlerFamilyTable handlers() {
  first_party_mcp::HandlerFamilyTable table;
  table["h_run_local_shell"] = [](const first_party_mcp::HandlerInput& in) -> std::expected<nlohmann::json, AppError> {
    // A request without arguments is passed on as an empty object, so admission judges it like
    // other input.
    static const nlohmann::json kEmpty = nlohmann::json::object();
    return h_run_local_shell(in.arguments ? *in.arguments : kEmpty, in.expected_generation.value_or(0));
  };
  return table;
}

}  // namespace zorv::local_shell
