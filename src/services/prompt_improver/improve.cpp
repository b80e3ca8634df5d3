/*
 * Rewrites a generation prompt through one chat completion and reports what happened. The
 * registry's texts are joined into a system prompt, and the caller's prompt, with brand learnings
 * when given, becomes a tagged user message. improve_with drives the steps: it fills an outcome
 * with the caller's prompt, builds the request, hands it to a callable and records the rewrite or
 * the reason for its absence. Taking the model call as a parameter keeps these steps apart from
 * settings, provider and key, which run_improver looks up.
 */
#include "prompt_improver/improve.hpp"

#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "prompt_improver/registry.hpp"
#include "types/settings.hpp"
#include "types/tool_envelope.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::prompt_improver {
namespace {

constexpr std::string_view kModePlaceholder = "{{mode}}";

// The wrapper tags of the user message: inserted text that holds one of them could end its own
// wrapper early and speak as instructions.
constexpr std::array<types::FramingTag, 4> kWrapperTags = {{
    {"</brand_learnings>", "&lt;/brand_learnings&gt;"},
    {"<brand_learnings>", "&lt;brand_learnings&gt;"},
    {"</user_prompt>", "&lt;/user_prompt&gt;"},
    {"<user_prompt>", "&lt;user_prompt&gt;"},
}};

// A missing key gives an empty string, so a gap in the registry shortens the system prompt instead
// of failing the request.
std::string lookup(const TextMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Stepping past the inserted text keeps a replacement that itself holds the searched text from
    // being expanded again without end. The searched text must not be empty, since an empty string
    // is found at each position.
    pos += to.size();
  }
}

// A tag name used here needs its opening and closing forms in kWrapperTags; otherwise the body
// could close its own wrapper.
void append_wrapped(std::string& out, std::string_view tag, std::string_view body) {
  out += '<';
  out += tag;
  out += ">\n";
  types::append_escaped_tags(out, body, kWrapperTags);
  out += "\n</";
  out += tag;
  out += '>';
}

// One table serves reading and writing, so a new ImproveOutcome member needs a row here to appear
// in the JSON.
struct ImproveOutcomeTable {
  using T = ImproveOutcome;
  static constexpr std::string_view name = "ImproveOutcome";
  static constexpr auto fields = ::zorv::json::field_table(
      json::field("final_prompt", &T::final_prompt), json::field("raw_prompt", &T::raw_prompt),
      json::field("status", &T::status), json::field("improver_id", &T::improver_id),
      json::field("mapped_model", &T::mapped_model), json::field("mode", &T::mode),
      json::field("modality", &T::modality), json::field("detail", &T::detail));
};

}  // namespace

