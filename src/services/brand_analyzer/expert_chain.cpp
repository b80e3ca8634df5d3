/*
 * Asks a list of expert models in turn until one gives a non-blank answer, and also builds the
 * prompts of a compile request and judges its reply. chat_experts adds the analyzer's client and
 * deadline to a request and passes it to run_brand_expert_chain, which walks laps, models and
 * tries while the account stays the same. The prompt builders share one list of context sections.
 * The reply test tries ever rougher readings of the text, ending with a repair of JSON that was
 * cut off.
 */
#include "brand_analyzer/expert_chain.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_text.hpp"
#include "brand_analyzer/internal/json_path.hpp"
#include "chat/retry.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/hosted.hpp"
#include "llm/stream.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::brand_analyzer {

namespace {

constexpr std::chrono::milliseconds kBackoffBase{500};
constexpr std::chrono::milliseconds kBackoffCap{8000};

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

}  // namespace

// Multiplies the base by four for each step and holds it at the cap: step 0 gives 500 ms, step 1
// gives 2000 ms, and step 2 and above give 8000 ms. The loop stops once the cap is reached, so a
// large step cannot overflow the delay.
std::chrono::milliseconds chain_backoff(std::size_t step) {
  std::chrono::milliseconds delay = kBackoffBase;
  for (std::size_t i = 0; i < step && delay < kBackoffCap; ++i) delay *= 4;
  return std::min(delay, kBackoffCap);
}

// A key meant for the hosted proxy settles the provider without touching the settings, so a
// settings failure can only affect other keys. For those the configured provider is a starting
// point that effective_provider weighs against the key.
std::expected<llm::Provider, AppError> brand_provider(std::string_view key) {
  if (llm::should_try_hosted_proxy(key)) return llm::Provider(llm::Provider::OpenRouter);
  auto settings = workspace::get_settings_retrying();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return llm::effective_provider(llm::Provider::from_str(settings->ai_provider), key);
}

// Keeps the order of BRAND_EXPERT_MODELS, which is the order in which the chain tries them.
std::vector<std::string_view> experts_for(llm::Provider provider) {
  std::vector<std::string_view> out;
  for (std::string_view model : BRAND_EXPERT_MODELS)
    if (llm::provider_hosts(provider, model)) out.push_back(model);
  return out;
}

std::vector<std::string> expert_model_ids(llm::Provider provider, bool online) {
  std::vector<std::string> ids;
  for (std::string_view model : experts_for(provider))
    ids.push_back(online ? fmt::format("{}{}", model, kBrandOnlineSuffix) : std::string(model));
  // The suffix is removed for the comparison, so an online entry of the fallback model counts as
  // listed and the plain one is not added beside it.
  const bool listed = std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
    return llm::without_online(id) == kBrandFallbackModel;
  });
  if (!listed && llm::provider_hosts(provider, kBrandFallbackModel))
    ids.emplace_back(kBrandFallbackModel);
  // The chain needs at least one entry to make a request at all, so the fallback goes in even when
  // the provider hosts none of the models.
  if (ids.empty()) ids.emplace_back(kBrandFallbackModel);
  return ids;
}

