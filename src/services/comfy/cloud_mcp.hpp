#pragma once
// zorv::comfy the Comfy Cloud MCP client: cloud_call carries one JSON-RPC request to the
// service's MCP endpoint (endpoints().cloud_mcp_url) as a session of its own, over the MCP
// client's exchange with the Comfy Cloud key in "X-API-Key"; three pure readers take apart what
// the service's tools answer.
//
// Nothing is kept between calls: no session, connection or client. The key is sent only to the
// endpoint (never to another origin a redirect names) and appears in no error text or log line.
// Threads: any; calls share nothing and block the caller.

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/mcp_client.hpp"
#include "types/free_json.hpp"

namespace zorv::comfy {

// Service texts quoted in messages are cut to this many characters.
inline constexpr std::size_t kCloudQuoteChars = 300;

// The MCP client's exchange as Comfy Cloud speaks it: "X-API-Key", the endpoints' request
// time-out and certificate authorities, and the failure texts of this module (all AppError
// Stream): "can't reach {host} ({detail})"; "API key rejected — check it at
// {account host}/profile/api-keys"; "HTTP {status}: {body}"; "Bad MCP response: {detail}";
// "Comfy Cloud returned an empty response"; "Comfy Cloud handshake failed: {error}";
// "Comfy Cloud: {message}".
mcp_client::Exchange cloud_exchange();

// One session: initialize, the initialized notification (its outcome ignored), then `method`
// with `params` (id 2). The reply's "result" (null when it has none); a result whose "isError"
// is true fails, whatever the method. A call ended by `cancel` throws zorv::Cancelled.
// `timeout` shortens the endpoints' limit of each of the session's requests.
[[nodiscard]] std::expected<types::FreeJson, AppError> cloud_call(
    std::string_view api_key, std::string_view method, const types::FreeJson& params,
    const CancelToken& cancel = CancelToken::never(),
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// An answer body: one JSON document when it starts with "{", else an event stream (the MCP
// client's reader, with this module's texts).
[[nodiscard]] std::expected<types::FreeJson, AppError> parse_mcp_body(std::string_view body);

// The payload of a tool result: "structuredContent" when present (whatever it holds), else the
// first content text read as JSON (the text itself as a string when it is not JSON), else the
// whole result.
nlohmann::json tool_payload(const nlohmann::json& result);

// The first text under one of `keys` (in order) at the top level of an object, else one level
// down: members in ascending name order, each tried with every key. Only texts count; arrays are
// not looked into.
std::optional<std::string> find_string_like(const nlohmann::json& value,
                                            std::span<const std::string_view> keys);

// Appends every text of `value` that begins with "https://" (exactly) and is not the MCP
// endpoint's own address, depth-first (arrays in order, objects by ascending member name).
// Repeats are kept; what `out` held stays in front.
void collect_urls(const nlohmann::json& value, std::vector<std::string>& out);

}  // namespace zorv::comfy
