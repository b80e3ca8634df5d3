/*
 * Checks creating, naming, patching, finding and listing projects against real files under a test
 * root. Each test mostly builds a Registry in memory, writes it with put, calls the registry
 * functions and then compares what they return with the registry, project.json, the activity log
 * and the folders on disk. Refusals are compared as text through message_of, so kind and wording
 * are both fixed. The update tests share a seeded fixture whose SetUp is also called by hand
 * between cases. The random source and the clock are controlled, which lets ids collide on purpose
 * and time stamps be compared exactly.
 */
#include "registry/projects.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/media_policy.hpp"
#include "registry/project_list_text.hpp"
#include "registry_test_util.hpp"
#include "support/signed_in.hpp"
#include "store/fsutil.hpp"
#include "types/settings.hpp"

namespace zorv::registry {
namespace {

using Json = nlohmann::json;
using test::StoreTest;

class ProjectsTest : public StoreTest {
 protected:
  // Turns the outcome of a call into one string, so that tables can hold the expected refusal. A
  // call that does not throw gives "accepted", which matches no refusal text. The kind is put
  // before a message that may already carry it, hence "io: io: Invalid name: ..." for bad names.
  // Exceptions other than AppError pass through and fail the test.
  static std::string message_of(const std::function<void()>& op) {
    try {
      op();
    } catch (const AppError& e) {
      return std::string(e.kind()) + ": " + e.message();
    }
    return "accepted";
  }
};

TEST_F(ProjectsTest, ProjectFoldersAreFoundByIdAndBadIdsAreRefused) {
  // A project of the older layout sits directly under the root, so an id equal to one of the
  // store's own names, such as "trash" or "activity", would resolve to that folder. Separators,
  // dots and hidden names are refused along with them.
  for (const char* bad : {"..", "a/b", "", "~x", ".", "activity", "projects", "trash",
                          "Registry.json", ".project-purge-pending", ".hidden", "scopes",
                          "fs-mounts", "registry.json.bak.20260101T000000000"}) {
    try {
      project_dir_path(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.io_kind(), IoKind::InvalidInput) << bad;
      EXPECT_TRUE(e.message().starts_with("io: Invalid name: \"")) << e.message();
    }
  }
  // The lookup order in three steps: a folder directly under the root is used while it is the only
  // one, an id with no folder at all resolves to projects/, and once both exist the one in
  // projects/ wins.
  fs::create_directories(root() / "legacy1");
  EXPECT_EQ(project_dir_path("legacy1"), root() / "legacy1");
  EXPECT_EQ(project_dir_path("fresh"), root() / "projects" / "fresh");
  fs::create_directories(root() / "projects" / "legacy1");
  EXPECT_EQ(project_dir_path("legacy1"), root() / "projects" / "legacy1");
  EXPECT_EQ(project_dir_str("fresh"), (root() / "projects" / "fresh").string());
}

TEST_F(ProjectsTest, CreationLaysOutTheFolderRegistersLogsAndQueues) {
  Registry r;
  r.orgs.push_back(org("o1"));
  r.orgs.push_back(org("o2"));
  put(r);
  // The outbox line checked at the end of this test needs a signed-in session.
  zorv::test::sign_in_for_sync();

  // The title is stored trimmed, a missing organisation falls back to the registry's first one
  // (o1), and the last argument becomes needs_default_rename.
  const types::Project p = create_project_inner("  Launch  ", std::nullopt, true);
  EXPECT_EQ(p.title, "Launch");
  EXPECT_EQ(p.org_id, "o1");
  EXPECT_EQ(p.status, "Active");
  EXPECT_TRUE(p.needs_default_rename);
  EXPECT_EQ(p.created_at, "2026-03-14T00:00:00+00:00");
  EXPECT_EQ(p.updated_at, p.created_at);

  const fs::path dir = root() / "projects" / p.id;
  for (const char* sub : {"images", "exports", ".telemetry", ".partial"}) {
    EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  }
  // The brief keeps the title as it was typed, outer spaces included, although the stored title is
  // "Launch".
  EXPECT_EQ(read_text(dir / "BRIEF.md"),
            "# " + std::string("  Launch  ") + "\n\n_Created: 2026-03-14T00:00:00+00:00_\n");
  EXPECT_EQ(read_text(dir / "media-policy.json"), "{\n  \"keep_local\": false\n}");
  // project.json and the registry row must both match the returned project; a field set after only
  // one of them was written would show up here.
  EXPECT_EQ(read_text(dir / "project.json"), zorv::json::to_pretty(p));
  EXPECT_EQ(load_registry().projects.back(), p);

  const auto log = read_lines(activity() / "o1.jsonl");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["kind"], "project.created");
  EXPECT_EQ(log[0]["summary"], "Created project Launch");
  EXPECT_EQ(read_lines(activity() / "o1.outbox.jsonl").back()["entity_id"], p.id);

