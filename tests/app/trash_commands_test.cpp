/*
 * Drives the delete, list, restore and purge commands through a command harness and checks both
 * the answers and what is left in the trash folder and the registry. A test first calls arrange to
 * choose the active organisation, then builds arguments with on() or listing() and sends them
 * through call(), which also checks that no account write stays open. Guard refusals come back as
 * objects whose message is compared, while malformed arguments come back as plain strings. Some
 * projects are trashed through the registry directly, which skips the command's guards.
 */
#include "app/trash_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/org_fixture.hpp"
#include "app/project_commands.hpp"
#include "app/registry_commands.hpp"
#include "registry/projects.hpp"
#include "registry/trash.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;

const std::string kNotTrashed = "request rejected (404): Trashed project not found";
// Expected when the caller's organisation matches the active one but the project belongs to
// another; kActiveChanged covers the earlier mismatch, between the caller's organisation and the
// active one.
const std::string kForeign =
    "request rejected (403): That project does not belong to the active workspace.";
const std::string kActiveChanged =
    "request rejected (403): " + std::string(kActiveWorkspaceChanged);

class TrashCommandsTest : public test::OrgFixture {
 protected:
  // harness_ is declared last in the class, yet it is ready here because members are constructed
  // before the constructor body runs.
  TrashCommandsTest() {
    register_registry_commands(harness_.dispatcher());
    register_project_commands(harness_.dispatcher());
    register_trash_commands(harness_.dispatcher());
  }

  Answer call(const std::string& name, Json args) {
    // Counted before the call and compared after it, so a command that returns, even with a
    // refusal, while still holding a write fails the test that made the call.
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_.call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }

  // A discarded expected_org leaves the key out altogether, which differs from sending null; the
  // tests use it for a caller that names no organisation.
  static Json on(const std::string& id, Json expected_org) {
    Json args{{"id", id}, {"expectedAccountGeneration", kGeneration}};
    if (!expected_org.is_discarded()) args["expectedOrgId"] = std::move(expected_org);
    return args;
  }

  static Json listing(Json expected_org) {
    Json args{{"expectedAccountGeneration", kGeneration}};
    if (!expected_org.is_discarded()) args["expectedOrgId"] = std::move(expected_org);
    return args;
  }

  // An empty org omits orgId. The check on the answer does not stop the test, and an answer object
  // without an id yields an empty string.
  std::string create(const std::string& title, const std::string& org) {
    Json args{{"title", title}};
    if (!org.empty()) args["orgId"] = org;
    const Answer a = call("create_project", args);
    EXPECT_TRUE(a.ok) << a.text;
    return a.value.value("id", std::string());
  }

  // Keeps the listing's order. Each entry must have project_id, since operator[] on a const Json
  // does not throw for a missing key.
  static std::vector<std::string> trash_ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e["project_id"]);
    return out;
  }

  fs::path trashed(const std::string& id) { return root() / "trash" / id; }

  test::CommandHarness harness_;
};

TEST_F(TrashCommandsTest, AProjectsTrashLife) {
  arrange("o1");
  const std::string id = create("Spring shoot", "o1");

  const Answer deleted = call("delete_project_cmd", on(id, "o1"));
  ASSERT_TRUE(deleted.ok) << deleted.text;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_TRUE(fs::exists(trashed(id) / "project.json"));

  const Answer listed = call("list_trash_cmd", listing("o1"));
  ASSERT_TRUE(listed.ok) << listed.text;
  // Asserted rather than expected, because the lines below index entry 0.
  ASSERT_EQ(trash_ids(listed.value), std::vector<std::string>{id});
  EXPECT_EQ(listed.value[0]["title"], "Spring shoot");
  for (const char* key : {"deleted_at", "expires_at", "days_left"})
    EXPECT_TRUE(listed.value[0].contains(key)) << key;

  const Answer restored = call("restore_project_cmd", on(id, "o1"));
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_TRUE(restored.value.is_null());
  EXPECT_EQ(registry::get_project(id).title, "Spring shoot");
  EXPECT_TRUE(call("list_trash_cmd", listing("o1")).value.empty());

  // The restore took the project out of the trash, so it has to be deleted again before purge has
  // something to remove.
  ASSERT_TRUE(call("delete_project_cmd", on(id, "o1")).ok);
  const Answer purged = call("purge_project_cmd", on(id, "o1"));
  ASSERT_TRUE(purged.ok) << purged.text;
  EXPECT_TRUE(purged.value.is_null());
  EXPECT_FALSE(fs::exists(trashed(id)));
  EXPECT_TRUE(call("list_trash_cmd", listing("o1")).value.empty());
  // A purged id gets the same 404 as one that was never trashed.
  EXPECT_EQ(call("restore_project_cmd", on(id, "o1")).value["message"], kNotTrashed);
}

