/*
 * Lets an agent read and extend what is stored about a client or talent. The list handlers read
 * the roster of the active organisation. The others turn the entity argument into an id and a name
 * through the registry, then use that id for every call on the memory and profile stores. Both
 * write handlers send identity keys to one shared upsert and everything else to its own store.
 * Their answers share a common head, and store errors are rethrown as exceptions, so a "saved"
 * status is reached only after the store reported success.
 */
#include "media_tools/brain_tools.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/brain_context.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
#include "registry/clients.hpp"
#include "registry/entity_resolution.hpp"
#include "registry/talent.hpp"
#include "store/fsutil.hpp"
#include "tools/results.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {

namespace {

using Json = nlohmann::json;

// Both length limits count bytes, not letters, and the limit itself is still accepted: a key of 40
// two-byte letters is 80 bytes and passes, one more letter is refused.
constexpr std::size_t kMaxKeyBytes = 80;
constexpr std::size_t kMaxMemoryBytes = 4000;
constexpr std::int64_t kMaxSearchLimit = 80;
constexpr std::int64_t kDefaultSearchLimit = 24;

constexpr const char* kFactNote = "Essential is on the Brain page. Do not claim it was saved unless you see this status.";
constexpr const char* kMemoryNote = "Memory is on the Brain page. Do not claim it was saved unless you see this status.";
constexpr const char* kSearchNote =
    "This is the live Brain page for this entity. Identity and stored website/social anchors are "
    "included even when query filters the other facts. Use them to ground research, preserve "
    "provenance, and never infer a different client from a shared name. add_memory appends a new "
    "item.";

// Looked up again for each roster call, so a change of the active organisation shows in the next
// listing.
std::optional<std::string> active_org() { return workspace::active_org_in(fsutil::data_root()); }

// The view borrows the text of `org`, so it must not be kept longer than that string. In the
// roster calls the string is a temporary that lives until the list function has returned.
std::optional<std::string_view> view_of(const std::optional<std::string>& org) {
  if (org) return std::string_view(*org);
  return std::nullopt;
}

// Throws Client 400 when no entity is given; a name or id that cannot be resolved is left to
// resolve_entity.
registry::EntityRef entity_of(const Json& args) {
  const auto entity = arg_str(args, "entity");
  if (!entity) throw AppError::client(400, "missing_entity: pass \"entity\" (id or unique name).");
  return registry::resolve_entity(*entity);
}

// Bridges the stores, which return errors as values, to the handlers, which throw them. On success
// the value is moved out of the result.
template <class T>
T value_or_throw(std::expected<T, AppError> result) {
  if (!result) throw std::move(result.error());
  return std::move(*result);
}

// The fields that both write tools answer with. It is built before the store call, but a failed
// call throws, so it is never returned for one.
Json saved_head(const registry::EntityRef& e) {
  Json out = Json::object();
  out["status"] = "saved";
  out["entityId"] = e.id;
  out["entityName"] = e.name;
  out["kind"] = e.kind;
  return out;
}

// Only the haystack is folded here; the needle must already be in ASCII lower case or it cannot
// match capitals. Bytes outside A-Z are compared as they are.
bool contains_folded(std::string_view haystack, const std::string& folded_needle) {
  return text::to_ascii_lowercase(haystack).find(folded_needle) != std::string::npos;
}

// Gives a limit from 1 to 80: 0 becomes 1 and 200 becomes 80. A missing, fractional, text or
// negative value gives the default of 24 instead of an error.
std::size_t search_limit(const Json& args) {
  const auto it = args.find("limit");
  if (it == args.end() || !it->is_number_integer()) return kDefaultSearchLimit;
  // Unsigned values are handled first and clamped as unsigned, because a very large one would turn
  // negative when read as a signed integer.
  if (it->is_number_unsigned()) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(it->get<std::uint64_t>(), 1),
                                                            kMaxSearchLimit));
  }
  const std::int64_t n = it->get<std::int64_t>();
  if (n < 0) return kDefaultSearchLimit;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(n, 1, kMaxSearchLimit));
}

}  // namespace

