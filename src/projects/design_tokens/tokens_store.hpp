#pragma once
// zorv::tokens_store: a project's design tokens in "tokens.json" of its folder: the records and
// the file (loaded with recovery, saved with a backup), listing with a type filter and a name
// glob, alias references and their resolution, the CSS text form, and the two edits
// (create_tokens, set_tokens) with their per-entry results.
//
// Errors: the operations that touch the file answer std::expected with the project folder's
// error (an unsafe id), the loader's Io error or the writer's error. Per-entry refusals of the
// edits are result objects, never errors. Threads: any thread; the two edits of one project run
// one after the other under that project's lock, so neither writes back a list that misses the
// other's change. Readers take no lock (the file is replaced atomically).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "types/free_json.hpp"

namespace zorv::tokens_store {

inline constexpr std::string_view kTokensFile = "tokens.json";

// The fourteen token types, in the order the type refusal lists them.
inline constexpr std::string_view TOKEN_TYPES[] = {
    "color",         "spacing",   "radius",     "fontFamily", "fontSize", "fontWeight", "lineHeight",
    "letterSpacing", "container", "breakpoint", "opacity",    "shadow",   "border",     "other"};

// Caps on what an edit may store; the file reader accepts any size.
inline constexpr std::size_t kNameCapBytes = 256;
inline constexpr std::size_t kValueCapBytes = 4096;
inline constexpr std::size_t kDescriptionCapChars = 1024;

struct DesignToken {
  std::string name;
  std::string type;
  types::FreeJson value;
  std::optional<std::string> description;
  std::optional<std::string> alias_of;  // "aliasOf": always alias_target(value)
};

struct TokenStore {
  std::vector<DesignToken> tokens;
};

// "--" and at least one more character, each an ASCII letter, digit, "-" or "_".
bool valid_token_name(std::string_view name);

// One token as the tools answer it: name, type, value, and description and aliasOf when present.
nlohmann::json token_value(const DesignToken& t);

// The file's JSON text: pretty (two spaces), members in record order, no final line break.
std::string store_text(const TokenStore& store);
// Reads the file's text: a root object whose optional "tokens" array holds objects with text
// `name` and `type`, any `value`, and `description` / `aliasOf` as text or null. Anything else is
// the Json error that makes the loader fall back to a backup.
[[nodiscard]] std::expected<TokenStore, AppError> parse_store(std::string_view text);

// The project's store: a missing file, or an unparsable one without a parsable backup, is empty.
[[nodiscard]] std::expected<TokenStore, AppError> load_store(std::string_view project_id);
// Writes through save_with_backup (a timestamped copy of the previous file, atomic replace).
[[nodiscard]] std::expected<void, AppError> save_store(std::string_view project_id, const TokenStore& store);

// The tokens whose type is among `types` (all for an empty list) and whose name matches the
// pattern (all without one), in file order.
[[nodiscard]] std::expected<std::vector<DesignToken>, AppError> list_tokens(
    std::string_view project_id, const std::vector<std::string>& types,
    const std::optional<std::string>& pattern);

// Case-insensitive (full Unicode lower case) glob whose only wildcard is "*".
bool glob_match(std::string_view pattern, std::string_view name);

// The name inside "var(--name)" (white space allowed around the whole and around the name), or
// nothing for any other value.
std::optional<std::string> alias_target(const nlohmann::json& value);

// The value at the end of the named token's aliasOf chain: Client 404 "No token named ..." for a
// missing link, Config "token alias cycle involving ..." for a loop.
[[nodiscard]] std::expected<nlohmann::json, AppError> resolve(const std::vector<DesignToken>& tokens,
                                                              std::string_view name);
// Every token of the project with its resolved value, in file order; the first failure fails all.
[[nodiscard]] std::expected<std::vector<std::pair<DesignToken, nlohmann::json>>, AppError> resolved_map(
    std::string_view project_id);

// ":root {" ("@theme {" for exactly "tailwind"), one "  name: value;" line per token, "}"; each
// line ends with "\n". A text value is written bare, any other value as compact JSON.
std::string format_tokens(const std::vector<DesignToken>& tokens, std::string_view format);
// The value's text as format_tokens writes it.
std::string value_text(const nlohmann::json& value);

// The edits: one result object per entry, in entry order; the store is saved once when an entry
// applied. The error is the load's or the save's (no results are returned with it).
[[nodiscard]] std::expected<std::vector<nlohmann::json>, AppError> create_tokens(
    std::string_view project_id, const std::vector<nlohmann::json>& entries);
[[nodiscard]] std::expected<std::vector<nlohmann::json>, AppError> set_tokens(
    std::string_view project_id, const std::vector<nlohmann::json>& entries);

// Nothing when the token `name` may refer to `target` over `tokens`; else Client 400 (self
// alias, missing target, cycle).
[[nodiscard]] std::expected<void, AppError> check_alias(const std::vector<DesignToken>& tokens,
                                                        std::string_view name, std::string_view target);
// One set_tokens entry that neither deletes nor is refused before it: answers "updated" or
// "renamed" with `tokens` changed, or the refusal text with `tokens` unchanged. `index` is the
// token the entry names.
[[nodiscard]] std::expected<std::string, std::string> apply_edit(std::vector<DesignToken>& tokens,
                                                                 std::size_t index,
                                                                 const nlohmann::json& entry);

nlohmann::json json_ok(std::string_view name, std::string_view result);
nlohmann::json json_err(std::string_view name, std::string_view message);

}  // namespace zorv::tokens_store
