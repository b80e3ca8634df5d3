#pragma once
// The frame that the entry points run every route in: the epoch checked before the route (a
// stale epoch runs nothing), the route's token also ended by an epoch advance, and the epoch
// checked again after the route (a moved epoch discards the route's outcome, result or error).
// The last check comes after the route, so an advance wins over a reply that was ready at the
// same moment.

#include <expected>
#include <utility>

#include "core/cancel.hpp"
#include "mcp_custom/epoch.hpp"

namespace zorv::mcp_custom::internal {

// `route(token)` answers a std::expected<T, AppError>; it runs on the calling thread.
template <class Route>
auto at_epoch(McpPoolEpoch epoch, const CancelToken& cancel, Route&& route)
    -> decltype(route(cancel)) {
  if (auto current = require_pool_epoch(epoch); !current)
    return std::unexpected(std::move(current.error()));
  auto outcome = [&] {
    CancelSource raced(cancel);
    const EpochSubscription watch = epoch_signal().subscribe([&raced] { raced.cancel(); });
    if (!epoch_is_current(epoch)) raced.cancel();  // moved before the watch began
    return route(raced.token());
  }();
  if (auto current = require_pool_epoch(epoch); !current)
    return std::unexpected(std::move(current.error()));
  return outcome;
}

}  // namespace zorv::mcp_custom::internal
