/*
 * Pins down how per-scope overlays decide which tool calls run, which keychain namespaces can be
 * read and which scopes are listed. Tests store overlays with save_scope_in, or put raw bytes in
 * the scope's file, and then ask calls such as tool_permitted and list_scopes that take no root,
 * so both sides have to resolve to the fixture's root(). Registry and tool catalogs come from
 * functions installed through ScopedNeighbourServices, which has to stay alive while the call
 * under test runs.
 */
#include "workspace/scopes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/neighbour_services_fake.hpp"
#include "support/temp_root.hpp"

namespace zorv::scopes {
namespace {

using test::ScopedNeighbourServices;
using test::TempRootTest;
using workspace::NeighbourServices;


// Only the permissions differ from default overlays. For allowed, nullopt means that there is no
// allow-list, while an empty vector is a list that admits nothing: the first can yield "yyyyyyyy",
// the second yields "--------".
ScopeOverlays permissions(bool read_only, std::vector<std::string> disabled,
                          std::optional<std::vector<std::string>> allowed) {
  ScopeOverlays o;
  o.permissions = ScopePermissions{read_only, std::move(disabled), std::move(allowed)};
  return o;
}

// ---- tool_permitted: scope kind x overlay x tool class ----

constexpr std::string_view kWeb = "web_search";
constexpr std::string_view kCanvas = "mcp__zorv-canvas__canvas_add";
constexpr std::string_view kFsRead = "mcp__zorv-fs__fs_read";
constexpr std::string_view kFsWrite = "mcp__zorv-fs__fs_write";

// The calls every overlay is asked about, in this order.
struct Call {
  std::string_view tool;
  bool write;
};
// Each tool is asked as a read and then as a write, so letters 0-1 of an expected string belong to
// web_search, 2-3 to canvas, 4-5 to fs_read and 6-7 to fs_write. Reordering or extending this list
// means rewriting the strings in kRows.
constexpr Call kCalls[] = {
    {kWeb, false},     {kWeb, true},     {kCanvas, false}, {kCanvas, true},
    {kFsRead, false},  {kFsRead, true},  {kFsWrite, false}, {kFsWrite, true},
};

enum class Overlay { none, saved_default, read_only, deny, allow, empty_allow, deny_and_allow,
                     deny_other_case, damaged };

struct Row {
  Overlay overlay;
  std::string_view name;
  // One letter per call of kCalls: 'y' permitted, '-' refused.
  std::string_view expected;
};

// Example: "--yy--yy" in the deny row refuses both web_search calls and both fs_read calls and
// leaves canvas and fs_write alone. The allow row reaches the same string from the other side, by
// naming canvas and fs_write.
constexpr Row kRows[] = {
    // Without a file the folder tools are refused, everything else runs.
    {Overlay::none, "no overlay file", "yyyy----"},
    // Any saved overlay, even the default one, lets the folder tools run.
    {Overlay::saved_default, "saved default", "yyyyyyyy"},
    // Read-only refuses calls marked as writes; among the folder tools only fs_write, always.
    {Overlay::read_only, "read-only", "y-y-yy--"},
    {Overlay::deny, "deny web and fs_read", "--yy--yy"},
    {Overlay::allow, "allow canvas and fs_write", "--yy--yy"},
    {Overlay::empty_allow, "empty allow-list", "--------"},
    {Overlay::deny_and_allow, "denied and allowed", "----yy--"},
    {Overlay::deny_other_case, "deny in other letter case", "yyyyyyyy"},
    // An overlay file that cannot be read: read-only, and no folder tools.
    {Overlay::damaged, "damaged file", "y-y-----"},
};

class ToolPermittedTest : public TempRootTest {
 protected:
  void apply(Overlay overlay, const std::string& id) {
    // ASSERT_TRUE returns from this lambda only. A failed save is therefore reported, but the
    // table test still goes on to its comparison.
    auto save = [&](ScopeOverlays o) {
      ASSERT_TRUE(save_scope_in(root(), Scope{parse_scope_id(id).kind, id, std::move(o)}));
    };
    switch (overlay) {
      // Relies on the caller having reset the scope, since nothing is removed here.
      case Overlay::none: break;
      case Overlay::saved_default: save(ScopeOverlays{}); break;
      case Overlay::read_only: save(permissions(true, {}, std::nullopt)); break;
      case Overlay::deny:
        save(permissions(false, {std::string(kWeb), std::string(kFsRead)}, std::nullopt));
        break;
      case Overlay::allow:
        save(permissions(false, {},
                         std::vector<std::string>{std::string(kCanvas), std::string(kFsWrite)}));
        break;
      case Overlay::empty_allow: save(permissions(false, {}, std::vector<std::string>{})); break;
      // fs_write is on both lists and fs_read only on the allow-list; the expected "----yy--"
      // means that a denial beats an allowance.
      case Overlay::deny_and_allow:
        save(permissions(false, {std::string(kFsWrite)},
                         std::vector<std::string>{std::string(kFsRead), std::string(kFsWrite)}));
        break;
      case Overlay::deny_other_case:
        // Tool names are compared with their letter case, so neither entry matches a call and the
        // row equals the saved default.
        save(permissions(false, {"WEB_SEARCH", "mcp__zorv-fs__FS_READ"}, std::nullopt));
        break;
      case Overlay::damaged:
        // JSON cut off inside the object. It is written directly because save_scope_in takes
        // overlays, not bytes.
        zorv::test::spit(*scope_path_in(root(), id), "{\"permissions\":");
        break;
    }
  }
};

TEST_F(ToolPermittedTest, TableOfScopeKindsOverlaysAndToolClasses) {
  // One id for each kind of scope; the one without a prefix is a project. All four must give the
  // same string, so a rule that depended on the kind would fail for a single id.
  const std::string ids[] = {"home", "client:42", "talent:7", "p1"};
  for (const Row& row : kRows) {
    for (const std::string& id : ids) {
      // Makes the rows independent of their order, as a file left by an earlier row would
      // otherwise answer for "no overlay file". The reset must also succeed when there is nothing
      // to remove, as in the first row.
      ASSERT_TRUE(reset_scope_in(root(), id).has_value());
      apply(row.overlay, id);
      std::string got;
      for (const Call& c : kCalls) got += tool_permitted(id, c.tool, c.write) ? 'y' : '-';
      EXPECT_EQ(got, row.expected) << row.name << " in " << id;
    }
  }
}

// "client:" has a prefix but no id after it. It gets the same answers as a damaged file, so a
// malformed id never widens what may run.
TEST_F(ToolPermittedTest, InvalidScopeIdIsReadOnlyWithoutFolderTools) {
  std::string got;
  for (const Call& c : kCalls) got += tool_permitted("client:", c.tool, c.write) ? 'y' : '-';
  EXPECT_EQ(got, "y-y-----");
}

TEST_F(ToolPermittedTest, SeesAHandEditWithoutASave) {
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::project, "p1", ScopeOverlays{}}));
  // Asking before the edit gives the store a chance to remember the saved file, which is the state
  // the edit has to replace.
  EXPECT_TRUE(tool_permitted("p1", kWeb, true));
  const fs::path path = *scope_path_in(root(), "p1");
  zorv::test::spit(path, R"({"permissions":{"disabled_tools":["web_search"]}})");
  // Access and modification time both go to second 2'000'000'000, in the year 2033. The edit then
  // has another modification time than the save, even if both writes fall within one tick of the
  // file system's clock.
  const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  EXPECT_FALSE(tool_permitted("p1", kWeb, true));
}

