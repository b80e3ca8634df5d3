#pragma once
// Social-research captures: the capture record (MonidCapture), one direct call of the
// social-research connector with what was asked and what came back, with its stored form inside
// research outbox rows, how a finished call becomes one (platform, handle, run id, argument hash,
// client) and enters the research outbox, and the request body in which the outbox drain posts
// one. Log target "zorv_lib::monid_persist".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::research {
class ResearchContext;
}

namespace zorv::research::monid_persist {

inline constexpr std::string_view kLogTarget = "zorv_lib::monid_persist";

struct MonidCapture {
  std::optional<std::string> platform;  // from the endpoint
  std::string provider;                 // the call's provider, or "catalog"
  std::string endpoint;                 // the call's endpoint, or the tool name
  std::optional<std::string> handle;    // the account handle of the arguments
  nlohmann::json args;                  // the call's arguments, unchanged
  std::string args_hash;                // 64 lower-case hex digits
  nlohmann::json response;              // the call's result, unchanged and complete
  bool http_ok = false;
  std::optional<std::string> run_id;          // the run id of the response
  std::optional<std::string> zorv_client_id;  // the research entity of the call's context
  bool operator==(const MonidCapture&) const = default;
};

// The platform named by the endpoint (ASCII lower-cased): "instagram"; "twitter" (also "/x/");
// "youtube"; "linkedin"; "facebook"; "website" for "brand", "website" or "scrape"; else none.
std::optional<std::string> platform_from_endpoint(std::string_view endpoint);

// The account handle of the arguments: the request is their "input" when they have one, else
// the arguments; in the request's "body", "queryParams" and "pathParams", then the arguments
// themselves (each only when an object), the first of the keys username, handle, uniqueId,
// unique_id, screen_name, channel, url, domain, website that is a string with something left once
// trimmed and rid of its leading "@" signs.
std::optional<std::string> handle_from_args(const nlohmann::json& arguments);

// The capture of a direct call answered `response` (run id from its string "id", or from its
// string "runId" when it has no "id"; the client the context's research entity), handed to emit.
// Nothing is shortened. Never fails towards the caller.
void emit_from_run(const ResearchContext& context, std::string_view provider,
                   std::string_view endpoint, const nlohmann::json& arguments,
                   const nlohmann::json& response, bool http_ok);

// Pushes the capture into the research outbox under the context, then kicks a drain. A refused
// push is the warning "Monid capture could not enter the durable outbox: {}" and the capture is
// dropped, with no drain started. Never fails towards the caller.
void emit(MonidCapture capture, const ResearchContext& context);

// The twelve members of the post body: the capture's ten (absent ones null), "idempotency_key"
// and "workspace_id" (null when absent).
nlohmann::ordered_json body_json(const MonidCapture& capture, std::string_view idempotency_key,
                                 const std::optional<std::string>& workspace);

}  // namespace zorv::research::monid_persist

// Stored with every member in this order, absent optional ones as null. Reading ignores unknown
// members; a required member missing, or any member given twice, fails naming it; a missing or
// null optional member reads as absent.
template <>
struct zorv::json::Describe<zorv::research::monid_persist::MonidCapture> {
  using R = zorv::research::monid_persist::MonidCapture;
  static constexpr std::string_view name = "MonidCapture";
  static constexpr auto fields = field_table(
      field("platform", &R::platform), field("provider", &R::provider),
      field("endpoint", &R::endpoint), field("handle", &R::handle), field("args", &R::args),
      field("args_hash", &R::args_hash), field("response", &R::response),
      field("http_ok", &R::http_ok), field("run_id", &R::run_id),
      field("zorv_client_id", &R::zorv_client_id));
};
