/*
 * Runs the rewrite of a prompt before a render and turns its outcome into spend fields, JSON and a
 * status name. prepare_owned_improver gathers provider, key and model into one variant value, and
 * maybe_improve_owned reads that value inside the callback it hands to improve_with. A settings or
 * key failure is therefore stored as a reason first and surfaces later as the callback's error.
 * improver_model_hint stands apart: it names the image model the prompt is meant for, not the
 * model that does the rewriting.
 */
#include "imagegen/owned_improver.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "chat/spend_records.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "llm/keys.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::imagegen {

namespace {

// `text` with every copy of `key` replaced: a provider that refuses a key may quote it back in
// its error, and the fall-back's detail reaches the model, the front end and the logs.
std::string without_key(std::string text, std::string_view key) {
  // An empty key is found at every position, so the loop below would go on inserting markers
  // without end.
  if (key.empty()) return text;
  const std::string_view marker = redaction::kRedactedMarker;
  // The search resumes behind the marker just written, so the marker's own text is never searched
  // and the loop ends.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + marker.size()))
    text.replace(at, key.size(), marker);
  return text;
}

}  // namespace

void note_improvement(chat::RenderSpendEntry& entry, const ImproveOutcome& outcome) {
  // Fields that a case does not name keep their earlier values; a fallback, for one, leaves
  // `improved_prompt` as it was.
  switch (outcome.status) {
    case ImproveStatus::Disabled:
      break;
    case ImproveStatus::Applied:
      entry.raw_prompt = outcome.raw_prompt;
      entry.improved_prompt = outcome.final_prompt;
      entry.prompt_improver = outcome.improver_id;
      break;
    case ImproveStatus::Fallback:
      entry.raw_prompt = outcome.raw_prompt;
      entry.prompt_improver = "fallback:" + outcome.improver_id.value_or("unknown");
      break;
  }
}

std::string_view improve_status_name(ImproveStatus status) {
  switch (status) {
    case ImproveStatus::Disabled: return "disabled";
    case ImproveStatus::Applied: return "applied";
    case ImproveStatus::Fallback: return "fallback";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new status lacks a name.
  return "fallback";
}

nlohmann::ordered_json to_json(const ImproveOutcome& outcome) {
  // The record's own writer keeps its member order; the value form of the record layer sorts keys.
  return nlohmann::ordered_json::parse(json::to_compact(outcome));
}

OwnedImprover prepare_owned_improver(const types::Settings& settings, bool prompt_improve) {
  if (!prompt_improve) return {OwnedImprover::NotRequested{}};
  auto fresh = workspace::get_settings_retrying();
  if (!fresh) return {OwnedImprover::Unavailable{fresh.error().message()}};
  const llm::Provider provider = llm::Provider::from_str(fresh->ai_provider);
  std::string key;
  // An AppError from the key lookup becomes a stored reason, so it does not stop the caller's
  // render; other exceptions pass through.
  try {
    key = llm::active_key();
  } catch (const AppError& error) {
    return {OwnedImprover::Unavailable{error.message()}};
  }
  // Trimming only tests for blankness: a model stored with spaces around it is passed on with
  // them. The view points into `settings`, which has to stay alive until clamp_model has run.
  const std::string_view wanted =
      settings.default_model && !text::trim(*settings.default_model).empty()
          ? std::string_view(*settings.default_model)
          : llm::kFallbackModel;
  return {OwnedImprover::Ready{std::move(key), llm::clamp_model(provider, wanted), provider}};
}

ImproveOutcome maybe_improve_owned(const std::optional<std::string>& model_hint,
                                   const std::optional<std::string>& mode,
                                   const std::optional<std::string>& learning_digest,
                                   std::string_view modality, std::string_view prompt,
                                   const OwnedImprover& improver, bool enabled,
                                   const CancelToken& cancel) {
  // The callback captures its surroundings by reference and is valid only until this call returns.
  return prompt_improver::improve_with(
      model_hint, mode, learning_digest, modality, prompt, enabled,
      [&](const prompt_improver::ImproverRequest& request)
          -> std::expected<std::string, std::string> {
        if (const auto* unavailable = std::get_if<OwnedImprover::Unavailable>(&improver.state))
          return std::unexpected(unavailable->reason);
        const auto* ready = std::get_if<OwnedImprover::Ready>(&improver.state);
        // This is the NotRequested state: `enabled` is on, but the credentials were prepared with
        // `prompt_improve` off.
        if (!ready) return std::unexpected(std::string(kImproverNotPrepared));
        auto rewrite =
            prompt_improver::ask_improver(ready->provider, ready->key, ready->model, request, cancel);
        if (!rewrite) return std::unexpected(without_key(rewrite.error().message(), ready->key));
        return std::move(*rewrite);
      });
}

std::optional<std::string> improver_model_hint(const types::Settings& settings,
                                               std::string_view engine_id) {
  // "openrouter:a/b" gives "a/b", and "openai:" alone gives an empty string rather than none.
  for (const std::string_view prefix : {std::string_view("openai:"), std::string_view("openrouter:")})
    if (engine_id.starts_with(prefix)) return std::string(engine_id.substr(prefix.size()));
  if (!settings.comfyui_checkpoint) return std::nullopt;
  std::filesystem::path path(*settings.comfyui_checkpoint);
  // "dir/model.safetensors/" still names the model file; ".." names no file.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // Only the last extension goes: "model.v2.safetensors" gives "model.v2".
  return text::from_utf8_lossy(path.stem().native());
}

}  // namespace zorv::imagegen
