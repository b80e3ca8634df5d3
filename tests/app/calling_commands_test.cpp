// What a new user meets first: `zorv invoke --help` and `--list`, the near names offered for a
// wrong command, records refused for an organisation or a job scope that names nothing, and the
// debug line of a refused command.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client_commands.hpp"
#include "app/command_table.hpp"
#include "app/cron_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/executable_fixture.hpp"
#include "app/invoke.hpp"
#include "app/project_commands.hpp"
#include "app/registry_commands.hpp"
#include "registry/project_store.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The words are those after `invoke`. Help and list each hold only as the single word: `--list
// list_orgs` and `--events --help` give no parsed value at all. Position decides too, since after
// a command name `--help` is taken as that command's argument text, so the parse succeeds with
// both flags false.
TEST(InvokeWords, HelpAndListStandAloneAndOtherWordsStillCall) {
  struct Case {
    std::vector<std::string> words;
    bool ok;
    bool help;
    bool list;
  };
  const std::vector<Case> cases = {
      {{"--help"}, true, true, false},
      {{"-h"}, true, true, false},
      {{"--list"}, true, false, true},
      {{"--list", "list_orgs"}, false, false, false},
      {{"--events", "--help"}, false, false, false},
      {{"list_orgs", "--help"}, true, false, false},  // a JSON text that happens to read so
      {{"--bogus", "list_orgs"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front());
    const auto parsed = parse_invoke_args(c.words);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused parse has no value to read, so the flags are compared only for the accepted cases;
    // the line above has already checked that acceptance itself is as expected.
    if (!parsed) continue;
    EXPECT_EQ(parsed->help, c.help);
    EXPECT_EQ(parsed->list, c.list);
  }
  const std::string usage = invoke_usage_text();
  for (const char* word : {"--events", "--dialog PATH", "--list", "--help", "mcp_list_tools_cmd"})
    EXPECT_NE(usage.find(word), std::string::npos) << word;
}

TEST(CommandList, EveryCommandOnceSortedWithItsKeysAsTheTableHoldsThem) {
  const std::string text = command_list_text();
  std::vector<std::string> names;
  std::size_t at = 0;
  // Each turn takes one line and moves to one past its newline, so the text has to end in a
  // newline. Without one, `end` would be npos, `end + 1` would wrap to 0 and the scan would start
  // over.
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // A command without arguments has no blank in its line; find then gives npos and substr keeps
    // the whole line as the name.
    names.push_back(line.substr(0, line.find(' ')));
    at = end + 1;
  }
  EXPECT_EQ(names.size(), command_table().size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The newline on both sides makes the match cover a whole line, so a further key or a lost `?`
  // fails. `title` stands before `orgId`, which shows that the keys are not sorted although the
  // commands are; `?` marks a key that may be left out.
  EXPECT_NE(text.find("\ncreate_project title:text orgId:text?\n"), std::string::npos);
  EXPECT_NE(text.find("\ncron_create_cmd input:record:CronJobInput\n"), std::string::npos);
  EXPECT_NE(text.find("\nsync_now_cmd orgId:text? fullPull:bool?\n"), std::string::npos)
      << "the shell's own arguments are left out";
}

TEST(CommandNotFound, NearNamesAreOfferedAndFarOnesAreNot) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The first two names are one letter away from list_orgs, one letter short and one letter wrong,
  // and both get the hint. Without a near name the parenthesis is left out altogether, not printed
  // empty.
  const std::vector<Case> cases = {
      {"list_org", "Command list_org not found (did you mean list_orgs?)"},
      {"list_orgz", "Command list_orgz not found (did you mean list_orgs?)"},
      {"zzzzqqqqxxxx", "Command zzzzqqqqxxxx not found"},
      {"", "Command  not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(command_not_found_text(c.name), c.text);
  }
  const std::vector<std::string> near = closest_command_names("create_projec");
  // The list must be known to hold something before front() is read. The best match comes first,
  // and at most three names are offered.
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(near.front(), "create_project");
  EXPECT_LE(near.size(), 3u);
}

// Four command families share one dispatcher and one temporary data root, so a project or client
// made by one command can be named as the scope of a job made by another. The constructor stores a
// registry whose one organisation is "studio"; other organisation ids in these tests name nothing.
class OrgAndScopeChecksTest : public test::TempRootTest {
 protected:
  OrgAndScopeChecksTest() {
    register_registry_commands(harness_.dispatcher());
    register_project_commands(harness_.dispatcher());
    register_client_commands(harness_.dispatcher());
    register_cron_commands(harness_.dispatcher());
    types::Registry reg;
    types::Org studio;
    studio.id = "studio";
    studio.name = "Studio";
    studio.created_at = "2026-01-01T00:00:00+00:00";
    reg.orgs = {studio};
    registry::save_registry_unchecked(reg);
  }
  // Every path below the data root but the logs, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // The iterator yields folders as well as files, so even an empty folder left behind by a
    // refused command changes the list.
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string rel = fs::relative(e.path(), root()).string();
      // The test is on the path relative to the root, so it drops the log folder with all it
      // holds. A log written while a command is refused then does not count as a change.
      if (!rel.starts_with("logs")) out.push_back(rel);
    }
    // Directory iteration has no promised order, and callers compare two of these lists with ==.
    std::sort(out.begin(), out.end());
    return out;
  }
  test::CommandHarness harness_;
};

