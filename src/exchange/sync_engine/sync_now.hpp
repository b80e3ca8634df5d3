#pragma once
// zorv::sync_engine sync_now: one manual sync pass of a workspace outside the sync loop: the
// journal recoveries, the media upload drain, two outbox pushes around a second delete
// recovery, the pull (from cursor 0 when a full pull is asked for), then the republication of
// its registry rows and their push. Announces nothing itself: the command that runs it emits
// "sync-changed".
//
// Threads: any; blocks for the pass. Failures are AppError in the expected; the media stage's
// are only logged.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::sync_engine {

inline constexpr std::string_view kSyncNotConfigured =
    "Sync server not configured (Settings \u2192 Collaboration)";
inline constexpr std::string_view kNoActiveWorkspace = "No active workspace to sync";

struct SyncNowResult {
  std::string org_id;
  std::uint32_t applied = 0;
  bool republished = false;
  std::uint32_t hydrated = 0;
  bool operator==(const SyncNowResult&) const = default;
};

}  // namespace zorv::sync_engine

template <> struct zorv::json::Describe<zorv::sync_engine::SyncNowResult> {
  using T = zorv::sync_engine::SyncNowResult;
  static constexpr std::string_view name = "SyncNowResult";
  static constexpr auto fields = ::zorv::json::field_table(
      field("orgId", &T::org_id), field("applied", &T::applied),
      field("republished", &T::republished), field("hydrated", &T::hydrated));
};

namespace zorv::sync_engine {

// The pass for `workspace_id` when it holds a non-blank character (used as given), else for
// the active workspace. Errors: kSyncNotConfigured, kNoActiveWorkspace, and those of the
// recoveries, the pushes, the pull and the republication, unchanged; a failed pull ends the pass
// before anything is republished.
[[nodiscard]] std::expected<SyncNowResult, AppError> sync_now(
    const std::optional<std::string>& workspace_id, bool full_pull);

}  // namespace zorv::sync_engine
