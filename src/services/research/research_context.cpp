#include "research/research_context.hpp"

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/server_url.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_unsafe_base_warned{false};

fs::path entity_file() { return fsutil::data_root() / kResearchEntityFile; }

// A bearer token goes only where nobody on the way reads it: https, or plain http to this
// machine. Anywhere else research works as signed out.
bool carries_token_safely(std::string_view base) {
  const auto parsed = url::parse(base);
  if (parsed && url::carries_bearer_safely(*parsed)) return true;
  if (!g_unsafe_base_warned.exchange(true)) {
    log::logger("research")
        ->warn("research runs signed out: the server {} takes no session token over plain http",
               http::loggable_url(base));
  }
  return false;
}

}  // namespace

AppError stale_research_error() { return AppError::config(std::string(kStaleAccountText)); }

std::expected<std::pair<ResearchContext, account_boundary::AccountWrite>, AppError>
ResearchContext::open_capture(std::uint64_t expected) {
  auto write = account_boundary::begin_write(expected);
  if (!write) return std::unexpected(std::move(write.error()));
  ResearchContext context(account_boundary::subscribe_generation());
  const fs::path root = fsutil::data_root();
  context.owner_id = identity::local_account_owner_in(root);
  context.active_org = workspace::active_org_in(root);
  auto base = sync::server_base_url();
  if (!base) return std::unexpected(std::move(base.error()));
  context.server_base = sync::clean_base_url(*base);
  context.session_token = session_jwt();
  if (context.session_token && !carries_token_safely(context.server_base))
    context.session_token.reset();
  context.research_entity = current_entity_id();
  context.account_generation = expected;
  return std::pair<ResearchContext, account_boundary::AccountWrite>(std::move(context),
                                                                    std::move(*write));
}

std::expected<ResearchContext, AppError> ResearchContext::capture(std::uint64_t expected) {
  auto opened = open_capture(expected);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->first);
}

std::expected<account_boundary::AccountWrite, AppError> ResearchContext::open_current() const {
  auto write = account_boundary::begin_write(account_generation);
  // After the capture the boundary refuses only for a sign-in, sign-out or workspace switch that
  // moved the generation or is moving it now: research's own stale answer, not the boundary's
  // general one.
  if (!write) return std::unexpected(stale_research_error());
  const fs::path root = fsutil::data_root();
  if (identity::local_account_owner_in(root) != owner_id)
    return std::unexpected(stale_research_error());
  if (workspace::active_org_in(root) != active_org)
    return std::unexpected(AppError::config(std::string(kStaleWorkspaceText)));
  return std::move(*write);
}

std::expected<void, AppError> ResearchContext::ensure_current() const {
  auto write = open_current();
  if (!write) return std::unexpected(std::move(write.error()));
  return {};
}

bool ResearchContext::watch_moved() const {
  account_boundary::GenerationReceiver watch = generation_watch;
  return watch.has_changed() || watch.current() != account_generation;
}

std::optional<std::string> session_jwt() {
  auto secret = account::get_secret_ns_in(fsutil::data_root(), "workspace", kSessionSecret);
  if (!secret || !*secret) return std::nullopt;
  const nlohmann::json doc = zorv::json::parse_outside_or_discarded(**secret);
  if (!doc.is_object()) return std::nullopt;
  const auto token = doc.find("token");
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  std::string value = token->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> current_entity_id() {
  auto bytes = fsutil::read_file_bytes(entity_file());
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view id = text::trim(*bytes);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::expected<void, AppError> set_current_entity_id(std::optional<std::string_view> id) {
  const std::string_view trimmed = id ? text::trim(*id) : std::string_view();
  if (!trimmed.empty()) return fsutil::write_atomic(entity_file(), trimmed);
  auto removed = fsutil::remove_file_durable(entity_file());
  if (removed || removed.error().io_kind() == IoKind::NotFound) return {};
  if (removed.error().io_kind()) return removed;
  return std::unexpected(AppError::io(IoKind::Other, removed.error().message()));
}

void reset_unsafe_base_warning_for_testing() { g_unsafe_base_warned.store(false); }

}  // namespace zorv::research
