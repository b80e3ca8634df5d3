#include "web/grounding.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "account/secret_snapshot.hpp"
#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "llm/keys.hpp"

namespace zorv::web {
namespace {

std::optional<std::string> non_blank(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

GroundingCtx available_ctx(std::string_view turn_key) {
  GroundingCtx ctx;
  const std::string_view turn = text::trim(turn_key);
  if (auto own = llm::resolve_local_openrouter_key(false); own && *own == turn) {
    ctx.openrouter_key = std::move(own);
  }
  if (auto stored = account::get_secret(account::kBraveSearchAccount); stored && *stored) {
    ctx.brave_key = non_blank(**stored);
  }
  if (!ctx.brave_key) {
    if (const char* env = std::getenv("BRAVE_SEARCH_API_KEY");
        env != nullptr && text::is_valid_utf8(env)) {
      ctx.brave_key = non_blank(env);
    }
  }
  return ctx;
}

std::string GroundingError::display() const {
  if (kind == Kind::NotConfigured) return "no web grounding provider configured";
  return fmt::format("web grounding failed: {}", message);
}

GroundingResult search_in(std::string_view /*query*/, const GroundingCtx& ctx,
                          std::string_view /*openrouter_base*/, std::string_view /*brave_base*/,
                          std::uint32_t /*count*/, const CancelToken& /*cancel*/) {
  if (!ctx.any()) return std::unexpected(GroundingError{GroundingError::Kind::NotConfigured, {}});
  return std::unexpected(GroundingError{GroundingError::Kind::Failed, "not available yet"});
}

}  // namespace zorv::web