// ---- readable_namespaces ----

TEST(ReadableNamespacesTest, OwnNamespaceFirstThenTheOverlaysOnce) {
  struct Case {
    Scope scope;
    std::vector<std::string> expected;
  };
  // The scope's own id and the repeated x each come out once. "workspace" is missing from the
  // result because it comes from the default overlay list, which this list replaces.
  ScopeOverlays own_and_x;
  own_and_x.keychain_namespaces = {"client:42", "x", "x"};
  // With an empty list the scope still reads its own namespace.
  ScopeOverlays none;
  none.keychain_namespaces.clear();
  const Case cases[] = {
      {Scope{ScopeKind::workspace, "home", ScopeOverlays{}}, {"workspace"}},
      {Scope{ScopeKind::client, "client:42", ScopeOverlays{}}, {"client:42", "workspace"}},
      {Scope{ScopeKind::talent, "talent:7", ScopeOverlays{}}, {"talent:7", "workspace"}},
      {Scope{ScopeKind::project, "p1", ScopeOverlays{}}, {"p1", "workspace"}},
      {Scope{ScopeKind::client, "client:42", own_and_x}, {"client:42", "x"}},
      {Scope{ScopeKind::project, "p1", none}, {"p1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readable_namespaces(c.scope), c.expected) << c.scope.id;
}

// ---- registry_tool_names ----

TEST(RegistryToolNamesTest, WithoutCatalogsOnlyTheWebTools) {
  // No catalog function is assigned, and the call has to manage without one.
  ScopedNeighbourServices none{NeighbourServices{}};
  EXPECT_EQ(registry_tool_names(), (std::vector<std::string>{"read_page", "web_search"}));
}

TEST(RegistryToolNamesTest, ImplementedToolsOfEveryServerSorted) {
  NeighbourServices services;
  std::vector<std::string> asked;
  services.list_implemented_tools =
      [&](const std::string& server) -> workspace::Fallible<std::vector<std::string>> {
    asked.push_back(server);
    if (server == "zorv-canvas") return std::vector<std::string>{"b_tool", "a_tool"};
    // Duplicates within one catalog are kept: both appear in the result.
    if (server == "zorv-design") return std::vector<std::string>{"z", "z"};
    // A failing catalog costs only that server's names; the other servers' tools are still
    // returned.
    if (server == "zorv-fs") return std::unexpected(AppError::config("catalog failed"));
    return std::vector<std::string>{};
  };
  ScopedNeighbourServices installed(std::move(services));
  EXPECT_EQ(registry_tool_names(),
            (std::vector<std::string>{"mcp__zorv-canvas__a_tool", "mcp__zorv-canvas__b_tool",
                                      "mcp__zorv-design__z", "mcp__zorv-design__z", "read_page",
                                      "web_search"}));
  // Servers are asked once each in table order; only the resulting names are sorted.
  EXPECT_EQ(asked, (std::vector<std::string>{"zorv-design", "zorv-canvas", "zorv-media",
                                             "zorv-cron", "zorv-fs", "zorv-apps"}));
}

// ---- list_scopes ----

types::Registry sample_registry() {
  // The clients belong to different organisations, so a list filtered by organisation would lose
  // one of them.
  types::Registry r;
  types::Client acme;
  acme.id = "42";
  acme.name = "Acme";
  acme.org_id = "org-a";
  types::Client other;
  other.id = "43";
  other.name = "Other Org Client";
  other.org_id = "org-b";
  r.clients = {acme, other};
  types::Talent t;
  t.id = "7";
  t.name = "Tal";
  r.talents = {t};
  types::Project p;
  p.id = "p1";
  p.title = "Launch";
  r.projects = {p};
  return r;
}

class ListScopesTest : public TempRootTest {};

TEST_F(ListScopesTest, RegistryEntitiesThenOrphanOverlayFiles) {
  NeighbourServices services;
  services.load_registry = [] { return workspace::Fallible<types::Registry>(sample_registry()); };
  ScopedNeighbourServices installed(std::move(services));

  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::client, "client:42",
                                          permissions(true, {}, std::nullopt)}));
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::client, "client:99", ScopeOverlays{}}));
  zorv::test::spit(root() / "scopes" / "p1.json", "not json");
  // Not a .json file, so it must not appear as a further scope.
  zorv::test::spit(root() / "scopes" / "notes.txt", "{}");

  const auto list = list_scopes();
  // Home, two clients, one talent, one project and the orphan client:99 make six.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].id, "home");
  EXPECT_EQ(list[0].name, "Workspace home");
  EXPECT_EQ(list[0].kind, ScopeKind::workspace);
  // The overlays equal the defaults here, so persisted is what tells a missing file from a saved
  // default. tool_permitted treats the two differently for the folder tools.
  EXPECT_FALSE(list[0].persisted);
  EXPECT_EQ(list[0].overlays, ScopeOverlays{});

  EXPECT_EQ(list[1].id, "client:42");  // listed once, with its name, although it has a file
  EXPECT_EQ(list[1].name, "Acme");
  EXPECT_TRUE(list[1].persisted);
  EXPECT_TRUE(list[1].overlays.permissions.read_only);

  EXPECT_EQ(list[2].id, "client:43");  // every organisation's entities
  EXPECT_EQ(list[3].id, "talent:7");
  EXPECT_EQ(list[3].kind, ScopeKind::talent);
  EXPECT_EQ(list[3].name, "Tal");

  EXPECT_EQ(list[4].id, "p1");  // unparsable file: listed as present, with the restricted overlay
  EXPECT_EQ(list[4].name, "Launch");
  EXPECT_TRUE(list[4].persisted);
  EXPECT_EQ(list[4].overlays, restricted_overlay());

  EXPECT_EQ(list[5].id, "client:99");
  EXPECT_EQ(list[5].kind, ScopeKind::client);
  // No registry entry supplies a name, hence the fixed placeholder.
  EXPECT_EQ(list[5].name, "(deleted entity)");
  EXPECT_TRUE(list[5].persisted);
}

