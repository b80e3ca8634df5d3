/*
 * Checks how project, client and talent records turn into cards and detail pages, comparing struct
 * fields and, where key order or nulls matter, the exact compact JSON. A test fills a Registry by
 * hand, then gives the builder a FakeLookups for data kept outside the registry and, where project
 * cards are built, a folder function from dirs_under. Several linked ids name projects or talents
 * the registry lacks, which separates counts of links from counts of records that exist. Tests
 * share no state, so the preview requests a fake records belong to one test alone.
 */
#include "types/cards.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;

// The title is built from p.id and not from the parameter, which has already been moved from by
// then: "p1" gives "T p1". The fixed times appear word for word in the expected JSON, and
// updated_at is the one the last-activity tests vary.
Project project(std::string id, std::string updated_at = "2026-01-01T00:00:00+00:00") {
  Project p;
  p.id = std::move(id);
  p.title = "T " + p.id;
  p.status = "Active";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.updated_at = std::move(updated_at);
  return p;
}

// project_ids is stored as given, without adding any project to a registry, so a test can link ids
// such as "gone" that match nothing.
Client client(std::string id, std::vector<std::string> project_ids = {}) {
  Client c;
  c.id = std::move(id);
  c.name = "Client " + c.id;
  c.monogram = "C";
  c.color = "#6366f1";
  c.project_ids = std::move(project_ids);
  c.created_at = "2026-01-01T00:00:00+00:00";
  return c;
}

