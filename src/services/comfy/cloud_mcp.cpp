/*
 * Carries single JSON-RPC calls to the Comfy Cloud endpoint over the MCP client and takes apart
 * what the tools answer. cloud_call builds its exchange settings afresh from endpoints() for each
 * call, and the exchange words its failures through cloud_error, so callers see one style of
 * message. The readers send no requests: tool_payload unwraps a result first, then
 * find_string_like or collect_urls search the payload.
 */
#include "comfy/cloud_mcp.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comfy/endpoints.hpp"
#include "comfy/workflow.hpp"
#include "json/json.hpp"
#include "net/url.hpp"

namespace zorv::comfy {

namespace {

using mcp_client::FailureAt;

AppError cloud_failure(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

// The host the messages name: the endpoint's host, or the address as shown when it has none.
std::string host_of(std::string_view shown_url) {
  auto parsed = url::parse(shown_url);
  return parsed ? std::string(parsed->host()) : std::string(shown_url);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new FailureAt value. The return after it covers a value outside the cases with the bare detail.
AppError cloud_error(const mcp_client::Failure& f) {
  switch (f.at) {
    case FailureAt::EmptyUrl:
    case FailureAt::InvalidHeader:
    case FailureAt::Unreachable:
      return cloud_failure(fmt::format("can't reach {} ({})", host_of(f.url), f.detail));
    case FailureAt::AuthRejected:
      return cloud_failure(fmt::format("API key rejected \u2014 check it at {}/profile/api-keys",
                                      endpoints().cloud_account_host));
    case FailureAt::BodyRead:
      return cloud_failure(f.detail);
    case FailureAt::HttpStatus:
      // The body is already cut to kErrorTextChars by the exchange.
      return cloud_failure(fmt::format("HTTP {}: {}", f.status, f.detail));
    case FailureAt::Oversized:
      // Shifting right by 20 divides by 1048576, which turns the byte limit into whole MiB.
      return cloud_failure(fmt::format("Comfy Cloud response larger than {} MiB",
                                      mcp_client::kMaxReplyBytes >> 20));
    case FailureAt::BadJson:
      return cloud_failure(fmt::format("Bad MCP response: {}", f.detail));
    case FailureAt::EmptyResponse:
      return cloud_failure("Comfy Cloud returned an empty response");
    case FailureAt::HandshakeError:
      return cloud_failure(fmt::format("Comfy Cloud handshake failed: {}",
                                      truncate(f.detail, kCloudQuoteChars)));
    case FailureAt::RequestError:
      return cloud_failure(fmt::format("Comfy Cloud: {}", truncate(f.detail, kCloudQuoteChars)));
    case FailureAt::ToolError:
      // Already cut by the exchange.
      return cloud_failure(fmt::format("Comfy Cloud: {}", f.detail));
  }
  return cloud_failure(f.detail);
}

// The order of `keys` decides, not the order of the members: with keys "job_id", "id" and the
// object {"id":"a","job_id":"b"}, the answer is "b". A key that holds a number or null is passed
// over for the next one, and `found` stays as it was when nothing matches.
void try_keys(const nlohmann::json& value, std::span<const std::string_view> keys,
              std::optional<std::string>& found) {
  if (!value.is_object()) return;
  for (const std::string_view key : keys) {
    if (auto it = value.find(key); it != value.end() && it->is_string()) {
      found = it->get<std::string>();
      return;
    }
  }
}

void collect(const nlohmann::json& value, std::string_view own_address,
             std::vector<std::string>& out) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.starts_with("https://") && s.find(own_address) == std::string::npos) out.push_back(s);
  } else if (value.is_array() || value.is_object()) {
    // An object's members come in ascending name order.
    for (const auto& element : value) collect(element, own_address, out);
  }
}

}  // namespace

mcp_client::Exchange cloud_exchange() {
  const Endpoints e = endpoints();
  mcp_client::Exchange exchange;
  exchange.credential_header = "X-API-Key";
  // An empty prefix puts the key in the header by itself.
  exchange.credential_prefix = "";
  exchange.timeout = e.request_timeout;
  exchange.error = &cloud_error;
  exchange.ca_file = e.ca_file;
  return exchange;
}

std::expected<types::FreeJson, AppError> cloud_call(std::string_view api_key,
                                                    std::string_view method,
                                                    const types::FreeJson& params,
                                                    const CancelToken& cancel,
                                                    std::optional<std::chrono::milliseconds> timeout) {
  const std::string url = endpoints().cloud_mcp_url;
  mcp_client::Exchange exchange = cloud_exchange();
  // The caller can shorten the limit but not extend it: against 20 s, a timeout of 5 s gives 5 s
  // and one of 60 s leaves 20 s.
  if (timeout) exchange.timeout = std::min(exchange.timeout, *timeout);
  auto result = mcp_client::rpc(url, std::string(api_key), {}, method, params, cancel, exchange);
  // The exchange reports a call its token ended as unreachable; here it is the caller's stop.
  if (!result && cancel.is_cancelled()) throw Cancelled(cancel.reason());
  if (!result) return result;
  // A call that succeeded on the protocol level can still hold a tool's failure, hence this second
  // check. It takes the same exchange, so the failure gets this module's wording.
  return mcp_client::fail_on_tool_error(std::move(*result), url, exchange);
}

std::expected<types::FreeJson, AppError> parse_mcp_body(std::string_view body) {
  return mcp_client::parse_mcp_body(body, cloud_exchange());
}

nlohmann::json tool_payload(const nlohmann::json& result) {
  if (result.is_object())
    if (auto it = result.find("structuredContent"); it != result.end()) return *it;
  // contains() with a pointer is false for a missing step or a wrong type on the way, so at() is
  // reached only when the element exists.
  const auto pointer = nlohmann::json::json_pointer("/content/0/text");
  if (result.contains(pointer) && result.at(pointer).is_string()) {
    const auto& text = result.at(pointer).get_ref<const std::string&>();
    // The text {"status":"done"} comes back as an object and 42 as a number, while the bare word
    // done is not JSON and comes back as a string.
    if (auto v = json::parse_value(text)) return std::move(*v);
    return text;
  }
  return result;
}

std::optional<std::string> find_string_like(const nlohmann::json& value,
                                            std::span<const std::string_view> keys) {
  std::optional<std::string> found;
  try_keys(value, keys, found);
  if (found || !value.is_object()) return found;
  // Reached only without a top-level match, so a nested text never displaces one at the top. With
  // the key "id", {"job":{"id":"7"}} gives "7"; members that are not objects are skipped by
  // try_keys.
  for (const auto& member : value) {
    try_keys(member, keys, found);
    if (found) return found;
  }
  return found;
}

void collect_urls(const nlohmann::json& value, std::vector<std::string>& out) {
  // The endpoint's own address as it appears in a link: the URL without its scheme.
  const std::string url = endpoints().cloud_mcp_url;
  const auto scheme_end = url.find("://");
  const std::string own = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
  collect(value, own, out);
}

}  // namespace zorv::comfy
