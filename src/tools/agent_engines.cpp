/*
 * Settles which engine id an agent runs on and turns blocked ones away with a client error 400.
 * resolve_agent_engine picks one candidate from the provider and model arguments, then makes the
 * same two checks as refuse_blocked, with a longer text for the first.
 */
#include "tools/agent_engines.hpp"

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
  if (contains(text::to_ascii_lowercase(text), "higgsfield"))
    throw AppError::client(400, std::string(kHiggsfieldRefusal));
  if (agent_gen::is_blocked_provider(text)) throw AppError::client(400, std::string(kProviderRefusal));
}

std::string resolve_agent_engine(const std::optional<std::string>& provider,
                                 const std::optional<std::string>& model) {
  std::string candidate = "zorv:auto";
  const std::string_view p = provider ? text::trim(*provider) : std::string_view{};
  const std::string_view m = model ? text::trim(*model) : std::string_view{};
  // A non-blank provider wins and is taken as given, while a model counts only when it is a served
  // engine. Provider " " with model "zorv:x" gives "zorv:x"; no provider with model "other" stays
  // at "zorv:auto".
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

std::string new_shot_id() { return ids::short_id(); }

void strip_external_provider_opt_in(nlohmann::json& params) {
  // Erasing by key throws on JSON that is not an object, hence the check; a missing key is no
  // error.
  if (params.is_object()) params.erase(std::string(kExternalOptInKey));
}

}  // namespace zorv::first_party_mcp
