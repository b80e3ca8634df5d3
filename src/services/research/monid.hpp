#pragma once
// The built-in social-research connector's synchronous pieces: which server ids name it, the
// Monid API key of the active workspace (the organisation's stored key; with no active
// organisation or in a staff workspace also the older shared key, then the environment and the
// password manager's `op` tool), the API base, the context one tool call works with
// (MonidContext: the research context with the key and base read under the same account
// snapshot), and the small helpers of the calls (the key demanded, string arguments, path
// segments, tool rows).
//
// Secrets (namespace "workspace"): mcp_token_<org>_monid (the organisation's key, <org> the
// active organisation id trimmed) and mcp_token_monid (the older shared key). Environment:
// MONID_API_KEY, ZORV_MONID_API_KEY, OP_MONID_SECRET_REF, MONID_API_BASE_URL and
// ZORV_FASTMOSS_STAFF_ORG_IDS (the staff ids). A key is secret: never logged, never in an error.
//
// The tool calls of the six tools (call_tool_at, call_tool_with, call_tool_with_research) go the
// signed-in route first (the research service) and, when it is unavailable or refuses the
// sign-in and a key is held, the direct route: one request to the Monid API (`request`), a waited
// run followed to its end (`poll_run`), and a capture of the result queued in the research
// outbox.
//
// Threads: any. token_for_active and env_key block while `op` runs (at most about 2 seconds);
// the password manager's first accepted key is kept for the life of the process. The calls block
// the calling thread for their exchanges and waits, holding no lock across them; a caller's
// account write must be released before.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "research/research_context.hpp"

namespace zorv::research::monid {

inline constexpr std::string_view kSignInText = "Sign in to Zorv to use social research.";
inline constexpr std::string_view kSharedKeyAccount = "mcp_token_monid";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kPollInterval{5};
inline constexpr int kMaxPollReadings = 24;

// "monid", "social", "zorv-social" or "zorv_social" after ASCII lower-casing (no trimming).
bool is_monid_id(std::string_view server_id);

// What one social-research tool call works with, captured once at its start.
struct MonidContext {
  ResearchContext research;
  std::optional<std::string> key;  // none: no allowed source gave one, or the base may not carry it
  std::string api_base;            // never ends in "/"