Talent talent(std::string id, std::vector<std::string> project_ids = {}) {
  Talent t;
  t.id = std::move(id);
  t.name = "Talent " + t.id;
  t.monogram = "T";
  t.color = "#123456";
  t.project_ids = std::move(project_ids);
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

// The lambda keeps its own copy of root, so it stays valid after this call returns. An empty id or
// one with a slash yields no folder; "p1" under "/data" yields /data/p1, to which the card builder
// adds images and the cover name.
ProjectDirFn dirs_under(std::string root) {
  return [root](std::string_view id) -> std::optional<std::filesystem::path> {
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    return std::filesystem::path(root) / id;
  };
}

// A stand-in for clients and talent: fixed answers per id; ids it does not know read as missing.
class FakeLookups : public EntityLookups {
 public:
  std::map<std::string, ClientProfile> profiles;
  std::map<std::string, std::size_t> memory;
  std::map<std::string, std::size_t> chats;
  std::map<std::string, std::string> pictures;
  // previews() hands back this list whatever ids it is asked for, so the ids themselves are
  // checked through preview_calls, which gains one entry per request.
  std::vector<std::string> preview_paths;
  std::vector<std::vector<std::string>> preview_calls;

  std::optional<ClientProfile> profile(std::string_view id) override { return find(profiles, id); }
  std::optional<std::size_t> memory_count(std::string_view id) override { return find(memory, id); }
  std::optional<std::size_t> chat_message_count(std::string_view id) override { return find(chats, id); }
  std::optional<std::string> picture_path(std::string_view id) override { return find(pictures, id); }
  std::vector<std::string> previews(const std::vector<std::string>& ids, const Registry&) override {
    preview_calls.push_back(ids);
    return preview_paths;
  }

 private:
  // Builds a std::string for the lookup because these maps use the default comparison, which takes
  // their own key type only. A hit is returned as a copy, and a stored zero stays distinct from a
  // missing entry, which is nullopt.
  template <class M> static std::optional<typename M::mapped_type> find(const M& m, std::string_view id) {
    auto it = m.find(std::string(id));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

ClientProfile profile_with(std::size_t n) {
  ClientProfile p;
  for (std::size_t i = 0; i < n; ++i) {
    p.facts.push_back(ProfileFact::create("k" + std::to_string(i), Json(1), "auto", false, "t"));
  }
  return p;
}

// ---- project cards ----

TEST(ProjectCardBuild, ClientKeysChipsAndCover) {
  Registry reg;
  reg.clients.push_back(client("c1"));
  reg.talents.push_back(talent("t1"));
  reg.talents.push_back(talent("t2"));
  Project p = project("p1");
  p.client_id = "c1";
  // The registry holds t1 before t2, while the project names t2, an unknown id, then t1. The card
  // must follow the project's order and drop the unknown id, leaving t2, t1.
  p.talent_ids = {"t2", "gone", "t1"};
  p.cover = "cover.png";
  const ProjectCard card = build_project_card(p, reg, dirs_under("/data"));
  EXPECT_EQ(card.client_name, "Client c1");
  ASSERT_EQ(card.talents.size(), 2u);
  EXPECT_EQ(card.talents[0].id, "t2");
  EXPECT_EQ(card.talents[1].id, "t1");
  EXPECT_EQ(card.cover_path, "/data/p1/images/cover.png");
  EXPECT_EQ(zorv::json::to_compact(card),
            R"({"id":"p1","title":"T p1","client_id":"c1","client_name":"Client c1","client_monogram":"C",)"
            R"("client_color":"#6366f1","talents":[{"id":"t2","name":"Talent t2","monogram":"T","color":"#123456"},)"
            R"({"id":"t1","name":"Talent t1","monogram":"T","color":"#123456"}],"cover":"cover.png",)"
            R"("cover_path":"/data/p1/images/cover.png","status":"Active","created_at":"2026-01-01T00:00:00+00:00",)"
            R"("updated_at":"2026-01-01T00:00:00+00:00","needs_default_rename":false})");
}

TEST(ProjectCardBuild, MissingClientAndNoCover) {
  Project p = project("p1");
  // The id matches no registry client, so it stays in client_id while the name, monogram and
  // colour are written as null.
  p.client_id = "nobody";
  const ProjectCard card = build_project_card(p, Registry{}, dirs_under("/data"));
  EXPECT_EQ(zorv::json::to_compact(card),
            R"({"id":"p1","title":"T p1","client_id":"nobody","client_name":null,"client_monogram":null,)"
            R"("client_color":null,"talents":[],"cover":null,"cover_path":null,"status":"Active",)"
            R"("created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-01T00:00:00+00:00",)"
            R"("needs_default_rename":false})");
}

TEST(ProjectCardBuild, LinearKeysComeFirstOnlyWhenPresent) {
  Project p = project("p1");
  // Only these two are set. Unlike client_name, the unset linear_issue_identifier must be left out
  // of the text altogether and not written as null.
  p.linear_issue_id = "L1";
  p.linear_issue_url = "u";
  const std::string text = zorv::json::to_compact(build_project_card(p, Registry{}, dirs_under("/d")));
  EXPECT_TRUE(text.starts_with(R"({"linear_issue_id":"L1","linear_issue_url":"u","id":"p1",)")) << text;
  EXPECT_EQ(text.find("linear_issue_identifier"), std::string::npos);
}

TEST(ProjectCardBuild, CoverThatIsNotAPlainNameGivesNoPath) {
  // Separators of both kinds, the dot names, an empty name and an embedded NUL. The last needs the
  // explicit length 6, since a std::string made from the bare literal would end at the NUL after
  // "x".
  const std::string bad[] = {"../x.png", "/etc/passwd", "a/b.png", "a\\b.png", "..", ".", "",
                             std::string("x\0.png", 6)};
  for (const std::string& cover : bad) {
    SCOPED_TRACE(cover);
    Project p = project("p1");
    p.cover = cover;
    const ProjectCard card = build_project_card(p, Registry{}, dirs_under("/data"));
    EXPECT_EQ(card.cover, cover);
    EXPECT_FALSE(card.cover_path);
  }
  // A folder that cannot be formed, or no folder function at all.
  Project p = project("a/b");
  // The cover name is acceptable here; the slash in the project id makes dirs_under return
  // nothing, and that alone removes the path.
  p.cover = "c.png";
  EXPECT_FALSE(build_project_card(p, Registry{}, dirs_under("/data")).cover_path);
  EXPECT_FALSE(build_project_card(project("p"), Registry{}, ProjectDirFn{}).cover_path);
  // Dots inside a name are fine.
  p = project("p1");
  p.cover = "..hidden..png";
  EXPECT_EQ(build_project_card(p, Registry{}, dirs_under("/data")).cover_path, "/data/p1/images/..hidden..png");
}

TEST(ProjectCardBuild, InvalidUtf8InPathIsReplaced) {
  Project p = project("p1");
  // The byte FF never occurs in valid UTF-8. It becomes the three bytes EF BF BD, the encoding of
  // the replacement character U+FFFD.
  p.cover = "a\xFF.png";
  EXPECT_EQ(build_project_card(p, Registry{}, dirs_under("/d")).cover_path, "/d/p1/images/a\xEF\xBF\xBD.png");
}

// ---- last activity ----

TEST(EntityLastActive, GreatestValidTimeOfExistingProjects) {
  Registry reg;
  reg.projects.push_back(project("a", "2026-03-01T00:00:00+00:00"));
  reg.projects.push_back(project("b", "2026-05-01T00:00:00.5+00:00"));
  reg.projects.push_back(project("c", "9999-garbage"));  // greatest text, but not a time
  reg.projects.push_back(project("d", ""));
  reg.projects.push_back(project("e", "3000-01-01T00:00:00+00:00"));  // beyond SystemTime, still a time
  // Of the five ids only a and b give a usable time, and b is later. The result is b's stored text
  // unchanged, fraction included.
  EXPECT_EQ(entity_last_active({"a", "b", "c", "d", "gone"}, reg), "2026-05-01T00:00:00.5+00:00");
  EXPECT_EQ(entity_last_active({"a", "e"}, reg), "3000-01-01T00:00:00+00:00");
  EXPECT_FALSE(entity_last_active({"c", "d", "gone"}, reg));
  EXPECT_FALSE(entity_last_active({}, reg));
}

// ---- client cards and details ----

TEST(ClientCardBuild, EmptyClientHasZerosAndNulls) {
  FakeLookups look;
  // The fake knows nothing of c1, so its profile and memory lookups return nullopt; the card turns
  // these into 0, while last_active remains null.
  const ClientCard card = build_client_card(client("c1"), Registry{}, look);
  EXPECT_EQ(zorv::json::to_compact(card),
            R"({"id":"c1","name":"Client c1","monogram":"C","color":"#6366f1","project_count":0,)"
            R"("chat_count":0,"fact_count":0,"memory_count":0,"previews":[],"last_active":null})");
  EXPECT_EQ(zorv::json::to_compact(ClientStats{}),
            R"({"projects":0,"chats":0,"facts":0,"memory_items":0})");
}

TEST(ClientCardBuild, CountsEveryLinkedIdAndWhatLoads) {
  Registry reg;
  reg.projects.push_back(project("p1", "2026-02-01T00:00:00+00:00"));
  FakeLookups look;
  look.profiles["c1"] = profile_with(3);
  look.memory["c1"] = 4;
  look.chats["p1"] = 5;  // "gone" has no history that loads
  look.preview_paths = {"/x/1.png"};
  const ClientCard card = build_client_card(client("c1", {"p1", "gone"}), reg, look);
  // Counts both linked ids although only p1 exists, whereas the chat total adds what could be
  // read: 5 for p1 and nothing for gone.
  EXPECT_EQ(card.project_count, 2u);
  EXPECT_EQ(card.chat_count, 5u);
  EXPECT_EQ(card.fact_count, 3u);
  EXPECT_EQ(card.memory_count, 4u);
  EXPECT_EQ(card.previews, std::vector<std::string>{"/x/1.png"});
  EXPECT_EQ(card.last_active, "2026-02-01T00:00:00+00:00");
  ASSERT_EQ(look.preview_calls.size(), 1u);
  EXPECT_EQ(look.preview_calls[0], (std::vector<std::string>{"p1", "gone"}));
}

TEST(ClientDetailBuild, LinkedProjectsShowThisClient) {
  Registry reg;
  Project p2 = project("p2");
  // This client is in the registry too, so a card that followed the project's own client_id would
  // find a name and show the wrong one. The detail must put c1 on each linked project instead.
  p2.client_id = "someone-else";
  reg.clients.push_back(client("someone-else"));
  reg.projects.push_back(project("p1"));
  reg.projects.push_back(p2);
  Client c = client("c1", {"p2", "gone", "p1"});
  c.picture = "/stored/picture.png";
  FakeLookups look;
  // gone has messages but no project in the registry. The stats must count existing projects only:
  // 2 + 3 = 5, not 105.
  look.chats = {{"p1", 2}, {"p2", 3}, {"gone", 100}};
  look.memory["c1"] = 1;
  look.pictures["c1"] = "/data/clients/c1/picture.webp";
  // No profile: it reads as no facts.
  const ClientDetail d = build_client_detail(c, reg, look, dirs_under("/data"));
  EXPECT_EQ(d.client.picture, "/data/clients/c1/picture.webp");
  ASSERT_EQ(d.linked_projects.size(), 2u);
  EXPECT_EQ(d.linked_projects[0].id, "p2");
  EXPECT_EQ(d.linked_projects[1].id, "p1");
  for (const ProjectCard& card : d.linked_projects) {
    EXPECT_EQ(card.client_id, "c1");
    EXPECT_EQ(card.client_name, "Client c1");
  }
  EXPECT_EQ(d.stats, (ClientStats{2, 5, 0, 1}));
  const std::string text = zorv::json::to_compact(d);
  EXPECT_TRUE(text.starts_with(R"({"client":{"id":"c1",)")) << text;
  EXPECT_NE(text.find(R"(},"profile":{"facts":[]},"linked_projects":[{"id":"p2",)"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("stats":{"projects":2,"chats":5,"facts":0,"memory_items":1}})")) << text;

  // Without a picture in the folder the stored value does not show through.
  look.pictures.clear();
  EXPECT_FALSE(build_client_detail(c, reg, look, dirs_under("/data")).client.picture);
}

// ---- talent cards and details ----

TEST(TalentCardBuild, KeyOrderAndStoredListsUnchanged) {
  Talent t = talent("t1", {"gone"});
  t.talent_types = {"model", "actor"};
  // The window runs backwards and the hold below is blank throughout; the card passes both on as
  // stored, without checking or dropping them.
  t.availability = {AvailabilityWindow{"2026-02-03", "2026-02-01", "weird"}};
  t.holds = {TalentHold{"", "", "", ""}};
  t.picture = "/stored.png";
  FakeLookups look;
  look.profiles["t1"] = profile_with(1);
  const TalentCard card = build_talent_card(t, Registry{}, look);
  EXPECT_EQ(zorv::json::to_compact(card),
            R"({"id":"t1","name":"Talent t1","monogram":"T","color":"#123456","talent_types":["model","actor"],)"
            R"("project_count":1,"fact_count":1,"memory_count":0,"picture":null,)"
            R"("availability":[{"from":"2026-02-03","to":"2026-02-01","kind":"weird"}],)"
            R"("holds":[{"project_id":"","from":"","to":"","state":""}],"last_active":null,"previews":[]})");
}

TEST(TalentDetailBuild, ProjectsHoldingTheTalentInRegistryOrder) {
  Registry reg;
  reg.clients.push_back(client("c9"));
  reg.talents.push_back(talent("t1"));
  Project a = project("a");
  a.talent_ids = {"t1"};
  a.client_id = "c9";
  Project b = project("b");
  Project c = project("c");
  c.talent_ids = {"x", "t1"};
  // The links come from each project's talent_ids, since the talent passed in below has no
  // project_ids. Registry order c, b, a, with b not naming t1, gives c then a, and b's 10 messages
  // stay out of the total: 2 + 1 = 3.
  reg.projects = {c, b, a};
  FakeLookups look;
  look.profiles["t1"] = profile_with(2);
  look.chats = {{"a", 1}, {"b", 10}, {"c", 2}};
  const TalentDetail d = build_talent_detail(talent("t1"), reg, look, dirs_under("/data"));
  ASSERT_EQ(d.linked_projects.size(), 2u);
  EXPECT_EQ(d.linked_projects[0].id, "c");
  EXPECT_EQ(d.linked_projects[1].id, "a");
  EXPECT_EQ(d.linked_projects[1].client_name, "Client c9");  // from the registry client
  EXPECT_EQ(d.stats, (ClientStats{2, 3, 2, 0}));
  EXPECT_EQ(d.profile.facts.size(), 2u);
  EXPECT_TRUE(zorv::json::to_compact(d).starts_with(R"({"talent":{"id":"t1",)"));
}

}  // namespace
}  // namespace zorv::types
