// Pulled registry rows merged into the batch's registry: field stamps decide, a workspace keeps
// its creation time, new rows go to the end, deletes remove every row of the id, and the row
// index stays right while the batch appends and removes rows.
#include "sync/registry_merge.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "pulled_fixture.hpp"

namespace zorv::sync {
namespace {

using test_pulled::pulled_change;
using test_pulled::pulled_client;
using test_pulled::Json;
using test_pulled::pulled_org;
using test_pulled::pulled_project;

// Both times share one format and offset and differ only in the month, so kMergeNew is the later
// stamp however the two are compared.
constexpr const char* kMergeOld = "2026-01-01T00:00:00+00:00";
constexpr const char* kMergeNew = "2026-02-01T00:00:00+00:00";

// Works on its own copy of the row, so a caller can stamp the same Json again. Each listed field
// gets the same time; a field left out carries no stamp at all.
Json merge_stamped(Json row, std::initializer_list<const char*> fields, const char* at = kMergeNew) {
  Json stamps = Json::object();
  for (const char* f : fields) stamps[f] = at;
  row["_stamps"] = stamps;
  return row;
}

TEST(RegistryMerge, UpsertsTakeNewerFieldsAndReportSupersededLocalEdits) {
  types::Registry r;
  r.clients = {pulled_client("c1", "w1", "Mine"), pulled_client("c2", "w1")};
  RegistryMergeState state;
  // Gives the local name an older stamp. The stamped value is JSON text, so the string carries its
  // own quotes, and the entity key is type and id joined by a colon.
  state.stamps.entities["client:c1"]["name"] = {kMergeOld, "\"Mine\"", true};

  Json theirs = json::to_value(pulled_client("c1", "w1", "Theirs"));
  // The pulled name is stamped a month after the local one, so it wins and the local edit is
  // reported as superseded. The blank last argument surfaces below as "A teammate".
  ASSERT_TRUE(apply_one(r, pulled_change(1, "client", "c1", "upsert",
                                  merge_stamped(theirs, {"name"}), "w1", "  "),
                        state));
  EXPECT_EQ(r.clients[0].name, "Theirs");
  ASSERT_EQ(state.superseded.size(), 1u);
  EXPECT_EQ(state.superseded[0],
            (SupersededField{"w1", "client", "c1", "A teammate", "name"}));
  EXPECT_TRUE(state.stamps_touched);

  // The same row again changes nothing: not applied, stamps still touched.
  RegistryMergeState again;
  // Only the stamps are carried over. The superseded list and the touched flag start fresh, so the
  // checks below speak for the second application alone.
  again.stamps = state.stamps;
  EXPECT_FALSE(apply_one(r, pulled_change(2, "client", "c1", "upsert", merge_stamped(theirs, {"name"})), again));
  EXPECT_TRUE(again.stamps_touched);
  EXPECT_TRUE(again.superseded.empty());

  // A new client goes to the end; a second upsert of it merges into that row.
  ASSERT_TRUE(apply_one(r, pulled_change(3, "client", "c9", "upsert",
                                  merge_stamped(json::to_value(pulled_client("c9", "w1", "New")), {"name"}, kMergeOld)),
                        state));
  // c1 and c2 hold positions 0 and 1, so c9 must land at 2. It arrives stamped kMergeOld, which
  // lets the kMergeNew upsert below win.
  ASSERT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.clients[2].id, "c9");
  ASSERT_TRUE(apply_one(r, pulled_change(4, "client", "c9", "upsert",
                                  merge_stamped(json::to_value(pulled_client("c9", "w1", "Newer")), {"name"})),
                        state));
  ASSERT_EQ(r.clients.size(), 3u);
  EXPECT_EQ(r.clients[2].name, "Newer");
}

TEST(RegistryMerge, WorkspaceKeepsItsCreationTimeWhenKnown) {
  types::Registry r;
  r.orgs = {pulled_org("w1", kMergeOld)};
  RegistryMergeState state;
  // The pulled creation time is both different and stamped newer, so by stamps alone it would
  // replace the local one.
  Json pulled = json::to_value(pulled_org("w1", kMergeNew));
  pulled["name"] = "Renamed";
  ASSERT_TRUE(apply_one(r, pulled_change(1, "workspace", "w1", "upsert",
                                  merge_stamped(pulled, {"name", "created_at"})),
                        state));
  EXPECT_EQ(r.orgs[0].created_at, kMergeOld);
  EXPECT_EQ(r.orgs[0].name, "Renamed");
  // The refused field must leave no stamp behind either, although the payload carried one for it.
  EXPECT_FALSE(state.stamps.entities["workspace:w1"].contains("created_at"));

  // w2 is not in the registry yet, so there is no creation time to keep and the pulled one is
  // taken.
  ASSERT_TRUE(apply_one(r, pulled_change(2, "workspace", "w2", "upsert",
                                  merge_stamped(json::to_value(pulled_org("w2", kMergeNew)), {"created_at"}),
                                  "w2"),
                        state));
  ASSERT_EQ(r.orgs.size(), 2u);
  EXPECT_EQ(r.orgs[1].created_at, kMergeNew);
}

TEST(RegistryMerge, RoutesAndRefusals) {
  struct Case {
    const char* name;
    RemoteChange change;
    bool applied;
    std::size_t projects_after;
  };
  const Json row = json::to_value(pulled_project("p1", "w1", "New title"));
  Json undecodable = row;
  // A number where the project's title is text: valid JSON that cannot be read back as a project.
  undecodable["title"] = 5;
  const std::vector<Case> cases = {
      {"delete of a project listed twice removes both", pulled_change(1, "project", "p1", "delete"),
       true, 1},
      {"delete of an unknown project", pulled_change(1, "project", "p7", "delete"), false, 3},
      {"workspace delete is never applied", pulled_change(1, "workspace", "w1", "delete"), false, 3},
      {"unknown op", pulled_change(1, "project", "p1", "upsert2", row), false, 3},
      {"unknown type", pulled_change(1, "board", "p1", "upsert", row), false, 3},
      {"upsert without payload", pulled_change(1, "project", "p1", "upsert"), false, 3},
      {"merged row that does not read back", pulled_change(1, "project", "p1", "upsert", undecodable),
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Registry r;
    // p1 stands on both sides of p2, so its delete must leave one row, and a refused change must
    // leave all three.
    r.projects = {pulled_project("p1", "w1"), pulled_project("p2", "w1"), pulled_project("p1", "w1")};
    RegistryMergeState state;
    EXPECT_EQ(apply_one(r, c.change, state), c.applied);
    EXPECT_EQ(r.projects.size(), c.projects_after);
    // A delete records no entity stamps, whether it was applied or refused.
    if (c.change.op == "delete") {
      EXPECT_TRUE(state.stamps.entities.empty());
    }
  }
}

TEST(RegistryMerge, IndexFollowsAppendsAndRemovals) {
  types::Registry r;
  r.projects = {pulled_project("a", "w1"), pulled_project("b", "w1"), pulled_project("c", "w1")};
  RegistryMergeState state;
  // seq also picks the stamp: odd numbers get kMergeOld, even ones kMergeNew. Of the upserts only
  // 6 is even, so D2 is newer than the D1 sent with 5.
  auto upsert = [&](const char* id, const char* title, std::int64_t seq) {
    return apply_one(r,
                     pulled_change(seq, "project", id, "upsert",
                            merge_stamped(json::to_value(pulled_project(id, "w1", title)), {"title"},
                                    seq % 2 ? kMergeOld : kMergeNew)),
                     state);
  };
  ASSERT_TRUE(upsert("b", "B1", 1));   // builds the index
  // Removing a shifts b from 1 to 0 and c from 2 to 1. An index still holding 2 for c would point
  // past the two rows left.
  ASSERT_TRUE(apply_one(r, pulled_change(2, "project", "a", "delete"), state));
  ASSERT_TRUE(upsert("c", "C1", 3));   // positions moved: c is now at 1
  ASSERT_TRUE(upsert("d", "D1", 5));   // appended
  ASSERT_TRUE(upsert("d", "D2", 6));   // merged into the appended row
  ASSERT_TRUE(upsert("a", "A1", 7));   // deleted earlier: appended again
  std::vector<std::string> seen;
  for (const auto& p : r.projects) seen.push_back(p.id + "=" + p.title);
  // The rows go from a,b,c to b,c, then gain d and a. Titles are compared along with ids, so a
  // merge into the wrong position shows even when the order is right.
  EXPECT_EQ(seen, (std::vector<std::string>{"b=B1", "c=C1", "d=D2", "a=A1"}));
}

}  // namespace
}  // namespace zorv::sync