  // An organisation that is given takes precedence over the first one.
  EXPECT_EQ(create_project_inner("Second", "o2", false).org_id, "o2");
}

TEST_F(ProjectsTest, WithoutOrganisationsAProjectBelongsToNoneAndIsNotLogged) {
  const types::Project p = create_project_inner("Solo", std::nullopt, false);
  EXPECT_FALSE(p.org_id);
  // Log files are named after the organisation, so a project without one must not even create the
  // activity folder.
  EXPECT_FALSE(fs::exists(activity()));
}

TEST_F(ProjectsTest, RefusedTitlesLeaveNoFolderBehind) {
  Registry r;
  r.orgs.push_back(org("o1"));
  r.orgs.push_back(org("o2"));
  // The stored title ends in a space and belongs to o2, while the cases below create in o1.
  // "Brief" is still refused, so the comparison ignores outer spaces, ASCII case and the
  // organisation.
  r.projects.push_back(project("p1", "brief ", "o2"));
  r.projects.push_back(project("p2", "default", "o1"));
  r.projects.back().client_id = "c1";
  put(r);

  const struct {
    const char* title;
    const char* message;
  } cases[] = {
      {"", "config: Give the project a name."},
      {" \t ", "config: Give the project a name."},
      {"Brief", "config: A project named \"Brief\" already exists. Choose a different name."},
      {"  BRIEF", "config: A project named \"BRIEF\" already exists. Choose a different name."},
  };
  // The refusal quotes the trimmed title in the case it was typed: "  BRIEF" is reported as
  // "BRIEF".
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { create_project_inner(c.title, "o1", false); }), c.message)
        << c.title;
  }
  // The title has to be checked before any folder is made. Either no projects folder or an empty
  // one is accepted.
  EXPECT_FALSE(fs::exists(root() / "projects") && !fs::is_empty(root() / "projects"));
  EXPECT_EQ(load_registry().projects.size(), 2u);

  // "default" is free among unassigned projects while the only one belongs to a client.
  create_project_inner("Default", "o1", true);
  // The project created just above is now the unassigned default, so a second one collides with it
  // whatever its case.
  EXPECT_EQ(message_of([&] { create_project_inner("DEFAULT", "o1", true); }),
            "config: A project named \"DEFAULT\" already exists. Choose a different name.");
}

