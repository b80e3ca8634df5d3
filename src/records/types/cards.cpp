/*
 * Builds the list cards and detail results by joining registry records on their ids and adding
 * what EntityLookups and ProjectDirFn supply. The detail builders make a project card for each
 * linked project, gather the ids of those projects, and take their project and chat statistics
 * from that set. The list cards instead count the entity's own `project_ids` as stored. An id that
 * finds nothing is skipped, a failed look-up counts as 0 or leaves its key absent, and totals are
 * clamped to 32 bits. The registry is only read, and results hold copies, not pointers into it.
 */
#include "types/cards.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "core/time.hpp"

namespace zorv::types {

namespace {

// A name that may stand as one component of a path: no way to climb out of or past the folder
// it is joined to.
// TODO: replace with zorv::fsutil::safe_segment once the durable file store lands.
bool is_plain_segment(std::string_view s) {
  // The two dot names hold no separator, so the character search below would let them through.
  if (s.empty() || s == "." || s == "..") return false;
  // The length 3 is needed: built from the literal alone, the view would end at the NUL and not
  // search for it. "a.png" passes, "../a.png" fails on the slash.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Clamps before narrowing, since a bare cast would wrap: 4294967296 would become 0 instead of
// 4294967295.
std::uint32_t saturate_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Linear search; the first of several equal ids wins. The pointer leads into the registry's
// vector, so it holds only while that vector is unchanged. The two finders below work the same
// way.
const Client* find_client(const Registry& registry, std::string_view id) {
  for (const Client& c : registry.clients) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const Talent* find_talent(const Registry& registry, std::string_view id) {
  for (const Talent& t : registry.talents) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const Project* find_project(const Registry& registry, std::string_view id) {
  for (const Project& p : registry.projects) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Gives the path as text without looking whether the image exists. An unset `project_dir` is
// tested first because calling an empty std::function throws.
std::optional<std::string> cover_path_of(const Project& project, const ProjectDirFn& project_dir) {
  // A synced cover is outside input: only a plain file name may become part of a path.
  if (!project.cover || !is_plain_segment(*project.cover) || !project_dir) return std::nullopt;
  std::optional<std::filesystem::path> dir = project_dir(project.id);
  if (!dir) return std::nullopt;
  // A native path need not be valid UTF-8, but JSON text must be, hence the conversion.
  std::string out = text::from_utf8_lossy((*dir / "images" / *project.cover).native());
  if (out.empty()) return std::nullopt;
  return out;
}

// Sets the three keys together so that a card cannot mix the name of one client with the colour of
// another.
void set_client_keys(ProjectCard& card, const Client& client) {
  card.client_name = client.name;
  card.client_monogram = client.monogram;
  card.client_color = client.color;
}

// Sum of the chat histories that load; one that does not adds nothing.
std::uint32_t chat_total(const std::vector<std::string>& project_ids, EntityLookups& lookups) {
  // Summed at full width and clamped once at the end. Histories of 12, unreadable and 5 messages
  // give 17; an id listed twice is counted twice.
  std::size_t total = 0;
  for (const std::string& id : project_ids) {
    total += lookups.chat_message_count(id).value_or(0);
  }
  return saturate_u32(total);
}

// An unreadable profile and one without facts both give 0, so the count cannot tell them apart.
std::uint32_t fact_total(const std::optional<ClientProfile>& profile) {
  return profile ? saturate_u32(profile->facts.size()) : 0;
}

}  // namespace

ProjectCard build_project_card(const Project& project, const Registry& registry,
                               const ProjectDirFn& project_dir) {
  ProjectCard card;
  card.linear_issue_id = project.linear_issue_id;
  card.linear_issue_identifier = project.linear_issue_identifier;
  card.linear_issue_url = project.linear_issue_url;
  card.id = project.id;
  card.title = project.title;
  // Kept even when no registry client has this id; the card then has a `client_id` but no client
  // name, monogram or colour.
  card.client_id = project.client_id;
  if (project.client_id) {
    if (const Client* c = find_client(registry, *project.client_id)) set_client_keys(card, *c);
  }
  // Unknown talent ids are passed over, so there may be fewer chips than ids.
  for (const std::string& tid : project.talent_ids) {
    if (const Talent* t = find_talent(registry, tid)) {
      card.talents.push_back(ProjectTalentChip{t->id, t->name, t->monogram, t->color});
    }
  }
  // The cover name is copied as stored, even where it is refused as a path component and
  // `cover_path` stays absent.
  card.cover = project.cover;
  card.cover_path = cover_path_of(project, project_dir);
  card.status = project.status;
  card.created_at = project.created_at;
  card.updated_at = project.updated_at;
  card.needs_default_rename = project.needs_default_rename;
  return card;
}

ProjectCard build_project_card_for_client(const Project& project, const Client& shown,
                                          const Registry& registry, const ProjectDirFn& project_dir) {
  // The full card comes first and the client keys are replaced after it; the other way round, the
  // project's own client would overwrite `shown`.
  ProjectCard card = build_project_card(project, registry, project_dir);
  card.client_id = shown.id;
  set_client_keys(card, shown);
  return card;
}

std::optional<std::string> entity_last_active(const std::vector<std::string>& project_ids,
                                              const Registry& registry) {
  std::optional<std::string> best;
  for (const std::string& id : project_ids) {
    const Project* p = find_project(registry, id);
    // The time check must precede the comparison: a text such as "zzz" would otherwise beat real
    // times, which start with a digit.
    if (!p || p->updated_at.empty() || !timefmt::parse_rfc3339_wide(p->updated_at)) continue;
    // Compares text, not instants. The two orders agree when the times share one fixed-width UTC
    // form.
    if (!best || p->updated_at > *best) best = p->updated_at;
  }
  return best;
}

ClientCard build_client_card(const Client& client, const Registry& registry, EntityLookups& lookups) {
  ClientCard card;
  card.id = client.id;
  card.name = client.name;
  card.monogram = client.monogram;
  card.color = client.color;
  // With five ids of which two have no registry project, this gives 5, while build_client_detail
  // reports 3. The chat count below likewise asks for all five.
  card.project_count = saturate_u32(client.project_ids.size());
  card.chat_count = chat_total(client.project_ids, lookups);
  card.fact_count = fact_total(lookups.profile(client.id));
  card.memory_count = saturate_u32(lookups.memory_count(client.id).value_or(0));
  card.previews = lookups.previews(client.project_ids, registry);
  card.last_active = entity_last_active(client.project_ids, registry);
  return card;
}

// Works from the talent's own `project_ids`, whereas build_talent_detail searches the projects'
// `talent_ids`, so the two agree only while both sides of the link do. Chat histories are not
// consulted here.
TalentCard build_talent_card(const Talent& talent, const Registry& registry, EntityLookups& lookups) {
  TalentCard card;
  card.id = talent.id;
  card.name = talent.name;
  card.monogram = talent.monogram;
  card.color = talent.color;
  card.talent_types = talent.talent_types;
  card.project_count = saturate_u32(talent.project_ids.size());
  card.fact_count = fact_total(lookups.profile(talent.id));
  card.memory_count = saturate_u32(lookups.memory_count(talent.id).value_or(0));
  card.picture = lookups.picture_path(talent.id);
  card.availability = talent.availability;
  card.holds = talent.holds;
  card.last_active = entity_last_active(talent.project_ids, registry);
  card.previews = lookups.previews(talent.project_ids, registry);
  return card;
}

ClientDetail build_client_detail(const Client& client, const Registry& registry,
                                 EntityLookups& lookups, const ProjectDirFn& project_dir) {
  ClientDetail d;
  d.client = client;
  // Overwrites the copied picture even when the look-up finds none, so a stored value does not
  // reach the result.
  d.client.picture = lookups.picture_path(client.id);
  std::optional<ClientProfile> profile = lookups.profile(client.id);
  // Must run before the next line moves the profile out, or the facts would already be gone.
  // Without a profile, `d.profile` stays at its default.
  d.stats.facts = fact_total(profile);
  if (profile) d.profile = std::move(*profile);
  std::vector<std::string> linked_ids;
  for (const std::string& id : client.project_ids) {
    if (const Project* p = find_project(registry, id)) {
      d.linked_projects.push_back(build_project_card_for_client(*p, client, registry, project_dir));
      // Only ids that produced a card are gathered, so the chat total covers the same projects as
      // the cards.
      linked_ids.push_back(p->id);
    }
  }
  d.stats.projects = saturate_u32(d.linked_projects.size());
  d.stats.chats = chat_total(linked_ids, lookups);
  d.stats.memory_items = saturate_u32(lookups.memory_count(client.id).value_or(0));
  return d;
}

TalentDetail build_talent_detail(const Talent& talent, const Registry& registry,
                                 EntityLookups& lookups, const ProjectDirFn& project_dir) {
  TalentDetail d;
  d.talent = talent;
  d.talent.picture = lookups.picture_path(talent.id);
  std::optional<ClientProfile> profile = lookups.profile(talent.id);
  d.stats.facts = fact_total(profile);
  if (profile) d.profile = std::move(*profile);
  std::vector<std::string> linked_ids;
  // Walks the registry rather than the talent's list, so a project gives one card even if its
  // `talent_ids` repeats the id. The cards keep each project's own client keys.
  for (const Project& p : registry.projects) {
    if (std::find(p.talent_ids.begin(), p.talent_ids.end(), talent.id) == p.talent_ids.end()) {
      continue;
    }
    d.linked_projects.push_back(build_project_card(p, registry, project_dir));
    linked_ids.push_back(p.id);
  }
  d.stats.projects = saturate_u32(d.linked_projects.size());
  d.stats.chats = chat_total(linked_ids, lookups);
  d.stats.memory_items = saturate_u32(lookups.memory_count(talent.id).value_or(0));
  return d;
}

}  // namespace zorv::types
