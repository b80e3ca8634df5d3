#include "research/monid.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config/research_hosts.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "net/percent_encode.hpp"
#include "net/url.hpp"
#include "platform/process.hpp"
#include "research/fastmoss.hpp"
#include "research/internal/workspace_token.hpp"
#include "store/fsutil.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::monid {
namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kOpTimeout{2000};
constexpr std::size_t kOpCaptureBytes = std::size_t{64} << 10;

// The password manager's first accepted key: set once, then kept.
struct KeptKey {
  std::mutex mutex;
  std::optional<std::string> value;
};
KeptKey& kept_key() {
  static KeptKey* kept = new KeptKey();  // used until exit, never destroyed
  return *kept;
}

std::optional<std::string> kept_value() {
  KeptKey& kept = kept_key();
  std::lock_guard lock(kept.mutex);
  return kept.value;
}

std::atomic<bool> g_unsafe_base_warned{false};

// A variable that is set, UTF-8 and not blank, trimmed.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The key rides as a bearer token: only over https, or plain http to this machine.
std::optional<std::string> key_for_base(std::optional<std::string> key, std::string_view base) {
  if (!key) return key;
  const auto parsed = url::parse(base);
  if (parsed && url::carries_bearer_safely(*parsed)) return key;
  if (!g_unsafe_base_warned.exchange(true)) {
    log::logger("research")
        ->warn("social research runs without its key: {} takes no key over plain http",
               http::loggable_url(base));
  }
  return std::nullopt;
}

struct KeyAndBase {
  std::optional<std::string> key;
  std::string base;
};

KeyAndBase read_key_and_base() {
  KeyAndBase out;
  out.key = token_for_active();
  out.base = api_base();
  return out;
}

MonidContext context_of(ResearchContext research, KeyAndBase read) {
  std::optional<std::string> key = key_for_base(std::move(read.key), read.base);
  return MonidContext{std::move(research), std::move(key), std::move(read.base)};
}

}  // namespace

bool is_monid_id(std::string_view server_id) {
  if (server_id.empty()) return false;
  const std::string lower = text::to_ascii_lowercase(server_id);
  return lower == "monid" || lower == "social" || lower == "zorv-social" || lower == "zorv_social";
}

std::expected<MonidContext, AppError> MonidContext::capture(std::uint64_t expected) {
  auto captured = ResearchContext::capture_with(expected, read_key_and_base);
  if (!captured) return std::unexpected(std::move(captured.error()));
  return context_of(std::move(captured->first), std::move(captured->second));
}

std::expected<MonidContext, AppError> MonidContext::within(const ResearchContext& context) {
  auto read = context.with_current(read_key_and_base);
  if (!read) return std::unexpected(std::move(read.error()));
  return context_of(context, std::move(*read));
}

std::optional<std::string> token_for_active() {
  const std::optional<std::string> active = workspace::active_org_in(fsutil::data_root());
  const std::string_view org = active ? text::trim(*active) : std::string_view();
  const std::string own =
      org.empty() ? std::string(kSharedKeyAccount) : "mcp_token_" + std::string(org) + "_monid";
  if (auto value = internal::stored_token(own)) return value;
  // Without an organisation the shared key was the one just read; the environment decides.
  if (org.empty()) return env_key();
  const std::vector<std::string> staff = fastmoss::extra_staff_ids();
  if (!fastmoss::is_staff_workspace(org, fastmoss::org_name_for(*active), staff))
    return std::nullopt;
  if (std::optional<std::string> shared = internal::stored_token(kSharedKeyAccount)) {
    internal::adopt_older_token(kSharedKeyAccount, own, *active, *shared);
    return shared;
  }
  return env_key();
}

std::optional<std::string> env_key() {
  if (auto key = env_text("MONID_API_KEY")) return key;
  if (auto key = env_text("ZORV_MONID_API_KEY")) return key;
  if (auto kept = kept_value()) return kept;
  const std::optional<std::string> ref = env_text("OP_MONID_SECRET_REF");
  if (!ref) return std::nullopt;
  return onepassword_monid(*ref);
}

std::optional<std::string> onepassword_monid(std::string_view ref) {
  process::Options options;
  options.args = {"read", std::string(ref), "--no-newline"};
  options.timeout = kOpTimeout;
  // The whole group goes at the time-out: nothing of the read outlives the wait.
  options.kill_grace = std::chrono::milliseconds(0);
  options.max_capture_bytes = kOpCaptureBytes;
  auto run = process::run("op", options);
  if (!run || !run->ok() || !text::is_valid_utf8(run->out)) return std::nullopt;
  const std::string_view key = text::trim(run->out);
  if (key.empty() || key.front() == '[') return std::nullopt;
  KeptKey& kept = kept_key();
  std::lock_guard lock(kept.mutex);
  if (!kept.value) kept.value = std::string(key);
  return std::string(key);
}

std::string api_base() {
  if (std::optional<std::string> base = env_text("MONID_API_BASE_URL")) {
    while (base->ends_with('/')) base->pop_back();
    if (!base->empty()) return std::move(*base);
  }
  return std::string(build::kMonidDefaultApiBase);
}

std::expected<std::string, AppError> require_key(const MonidContext& context) {
  if (context.key) return *context.key;
  return std::unexpected(AppError(app_error::McpAuthRequired{std::string(kSignInText)}));
}

std::expected<std::string, AppError> arg_str(const Json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    const auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) {
      const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::unexpected(AppError::config(std::string(name) + " required"));
}

std::string urlencoding_lite(std::string_view text) { return url::percent_encode_component(text); }

mcp_client::McpTool tool(std::string name, std::string description, Json schema) {
  return mcp_client::McpTool{std::move(name), std::move(description),
                             types::FreeJson(std::move(schema))};
}

void reset_for_testing() {
  KeptKey& kept = kept_key();
  {
    std::lock_guard lock(kept.mutex);
    kept.value.reset();
  }
  g_unsafe_base_warned.store(false);
}

std::optional<std::string> kept_onepassword_key_for_testing() { return kept_value(); }

}  // namespace zorv::research::monid