// A registry failure does not fail the listing. Entities with a file are then listed like orphans,
// and home stays first and appears once although it has a file too.
TEST_F(ListScopesTest, UnreadableRegistryListsHomeAndOverlayFiles) {
  NeighbourServices services;
  services.load_registry = [] {
    return workspace::Fallible<types::Registry>(std::unexpected(AppError::config("broken")));
  };
  ScopedNeighbourServices installed(std::move(services));
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::talent, "talent:7", ScopeOverlays{}}));
  ASSERT_TRUE(save_scope_in(root(), Scope{ScopeKind::workspace, "home", ScopeOverlays{}}));

  const auto list = list_scopes();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "home");
  EXPECT_EQ(list[0].name, "Workspace home");
  EXPECT_TRUE(list[0].persisted);
  EXPECT_EQ(list[1].id, "talent:7");
  EXPECT_EQ(list[1].name, "(deleted entity)");
}

TEST_F(ListScopesTest, WrittenSummary) {
  const auto list = list_scopes();
  ASSERT_EQ(list.size(), 1u);
  // Compared as text, which fixes the key order as well as the values. allowed_tools is null for
  // "no allow-list", which must stay distinct from an empty array.
  EXPECT_EQ(json::to_compact(list[0]),
            R"({"id":"home","kind":"workspace","name":"Workspace home","overlays":{"permissions":)"
            R"({"read_only":false,"disabled_tools":[],"allowed_tools":null},)"
            R"("keychain_namespaces":["workspace"],"memory_shared":true},"persisted":false})");
}

}  // namespace
}  // namespace zorv::scopes