// Order of work: each lap goes through all models, and each model gets up to kChainTriesPerModel
// tries before the next one. The first non-blank reply ends everything. An account change or a
// spent deadline returns at once, whereas a model's failure only moves the walk on.
std::expected<llm::StreamResult, AppError> run_brand_expert_chain(
    const llm::LlmClient& llm, MonoTime deadline, const ExpertChainRequest& request,
    const CancelToken& cancel) {
  const auto log = log::logger(kBrandLogTarget);
  const std::vector<std::string> models = expert_model_ids(request.provider, request.online);
  std::string last_error;
  // Lets the very first request go out even if the deadline has passed; later ones need time left.
  // It spans laps and models, so it is not reset inside the loops.
  bool first_try = true;
  const auto pause = [&](std::chrono::milliseconds delay) {
    return wait_while_account_current(request.generation, delay, cancel);
  };

  for (std::size_t lap = 0; lap < kChainLaps; ++lap) {
    if (lap > 0) {
      // The second lap waits 2000 ms and later laps 8000 ms, on top of the pauses between tries.
      const std::chrono::milliseconds delay = chain_backoff(lap);
      log->warn("Brand analysis chain lap {} after {}ms ({})", lap + 1, delay.count(), last_error);
      if (auto waited = pause(delay); !waited) return std::unexpected(std::move(waited.error()));
    }
    for (const std::string& entry : models) {
      const std::string model = llm::clamp_model(request.provider, entry);
      for (std::size_t attempt = 0; attempt < kChainTriesPerModel; ++attempt) {
        if (!first_try && clock().now_mono() >= deadline)
          return std::unexpected(
              stream_error(fmt::format("Brand analysis retry budget exhausted: {}", last_error)));
        first_try = false;
        cancel.check();
        if (auto ok = account_still_current(request.generation); !ok)
          return std::unexpected(std::move(ok.error()));

        // The messages are copied for each try, so the request keeps its own for the tries that
        // follow.
        auto result = await_while_account_current(
            request.generation, cancel, [&](const CancelToken& token) {
              return llm::chat(llm, request.key, model, request.system,
                               std::vector<nlohmann::json>(request.messages), request.temperature,
                               request.provider, token);
            });
        const bool last_try = attempt + 1 == kChainTriesPerModel;
        if (result) {
          // A blank reply counts as a failure that is worth repeating, just like a transient
          // error.
          if (!text::trim(result->content).empty()) return result;
          last_error = fmt::format("{} returned empty", model);
          log->warn("Brand analysis model {} empty (lap {} try {})", model, lap + 1, attempt + 1);
          if (last_try) break;
        } else {
          last_error = result.error().message();
          log->warn("Brand analysis model {} failed (lap {} try {}): {}", model, lap + 1,
                    attempt + 1, last_error);
          // An error that is not transient gives up this model's remaining tries, but only for
          // this lap; the next lap asks it again. Leaving here also skips the pause, so the next
          // model is tried immediately.
          if (retry::classify(result.error()) != retry::ErrorClass::Transient || last_try) break;
        }
        // Counts tries of this model, not laps: 500 ms after its first failure, 2000 ms after its
        // second.
        if (auto waited = pause(chain_backoff(attempt)); !waited)
          return std::unexpected(std::move(waited.error()));
      }
    }
  }
  return std::unexpected(
      stream_error(fmt::format("All models failed for brand analysis: {}", last_error)));
}

std::expected<llm::StreamResult, AppError> BrandAnalyzer::chat_experts(
    std::string_view key, std::string_view system, const std::vector<nlohmann::json>& messages,
    std::uint64_t generation, float temperature, bool online, llm::Provider provider,
    const CancelToken& cancel) const {
  // The deadline belongs to the analyzer, so all chains started through it draw on the same time
  // budget.
  const ExpertChainRequest request{key, system, messages, generation, temperature, online, provider};
  return run_brand_expert_chain(llm_, deadline_, request, cancel);
}

// ---- the texts of a compile request

void push_input_sections(std::vector<std::string>& lines, const BrandInput& input) {
  // The order of this table is the order of the lines in the prompt.
  const std::pair<const std::optional<std::string>*, std::string_view> fields[] = {
      {&input.website, "Website"},
      {&input.instagram, "Instagram"},
      {&input.tiktok, "TikTok"},
      {&input.twitter, "X / Twitter"},
      {&input.youtube, "YouTube"},
      {&input.pinterest, "Pinterest"},
      {&input.audience, "Target audience (from the client)"},
      {&input.positioning, "Positioning / what makes them different (from the client)"},
      {&input.notes, "Additional notes"},
  };
  for (const auto& [value, label] : fields) {
    // A field that is absent and one that holds only white space are both left out, so no label
    // appears without a value.
    if (!*value) continue;
    const std::string_view trimmed = text::trim(**value);
    if (!trimmed.empty()) lines.push_back(fmt::format("{}: {}", label, trimmed));
  }
}

