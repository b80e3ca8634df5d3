/*
 * Stores a project's design tokens in a JSON file and edits, looks up and prints them as CSS
 * custom properties. An edit takes the file's lock, loads the store, applies its entries in order
 * in memory and saves once if at least one was accepted; a refused entry becomes an error row and
 * does not stop the others. A value that is wholly var(--x) makes the token an alias, so alias_of
 * and value have to change together. check_alias guards the links when they are written, and
 * resolve follows them when a final value is wanted.
 */
#include "design_tokens/tokens_store.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace zorv::tokens_store {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// project_dir_str may throw an AppError; it is caught here so that callers deal with returned
// errors only.
std::expected<std::filesystem::path, AppError> tokens_path(std::string_view project_id) {
  try {
    return std::filesystem::path(registry::project_dir_str(project_id)) / kTokensFile;
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

// One lock per token file, so that the read-change-write of two edits never interleave. The
// entries live for the process: a project's lock must stay the same object while anyone waits.
std::mutex& file_lock(const std::filesystem::path& path) {
  // map_mu covers only the lookup. The caller locks the returned mutex after map_mu is released,
  // so waiting on one project's file does not hold up another's. Normalising the path gives two
  // spellings of the same path one lock.
  static std::mutex map_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(map_mu);
  auto& slot = locks[path.lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The member's text trimmed; empty when missing or not a text (also for a non-object entry).
std::string member_text(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return trimmed(it->get_ref<const std::string&>());
}

// Null means the member is absent. A member holding JSON null still gives a pointer, which lets
// apply_edit leave the value alone when it is absent and refuse it when it is null. The pointer is
// into entry and lives no longer than it.
const Json* member(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const auto it = entry.find(key);
  return it == entry.end() ? nullptr : &*it;
}

std::string types_list() {
  std::string out;
  for (std::string_view t : TOKEN_TYPES) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

bool known_type(std::string_view type) {
  for (std::string_view t : TOKEN_TYPES)
    if (t == type) return true;
  return false;
}

std::string name_rule_text(std::string_view name) {
  return fmt::format("\"{}\" is not a CSS custom property name (\"--\" + letters, digits, \"_\" or \"-\").",
                     name);
}

// A value the stylesheet writes bare must not end its declaration or open another construct
// (a rule, a comment, a fetch) in the front end's stylesheet.
bool breaks_declaration(std::string_view written) {
  return written.find_first_of(";{}\n\r") != std::string_view::npos ||
         written.find("/*") != std::string_view::npos || written.find("url(") != std::string_view::npos;
}

// The stored-value checks shared by both edits: byte cap, then the stylesheet rule.
std::optional<std::string> value_refusal(std::string_view name, const Json& value) {
  // The cap and the stylesheet rule apply to the text as it would be written, so a string is
  // measured without quotes and an object by its serialised form. An object value is therefore
  // refused for its braces.
  const std::string written = value_text(value);
  if (written.size() > kValueCapBytes) return fmt::format("value exceeds the {}-byte cap.", kValueCapBytes);
  if (breaks_declaration(written))
    return fmt::format("token \"{}\" value cannot contain ;, {{, }}, a line break, /* or url(.", name);
  return std::nullopt;
}

// Gives the refusals of create_tokens the wording of a Client 400 error's message(); the input
// must be the bare text, or it would be wrapped twice.
std::string rejected_text(const std::string& text) { return AppError::client(400, text).message(); }

// The pointer is into the vector, so it must not be kept across a push_back or erase.
const DesignToken* find_token(const std::vector<DesignToken>& tokens, std::string_view name) {
  for (const auto& t : tokens)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

nlohmann::json token_value(const DesignToken& t) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = t.name;
  out["type"] = t.type;
  out["value"] = t.value.value();
  if (t.description) out["description"] = *t.description;
  if (t.alias_of) out["aliasOf"] = *t.alias_of;
  return out;
}

namespace {

// The ordered JSON type keeps members in insertion order, so the file reads name, type, value and
// then the optional ones. The value goes through text because it is held in the other JSON type.
Ordered token_json(const DesignToken& t) {
  Ordered out = Ordered::object();
  out["name"] = t.name;
  out["type"] = t.type;
  out["value"] = Ordered::parse(t.value.value().dump());
  if (t.description) out["description"] = *t.description;
  if (t.alias_of) out["aliasOf"] = *t.alias_of;
  return out;
}

// Missing and null both mean none. The flag is only ever raised, never cleared, so one flag can
// collect the outcome of several calls.
std::optional<std::string> optional_text(const Json& obj, std::string_view key, bool& bad) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

// The bare prefix "--" is too short, while "--1" passes: a digit may come first. Letters outside
// ASCII are refused.
bool valid_token_name(std::string_view name) {
  if (name.size() < 3 || name.substr(0, 2) != "--") return false;
  for (char c : name.substr(2)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string store_text(const TokenStore& store) {
  Ordered root = Ordered::object();
  root["tokens"] = Ordered::array();
  for (const auto& t : store.tokens) root["tokens"].push_back(token_json(t));
  return root.dump(2);
}

// Strict about shape: one unreadable token refuses the whole text instead of being dropped, since
// the next save would otherwise lose it. An object without "tokens" is an empty store. Name rules,
// known types, duplicates and alias links are not checked here, so readers must cope with what the
// file holds.
std::expected<TokenStore, AppError> parse_store(std::string_view text) {
  Json root = Json::parse(text, nullptr, false);
  if (root.is_discarded()) return std::unexpected(AppError::json("tokens.json is not JSON"));
  if (!root.is_object()) return std::unexpected(AppError::json("tokens.json is not an object"));
  TokenStore store;
  const auto list = root.find("tokens");
  if (list == root.end()) return store;
  if (!list->is_array()) return std::unexpected(AppError::json("tokens.json: tokens is not an array"));
  for (const Json& t : *list) {
    const auto bad_token = [] {
      return std::unexpected(AppError::json("tokens.json: a token does not read"));
    };
    if (!t.is_object()) return bad_token();
    const auto name = t.find("name");
    const auto type = t.find("type");
    const auto value = t.find("value");
    if (name == t.end() || !name->is_string() || type == t.end() || !type->is_string() || value == t.end())
      return bad_token();
    bool bad = false;
    DesignToken token{.name = name->get<std::string>(),
                      .type = type->get<std::string>(),
                      .value = types::FreeJson(*value),
                      .description = optional_text(t, "description", bad),
                      .alias_of = optional_text(t, "aliasOf", bad)};
    if (bad) return bad_token();
    store.tokens.push_back(std::move(token));
  }
  return store;
}

// Takes no lock, and neither does save_store: create_tokens and set_tokens already hold the file's
// lock around both, and std::mutex cannot be locked twice by one thread. When recovery yields no
// store, the answer is an empty one.
std::expected<TokenStore, AppError> load_store(std::string_view project_id) {
  auto path = tokens_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto loaded = fsutil::load_or_recover(*path, parse_store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->value_or(TokenStore{});
}

std::expected<void, AppError> save_store(std::string_view project_id, const TokenStore& store) {
  auto path = tokens_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::string bytes;
  try {
    // The text is complete before the file is touched, so a value that cannot be serialised, such
    // as a string with invalid UTF-8, leaves the stored file as it was.
    bytes = store_text(store);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::json(e.what()));
  }
  return fsutil::save_with_backup(*path, bytes);
}

// A token must pass both filters; an empty types list or an absent pattern lets everything
// through. Stored order is kept.
std::expected<std::vector<DesignToken>, AppError> list_tokens(std::string_view project_id,
                                                              const std::vector<std::string>& types,
                                                              const std::optional<std::string>& pattern) {
  auto store = load_store(project_id);
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<DesignToken> out;
  for (auto& t : store->tokens) {
    if (!types.empty() && std::find(types.begin(), types.end(), t.type) == types.end()) continue;
    if (pattern && !glob_match(*pattern, t.name)) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Ignores case and treats * as any run of characters, including none. For "--color-*-bg" and
// "--color-red-bg" the pieces are "--color-" and "-bg": the first must open the name and moves the
// cursor to 8, the second is found at 11, and the name ends with it, so it matches.
bool glob_match(std::string_view pattern_in, std::string_view name_in) {
  const std::string pattern = unicode::to_lower_full(pattern_in);
  const std::string name = unicode::to_lower_full(name_in);
  const bool starts_star = !pattern.empty() && pattern.front() == '*';
  const bool ends_star = !pattern.empty() && pattern.back() == '*';
  std::vector<std::string_view> segments;
  std::string_view rest = pattern;
  while (true) {
    const auto star = rest.find('*');
    const std::string_view segment = rest.substr(0, star);
    // Empty pieces come from a leading, trailing or doubled star; dropping them makes "**" act as
    // "*".
    if (!segment.empty()) segments.push_back(segment);
    if (star == std::string_view::npos) break;
    rest.remove_prefix(star + 1);
  }
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i == 0 && !starts_star) {
      if (std::string_view(name).substr(0, segments[0].size()) != segments[0]) return false;
      cursor = segments[0].size();
      continue;
    }
    // Searching from the cursor keeps the pieces in order and stops them sharing characters: "a*a"
    // does not match "a".
    const auto at = name.find(segments[i], cursor);
    if (at == std::string::npos) return false;
    cursor = at + segments[i].size();
  }
  // No pieces means the pattern was empty or only stars, and either matches any name.
  if (ends_star || segments.empty()) return true;
  // The search stops at the leftmost hit, which may not be the last one. "*-bg" on "--a-bg-b-bg"
  // is found at 3, yet the name still qualifies because it also ends with "-bg".
  return std::string_view(name).ends_with(segments.back());
}

// Accepts only a lone reference, with blanks allowed inside and around it: " var( --brand ) "
// gives "--brand". With a fallback, as in "var(--brand, red)", the inner text is no valid name, so
// the value stays a plain one without a link.
std::optional<std::string> alias_target(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view t = text::trim(value.get_ref<const std::string&>());
  if (!t.starts_with("var(") || !t.ends_with(")") || t.size() < 5) return std::nullopt;
  const std::string_view inner = text::trim(t.substr(4, t.size() - 5));
  if (!valid_token_name(inner)) return std::nullopt;
  return std::string(inner);
}

// Follows links until a token without one: if --a aliases --b and --b holds "#fff", both give
// "#fff". A name with no token gives a 404 naming the missing link, not the starting token.
std::expected<Json, AppError> resolve(const std::vector<DesignToken>& tokens, std::string_view name) {
  std::string current(name);
  std::set<std::string> visited;
  while (true) {
    // A name seen twice means the links loop; without this check a hand-edited file with --a and
    // --b aliasing each other would never finish.
    if (!visited.insert(current).second)
      return std::unexpected(AppError::config(
          fmt::format("token alias cycle involving \"{}\" \u2014 the store is corrupted", current)));
    const DesignToken* t = find_token(tokens, current);
    if (!t)
      return std::unexpected(
          AppError::client(404, fmt::format("No token named \"{}\" in this file.", current)));
    if (!t->alias_of) return t->value.value();
    current = *t->alias_of;
  }
}

// Pairs each token, its own var(...) value intact, with its final value. A single link that does
// not resolve fails the whole map.
std::expected<std::vector<std::pair<DesignToken, Json>>, AppError> resolved_map(std::string_view project_id) {
  auto store = load_store(project_id);
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<std::pair<DesignToken, Json>> out;
  for (const auto& t : store->tokens) {
    auto v = resolve(store->tokens, t.name);
    if (!v) return std::unexpected(std::move(v.error()));
    out.emplace_back(t, std::move(*v));
  }
  return out;
}

std::string value_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Writes the tokens' own values, not resolved ones, so an alias stays a live var(...) reference in
// the stylesheet. Any format other than "tailwind" gives a :root block.
std::string format_tokens(const std::vector<DesignToken>& tokens, std::string_view format) {
  std::string out = format == "tailwind" ? "@theme {\n" : ":root {\n";
  for (const auto& t : tokens) out += fmt::format("  {}: {};\n", t.name, value_text(t.value.value()));
  out += "}\n";
  return out;
}

// Walks from target along the existing links and refuses if the walk reaches name. With --b
// aliasing --c and --c aliasing --a, linking --a to --b passes --b and --c, then meets --a. The
// self test comes first because a token being created is not in the list yet and would be reported
// as a missing target.
std::expected<void, AppError> check_alias(const std::vector<DesignToken>& tokens, std::string_view name,
                                          std::string_view target) {
  if (target == name)
    return std::unexpected(AppError::client(400, fmt::format("\"{}\" cannot alias itself.", name)));
  if (!find_token(tokens, target))
    return std::unexpected(AppError::client(
        400,
        fmt::format("alias target \"{}\" does not exist \u2014 create it first (order matters).", target)));
  std::set<std::string> visited;
  std::string current(target);
  while (true) {
    if (current == name)
      return std::unexpected(AppError::client(
          400, fmt::format("aliasing \"{}\" \u2192 \"{}\" would create a cycle.", name, target)));
    // A loop that does not include name was there before this edit; the walk stops there and does
    // not blame the new link.
    if (!visited.insert(current).second) return {};
    const DesignToken* t = find_token(tokens, current);
    if (!t || !t->alias_of) return {};
    current = *t->alias_of;
  }
}

Json json_ok(std::string_view name, std::string_view result) {
  return Json{{"name", name}, {"result", result}};
}

Json json_err(std::string_view name, std::string_view message) {
  return Json{{"name", name}, {"result", "error"}, {"message", message}};
}

// Answers one row per entry, in order. Accepted entries join the list at once, so a batch may
// create --a and then --b as var(--a), while the reverse order refuses --b. If the save fails, the
// rows are dropped and the error is returned.
std::expected<std::vector<Json>, AppError> create_tokens(std::string_view project_id,
                                                         const std::vector<Json>& entries) {
  auto path = tokens_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::lock_guard lk(file_lock(*path));
  auto store = load_store(project_id);
  if (!store) return std::unexpected(std::move(store.error()));
  std::vector<Json> results;
  bool created = false;
  for (const Json& entry : entries) {
    const std::string name = member_text(entry, "name");
    const std::string type = member_text(entry, "type");
    const Json* value_member = member(entry, "value");
    const Json value = value_member ? *value_member : Json(nullptr);
    std::optional<std::string> description;
    // A description that is not text is ignored, not refused.
    if (const Json* d = member(entry, "description"); d && d->is_string())
      description = d->get<std::string>();
    // The link comes from the value alone; an "aliasOf" member in the entry is not read.
    const std::optional<std::string> alias = alias_target(value);

    // The first failing check gives the message. The name's length is tested before anything that
    // quotes it, so an oversized name is not echoed back.
    const auto refusal = [&]() -> std::optional<std::string> {
      if (name.size() > kNameCapBytes) return fmt::format("name exceeds the {}-byte cap.", kNameCapBytes);
      if (!valid_token_name(name)) return name_rule_text(name);
      if (!known_type(type)) return fmt::format("token type \"{}\" is not one of {}.", type, types_list());
      if (value.is_null()) return fmt::format("token \"{}\" needs a value.", name);
      if (auto v = value_refusal(name, value)) return v;
      if (find_token(store->tokens, name))
        return fmt::format("a token named \"{}\" already exists \u2014 use set_tokens to update it.", name);
      if (description && text::char_count(*description) > kDescriptionCapChars)
        return fmt::format("token \"{}\" description exceeds the 1024-character cap.", name);
      if (alias) {
        // Relies on check_alias failing with Client errors only. The bare text is taken because
        // rejected_text wraps it below.
        if (auto ok = check_alias(store->tokens, name, *alias); !ok)
          return ok.error().get<app_error::Client>()->text;
      }
      return std::nullopt;
    }();
    if (refusal) {
      results.push_back(json_err(name, rejected_text(*refusal)));
      continue;
    }
    store->tokens.push_back(DesignToken{.name = name,
                                        .type = type,
                                        .value = types::FreeJson(value),
                                        .description = description,
                                        .alias_of = alias});
    results.push_back(json_ok(name, "created"));
    created = true;
  }
  if (created) {
    if (auto saved = save_store(project_id, *store); !saved) return std::unexpected(std::move(saved.error()));
  }
  return results;
}

// Requires index to be within tokens. Changes are made on a copy, so a refusal leaves the list
// untouched. Answers "renamed" when a newName was given, otherwise "updated"; a "type" member is
// not read, so the type stays.
std::expected<std::string, std::string> apply_edit(std::vector<DesignToken>& tokens, std::size_t index,
                                                   const Json& entry) {
  const std::string old_name = tokens[index].name;
  DesignToken copy = tokens[index];
  std::string word = "updated";

  const std::string new_name = member_text(entry, "newName");
  if (!new_name.empty()) {
    if (new_name.size() > kNameCapBytes)
      return std::unexpected(fmt::format("newName exceeds the {}-byte cap.", kNameCapBytes));
    if (!valid_token_name(new_name)) return std::unexpected(name_rule_text(new_name));
    // Giving the current name as newName is no clash, and is still answered as "renamed".
    if (new_name != old_name && find_token(tokens, new_name))
      return std::unexpected(fmt::format("a token named \"{}\" already exists.", new_name));
    copy.name = new_name;
    word = "renamed";
  }
  if (const Json* v = member(entry, "value")) {
    if (v->is_null())
      return std::unexpected(
          std::string("value cannot be null \u2014 pass \"delete\": true to remove the token."));
    if (auto refusal = value_refusal(copy.name, *v)) return std::unexpected(*refusal);
    copy.value = types::FreeJson(*v);
    // Recomputed with each new value, so replacing var(--x) by a plain colour also clears the
    // link.
    copy.alias_of = alias_target(*v);
  }
  if (const Json* d = member(entry, "description"); d && d->is_string()) {
    const auto& text_value = d->get_ref<const std::string&>();
    if (text::char_count(text_value) > kDescriptionCapChars)
      return std::unexpected(std::string("description exceeds the 1024-character cap."));
    // An empty text removes the description; a missing or non-text one leaves it alone.
    if (text_value.empty()) {
      copy.description.reset();
    } else {
      copy.description = text_value;
    }
  }
  if (copy.alias_of) {
    // Checked against the list as it stands once a rename has moved the other tokens' links, so
    // that a rename pointing at a token which aliases the old name cannot close a loop.
    std::vector<DesignToken> others;
    // Suppose --b aliases --a, and --a is renamed --x with value var(--b). Here --b already points
    // at --x, so the check walks --b to --x and refuses. With the old link the walk would end at
    // the absent --a and let the loop in.
    for (const auto& t : tokens) {
      if (t.name == old_name) continue;
      DesignToken o = t;
      if (word == "renamed" && o.alias_of == old_name) o.alias_of = copy.name;
      others.push_back(std::move(o));
    }
    if (auto ok = check_alias(others, copy.name, *copy.alias_of); !ok)
      return std::unexpected(ok.error().message());
  }
  tokens[index] = std::move(copy);
  if (word == "renamed") {
    const std::string& renamed = tokens[index].name;
    // Tokens that aliased the old name follow the rename in both alias_of and value; changing one
    // alone would make resolve and the printed stylesheet disagree.
    for (auto& t : tokens) {
      if (t.alias_of != old_name) continue;
      t.alias_of = renamed;
      t.value = types::FreeJson(Json("var(" + renamed + ")"));
    }
  }
  return word;
}

// Each entry sees the effect of those before it: after --a is renamed --b, a later entry must say
// --b. Rows carry the name the entry gave, so a rename is reported under the old one.
std::expected<std::vector<Json>, AppError> set_tokens(std::string_view project_id,
                                                      const std::vector<Json>& entries) {
  auto path = tokens_path(project_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::lock_guard lk(file_lock(*path));
  auto store = load_store(project_id);
  if (!store) return std::unexpected(std::move(store.error()));
  auto& tokens = store->tokens;
  std::vector<Json> results;
  bool applied = false;
  for (const Json& entry : entries) {
    const std::string name = member_text(entry, "name");
    if (name.empty()) {
      results.push_back(
          json_err(name, "each entry needs \"name\" \u2014 the token's full CSS variable name."));
      continue;
    }
    std::size_t index = 0;
    while (index < tokens.size() && tokens[index].name != name) ++index;
    if (index == tokens.size()) {
      results.push_back(json_err(name, fmt::format("no token named \"{}\" in this file.", name)));
      continue;
    }
    // Only the boolean true deletes, and then the entry's other members are ignored; a text "true"
    // is treated as an ordinary edit.
    if (const Json* del = member(entry, "delete"); del && del->is_boolean() && del->get<bool>()) {
      tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(index));
      results.push_back(json_ok(name, "deleted"));
      applied = true;
      continue;
    }
    auto word = apply_edit(tokens, index, entry);
    if (!word) {
      results.push_back(json_err(name, word.error()));
      continue;
    }
    results.push_back(json_ok(name, *word));
    applied = true;
  }
  // With no accepted entry the file is not rewritten.
  if (applied) {
    if (auto saved = save_store(project_id, *store); !saved) return std::unexpected(std::move(saved.error()));
  }
  return results;
}

}  // namespace zorv::tokens_store
