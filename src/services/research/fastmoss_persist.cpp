#include "research/fastmoss_persist.hpp"

#include <exception>
#include <expected>
#include <utility>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "research/fastmoss.hpp"
#include "research/research_context.hpp"
#include "research/research_proxy.hpp"
#include "store/account_boundary.hpp"
#include "sync/server_url.hpp"

namespace zorv::research::fastmoss_persist {

namespace {

// What the failed delivery's warning shows; none for the outcomes that are done or silent.
using Problem = std::optional<std::string>;

struct Target {
  std::string base;
  std::string token;
};

void warn(std::string_view problem) {
  log::logger(kLogTarget)->warn("FastMoss capture persist failed (chat result unchanged): {}",
                                problem);
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

// The server base and the session token of the expected generation, read under its account
// write. A refused write or no usable token: nothing to send (a value holding none). A base
// that may not carry a bearer token counts as signed out, as for every research context.
std::expected<std::optional<Target>, AppError> read_target(std::uint64_t expected) {
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::nullopt;
  auto base = sync::server_base_url();
  if (!base) return std::unexpected(std::move(base.error()));
  std::optional<std::string> token = session_jwt();
  if (!token) return std::nullopt;
  const auto parsed = url::parse(*base);
  if (!parsed || !url::carries_bearer_safely(*parsed)) return std::nullopt;
  return Target{std::move(*base), std::move(*token)};
}

Problem deliver(const FastmossCapture& capture, std::uint64_t expected, const CancelToken& cancel) {
  auto target = read_target(expected);
  if (!target) return target.error().message();
  if (!*target) return std::nullopt;
  auto client = research_proxy::service_client(kDeliveryTimeout);
  if (!client) return std::move(client.error());
  http::Request request =
      research_proxy::service_post((*target)->base, kCapturesPath, (*target)->token,
                                   json::dump_compact(body_json(capture)));
  // A generation published from the read on cancels the request: the capture was the previous
  // account's research and is not posted under another's session.
  account_boundary::GenerationBoundCancel bound(expected, cancel);
  if (bound.changed()) return std::nullopt;
  auto sent = client->send(std::move(request), bound.token());
  if (bound.changed() || cancel.is_cancelled()) return std::nullopt;
  if (!sent) return std::move(sent.error().text);
  return research_proxy::delivery_status_problem(sent->status());
}

}  // namespace

std::string args_hash(const nlohmann::json& value) {
  return hash::sha256_hex(json::dump_compact(value));
}

std::optional<std::string> market_from_args(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (const char* key : {"market", "region", "country"}) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<FastmossCapture> capture_from_call(std::string_view server_id, std::string_view tool,
                                                 const nlohmann::json& arguments,
                                                 nlohmann::json result, bool http_ok) {
  if (!is_fastmoss_id(server_id)) return std::nullopt;
  FastmossCapture capture;
  capture.tool = std::string(tool);
  capture.args = arguments;
  capture.args_hash = args_hash(arguments);
  capture.market = market_from_args(arguments).value_or("US");
  capture.response = std::move(result);
  capture.http_ok = http_ok;
  capture.zorv_client_id = current_entity_id();
  return capture;
}

nlohmann::ordered_json body_json(const FastmossCapture& capture) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["tool"] = capture.tool;
  body["args"] = capture.args;
  body["args_hash"] = capture.args_hash;
  body["market"] = text_or_null(capture.market);
  body["response"] = capture.response;
  body["http_ok"] = capture.http_ok;
  body["requested_by"] = text_or_null(capture.requested_by);
  body["zorv_session_id"] = text_or_null(capture.zorv_session_id);
  body["zorv_client_id"] = text_or_null(capture.zorv_client_id);
  return body;
}

void emit(const FastmossCapture& capture, std::uint64_t expected_generation,
          const CancelToken& cancel) {
  try {
    if (const Problem problem = deliver(capture, expected_generation, cancel)) warn(*problem);
  } catch (const std::exception& e) {
    // Nothing of a delivery may reach the turn that made the call.
    warn(e.what());
  }
}

}  // namespace zorv::research::fastmoss_persist
