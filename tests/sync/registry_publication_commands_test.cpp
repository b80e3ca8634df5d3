// Registry rows to the outbox as the commands drive them: every store operation that changes
// owned rows queues each of them after its save (so no intent is left behind), a signed-out spell
// leaves intents that one recovery pass publishes, and commands racing passes lose no row.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client_commands.hpp"
#include "app/project_commands.hpp"
#include "json/json.hpp"
#include "platform/process.hpp"
#include "registry/assets_rename.hpp"
#include "registry/clients.hpp"
#include "registry/cover.hpp"
#include "registry/orgs.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/talent.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/config.hpp"
#include "sync/registry_intent.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
namespace intent = sync_registry_intent;
using Json = nlohmann::json;

// The monogram is the first byte of the name, so names passed here should begin with an ASCII
// character. The row belongs to o1, the workspace the fixture creates.
types::Client client_row(std::string id, std::string name) {
  types::Client c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.monogram = c.name.substr(0, 1);
  c.color = "#6366f1";
  c.created_at = "2026-01-02T00:00:00+00:00";
  c.org_id = "o1";
  return c;
}

// Seeds workspace o1 with one project, one client and one talent, and reads back what the
// operations leave in the outbox files and the intent journal. The base class and the services
// member are constructed before the constructor body, so the seed is saved with both in place.
class RegistryRowsToSync : public test::SignedInTest {
 protected:
  RegistryRowsToSync() {
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
    types::Project p;
    p.id = "p1";
    p.title = "Film";
    p.status = "Active";
    p.created_at = "2026-01-03T00:00:00+00:00";
    p.updated_at = p.created_at;
    p.org_id = "o1";
    r.projects.push_back(p);
    r.clients.push_back(client_row("c1", "Acme"));
    types::Talent t;
    t.id = "t1";
    t.name = "Ines";
    t.monogram = "I";
    t.color = "#1d4ed8";
    t.created_at = "2026-01-04T00:00:00+00:00";
    t.org_id = "o1";
    r.talents.push_back(t);
    // The seed itself must not show up as work to publish: the signed-out test later finds no
    // outbox lines and only its own two rows waiting.
    registry::save_registry_unchecked(r);
  }

  // Read from the config on each call and not cached, so a call made after signing in again uses
  // the generation of that moment.
  static std::uint64_t generation() { return config().value().account_generation; }

  // Every queued line of every workspace outbox, by file name, in file order.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    std::vector<fs::path> files;
    // The directory may not exist before the first line is queued. That counts as an empty outbox;
    // iterating a missing directory would throw.
    if (fs::is_directory(root() / "activity")) {
      for (const auto& e : fs::directory_iterator(root() / "activity")) {
        if (e.path().native().ends_with(".outbox.jsonl")) files.push_back(e.path());
      }
    }
    // Directory iteration has no defined order, so the files are sorted. Lines keep their order
    // within a file, but across workspaces the result follows file names, not time.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::istringstream in(test::slurp(f));
      // A torn or malformed line makes the parse throw, which fails the test instead of passing as
      // a missing row.
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    }
    return out;
  }
  // Repeats are kept and nothing is sorted, so a row queued twice appears twice and comparisons
  // also check the order.
  std::vector<std::string> queued() const {
    std::vector<std::string> out;
    for (const Json& l : lines()) {
      out.push_back(l["entity_type"].get<std::string>() + " " + l["entity_id"].get<std::string>());
    }
    return out;
  }
  // Removes only the outbox files. The registry and the journal stay, so an intent left by one
  // case would still be seen by the next.
  void clear_outboxes() const {
    if (!fs::is_directory(root() / "activity")) return;
    for (const auto& e : fs::directory_iterator(root() / "activity")) {
      if (e.path().native().ends_with(".outbox.jsonl")) fs::remove(e.path());
    }
  }
  // Used for failure messages, to name the rows whose intents were left behind.
  static std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (const intent::Intent& in : intent::read_intents_at(intent::journal_path()))
      out.push_back(in.kind + " " + in.entity_id);
    return out;
  }

  test::ScopedSyncServices services;
};

// ---- every registry-changing operation queues what it changed -------------------------------

