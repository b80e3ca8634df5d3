/*
 * Builds three plain-text blocks about stored workspace data. Each assembler reads through the
 * neighbours services, keeps what belongs to the asked organisation or project, limits how many
 * items most sections list and cuts the finished string to a cap. Stored strings pass through
 * one_line_value, so the headings and list lines stay as laid out here. A failed read of a
 * secondary source leaves its part out; a missing main record ends the call with nothing.
 */
#include "workspace/home_digests.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "workspace/home_patterns.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/paths.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::workspace {

namespace {

constexpr std::size_t kOverviewProjects = 8;
constexpr std::size_t kLookSourceProjects = 4;
constexpr std::size_t kOverviewLooks = 8;
constexpr std::size_t kDigestClients = 6;
constexpr std::size_t kFactsPerClient = 4;
constexpr std::size_t kFactValueCap = 80;
constexpr std::size_t kDocumentsPerClient = 6;
constexpr std::size_t kMemoryPerClient = 4;
constexpr std::size_t kMemoryItemCap = 120;
constexpr std::size_t kFocusLooks = 6;

constexpr std::string_view kDot = " \xC2\xB7 ";      // " · "
constexpr std::string_view kEmDash = "\xE2\x80\x94";  // "—"

std::string cut(std::string_view s, std::size_t cap) { return truncate_chars(s, cap); }

// Every stored name and text goes into a block through this, so that none adds lines of its own.
using text::one_line_value;

// Zero takes the plural too: "0 clients", "1 client".
std::string_view plural(std::size_t n) { return n == 1 ? "" : "s"; }

// An absent org_id matches only records without an organisation; it does not mean all of them.
template <class Record>
bool belongs_to(const Record& r, const std::optional<std::string>& org_id) {
  return r.org_id == org_id;
}

// The date part of an RFC 3339 time: its first 10 bytes unless that would split a character.
std::string_view date_part(std::string_view updated_at) {
  // Byte 10 decides: the pattern 10xxxxxx marks the inside of a UTF-8 character, and then the
  // whole text is kept. For the usual "T" (0x54) the masked value is 0x40, so the text is cut
  // there. Ten bytes or fewer come back as they are.
  if (updated_at.size() > 10 && (static_cast<unsigned char>(updated_at[10]) & 0xC0) != 0x80) {
    return updated_at.substr(0, 10);
  }
  return updated_at;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Carries its project's title because the looks of several projects are gathered in one vector.
struct Look {
  std::string name;
  std::string project_title;
  std::size_t renders = 0;
};

std::string fact_text(const types::ProfileFact& fact) {
  // A string is taken as it is, since dumping it would add quotes; other JSON values are written
  // compactly.
  const std::string value =
      fact.value.is_string() ? fact.value.get<std::string>() : json::dump_compact(fact.value);
  // The value is flattened before it is cut, so the cap counts the text that is shown. The key has
  // no cap of its own.
  return one_line_value(fact.key) + ": " + cut(one_line_value(value), kFactValueCap);
}

// Writes a client's heading and up to three parts, each left out when its source fails or is
// empty. The final cut takes text from the tail, so a long facts or documents line costs memory
// lines first.
std::string client_section(const types::Client& client) {
  std::string s = "### " + one_line_value(client.name) + "\n";

  if (auto profile = neighbours::load_profile(client.id)) {
    std::vector<std::string> facts;
    for (std::size_t i = 0; i < profile->facts.size() && i < kFactsPerClient; ++i) {
      facts.push_back(fact_text(profile->facts[i]));
    }
    if (!facts.empty()) s += "Profile: " + join(facts, kDot) + "\n";
  }

  if (auto docs = neighbours::list_client_documents(client.id); docs && !docs->empty()) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < docs->size() && i < kDocumentsPerClient; ++i)
      names.push_back(one_line_value((*docs)[i]));
    s += "Brain documents: " + join(names, ", ") + "\n";
  }

  if (auto feed = neighbours::read_memory_feed(client.id); feed && !feed->empty()) {
    s += "Recent memory:\n";
    std::size_t taken = 0;
    // Walks the feed from its back: with entries 1 to 6 it lists 6, 5, 4 and 3.
    for (auto it = feed->rbegin(); it != feed->rend() && taken < kMemoryPerClient; ++it, ++taken) {
      s += "- " + cut(one_line_value(it->text), kMemoryItemCap) + "\n";
    }
  }
  return cut(s, kClientSectionCap);
}

}  // namespace

