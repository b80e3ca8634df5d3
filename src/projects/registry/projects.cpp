#include "registry/projects.hpp"
#include "registry/project_list_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/creation_marks.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/outside.hpp"
#include "registry/media_policy.hpp"
#include "registry/neighbours.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/registry_cache.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "workspace/paths.hpp"

namespace zorv::registry {

namespace {

using internal::check;
using types::Project;
using types::Registry;

// Fresh ids are 8 random hex digits; a run of collisions this long means something else is
// wrong (a broken random source), not bad luck.
constexpr int kIdAttempts = 64;

AppError project_not_found(std::string_view id) {
  return AppError::client(404, "Project " + std::string(id) + " not found");
}
AppError project_name_required() { return AppError::config("Give the project a name."); }
AppError title_in_use(std::string_view title) {
  return AppError::config("A project named \"" + std::string(title) +
                          "\" already exists. Choose a different name.");
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

using workspace::project_dir_in;

Project* find_project(Registry& r, std::string_view id) {
  auto it = std::find_if(r.projects.begin(), r.projects.end(),
                         [&](const Project& p) { return p.id == id; });
  return it == r.projects.end() ? nullptr : &*it;
}

bool holds_project(const Registry& r, std::string_view id) {
  return std::any_of(r.projects.begin(), r.projects.end(),
                     [&](const Project& p) { return p.id == id; });
}

void make_dirs(const fs::path& dir) { check(fsutil::create_dir_all(dir)); }

void write_identity(const fs::path& dir, const Project& row) {
  check(fsutil::write_atomic(dir / kProjectFile, json::to_pretty(row)));
}

// Reserves a folder for a new project: an id that no registry row, project folder, legacy
// folder or trashed project uses, whose folder under the projects root this call created.
std::pair<std::string, fs::path> reserve_project_folder(const Registry& registry) {
  const fs::path projects_root = projects_dir();
  const fs::path root = fsutil::data_root();
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    std::string id = ids::short_id();
    if (holds_project(registry, id)) continue;
    if (exists_at(root / id) || exists_at(root / "trash" / id)) continue;
    const fs::path dir = projects_root / id;
    // Marked first, so that a creation killed before its row is saved leaves a folder start-up
    // removes. Exclusive: a folder that already exists belongs to someone else.
    internal::mark_creating(internal::CreationKind::Project, id);
    auto made = fsutil::create_dir_new(dir);
    // A failed creation keeps its mark: the folder may exist all the same (a failed flush).
    if (made && !*made) internal::unmark_creating(internal::CreationKind::Project, id);
    if (!made) throw std::move(made.error());
    if (!*made) continue;
    return {std::move(id), dir};
  }
  throw AppError::io(IoKind::AlreadyExists, "no free project id found");
}

// The first row of each id, as the cards look them up.
template <class Row>
std::unordered_map<std::string_view, const Row*> first_by_id(const std::vector<Row>& rows) {
  std::unordered_map<std::string_view, const Row*> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.try_emplace(r.id, &r);
  return out;
}

}  // namespace

fs::path projects_dir() { return workspace::projects_dir(); }

fs::path project_dir_path(std::string_view id) { return workspace::project_dir_path(id); }

std::string project_dir_str(std::string_view id) {
  return internal::path_text(project_dir_path(id));
}

Project get_project(std::string_view id) {
  internal::check_store_id(id);
  // The shared parse: only the row asked for is copied, never the whole registry.
  const std::shared_ptr<const Registry> reg = load_registry_shared();
  for (const Project& p : reg->projects) {
    if (p.id == id) return p;
  }
  throw project_not_found(id);
}

Project require_active_org(Project project) { return require_org(std::move(project), internal::active_org()); }

Project require_org(Project project, const std::optional<std::string>& active_org) {
  if (active_org == project.org_id) return project;
  throw AppError::client(403, "That project does not belong to the active workspace.");
}

Project require_project_in_active_org(std::string_view id) {
  return require_active_org(get_project(id));
}

std::optional<std::string> client_for_project(std::string_view id) {
  try {
    Registry reg = load_registry();
    if (Project* p = find_project(reg, id)) return p->client_id;
  } catch (const AppError&) {
  }
  return std::nullopt;
}

std::vector<std::string> project_ids_in_org(std::string_view org_id) {
  std::vector<std::string> out;
  try {
    for (const Project& p : load_registry().projects) {
      if (p.org_id && *p.org_id == org_id) out.push_back(p.id);
    }
  } catch (const AppError&) {
    out.clear();
  }
  return out;
}

std::vector<std::string> project_ids_for_client(std::string_view client_id) {
  std::vector<std::string> out;
  try {
    for (const Project& p : load_registry().projects) {
      if (p.client_id && *p.client_id == client_id) out.push_back(p.id);
    }
  } catch (const AppError&) {
    out.clear();
  }
  return out;
}

bool is_default_title(std::string_view title) { return ascii_iequal(text::trim(title), "default"); }

bool title_taken(const Registry& registry, std::string_view title,
                 std::optional<std::string_view> exclude_id,
                 std::optional<std::string_view> client_id,
                 std::optional<std::string_view> talent_id) {
  const std::string_view t = text::trim(title);
  const bool is_default = is_default_title(t);
  for (const Project& p : registry.projects) {
    if (exclude_id && *exclude_id == p.id) continue;
    if (!ascii_iequal(t, text::trim(p.title))) continue;
    if (!is_default) return true;
    if (client_id) {
      if (p.client_id && *p.client_id == *client_id) return true;
    } else if (talent_id) {
      if (std::find(p.talent_ids.begin(), p.talent_ids.end(), *talent_id) != p.talent_ids.end()) {
        return true;
      }
    } else if (!p.client_id && p.talent_ids.empty()) {
      return true;
    }
  }
  return false;
}

Project create_project_inner(std::string_view title, std::optional<std::string_view> org_id,
                             bool needs_default_rename) {
  const std::string trimmed(text::trim(title));
  // Checked before the folder exists, so a refused title leaves nothing behind; checked again
  // under the lock below, where it counts.
  if (trimmed.empty()) throw project_name_required();
  const Registry before = load_registry();
  if (title_taken(before, trimmed, std::nullopt, std::nullopt, std::nullopt)) {
    throw title_in_use(trimmed);
  }
  // The organisation id names journal and activity files: refused here, before any folder.
  if (org_id && !text::trim(*org_id).empty()) internal::check_store_id(*org_id);
  // A project in no organisation would be an orphan no list shows and no workspace syncs.
  const std::optional<std::string> org =
      org_id ? std::optional(require_known_org(before, *org_id)) : std::nullopt;

  auto [id, dir] = reserve_project_folder(before);
  // Until the registry names the folder, a failure takes it away again.
  struct RemoveUnlessKept {
    const fs::path& folder;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (keep) return;
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } unreserve{dir};
  for (const char* sub : {"images", "exports", ".telemetry", ".partial"}) make_dirs(dir / sub);
  const std::string now = timefmt::now_rfc3339();
  check(fsutil::write_atomic(dir / "BRIEF.md",
                             "# " + std::string(title) + "\n\n_Created: " + now + "_\n"));
  try {
    (void)set_media_policy(id, false);
  } catch (const AppError&) {
    // The policy is recomputed (as false for a project without images) at its first read.
  }

  Project row;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    if (title_taken(reg, trimmed, std::nullopt, std::nullopt, std::nullopt))
      throw title_in_use(trimmed);
    if (holds_project(reg, id)) {
      throw AppError::io(IoKind::AlreadyExists, "project id " + id + " is already registered");
    }
    row.id = id;
    row.title = trimmed;
    row.status = "Active";
    row.created_at = now;
    row.updated_at = now;
    if (org)
      row.org_id = require_known_org(reg, *org);
    else if (!reg.orgs.empty())
      row.org_id = reg.orgs.front().id;
    row.needs_default_rename = needs_default_rename;
    write_identity(dir, row);
    reg.projects.push_back(row);
    save_registry(reg);
    unreserve.keep = true;
  }
  internal::unmark_creating(internal::CreationKind::Project, id);
  if (row.org_id) {
    append_activity(*row.org_id, "project.created", "project", row.id,
                    "Created project " + row.title);
  }
  neighbours().outbox->enqueue_project_upsert(row);
  return row;
}

