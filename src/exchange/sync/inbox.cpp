#include "sync/inbox.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "sync/config.hpp"

namespace zorv::sync {

namespace {

const auto& inbox_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

}  // namespace

void emit_inbox_event(std::string_view kind, std::string_view workspace_id,
                      const std::optional<std::string>& project_id,
                      const std::optional<std::string>& ref_id, std::string_view actor,
                      std::string_view summary) noexcept {
  if (!app_registered()) return;
  try {
    nlohmann::json payload = nlohmann::json::object();
    payload["kind"] = kind;
    payload["workspace_id"] = workspace_id;
    payload["org_id"] = workspace_id;
    payload["project_id"] = project_id ? nlohmann::json(*project_id) : nlohmann::json(nullptr);
    payload["ref_id"] = ref_id ? nlohmann::json(*ref_id) : nlohmann::json(nullptr);
    payload["actor"] = actor;
    payload["summary"] = summary;
    payload["created_at"] = timefmt::now_rfc3339();
    payload["account_generation"] = account_boundary::generation();
    payload["account_user_id"] = identity::current_user().id;
    emit_app(kInboxEvent, payload);
  } catch (const std::exception& e) {
    inbox_log()->debug("inbox event not emitted: {}", e.what());
  }
}

std::expected<void, AppError> reject_change(std::uint64_t generation,
                                            std::string_view workspace_id,
                                            const std::filesystem::path& segment,
                                            std::uint64_t line, const OutboxChange& change,
                                            const AppError& error) {
  auto write = account_boundary::begin_write(generation);
  if (!write) return std::unexpected(std::move(write.error()));
  inbox_log()->warn("dropping permanently rejected {} {} {} in workspace {}: {}",
                    change.entity_type, change.entity_id, change.op, workspace_id,
                    error.message());
  const std::string raw = outbox_line(change);
  if (auto set_aside = quarantine_outbox_line(
          workspace_id, segment, line, raw,
          fmt::format("server rejected this change permanently ({})", error.message()));
      !set_aside)
    return set_aside;

  const std::string summary = text::trim(change.summary).empty()
                                  ? fmt::format("{} {}", change.entity_type, change.entity_id)
                                  : change.summary;
  const std::string notice = fmt::format(
      "{} could not be saved \u2014 this workspace no longer has what it refers to", summary);
  registry::append_activity(workspace_id, "sync.change_rejected", change.entity_type,
                            change.entity_id, notice);
  emit_inbox_event("supersede", workspace_id, std::nullopt, change.entity_id, change.actor_name,
                   notice);
  return {};
}

}  // namespace zorv::sync
