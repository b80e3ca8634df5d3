/*
 * Sends the compile request of a brand analysis and repeats it until a reply parses into a usable
 * brand object. Each round goes through call_with_fallback, which checks the account and picks the
 * provider before it hands a single user message to chat_experts. The retry loop sorts each
 * outcome into accept, retry or give up. An error it returns leaves through one lambda, so it is
 * recorded for the client before the caller sees it.
 */
#include "brand_analyzer/compile_rounds.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brand_analyzer/account_waits.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "chat/retry.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "llm/stream.hpp"

namespace zorv::brand_analyzer {

AppError unusable_compile_error() {
  return AppError(app_error::Stream{std::string(kUnusableCompileText)});
}

AppError final_compile_error() {
  return AppError::client(500, fmt::format("Brand JSON parse error after {} compile rounds: "
                                           "truncated or invalid",
                                           kCompileRounds));
}

std::expected<llm::StreamResult, AppError> BrandAnalyzer::call_with_fallback(
    std::string_view key, std::string_view system, std::string_view user_message,
    std::uint64_t generation, float temperature, const CancelToken& cancel) const {
  // Checked before the provider lookup, so a stale generation ends the call before settings are
  // read or a request is sent.
  if (auto ok = account_still_current(generation); !ok) return std::unexpected(std::move(ok.error()));
  const auto provider = brand_provider(key);
  if (!provider) return std::unexpected(provider.error());
  const std::vector<nlohmann::json> messages = {
      {{"role", "user"}, {"content", std::string(user_message)}}};
  return chat_experts(key, system, messages, generation, temperature, false, *provider, cancel);
}

std::expected<llm::StreamResult, AppError> call_with_fallback_retrying(
    const BrandAnalyzer& analyzer, const BrandEmitter& emitter, std::string_view key,
    std::string_view client_id, std::string_view user_prompt, std::uint64_t generation,
    const CancelToken& cancel) {
  const auto log = log::logger(kBrandLogTarget);
  const auto fail = [&](AppError error, std::optional<std::string_view> raw = std::nullopt) {
    (void)persist_last_error_detail(client_id, error, raw, generation);
    return std::unexpected(std::move(error));
  };
  std::optional<AppError> last_error;
  for (std::size_t round = 0; round < kCompileRounds; ++round) {
    // The deadline is tested only from the second round on, so one request is made even when the
    // time is already used up.
    if (round > 0) {
      // A round runs only after one that failed, so there is a last error.
      if (clock().now_mono() >= analyzer.deadline()) return fail(*last_error);
      (void)BrandAnalyzer::emit_progress(
          emitter, client_id, "compile", 0.25,
          fmt::format("Server blip \u2014 retrying compile ({}/{})\u2026", round + 1, kCompileRounds),
          generation);
      // The round number is the back-off step: the second round waits 2000 ms, the third and
      // fourth 8000 ms each.
      if (auto waited = wait_while_account_current(generation, chain_backoff(round), cancel); !waited)
        return fail(std::move(waited.error()));
    }
    auto reply = analyzer.call_with_fallback(key, kCompileSystemPrompt, user_prompt, generation,
                                             kCompileTemperature, cancel);
    const bool last_round = round + 1 == kCompileRounds;
    if (!reply) {
      // By this point chat_experts has been through its own laps and tries, so another round
      // repeats that whole chain.
      if (retry::classify(reply.error()) != retry::ErrorClass::Transient || last_round)
        return fail(std::move(reply.error()));
      log->warn("Brand compile round {} failed, retrying: {}", round + 1, reply.error().message());
      last_error = std::move(reply.error());
      continue;
    }
    // The parsed object serves only as a test; the caller gets the raw completion and has to parse
    // it again.
    if (usable_brand_compile(reply->content)) return reply;
    last_error = unusable_compile_error();
    log->warn("Brand compile round {} returned unusable JSON ({} chars)", round + 1,
              reply->content.size());
    if (last_round) return fail(final_compile_error(), reply->content);
  }
  return fail(last_error.value_or(final_compile_error()));
}

}  // namespace zorv::brand_analyzer