Project update_project(std::string_view id, const nlohmann::json& patch) {
  internal::check_store_id(id);
  const nlohmann::json* members = patch.is_object() ? &patch : nullptr;
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!members) return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &*it;
  };

  Project updated;
  {
    RegistryOwnership lock = lock_registry_ownership();
    Registry reg = load_registry();
    Project* row = find_project(reg, id);
    if (!row) throw project_not_found(id);

    std::optional<std::string> title;
    if (const nlohmann::json* t = member("title"); t && t->is_string()) {
      title = std::string(text::trim(t->get_ref<const std::string&>()));
      if (title->empty()) throw project_name_required();
      std::optional<std::string_view> talent;
      if (!row->talent_ids.empty()) talent = row->talent_ids.front();
      std::optional<std::string_view> client;
      if (row->client_id) client = *row->client_id;
      if (title_taken(reg, *title, row->id, client, talent)) throw title_in_use(*title);
    }

    const fs::path dir = project_dir_path(id);
    // Every check runs before the row changes, so a refused patch leaves updated_at alone.
    const nlohmann::json* client = member("client_id");
    if (client && client->is_string()) {
      const std::string& cid = client->get_ref<const std::string&>();
      auto c = std::find_if(reg.clients.begin(), reg.clients.end(),
                            [&](const types::Client& x) { return x.id == cid; });
      if (c == reg.clients.end()) throw AppError::client(404, "Client " + cid + " not found");
      if (c->org_id != row->org_id) {
        throw AppError::client(403, "A project and client must belong to the same workspace.");
      }
    }
    const nlohmann::json* cover = member("cover");
    if (cover && cover->is_string()) {
      const std::string& name = cover->get_ref<const std::string&>();
      check(fsutil::safe_segment(name));
      std::error_code ec;
      if (!fs::is_regular_file(dir / "images" / name, ec)) {
        throw AppError::client(400, "Cover " + name + " is not an image of this project.");
      }
    }

    if (title) row->title = *title;
    if (const nlohmann::json* v = member("needs_default_rename"); v && v->is_boolean()) {
      row->needs_default_rename = v->get<bool>();
    }
    if (const nlohmann::json* v = member("status"); v && v->is_string()) {
      row->status = v->get<std::string>();
    }
    if (client) {
      if (client->is_string())
        row->client_id = client->get<std::string>();
      else
        row->client_id.reset();
    }
    if (cover && cover->is_string()) row->cover = cover->get<std::string>();
    row->updated_at = timefmt::now_rfc3339();

    write_identity(dir, *row);
    updated = *row;
    save_registry(reg);
  }
  neighbours().outbox->enqueue_project_upsert(updated);
  return updated;
}

