/*
 * Hands a Look render to the front end and blocks the calling thread until its outcome is known.
 * run_hosted_look checks the account and project under an account write, subscribes to the
 * statuses, emits the payload built by hosted_look_request, lets the write go and then loops over
 * the listener. Each status passes through evaluate, which gives nothing for progress, a result
 * object for a full or partial delivery, and throws otherwise. The waits that end without an
 * outcome share the wording of wait_end.
 */
#include "looks/hosted_run.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "looks/look_render.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"

namespace zorv::looks {

namespace hosted_run {
namespace {

using Json = nlohmann::json;

constexpr const char* kDeliveredNote =
    "Hosted generation finished and the listed outputs were saved into this file's Assets.";
constexpr const char* kPartialNote =
    "Hosted generation ended early, but the listed paid outputs were saved into this file's Assets. "
    "Do not retry those outputs.";
constexpr const char* kPartialWarning = "The hosted Look run ended after delivering the listed assets.";
constexpr const char* kErrorDefault =
    "The hosted Look run did not deliver an output. Check Looks before retrying.";
constexpr const char* kRefusedDefault = "The Looks runner refused this render before it started.";
constexpr const char* kNoEvidence =
    "The hosted Look runner reported delivery without matching saved asset evidence. Check Looks "
    "before retrying.";

// Used only once the request has gone out, when the runner may still deliver. The text therefore
// carries the request id and warns against a blind retry.
std::string wait_end(std::string_view request_id, std::string_view what) {
  return "Hosted Look request " + std::string(request_id) + " " + std::string(what) +
         ". Do not retry until you confirm in Looks that it did not deliver.";
}

// The result of a terminal status, or nothing for a progress status.
std::optional<Json> evaluate(const HostedLookPlan& plan, const HostedLookStatus& status) {
  // The runner's own error text wins over the default here and in the refused case; only the HTTP
  // code tells the two apart.
  if (status.status == "error") throw AppError::client(422, status.error.value_or(kErrorDefault));
  if (status.status == "refused") throw AppError::client(409, status.error.value_or(kRefusedDefault));
  const bool partial = status.status == "partial";
  // Any other status, even one not known here, counts as progress and keeps the wait going.
  if (!partial && status.status != "delivered") return std::nullopt;

  std::vector<std::string> saved;
  for (const std::string& name : status.saved) {
    const std::string_view trimmed = text::trim(name);
    if (!trimmed.empty()) saved.emplace_back(trimmed);
  }
  // The evidence must agree with itself: a count of 2 with the names "a.png" and " " leaves one
  // usable name and is refused, and so is a missing or zero count.
  if (!status.count || *status.count == 0 || *status.count != saved.size()) {
    throw AppError::client(502, kNoEvidence);
  }
  // A partial run is a result, not an error, because some outputs exist; what went wrong travels
  // in `warning`, which is null after a full delivery.
  return Json{{"count", *status.count},
              {"file", plan.project_id},
              {"look", plan.look_id},
              {"note", partial ? kPartialNote : kDeliveredNote},
              {"requestId", plan.request_id},
              {"saved", std::move(saved)},
              {"status", status.status},
              {"via", "looks-page"},
              {"warning", partial ? Json(status.error.value_or(kPartialWarning)) : Json(nullptr)}};
}

}  // namespace
}  // namespace hosted_run

nlohmann::json hosted_look_request(const HostedLookPlan& plan, std::uint64_t generation) {
  using hosted_run::Json;
  return Json{{"accountGeneration", generation},
              {"accountUserId", plan.account_user_id},
              {"batch", plan.batch},
              {"chatOrigin", plan.origin ? plan.origin->value() : Json(nullptr)},
              {"lookId", plan.look_id},
              {"orgId", plan.org_id},
              {"projectId", plan.project_id},
              {"promptImprove", plan.prompt_improve},
              {"requestId", plan.request_id}};
}

nlohmann::json run_hosted_look(const HostedLookPlan& plan, std::uint64_t generation,
                               const CancelToken& cancel) {
  using namespace hosted_run;
  // Declared outside the block so that it outlives the account write, which ends at the closing
  // brace while the listener serves the loop below.
  std::optional<LookStatusListener> listener;
  {
    auto write = account_boundary::begin_write(generation);
    if (!write) throw std::move(write.error());
    (void)registry::require_active_org(registry::get_project(plan.project_id));

    // Listening starts before the request goes out, so that a quick runner is never missed.
    listener.emplace(plan.app, plan.request_id);
    if (!plan.app.valid()) {
      throw AppError::client(503, "Could not hand the Look to the frontend runner: the application has ended");
    }
    try {
      plan.app.emit(kLooksRunRequestedEvent, hosted_look_request(plan, generation));
    } catch (const std::exception& e) {
      throw AppError::client(503, std::string("Could not hand the Look to the frontend runner: ") + e.what());
    }
  }

  // No account write is held while the runner works.
  const MonoTime deadline = clock().now_mono() + kHostedLookWait;
  // Ends on the caller's cancel or on the deadline, so one blocking next() answers to both.
  const CancelSource until(cancel, deadline);
  for (;;) {
    // Tested on every round too, so a steady stream of progress statuses cannot carry the wait
    // past the deadline.
    if (clock().now_mono() >= deadline) {
      throw AppError::client(504, wait_end(plan.request_id, "did not report a terminal result"));
    }
    std::optional<HostedLookStatus> status = listener->next(until.token());
    if (!status) {
      // The caller's cancel is looked at first, so it surfaces as Cancelled and not as a time-out.
      // What is neither cancelled nor late is taken as a closed channel.
      cancel.check();
      if (until.token().reason() == CancelReason::TimedOut || clock().now_mono() >= deadline) {
        throw AppError::client(504, wait_end(plan.request_id, "timed out"));
      }
      throw AppError::client(503, wait_end(plan.request_id, "lost its status channel"));
    }
    if (std::optional<Json> result = evaluate(plan, *status)) return std::move(*result);
  }
}

}  // namespace zorv::looks
