/*
 * Runs a coding agent as a child process, and registers the handlers for running, cancelling and
 * querying such agents. A run first checks what needs no account, then opens an account write,
 * registers its id, gathers the executable, credentials and environment, and launches the child.
 * The registration and the cancel flag then pass to the supervising job, and the first account
 * write is released before the wait. When the child has ended, a second account write for the same
 * generation decides whether its result is given out.
 */
#include "app/backend_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/dispatcher.hpp"
#include "backends/catalogue.hpp"
#include "backends/child_env.hpp"
#include "backends/redact.hpp"
#include "backends/run_registry.hpp"
#include "backends/status.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {

namespace {

// The logger is made at the first call rather than when the program loads, and the language makes
// that first call safe from several threads at once.
const std::shared_ptr<spdlog::logger>& backends_log() {
  static const auto l = log::logger("zorv_lib::backends");
  return l;
}

// An absent exit code is written as "None" and a zero as "Some(0)", so the log tells a child
// without a code from one that ended with 0.
std::string exit_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace

std::expected<backends::BackendRunResult, AppError> backend_run(std::string_view backend_id, std::string_view prompt,
                                                                const backends::BackendRunOptions& options,
                                                                std::uint64_t generation) {
  using std::unexpected;
  const backends::BackendSpec* found = backends::spec(text::trim(backend_id));
  if (found == nullptr) return unexpected(backends::unknown_backend(backend_id));
  const backends::BackendSpec& spec = *found;
  const std::string_view trimmed_prompt = text::trim(prompt);
  if (trimmed_prompt.empty()) return unexpected(AppError::client(400, "A prompt is required."));
  const std::string login_type = backends::run_login_type(options, spec);
  if (auto ok = backends::check_login_type(spec, login_type); !ok) return unexpected(std::move(ok.error()));
  const std::chrono::milliseconds timeout = backends::run_timeout(options);

  // Held until the child has started: a transition waits for it, and none slips in between.
  auto write = account_boundary::begin_write(generation);
  if (!write) return unexpected(std::move(write.error()));
  std::string run_id = backends::run_id_of(options);
  if (auto ok = backends::check_run_id(run_id); !ok) return unexpected(std::move(ok.error()));

  // The same flag goes to the registry and to the supervising job below, which lets a cancel by
  // run id reach a child that is already running.
  const backends::CancelFlag flag = backends::make_cancel_flag();
  auto registered = backends::register_run(run_id, generation, flag);
  if (!registered) return unexpected(std::move(registered.error()));
  // The result has two layers: the outer one holds an error, the inner one is empty when the id
  // was cancelled beforehand. That second case is answered as a normal result with cancelled set,
  // not as an error.
  if (!*registered) {
    backends::BackendRunResult early;
    early.run_id = std::move(run_id);
    early.cancelled = true;
    return early;
  }
  // Owned by this function until it is moved into the job below, so an early return in between
  // gives the registration up.
  backends::RunRegistration registration = std::move(**registered);

  const auto exe = backends::find_binary(spec);
  if (!exe) {
    return unexpected(AppError::config(fmt::format(
        "{} CLI ('{}') was not found on PATH. Install it, then re-check from Settings \u2192 AI models \u2192 "
        "Agent backends.",
        spec.title, spec.binaries.front())));
  }
  auto key = backends::check_run_credentials(spec, login_type);
  if (!key) return unexpected(std::move(key.error()));

  backends::ChildEnv env = backends::build_env(spec, login_type, *key);
  // The extra pairs are appended after the general ones, and their secret values join the scrub
  // list, so the child's output is scrubbed of them too.
  if (spec.id == "pi") {
    backends::ChildEnv pi = backends::build_pi_slot_env();
    for (auto& pair : pi.pairs) env.pairs.push_back(std::move(pair));
    for (auto& value : pi.scrub) env.scrub.push_back(std::move(value));
  }
  // The child inherits this process's environment with the agent credentials in it, so their
  // values must be on the list as well. Add values before the normalising call below, or they miss
  // that step.
  for (auto& value : backends::inherited_agent_auth_secrets()) env.scrub.push_back(std::move(value));
  backends::normalize_scrub_secrets(env.scrub);

  backends::PreparedChildRun child;
  child.kind = std::string(spec.id);
  child.label = std::string(spec.title) + " CLI";
  std::error_code ec;
  // The child starts in another folder, where a relative path would lead somewhere else. If the
  // path cannot be made absolute, it is used as it was found.
  child.program = std::filesystem::absolute(*exe, ec);
  if (ec) child.program = *exe;
  child.args = spec.build_args(trimmed_prompt, backends::run_model(options));
  child.env = std::move(env.pairs);
  child.inherit_env = true;
  child.inherit_agent_credentials = true;  // nothing removed; their values are scrubbed above

  // Names the backend, the program and the run, but leaves the prompt, the arguments and the
  // environment out of the log.
  backends_log()->info("backends: spawning {} ({}) run {}", spec.id, text::from_utf8_lossy(child.program.native()),
                       run_id);
  // Not the application's own folder, where an agent could write: a fresh one, gone afterwards.
  auto folder = backends::RunFolder::create();
  if (!folder) return unexpected(std::move(folder.error()));
  // The folder object is a local of this function, so it outlasts the wait below and the child
  // keeps its working folder for as long as it runs.
  auto started = backends::launch_prepared_child(child, folder->path(), run_id);
  if (!started) return unexpected(std::move(started.error()));
  // Let go before the wait: the child may run until its time-out, and an account transition would
  // otherwise have to wait that long for this write to end.
  write->release();

  runtime::declare_long_running();
  // The child, the scrub list and the registration are moved away and must not be used here
  // afterwards; the run id is still needed for the log line below.
  auto result = backends::collect_in_own_job(std::move(*started), run_id, std::move(env.scrub),
                                             std::move(registration), timeout, flag, generation);
  if (!result) return unexpected(std::move(result.error()));

  // Fails when the generation no longer holds, for instance after an account switch during the
  // run. The finished result is then dropped and the caller gets the error.
  auto again = account_boundary::begin_write(generation);
  if (!again) return unexpected(std::move(again.error()));
  backends_log()->info("backends: run {} finished (exit={}, timed_out={}, cancelled={}, {}ms)", run_id,
                       exit_text(result->exit_code), result->timed_out, result->cancelled, result->duration_ms);
  again->release();
  return result;
}

void register_backend_commands(Dispatcher& dispatcher) {
  for (const char* name : {"backend_cancel_cmd", "dispatch_agent_cancel_cmd"}) {
    dispatcher.register_handler(name, [](const Args& args) {
      return nlohmann::ordered_json(backends::backend_cancel_cmd(args.text(0)));
    });
  }
  // One probe after another, in table order.
  dispatcher.register_handler("backends_list_cmd", [](const Args&) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& spec : backends::kBackends) out.push_back(backends::to_json(backends::status_for(spec)));
    return out;
  });
  dispatcher.register_handler("backend_status_cmd", [](const Args& args) {
    const std::string& id = args.text(0);
    const auto* spec = backends::spec(text::trim(id));
    if (spec == nullptr) throw backends::unknown_backend(id);
    return backends::to_json(backends::status_for(*spec));
  });
  dispatcher.register_record<backends::BackendRunOptions>("BackendRunOptions");
  dispatcher.register_handler("backend_run_cmd", [](const Args& args) {
    // Read again from the text as sent when the call came as text: a repeated key is seen only
    // there (the parsed value keeps the last one).
    backends::BackendRunOptions options;
    if (args.has(2)) {
      const auto sent = args.sent_text(2);
      auto read = sent ? json::from_text<backends::BackendRunOptions>(*sent)
                       : json::from_value<backends::BackendRunOptions>(args.json(2));
      // The line below relies on reject not returning, because a failed read leaves no value to
      // move from.
      if (!read) args.reject(2, read.error().message());
      options = std::move(*read);
    }
    auto result = backend_run(args.text(0), args.text(1), options, args.unsigned_int(3));
    // backend_run returns its errors, while handlers report theirs by throwing, so the error is
    // turned into an exception here.
    if (!result) throw std::move(result.error());
    return backends::to_json(*result);
  });
}

}  // namespace zorv::app