TEST_F(OrgAndScopeChecksTest, RecordsAreMadeOnlyInAnOrganisationThatExists) {
  const Json entity = {{"name", "Northwind"}, {"monogram", "NW"}, {"color", "#336699"}};
  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"create_project", {{"title", "Film"}}},
      {"create_client", entity},
      {"create_talent_cmd", [&] {
         // This works on a copy, so the client case, built from the same entity, stays without
         // talentTypes.
         Json t = entity;
         t["talentTypes"] = Json::array({"model"});
         return t;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    for (const char* org : {"nowhere", "   "}) {
      // Both snapshots are taken anew for each organisation, directly before the call. The
      // registry is compared by its bytes, the rest of the root by its paths.
      const std::string before = test::slurp(root() / "registry.json");
      const std::vector<std::string> files_before = files();
      Json args = c.args;
      args["orgId"] = org;
      const test::CommandAnswer refused = harness_.call(c.command, args);
      EXPECT_FALSE(refused.ok);
      // The message holds the organisation id after trimming: three blanks become nothing, and the
      // expected text is "Workspace  not found" with two spaces in a row.
      const std::string trimmed = std::string(org) == "nowhere" ? "nowhere" : "";
      EXPECT_NE(refused.text.find("Workspace " + trimmed + " not found"), std::string::npos)
          << refused.text;
      EXPECT_NE(refused.text.find("404"), std::string::npos) << refused.text;
      EXPECT_EQ(test::slurp(root() / "registry.json"), before);
      EXPECT_EQ(files(), files_before) << "no folder or file for a refused record";
    }
    // The same arguments succeed once the organisation is real, so the refusals above came from
    // the organisation and not from another field. The key is `orgId` going in and `org_id` in the
    // answer.
    Json args = c.args;
    args["orgId"] = "studio";
    const test::CommandAnswer made = harness_.call(c.command, args);
    ASSERT_TRUE(made.ok) << made.text;
    EXPECT_EQ(made.value["org_id"], "studio");
  }
}