Json h_list_clients(const Json&) {
  Json rows = Json::array();
  for (const types::ClientCard& card : registry::clients::list_clients(view_of(active_org()))) {
    rows.push_back({{"id", card.id},
                    {"name", card.name},
                    {"monogram", card.monogram},
                    {"kind", "client"},
                    {"projectCount", card.project_count},
                    {"memoryCount", card.memory_count},
                    {"factCount", card.fact_count}});
  }
  Json out = Json::object();
  // Counted before the rows are moved into the answer; afterwards the array would be empty.
  out["count"] = rows.size();
  out["clients"] = std::move(rows);
  out["note"] = "This is the Clients roster. search_brain / add_memory take an id from this list.";
  return out;
}

Json h_list_talents(const Json&) {
  Json rows = Json::array();
  for (const types::TalentCard& card : registry::talent::list_talents(view_of(active_org()))) {
    rows.push_back({{"id", card.id},
                    {"name", card.name},
                    {"monogram", card.monogram},
                    {"kind", "talent"},
                    {"types", card.talent_types},
                    {"projectCount", card.project_count},
                    {"memoryCount", card.memory_count},
                    {"factCount", card.fact_count}});
  }
  Json out = Json::object();
  // The size must be taken before the move on the next line empties the array.
  out["count"] = rows.size();
  out["talents"] = std::move(rows);
  out["note"] = "This is the Talent roster. search_brain / add_memory take an id from this list.";
  return out;
}

Json h_set_fact(const Json& args) {
  // Only the presence of the entity is checked here. Resolving it waits until key and value have
  // passed, so an incomplete call fails before any lookup.
  if (!arg_str(args, "entity")) {
    throw AppError::client(400, "missing_entity: pass \"entity\" (id or unique name).");
  }
  const auto key = arg_str(args, "key");
  if (!key) throw AppError::client(400, "missing_key: pass \"key\" \xE2\x80\x94 the essential's name.");
  if (key->size() > kMaxKeyBytes) {
    throw AppError::client(400, "key_too_long: keep an essential name under 80 characters.");
  }
  // The value may be any JSON, including null, false or an empty text; only a missing member is
  // refused.
  const auto value = args.is_object() ? args.find("value") : args.end();
  if (!args.is_object() || value == args.end()) {
    throw AppError::client(400, "missing_value: pass \"value\" \xE2\x80\x94 what the essential is.");
  }
  const registry::EntityRef e = entity_of(args);

  Json out = saved_head(e);
  out["note"] = kFactNote;
  // Identity goes to its own upsert and is answered under the key "identity", whatever spelling
  // the caller used.
  if (memory::is_identity_key(*key)) {
    // Identity is stored as text, so other JSON is serialised: the number 42 becomes "42".
    // Ordinary facts keep their JSON type.
    const std::string identity = value->is_string() ? value->get<std::string>() : value->dump();
    (void)value_or_throw(memory::upsert_identity(e.id, identity, "manual"));
    out["key"] = "identity";
    out["value"] = identity;
    return out;
  }
  (void)value_or_throw(memory::upsert_profile_fact(e.id, *key, *value));
  out["key"] = *key;
  out["value"] = *value;
  return out;
}