TEST_F(RegistryRowsToSync, EveryChangeQueuesEachOwnedRowItSavedAndLeavesNoIntent) {
  // The cover case captures this by reference, so it has to outlive the calls made through the
  // table.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  // The cases run in order on one registry and some rely on earlier ones: the asset rename needs
  // the stored cover, and each unlink needs the link made before it. Moving or dropping a case can
  // break a later one.
  const struct {
    const char* what;
    // Runs the change; answers the rows it must have queued, in order.
    std::function<std::vector<std::string>()> change;
  } cases[] = {
      {"create a workspace",
       [] { return std::vector<std::string>{"workspace " + registry::create_org("Second").id}; }},
      {"rename a workspace",
       [] {
         registry::rename_org("o1", "Studio 2");
         return std::vector<std::string>{"workspace o1"};
       }},
      {"give a workspace a look",
       [] {
         (void)registry::set_org_avatar("o1", "round", "dither-a");
         return std::vector<std::string>{"workspace o1"};
       }},
      {"join a workspace",
       [] {
         (void)registry::join_org("w9", "Joined");
         return std::vector<std::string>{"workspace w9"};
       }},
      {"create a project",
       [] {
         const types::Project p = registry::create_project_inner("Reel", "o1", false);
         return std::vector<std::string>{"project " + p.id};
       }},
      {"update a project",
       [] {
         (void)registry::update_project("p1", Json{{"title", "Film 2"}});
         return std::vector<std::string>{"project p1"};
       }},
      {"store a cover",
       [&] {
         (void)registry::set_project_cover("p1", "front.png", png);
         return std::vector<std::string>{"project p1"};
       }},
      {"rename the cover asset",
       [] {
         (void)registry::rename_asset("p1", "cover.png", "poster.png");
         return std::vector<std::string>{"project p1"};
       }},
      {"create a client (with its default project, linked)",
       [] {
         const types::Client c = registry::clients::create_client("Beta", "", "", "o1");
         const std::string d = "project " + c.project_ids.at(0);
         // Four lines for two rows: the client is saved, then its default project, then the link
         // saves the project and the client again. The ids are made at run time, so the case has
         // to return them.
         return std::vector<std::string>{"client " + c.id, d, d, "client " + c.id};
       }},
      {"rename a client",
       [] {
         (void)registry::clients::update_client_name("c1", "Acme 2");
         return std::vector<std::string>{"client c1"};
       }},
      {"recolour a client",
       [] {
         (void)registry::clients::update_client_color("c1", "#000000");
         return std::vector<std::string>{"client c1"};
       }},
      {"link a client to a project",
       [] {
         registry::clients::link_client_to_project("p1", "c1");
         // A link is recorded on both rows, so both are queued, the project first.
         return std::vector<std::string>{"project p1", "client c1"};
       }},
      {"unlink the client",
       [] {
         // The call names only the project; the client to queue comes from the link made by the
         // previous case.
         registry::clients::unlink_client_from_project("p1");
         return std::vector<std::string>{"project p1", "client c1"};
       }},
      {"create talent (with its default project, linked)",
       [] {
         const types::Talent t =
             registry::talent::create_talent("Noor", "", "", {"model"}, std::string_view("o1"));
         const std::string d = "project " + t.project_ids.at(0);
         // The same sequence as for a new client: talent, project, then both again for the link,
         // project first.
         return std::vector<std::string>{"talent " + t.id, d, d, "talent " + t.id};
       }},
      {"change talent holds",
       [] {
         (void)registry::talent::update_talent_booking(
             "t1", std::nullopt,
             std::vector<types::TalentHold>{{"p1", "2026-04-01", "2026-04-03", "hold"}},
             std::nullopt);
         return std::vector<std::string>{"talent t1"};
       }},
      {"link talent to a project",
       [] {
         registry::talent::link_talent_to_project("p1", "t1");
         return std::vector<std::string>{"project p1", "talent t1"};
       }},
      {"unlink the talent",
       [] {
         registry::talent::unlink_talent_from_project("p1", "t1");
         return std::vector<std::string>{"project p1", "talent t1"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clear_outboxes();
    // This call performs the change as well as naming the expected rows, so it must come after the
    // outboxes are cleared and before they are read.
    const std::vector<std::string> want = c.change();
    EXPECT_EQ(queued(), want);
    // The journal file itself must be gone; an empty file left behind would fail too.
    EXPECT_FALSE(fs::exists(intent::journal_path())) << ::testing::PrintToString(pending());
    for (const Json& l : lines()) EXPECT_TRUE(l["payload"].contains("_stamps")) << l.dump();
  }
}

// ---- a signed-out spell, then one pass ------------------------------------------------------

class RegistryRowsSignedOut : public RegistryRowsToSync {
 protected:
  // Set as the account generation below and sent by the commands as expectedAccountGeneration, so
  // the two must stay equal.
  static constexpr std::uint64_t kGeneration = 7;
  // The base constructor has already seeded the registry, and the harness member exists before
  // this body runs, so its dispatcher can take the registrations. Signing out here means every
  // command a test sends runs signed out.
  RegistryRowsSignedOut() {
    account_boundary::set_generation_for_testing(kGeneration);
    (void)workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; });
    test::sign_out_of_sync();
    app::register_project_commands(harness.dispatcher());
    app::register_client_commands(harness.dispatcher());
  }
  // ASSERT_TRUE cannot be used in a function that returns a value. A refused command is therefore
  // recorded with its arguments and answer, and the test goes on with whatever value came back.
  Json ok(const std::string& name, const Json& args) {
    const test::CommandAnswer a = harness.call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args.dump() << " -> " << a.text;
    return a.value;
  }
  test::CommandHarness harness;
};

TEST_F(RegistryRowsSignedOut, IntentsWaitUntilOnePassQueuesEachRowOnceStamped) {
  // The accents, symbols and quotes in this state and in the titles below put string escaping to
  // the test in the journal comparison.
  ok("update_talent_booking_cmd",
     {{"talentId", "t1"},
      {"holds", Json::array({{{"project_id", "p1"},
                              {"from", "2026-04-01"},
                              {"to", "2026-04-03"},
                              {"state", "hold ✓ 東京"}}})},
      {"expectedAccountGeneration", kGeneration},
      {"expectedOrgId", "o1"}});
  const Json project = ok("create_project", {{"title", "Lançamento"}, {"orgId", "o1"}});
  const std::string pid = project["id"].get<std::string>();
  // With the creation this makes three versions of one row, each saved while signed out.
  for (const char* title : {"Lançamento 2", "Lançamento — \"final\""}) {
    ok("update_project", {{"id", pid},
                          {"patch", {{"title", title}}},
                          {"expectedAccountGeneration", kGeneration},
                          {"expectedOrgId", "o1"}});
  }
  EXPECT_TRUE(lines().empty()) << "nothing is queued signed out";

  // Taken before the recovery pass, this snapshot decides which intents count as committed and is
  // what the queued payloads are compared with later.
  const types::Registry now = registry::load_registry_current();
  const std::vector<intent::Intent> journal = intent::read_intents_at(intent::journal_path());
  std::vector<std::string> titles;
  for (const intent::Intent& in : journal) {
    if (in.entity_id == pid) titles.push_back(in.raw["title"].get<std::string>());
  }
  // The creation's title is no longer in the journal, but the version before the newest still is,
  // so the journal can hold more entries than there are rows to publish.
  EXPECT_EQ(titles, (std::vector<std::string>{"Lançamento 2", "Lançamento — \"final\""}));
  std::vector<std::string> waiting;
  // Matching against the registry drops the older title and leaves one intent per row. The talent
  // comes first because it was changed first.
  for (const intent::Intent& in : intent::committed(journal, now))
    waiting.push_back(in.kind + " " + in.entity_id);
  EXPECT_EQ(waiting, (std::vector<std::string>{"talent t1", "project " + pid}));

  // The journal's text is the one a JavaScript peer writes for the same rows: four keys in
  // order around each row with its members sorted.
  const std::string node = test::node_path();
  const std::string script = test::peer_file("stable_stringify_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/json-stable-stringify/package.json").empty())
      << "the npm peers are not installed (scripts/setup)";
  // One row per line: dump() without an indent writes no line breaks and escapes those inside
  // strings, so the peer can take each line as a whole row.
  std::string input;
  for (const intent::Intent& in : journal) input += in.raw.dump() + "\n";
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = input});
  // Two separate failures: the process could not be run at all, or it ran and reported an error,
  // whose text is then shown.
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  std::istringstream sorted(run->out);
  std::string expected = "[";
  for (const intent::Intent& in : journal) {
    std::string raw;
    // The peer answers one line per row in input order, which is what pairs each sorted row with
    // its intent. Too few answers stop the test here.
    ASSERT_TRUE(std::getline(sorted, raw));
    // While the text is only the opening bracket no entry has been written, so the comma goes
    // before the second entry and later ones.
    if (expected.size() > 1) expected += ",";
    // The outer object is joined by hand because nlohmann::json sorts its keys and would put
    // entity_id first. dump() is used only to quote and escape the values.
    expected += "{\"org_id\":" + Json(in.org_id).dump() + ",\"kind\":" + Json(in.kind).dump() +
                ",\"entity_id\":" + Json(in.entity_id).dump() + ",\"raw\":" + raw + "}";
  }
  EXPECT_EQ(test::slurp(intent::journal_path()), expected + "]");

  test::sign_in_for_sync();
  // The journal holds at least three entries, the talent's and two for the project, yet the pass
  // counts two: one for each row.
  EXPECT_EQ(intent::reconcile_pending_at(generation()), 2u);
  EXPECT_EQ(queued(), (std::vector<std::string>{"talent t1", "project " + pid}));
  for (const Json& l : lines()) {
    Json row = l["payload"];
    ASSERT_TRUE(row.contains("_stamps")) << l.dump();
    // Stamps are added for publication and are not part of the stored row. Without them the
    // payload must equal the snapshot, so the project goes out with its newest title.
    row.erase("_stamps");
    const std::string kind = l["entity_type"].get<std::string>();
    EXPECT_EQ(row, *intent::entity_value(now, kind, l["entity_id"].get<std::string>())) << kind;
  }
  EXPECT_FALSE(fs::exists(intent::journal_path()));
  // A second pass finds nothing to do, and the line count below shows that it queued no row again.
  EXPECT_EQ(intent::reconcile_pending_at(generation()), 0u);
  EXPECT_EQ(lines().size(), 2u);
}

