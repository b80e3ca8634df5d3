#pragma once
// The back end's half of a hosted generation on the Looks page: the request goes to the front
// end as the event kLooksGenerateEvent and the calling tool blocks until the page answers through
// agent_looks_generate_finish, the wait's 780 s pass, or the tool call is stopped. Also the
// application handle the event goes through, set once at start-up.
//
// Failures throw AppError: the account boundary's refusal, the registry's project errors, the
// settings read's error, Config kLooksAccountChanged, Client 400 kLooksNeedsApp (no handle),
// kLooksRequestInFlight, kLooksTimedOut, kLooksCancelled or the page's error text, and Client
// 500 kLooksUnreachable when the handle's application has ended.
// Threads: the blocking calls may run on any thread that may block for 780 s (a blocking-pool
// job or a plain thread), never on the event loop, which delivers the answer. No lock is held
// while waiting, and the account write is released before the wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent_gen/looks_pending.hpp"
#include "core/cancel.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::agent_gen {

inline constexpr std::string_view kLooksGenerateEvent = "zorv://agent-looks-generate";
inline constexpr std::chrono::seconds kLooksLongestWait{780};

inline constexpr std::string_view kLooksAccountChanged =
    "account changed before the hosted Looks request could start";
inline constexpr std::string_view kLooksNeedsApp =
    "Looks hosted generate needs the Zorv app UI. Open the Looks page and run there — Zorv AI "
    "does not send work to Comfy Cloud or Higgsfield.";
inline constexpr std::string_view kLooksUnreachable =
    "Couldn't reach the Looks page to start this generate.";
inline constexpr std::string_view kLooksTimedOut =
    "Looks generate timed out waiting for the Looks page to finish.";
inline constexpr std::string_view kLooksCancelled =
    "The Looks generate was cancelled before it finished.";
inline constexpr std::string_view kLooksRoute = "looks";
inline constexpr std::string_view kLooksNote =
    "Generated on the Looks page with Zorv-hosted models. Outputs landed in Project Assets.";

// The event's payload.
struct LooksGenerateRequest {
  std::string request_id;  // a fresh UUID v4
  std::uint64_t account_generation = 0;
  std::string account_user_id;
  std::string org_id;
  std::string project_id;
  std::string kind;  // "image" or "video" as the calling tool gives it
  std::string prompt;
  std::string engine;
  std::vector<std::string> references;
  std::optional<std::string> look_id;
};

// The ten keys in the payload's order (requestId … lookId); lookId null when absent.
nlohmann::ordered_json to_json(const LooksGenerateRequest& request);

// Keeps a copy of the handle; the first one stays. Start-up, before any agent tool runs.
void set_app_handle(const shell::AppHandle& app);
// Tests: forget the handle, so that the next set_app_handle takes effect.
void reset_app_handle_for_testing();

// Sends a new request (fresh request id) and answers the result object: count, engine, note,
// projectId, route, saved and type, keys in sorted order. Ends early with kLooksCancelled when
// `cancel` (the tool call's token) ends while it waits. Blocking.
nlohmann::json looks_generate_json(std::string_view project_id, std::string_view kind,
                                   std::string_view prompt, std::string_view engine,
                                   const std::vector<std::string>& references,
                                   const std::optional<std::string>& look_id,
                                   std::uint64_t generation, std::string_view account_user_id,
                                   std::string_view org_id, const CancelToken& cancel);

// Checks the request against the account, the project, the organisation and the user under an
// account write, registers it, emits it, releases the write and waits. Blocking.
LooksGenerationOutcome looks_generate(LooksGenerateRequest request, const CancelToken& cancel);

// Waits for the page's answer until kLooksLongestWait of zorv::clock() time have passed since the
// request was registered, or until `cancel` ends; in every end but the answer the request id is unregistered. Blocking.
LooksGenerationOutcome wait_for_looks_generate(PendingLooksGeneration pending,
                                               const CancelToken& cancel);

}  // namespace zorv::agent_gen
