/*
 * Runs pauses tied to one account generation, judges whether a deep-dive pass brought enough, and
 * hands a brand's handles to the client row and the research queues. A pause goes through the
 * header's await_while_account_current, which calls account_still_current before and after the
 * work, so an account change is reported ahead of a plain cancellation. The test observer is state
 * shared between threads and sits behind its own mutex.
 */
#include "brand_analyzer/account_waits.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "brand_analyzer/brand_records.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "registry/clients.hpp"
#include "research/fastmoss_jobs.hpp"
#include "research/monid_jobs.hpp"
#include "research/research_context.hpp"

namespace zorv::brand_analyzer {

namespace {

std::mutex& observer_mutex() {
  static std::mutex mu;
  return mu;
}
PauseObserver& pause_observer() {
  static PauseObserver observer;
  return observer;
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

}  // namespace

void set_pause_observer_for_testing(PauseObserver observer) {
  std::lock_guard lock(observer_mutex());
  pause_observer() = std::move(observer);
}

AppError account_changed_error() { return AppError::config(std::string(kAccountChangedText)); }

std::expected<void, AppError> account_still_current(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  // Closing the write at once makes this a test of the moment. The generation may move right
  // afterwards, so a caller that stores something opens a write of its own.
  write->release();
  return {};
}

std::expected<void, AppError> wait_while_account_current(std::uint64_t generation,
                                                         std::chrono::milliseconds duration,
                                                         const CancelToken& cancel) {
  PauseObserver observer;
  {
    std::lock_guard lock(observer_mutex());
    // Copied under the lock and called after the lock is dropped, so an observer that itself calls
    // set_pause_observer_for_testing does not deadlock.
    observer = pause_observer();
  }
  if (observer) observer(duration);
  auto waited = await_while_account_current(
      generation, cancel, [&](const CancelToken& token) -> std::expected<void, AppError> {
        (void)token.wait_for(duration);
        // A pause cut short also answers success here; the account checks and the cancel check
        // that follow tell the two causes apart.
        return {};
      });
  // Comes after the account checks: if the account changed and `cancel` ended as well, the caller
  // gets the account error and nothing is thrown.
  if (waited) cancel.check();
  return waited;
}

bool deep_dive_pass_complete(std::span<const KindText> pairs, std::size_t minimum,
                             std::span<const std::string_view> required_kinds) {
  std::set<std::pair<std::string, std::string>> distinct;
  for (const KindText& pair : pairs) {
    std::string kind = unicode::to_lower_full(text::trim(pair.kind));
    std::string body = unicode::to_lower_full(text::trim(pair.text));
    if (kind.empty() || body.empty()) continue;
    // The set drops repeats: (" Lighting", "Soft side light") and ("lighting", "soft side light ")
    // become one pair and count once towards `minimum`.
    distinct.emplace(std::move(kind), std::move(body));
  }
  if (distinct.size() < minimum) return false;
  for (std::string_view required : required_kinds) {
    bool found = false;
    for (const auto& [kind, body] : distinct) {
      if (kind == required) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

void persist_handles_and_enqueue_fastmoss(std::string_view client_id, const BrandInput& input,
                                          const research::ResearchContext& research_context) {
  const auto log = log::logger(kBrandLogTarget);
  try {
    (void)registry::clients::apply_brand_socials(
        client_id, {input.instagram, input.tiktok, input.twitter, input.youtube});
  } catch (const AppError& error) {
    log->warn("CDC social upsert skipped for {}: {}", client_id, error.message());
  }
  research::fastmoss_jobs::enqueue(research_context, client_id, optional_view(input.tiktok),
                                   optional_view(input.website));
  if (auto queued = research::monid_jobs::enqueue(
          research_context, client_id, optional_view(input.instagram),
          optional_view(input.twitter), optional_view(input.youtube),
          optional_view(input.website), optional_view(input.linkedin),
          optional_view(input.facebook));
      !queued) {
    log->warn("Monid enrichment could not enter the durable outbox: {}", queued.error().message());
  }
}

}  // namespace zorv::brand_analyzer
