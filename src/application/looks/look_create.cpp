/*
 * Creates a Look from either a registry template or a written brief and saves it in a project.
 * h_create_look opens an account write, resolves the project and checks the arguments, then has
 * from_template or from_brief fill a Composed, the common form that the save reads. The brief path
 * gives up the write while the model works, so the handler opens a second one for the same
 * generation and checks the project again before saving. Failures on either path are thrown, so a
 * refused call saves nothing.
 */
#include "looks/look_create.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "directions/compile.hpp"
#include "directions/directions_store.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "looks/look_render.hpp"
#include "looks/look_seeds.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "tools/registry.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::looks {

namespace look_create {
namespace {

using Json = nlohmann::json;

// The order of the keys is their precedence: when several spellings are present, the first that
// arg_str accepts wins and the rest are ignored.
std::optional<std::string> first_text(const Json& args, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto v = first_party_mcp::arg_str(args, key)) return v;
  }
  return std::nullopt;
}

// Turns a refused write into a throw. The returned guard holds the write for as long as the caller
// keeps it.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  return std::move(*write);
}

// What the save needs, from either source.
struct Composed {
  std::string name;
  std::string base_prompt;
  Json direction;
  std::optional<Json> template_ref;
  // A view, not a copy, so the text it is set to must outlive the Composed.
  std::string_view note;
};

Composed from_template(const std::string& template_id, const std::optional<std::string>& name) {
  const first_party_mcp::RegistryArtifact* found = nullptr;
  // Both kind and id must match, so an artifact of another kind with the same id is passed over.
  for (const auto& artifact : first_party_mcp::artifacts()) {
    if (artifact.kind == "template" && artifact.id == template_id) {
      found = &artifact;
      break;
    }
  }
  if (!found) {
    throw AppError::client(404, "No template \"" + template_id +
                                    "\" in the registry - browse ids with zorv-media search_techniques.");
  }
  // Only an explicit "board" surface is refused; a template with no payload, no surface or a
  // surface that is not text goes on as a Look.
  if (found->template_) {
    const Json& payload = found->template_->value();
    const auto surface = payload.is_object() ? payload.find("surface") : payload.end();
    if (payload.is_object() && surface != payload.end() && surface->is_string() &&
        surface->get_ref<const std::string&>() == "board") {
      throw AppError::client(400, std::string(kBoardTemplateNotLook));
    }
  }
  DirectionSeed seed = template_seed(*found);
  // A name given by the caller takes precedence over the template's own.
  return Composed{name.value_or(seed.name), std::move(seed.base_prompt), seed.direction.value(),
                  seed.template_ref.value(), kTemplateNote};
}

// Works on any JSON value, since find on something other than an object gives end(); a member of
// the wrong type counts as missing.
std::optional<std::string> string_member(const Json& value, const char* key) {
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Takes the handler's guard by reference because it has to release it midway; the guard is empty
// when this returns.
Composed from_brief(const std::string& brief, const std::optional<std::string>& name,
                    std::optional<account_boundary::AccountWrite>& first_guard,
                    const CancelToken& cancel) {
  // Settings, key and model are settled while the guard is still held, before the account is free
  // to change.
  auto settings = workspace::get_settings_retrying();
  if (!settings) throw std::move(settings.error());
  const llm::Provider provider = llm::Provider::from_str(settings->ai_provider);
  const std::string key = llm::active_key();
  const std::string model = llm::clamp_model(provider, direction::kCompileModel);

  // No account write is held while the model works: a transition does not wait for it, and the
  // second guard refuses the save once it has happened.
  first_guard.reset();
  const llm::LlmClient client;
  // Model failures are handed back as values, so compile_direction_with_retry sees them itself.
  // The lambda captures locals by reference and must not outlive this function.
  const direction::ModelCall call = [&](std::vector<Json> messages, std::string_view system)
      -> std::expected<std::string, AppError> {
    auto reply = llm::chat(client, key, model, system, std::move(messages),
                           direction::kCompileTemperature, provider, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->content);
  };
  auto compiled = direction::compile_direction_with_retry(call, brief);
  if (!compiled) throw std::move(compiled.error());

  Composed out;
  out.note = kBriefNote;
  // The caller's name comes first, then the one the model proposed, then the untitled default.
  if (name) {
    out.name = *name;
  } else if (auto named = string_member(*compiled, "name")) {
    out.name = std::move(*named);
  } else {
    out.name = std::string(directions_store::kUntitledLook);
  }
  // A missing prompt is tolerated as empty text, unlike a missing direction, which stops the call
  // below.
  out.base_prompt = string_member(*compiled, "base_prompt").value_or(std::string());
  // A reply that is not an object takes the same path as one without the key.
  const auto direction = compiled->is_object() ? compiled->find("direction") : compiled->end();
  if (direction == compiled->end()) {
    throw AppError(app_error::InvalidDirection{{"Compile output missing 'direction' object"}});
  }
  out.direction = *direction;
  return out;
}

}  // namespace
}  // namespace look_create

nlohmann::json h_create_look(const nlohmann::json& args, std::uint64_t expected_generation,
                             const CancelToken& cancel) {
  using namespace look_create;
  // A stale generation is refused here, before any project lookup or model call.
  std::optional<account_boundary::AccountWrite> first_guard = open_write(expected_generation);

  const std::string project_id = first_party_mcp::resolve_project(args);
  (void)registry::require_active_org(registry::get_project(project_id));

  const std::optional<std::string> brief = first_text(args, {"brief", "context"});
  const std::optional<std::string> template_id = first_text(args, {"templateId", "template_id", "template"});
  const std::optional<std::string> name = first_party_mcp::arg_str(args, "name");
  // Exactly one source is accepted, and this is settled before the registry is searched or the
  // model is called.
  if (!brief && !template_id) throw AppError::client(400, std::string(kCreateLookNeedsSource));
  if (brief && template_id) throw AppError::client(400, std::string(kCreateLookTwoSources));
  if (brief && text::char_count(*brief) > kMaxLookBriefChars)
    throw AppError::client(400, std::string(kCreateLookBriefTooLong));

  Composed composed = template_id ? from_template(*template_id, name)
                                  : from_brief(*brief, name, first_guard, cancel);

  // The template path still holds its guard at this point and the brief path does not; the reset
  // suits both, so the call never holds two writes at once.
  first_guard.reset();
  // Opened for the generation the call began with, not the current one, so a Look composed before
  // an account change is not saved after it. The project check is repeated because the project may
  // have changed while no write was held. The guard then lasts until the function returns.
  const account_boundary::AccountWrite second_guard = open_write(expected_generation);
  (void)registry::require_project_in_active_org(project_id);
  // The template reference stays empty for a Look made from a brief.
  const directions_store::DirectionArtifact saved = directions_store::save_direction_full(
      project_id, composed.name, composed.base_prompt, composed.direction,
      std::move(composed.template_ref));
  Json out = look_json(project_id, saved);
  out["note"] = std::string(composed.note);
  return out;
}

}  // namespace zorv::looks