// Gathers all the data first and writes the text afterwards, so an organisation with no projects
// or clients returns before directions or patterns are read.
std::optional<std::string> assemble_home_context(const std::optional<std::string>& org_id) {
  types::Registry registry;
  // A registry that fails to load stays empty, which leaves no project ids and no client names, so
  // the call ends at the empty check.
  if (auto loaded = neighbours::load_registry()) registry = std::move(*loaded);

  // The organisation is tested on the registry's projects and the cards are then kept by id, so a
  // card without a matching registry entry is dropped. The cards keep the order of list_projects.
  std::unordered_set<std::string> project_ids;
  for (const auto& p : registry.projects) {
    if (belongs_to(p, org_id)) project_ids.insert(p.id);
  }
  std::vector<types::ProjectCard> cards;
  if (auto listed = neighbours::list_projects(std::nullopt)) {
    for (auto& card : *listed) {
      if (project_ids.contains(card.id)) cards.push_back(std::move(card));
    }
  }
  std::vector<std::string> client_names;
  for (const auto& c : registry.clients) {
    if (belongs_to(c, org_id)) client_names.push_back(one_line_value(c.name));
  }
  if (cards.empty() && client_names.empty()) return std::nullopt;

  std::vector<Look> looks;
  // Only the first four cards are asked for looks, which bounds the calls to list_directions. A
  // project whose directions fail still uses up one of the four.
  for (std::size_t i = 0; i < cards.size() && i < kLookSourceProjects; ++i) {
    auto directions = neighbours::list_directions(cards[i].id);
    if (!directions) continue;
    for (const auto& d : *directions) looks.push_back(Look{d.name, cards[i].title, d.render_count});
  }
  const std::vector<std::string> patterns = read_fresh_home_patterns().value_or(
      std::vector<std::string>{});

  // The heading gives the full totals, even where fewer projects are listed below it.
  const std::size_t p = cards.size();
  const std::size_t c = client_names.size();
  std::string s = "[ZORV workspace overview " + std::string(kEmDash) + " " + std::to_string(p) +
                  " project" + std::string(plural(p)) + ", " + std::to_string(c) + " client" +
                  std::string(plural(c)) + "]\n";
  if (p > 0) {
    s += "Recent projects:\n";
    for (std::size_t i = 0; i < p && i < kOverviewProjects; ++i) {
      const auto& card = cards[i];
      s += "- \"" + one_line_value(card.title) + "\" (" +
           (card.client_name ? one_line_value(*card.client_name) : "no client") +
           std::string(kDot) + one_line_value(card.status) + std::string(kDot) + "updated " +
           one_line_value(date_part(card.updated_at)) + ")\n";
    }
    // With 11 projects, eight are listed and this line says 3 more.
    if (p > kOverviewProjects) {
      s += "- " + std::string(text::kEllipsis) + "and " + std::to_string(p - kOverviewProjects) +
           " more\n";
    }
  }
  if (!looks.empty()) {
    s += "Recent looks:\n";
    for (std::size_t i = 0; i < looks.size() && i < kOverviewLooks; ++i) {
      s += "- \"" + one_line_value(looks[i].name) + "\" in " +
           one_line_value(looks[i].project_title) + " (" + std::to_string(looks[i].renders) +
           " render" + std::string(plural(looks[i].renders)) + ")\n";
    }
  }
  // Clients have no item limit. A long list is bounded by the final cut, which drops the patterns
  // behind it first.
  if (c > 0) s += "Clients: " + join(client_names, ", ") + "\n";
  if (!patterns.empty()) {
    s += "Cross-project patterns (learned across client brains):\n";
    for (const auto& line : patterns) s += "- " + one_line_value(line) + "\n";
  }
  return cut(s, kOverviewCap);
}

std::optional<std::string> assemble_home_clients_digest(const std::optional<std::string>& org_id) {
  auto registry = neighbours::load_registry();
  if (!registry) return std::nullopt;

  // These pointers refer into registry->clients; they hold because registry lives until the
  // function returns and its client list is not changed meanwhile.
  std::vector<const types::Client*> shared;
  for (const auto& c : registry->clients) {
    if (!belongs_to(c, org_id)) continue;
    // Clients that do not share are dropped before counting, so the number of further clients
    // below covers sharing ones only.
    if (!scopes::scope_for_tracked("client:" + c.id).scope.overlays.memory_shared) continue;
    shared.push_back(&c);
  }
  if (shared.empty()) return std::nullopt;

  std::string s = "[ZORV client brains " + std::string(kEmDash) +
                  " synced memory across the workspace]\n";
  // Six sections of up to 703 bytes can reach 4218, more than kClientsDigestCap, so the final cut
  // can still remove the end of the digest, including the line about further clients.
  for (std::size_t i = 0; i < shared.size() && i < kDigestClients; ++i) {
    s += client_section(*shared[i]);
  }
  if (shared.size() > kDigestClients) {
    s += std::string(text::kEllipsis) + "and " + std::to_string(shared.size() - kDigestClients) +
         " more clients\n";
  }
  return cut(s, kClientsDigestCap);
}

std::optional<std::string> assemble_home_project_focus(const std::string& project_id) {
  auto project = neighbours::get_project(project_id);
  if (!project) return std::nullopt;

  std::string client_part;
  // The client is an extra: without a client id, a readable registry or a matching entry,
  // client_part stays empty and the heading closes after the status.
  if (project->client_id) {
    if (auto registry = neighbours::load_registry()) {
      const auto& clients = registry->clients;
      auto it = std::find_if(clients.begin(), clients.end(),
                             [&](const types::Client& c) { return c.id == *project->client_id; });
      if (it != clients.end())
        client_part = std::string(kDot) + "client " + one_line_value(it->name);
    }
  }
  std::string s = "[Focus: project \"" + one_line_value(project->title) + "\" " +
                  std::string(kEmDash) + " " + one_line_value(project->status) + client_part +
                  "]\n";
  if (auto directions = neighbours::list_directions(project_id); directions && !directions->empty()) {
    s += "Looks in this project:\n";
    // Looks past the limit are left out without a closing count: of eight, six are shown.
    for (std::size_t i = 0; i < directions->size() && i < kFocusLooks; ++i) {
      const auto& d = (*directions)[i];
      s += "- \"" + one_line_value(d.name) + "\" (" + std::to_string(d.render_count) + " render" +
           std::string(plural(d.render_count)) + ")\n";
    }
  }
  return cut(s, kProjectFocusCap);
}

}  // namespace zorv::workspace
