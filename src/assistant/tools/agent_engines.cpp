/*
 * Settles which render engine an agent's tool call ends up with. resolve_agent_engine turns the
 * provider and model texts into one id and throws on blocked names; kind_safe_engine compares an
 * id's route with the image or video request and keeps it, falls back to the adapting default or
 * throws. The functions share no state, and refusals are client errors with status 400.
 */
#include "tools/agent_engines.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_gen/provider_block.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace zorv::first_party_mcp {

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

bool is_served_engine(std::string_view id) {
  const std::string_view t = text::trim(id);
  if (t == "auto" || t == "zorv:auto") return true;
  return t.size() >= 5 && t.starts_with("zorv:");
}

void refuse_blocked(std::string_view text) {
  // This name is tested first so that it gets its own refusal text, even if is_blocked_provider
  // would match it too.
  if (contains(text::to_ascii_lowercase(text), "higgsfield"))
    throw AppError::client(400, std::string(kHiggsfieldRefusal));
  if (agent_gen::is_blocked_provider(text)) throw AppError::client(400, std::string(kProviderRefusal));
}

std::string resolve_agent_engine(const std::optional<std::string>& provider,
                                 const std::optional<std::string>& model) {
  std::string candidate = "zorv:auto";
  const std::string_view p = provider ? text::trim(*provider) : std::string_view{};
  const std::string_view m = model ? text::trim(*model) : std::string_view{};
  // A non-empty provider wins over the model, served or not, and is then held to the blocked
  // checks below. A model that is not served is passed over: no provider and model "foo" give
  // "zorv:auto".
  if (!p.empty()) {
    candidate = std::string(p);
  } else if (!m.empty() && is_served_engine(m)) {
    candidate = std::string(m);
  }
  if (contains(text::to_ascii_lowercase(candidate), "higgsfield"))
    throw AppError::client(400, std::string(kHiggsfieldLongRefusal));
  if (agent_gen::is_blocked_provider(candidate)) throw AppError::client(400, std::string(kProviderRefusal));
  return candidate;
}

bool engine_route_is_video(std::string_view id) {
  const std::string lower = text::to_ascii_lowercase(id);
  if (contains(lower, "video")) return true;
  // Whole tokens are compared, so "zorv:a-i2v" counts as video while "zorv:ai2v" splits into
  // "zorv" and "ai2v" and does not. The last token has no separator after it, so it is tested
  // before the npos exit.
  std::string_view rest = lower;
  for (;;) {
    const std::size_t end = rest.find_first_of("-/:_");
    const std::string_view token = rest.substr(0, end);
    if (token == "t2v" || token == "i2v" || token == "is2v") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

bool served_engine_kind_mismatch(std::string_view id, bool video_request) {
  // The defaults name no route kind; without this exit "zorv:auto" would read as an image engine
  // and mismatch every video request.
  if (!is_served_engine(id) || id == "auto" || id == "zorv:auto") return false;
  return engine_route_is_video(id) != video_request;
}

std::string kind_safe_engine(std::string id, bool explicit_model, bool video_request) {
  if (!served_engine_kind_mismatch(id, video_request)) return id;
  if (!explicit_model) return "zorv:auto";
  const std::string_view engine_kind = video_request ? "an image" : "a video";
  const std::string_view request_kind = video_request ? "video" : "image";
  throw AppError::client(
      400, fmt::format("{} is {} engine — this is a {} request. Pass a {} route (list_models) or "
                       "omit model to use the Looks default.",
                       id, engine_kind, request_kind, request_kind));
}

std::vector<nlohmann::json> list_agent_engines() {
  return {nlohmann::json{
      {"id", "zorv:auto"},
      {"label", "Looks hosted catalog"},
      {"available", true},
      {"hint", "Same models as the Looks page. Pass zorv:<catalog-id> or omit model. External "
               "providers must be run directly from the trusted Looks UI."},
  }};
}

std::string new_shot_id() { return ids::short_id(); }

void strip_external_provider_opt_in(nlohmann::json& params) {
  // Erasing by key throws on JSON that is not an object, hence the type test; an absent key is a
  // no-op.
  if (params.is_object()) params.erase(std::string(kExternalOptInKey));
}

}  // namespace zorv::first_party_mcp
