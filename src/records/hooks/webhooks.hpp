#pragma once
// zorv::hooks webhook delivery: the webhook actions of one firing posted to loopback listeners,
// each on a delivery thread of its own, the batch waiting at most 750 ms as a whole, one firing
// row per webhook. Only "http://" to localhost, 127.0.0.1 or ::1 is reached, over a hand-written
// HTTP/1.1 POST on one TCP connection.
//
// Threads: at most kMaxInFlight batch threads and kMaxInFlight delivery threads at once, process-
// wide (the two counters below). They are kept by one process-wide holder, which joins finished
// threads as new ones start and every remaining one when the process ends; nothing is detached.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "hooks/hook_records.hpp"

namespace zorv::hooks {

inline constexpr std::uint64_t kMaxInFlight = 16;
inline constexpr std::size_t kMaxWebhooksPerFiring = 8;
inline constexpr std::chrono::milliseconds kBatchDeadline{750};

// Batch threads running; raised by the firing's admission (below kMaxInFlight only), lowered by
// the batch thread when it ends.
std::atomic<std::uint64_t>& webhook_batches_in_flight();
// Delivery threads running.
std::atomic<std::uint64_t>& webhooks_in_flight();

// Raises `counter` by one unless it has reached kMaxInFlight; true when it was raised.
bool take_slot(std::atomic<std::uint64_t>& counter);

// Takes the batch (the firing already holds one batch slot) and returns at once; the batch
// thread writes the rows and gives the slot back. A batch thread that cannot be started gives
// the slot back and writes an "error" row per webhook.
void dispatch_webhooks_async(std::vector<HookAction> webhooks, HookEvent event, nlohmann::json payload);

// One blocking delivery: {"status": code, "webhook": url} for a 2xx answer, else the error.
std::expected<nlohmann::json, AppError> webhook_fire(std::string_view url, HookEvent event,
                                                     const nlohmann::json& payload);

// The text between double quotes with a quote, a backslash or a control character escaped.
std::string quoted(std::string_view text);

// Tests: waits for every batch and delivery thread started so far.
void join_webhook_threads();

}  // namespace zorv::hooks