Json h_add_memory(const Json& args) {
  if (!arg_str(args, "entity")) {
    throw AppError::client(400, "missing_entity: pass \"entity\" (id or unique name).");
  }
  const auto text = arg_str(args, "text");
  if (!text) throw AppError::client(400, "missing_text: pass \"text\" \xE2\x80\x94 what to remember.");
  if (text->size() > kMaxMemoryBytes) {
    throw AppError::client(400, "text_too_long: keep a memory under 4000 characters.");
  }
  // Resolved only after both arguments were checked, as in h_set_fact.
  const registry::EntityRef e = entity_of(args);
  const std::string kind = arg_str(args, "kind").value_or("note");

  types::MemoryItem item;
  // An identity kind goes through the upsert instead of the feed, and the item the store returns
  // supplies the id, kind and text of the answer.
  if (memory::is_identity_key(kind)) {
    item = value_or_throw(memory::upsert_identity(e.id, *text, "manual"));
  } else {
    // An ordinary memory gets a fresh random id on each call, so sending the same text twice makes
    // two separate items here.
    item.id = ids::uuid_v4();
    item.client_id = e.id;
    // Left empty because the item belongs to the entity and not to one project.
    item.project_id = "";
    item.kind = kind;
    item.text = *text;
    item.source_chat_id = "agent";
    item.created_at = timefmt::now_rfc3339();
    if (auto appended = memory::append_memory_item(e.id, item); !appended) {
      throw std::move(appended.error());
    }
  }
  Json out = saved_head(e);
  out["memoryId"] = item.id;
  out["memoryKind"] = item.kind;
  out["text"] = item.text;
  out["note"] = kMemoryNote;
  return out;
}

Json h_search_brain(const Json& args) {
  const registry::EntityRef e = entity_of(args);
  const std::string query = arg_str(args, "query").value_or("");
  const std::string folded = text::to_ascii_lowercase(query);
  const std::size_t limit = search_limit(args);

  // A feed that cannot be read counts as empty, so the search still answers with the profile part.
  std::vector<types::MemoryItem> feed = memory::read_memory_feed(e.id).value_or(std::vector<types::MemoryItem>{});
  // Newest first. The stamps are compared as text, which matches time order as long as they share
  // one format and offset; items with equal stamps keep their feed order.
  std::stable_sort(feed.begin(), feed.end(),
                   [](const types::MemoryItem& a, const types::MemoryItem& b) { return a.created_at > b.created_at; });
  Json memories = Json::array();
  std::size_t total = 0;
  for (const types::MemoryItem& item : feed) {
    // An item stays when its text or its kind contains the query; an empty query keeps everything.
    if (!folded.empty() && !contains_folded(item.text, folded) && !contains_folded(item.kind, folded)) continue;
    // Counts every match, also those beyond the limit. With 30 matches and the default limit,
    // memoryTotal is 30 while memories holds the 24 newest.
    ++total;
    if (memories.size() < limit) {
      memories.push_back({{"id", item.id}, {"kind", item.kind}, {"text", item.text}, {"createdAt", item.created_at}});
    }
  }

  const types::ClientProfile profile = memory::load_profile(e.id).value_or(types::ClientProfile{});
  Json facts = Json::array();
  Json identity = nullptr;
  bool identity_found = false;
  for (const types::ProfileFact& fact : profile.facts) {
    // Taken before the limit and the query are applied, so identity is answered even when it does
    // not match. The first such fact wins.
    if (!identity_found && fact.key == "identity") {
      identity = fact.value;
      identity_found = true;
    }
    // Skips instead of leaving the loop, because the identity fact may still come after the limit
    // is reached.
    if (facts.size() >= limit) continue;
    if (!folded.empty() && !contains_folded(fact.key, folded) &&
        !contains_folded(memory::fact_value_text(fact.value), folded)) {
      continue;
    }
    facts.push_back({{"key", fact.key},
                     {"value", fact.value},
                     {"pinned", fact.pinned},
                     {"source", fact.source},
                     {"confidence", fact.confidence}});
  }

  Json out = Json::object();
  out["entityId"] = e.id;
  out["entityName"] = e.name;
  out["kind"] = e.kind;
  out["identity"] = std::move(identity);
  // Receives all the facts of the profile, not the filtered list, so a narrow query does not hide
  // anchors.
  out["researchAnchors"] = clients::research_anchors(e.id, profile.facts);
  out["query"] = query;
  out["memoryTotal"] = total;
  out["memories"] = std::move(memories);
  out["facts"] = std::move(facts);
  out["note"] = kSearchNote;
  return out;
}

}  // namespace zorv::first_party_mcp
