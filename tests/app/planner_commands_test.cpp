/*
 * Drives the planner's list, upsert and delete commands through the dispatcher with JSON
 * arguments, and compares their answers with what is stored afterwards. A fixture lays out two
 * organisations with projects, clients and posts. Most tests arrange these first and then send
 * tables of good and bad arguments. A refused command is followed by a fresh listing, which shows
 * that nothing was changed. Each call made through the fixture also checks that the command did
 * not leave an account write open.
 */
#include "app/planner_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "core/hash.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

// Expected both when the organisation in the request is not the active one and when no
// organisation is active.
const std::string kEntry =
    "request rejected (403): That planner entry does not belong to the active workspace.";
// Expected for a project of another organisation (p2) as well as for one that belongs to none
// (p3).
const std::string kForeignProject =
    "request rejected (403): That project does not belong to the active workspace.";

// Binary mode, so that two readings can be compared byte for byte without line-end translation.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the order of the listing. A post without an id shows up as "?" and fails the comparison
// instead of throwing.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const Json& p : list) out.push_back(p.value("id", std::string("?")));
  return out;
}

using Ids = std::vector<std::string>;

// The org fixture (o1, o2; p1 in o1, p2 in o2, p3 in none) plus p4 in o1 for client c1 (o1) and
// a client c2 of o2; posts "a" in p1, "d" in p4, "b" unassigned in o1 and "c" in p2 (filed for o2).
class PlannerCommandsTest : public test::OrgFixture {
 protected:
  // The harness dispatcher needs the commands registered before the first call, so this happens at
  // construction, ahead of any arranging.
  PlannerCommandsTest() { register_planner_commands(harness_.dispatcher()); }

  // Passing nullopt leaves no organisation active; the posts are still filed, since every upsert
  // names its organisation itself.
  void arrange_posts(const std::optional<std::string>& active = "o1") {
    arrange(active);
    types::Registry r = registry::load_registry_current();
    // Copied from the first project, so p4 inherits that project's organisation and differs only
    // in its id and client.
    types::Project p4 = r.projects[0];
    p4.id = "p4";
    p4.client_id = "c1";
    r.projects.push_back(p4);
    types::Client c1;
    c1.id = "c1";
    c1.name = "Client one";
    c1.org_id = "o1";
    c1.project_ids = {"p4"};
    // Starts as a copy of c1, so its project list has to be cleared or c2 would claim p4 as well.
    types::Client c2 = c1;
    c2.id = "c2";
    c2.org_id = "o2";
    c2.project_ids = {};
    r.clients = {c1, c2};
    registry::save_registry_unchecked(r);
    // All posts share one date, so the date cannot decide their order. The expected listing of o1
    // is then a, d, b: the post of p1, the post of p4, the unassigned one.
    for (const auto& [org, id, project] :
         {std::tuple{"o1", "a", "p1"}, std::tuple{"o1", "d", "p4"}, std::tuple{"o1", "b", ""},
          std::tuple{"o2", "c", "p2"}}) {
      Json post{{"id", id}, {"date", "2026-05-04"}, {"project_id", ""}, {"platform", "ig_post"},
                {"caption", std::string("post ") + id}};
      // Looks at the first character of the literal: an empty string means unassigned and keeps
      // the "" set above.
      if (*project) post["project_id"] = project;
      const Answer a = call("upsert_planned_cmd", {{"orgId", org}, {"post", post}});
      ASSERT_TRUE(a.ok) << a.text;
    }
  }

