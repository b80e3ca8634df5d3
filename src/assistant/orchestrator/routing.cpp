// The keyword rules by which a turn judges the user's message, and the choice of its model.

#include "orchestrator/routing.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/model_catalogue.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "first_party_mcp/tables.hpp"
#include "llm/provider.hpp"
#include "orchestrator/orchestrator.hpp"

namespace zorv::orchestrator {
namespace {

// Matched as substrings of the lower-cased message, so entries must be lower case, and "concept"
// also catches "conceptual". The array size must equal the number of entries: a spare slot would
// be an empty view, which is found in every message.
constexpr std::array<std::string_view, 35> kHeavyPhrases = {
    "creative direction", "art direction",  "art direct",      "art-direct",
    "shoot direction",    "full direction", "campaign",        "concept",
    "mood board",         "moodboard",      "strategy",        "strategize",
    "positioning",        "brand direction", "creative brief", "storyboard",
    "look book",          "lookbook",       "develop a",       "build a full",
    "build me a",         "flesh out",      "end to end",      "end-to-end",
    "comprehensive",      "implement",      "refactor",        "architecture",
    "migrate",            "diagnose",       "debug this",      "fix the bug",
    "rewrite",            "multi-step",     "long-running"};

constexpr std::size_t kHeavyWordCount = 40;

// Whether `text` has at least `limit` maximal runs of non-white-space characters.
bool routing_has_words(std::string_view text, std::size_t limit) {
  // Counts a word at its first character, so "a  b" gives 2 however wide the gap, and stops at the
  // word that reaches the limit without reading the rest.
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const bool space = text::is_white_space(text::next_code_point(text, pos));
    if (!space && !in_word && ++words >= limit) return true;
    in_word = !space;
  }
  return false;
}

bool routing_contains_any(std::string_view text, std::span<const std::string_view> needles) {
  return std::ranges::any_of(
      needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Tested before the expand list, so "describe the schema" is a compile request although it holds
// words from both.
constexpr std::array<std::string_view, 4> kCompileKeywords = {"compile", "json", "schema",
                                                              "export"};
constexpr std::array<std::string_view, 4> kExpandKeywords = {"expand", "describe", "narrate",
                                                             "write a"};
// Substrings again: "plan" also matches "explanation".
constexpr std::array<std::string_view, 6> kComplexKeywords = {
    "compile", "create a direction", "build a direction", "analyze", "plan", "full direction"};
// Bytes of UTF-8, not characters: 251 two-byte letters make 502 bytes and already count as
// complex.
constexpr std::size_t kComplexBytes = 501;
constexpr std::array<std::string_view, 5> kBatchKeywords = {
    "batch", "variations", "alternatives", "multiple designs", "several designs"};
constexpr std::array<std::string_view, 2> kTeamTools = {"spawn_agents", "batch_design"};

// A new lane needs a column in the lane table and a case in both switches below.
enum class RoutingLane { Fast, Strongest, Vision };

// One row per provider; a provider without a row gets its lane model from the candidate lists
// instead.
struct RoutingLaneRow {
  llm::Provider provider;
  std::string_view fast;
  std::string_view strongest;
  std::string_view vision;
};

// The direct providers with their own lane models (DeepSeek picks from the candidates).
constexpr std::array<RoutingLaneRow, 7> kLaneTable = {{
    {llm::Provider::Anthropic, "anthropic/claude-sonnet-4.6", "anthropic/claude-opus-4.8",
     "anthropic/claude-opus-4.8"},
    {llm::Provider::OpenAI, "openai/gpt-5.6-luna", "openai/gpt-5.6-sol", "openai/gpt-5.6-sol"},
    {llm::Provider::Zhipu, "zhipu/glm-5.3-flash", "zhipu/glm-5.3", "zhipu/glm-5.3-flash"},
    {llm::Provider::Moonshot, "moonshot/kimi-k2.6", "moonshot/kimi-k3", "moonshot/kimi-k3"},
    {llm::Provider::XAi, "xai/grok-4.5", "xai/grok-4.6", "xai/grok-4.6"},
    {llm::Provider::Google, "google/gemini-3.5-flash-lite", "google/gemini-3.1-pro-preview",
     "google/gemini-3.7-flash"},
    {llm::Provider::Mistral, "mistral/mistral-small-latest", "mistral/mistral-large-latest",
     "mistral/mistral-large-latest"},
}};

std::span<const std::string_view> routing_candidates(RoutingLane lane) {
  switch (lane) {
    case RoutingLane::Fast: return kFastCandidates;
    case RoutingLane::Strongest: return kStrongestCandidates;
    case RoutingLane::Vision: return kVisionCandidates;
  }
  // Reached only by a value outside the enumerators.
  return kFastCandidates;
}

// OpenRouter and Fireworks serve many vendors' models and are checked against what they host.
bool routing_is_aggregator(llm::Provider provider) {
  return provider == llm::Provider::OpenRouter || provider == llm::Provider::Fireworks;
}

// A table row wins outright, without a hosting check; otherwise the first hosted candidate of the
// lane is taken.
std::string routing_lane_model(llm::Provider provider, RoutingLane lane) {
  for (const RoutingLaneRow& row : kLaneTable) {
    if (row.provider != provider) continue;
    switch (lane) {
      case RoutingLane::Fast: return std::string(row.fast);
      case RoutingLane::Strongest: return std::string(row.strongest);
      case RoutingLane::Vision: return std::string(row.vision);
    }
  }
  return Orchestrator::first_allowed_expert(provider, routing_candidates(lane));
}

// Cuts after the last separator, so "a__b__spawn_agents" gives "spawn_agents"; a name without one
// comes back whole. The view points into `name`.
std::string_view routing_tool_tail(std::string_view name) {
  const std::size_t at = name.rfind("__");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

}  // namespace

bool Orchestrator::is_heavy_direction(std::string_view message) {
  const std::string lower = unicode::to_lower_full(message);
  const bool named = std::ranges::any_of(
      kHeavyPhrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
  // Either test is enough: a three-word message naming a "campaign" is heavy, and so is a 40-word
  // one with no listed phrase.
  return named || routing_has_words(message, kHeavyWordCount);
}

Orchestrator::RoutedModel Orchestrator::route_model(std::string_view message, bool has_images,
                                                    const std::optional<std::string>& user_choice,
                                                    const nlohmann::json* per_task_models,
                                                    llm::Provider provider) {
  // Returned before any clamping or hosting check, so the caller gets exactly what the user
  // picked.
  if (user_choice) return {*user_choice, std::string(kReasonUserSelected)};

  std::string_view intent = "chat";
  // Images settle the intent alone; the text's keywords are not looked at.
  if (has_images) {
    intent = "analyze";
  } else {
    const std::string lower = unicode::to_lower_full(message);
    if (routing_contains_any(lower, kCompileKeywords)) {
      intent = "compile";
    } else if (routing_contains_any(lower, kExpandKeywords)) {
      intent = "expand";
    }
  }

  // A map entry is also returned unclamped and unchecked. A missing, non-string or empty entry
  // falls through to the lane choice.
  if (per_task_models != nullptr && per_task_models->is_object()) {
    auto it = per_task_models->find(std::string(intent));
    if (it != per_task_models->end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      return {it->get<std::string>(), "your default for " + std::string(intent) + " tasks"};
    }
  }

  // These starting values serve "expand", the one intent without a branch below.
  RoutingLane lane = RoutingLane::Fast;
  std::string_view reason = kReasonExpand;
  if (intent == "analyze") {
    lane = RoutingLane::Vision;
    reason = kReasonVision;
  } else if (intent == "compile") {
    lane = RoutingLane::Strongest;
    reason = kReasonCompile;
  } else if (intent == "chat") {
    // Plain chat is the one intent whose lane depends on the wording: "hello" takes the fast lane,
    // "plan a campaign" the strongest.
    const bool heavy = is_heavy_direction(message);
    lane = heavy ? RoutingLane::Strongest : RoutingLane::Fast;
    reason = heavy ? kReasonHeavyChat : kReasonQuickChat;
  }

  std::string model = llm::clamp_model(provider, routing_lane_model(provider, lane));
  // The check follows the clamp because it must judge the id that would really be sent. Direct
  // providers skip it and keep the clamped model.
  if (routing_is_aggregator(provider) && !llm::provider_hosts(provider, model))
    model = llm::clamp_model(provider, kLastResortModel);
  return {std::move(model), std::string(reason)};
}

std::string Orchestrator::first_allowed_expert(llm::Provider provider,
                                               std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (llm::provider_hosts(provider, c)) return std::string(c);
  }
  // Given back even when the provider does not host it, so the result is never empty; route_model
  // clamps and checks it afterwards.
  return std::string(kLastResortModel);
}

// Order is preference: strongest candidates first, then fast, then vision, then the catalogue in
// its own order. The chain may be shorter than four when the provider hosts too few distinct
// models.
std::vector<std::string> Orchestrator::fallback_chain(llm::Provider provider,
                                                      std::string_view primary) {
  constexpr std::size_t kMaxChain = 4;  // the primary and three fallbacks
  std::vector<std::string> chain{std::string(primary)};
  auto offer = [&](std::string_view id) {
    // The primary is already in the chain, so a candidate list that repeats it does not use up a
    // fallback place.
    if (chain.size() >= kMaxChain || std::ranges::find(chain, id) != chain.end() ||
        !llm::provider_hosts(provider, id))
      return;
    chain.emplace_back(id);
  };
  for (std::string_view id : kStrongestCandidates) offer(id);
  for (std::string_view id : kFastCandidates) offer(id);
  for (std::string_view id : kVisionCandidates) offer(id);
  for (const chat::ModelRow& row : chat::models()) offer(row.id);
  return chain;
}

std::string Orchestrator::compaction_model(llm::Provider provider) {
  std::string model = llm::clamp_model(provider, kSummaryModel);
  // A direct provider takes the clamped summary model as it is; an aggregator must also host it.
  if (!routing_is_aggregator(provider) || llm::provider_hosts(provider, model)) return model;
  // Routes a fixed message with no images, user choice or per-task map, so user settings do not
  // affect the summariser's model.
  return route_model(kCompactionMessage, false, std::nullopt, nullptr, provider).first;
}

bool Orchestrator::is_complex_request_static(std::string_view message) {
  const std::string lower = unicode::to_lower_full(message);
  // The length is taken after lower-casing, which can change the byte count of some non-ASCII
  // letters.
  return routing_contains_any(lower, kComplexKeywords) || lower.size() >= kComplexBytes;
}

// ASCII lower-casing is enough here because the batch keywords are plain ASCII.
bool batch_requested(std::string_view text) {
  return routing_contains_any(text::to_ascii_lowercase(text), kBatchKeywords);
}

// Gives the turn's model context to the built-in tools that start agents or batch designs,
// replacing what those targets held. Other targets stay untouched.
void inherit_design_model_context(ToolTargets& targets,
                                  const orchestrator::DesignModelContext& context) {
  for (auto& entry : targets) {
    McpToolTarget& target = entry.second;
    // The server is checked as well as the name, so another server's tool that happens to be
    // called "spawn_agents" does not receive the context.
    if (!first_party_mcp::is_builtin(target.server)) continue;
    if (std::ranges::find(kTeamTools, routing_tool_tail(target.tool)) == kTeamTools.end()) continue;
    target.design_context = context;
  }
}

}  // namespace zorv::orchestrator