// ---- commands racing recovery passes ----------------------------------------------------------

TEST_F(RegistryRowsToSync, CommandsRacingPassesQueueEveryRowAndLeaveNoIntent) {
  constexpr int kWriters = 4;
  constexpr int kEdits = 12;
  {
    types::Registry r = registry::load_registry_current();
    // The fixture already has c1, so only c2 to c4 are added, giving each of the four writers a
    // client of its own.
    for (int w = 1; w < kWriters; ++w) {
      r.clients.push_back(client_row("c" + std::to_string(w + 1), "x"));
    }
    registry::save_registry_unchecked(r);
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // An exception that leaves a thread's function ends the whole process. Here it becomes a test
  // failure, and the shared count tells the other threads to stop.
  auto guarded = [&](auto&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop changes it while threads run. The rest is captured
    // by reference and stays alive until the joins below.
    writers.emplace_back([&, w] {
      const std::string id = "c" + std::to_string(w + 1);
      // Each writer renames only its own client, from v0 to v11, so the expected final name does
      // not depend on how the threads interleave.
      for (int i = 0; i < kEdits && failures == 0; ++i) {
        guarded([&] {
          (void)registry::clients::update_client_name(id, id + " v" + std::to_string(i));
        });
      }
    });
  }
  // Passes run back to back with no pause, to meet the writers at as many points of their saves as
  // possible.
  std::thread passes([&] {
    while (!done && failures == 0) guarded([&] { (void)intent::reconcile_pending_at(generation()); });
  });
  for (std::thread& t : writers) t.join();
  // Set only after the writers have joined, so passes can overlap the writing to its end. The
  // thread would otherwise loop on and the join below would not return.
  done = true;
  passes.join();
  // Checked after all joins: an ASSERT returns from the test, and destroying a thread that is
  // still joinable would end the process.
  ASSERT_EQ(failures.load(), 0);

  EXPECT_FALSE(fs::exists(intent::journal_path())) << ::testing::PrintToString(pending());
  // Each row's last value went out (a pass may have sent a newer value in place of an older).
  std::map<std::string, std::string> last;
  // A later line overwrites an earlier one for the same client, and all four clients share
  // workspace o1, so the map ends with the value queued last. The number of lines per client is
  // left open.
  for (const Json& l : lines()) last[l["entity_id"].get<std::string>()] = l["payload"]["name"].get<std::string>();
  for (int w = 0; w < kWriters; ++w) {
    const std::string id = "c" + std::to_string(w + 1);
    // The last edit is number 11, so c2 must end as "c2 v11". A client that was never queued reads
    // as an empty string and fails here.
    EXPECT_EQ(last[id], id + " v" + std::to_string(kEdits - 1));
  }
}

}  // namespace
}  // namespace zorv::sync
