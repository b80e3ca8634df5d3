#pragma once
// zorv::looks hosted_run: a Look render handed to the front end's Looks runner. The request goes
// out as kLooksRunRequestedEvent; the call then waits, at most kHostedLookWait on zorv::clock()'s
// monotonic time, for the first terminal kLooksRunStatusEvent of its own request id, and turns it
// into the tool's result or error after checking the runner's saved-asset evidence.
//
// Failures throw AppError (the texts below; the account boundary's and the project store's
// errors unchanged); a wait ended by the caller's token throws zorv::Cancelled. Threads: any but
// the event loop (the statuses arrive there); several runs may wait at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "platform/shell.hpp"
#include "types/free_json.hpp"

namespace zorv::looks {

inline constexpr std::chrono::seconds kHostedLookWait{780};

// Everything the runner is asked for.
struct HostedLookPlan {
  shell::AppHandle app;
  std::string project_id;
  std::string look_id;
  std::string request_id;  // a fresh version-4 UUID
  std::string org_id;
  std::string account_user_id;
  std::optional<types::FreeJson> origin;  // an object, passed to the runner unchanged
  std::uint32_t batch = 1;                // 1 to 4
  bool prompt_improve = false;
};

// The request payload, keys sorted: accountGeneration, accountUserId, batch, chatOrigin (null
// without an origin), lookId, orgId, projectId, promptImprove, requestId.
nlohmann::json hosted_look_request(const HostedLookPlan& plan, std::uint64_t generation);

// In this order: an account write for `generation` and the project in the active organisation;
// the status listener; the request emitted (an application that has gone is Client 503 "Could
// not hand the Look to the frontend runner: ..."); the write released; the wait. The listener is
// gone on every way out. Nothing is sent to the runner after the request, whatever ends the wait.
nlohmann::json run_hosted_look(const HostedLookPlan& plan, std::uint64_t generation,
                               const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::looks