ImproverRequest build_request(const Registry& registry, std::string_view model,
                              std::string_view modality, std::string_view prompt,
                              const std::optional<std::string>& mode,
                              const std::optional<std::string>& brand_learnings) {
  ImproverRequest request;
  // The mode is settled first because the baseline's placeholder is filled from it below.
  request.mode = mode && registry.mode_strings.contains(*mode) ? *mode : std::string(kDefaultMode);
  request.modality = std::string(modality);

  // An unknown modality borrows the "TEXT:IMAGE" baseline, while request.modality keeps the
  // caller's key.
  std::string baseline = registry.modality_baselines.contains(modality)
                             ? lookup(registry.modality_baselines, modality)
                             : lookup(registry.modality_baselines, "TEXT:IMAGE");
  replace_all(baseline, kModePlaceholder, lookup(registry.mode_strings, request.mode));

  const ModalityRow& row = modality_row(modality);
  if (auto resolved = resolve_improver(registry, model, modality)) {
    request.improver_id = std::move(resolved->improver_id);
    request.mapped_model = std::move(resolved->mapped_model);
  } else if (!row.fallback_improver.empty()) {
    // The row's fallback sets the improver but leaves mapped_model empty, which shows that no map
    // key chose it.
    request.improver_id = std::string(row.fallback_improver);
  }

  // The order of the parts is the order of the system prompt: global rules, baseline, modality
  // notes, improver text, brand instruction.
  std::vector<std::string> parts;
  parts.push_back(registry.global_rules);
  parts.emplace_back(text::trim(baseline));
  for (const std::string_view note : row.notes) {
    if (note.empty()) continue;
    // A note key that the registry lacks is passed over without an error.
    if (const auto it = registry.shared_notes.find(note); it != registry.shared_notes.end())
      parts.emplace_back(text::trim(it->second));
  }
  if (request.improver_id) {
    if (const auto it = registry.improvers.find(*request.improver_id);
        it != registry.improvers.end() && !text::trim(it->second).empty())
      parts.emplace_back(text::trim(it->second));
  }
  const std::string_view brand =
      brand_learnings ? text::trim(*brand_learnings) : std::string_view();
  // The instruction speaks of the brand block, so both hang on the same test: blank learnings add
  // neither.
  if (!brand.empty()) parts.emplace_back(kBrandInstruction);

  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so the system prompt neither starts nor
    // ends with an added blank line.
    if (i > 0) request.system += "\n\n";
    request.system += parts[i];
  }

  if (!brand.empty()) {
    append_wrapped(request.user, "brand_learnings", brand);
    request.user += "\n\n";
  }
  append_wrapped(request.user, "user_prompt", text::trim(prompt));
  return request;
}

std::expected<ImproverRequest, AppError> improve_prompt(
    std::string_view model, std::string_view modality, std::string_view prompt,
    const std::optional<std::string>& mode, const std::optional<std::string>& brand_learnings) {
  const auto& loaded = registry();
  // The error is copied, not moved, because the loaded registry is shared and later calls must
  // find the same error.
  if (!loaded) return std::unexpected(loaded.error());
  return build_request(*loaded, model, modality, prompt, mode, brand_learnings);
}

std::expected<std::string, AppError> ask_improver(llm::Provider provider, std::string_view key,
                                                  std::string_view model,
                                                  const ImproverRequest& request,
                                                  const CancelToken& cancel) {
  // A client of its own per call: its connect time-out is 20 s and nothing bounds a slow but
  // connected answer.
  const llm::LlmClient client;
  std::vector<nlohmann::json> messages;
  messages.push_back(nlohmann::json{{"role", "user"}, {"content", request.user}});
  auto reply = llm::chat(client, key, model, request.system, std::move(messages),
                         kImproverTemperature, provider, cancel);
  // The client refuses a reply of only white space itself; for the improver that is an empty
  // rewrite like any other.
  if (!reply && reply.error().is<app_error::EmptyResponse>())
    return std::unexpected(AppError(app_error::Stream{std::string(kEmptyRewrite)}));
  // Other errors, a cancelled call's among them, pass on unchanged.
  if (!reply) return std::unexpected(std::move(reply.error()));
  const std::string_view rewrite = text::trim(reply->content);
  if (rewrite.empty())
    return std::unexpected(AppError(app_error::Stream{std::string(kEmptyRewrite)}));
  // The trimmed text is a view into the reply, so it is copied out before the reply is destroyed.
  return std::string(rewrite);
}

std::expected<std::string, AppError> run_improver(const ImproverRequest& request,
                                                  const CancelToken& cancel) {
  auto settings = workspace::get_settings();
  const types::Settings fallback_settings;
  // This reference, and the view taken from it below, point into one of the two settings objects,
  // so both must live until ask_improver returns. Unreadable settings thus count as defaults and
  // do not stop the improvement.
  const std::optional<std::string>& default_model =
      settings ? settings->default_model : fallback_settings.default_model;

  auto provider = llm::active_provider();
  if (!provider) return std::unexpected(std::move(provider.error()));
  std::string key;
  // active_key reports failure by throwing; the catch turns an AppError into this function's error
  // value. Other exceptions pass through.
  try {
    key = llm::active_key();
  } catch (const AppError& error) {
    return std::unexpected(error);
  }
  // The model that does the rewriting comes from the settings; the generation model the prompt is
  // meant for only shaped the request. An absent or blank default gives kFallbackModel.
  const std::string_view wanted = default_model && !text::trim(*default_model).empty()
                                      ? std::string_view(*default_model)
                                      : llm::kFallbackModel;
  return ask_improver(*provider, key, llm::clamp_model(*provider, wanted), request, cancel);
}