namespace {

// The brand name always comes first; the other sections appear only when they have content. The
// product lines form a single section joined by line breaks, because the callers put a blank line
// between sections.
std::vector<std::string> context_sections(const BrandInput& input, std::string_view summary,
                                          std::optional<std::string_view> visual,
                                          std::span<const std::string> product_lines) {
  std::vector<std::string> sections;
  sections.push_back(fmt::format("Brand name: {}", input.name));
  push_input_sections(sections, input);
  if (!product_lines.empty())
    sections.push_back(fmt::format(
        "Product/collection pages auto-collected from the site (infer the product range, "
        "categories and naming from these):\n{}",
        fmt::join(product_lines, "\n")));
  if (!summary.empty()) sections.push_back(fmt::format("Website research summary:\n{}", summary));
  if (visual && !visual->empty())
    sections.push_back(fmt::format("Visual analysis of brand images:\n{}", *visual));
  return sections;
}

}  // namespace

std::string BrandAnalyzer::brand_context(const BrandInput& input, std::string_view research_summary,
                                         std::optional<std::string_view> visual_analysis,
                                         std::span<const std::string> product_lines) {
  return fmt::format("{}", fmt::join(context_sections(input, research_summary, visual_analysis,
                                                      product_lines),
                                     "\n\n"));
}

std::string BrandAnalyzer::build_user_prompt(const BrandInput& input,
                                             std::string_view research_summary,
                                             std::optional<std::string_view> visual_analysis,
                                             std::span<const std::string> product_lines,
                                             std::optional<std::span<const std::string>> focus_gaps) {
  std::vector<std::string> sections =
      context_sections(input, research_summary, visual_analysis, product_lines);
  // An empty list of gaps is treated like none and asks for the full analysis.
  if (focus_gaps && !focus_gaps->empty())
    sections.push_back(fmt::format(
        "IMPORTANT \u2014 this brand already has a partial profile. Focus your analysis ONLY on "
        "these missing or weak dimensions: {}. Prioritise producing strong, specific facts for "
        "those. Do not restate dimensions that are already well covered. It is completely fine "
        "to leave a dimension blank if it genuinely requires information the user or client "
        "must provide \u2014 do not invent or guess to fill every gap.",
        fmt::join(*focus_gaps, ", ")));
  return fmt::format(
      "Analyze this brand and produce a Brand Identity JSON.\n\n{}\n\nReturn ONLY the JSON "
      "object.",
      fmt::join(sections, "\n\n"));
}

// ---- the test of a compile reply

namespace {

// Calls `on_char(i, c)` for each byte outside JSON strings; answers whether the text ends inside
// a string.
template <class OnChar>
bool scan_outside_strings(std::string_view text, OnChar&& on_char) {
  // Tracks strings so that braces in values do not count: in {"a":"x}"} only the first and last
  // brace reach the callback.
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped whatever it is, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    on_char(i, c);
  }
  return in_string;
}

// The last span from a top-level "{" to the "}" that closes it.
std::optional<std::string_view> last_complete_object(std::string_view from_brace) {
  // Depth counts open braces, and a span is recorded each time it returns to zero, so later
  // objects replace earlier ones: {"a":1} {"b":2} gives {"b":2}. An outer object that never closes
  // gives nothing, even if inner ones do.
  std::size_t depth = 0;
  std::size_t start = 0;
  std::optional<std::string_view> last;
  (void)scan_outside_strings(from_brace, [&](std::size_t i, char c) {
    if (c == '{') {
      if (depth++ == 0) start = i;
    } else if (c == '}' && depth > 0) {
      if (--depth == 0) last = from_brace.substr(start, i - start + 1);
    }
  });
  return last;
}