TEST_F(ProjectsTest, TitleRuleTable) {
  Registry r;
  // Outer spaces in a stored title are ignored as well, not just those in the title being checked.
  r.projects.push_back(project("p1", " Summer Shoot "));
  r.projects.push_back(project("p2", "default"));
  r.projects.back().client_id = "c1";
  r.projects.push_back(project("p3", "Default"));
  r.projects.back().talent_ids = {"t1"};
  r.projects.push_back(project("p4", "Été"));
  using O = std::optional<std::string_view>;
  const struct {
    const char* title;
    // In the order title_taken expects them. exclude names a project to skip, so a project does
    // not collide with itself. client and talent narrow the search for default titles: with
    // exclude p2 and client c1, the only default of c1 is skipped and the title is free.
    O exclude, client, talent;
    bool taken;
  } cases[] = {
      {"summer shoot", {}, {}, {}, true},
      {"SUMMER SHOOT  ", {}, {}, {}, true},
      {"summer shoot", "p1", {}, {}, false},
      {"summer  shoot", {}, {}, {}, false},
      {"ÉTÉ", {}, {}, {}, false},  // only ASCII letters fold
      {"Été", {}, {}, {}, true},
      {"default", {}, {}, {}, false},  // no unassigned default yet
      {"default", {}, "c1", {}, true},
      {"default", {}, "c2", {}, false},
      {"DEFAULT", {}, {}, "t1", true},
      {"default", {}, {}, "t2", false},
      {"default", {}, "c2", "t1", false},  // a client id decides alone
      {"default", "p2", "c1", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(title_taken(r, c.title, c.exclude, c.client, c.talent), c.taken) << c.title;
  }
  // Trimmed and compared without regard to case, but the whole title has to match.
  EXPECT_TRUE(is_default_title(" DeFault "));
  EXPECT_FALSE(is_default_title("defaults"));
}

TEST_F(ProjectsTest, ANewIdNeverTakesAnotherProjectsPlace) {
  // Seeding with 7 and drawing once reveals the id that the same seed will yield again later.
  set_random(std::make_shared<SeededRandom>(7));
  const std::string first = ids::short_id();
  const struct {
    const char* where;
    std::function<void()> occupy;
  } cases[] = {
      {"projects folder", [&] { write_text(root() / "projects" / first / "mine.txt", "keep"); }},
      {"legacy folder", [&] { write_text(root() / first / "mine.txt", "keep"); }},
      {"trash folder", [&] { write_text(root() / "trash" / first / "mine.txt", "keep"); }},
      {"registry row",
       [&] {
         Registry r = load_registry();
         r.projects.push_back(project(first, "Someone else's"));
         put(r);
       }},
  };
  // Nothing is cleared between rounds, so places occupied earlier stay occupied and the id is held
  // in more and more ways.
  for (const auto& c : cases) {
    c.occupy();
    // Seeding again restarts the sequence that yielded first, which steers creation towards the
    // occupied id.
    set_random(std::make_shared<SeededRandom>(7));
    const types::Project p =
        create_project_inner(std::string("New ") + c.where, std::nullopt, false);
    EXPECT_NE(p.id, first) << c.where;
    EXPECT_TRUE(fs::is_directory(root() / "projects" / p.id)) << c.where;
  }
  set_random(nullptr);
  EXPECT_EQ(read_text(root() / "projects" / first / "mine.txt"), "keep");
  EXPECT_EQ(read_text(root() / first / "mine.txt"), "keep");
  EXPECT_EQ(read_text(root() / "trash" / first / "mine.txt"), "keep");
  // The folder exists because of mine.txt, so a missing project.json is what shows that no
  // creation wrote into it.
  EXPECT_FALSE(fs::exists(root() / "projects" / first / "project.json"));
}

class UpdateProjectTest : public ProjectsTest {
 protected:
  // May run several times in one test: put writes the whole seed registry again, which undoes the
  // previous patch, and the clock moves on another hour. Files written under projects/p1 by an
  // earlier case stay.
  void SetUp() override {
    Registry r;
    r.orgs.push_back(org("o1"));
    r.projects.push_back(project("p1", "Alpha", "o1"));
    r.projects.back().cover = "old.png";
    r.projects.back().client_id = "c1";
    r.projects.push_back(project("p2", "Beta", "o1"));
    r.clients.push_back(client("c1", "Acme", "o1"));
    // Belongs to another organisation than p1, for the case where project and client do not match.
    r.clients.push_back(client("c2", "Other org", "o9"));
    put(r);
    write_text(root() / "projects" / "p1" / "images" / "new.jpg", "img");
    // A directory with an image's name, so that a cover check looking only at name or existence
    // would wrongly pass.
    fs::create_directories(root() / "projects" / "p1" / "images" / "folder.jpg");
    // The clock moves after seeding, so an updated_at equal to later can only come from the update
    // itself.
    advance(std::chrono::hours(1));
    later = timefmt::now_rfc3339();
  }
  std::string later;
};

TEST_F(UpdateProjectTest, PatchMembersApplyAsTheFrontEndSendsThem) {
  // Members differ in how they treat null: a null or non-string client_id clears the link, while a
  // null cover leaves the old one. Unknown members are ignored, and a patch that is not an object
  // changes no field sent by the front end yet still succeeds.
  const struct {
    const char* what;
    Json patch;
    std::function<void(const types::Project&)> expect;
  } cases[] = {
      {"own title in other case",
       {{"title", " alpha "}},
       [](const types::Project& p) { EXPECT_EQ(p.title, "alpha"); }},
      {"null client clears",
       {{"client_id", nullptr}},
       [](const types::Project& p) { EXPECT_FALSE(p.client_id); }},
      {"number client clears",
       {{"client_id", 5}},
       [](const types::Project& p) { EXPECT_FALSE(p.client_id); }},
      {"null cover leaves",
       {{"cover", nullptr}},
       [](const types::Project& p) { EXPECT_EQ(p.cover, "old.png"); }},
      {"cover in images",
       {{"cover", "new.jpg"}},
       [](const types::Project& p) { EXPECT_EQ(p.cover, "new.jpg"); }},
      {"status as sent",
       {{"status", " Draft "}},
       [](const types::Project& p) { EXPECT_EQ(p.status, " Draft "); }},
      {"flag",
       {{"needs_default_rename", true}, {"other", 1}},
       [](const types::Project& p) { EXPECT_TRUE(p.needs_default_rename); }},
      {"not an object", Json::array({1}),
       [](const types::Project& p) { EXPECT_EQ(p.title, "Alpha"); }},
  };
  for (const auto& c : cases) {
    SetUp();
    const types::Project p = update_project("p1", c.patch);
    c.expect(p);
    // The stamp moves even when the patch held nothing to apply, as with the array.
    EXPECT_EQ(p.updated_at, later) << c.what;
    // Compared with the row as written. load_registry would not do here, since it turns the status
    // " Draft " into "Active".
    EXPECT_EQ(on_disk().projects[0], p) << c.what;
    EXPECT_EQ(read_text(root() / "projects" / "p1" / "project.json"), zorv::json::to_pretty(p))
        << c.what;
  }
  // The next read shows a status written with spaces in its canonical form.
  SetUp();
  update_project("p1", {{"status", " Draft "}});
  EXPECT_EQ(load_registry().projects[0].status, "Active");
}

TEST_F(UpdateProjectTest, RefusedPatchesChangeNothing) {
  // A patch is applied whole or not at all: the blank title comes with a valid status, which must
  // not be saved either.
  const struct {
    const char* what;
    std::string id;
    Json patch;
    const char* message;
  } cases[] = {
      {"blank title",
       "p1",
       {{"title", "  "}, {"status", "Archived"}},
       "config: Give the project a name."},
      {"taken title",
       "p1",
       {{"title", "BETA"}},
       "config: A project named \"BETA\" already exists. Choose a different name."},
      {"unknown project",
       "p9",
       {{"title", "X"}},
       "client: request rejected (404): Project p9 not found"},
      {"unknown client",
       "p1",
       {{"client_id", "c9"}},
       "client: request rejected (404): Client c9 not found"},
      {"client of another org",
       "p1",
       {{"client_id", "c2"}},
       "client: request rejected (403): A project and client must belong to the same workspace."},
      {"cover not in images",
       "p1",
       {{"cover", "missing.png"}},
       "client: request rejected (400): Cover missing.png is not an image of this project."},
      {"cover is a folder",
       "p1",
       {{"cover", "folder.jpg"}},
       "client: request rejected (400): Cover folder.jpg is not an image of this project."},
      {"cover climbs out",
       "p1",
       {{"cover", "../../registry.json"}},
       "io: io: Invalid name: \"../../registry.json\""},
      {"path id", "../p1", {{"title", "X"}}, "io: io: Invalid name: \"../p1\""},
  };
  // Taken once for all cases, because no refusal may alter a single byte of the registry.
  const std::string before = read_text(registry_path());
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { update_project(c.id, c.patch); }), c.message) << c.what;
    EXPECT_EQ(read_text(registry_path()), before) << c.what;
  }
  // SetUp never writes this file, so its absence shows that no refused patch got as far as saving
  // the project.
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "project.json"));
}