std::vector<types::ProjectTalentChip> talent_chips(const std::vector<std::string>& talent_ids,
                                                   const Registry& registry) {
  std::vector<types::ProjectTalentChip> out;
  for (const std::string& id : talent_ids) {
    auto t = std::find_if(registry.talents.begin(), registry.talents.end(),
                          [&](const types::Talent& x) { return x.id == id; });
    if (t != registry.talents.end()) out.push_back({t->id, t->name, t->monogram, t->color});
  }
  return out;
}

namespace {

// Turns a registry's projects into cards: the client and talent look-ups, and the data root's
// entries, listed on the first cover that needs them.
class CardMaker {
 public:
  explicit CardMaker(const Registry& reg)
      : reg_(reg),
        clients_(first_by_id(reg.clients)),
        talents_(first_by_id(reg.talents)),
        root_(fsutil::data_root()) {}

  // The positions of the listed projects, newest updated_at first, ties in registry order.
  // Sorted as positions, so that whole cards are never moved around.
  std::vector<std::size_t> order(std::optional<std::string_view> org_id) const {
    std::vector<std::size_t> out;
    out.reserve(reg_.projects.size());
    for (std::size_t i = 0; i < reg_.projects.size(); ++i) {
      const Project& p = reg_.projects[i];
      if (!org_id || (p.org_id && *p.org_id == *org_id)) out.push_back(i);
    }
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) {
      return reg_.projects[a].updated_at > reg_.projects[b].updated_at;
    });
    return out;
  }

  const Project& project(std::size_t position) const { return reg_.projects[position]; }

  // Writes the card of `p` over `card`. Every member is assigned, so one card serves a whole
  // list, its strings keeping their memory from card to card.
  void fill(types::ProjectCard& card, const Project& p) {
    card.client_name.reset();
    card.client_monogram.reset();
    card.client_color.reset();
    if (p.client_id) {
      if (auto c = clients_.find(*p.client_id); c != clients_.end()) {
        card.client_name = c->second->name;
        card.client_monogram = c->second->monogram;
        card.client_color = c->second->color;
      }
    }
    std::size_t chips = 0;
    for (const std::string& tid : p.talent_ids) {
      auto t = talents_.find(tid);
      if (t == talents_.end()) continue;
      if (chips == card.talents.size()) card.talents.emplace_back();
      types::ProjectTalentChip& chip = card.talents[chips++];
      chip.id = t->second->id;
      chip.name = t->second->name;
      chip.monogram = t->second->monogram;
      chip.color = t->second->color;
    }
    card.talents.resize(chips);
    card.cover_path = cover_path(p);
    card.linear_issue_id = p.linear_issue_id;
    card.linear_issue_identifier = p.linear_issue_identifier;
    card.linear_issue_url = p.linear_issue_url;
    card.id = p.id;
    card.title = p.title;
    card.client_id = p.client_id;
    card.cover = p.cover;
    card.status = p.status;
    card.created_at = p.created_at;
    card.updated_at = p.updated_at;
    card.needs_default_rename = p.needs_default_rename;
  }

 private:
  // Rows arrive from sync too: only ids and cover names that are plain folder and file names
  // become part of a path.
  std::optional<std::string> cover_path(const Project& p) {
    if (!p.cover || !fsutil::safe_segment(*p.cover)) return std::nullopt;
    try {
      internal::check_store_id(p.id);
      if (!projects_root_) {
        projects_root_ = projects_dir();
        projects_root_text_ = internal::path_text(*projects_root_);
        // A project folder is projects/<id> unless a legacy <id> exists in the data root;
        // listing the data root once spares a file-system look-up per card.
        std::error_code ec;
        fs::directory_iterator it(root_, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
          root_names_.insert(it->path().filename().native());
        }
        root_listed_ = !ec;
      }
      const bool current =
          (root_listed_ && !root_names_.contains(p.id)) ||
          project_dir_in(*projects_root_, root_, p.id).parent_path() == *projects_root_;
      return current ? projects_root_text_ + "/" + p.id + "/images/" + *p.cover
                     : internal::path_text(root_ / p.id / "images" / *p.cover);
    } catch (const AppError&) {
      return std::nullopt;
    }
  }

  const Registry& reg_;
  const std::unordered_map<std::string_view, const types::Client*> clients_;
  const std::unordered_map<std::string_view, const types::Talent*> talents_;
  const fs::path root_;
  std::optional<fs::path> projects_root_;
  std::string projects_root_text_;
  std::unordered_set<std::string> root_names_;
  bool root_listed_ = false;
};

