#pragma once
// The sync engine's inbox notices ("inbox-event" to every window) and the setting aside of a
// queued change that the server refused for good (reject_change): quarantined, written to the
// workspace's activity log and announced.
// Any thread; reject_change blocks on file access and runs inside the drain's serializer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "sync/outbox.hpp"

namespace zorv::sync {

inline constexpr std::string_view kInboxEvent = "inbox-event";

// Emits {kind, workspace_id, org_id (the workspace again), project_id, ref_id (null when
// absent), actor, summary, created_at (now, RFC 3339), account_generation, account_user_id}
// through emit_app, with the generation and user read now. Before spawn has kept a handle
// nothing is read or sent. Never fails.
void emit_inbox_event(std::string_view kind, std::string_view workspace_id,
                      const std::optional<std::string>& project_id,
                      const std::optional<std::string>& ref_id, std::string_view actor,
                      std::string_view summary) noexcept;

// Under an account write for `generation`: logs the refusal, quarantines the change's compact
// line (line number `line` of `segment`) with "server rejected this change permanently
// (<error>)", then best effort an activity row "sync.change_rejected" and a "supersede" notice
// "<summary> could not be saved — this workspace no longer has what it refers to" (the summary
// is "<type> <id>" when the change has a blank one). Answers the error of the account write or
// the quarantine; after the quarantine nothing fails.
[[nodiscard]] std::expected<void, AppError> reject_change(std::uint64_t generation,
                                                          std::string_view workspace_id,
                                                          const std::filesystem::path& segment,
                                                          std::uint64_t line,
                                                          const OutboxChange& change,
                                                          const AppError& error);

}  // namespace zorv::sync
