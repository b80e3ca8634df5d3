/*
 * Answers three listing tools with JSON: the engines and chat models on offer, the workspaces with
 * their projects, and the built-in technique artifacts. The workspace list reads all organisations
 * first, because a display name can be settled only once it is known how many share it. The
 * technique search filters the whole artifact span, then cuts one page from it by a text cursor.
 * Malformed paging arguments fall back to defaults and raise no error.
 */
#include "media_tools/listings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/model_catalogue.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "registry/orgs.hpp"
#include "registry/projects.hpp"
#include "tools/agent_engines.hpp"
#include "tools/registry.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "types/cards.hpp"
#include "types/registry.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kDefaultLimit = 20;
constexpr std::uint64_t kMaxLimit = 100;

bool equals_ascii_case(std::string_view a, std::string_view b) {
  return text::to_ascii_lowercase(a) == text::to_ascii_lowercase(b);
}

// The first four Unicode scalar values of `id` (all of it when shorter).
std::string first_four(std::string_view id) {
  std::size_t end = 0;
  for (int taken = 0; taken < 4 && end < id.size(); ++taken) {
    // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so valid UTF-8 is
    // not cut inside a character and the result may exceed four bytes.
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(id.substr(0, end));
}

// Absent, floating-point, textual and negative limits give 20; other values are clamped, so 0
// becomes 1 and 500 becomes 100.
std::uint64_t page_limit(const Json& args) {
  const auto it = args.find("limit");
  if (it == args.end() || !it->is_number_integer()) return kDefaultLimit;
  // The sign is checked before the unsigned read, since -1 read as unsigned would become a huge
  // number and clamp to 100.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefaultLimit;
  return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kMaxLimit);
}

// Reads a cursor sent as text: "40" and "+40" give 40, while a JSON number, "-1", "4x" or a value
// beyond 64 bits gives 0, the first page.
std::uint64_t page_cursor(const Json& args) {
  const auto it = args.find("cursor");
  if (it == args.end() || !it->is_string()) return 0;
  std::string_view digits = text::trim(it->get_ref<const std::string&>());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

bool is_technique(const RegistryArtifact& a) {
  if (a.kind != "template") return false;
  if (a.id.find("technique") != std::string::npos || a.category.find("technique") != std::string::npos) return true;
  return std::any_of(a.tags.begin(), a.tags.end(),
                     [](const std::string& t) { return t.find("technique") != std::string::npos; });
}

// The query must arrive lower-cased, as search_techniques sends it, because only the haystack is
// folded here. Newlines separate the fields, but tags are joined by spaces, so "red car" can match
// the neighbouring tags "red" and "car".
bool matches(const RegistryArtifact& a, const std::string& query) {
  std::string haystack = a.id + "\n" + a.title + "\n" + a.category + "\n";
  for (std::size_t i = 0; i < a.tags.size(); ++i) {
    if (i) haystack += ' ';
    haystack += a.tags[i];
  }
  return unicode::to_lower_full(haystack).find(query) != std::string::npos;
}

}  // namespace

nlohmann::json h_list_models(const nlohmann::json& args) {
  std::string type = "all";
  if (auto given = arg_str(args, "type")) type = std::move(*given);
  const bool all = type == "all";
  Json out = Json::object();
  if (all || equals_ascii_case(type, "image") || equals_ascii_case(type, "video")) {
    out["engines"] = list_agent_engines();
    out["route"] = "looks";
    out["note"] = std::string(kListModelsNote);
  }
  if (all || equals_ascii_case(type, "chat")) {
    bool own_key = false;
    // A lookup that throws counts as having no own key, so the tool still answers, with the
    // restricted rows left out.
    try {
      own_key = llm::resolve_local_openrouter_key(false).has_value();
    } catch (const std::exception&) {
      own_key = false;
    }
    Json rows = Json::array();
    for (const chat::ModelRow& row : chat::models()) {
      if (!own_key && llm::is_dorez_model(row.id)) continue;
      rows.push_back({{"id", row.id}, {"name", row.name}, {"source", row.provider}});
    }
    out["chatModels"] = std::move(rows);
  }
  return out;
}

nlohmann::json h_list_workspaces() {
  const std::vector<types::Org> orgs = registry::list_orgs();
  std::map<std::string, std::size_t> per_name;
  for (const types::Org& org : orgs) ++per_name[unicode::to_lower_full(org.name)];

  Json rows = Json::array();
  for (const types::Org& org : orgs) {
    std::string display = org.name;
    // Names are counted and looked up in lower case, so "Acme" and "ACME" count as the same name
    // and both get a suffix: id "7f3a91c2" shows as "Acme · 7f3a". A name held by one organisation
    // stays bare.
    if (per_name[unicode::to_lower_full(org.name)] > 1) display += " \u00b7 " + first_four(org.id);
    Json projects = Json::array();
    const auto cards = registry::list_projects(org.id);
    for (const types::ProjectCard& card : *cards) {
      projects.push_back({{"id", card.id}, {"name", card.title}, {"status", card.status}, {"updatedAt", card.updated_at}});
    }
    rows.push_back({{"createdAt", org.created_at},
                    {"displayName", std::move(display)},
                    {"id", org.id},
                    {"name", org.name},
                    {"projects", std::move(projects)}});
  }
  Json out = Json::object();
  out["count"] = rows.size();
  out["note"] = std::string(kListWorkspacesNote);
  out["sessionFile"] = session_file_json();
  out["workspaces"] = std::move(rows);
  return out;
}

nlohmann::json search_techniques(const nlohmann::json& args_in, std::span<const RegistryArtifact> artifacts) {
  static const Json kEmpty = Json::object();
  // The paging helpers call find and expect an object, so any other input is replaced by an empty
  // one and gives the unfiltered first page.
  const Json& args = args_in.is_object() ? args_in : kEmpty;
  std::optional<std::string> query;
  if (auto given = arg_str(args, "query")) query = unicode::to_lower_full(*given);
  const std::uint64_t limit = page_limit(args);
  const std::uint64_t cursor = page_cursor(args);

  std::vector<const RegistryArtifact*> found;
  for (const RegistryArtifact& a : artifacts) {
    if (is_technique(a) && (!query || matches(a, *query))) found.push_back(&a);
  }
  const std::uint64_t total = found.size();
  Json page = Json::array();
  for (std::uint64_t i = cursor; i < total && page.size() < limit; ++i) {
    const RegistryArtifact& a = *found[i];
    page.push_back({{"category", a.category}, {"id", a.id}, {"tags", a.tags}, {"title", a.title}});
  }
  Json out = Json::object();
  // With 45 matches and limit 20, cursor 20 gives next 40; cursor 40 gives a page of 5 and next
  // 45, which equals the total and becomes null. A cursor past the end gives an empty page and
  // null. This must run before page is moved out.
  const std::uint64_t next = cursor < total ? cursor + page.size() : total;
  out["nextCursor"] = next < total ? Json(std::to_string(next)) : Json(nullptr);
  out["techniques"] = std::move(page);
  out["total"] = total;
  return out;
}

nlohmann::json h_search_techniques(const nlohmann::json& args) { return search_techniques(args, artifacts()); }

}  // namespace zorv::first_party_mcp