TEST_F(TrashCommandsTest, GuardRefusalsTouchNothing) {
  arrange("o1");
  const std::string mine = create("Mine", "o1");
  const std::string theirs = create("Theirs", "o2");
  registry::delete_project(mine);
  // Deleting this one by command would be refused with kForeign, as the p2 row below shows, since
  // it belongs to o2 while o1 is active.
  registry::delete_project(theirs);
  const std::string damaged = create("Damaged", "o1");
  registry::delete_project(damaged);
  // Truncating leaves project.json present but unparseable, which must be reported differently
  // from a project that is not in the trash.
  std::ofstream(trashed(damaged) / "project.json", std::ios::trunc) << "{ not json";

  const Json none = Json::value_t::discarded;
  // Two rows show the split: mine with "o2" fails because o1 is active, while theirs with "o1"
  // passes that comparison and fails on the project's owner. Without an expected organisation,
  // delete answers with a different text from restore and list.
  const struct {
    const char* cmd;
    Json args;
    std::string message;
  } cases[] = {
      {"restore_project_cmd", on("p1", "o1"), kNotTrashed},  // live, not trashed
      {"purge_project_cmd", on("nope", "o1"), kNotTrashed},
      {"restore_project_cmd", on("../registry.json", "o1"),
       "io: Invalid name: \"../registry.json\""},
      {"purge_project_cmd", on(theirs, "o1"), kForeign},
      {"restore_project_cmd", on(mine, "o2"), kActiveChanged},
      {"restore_project_cmd", on(mine, none), kActiveChanged},
      {"purge_project_cmd", on(mine, "../o1"), "io: Invalid name: \"../o1\""},
      {"purge_project_cmd",
       {{"id", mine}, {"expectedAccountGeneration", kGeneration - 1}, {"expectedOrgId", "o1"}},
       account_boundary::kRefusal},
      {"delete_project_cmd", on("p1", none),
       "request rejected (403): " + std::string(kSessionWorkspaceChanged)},
      {"delete_project_cmd", on("p2", "o1"), kForeign},
      {"delete_project_cmd", on(mine, "o1"),
       "request rejected (404): Project " + mine + " not found"},
      {"list_trash_cmd", listing("o2"), kActiveChanged},
      {"list_trash_cmd", listing(none), kActiveChanged},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << c.args.dump();
    EXPECT_EQ(a.value["message"], c.message) << c.cmd << c.args.dump();
  }
  // Kept out of the table because only the error kind and part of the message are compared.
  const Answer unreadable = call("restore_project_cmd", on(damaged, "o1"));
  EXPECT_EQ(unreadable.value["kind"], "io") << unreadable.text;
  EXPECT_NE(unreadable.value["message"].get<std::string>().find("is present but could not be read"),
            std::string::npos)
      << unreadable.text;

  // The refused restores and purges must leave both projects in the trash, and the refused deletes
  // must leave p1 and p2 live.
  for (const std::string& id : {mine, theirs})
    EXPECT_TRUE(fs::exists(trashed(id) / "project.json"));
  EXPECT_NO_THROW(registry::get_project("p1"));
  EXPECT_NO_THROW(registry::get_project("p2"));
}

TEST_F(TrashCommandsTest, ListingFollowsTheExpectedOrganisation) {
  const Json none = Json::value_t::discarded;
  arrange(std::nullopt);  // no organisation at all: the new project belongs to none
  const std::string loose = create("Loose", "");
  ASSERT_TRUE(call("delete_project_cmd", on(loose, none)).ok);

  // Arranging again must keep the existing trash, since the last listing expects the project
  // deleted under the first arrangement.
  arrange("o1");
  const std::string mine = create("Mine", "o1");
  const std::string theirs = create("Theirs", "o2");
  ASSERT_TRUE(call("delete_project_cmd", on(mine, "o1")).ok);
  registry::delete_project(theirs);
  // Three projects are in the trash by now; the one without an organisation is left out as well as
  // the one from o2.
  EXPECT_EQ(trash_ids(call("list_trash_cmd", listing("o1")).value), std::vector<std::string>{mine});

  arrange(std::nullopt);
  // Omitting the organisation is accepted here because none is active; with o1 active the same
  // arguments are refused.
  const Answer unowned = call("list_trash_cmd", listing(none));
  ASSERT_TRUE(unowned.ok) << unowned.text;
  EXPECT_EQ(trash_ids(unowned.value), std::vector<std::string>{loose});
}

TEST_F(TrashCommandsTest, ArgumentErrorsAreShellStringsAndOpenNoWrite) {
  arrange("o1");
  // Each row spoils one argument: id missing, generation missing, id a number, generation a
  // string, generation negative, organisation a number. The third row's absent organisation is not
  // the error, as that key is optional.
  const struct {
    const char* cmd;
    Json args;
  } cases[] = {
      {"delete_project_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", "o1"}}},
      {"restore_project_cmd", {{"id", "p1"}, {"expectedOrgId", "o1"}}},
      {"purge_project_cmd", {{"id", 1}, {"expectedAccountGeneration", kGeneration}}},
      {"purge_project_cmd", {{"id", "p1"}, {"expectedAccountGeneration", "7"}}},
      {"list_trash_cmd", {{"expectedAccountGeneration", -7}}},
      {"list_trash_cmd", {{"expectedAccountGeneration", kGeneration}, {"expectedOrgId", 5}}},
  };
  for (const auto& c : cases) {
    const Answer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << c.args.dump();
    // A string, not an object with kind and message, is what tells an argument error from a guard
    // refusal.
    EXPECT_TRUE(a.value.is_string()) << c.cmd << " " << a.text;
  }
  EXPECT_NO_THROW(registry::get_project("p1"));
}

}  // namespace
}  // namespace zorv::app
