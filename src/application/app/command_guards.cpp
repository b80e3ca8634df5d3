/*
 * Each guard opens an account write first and tests the command's target against the active
 * organisation second, because a switch could otherwise fall between the test and the store calls.
 * begin_account_origin_command_at is the base, and account_origin_then adds one more check to it
 * for trashed projects, clients, talent and brains. The registry checks refuse by throwing
 * AppError, which account_origin_then turns into an std::expected, while origin_guard throws its
 * refusal. lock_brand_client_lifetime answers an entity lock rather than a write.
 */
#include "app/command_guards.hpp"

#include <string>
#include <utility>

#include "app/dispatcher.hpp"
#include "brand_analyzer/brand_records.hpp"
#include "chat_sync/contexts.hpp"
#include "json/json.hpp"
#include "registry/clients.hpp"
#include "registry/projects.hpp"
#include "registry/talent.hpp"
#include "registry/trash.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

using registry::active_org_matches;

std::expected<AccountWrite, AppError> begin_account_origin_command_at(
    std::uint64_t expected_generation, std::optional<std::string_view> expected_org_id) {
  if (expected_org_id) {
    if (auto ok = fsutil::safe_segment(*expected_org_id); !ok) return std::unexpected(ok.error());
  }
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) return write;
  if (!active_org_matches(expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kActiveWorkspaceChanged)));
  }
  return write;
}

namespace {

// Both absent, or both present with the same bytes.
bool guard_same_org(const std::optional<std::string>& a, std::optional<std::string_view> b) {
  // An absent id and a present but empty one count as different.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool chat_context_matches(std::string_view context_id, std::optional<std::string_view> expected) {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  const std::optional<std::string> owner = chat_sync::resolve_context_org(context_id);
  // With no active organisation, no owner and no expected id, a project context passes the tests
  // further down, but "home" is refused here because all three must be present.
  if (context_id == chat_sync::kHomeContext) {
    return expected && active && owner && *active == *expected && *owner == *expected;
  }
  // The owner is tested even when the caller names no organisation, so leaving the id out does not
  // open another organisation's chat.
  if (!guard_same_org(owner, active ? std::optional<std::string_view>(*active) : std::nullopt))
    return false;
  return !expected || (active && *active == *expected);
}

}  // namespace

std::expected<AccountWrite, AppError> begin_chat_context_command(
    std::string_view context_id, std::optional<std::uint64_t> expected_generation,
    std::optional<std::string_view> expected_org_id) {
  // Without an expected generation the current one is used, so an earlier account change goes
  // unnoticed here and only the organisation test can refuse.
  auto write =
      account_boundary::begin_write(expected_generation.value_or(account_boundary::generation()));
  if (!write) return write;
  if (!chat_context_matches(context_id, expected_org_id)) {
    write->release();
    return std::unexpected(AppError::client(403, std::string(kConversationWorkspaceChanged)));
  }
  return write;
}

AccountWrite origin_guard(const Args& args, std::size_t generation_at) {
  const std::optional<std::string> expected_org = args.opt_text(generation_at + 1);
  // This early read only tells an omitted id from a wrong one. For parameters laid out as id,
  // patch, generation, organisation, generation_at is 2 and the organisation is read at 3.
  if (!expected_org && workspace::active_org_in(fsutil::data_root()))
    args.reject_missing(generation_at + 1);
  return opened(begin_project_origin_command_at(args.text(0), args.unsigned_int(generation_at),
                                                view(expected_org)));
}

namespace {

// The account-origin guard, then `check`, which throws AppError to refuse; a refusal releases
// the write before its error is answered.
template <class Check>
std::expected<AccountWrite, AppError> account_origin_then(
    std::uint64_t expected_generation, std::optional<std::string_view> expected_org_id,
    Check&& check) {
  auto write = begin_account_origin_command_at(expected_generation, expected_org_id);
  if (!write) return write;
  try {
    check();
  } catch (const AppError& e) {
    // Release comes before the error is returned, so a refused command no longer holds up an
    // account transition.
    write->release();
    return std::unexpected(e);
  }
  return write;
}

}  // namespace

std::expected<AccountWrite, AppError> begin_trashed_project_origin_command_at(
    std::string_view project_id, std::uint64_t expected_generation,
    std::optional<std::string_view> expected_org_id) {
  return account_origin_then(expected_generation, expected_org_id, [&] {
    // The id becomes part of a path below, so it is tested before any file is touched.
    if (auto ok = fsutil::safe_segment(project_id); !ok) throw ok.error();
    auto loaded = fsutil::load_present_or_err(
        registry::trash_root() / std::string(project_id) / "project.json",
        [](std::string_view bytes) -> std::expected<types::Project, AppError> {
          auto p = json::from_text<types::Project>(bytes);
          if (!p) return std::unexpected(p.error().to_app_error());
          return std::move(*p);
        });
    // The result has two layers: the outer one fails when reading or parsing fails, the inner one
    // is empty when there is no such file.
    if (!loaded) throw loaded.error();
    if (!*loaded) throw AppError::client(404, std::string(kTrashedProjectNotFound));
    registry::require_active_org(std::move(**loaded));
  });
}

std::expected<AccountWrite, AppError> begin_client_origin_command(
    std::string_view client_id, std::uint64_t expected_generation, std::string_view expected_org_id) {
  return account_origin_then(expected_generation, expected_org_id, [&] {
    (void)registry::clients::require_client_in_org(client_id, expected_org_id);
  });
}

std::expected<AccountWrite, AppError> begin_brain_entity_origin_command(
    std::string_view entity_id, std::uint64_t expected_generation, std::string_view expected_org_id) {
  return account_origin_then(expected_generation, expected_org_id, [&] {
    try {
      (void)registry::clients::require_client_in_org(entity_id, expected_org_id);
      return;
    } catch (const AppError& e) {
      const auto* refused = e.get<app_error::Client>();
      // Only a 404 leads on to the talent lookup. A 403 for a client of another organisation is
      // rethrown, so it is not reported as a missing entity.
      if (!refused || refused->status != 404) throw;
    }
    try {
      (void)registry::talent::require_talent_in_org(entity_id, expected_org_id);
    } catch (const AppError& e) {
      const auto* refused = e.get<app_error::Client>();
      if (!refused || refused->status != 404) throw;
      throw AppError::client(404, "No client or talent " + std::string(entity_id) + " found");
    }
  });
}

std::expected<AccountWrite, AppError> begin_talent_origin_command(
    std::string_view talent_id, std::uint64_t expected_generation, std::string_view expected_org_id) {
  return account_origin_then(expected_generation, expected_org_id, [&] {
    (void)registry::talent::require_talent_in_org(talent_id, expected_org_id);
  });
}

std::expected<memory::DistillHolder, AppError> lock_brand_client_lifetime(
    std::string_view client_id, std::uint64_t expected_generation, std::string_view expected_org_id,
    const CancelToken& cancel) {
  // This wait can last as long as another holder's work, and an open write would block account
  // transitions for all that time.
  memory::DistillHolder held = memory::distill_lock(client_id)->acquire_until(cancel);
  if (!held.holds()) return std::unexpected(AppError::network("request cancelled"));
  auto write = begin_client_origin_command(client_id, expected_generation, expected_org_id);
  if (!write) return std::unexpected(std::move(write.error()));
  try {
    (void)brand_analyzer::require_active_client_dir(client_id);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  // The write ends with this scope and only the lock goes out, so the account may still change
  // while the caller holds it. The error returns above drop the lock the same way.
  return held;
}

}  // namespace zorv::app
