#pragma once
// zorv::brand_analyzer expert chain: the provider of a brand analysis (brand_provider), the
// expert models that provider serves (experts_for, expert_model_ids), the chain that asks them
// in turn with retries and back-off under the analyzer's deadline and the account generation
// (run_brand_expert_chain, behind BrandAnalyzer::chat_experts), the texts of a compile request
// (push_input_sections, BrandAnalyzer::brand_context and build_user_prompt in brand_records.hpp)
// and the test of a compile reply (usable_brand_compile).
//
// The chain blocks the calling thread; its pauses are clock time (zorv::clock()) and end at once
// on an account change. Everything else here is a pure function (brand_provider reads the
// settings) and may run on any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brand_analyzer/brand_records.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"

namespace zorv::llm {
class LlmClient;
struct StreamResult;
}  // namespace zorv::llm

namespace zorv::brand_analyzer {

inline constexpr std::string_view kBrandLogTarget = "zorv_lib::brand_analyzer";

// The experts in chain order.
inline constexpr std::array<std::string_view, 5> BRAND_EXPERT_MODELS = {
    "moonshot/kimi-k3", "qwen/qwen3.8-2.4t-a95b", "zhipu/glm-5.3", "zhipu/glm-5.3-flash",
    "meta/muse-glimmer-30b"};
// Asked after the experts, and alone by a provider that serves none of them; never online.
inline constexpr std::string_view kBrandFallbackModel = "deepseek/deepseek-v4.1-flash";
inline constexpr std::string_view kBrandOnlineSuffix = ":online";

inline constexpr std::size_t kChainLaps = 6;
inline constexpr std::size_t kChainTriesPerModel = 6;
// The pause of back-off step `step` (from 0): 500 ms × 4^step, at most 8000 ms.
std::chrono::milliseconds chain_backoff(std::size_t step);

// OpenRouter when the key goes through the hosted proxy (llm::should_try_hosted_proxy); else the
// settings' `ai_provider` (workspace::get_settings_retrying, whose error is answered) through
// Provider::from_str, with an OpenRouter-form key under Anthropic or OpenAI counting as
// OpenRouter.
[[nodiscard]] std::expected<llm::Provider, AppError> brand_provider(std::string_view key);

// The rows of BRAND_EXPERT_MODELS that `provider` serves (llm::provider_hosts), in order.
std::vector<std::string_view> experts_for(llm::Provider provider);

// The model list of one chain: experts_for, each with kBrandOnlineSuffix when `online`, then
// kBrandFallbackModel (without suffix) when the provider serves it and it is not listed yet; the
// fallback alone when that leaves the list empty. Never empty.
std::vector<std::string> expert_model_ids(llm::Provider provider, bool online);

// What one chain asks.
struct ExpertChainRequest {
  std::string_view key;
  std::string_view system;
  const std::vector<nlohmann::json>& messages;  // provider-neutral message form, copied per try
  std::uint64_t generation;                     // the account generation of the analysis
  float temperature;
  bool online;
  llm::Provider provider;
};

// Up to kChainLaps laps over expert_model_ids, each model (llm::clamp_model) tried up to
// kChainTriesPerModel times: a completion (llm::chat under await_while_account_current) whose
// text is not blank is the answer. A blank answer and a transient error (retry::classify) are
// tried again after chain_backoff(try); any other error, and the last try, move to the next model
// at once; a lap after the first begins after chain_backoff(lap), with a warning. Before every
// try but the first of the call: the deadline (Stream "Brand analysis retry budget exhausted:
// <last error>"); before every try: `cancel` (throws Cancelled) and the account boundary (its
// refusal ends the call). A pause that an account change ends ends the call with that error.
// After the last lap: Stream "All models failed for brand analysis: <last error>". Warnings go
// to kBrandLogTarget.
[[nodiscard]] std::expected<llm::StreamResult, AppError> run_brand_expert_chain(
    const llm::LlmClient& llm, MonoTime deadline, const ExpertChainRequest& request,
    const CancelToken& cancel);

// Appends "<label>: <trimmed value>" for each of website, instagram, tiktok, twitter, youtube,
// pinterest, audience, positioning and notes that is present and not blank, in that order.
// LinkedIn, Facebook and the image paths are never listed.
void push_input_sections(std::vector<std::string>& lines, const BrandInput& input);

// One required value of a compile reply: its path of member names from the root
// ("target_audience/demographics/age_range") and its type.
struct CompilePath {
  std::string_view path;
  bool array;  // a JSON array; otherwise a JSON string
  // The first name of the path.
  constexpr std::string_view dimension() const { return path.substr(0, path.find('/')); }
};

namespace detail {
constexpr CompilePath str(std::string_view path) { return {path, false}; }
constexpr CompilePath arr(std::string_view path) { return {path, true}; }
}  // namespace detail

// The 40 values every usable compile reply holds, in eight dimensions.
inline constexpr std::array<CompilePath, 40> BRAND_COMPILE_REQUIRED_PATHS = {
    detail::str("who/background"),
    detail::str("who/working_on_now"),
    detail::arr("who/recent_projects"),
    detail::arr("who/details"),
    detail::str("brand_info/name"),
    detail::str("brand_info/tagline"),
    detail::str("brand_info/category"),
    detail::str("brand_info/positioning"),
    detail::str("brand_info/vision"),
    detail::str("brand_info/mission"),
    detail::str("brand_info/origin_story"),
    detail::arr("brand_values/core_values"),
    detail::str("brand_values/brand_promise"),
    detail::arr("brand_values/differentiators"),
    detail::arr("brand_values/non_negotiables"),
    detail::str("target_audience/demographics/age_range"),
    detail::str("target_audience/demographics/gender"),
    detail::str("target_audience/demographics/income_level"),
    detail::str("target_audience/psychographics/lifestyle"),
    detail::arr("target_audience/psychographics/values"),
    detail::str("target_audience/psychographics/behavior"),
    detail::arr("tone_of_voice/personality_traits"),
    detail::str("tone_of_voice/communication_style"),
    detail::arr("tone_of_voice/avoid"),
    detail::arr("tone_of_voice/tone_dos"),
    detail::arr("tone_of_voice/tone_donts"),
    detail::arr("visual_identity/color_system/primary_colors"),
    detail::arr("visual_identity/color_system/secondary_colors"),
    detail::str("visual_identity/color_system/color_usage_rules"),
    detail::arr("photography/style/keywords"),
    detail::str("photography/style/camera_feel"),
    detail::str("photography/style/pose_guidelines"),
    detail::str("photography/style/casting_attitude"),
    detail::str("photography/technical/lighting"),
    detail::str("photography/technical/contrast"),
    detail::str("photography/technical/color_grading"),
    detail::arr("brand_behavior/do_dont/visual_dos"),
    detail::arr("brand_behavior/do_dont/visual_donts"),
    detail::arr("brand_behavior/do_dont/copy_dos"),
    detail::arr("brand_behavior/do_dont/copy_donts"),
};
// A usable reply has meaningful content in at least this many dimensions.
inline constexpr std::size_t kMinContentDimensions = 2;

// The repair of a reply cut off inside its object: `from_brace` (the text from its first "{")
// trimmed at the end, a string left open closed with a quote, a member cut after its name and
// colon dropped back to the last comma (or to just after the last "{"), a trailing comma dropped,
// and the closers still open before the cut appended, innermost first. Brackets and braces are
// counted outside strings only and not matched against each other.
std::string close_cut_off_object(std::string_view from_brace);

// The compile JSON of a compile reply, or none. The reply is trimmed and unfenced
// (strip_json_fence); the candidates, in order: the whole text; the text from its first "{";
// the last complete top-level object (a string-aware brace scan); close_cut_off_object. The first
// candidate that parses (json::parse_outside) to an object with at least one member decides:
// every row of BRAND_COMPILE_REQUIRED_PATHS present with its type, and at least
// kMinContentDimensions dimensions with content (json_value_has_meaningful_content); later
// candidates are not looked at. Never fails.
std::optional<nlohmann::json> usable_brand_compile(std::string_view reply);

}  // namespace zorv::brand_analyzer
