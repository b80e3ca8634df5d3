/*
 * Every writer except settings_value_with_secrets serialises a token-free copy, and the readers
 * hand their input to zorv::json unchanged, so tokens present in the input do reach the record.
 */
#include "types/settings.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace zorv::types {

std::string default_accent() { return "#0a0a0a"; }
std::string default_theme() { return "light"; }
std::string default_render_backend() { return "cloud"; }
std::string default_ai_provider() { return "fireworks"; }

Settings default_settings() { return Settings{}; }

// Takes the record by value, so the caller's own settings keep their tokens after a write.
Settings without_secrets(Settings s) {
  s.sync_token.reset();
  s.sync_session_token.reset();
  return s;
}

std::string settings_file_text(const Settings& s) { return json::to_pretty(without_secrets(s)); }

std::string settings_public_text(const Settings& s) { return json::to_compact(without_secrets(s)); }

nlohmann::json settings_public_value(const Settings& s) {
  return json::to_value(without_secrets(s));
}

// Passes the record straight to the writer, skipping without_secrets.
nlohmann::json settings_value_with_secrets(const Settings& s) { return json::to_value(s); }

std::expected<Settings, json::JsonError> settings_from_text(std::string_view text) {
  return json::from_text<Settings>(text);
}

std::expected<Settings, json::JsonError> settings_from_bytes(std::span<const std::uint8_t> bytes) {
  return json::from_bytes<Settings>(bytes);
}

std::expected<Settings, json::JsonError> settings_from_value(const nlohmann::json& v) {
  return json::from_value<Settings>(v);
}

}  // namespace zorv::types

// Pairs with the extern template declaration in the header; without it, callers would have no
// definition to link against.
template const zorv::json::detail::RecordOps&
zorv::json::detail::record_ops<zorv::types::Settings>();