ImproveOutcome improve_with(const std::optional<std::string>& model,
                            const std::optional<std::string>& mode,
                            const std::optional<std::string>& brand_learnings,
                            std::string_view modality, std::string_view prompt, bool enabled,
                            const ImproverCall& call) {
  // The outcome starts out complete as "disabled", so the early return needs no more work and each
  // later failure already carries the caller's prompt. On that early return the mode is the
  // caller's own text, unchecked: an unknown "fancy" stays "fancy".
  ImproveOutcome outcome;
  outcome.final_prompt = std::string(prompt);
  outcome.raw_prompt = std::string(prompt);
  outcome.status = ImproveStatus::Disabled;
  outcome.mode = mode ? *mode : std::string(kDefaultMode);
  outcome.modality = std::string(modality);
  if (!enabled || text::trim(prompt).empty()) return outcome;

  auto request =
      improve_prompt(model ? std::string_view(*model) : std::string_view(), modality, prompt, mode,
                     brand_learnings);
  if (!request) {
    // A build whose improver data does not load: no mode is known to be valid.
    outcome.status = ImproveStatus::Fallback;
    outcome.mode = std::string(kDefaultMode);
    outcome.detail = request.error().message();
    return outcome;
  }
  // From here the outcome shows the effective mode, so an unknown "fancy" becomes "balanced".
  // These three are set before the call so that a failed rewrite still reports which improver was
  // chosen.
  outcome.mode = request->mode;
  outcome.improver_id = request->improver_id;
  outcome.mapped_model = request->mapped_model;

  auto rewrite = call(*request);
  if (rewrite) {
    outcome.status = ImproveStatus::Applied;
    // Only final_prompt changes; raw_prompt still holds the caller's text for comparison.
    outcome.final_prompt = std::move(*rewrite);
  } else {
    outcome.status = ImproveStatus::Fallback;
    outcome.detail = std::move(rewrite.error());
  }
  return outcome;
}

ImproveOutcome maybe_improve_with_brain(const std::optional<std::string>& model,
                                        const std::optional<std::string>& mode,
                                        const std::optional<std::string>& brand_learnings,
                                        std::string_view modality, std::string_view prompt,
                                        bool enabled, const CancelToken& cancel) {
  return improve_with(model, mode, brand_learnings, modality, prompt, enabled,
                      [&](const ImproverRequest& request) -> std::expected<std::string, std::string> {
                        auto rewrite = run_improver(request, cancel);
                        if (!rewrite) return std::unexpected(rewrite.error().message());
                        return std::move(*rewrite);
                      });
}

ImproveOutcome maybe_improve(const std::optional<std::string>& model,
                             const std::optional<std::string>& mode, std::string_view modality,
                             std::string_view prompt, bool enabled, const CancelToken& cancel) {
  // Without learnings, build_request adds neither the brand instruction nor the brand block.
  return maybe_improve_with_brain(model, mode, std::nullopt, modality, prompt, enabled, cancel);
}

}  // namespace zorv::prompt_improver

namespace zorv::json {

// The field table has internal linkage, so both bodies that use it must stay in this source file.
void Describe<prompt_improver::ImproveOutcome>::read_json(Reader& r,
                                                          prompt_improver::ImproveOutcome& out) {
  read_table<prompt_improver::ImproveOutcomeTable>(r, out);
}
void Describe<prompt_improver::ImproveOutcome>::write_json(
    Writer& w, const prompt_improver::ImproveOutcome& v) {
  write_table<prompt_improver::ImproveOutcomeTable>(w, v);
}

}  // namespace zorv::json