// A card list written card by card as it is made, one card object reused for all.
struct CardListText {
  CardMaker& maker;
  const std::vector<std::size_t>& order;
};

}  // namespace

}  // namespace zorv::registry

template <> struct zorv::json::Describe<zorv::registry::CardListText> {
  static void write_json(Writer& w, const zorv::registry::CardListText& list) {
    zorv::types::ProjectCard card;
    w.begin_array();
    for (const std::size_t position : list.order) {
      list.maker.fill(card, list.maker.project(position));
      ::zorv::json::write(w, card);
    }
    w.end_array();
  }
};

namespace zorv::registry {

namespace project_cards_cache {

// One list as built: the registry parse it came from (weakly: the registry cache owns it), the
// data root and its identity when listed, and the organisation it was filtered by; the cards,
// their compact text, or both, as callers asked for them.
struct Entry {
  std::weak_ptr<const Registry> registry;
  fs::path root;
  FileIdentity root_identity;
  std::optional<std::string> org_id;
  std::shared_ptr<const std::vector<types::ProjectCard>> cards;
  std::shared_ptr<const std::string> text;
};

// Lists of one registry parse; a few organisations' at most.
constexpr std::size_t kMaxEntries = 8;

struct Cache {
  std::mutex mutex;
  std::vector<Entry> entries;
};

// Never destroyed: a thread still listing while the process exits never meets a dead mutex.
Cache& cache() {
  alignas(Cache) static unsigned char storage[sizeof(Cache)];
  static Cache* const instance = ::new (static_cast<void*>(storage)) Cache();
  return *instance;
}

// Compared by control block, which outlives the parse while a weak pointer names it: a new parse
// at the address of a freed one is never taken for it.
bool same_parse(const std::weak_ptr<const Registry>& kept,
                const std::shared_ptr<const Registry>& now) {
  return !kept.expired() && !kept.owner_before(now) && !now.owner_before(kept);
}

bool same_org(const std::optional<std::string>& kept, std::optional<std::string_view> now) {
  return kept.has_value() == now.has_value() && (!kept || *kept == *now);
}

// The registry as parsed now, the data root and its identity (taken before anything is built
// from them: a change meanwhile leaves what is kept under an identity no later call meets).
struct Listing {
  std::shared_ptr<const Registry> reg = load_registry_shared();
  fs::path root = fsutil::data_root();
  std::optional<FileIdentity> root_identity = settled_folder_identity(root);
};

// The kept entry of this listing and organisation; the cache's mutex must be held.
Entry* find(Cache& c, const Listing& l, std::optional<std::string_view> org_id) {
  if (!l.root_identity) return nullptr;
  for (Entry& e : c.entries) {
    if (same_parse(e.registry, l.reg) && e.root == l.root && e.root_identity == *l.root_identity &&
        same_org(e.org_id, org_id))
      return &e;
  }
  return nullptr;
}

// Keeps what was built (the cards, the text, both, or neither: the mark that the listing was
// asked for) for this listing and organisation.
void keep(Cache& c, const Listing& l, std::optional<std::string_view> org_id,
          std::shared_ptr<const std::vector<types::ProjectCard>> cards,
          std::shared_ptr<const std::string> text) {
  if (!l.root_identity) return;
  std::lock_guard lock(c.mutex);
  if (Entry* e = find(c, l, org_id)) {
    if (cards) e->cards = std::move(cards);
    if (text) e->text = std::move(text);
    return;
  }
  std::erase_if(c.entries, [&](const Entry& e) {
    return !same_parse(e.registry, l.reg) || e.root != l.root || e.root_identity != *l.root_identity;
  });
  if (c.entries.size() >= kMaxEntries) c.entries.erase(c.entries.begin());
  c.entries.push_back({l.reg, l.root, *l.root_identity,
                       org_id ? std::optional<std::string>(*org_id) : std::nullopt,
                       std::move(cards), std::move(text)});
}

}  // namespace project_cards_cache

std::shared_ptr<const std::vector<types::ProjectCard>> list_projects(
    std::optional<std::string_view> org_id) {
  namespace d = project_cards_cache;
  const d::Listing listing;
  d::Cache& c = d::cache();
  {
    std::lock_guard lock(c.mutex);
    if (const d::Entry* e = d::find(c, listing, org_id); e && e->cards) return e->cards;
  }
  auto cards =
      std::make_shared<const std::vector<types::ProjectCard>>(project_cards(*listing.reg, org_id));
  d::keep(c, listing, org_id, cards, nullptr);
  return cards;
}

std::string list_projects_text(std::optional<std::string_view> org_id) {
  namespace d = project_cards_cache;
  const d::Listing listing;
  d::Cache& c = d::cache();
  std::shared_ptr<const std::vector<types::ProjectCard>> cards;
  bool asked_before = false;
  {
    std::lock_guard lock(c.mutex);
    if (const d::Entry* e = d::find(c, listing, org_id)) {
      if (e->text) return *e->text;
      cards = e->cards;
      asked_before = true;
    }
  }
  std::string text;
  if (cards) {
    text = json::to_compact(*cards);
  } else {
    CardMaker maker(*listing.reg);
    const std::vector<std::size_t> order = maker.order(org_id);
    text = json::to_compact(CardListText{maker, order});
  }
  // The text is kept from the second request of the same listing on: a process that asks once
  // (`zorv invoke`) spares the copy, an instance asked again answers from the kept text.
  d::keep(c, listing, org_id, nullptr,
          asked_before ? std::make_shared<const std::string>(text) : nullptr);
  return text;
}

void forget_project_cards() noexcept {
  namespace d = project_cards_cache;
  d::Cache& c = d::cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

std::vector<types::ProjectCard> project_cards(const Registry& reg,
                                              std::optional<std::string_view> org_id) {
  CardMaker maker(reg);
  const std::vector<std::size_t> order = maker.order(org_id);
  std::vector<types::ProjectCard> cards(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) maker.fill(cards[n], maker.project(order[n]));
  return cards;
}

}  // namespace zorv::registry