TEST_F(ProjectsTest, LookUpsAndTheActiveOrganisation) {
  Registry r;
  r.orgs.push_back(org("o1"));
  r.orgs.push_back(org("o2"));
  r.projects.push_back(project("p1", "One", "o1"));
  r.projects.back().client_id = "c1";
  r.projects.push_back(project("p2", "Two"));
  r.projects.push_back(project("p3", "Three", "o2"));
  r.projects.back().client_id = "c1";
  put(r);

  EXPECT_EQ(get_project("p1"), r.projects[0]);
  EXPECT_EQ(message_of([] { get_project("nope"); }),
            "client: request rejected (404): Project nope not found");
  EXPECT_EQ(client_for_project("p1"), "c1");
  EXPECT_FALSE(client_for_project("p2"));
  EXPECT_EQ(project_ids_in_org("o1"), std::vector<std::string>{"p1"});
  // Looking up by client crosses organisations: p1 is in o1 and p3 in o2. The ids come in registry
  // order.
  EXPECT_EQ(project_ids_for_client("c1"), (std::vector<std::string>{"p1", "p3"}));

  // No active organisation in the settings: the registry's first one is active.
  EXPECT_EQ(require_project_in_active_org("p1").id, "p1");
  const std::string refused =
      "client: request rejected (403): That project does not belong to the active workspace.";
  // A project without an organisation is refused too while some organisation is active.
  EXPECT_EQ(message_of([] { require_project_in_active_org("p2"); }), refused);
  EXPECT_EQ(message_of([] { require_project_in_active_org("p3"); }), refused);
  types::Settings settings = types::default_settings();
  // The organisation chosen in the settings overrides the registry's first one, so p3, refused a
  // moment ago, now passes.
  settings.active_org_id = "o2";
  write_text(root() / "settings.json", types::settings_file_text(settings));
  EXPECT_EQ(require_project_in_active_org("p3").id, "p3");

  // With no organisation anywhere, only projects without one pass.
  fs::remove(root() / "settings.json");
  // The projects keep their org_id here, so p1 still names o1 and is refused although no
  // organisation is active.
  Registry without_orgs;
  without_orgs.projects = r.projects;
  put(without_orgs);
  EXPECT_EQ(require_active_org(r.projects[1]).id, "p2");
  EXPECT_EQ(message_of([&] { require_active_org(r.projects[0]); }), refused);

  // An unreadable registry answers nothing rather than failing.
  write_text(registry_path(), "broken");
  write_text(activity() / "registry-pending-upserts.json", "[]");  // strict reads: no backup
  EXPECT_FALSE(client_for_project("p1"));
  EXPECT_TRUE(project_ids_in_org("o1").empty());
  EXPECT_TRUE(project_ids_for_client("c1").empty());
}

