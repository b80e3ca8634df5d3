#pragma once
// Handlers of the commands that cancel a managed child run by its id: backend_cancel_cmd (any
// run) and dispatch_agent_cancel_cmd (a coding-agent dispatch). Both answer
// backends::backend_cancel_cmd: true for an id of 1 to 256 bytes after trimming, whether or not
// its run has registered yet. The settings page's agent list: backends_list_cmd (the five
// coding agents' statuses in table order, probed one after another) and backend_status_cmd
// (one, by its id trimmed of white space; Client 404 naming the id as sent). And
// backend_run_cmd, one run of an installed coding agent (backend_run below). Register before
// the first call.

#include <cstdint>
#include <expected>
#include <string_view>

#include "backends/child_run.hpp"
#include "backends/run_prep.hpp"
#include "core/error.hpp"

namespace zorv::app {

class Dispatcher;

void register_backend_commands(Dispatcher& dispatcher);

// One run of a coding agent from the settings page, answered when it has ended. In this order,
// the first failure ending it with everything it holds released: the backend by its trimmed id
// (Client 404 naming the id as sent); the trimmed prompt (Client 400 "A prompt is required.");
// the login type (Client 400 when the backend does not take it); an account write for
// `generation`, held until the child has started; the run id (Client 400 past 256 bytes); its
// registration (Client 409 when it is active; an id cancelled beforehand answers a cancelled
// result at once, nothing started); the executable on PATH (Config "{title} CLI ('{binary}')
// was not found on PATH. …"); the key and sign-in checks; then the child, started in a fresh
// empty temporary folder (removed afterwards) as its own process group with this process's
// environment plus the run's pairs, supervised in its own job (time-out, cancel flag, scrubbed
// tails) and answered only when an account write for `generation` opens again afterwards.
// Blocks the calling thread (a worker task declares itself long-running) until the run is over.
[[nodiscard]] std::expected<backends::BackendRunResult, AppError> backend_run(
    std::string_view backend_id, std::string_view prompt, const backends::BackendRunOptions& options,
    std::uint64_t generation);

}  // namespace zorv::app