  // Compares the number of open account writes before and after the command. It must match on
  // refusals too, since a write left open by an early return would outlive the command.
  Answer call(const std::string& name, Json args) {
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  // A discarded JSON value means that expectedOrgId is left out altogether, while nullptr sends an
  // explicit null. The tests need both, as the arguments differ although the refusal is the same.
  static Json del(const std::string& org, const std::string& id, Json expected_org) {
    Json args{{"orgId", org}, {"id", id}, {"expectedAccountGeneration", kGeneration}};
    if (!expected_org.is_discarded()) args["expectedOrgId"] = std::move(expected_org);
    return args;
  }

  // Builds the arguments of the fingerprint delete, which also carries a project id and the
  // fingerprint the caller last saw. expected_org follows the same convention as in del().
  static Json guarded(const std::string& org, const std::string& project, const std::string& id,
                      const std::string& fingerprint, Json expected_org) {
    Json args{{"orgId", org},
              {"projectId", project},
              {"id", id},
              {"expectedFingerprint", fingerprint},
              {"expectedAccountGeneration", kGeneration}};
    if (!expected_org.is_discarded()) args["expectedOrgId"] = std::move(expected_org);
    return args;
  }

  // Lists with no project or client, so the answer covers the whole organisation.
  Ids org_posts(const std::string& org = "o1") {
    const Answer a = call("list_planned_cmd", {{"orgId", org}});
    EXPECT_TRUE(a.ok) << a.text;
    return ids(a.value);
  }

  test::CommandHarness harness_;
};

TEST_F(PlannerCommandsTest, ScopeRuleProjectBeatsClientBeatsOrganisation) {
  arrange_posts();
  const Json none = Json::value_t::discarded;
  // Each row gives the organisation, project and client as sent, and the ids expected back. Blank
  // project and client ids count as absent after trimming: "   " with c1 falls through to the
  // client and finds d through p4. With p1 and c1 together the project wins and gives a. An
  // unknown organisation or project is an empty list, not an error.
  const struct {
    Json org, project, client;
    Ids expected;
  } cases[] = {
      {"o1", none, none, {"a", "d", "b"}},
      {"o1", nullptr, nullptr, {"a", "d", "b"}},
      {"o1", "", "  ", {"a", "d", "b"}},
      {"o1", "p1", none, {"a"}},
      {"o1", " p1\t", none, {"a"}},           // trimmed for the listing
      {"o1", "\u00a0p1\u2003", none, {"a"}},  // Unicode white space too
      {"o1", "   ", "c1", {"d"}},
      {"o1", none, " c1 ", {"d"}},
      {"o1", "p1", "c1", {"a"}},
      {"o1", "p2", none, {"c"}},  // the listing does not compare the project with orgId
      {"o2", none, none, {"c"}},
      {" o1", none, none, {}},  // the organisation id is taken exactly as sent
      {"o1", "nobody", "c2", {}},
  };
  for (const auto& c : cases) {
    Json args{{"orgId", c.org}};
    // A discarded value leaves the key out, so that missing, null and blank are tested as three
    // separate inputs.
    if (!c.project.is_discarded()) args["projectId"] = c.project;
    if (!c.client.is_discarded()) args["clientId"] = c.client;
    const Answer a = call("list_planned_cmd", args);
    ASSERT_TRUE(a.ok) << args.dump() << " " << a.text;
    EXPECT_EQ(ids(a.value), c.expected) << args.dump();
  }
}

TEST_F(PlannerCommandsTest, UpsertStoresThenAnswersItsOwnScope) {
  arrange_posts();
  // A new post of p1 saved while the scope names p4: the answer is p4's list.
  const Answer saved =
      call("upsert_planned_cmd",
           {{"orgId", "o1"},
            {"post", {{"id", ""}, {"date", "2026-05-04"}, {"project_id", "p1"}, {"platform", "ig_post"},
                      {"caption", "new"}, {"time", "25:00"}}},
            {"projectId", "p4"}});
  ASSERT_TRUE(saved.ok) << saved.text;
  // The new post went to p1 but the scope is p4, so the answer holds only d. The save itself is
  // confirmed by the separate listing of p1.
  EXPECT_EQ(ids(saved.value), Ids{"d"});
  const Answer p1 = call("list_planned_cmd", {{"orgId", "o1"}, {"projectId", "p1"}});
  ASSERT_EQ(p1.value.size(), 2u);
  EXPECT_EQ(p1.value[1]["caption"], "new");
  // "25:00" is no time of day. The post is kept and its time becomes null; the upsert is not
  // refused.
  EXPECT_TRUE(p1.value[1]["time"].is_null());
  const std::string fresh = p1.value[1]["id"];
  // The post was sent with an empty id, so the store made up one of eight characters.
  EXPECT_EQ(fresh.size(), 8u);

  // Replacing keeps one copy; the answer with no scope ids is the organisation's list.
  const Answer replaced =
      call("upsert_planned_cmd", {{"orgId", "o1"}, {"post", {{"id", "a"}, {"date", "2026-05-04"}, {"project_id", ""}, {"platform", "ig_post"},
                                          {"caption", "moved"}}}});
  ASSERT_TRUE(replaced.ok) << replaced.text;
  // Post a was sent without a project, so it leaves p1 and now follows b, the other unassigned
  // post. That makes the new post the first in the list.
  EXPECT_EQ(ids(replaced.value), (Ids{fresh, "d", "b", "a"}));
}

// Covers three kinds of refusal: arguments of the wrong shape, organisation ids that are no plain
// name, and an open account transition. None may touch the planner or the registry.
TEST_F(PlannerCommandsTest, UpsertRefusesBadPostsBadOrganisationsAndAccountTransitions) {
  arrange_posts();
  // Organisation ids with path parts point towards the registry file, so its bytes are kept for
  // comparison at the end.
  const std::string registry_before = read_text(registry::registry_path());
  const struct {
    Json args;
    std::string message;  // compared with the answer's message or plain string
  } cases[] = {
      {{{"orgId", "o1"}, {"post", "text"}},
       "invalid args `post` for command `upsert_planned_cmd`: invalid type: string \"text\", "
       "expected struct PlannedPost"},
      {{{"orgId", "o1"}, {"post", {{"id", 7}}}},
       "invalid args `post` for command `upsert_planned_cmd`: invalid type: integer `7`, expected "
       "a string"},
      {{{"orgId", "o1"}, {"post", nullptr}}, ""},
      {{{"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}}}}, ""},
      {{{"orgId", 1}, {"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}}}}, ""},
      {{{"orgId", "o1"}, {"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}}}, {"projectId", 3}}, ""},
      {{{"orgId", "../registry"}, {"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}}}}, "io: Invalid name: \"../registry\""},
      {{{"orgId", "o1/../../registry"}, {"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}}}}, ""},
  };
  for (const auto& c : cases) {
    const Answer a = call("upsert_planned_cmd", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    // Sorts the answers by shape. Argument errors are plain strings; errors from the command are
    // objects with a kind and a message. An empty expected message checks the shape alone, and for
    // an object the kind must be "io", as with "o1/../../registry".
    if (c.message.rfind("invalid args", 0) == 0 || (c.message.empty() && !a.value.is_object())) {
      ASSERT_TRUE(a.value.is_string()) << a.text;
      if (!c.message.empty()) {
        EXPECT_EQ(a.value, c.message);
      }
    } else if (!c.message.empty()) {
      EXPECT_EQ(a.value["message"], c.message) << a.text;
    } else {
      EXPECT_EQ(a.value["kind"], "io") << a.text;
    }
  }
  {
    // Lives until the end of the block, so the upsert meets an open transition. It must be over
    // before the listings below.
    const auto transition = account_boundary::begin_transition();
    const Answer a =
        call("upsert_planned_cmd", {{"orgId", "o1"}, {"post", {{"id", "x"}, {"date", "d"}, {"project_id", ""}, {"platform", "p"}, {"caption", "late"}}}});
    EXPECT_EQ(a.value["kind"], "config");
    EXPECT_EQ(a.value["message"], account_boundary::kRefusal);
  }
  EXPECT_EQ(org_posts(), (Ids{"a", "d", "b"}));
  EXPECT_EQ(read_text(registry::registry_path()), registry_before);
  EXPECT_FALSE(fs::exists(root() / "registry.json.json"));
}

TEST_F(PlannerCommandsTest, DeleteChecksEveryOwnershipBeforeItDeletes) {
  arrange_posts();
  const Json none = Json::value_t::discarded;
  // Takes the arguments by value, so each row changes its own copy and calls can be nested to add
  // two keys.
  auto with = [](Json args, const char* key, Json v) {
    args[key] = std::move(v);
    return args;
  };
  // Each row breaks one condition and leaves the others valid, so the message tells which check
  // answered. For o2 the expected organisation is still the active o1: the workspace guard passes
  // and the planner entry check refuses.
  const struct {
    Json args;
    std::string message;
  } cases[] = {
      {del("o1", "a", none), "request rejected (403): " + std::string(kActiveWorkspaceChanged)},
      {del("o1", "a", nullptr), "request rejected (403): " + std::string(kActiveWorkspaceChanged)},
      {del("o1", "a", "o2"), "request rejected (403): " + std::string(kActiveWorkspaceChanged)},
      {del("o1", "a", "a/b"), "io: Invalid name: \"a/b\""},
      {del("o2", "c", "o1"), kEntry},
      {with(del("o1", "a", "o1"), "projectId", "p2"), kForeignProject},
      {with(del("o1", "a", "o1"), "projectId", "p3"), kForeignProject},
      // The ownership check looks the id up as sent, padding and all.
      {with(del("o1", "a", "o1"), "projectId", " p1 "),
       "request rejected (404): Project  p1  not found"},
      {with(del("o1", "a", "o1"), "clientId", "c2"),
       "request rejected (403): That client does not belong to the captured workspace."},
      {with(del("o1", "a", "o1"), "clientId", "nope"),
       "request rejected (404): Client nope not found"},
      {with(with(del("o1", "a", "o1"), "projectId", "p1"), "clientId", "c2"),
       "request rejected (403): That client does not belong to the captured workspace."},
      {with(del("o1", "a", "o1"), "expectedAccountGeneration", kGeneration - 1),
       account_boundary::kRefusal},
  };
  for (const auto& c : cases) {
    const Answer a = call("delete_planned_cmd", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_EQ(a.value["message"], c.message) << c.args.dump();
  }
  // Both organisations are listed, because one refused request named a post of o2.
  EXPECT_EQ(org_posts(), (Ids{"a", "d", "b"}));
  EXPECT_EQ(org_posts("o2"), Ids{"c"});

  // Both ids checked, the project's scope answered; an unknown id is no error.
  const Answer ok = call("delete_planned_cmd",
                         with(with(del("o1", "d", "o1"), "projectId", "p4"), "clientId", "c1"));
  ASSERT_TRUE(ok.ok) << ok.text;
  // Post d was the only one in p4, so the list of that project is now empty.
  EXPECT_EQ(ok.value, Json::array());
  // Repeats the delete of d with no project or client, so the answer widens to the whole
  // organisation.
  const Answer again = call("delete_planned_cmd", del("o1", "d", "o1"));
  ASSERT_TRUE(again.ok) << again.text;
  EXPECT_EQ(ids(again.value), (Ids{"a", "b"}));
}

TEST_F(PlannerCommandsTest, DeleteWithoutAnActiveOrganisation) {
  arrange_posts(std::nullopt);
  // The guard passes (neither side has an organisation); the planner entry check does not.
  const Answer a = call("delete_planned_cmd", del("o1", "a", Json::value_t::discarded));
  EXPECT_EQ(a.value["message"], kEntry) << a.text;
  EXPECT_EQ(org_posts(), (Ids{"a", "d", "b"}));
}

TEST_F(PlannerCommandsTest, FingerprintDeleteTakesOnlyTheUnchangedPost) {
  arrange_posts();
  const Answer listed = call("list_planned_cmd", {{"orgId", "o1"}, {"projectId", "p1"}});
  // Keys sorted, compact, hashed and cut to 32 hexadecimal digits.
  const std::string seen = hash::sha256_hex(listed.value[0].dump()).substr(0, 32);
  // Ties the planner's own function to this recipe. A change in either would make every
  // fingerprint a caller already holds fail to match.
  ASSERT_EQ(seen, planner::fingerprint(planner::PlannedPost(listed.value[0])));

  // All rows carry the right fingerprint, so a refusal here comes from an ownership or workspace
  // check and not from a changed post.
  const struct {
    Json args;
    std::string message;
  } refusals[] = {
      {guarded("o1", "p2", "a", seen, "o1"), kForeignProject},
      {guarded("o1", "nope", "a", seen, "o1"), "request rejected (404): Project nope not found"},
      {guarded("o1", "p1", "a", seen, Json::value_t::discarded),
       "request rejected (403): " + std::string(kSessionWorkspaceChanged)},
      {guarded("o2", "p1", "a", seen, "o1"), kEntry},
  };
  for (const auto& c : refusals) {
    const Answer a = call("delete_planned_if_fingerprint_cmd", c.args);
    EXPECT_EQ(a.value["message"], c.message) << c.args.dump();
  }

  // Edited since it was seen: kept.
  Json edited = listed.value[0];
  // A different caption gives a different fingerprint, so the one in seen is now out of date. A
  // mismatch and an unknown id both answer false without an error, and the post stays.
  edited["caption"] = "edited";
  ASSERT_TRUE(call("upsert_planned_cmd", {{"orgId", "o1"}, {"post", edited}}).ok);
  EXPECT_EQ(call("delete_planned_if_fingerprint_cmd", guarded("o1", "p1", "a", seen, "o1")).value,
            false);
  EXPECT_EQ(call("delete_planned_if_fingerprint_cmd", guarded("o1", "p1", "zz", seen, "o1")).value,
            false);
  EXPECT_EQ(org_posts(), (Ids{"a", "d", "b"}));

  // The project id only feeds the guard: a post of another project of o1 goes too.
  const std::string current = planner::fingerprint(planner::PlannedPost(edited));
  EXPECT_EQ(
      call("delete_planned_if_fingerprint_cmd", guarded("o1", "p1", "a", current, "o1")).value,
      true);
  const Answer b = call("list_planned_cmd", {{"orgId", "o1"}});
  // With a gone the organisation lists d and then b, so index 1 is b. It has no project, yet the
  // request names p1.
  const std::string b_seen = planner::fingerprint(planner::PlannedPost(b.value[1]));
  EXPECT_EQ(call("delete_planned_if_fingerprint_cmd", guarded("o1", "p1", "b", b_seen, "o1")).value,
            true);
  EXPECT_EQ(org_posts(), Ids{"d"});
}

TEST_F(PlannerCommandsTest, ArgumentErrorsAreShellStringsAndOpenNoWrite) {
  arrange_posts();
  // Each row has one fault: a required key is missing, or a value has the wrong type. The
  // generation must be a number that is not negative, so -1 and the string "7" are both refused.
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"list_planned_cmd", Json::object()},
      {"list_planned_cmd", {{"orgId", "o1"}, {"clientId", 5}}},
      {"delete_planned_cmd", {{"orgId", "o1"}, {"expectedAccountGeneration", kGeneration}}},
      {"delete_planned_cmd", {{"orgId", "o1"}, {"id", "a"}, {"expectedOrgId", "o1"}}},
      {"delete_planned_cmd", {{"orgId", "o1"}, {"id", "a"}, {"expectedAccountGeneration", -1}}},
      {"delete_planned_cmd",
       {{"orgId", "o1"}, {"id", "a"}, {"expectedAccountGeneration", "7"}, {"expectedOrgId", "o1"}}},
      {"delete_planned_if_fingerprint_cmd",
       {{"orgId", "o1"},
        {"id", "a"},
        {"expectedFingerprint", "f"},
        {"expectedAccountGeneration", kGeneration},
        {"expectedOrgId", "o1"}}},
      {"delete_planned_if_fingerprint_cmd",
       {{"orgId", "o1"},
        {"projectId", "p1"},
        {"id", "a"},
        {"expectedFingerprint", 1},
        {"expectedAccountGeneration", kGeneration},
        {"expectedOrgId", "o1"}}},
  };
  for (const auto& c : cases) {
    // Going through the fixture's call() is what checks the second half of the test name, as it
    // compares the open writes around each refusal.
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << c.args.dump();
    EXPECT_TRUE(a.value.is_string()) << c.cmd << " " << a.text;
  }
  EXPECT_EQ(org_posts(), (Ids{"a", "d", "b"}));
}

}  // namespace
}  // namespace zorv::app