TEST_F(OrgAndScopeChecksTest, AJobIsMadeOnlyForAScopeThatExists) {
  const test::CommandAnswer project = harness_.call("create_project", {{"title", "Film"}, {"orgId", "studio"}});
  ASSERT_TRUE(project.ok) << project.text;
  const test::CommandAnswer client = harness_.call(
      "create_client", {{"name", "Acme"}, {"monogram", "AC"}, {"color", "#112233"}, {"orgId", "studio"}});
  ASSERT_TRUE(client.ok) << client.text;
  // Everything but the scope is fixed, so the scope alone decides whether a job is taken.
  const auto job = [](std::string scope) {
    return Json{{"input",
                 {{"name", "Weekly"}, {"prompt", "Sum up the week"},
                  {"schedule", {{"kind", "cron"}, {"expr", "0 9 * * 1"}}},
                  {"scope_id", std::move(scope)}}}};
  };
  // An id without a prefix is looked up as a project, one after "client:" as a client. The last
  // scope joins the id of an existing client to "talent:", which shows that a real id does not
  // help under another prefix.
  for (const std::string& scope : std::vector<std::string>{
           "p-none", "client:c-none", "", "talent:" + client.value["id"].get<std::string>()}) {
    SCOPED_TRACE(scope);
    const test::CommandAnswer refused = harness_.call("cron_create_cmd", job(scope));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("No project or client " + scope + " for this job"), std::string::npos)
        << refused.text;
    // The folder may exist as long as it is empty. exists() has to come first because is_empty
    // throws for a missing path. The check also needs the refused scopes to run before the
    // accepted ones below, which do store jobs.
    EXPECT_FALSE(fs::exists(root() / "cron") && !fs::is_empty(root() / "cron")) << "nothing stored";
  }
  for (const std::string& scope : std::vector<std::string>{
           project.value["id"].get<std::string>(), "client:" + client.value["id"].get<std::string>()}) {
    SCOPED_TRACE(scope);
    const test::CommandAnswer made = harness_.call("cron_create_cmd", job(scope));
    EXPECT_TRUE(made.ok) << made.text;
  }
}

TEST_F(OrgAndScopeChecksTest, ARefusedCommandIsLoggedAtDebugWithoutItsArguments) {
  // The capture must exist before the calls, and at debug level, to see their lines. The three
  // calls stop at different points: an organisation that does not exist, a title that is a number,
  // and a command name that is not in the table.
  test::LogCapture log("zorv_lib", spdlog::level::debug);
  (void)harness_.call("create_project", {{"title", "secret-title-9"}, {"orgId", "nowhere-7"}});
  (void)harness_.call("create_project", {{"title", 5}});
  (void)harness_.call("list_org", Json::object());
  const std::string text = log.text();
  EXPECT_NE(text.find("command create_project rejected: client 404"), std::string::npos) << text;
  EXPECT_NE(text.find("command create_project rejected: invalid args"), std::string::npos) << text;
  EXPECT_NE(text.find("command list_org rejected: not found"), std::string::npos) << text;
  // The caller's error text does name the unknown organisation, so the log line must not simply
  // repeat that text.
  for (const char* leaked : {"secret-title-9", "nowhere-7"})
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << " in " << text;
}

class InvokeExecutableTest : public test::ExecutableTest {};

TEST_F(InvokeExecutableTest, HelpListAndAnUnknownLogLevelAsAUserSeesThem) {
  const auto help = zorv({"invoke", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: zorv invoke"), std::string::npos) << help.out;
  const auto list = zorv({"invoke", "--list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_NE(list.out.find("\nlist_orgs\n"), std::string::npos);
  const auto wrong = zorv({"invoke", "list_org"});
  EXPECT_EQ(wrong.exit_code, 1);
  // The answer is printed as JSON, so an error text appears in quotes with one newline after it,
  // here on standard output and with exit code 1.
  EXPECT_EQ(wrong.out, "\"Command list_org not found (did you mean list_orgs?)\"\n");
  save("ZORV_LOG", "bogus");
  const auto bogus = zorv({"invoke", "list_orgs"});
  EXPECT_EQ(bogus.exit_code, 0);
  // An unusable log level does not stop the command: the exit code stays 0, and the notice goes to
  // the error stream, apart from the answer.
  EXPECT_NE(bogus.err.find("ZORV_LOG has a value that is no level"), std::string::npos) << bogus.err;
}

}  // namespace
}  // namespace zorv::app
