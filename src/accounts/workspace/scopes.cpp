/*
 * Answers permission questions from cached overlays and builds the scope list from overlays read
 * directly. A permission check is a chain of refusals in a fixed order, with the allow-list last.
 * The list is gathered by a collector that ignores ids it has already seen; registry scopes go in
 * first, so the later walk over the overlay folder adds only ids the registry did not name.
 */
#include "workspace/scopes.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "store/fsutil.hpp"
#include "workspace/neighbour_services.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::scopes {

namespace {

constexpr std::string_view kHomeName = "Workspace home";
constexpr std::string_view kDeletedName = "(deleted entity)";

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class ScopeLister {
 public:
  explicit ScopeLister(fs::path root) : root_(std::move(root)) {}

  // The first push of an id wins, which keeps a registry name from being replaced by the
  // deleted-entity name.
  void push(std::string id, std::string name) {
    if (!listed_.insert(id).second) return;
    TrackedScope loaded = load_scope_tracked_in(root_, id);
    bool persisted = false;
    // Asked of the file system rather than taken from the load, which reports false for a damaged
    // file that is nevertheless there.
    if (auto path = scope_path_in(root_, id)) {
      struct stat st;
      persisted = ::stat(path->c_str(), &st) == 0;
    }
    // Worked out before the id is moved into the row.
    const ScopeKind kind = parse_scope_id(id).kind;
    rows_.push_back(ScopeSummary{std::move(id), kind, std::move(name),
                                 std::move(loaded.scope.overlays), persisted});
  }

  // Overlay files whose scope was not listed from the registry.
  void push_orphans() {
    const fs::path dir = root_ / "scopes";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      names.push_back(text::from_utf8_lossy(raw));
    }
    ::closedir(d);
    for (std::string& name : names) {
      if (name.size() <= 4 || !name.ends_with(".json")) continue;
      // Undoes the file naming: "client~42.json" loses its five-character ending and becomes
      // "client:42". "home.json" gives "home", which list_scopes has already pushed.
      name.resize(name.size() - 5);
      std::replace(name.begin(), name.end(), '~', ':');
      push(std::move(name), std::string(kDeletedName));
    }
  }

  std::vector<ScopeSummary> take() { return std::move(rows_); }

 private:
  fs::path root_;
  std::unordered_set<std::string> listed_;
  std::vector<ScopeSummary> rows_;
};

}  // namespace

bool tool_permitted(std::string_view scope_id, std::string_view tool, bool write) {
  const TrackedScope tracked = scope_for_tracked(scope_id);
  const ScopePermissions& p = tracked.scope.overlays.permissions;
  if (tool.starts_with(kFsToolPrefix)) {
    // The default overlay is not enough for folder tools: with no usable overlay file they are all
    // refused.
    if (!tracked.persisted) return false;
    if (tool == kFsWriteTool && p.read_only) return false;
  } else if (write && p.read_only) {
    return false;
  }
  if (contains(p.disabled_tools, tool)) return false;
  // An absent list permits, while a present but empty one refuses, as nothing is found in it.
  if (!p.allowed_tools) return true;
  return contains(*p.allowed_tools, tool);
}

std::vector<std::string> readable_namespaces(const Scope& scope) {
  std::vector<std::string> out;
  // Seeding the result first keeps it free of repeats: with the default overlay the home scope
  // gives just "workspace", and "client:42" gives "client:42", "workspace".
  out.push_back(scope.kind == ScopeKind::workspace ? std::string("workspace") : scope.id);
  for (const auto& ns : scope.overlays.keychain_namespaces) {
    if (!contains(out, ns)) out.push_back(ns);
  }
  return out;
}

std::vector<std::string> registry_tool_names() {
  std::vector<types::McpServerConfig> servers;
  // Filling an empty list yields exactly the built-in servers, without reading the user's
  // settings.
  workspace::ensure_builtin_servers(servers);
  std::vector<std::string> names;
  for (const auto& server : servers) {
    auto tools = workspace::neighbours::list_implemented_tools(server.id);
    if (!tools) continue;
    for (const auto& tool : *tools) names.push_back("mcp__" + server.id + "__" + tool);
  }
  names.emplace_back("web_search");
  names.emplace_back("read_page");
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::vector<ScopeSummary> list_scopes() {
  ScopeLister lister(fsutil::data_root());
  types::Registry registry;
  // When the registry cannot be read, the list still has home and the scopes that own overlay
  // files.
  if (auto loaded = workspace::neighbours::load_registry()) registry = std::move(*loaded);

  lister.push("home", std::string(kHomeName));
  for (const auto& c : registry.clients) lister.push("client:" + c.id, c.name);
  for (const auto& t : registry.talents) lister.push("talent:" + t.id, t.name);
  for (const auto& p : registry.projects) lister.push(p.id, p.title);
  lister.push_orphans();
  return lister.take();
}

}  // namespace zorv::scopes