// An object with at least one member, or none.
std::optional<nlohmann::json> candidate_object(std::string_view text) {
  nlohmann::json value = json::parse_outside_or_discarded(text);
  if (!value.is_object() || value.empty()) return std::nullopt;
  return value;
}

// Two tests in one walk: each required path must exist with the right type, and enough different
// dimensions must hold real content. An empty string passes the first test but adds nothing to the
// second.
bool passes_schema_and_content(const nlohmann::json& compile) {
  std::vector<std::string_view> with_content;
  for (const CompilePath& path : BRAND_COMPILE_REQUIRED_PATHS) {
    const nlohmann::json* value = internal::member_at(compile, path.path);
    if (!value || (path.array ? !value->is_array() : !value->is_string())) return false;
    // A dimension is counted once however many of its paths are filled, so one rich section cannot
    // make up for blank ones.
    if (json_value_has_meaningful_content(*value) &&
        std::find(with_content.begin(), with_content.end(), path.dimension()) == with_content.end())
      with_content.push_back(path.dimension());
  }
  return with_content.size() >= kMinContentDimensions;
}

}  // namespace

// Completes an object that stops in the middle. The closers are stacked while scanning: {"a":[1,2
// leaves "}]", which is appended in reverse and gives {"a":[1,2]}. The result is only a candidate;
// the caller still has to parse it.
std::string close_cut_off_object(std::string_view from_brace) {
  std::string text(text::trim_end(from_brace));
  std::string closers;
  const bool in_string = scan_outside_strings(text, [&](std::size_t, char c) {
    if (c == '[') closers.push_back(']');
    else if (c == '{') closers.push_back('}');
    else if ((c == ']' || c == '}') && !closers.empty()) closers.pop_back();
  });
  if (in_string) text.push_back('"');
  text.resize(text::trim_end(text).size());
  // A key without a value cannot be closed, so it is cut away: {"a":1,"b": becomes {"a":1 before
  // the closers are added. With no comma to cut at, {"a": shrinks to its brace and ends as {},
  // which candidate_object refuses.
  if (!text.empty() && text.back() == ':') {
    if (const std::size_t comma = text.rfind(','); comma != std::string::npos) {
      text.resize(comma);
    } else if (const std::size_t brace = text.rfind('{'); brace != std::string::npos) {
      text.resize(brace + 1);
    }
  }
  // JSON allows no comma before a closing bracket, so {"a":[1, has to lose it to become {"a":[1]}.
  if (!text.empty() && text.back() == ',') text.pop_back();
  text.append(closers.rbegin(), closers.rend());
  return text;
}

// The readings run from strictest to loosest: the whole text, the text from the first brace, the
// last complete object, then the repaired text. The first one that parses to a non-empty object
// decides alone; if it fails the schema test, the reply is refused and no later reading is tried.
std::optional<nlohmann::json> usable_brand_compile(std::string_view reply) {
  const std::string_view text = strip_json_fence(reply);
  const auto decide = [](const nlohmann::json& compile) -> std::optional<nlohmann::json> {
    if (!passes_schema_and_content(compile)) return std::nullopt;
    return compile;
  };
  if (auto whole = candidate_object(text)) return decide(*whole);
  const std::size_t brace = text.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  const std::string_view from_brace = text.substr(brace);
  // Equal texts parse alike: a candidate that repeats an earlier one is not parsed again.
  if (brace > 0) {
    if (auto tail = candidate_object(from_brace)) return decide(*tail);
  }
  // Handles words after the object: from {"a":1} done it takes {"a":1}.
  if (const auto last = last_complete_object(from_brace); last && *last != from_brace) {
    if (auto object = candidate_object(*last)) return decide(*object);
  }
  if (auto repaired = candidate_object(close_cut_off_object(from_brace))) return decide(*repaired);
  return std::nullopt;
}

}  // namespace zorv::brand_analyzer
