/*
 * Runs the deep-dive passes of a brand analysis one after another over the same context and turns
 * their replies into memory items. The public method fixes the timestamp, checks the account and
 * finds the provider, then leaves the loop to run_passes. A failed model call costs only that
 * pass, while a refused progress notice or a changed account ends the run and discards what was
 * gathered. The caller always gets a result, never an error value.
 */
#include "brand_analyzer/deep_dive.hpp"

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/brand_text.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "llm/stream.hpp"

namespace zorv::brand_analyzer {

namespace {

// The passes themselves; an error aborts them (their observations are dropped by the caller).
std::expected<DeepDiveResult, AppError> run_passes(const BrandAnalyzer& analyzer,
                                                  const BrandEmitter& emitter, std::string_view key,
                                                  std::string_view client_id,
                                                  std::string_view context, llm::Provider provider,
                                                  const std::string& created_at,
                                                  std::uint64_t generation,
                                                  const CancelToken& cancel) {
  const auto log = log::logger(kBrandLogTarget);
  DeepDiveResult result;
  // Starts true and can only be lowered: one failed or thin pass marks the whole run incomplete
  // for good.
  result.complete = true;
  const std::vector<nlohmann::json> messages = {
      {{"role", "user"}, {"content", std::string(context)}}};
  for (std::size_t i = 0; i < kDeepDivePasses.size(); ++i) {
    const DeepDivePass& pass = kDeepDivePasses[i];
    // Spreads the passes over the range from 0.45 towards 0.9: index 0 reports 0.45, index 3
    // reports 0.675 and index 5 reports 0.825.
    const double progress = 0.45 + 0.45 * static_cast<double>(i) / 6.0;
    if (auto sent = BrandAnalyzer::emit_progress(emitter, client_id, "deepen", progress,
                                                 fmt::format("Deep research: {}\u2026", pass.label),
                                                 generation);
        !sent)
      return std::unexpected(std::move(sent.error()));
    auto reply = analyzer.chat_experts(key, pass.prompt, messages, generation,
                                       kDeepDiveTemperature, false, provider, cancel);
    if (!reply) {
      // Observations of the earlier passes are kept and the next pass still runs.
      result.complete = false;
      log->warn("Deep-dive '{}' failed: {}", pass.label, reply.error().message());
      continue;
    }
    // The account may have changed while the reply was on its way; checking here keeps text
    // obtained for the old one out of the result.
    if (auto ok = account_still_current(generation); !ok) return std::unexpected(std::move(ok.error()));
    const std::vector<KindText> pairs = parse_kind_text_array(reply->content);
    // Missing the threshold affects only the flag; the pairs that did arrive are still stored
    // below.
    if (!deep_dive_pass_complete(pairs, pass.minimum, pass.required_kinds)) result.complete = false;
    for (const KindText& pair : pairs) {
      if (text::trim(pair.text).empty()) continue;
      types::MemoryItem item;
      item.id = ids::short_id();
      item.client_id = std::string(client_id);
      item.kind = pair.kind;
      item.text = pair.text;
      item.source_chat_id = std::string(kBrandAnalysisSource);
      item.created_at = created_at;
      result.observations.push_back(std::move(item));
    }
  }
  return result;
}

}  // namespace

DeepDiveResult BrandAnalyzer::deep_dive_research(const BrandEmitter& emitter, std::string_view key,
                                                 std::string_view client_id,
                                                 std::string_view context,
                                                 std::uint64_t generation,
                                                 const CancelToken& cancel) const {
  const auto log = log::logger(kBrandLogTarget);
  // Taken once before the first pass, so items from a long run still share one time.
  const std::string created_at = timefmt::now_rfc3339();
  const auto run = [&]() -> std::expected<DeepDiveResult, AppError> {
    if (auto ok = account_still_current(generation); !ok) return std::unexpected(std::move(ok.error()));
    const auto provider = brand_provider(key);
    if (!provider) return DeepDiveResult{};  // nothing, and nothing to warn of
    return run_passes(*this, emitter, key, client_id, context, *provider, created_at, generation,
                      cancel);
  };
  auto passes = run();
  // After an abort this default stands: no observations, and complete is false.
  DeepDiveResult result;
  if (passes) {
    result = std::move(*passes);
  } else {
    log->warn("Deep-dive aborted: {}", passes.error().message());
  }
  log->info("Brand deep-dive added {} observations", result.observations.size());
  return result;
}

}  // namespace zorv::brand_analyzer