TEST_F(ProjectsTest, CardsCarryClientTalentAndCoverAndSortByUpdate) {
  Registry r;
  r.orgs.push_back(org("o1"));
  auto add = [&](std::string id, std::string updated, std::optional<std::string> org_id) {
    // The title copies updated before the next statement moves it away; swapping the two would
    // leave the title without its date.
    r.projects.push_back(project(std::move(id), "T" + updated, std::move(org_id)));
    r.projects.back().updated_at = std::move(updated);
  };
  add("p1", "2026-01-02", "o1");
  add("p2", "2026-01-03", std::nullopt);
  add("p3", "2026-01-02", "o1");
  add("p4", "2026-01-01", "o1");
  add("p5", "2025-12-31", std::nullopt);
  r.projects[0].client_id = "c1";
  // "gone" has no talent row and is dropped from the card, leaving two chips in the order of the
  // ids. Of the two rows with id t1 added below, the first one, Ann, is used.
  r.projects[0].talent_ids = {"t1", "gone", "t2"};
  r.projects[0].cover = "cover.png";
  r.projects[0].linear_issue_id = "L1";
  // No client row has this id: the card keeps the id but gets no client name or colour.
  r.projects[2].client_id = "removed";
  // The card still shows the stored cover text, but a name that would leave the images folder gets
  // no path.
  r.projects[3].cover = "../escape.png";
  r.projects[4].cover = "c.png";
  fs::create_directories(root() / "p5");  // a project of the older layout
  r.clients.push_back(client("c1", "Acme"));
  r.talents.push_back(talent("t1", "Ann"));
  r.talents.push_back(talent("t2", "Bo"));
  r.talents.push_back(talent("t1", "Shadowed"));
  put(r);

  const std::vector<types::ProjectCard> all = *list_projects(std::nullopt);
  ASSERT_EQ(all.size(), 5u);
  // The path follows the project's actual folder, here the older layout. No cover file is created
  // in this test, so the path is built without requiring the image to exist.
  EXPECT_EQ(all[4].cover_path, (root() / "p5" / "images" / "c.png").string());
  EXPECT_EQ(all[0].id, "p2");
  EXPECT_EQ(all[1].id, "p1");  // equal times keep registry order
  EXPECT_EQ(all[2].id, "p3");
  EXPECT_EQ(all[3].id, "p4");

  const types::ProjectCard& c1 = all[1];
  EXPECT_EQ(c1.client_name, "Acme");
  EXPECT_EQ(c1.client_monogram, "A");
  EXPECT_EQ(c1.client_color, "#6366f1");
  ASSERT_EQ(c1.talents.size(), 2u);
  EXPECT_EQ(c1.talents[0].name, "Ann");
  EXPECT_EQ(c1.talents[1].name, "Bo");
  EXPECT_EQ(c1.cover_path, (root() / "projects" / "p1" / "images" / "cover.png").string());
  EXPECT_EQ(c1.linear_issue_id, "L1");
  EXPECT_EQ(all[2].client_id, "removed");
  EXPECT_FALSE(all[2].client_name);
  EXPECT_FALSE(all[2].client_color);
  EXPECT_EQ(all[3].cover, "../escape.png");
  EXPECT_FALSE(all[3].cover_path);
  EXPECT_EQ(talent_chips({"t1", "gone"}, r).size(), 1u);

  // Projects without an organisation (p2 and p5) are left out when one is asked for.
  const std::vector<types::ProjectCard> o1 = *list_projects("o1");
  ASSERT_EQ(o1.size(), 3u);
  EXPECT_EQ(o1[0].id, "p1");
  EXPECT_TRUE(list_projects("o9")->empty());

  // The command's text is written through one reused card: a card after one with a client and
  // chips (p3 after p1) must not keep them. Asked twice, so the kept text is compared too.
  forget_project_cards();
  for (const std::optional<std::string_view> org :
       {std::optional<std::string_view>(), std::optional<std::string_view>("o1"),
        std::optional<std::string_view>("o9")}) {
    SCOPED_TRACE(org.value_or("(all)"));
    const std::string expected = json::to_compact(*list_projects(org));
    // Forgets the cards again after list_projects has run, so the first text below is built afresh
    // and the later two can come from what was kept.
    forget_project_cards();
    EXPECT_EQ(list_projects_text(org), expected);
    EXPECT_EQ(list_projects_text(org), expected);
    EXPECT_EQ(list_projects_text(org), expected);
  }
}

}  // namespace
}  // namespace zorv::registry