  // The research context for `expected` (ResearchContext::capture_with) with token_for_active()
  // and then api_base() read while its account write is open; the capture's error.
  [[nodiscard]] static std::expected<MonidContext, AppError> capture(std::uint64_t expected);
  // The same pair read through `context.with_current`, for work that already holds a context;
  // its checks' error.
  [[nodiscard]] static std::expected<MonidContext, AppError> within(const ResearchContext& context);
};

// The key of the active workspace, as stored: the organisation's key; then, with no active
// organisation or in a staff workspace, the older shared key (a staff workspace adopts it: moved
// to the organisation's account under an account write for the current generation; refused,
// nothing moves) and else env_key(). An ordinary workspace gets nothing but its own key.
std::optional<std::string> token_for_active();

// The account the key of the active workspace is stored under: mcp_token_<org>_monid for the
// active organisation (trimmed), mcp_token_monid when none is active. The key command writes it
// and the tools read it first.
std::string key_account_for_active();

// The key stored for the active workspace, as the tools find it without the environment: the
// organisation's key, or in a staff workspace (or with no organisation) the older shared key.
// Reads only; nothing is adopted.
std::optional<std::string> stored_key_for_active();

// Stores the trimmed key under key_account_for_active(), or deletes that account when the value
// is blank. The caller holds the account write of the generation it answers for.
[[nodiscard]] std::expected<void, AppError> set_key_for_active(std::string_view value);

// The accounts an earlier key command wrote for the social server, named after the server id
// it was given ("mcp_token_zorv-social", "mcp_token_social", "mcp_token_zorv_social"); no tool
// reads them.
inline constexpr std::string_view kServerNamedAccounts[] = {
    "mcp_token_zorv-social", "mcp_token_social", "mcp_token_zorv_social"};

// Start-up: a key found under one of kServerNamedAccounts moves to key_account_for_active()
// unless that account already holds one; the server-named account is deleted either way, once
// the key is in place, so the move happens once and a crash in between only repeats it. The
// first failure is returned; what was not reached stays for the next start.
[[nodiscard]] std::expected<void, AppError> move_server_named_keys();

// MONID_API_KEY, then ZORV_MONID_API_KEY (trimmed, not blank), then the password manager's key
// kept from an earlier read, then a read through OP_MONID_SECRET_REF (trimmed, not blank).
std::optional<std::string> env_key();

// `op read <ref> --no-newline` (no shell, standard input /dev/null, at most 2 seconds, then its
// process group killed at once, 64 KiB of output kept): the trimmed output of a run that exited 0
// with UTF-8 output not empty and not beginning with "["; the first such key of the process is
// kept for env_key. Anything else (no `op` on PATH, a time-out, a failure) gives none and keeps
// nothing.
std::optional<std::string> onepassword_monid(std::string_view ref);

// MONID_API_BASE_URL trimmed with every trailing "/" removed, else build::kMonidDefaultApiBase.
std::string api_base();

// The context's key unchanged, or McpAuthRequired kSignInText.
[[nodiscard]] std::expected<std::string, AppError> require_key(const MonidContext& context);

// The named member of the arguments object, a string not blank after trimming, trimmed; else the
// Config error "<name> required".
[[nodiscard]] std::expected<std::string, AppError> arg_str(const nlohmann::json& arguments,
                                                           std::string_view name);

// One URL path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte "%XX" (upper-case hex).
std::string urlencoding_lite(std::string_view text);

// A tool row of the catalog.
mcp_client::McpTool tool(std::string name, std::string description, nlohmann::json schema);

// One request to the API: the base followed by `path`, "Authorization: Bearer <key>" (sensitive),
// "Content-Type: application/json" and "X-Monid-Client: zorv", the body as compact JSON, a fresh
// client with a 30-second total time-out that follows no redirect to another origin; the exchange
// inside the research context's await_while_current. A 2xx answer is its whole JSON body, or
// {"raw": text} when it is not JSON. Errors: Config "unsupported method {}" for anything but
// "GET" and "POST" (nothing sent); the context's checks and the stale account text; McpUnreachable
// with the client's text (also the time-out); McpAuthRequired with the body for a 401;
// McpProtocol "HTTP {status text}: {body}" for any other status and "research reply exceeded
// 16777216 bytes" for a longer answer. Quoted bodies are cleaned and bounded; the key appears in
// no error text. A stop of `cancel` throws Cancelled.
[[nodiscard]] std::expected<nlohmann::json, AppError> request(
    const MonidContext& context, std::string_view key, std::string_view method,
    std::string_view path, const std::optional<nlohmann::json>& body,
    const CancelToken& cancel = CancelToken::never());

// Follows the run of `answer` (its string "id", else its string "runId"; none or empty: the
// answer at once) until its "status" is COMPLETED, FAILED, BLOCKED, STOPPED or TIME_OUT (exactly):
// each reading after a 5-second wait on zorv::clock() inside await_while_current, at most 24
// readings, the 24th answer returned as it is. A reading's error, or the stale error of a wait
// that an account change ends, ends it.
[[nodiscard]] std::expected<nlohmann::json, AppError> poll_run(
    const MonidContext& context, std::string_view key, const nlohmann::json& answer,
    const CancelToken& cancel = CancelToken::never());

// MonidContext::capture for `expected_generation` (its error), then call_tool_with.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_tool_at(
    std::string_view tool, const nlohmann::json& arguments, std::uint64_t expected_generation,
    const CancelToken& cancel = CancelToken::never());
// MonidContext::within the held context (its error), then call_tool_with.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_tool_with_research(
    const ResearchContext& research, std::string_view tool, const nlohmann::json& arguments,
    const CancelToken& cancel = CancelToken::never());
// The signed-in route (research_proxy::call_research on "/brelm/research/social/call" with the
// arguments' boolean "wait", else true): its answer once the context is still current, a drain
// kicked. Unavailable (AppError::is_brelm_unavailable) or McpAuthRequired, with a key: the direct
// route by the tool's exact name, and a capture of its answer queued (monid_persist::emit_from_run);
// without a key: the unavailability error, or McpAuthRequired kSignInText. Any other error as it
// is.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_tool_with(
    const MonidContext& context, std::string_view tool, const nlohmann::json& arguments,
    const CancelToken& cancel = CancelToken::never());

// Test support: forgets the password manager's kept key and the unsafe-base warning.
void reset_for_testing();
// Test support: the password manager's kept key.
std::optional<std::string> kept_onepassword_key_for_testing();

}  // namespace zorv::research::monid

namespace zorv::research {
using monid::is_monid_id;
}  // namespace zorv::research
