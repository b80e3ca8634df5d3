#pragma once
// The MCP client over HTTP: one JSON-RPC 2.0 session per call (the initialize exchange, the
// initialized notification, the caller's request), replies as one JSON document or as an event
// stream, and the two MCP operations the system needs, tools/list and tools/call.
//
// No state between calls: every call opens its own session and abandons it. Calls block the
// calling thread; each POST is bounded by the exchange's time-out (30 s) on zorv::clock(), and
// the whole call ends early, as unreachable, when `cancel` ends. Any thread may call.
//
// The exchange is written once and parametrised (`Exchange`): another JSON-RPC-over-HTTP client
// passes its own credential header, time-out and error texts. Error texts name a server as
// shown_server_at does (its display name, and of its address scheme, host and port only: a path
// may carry a key as much as a query or user info) and never show a token.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"
#include "types/free_json.hpp"

namespace zorv::mcp_client {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
// Twice the stdio line limit: a larger reply body fails instead of filling memory.
inline constexpr std::size_t kMaxReplyBytes = 16'777'216;
// Every failure's detail (error bodies, failed tool results, servers' messages) is cut to this many
// characters.
inline constexpr std::size_t kErrorTextChars = 300;

// Where an exchange failed; `mcp_error` turns each into its variant and text.
enum class FailureAt : std::uint8_t {
  EmptyUrl,        // McpUnreachable "empty MCP server URL"
  InvalidHeader,   // a header value with a line break or NUL: McpUnreachable "{url} ({detail})"
  Unreachable,     // no reply head: McpUnreachable "{url} ({detail})"
  AuthRejected,    // 401, 403: McpAuthRequired "{url} rejected the credentials (HTTP {status})"
  BodyRead,        // reading the body failed: McpUnreachable "{detail}"
  HttpStatus,      // 300 to 399 and 400 or above: McpProtocol "HTTP {status} from {url}: {detail}"
  Oversized,       // McpProtocol "{url} sent an oversized response"
  BadJson,         // McpProtocol "bad MCP response: {detail}"
  EmptyResponse,   // McpProtocol "MCP server returned an empty response"
  HandshakeError,  // McpProtocol "MCP handshake with {url} failed: {detail}"
  RequestError,    // McpProtocol "{url}: {detail}"
  ToolError,       // McpProtocol "{detail}"
};

struct Failure {
  FailureAt at = FailureAt::Unreachable;
  std::string url;  // the server as shown_server_at shows it
  int status = 0;   // HTTP status where one applies, else 0
  std::string detail;  // valid UTF-8, cut by `truncate` to kErrorTextChars
};

// The MCP texts and variants of the failures above.
AppError mcp_error(const Failure& failure);

// What one JSON-RPC-over-HTTP session varies between its users. The defaults are MCP's.
struct Exchange {
  // The token goes out as `credential_header`: `credential_prefix` + trimmed token; a token that
  // is blank after trimming sends no such header.
  std::string credential_header = "Authorization";
  std::string credential_prefix = "Bearer ";
  std::chrono::milliseconds timeout{30'000};  // per POST, connection to last body byte
  std::size_t max_reply_bytes = kMaxReplyBytes;
  std::string client_name = "zorv";
  std::string client_version = "1.0.0";
  AppError (*error)(const Failure&) = &mcp_error;
  // Trust these PEM certificate authorities instead of the system's (self-hosted servers, tests).
  std::optional<std::string> ca_file;
  // The server's display name, which error texts show before its address; empty: none.
  std::string server_name;
};

// The MCP defaults.
const Exchange& mcp_exchange();

// One POST's outcome: the reply value (null for a blank body) and the session id the server gave.
struct PostReply {
  types::FreeJson value;
  std::optional<std::string> session_id;
};

// One MCP session: initialize, the initialized notification (its outcome ignored), then
// `method` with `params` (id 2). The reply's "result", or null when it has none.
[[nodiscard]] std::expected<types::FreeJson, AppError> rpc(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, std::string_view method, const types::FreeJson& params,
    const CancelToken& cancel = CancelToken::never(), const Exchange& exchange = mcp_exchange());

// One POST of the compact JSON `body`, with the token, the extra headers (in order, unchanged)
// and the session id when there is one.
[[nodiscard]] std::expected<PostReply, AppError> mcp_post(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, const std::optional<std::string>& session_id,
    std::string_view body, const CancelToken& cancel = CancelToken::never(),
    const Exchange& exchange = mcp_exchange());

// A reply body: one JSON document when it starts with "{", else an event stream whose reply is
// the last message without a "method" member (data lines of one event joined with a line feed;
// an event whose joined data does not parse is read line by line).
[[nodiscard]] std::expected<types::FreeJson, AppError> parse_mcp_body(
    std::string_view body, const Exchange& exchange = mcp_exchange());

// `text` cut to `max_chars` characters followed by "…" when it is longer; otherwise unchanged.
// Any bytes may come in (text::outside_error_text): invalid UTF-8 is replaced first.
std::string truncate(std::string_view text, std::size_t max_chars);

// How error texts and logs name an MCP server: its display name in double quotes (cut to
// kShownNameChars), then in brackets where it is reached: `"Docs" (https://mcp.example.com)`,
// `"Files" (/usr/bin/node)`. An address shows its scheme, host and port only
// (http::loggable_origin); a stdio server its command. Without a display name, where alone.
inline constexpr std::size_t kShownNameChars = 100;
std::string shown_server_at(std::string_view name, std::string_view url);
std::string shown_stdio_server(std::string_view name, std::string_view command);
// The one of the two that fits the transport, with the transport's name.
std::string shown_server(const ResolvedTransport& transport);

// The server's tools, in its order (one tools/list, no further pages).
[[nodiscard]] std::expected<std::vector<McpTool>, AppError> list_tools_with_headers(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, const CancelToken& cancel = CancelToken::never(),
    const Exchange& exchange = mcp_exchange());
[[nodiscard]] std::expected<std::vector<McpTool>, AppError> list_tools(
    std::string_view url, const std::optional<std::string>& token,
    const CancelToken& cancel = CancelToken::never());

// `result` unchanged, or the ToolError failure when it is an object whose "isError" is the JSON
// value true: its first content text (or "tool call failed"), cut to 300 characters. `url` is the
// server's, as the failure shows it.
[[nodiscard]] std::expected<types::FreeJson, AppError> fail_on_tool_error(
    types::FreeJson result, std::string_view url, const Exchange& exchange = mcp_exchange());

// One tools/call: the whole result value, through fail_on_tool_error.
[[nodiscard]] std::expected<types::FreeJson, AppError> call_tool_with_headers(
    std::string_view url, const std::optional<std::string>& token,
    const std::vector<NameValue>& headers, std::string_view tool, const types::FreeJson& arguments,
    const CancelToken& cancel = CancelToken::never(), const Exchange& exchange = mcp_exchange());
[[nodiscard]] std::expected<types::FreeJson, AppError> call_tool(
    std::string_view url, const std::optional<std::string>& token, std::string_view tool,
    const types::FreeJson& arguments, const CancelToken& cancel = CancelToken::never());

// The rows of a tools/list result; never fails (rows without a usable name are skipped).
std::vector<McpTool> parse_tools(const types::FreeJson& result);
// The same reader over a plain JSON value, shared with the stdio side's tools/list.
std::vector<McpTool> parse_tools_value(const nlohmann::json& result);

}  // namespace zorv::mcp_client
