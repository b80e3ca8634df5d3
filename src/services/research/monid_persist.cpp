#include "research/monid_persist.hpp"

#include <array>
#include <exception>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "research/brelm_outbox.hpp"
#include "research/fastmoss_persist.hpp"
#include "research/research_context.hpp"

namespace zorv::research::monid_persist {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 9> kHandleKeys = {
    "username", "handle", "uniqueId", "unique_id", "screen_name", "channel", "url", "domain",
    "website"};

void warn_refused(std::string_view problem) {
  log::logger(kLogTarget)->warn("Monid capture could not enter the durable outbox: {}", problem);
}

std::optional<std::string> handle_in(const Json& candidate) {
  if (!candidate.is_object()) return std::nullopt;
  for (std::string_view key : kHandleKeys) {
    const auto it = candidate.find(key);
    if (it == candidate.end() || !it->is_string()) continue;
    std::string_view value = text::trim(it->get_ref<const std::string&>());
    while (value.starts_with('@')) value.remove_prefix(1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> run_id_of(const Json& response) {
  if (!response.is_object()) return std::nullopt;
  auto it = response.find("id");
  if (it == response.end()) it = response.find("runId");
  if (it == response.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

std::optional<std::string> platform_from_endpoint(std::string_view endpoint) {
  const std::string lower = text::to_ascii_lowercase(endpoint);
  const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("instagram")) return "instagram";
  if (has("twitter") || has("/x/")) return "twitter";
  if (has("youtube")) return "youtube";
  if (has("linkedin")) return "linkedin";
  if (has("facebook")) return "facebook";
  if (has("brand") || has("website") || has("scrape")) return "website";
  return std::nullopt;
}

std::optional<std::string> handle_from_args(const Json& arguments) {
  const Json* request = &arguments;
  if (arguments.is_object()) {
    if (const auto input = arguments.find("input"); input != arguments.end()) request = &*input;
  }
  if (request->is_object()) {
    for (const char* member : {"body", "queryParams", "pathParams"}) {
      const auto it = request->find(member);
      if (it == request->end()) continue;
      if (auto handle = handle_in(*it)) return handle;
    }
  }
  return handle_in(arguments);
}

void emit_from_run(const ResearchContext& context, std::string_view provider,
                   std::string_view endpoint, const Json& arguments, const Json& response,
                   bool http_ok) {
  try {
    MonidCapture capture;
    capture.platform = platform_from_endpoint(endpoint);
    capture.provider = std::string(provider);
    capture.endpoint = std::string(endpoint);
    capture.handle = handle_from_args(arguments);
    capture.args = arguments;
    capture.args_hash = fastmoss_persist::args_hash(arguments);
    capture.response = response;
    capture.http_ok = http_ok;
    capture.run_id = run_id_of(response);
    capture.zorv_client_id = context.research_entity;
    emit(std::move(capture), context);
  } catch (const std::exception& e) {
    // The tool call's result goes back whatever happens to its capture.
    warn_refused(e.what());
  }
}

void emit(MonidCapture capture, const ResearchContext& context) {
  try {
    std::vector<brelm_outbox::BrelmOutboxPayload> payloads;
    payloads.emplace_back(std::move(capture));
    if (auto pushed = brelm_outbox::push_payloads(context, std::move(payloads)); !pushed) {
      warn_refused(pushed.error().message());
      return;
    }
    brelm_outbox::kick(context);
  } catch (const std::exception& e) {
    warn_refused(e.what());
  }
}

nlohmann::ordered_json body_json(const MonidCapture& capture, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["platform"] = text_or_null(capture.platform);
  body["provider"] = capture.provider;
  body["endpoint"] = capture.endpoint;
  body["handle"] = text_or_null(capture.handle);
  body["args"] = capture.args;
  body["args_hash"] = capture.args_hash;
  body["response"] = capture.response;
  body["http_ok"] = capture.http_ok;
  body["run_id"] = text_or_null(capture.run_id);
  body["zorv_client_id"] = text_or_null(capture.zorv_client_id);
  body["idempotency_key"] = std::string(idempotency_key);
  body["workspace_id"] = text_or_null(workspace);
  return body;
}

}  // namespace zorv::research::monid_persist
