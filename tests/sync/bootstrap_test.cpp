// The initial publication against a stateful fake of the sync server (what is queued, in which
// order, the marker, paused workspaces published once their pause lifts, failures and a change of
// server), the republish of one workspace, the replay marker and the walks that decide whether a
// device may ask for a replay snapshot.
#include "sync/bootstrap.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "registry/startup_repairs.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/board_files.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/session.hpp"
#include "types/shotlist.hpp"
#include "workspace/paths.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

types::Org org(std::string id) {
  return types::Org{std::move(id), "Studio", "2026-01-01T00:00:00+00:00", std::nullopt};
}

types::Project project(std::string id, std::string ws, std::string title) {
  types::Project p;
  p.id = std::move(id);
  p.title = std::move(title);
  p.status = "Active";
  p.created_at = "2026-01-03T00:00:00+00:00";
  p.org_id = std::move(ws);
  return p;
}

// The file is written straight into the project's folder, so the comment is on disk before the
// publication looks for it. The id is pasted into the JSON unescaped, so it has to be plain text
// without quotes or backslashes.
void put_comments(const std::string& project_id) {
  const fs::path dir = workspace::project_dir_path(project_id);
  fs::create_directories(dir);
  test::spit(dir / "comments.json",
             R"({"comments":[{"id":"k1","user_id":"u","user_name":"U","target_type":"project",)"
             R"("target_id":")" + project_id + R"(","text":"hi","resolved":false,)"
             R"("timestamp":"2026-01-05T00:00:00+00:00"}]})");
}

void put_shotlists(const std::string& project_id) {
  const fs::path dir = workspace::project_dir_path(project_id);
  fs::create_directories(dir);
  types::Shotlist list;
  list.id = "s1";
  list.title = "Day 1";
  test::spit(dir / "shotlists.json", json::to_pretty(std::vector<types::Shotlist>{list}));
}

// The board written here replaces what the project had: it starts from an empty one and holds this
// one note only.
void put_board_item(const std::string& project_id, const std::string& item_id) {
  board::Board b;
  b.items.push_back(types::BoardItem{.id = item_id, .kind = "note"});
  test::put_board(project_id, b);
}

// Two workspaces: w1 with a client, a talent, a project with every document and a project with
// none; w2 with one project. Rows of no workspace and of another one are in between.
class BootstrapTest : public test::TempRootTest {
 protected:
  // The sign-in comes first because it names the server whose URL the marker is later compared
  // with. Clients and projects are deliberately interleaved: c0 has no workspace and q1 of w2 sits
  // between p1 and p2, so a publication of w1 has to filter the rows and still keep their order.
  // p2 gets a board with no items, which is expected to produce no board row.
  BootstrapTest() {
    sign_in(fake.base_url());
    types::Registry reg;
    reg.orgs = {org("w1"), org("w2")};
    types::Client c;
    c.id = "c1";
    c.name = "Acme";
    c.created_at = "2026-01-02T00:00:00+00:00";
    c.org_id = "w1";
    types::Client loose = c;
    loose.id = "c0";
    loose.org_id.reset();
    reg.clients = {loose, c};
    types::Talent t;
    t.id = "t1";
    t.name = "Ines";
    t.created_at = "2026-01-04T00:00:00+00:00";
    t.org_id = "w1";
    reg.talents = {t};
    reg.projects = {project("p1", "w1", "Film"), project("q1", "w2", "Other"),
                    project("p2", "w1", "Empty")};
    registry::save_registry_unchecked(reg);
    put_comments("p1");
    put_board_item("p1", "i1");
    put_shotlists("p1");
    test::put_board("p2", board::Board{});
  }

  void sign_in(const std::string& url) {
    test::SyncSignIn s;
    s.server_url = url;
    test::sign_in_for_sync(s);
  }
  // Needs a signed-in session: value() throws where there is no config.
  SyncConfig cfg() const { return config().value(); }
  fs::path activity() const { return root() / "activity"; }
  fs::path marker() const { return activity() / kBootstrapMarkerName; }
  fs::path deferred() const { return activity() / kBootstrapDeferredName; }
  // Turns the result into text so that a failing assertion prints the reason: an empty string is
  // success, anything else is the error message.
  std::string run() {
    const auto r = bootstrap_if_needed(cfg(), client);
    return r ? "" : r.error().message();
  }
  // "<entity type> <entity id> <summary>" of each stored change of the workspace.
  std::vector<std::string> logged(std::string_view ws) const {
    // Keeps the order of the fake's log, so a comparison with a vector checks order and repeats as
    // well as content. A change without a summary still gets the second space, which ids_of relies
    // on to cut the row.
    std::vector<std::string> out;
    for (const Json& change : fake.log(ws)) {
      out.push_back(change["entity_type"].get<std::string>() + " " +
                    change["entity_id"].get<std::string>() + " " +
                    change.value("summary", std::string()));
    }
    return out;
  }
  // The fake starts its worker threads after its constructor returns; a fork while one is being
  // created leaves the child's sanitizer thread registry locked. One answered push means all run.
  void warm_up() {
    ASSERT_EQ(run(), "");
    ASSERT_FALSE(fake.pushes().empty());
  }
  // Writes the pause marker file directly; the tests lift the pause again through
  // resume_workspace, which has to recognise this file.
  void pause(std::string_view ws) {
    fs::create_directories(activity());
    test::spit(activity() / pause_marker_name(ws), "paused\n");
  }

  // Declaration order matters: the members are built before the constructor body, which already
  // asks the fake for its URL, and they are destroyed in reverse, so the client goes before the
  // server it talks to and the services go last.
  test::ScopedSyncServices services;
  test::FakeSyncServer fake;
  http::Client client{sync_client_options()};
};

// The expected order is the workspace, its clients, its talents, then project by project, each
// project row directly followed by its comments, board and shotlists. p2 ends the list with its
// own row only, since it has no comments or shotlists and its board is empty. c0 and q1 are absent
// because they do not belong to w1.
const std::vector<std::string> kW1Rows = {
    "workspace w1 Updated workspace Studio", "client c1 Updated client Acme",
    "talent t1 Updated talent Ines",         "project p1 Updated project Film",
    "comments p1 Comments Film",             "board p1 Board Film",
    "shotlists p1 Shotlists Film",           "project p2 Updated project Empty"};

TEST_F(BootstrapTest, PublishesEveryWorkspaceInTableOrderThenWritesTheMarker) {
  ASSERT_EQ(run(), "");
  EXPECT_EQ(logged("w1"), kW1Rows);
  EXPECT_EQ(logged("w2"), (std::vector<std::string>{"workspace w2 Updated workspace Studio",
                                                     "project q1 Updated project Other"}));
  // The marker holds exactly the server's URL, with no line end. No workspace was skipped, so
  // there must be no deferred record beside it.
  EXPECT_EQ(test::slurp(marker()), fake.base_url());
  EXPECT_FALSE(fs::exists(deferred()));
  // The board goes as the store holds it.
  const Json board = fake.log("w1")[5]["payload"];
  // Index 5 is the board of p1, the sixth entry of kW1Rows.
  EXPECT_EQ(board["items"][0]["id"], "i1");

  // Done: a later call queues nothing.
  fake.reset();
  // The reset clears only the fake's side. The marker on disk is still there, and it alone keeps
  // this call from publishing again.
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(fake.pushes().empty());
}

TEST_F(BootstrapTest, TheMarkerDecidesPerServer) {
  fs::create_directories(activity());
  // The current URL with a line end counts as done.
  test::spit(marker(), fake.base_url() + "\n");
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(fake.pushes().empty());
  // Another server: everything again, and the marker names the current one afterwards.
  test::spit(marker(), "http://127.0.0.1:1");
  ASSERT_EQ(run(), "");
  EXPECT_EQ(logged("w1"), kW1Rows);
  EXPECT_EQ(test::slurp(marker()), fake.base_url());
}

TEST_F(BootstrapTest, AFailedPushLeavesNoMarkerAndTheNextCallPublishesAgain) {
  fake.fail_next(500, {}, 1, 1);  // w1 goes through, w2 fails
  // One marker stands for all workspaces: although w1 arrived in full, the failure of w2 must keep
  // it from being written, or w2 would count as published from then on.
  EXPECT_NE(run(), "");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(logged("w1"), kW1Rows);
  ASSERT_EQ(run(), "");
  EXPECT_EQ(test::slurp(marker()), fake.base_url());
  // Queued again whole: w1's rows twice; w2's first rows stayed queued and go with the second.
  EXPECT_EQ(logged("w1").size(), 2 * kW1Rows.size());
  // w2 has two rows, the workspace and q1. Two are left from the failed call and two are queued by
  // the next one, which makes four.
  EXPECT_EQ(logged("w2").size(), 4u);
}

TEST_F(BootstrapTest, APausedWorkspaceIsPublishedOnceAfterItsPauseLifts) {
  // A paused workspace is not a failure: the call succeeds and writes the marker, and w2 is noted
  // in the deferred record together with the server it is owed to. Without that record the marker
  // would hide that w2 was never sent.
  pause("w2");
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(logged("w2").empty());
  EXPECT_EQ(test::slurp(marker()), fake.base_url());
  EXPECT_EQ(Json::parse(test::slurp(deferred())),
            Json({{"base_url", fake.base_url()}, {"ids", Json::array({"w2"})}}));

  // Still paused: nothing moves.
  ASSERT_EQ(run(), "");
  EXPECT_TRUE(logged("w2").empty());
  ASSERT_TRUE(resume_workspace("w2"));
  ASSERT_EQ(run(), "");
  // The marker already names this server, so these two rows can only come from the deferred
  // record. The record then goes away, which is why the call after it adds nothing, and w1 stays
  // at its single publication.
  EXPECT_EQ(logged("w2").size(), 2u);
  EXPECT_FALSE(fs::exists(deferred()));
  ASSERT_EQ(run(), "");
  EXPECT_EQ(logged("w2").size(), 2u);
  EXPECT_EQ(logged("w1").size(), kW1Rows.size());
}

TEST_F(BootstrapTest, ARecordOfAnotherServerIsDropped) {
  fs::create_directories(activity());
  // The marker matches the current server, so no full publication is due. The record names a
  // different server, so its w2 must neither be published here nor stay on disk to be looked at
  // again.
  test::spit(marker(), fake.base_url());
  test::spit(deferred(), R"({"base_url":"http://127.0.0.1:1","ids":["w2"]})");
  ASSERT_EQ(run(), "");
  EXPECT_FALSE(fs::exists(deferred()));
  EXPECT_TRUE(fake.pushes().empty());
}

// The rows stamped together queue what the row-by-row form queues: the same outbox bytes and
// stamp store, from an empty store and over stamps of an earlier publication, and the same
// failure where a row of the given registry is not the current one.
TEST_F(BootstrapTest, RowsStampedTogetherQueueWhatRowByRowQueues) {
  using Queue = std::expected<void, AppError> (*)(const types::Registry&, const types::Org&);
  const types::Registry current = registry::load_registry();
  types::Registry stale = current;
  // Index 2 is p2, as the registry lists p1, q1, p2. The id stays the same and only created_at
  // differs from the saved row, which is enough to make it a different project.
  stale.projects[2].created_at = "2026-02-01T00:00:00+00:00";  // p2 of another incarnation
  types::Registry missing = current;
  // No talent t9 is in the saved registry, so the row cannot be matched to a current one.
  missing.talents[0].id = "t9";
  struct Case {
    std::string name;
    const types::Registry* given;
    bool earlier_stamps;
  };
  const std::vector<Case> cases = {{"the current registry", &current, false},
                                   {"over an earlier publication", &current, true},
                                   {"a project of another incarnation", &stale, false},
                                   {"a talent the registry lacks", &missing, true}};
  const fs::path stamps = activity() / "field-stamps.json";
  const fs::path outbox = outbox_path("w1").value();
  const auto outcome = [&](Queue queue, const Case& c) {
    std::error_code ec;
    // Both forms must start from the same state, otherwise leftovers of the first run would show
    // up as a difference in the second.
    for (const fs::path& p : {stamps, outbox, activity() / "registry-pending-upserts.json"}) {
      fs::remove(p, ec);
    }
    // One time for every stamp: the forms read the clock for other things a different number
    // of times.
    const test::InstalledFakeClock clock;
    // Held until the lambda returns, so it covers the earlier publication, the queueing under test
    // and the reading of both files.
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    // The earlier publication is made with the same function for both forms, so the preparation
    // cannot cause a difference. Only the outbox is removed afterwards: the stamps stay as the
    // starting point, and the outbox then shows just the rows of the second queueing.
    if (c.earlier_stamps) {
      EXPECT_TRUE(queue_existing_org_state(current, current.orgs[0]));
      fs::remove(outbox, ec);
    }
    const auto done = queue(*c.given, c.given->orgs[0]);
    const auto file = [](const fs::path& p) {
      return fs::exists(p) ? test::slurp(p) : std::string("(none)");
    };
    // The result and both files go into one string, so a single comparison also covers what a
    // failed queueing left behind in the outbox and the stamps.
    return (done ? std::string("(queued)") : done.error().message()) + "\noutbox:\n" +
           file(outbox) + "\nstamps:\n" + file(stamps);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string row_by_row = outcome(&queue_existing_org_state_row_by_row, c);
    EXPECT_EQ(outcome(&queue_existing_org_state, c), row_by_row);
    // Checks the cases themselves: the two that are given the current registry must succeed and
    // the two altered ones must fail. Equal strings alone would also be satisfied if both forms
    // accepted a stale row.
    EXPECT_EQ(row_by_row.starts_with("(queued)"), c.given == &current);
  }
}

TEST_F(BootstrapTest, RepublishQueuesOneWorkspace) {
  // An unknown workspace is answered with false, not with an error. The comparison tells them
  // apart, because a result that holds an error does not equal false.
  EXPECT_EQ(republish_org_to_outbox("nope"), false);
  ASSERT_EQ(republish_org_to_outbox("w1"), true);
  std::vector<std::string> queued;
  // The outbox file has one JSON object per line, in queueing order. It is read from disk because
  // this call queues the rows and the test does no push.
  std::istringstream in(test::slurp(activity() / "w1.outbox.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line);
    queued.push_back(j["entity_type"].get<std::string>() + " " + j["entity_id"].get<std::string>() +
                     " " + j["summary"].get<std::string>());
  }
  EXPECT_EQ(queued, kW1Rows);
  EXPECT_FALSE(fs::exists(activity() / "w2.outbox.jsonl"));
  test::sign_out_of_sync();
  // Signed out, even a workspace that exists gives false rather than an error.
  EXPECT_EQ(republish_org_to_outbox("w1"), false);
}

// Ids of the workspace's stored changes, without repeats.
std::set<std::string> ids_of(const std::vector<std::string>& rows) {
  std::set<std::string> out;
  // Cuts at the second space: in "board p1 Board Film" the spaces are at 5 and 8, so "board p1"
  // remains. The set then hides rows that were sent twice, which a retry after a crash may do.
  for (const std::string& row : rows) out.insert(row.substr(0, row.find(' ', row.find(' ') + 1)));
  return out;
}

TEST_F(BootstrapTest, ACrashNeverLeavesTheMarkerAheadOfThePushesNorLosesASkippedWorkspace) {
  test::CrashSweep sweep;
  sweep.stride = 2;
  // Each run starts with no marker, no record and an empty fake. The pause has to be set after the
  // folder is removed, as its file lives in that folder.
  sweep.setup = [&] {
    fake.reset();
    fs::remove_all(activity());
    pause("w2");
  };
  sweep.operation = [&] {
    // The operation uses a client of its own rather than the fixture's, so no connection is shared
    // with a forked child. The failure is thrown because the function has no result to return.
    const http::Client own(sync_client_options());
    if (auto r = bootstrap_if_needed(cfg(), own); !r) throw r.error();
  };
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    // The state right after the crash is checked before anything repairs it. If the marker exists,
    // w1 must have been pushed and w2 must already be recorded as deferred; with the opposite
    // order of writes, a crash in between would leave w2 marked as done and forgotten.
    if (fs::exists(marker())) {
      EXPECT_EQ(ids_of(logged("w1")), ids_of(kW1Rows));
      EXPECT_TRUE(fs::exists(deferred()));
    }
    // The first call finishes whatever the crash cut off while w2 is still paused. Only then is
    // the pause lifted, so that the second call has to find w2 through the deferred record.
    ASSERT_EQ(run(), "");
    ASSERT_TRUE(resume_workspace("w2"));
    ASSERT_EQ(run(), "");
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    // w1 is compared as a set because a crash after a push can make the next call send the same
    // rows again. w2 is counted exactly: it was paused during the crashed run, so only the
    // recovery sends its two rows.
    EXPECT_EQ(ids_of(logged("w1")), ids_of(kW1Rows));
    EXPECT_EQ(logged("w2").size(), 2u);
    EXPECT_EQ(test::slurp(marker()), fake.base_url());
    EXPECT_FALSE(fs::exists(deferred()));
  };
  warm_up();
  // The lower bound keeps the test from passing when the sweep met hardly any crash points.
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

TEST_F(BootstrapTest, ACrashDuringTheDeferredUpdateStillPublishesTheWorkspace) {
  test::CrashSweep sweep;
  // Starts where the pause has already lifted: the marker names the current server, the record
  // still lists w2, and there is no pause file. The operation therefore has only the deferred part
  // to do.
  sweep.setup = [&] {
    fake.reset();
    fs::remove_all(activity());
    fs::create_directories(activity());
    test::spit(marker(), fake.base_url());
    test::spit(deferred(), Json({{"base_url", fake.base_url()}, {"ids", Json::array({"w2"})}}).dump());
  };
  sweep.operation = [&] {
    const http::Client own(sync_client_options());
    if (auto r = bootstrap_if_needed(cfg(), own); !r) throw r.error();
  };
  sweep.recover = [&](const test::CrashPoint&) { ASSERT_EQ(run(), ""); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    // Repeats are allowed here, since a crash between the push of w2 and the removal of the record
    // makes the next call send it again. Nothing of w1 may appear, because the marker says it was
    // published before.
    EXPECT_EQ(ids_of(logged("w2")), (std::set<std::string>{"project q1", "workspace w2"}));
    EXPECT_TRUE(logged("w1").empty());
    EXPECT_FALSE(fs::exists(deferred()));
  };
  warm_up();
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

TEST_F(BootstrapTest, ABoardSaveRacingTheQueueingLeavesTheNewBoardLast) {
  for (int round = 0; round < 10; ++round) {
    // Every round starts from an empty outbox and a board with only i1, so the lines read below
    // belong to this round. Several rounds give the two threads a chance to meet in different
    // orders.
    fs::remove(activity() / "w1.outbox.jsonl");
    put_board_item("p1", "i1");
    const std::string added = "n" + std::to_string(round);
    std::thread save([&] {
      board::mutate_board("p1", [&](board::Board& b) {
        b.items.push_back(types::BoardItem{.id = added, .kind = "note"});
        return true;
      });
    });
    const auto republished = republish_org_to_outbox("w1");
    // The thread is joined before the first assertion that can leave the test: destroying a thread
    // that is still joinable ends the process. Joining also makes sure the save is complete before
    // the outbox is read.
    save.join();
    ASSERT_TRUE(republished) << republished.error().message();
    ASSERT_TRUE(*republished);
    std::vector<std::vector<std::string>> boards;
    std::istringstream in(test::slurp(activity() / "w1.outbox.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const Json j = Json::parse(line);
      // The republish queues all rows of w1; only the board rows matter here. Each is reduced to
      // its item ids, in outbox order.
      if (j["entity_type"] != "board") continue;
      std::vector<std::string> ids;
      for (const Json& item : j["payload"]["items"]) ids.push_back(item["id"]);
      boards.push_back(ids);
    }
    const std::vector<std::string> before = {"i1"};
    const std::vector<std::string> after = {"i1", added};
    ASSERT_FALSE(boards.empty());
    // A board row may show the state before or after the save, but not a mix. The last one must
    // contain the new item: changes are applied in order, so an old board queued after the save's
    // own row would undo the save on the server.
    for (const auto& ids : boards) EXPECT_TRUE(ids == before || ids == after) << ids.size();
    EXPECT_EQ(boards.back(), after) << "round " << round;
  }
}

// ---------------------------------------------------------------------------------------------
// Replay marker

class ReplayMarkerTest : public test::SignedInTest {
 protected:
  SyncConfig cfg() const { return config().value(); }
  fs::path path() const { return bootstrap_path("w1").value(); }
  // Keeps three results apart: an error, no replay at all ("none"), and a replay with its floor as
  // a number. A floor of 0 is a real floor and not the same as "none".
  std::string outcome(std::uint64_t cursor) {
    const auto r = begin_workspace_bootstrap(cfg(), "w1", cursor);
    if (!r) return "error " + r.error().message();
    return *r ? std::to_string(**r) : "none";
  }
  test::ScopedSyncServices services;
};

// The exact text v1 reads as floor 0. In JSON the floor must be a whole number from 0 to
// 9223372036854775807, the largest signed 64-bit value; one more, a negative, a fraction, a string
// or a missing field is an error. With a floor of 7, cursor 0 and cursor 12 both give 7.
TEST_F(ReplayMarkerTest, AMarkerOnDiskGivesItsFloorWhateverTheCursor) {
  struct Case {
    std::string text;
    std::uint64_t cursor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"v1", 0, "0"},
      {R"({"ignore_receipts_through":7})", 0, "7"},
      {R"({"ignore_receipts_through":7})", 12, "7"},
      {R"({"ignore_receipts_through":9223372036854775807})", 0, "9223372036854775807"},
      {R"({"ignore_receipts_through":-1})", 0, "error Invalid replay bootstrap marker"},
      {R"({"ignore_receipts_through":1.5})", 0, "error Invalid replay bootstrap marker"},
      {R"({"ignore_receipts_through":"3"})", 0, "error Invalid replay bootstrap marker"},
      {R"({"ignore_receipts_through":9223372036854775808})", 0,
       "error Invalid replay bootstrap marker"},
      {R"({})", 0, "error Invalid replay bootstrap marker"},
      {R"([])", 0, "error Invalid replay bootstrap marker"},
  };
  for (const Case& c : cases) {
    test::spit(path(), c.text);
    EXPECT_EQ(outcome(c.cursor), c.expected) << c.text;
  }
  // With a line end the text is no longer exactly v1, so it is parsed as JSON and fails there.
  // That error is of the Json kind, unlike the message for valid JSON with a wrong floor.
  test::spit(path(), "v1\n");
  const auto not_json = begin_workspace_bootstrap(cfg(), "w1", 0);
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().get<app_error::Json>() != nullptr);
}

TEST_F(ReplayMarkerTest, WithoutAMarkerOnlyAFreshWorkspaceStartsOne) {
  // A workspace that pulled before starts none and writes nothing.
  EXPECT_EQ(outcome(3), "none");
  EXPECT_FALSE(fs::exists(path()));

  // Fresh: the highest own receipt becomes the floor.
  {
    // The receipts are stored while this write is open, and the block closes it before outcome()
    // starts the bootstrap.
    auto write = account_boundary::begin_current_write();
    ASSERT_TRUE(write);
    const std::vector<sync_receipts::Ack> acks = {sync_receipts::Ack{4, "board", "p1", "upsert"},
                                                  sync_receipts::Ack{9, "board", "p1", "upsert"}};
    ASSERT_TRUE(sync_receipts::persist_ack(cfg().base_url, identity::current_user().id, "w1",
                                           acks));
  }
  // Of the receipts 4 and 9 the higher one is taken, and the same number is written to the marker,
  // so a later call gets it from disk.
  EXPECT_EQ(outcome(0), "9");
  EXPECT_EQ(test::slurp(path()), R"({"ignore_receipts_through":9})");
}

TEST_F(ReplayMarkerTest, LocalRowsAndPendingWorkHoldItBack) {
  types::Registry reg;
  reg.orgs = {org("w1"), org("w2")};
  reg.projects = {project("q1", "w2", "Other")};
  registry::save_registry_unchecked(reg);
  const fs::path activity = root() / "activity";
  fs::create_directories(activity / "sync-parked" / "w1");
  test::spit(activity / "sync-parked" / "w1" / "ab.json", "{}");
  test::spit(activity / "w2.outbox.jsonl", "{}\n");  // another workspace's queue
  fs::create_directories(activity / "registry-pending-deletes");  // empty
  // Lines and uploads set aside for good never drain: they are not waited for.
  fs::create_directories(activity / "w1.outbox-quarantine");
  test::spit(activity / "w1.outbox-quarantine" / "ab.json", "{}");
  fs::create_directories(activity / "w1.media-upload-quarantine");
  test::spit(activity / "w1.media-upload-quarantine" / "ab.json", "{}");
  // None of the files above holds w1 back: a parked change, the queue of w2, an empty folder of
  // pending deletes and the two quarantines. There are no own receipts, so the floor is 0.
  EXPECT_EQ(outcome(0), "0");
  // The marker just written has to go, because with it on disk the following calls would return
  // its floor without looking at pending work.
  fs::remove(path());

  // The sending file and the backup hold changes that may not have reached the server, so they
  // count like the outbox itself. Each file is removed again, so each one is shown to be enough
  // alone.
  for (const char* queued : {"w1.outbox.jsonl", "w1.outbox.sending", "w1.outbox.jsonl.bak.1",
                             "w1.media-uploads.jsonl"}) {
    test::spit(activity / queued, "{}\n");
    EXPECT_EQ(outcome(0), "error Sync bootstrap is waiting for pending local changes to drain")
        << queued;
    fs::remove(activity / queued);
  }
  // The same folder was harmless while empty; one file in it is enough, even though neither its
  // name nor its content mentions w1.
  test::spit(activity / "registry-pending-deletes" / "j.json", "{}");
  EXPECT_EQ(outcome(0), "error Sync bootstrap is waiting for pending local changes to drain");
  fs::remove_all(activity / "registry-pending-deletes");

  StoreIntentSlots slots;
  slots.explore_has_pending_intent = [] { return true; };
  // The slots are shared state, so the former ones are put back below. The check in between is an
  // EXPECT, which lets the test go on to restore them even when it fails.
  const StoreIntentSlots previous = set_store_intent_slots(slots);
  EXPECT_EQ(outcome(0), "error Sync bootstrap is waiting for pending Explore edits");
  set_store_intent_slots(previous);

  // A client of no workspace counts as local for every workspace.
  types::Client loose;
  loose.id = "c0";
  loose.name = "Loose";
  loose.created_at = "2026-01-02T00:00:00+00:00";
  reg.clients = {loose};
  registry::save_registry_unchecked(reg);
  // Nothing is pending any more, so c0 alone changes the answer from a floor of 0 to "none". This
  // is not an error: local rows do not drain, so there is nothing to wait for.
  EXPECT_EQ(outcome(0), "none");
  EXPECT_FALSE(fs::exists(path()));
}

// ---------------------------------------------------------------------------------------------
// Walks

class EligibleTest : public test::SignedInTest {
 protected:
  std::string eligible() {
    const auto r = snapshot_bootstrap_eligible("w1");
    if (!r) return "error " + r.error().message();
    return *r ? "yes" : "no";
  }
  test::ScopedSyncServices services;
};

TEST_F(EligibleTest, StateThatIsNotLocalWorkLeavesTheDeviceEligible) {
  types::Registry reg;
  reg.orgs = {org("w1")};
  registry::save_registry_unchecked(reg);
  // A plain file directly in the data root is ignored, whereas LocalWorkMakesItIneligible expects
  // a link there to count.
  test::spit(root() / "notes.txt", "x");
  fs::create_directories(root() / "empty" / "deeper");
  fs::create_directories(root() / "logs");
  test::spit(root() / "logs" / "zorv.log", "x");
  fs::create_directories(fsutil::cache_root() / "media-cache" / "k");
  test::spit(fsutil::cache_root() / "media-cache" / "k" / "a.png", "x");
  fs::create_directories(root() / ".cache");
  test::spit(root() / ".cache" / "x", "x");
  fs::create_directories(root() / "activity" / "sync-parked" / "w1");
  test::spit(root() / "activity" / "sync-parked" / "w1" / "ab.json", "{}");
  test::spit(root() / "activity" / "w1.sync-paused", "x");
  ASSERT_TRUE(fs::exists(root() / ".secrets")) << "the sign-in keeps its session there";
  // Every start runs the repairs, which record their full scans in the data root.
  registry::repair_marked_trash_placement();
  (void)registry::settle_marked_store_leftovers();
  // Makes sure the repairs really left their folder, otherwise the check below would not show that
  // it is ignored.
  ASSERT_TRUE(fs::exists(root() / ".repairs"));
  EXPECT_EQ(eligible(), "yes");
}

TEST_F(EligibleTest, LocalWorkMakesItIneligible) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"stray link", [](const fs::path& r) { fs::create_symlink("/nonexistent", r / "link"); }},
      {"file in a folder",
       [](const fs::path& r) {
         fs::create_directories(r / "projects" / "p1");
         test::spit(r / "projects" / "p1" / "board.json", "{}");
       }},
      {"queued outbox", [](const fs::path& r) { test::spit(r / "activity" / "w9.outbox.jsonl", "{}\n"); }},
      {"purge journal",
       [](const fs::path& r) {
         fs::create_directories(r / ".project-purge-pending");
         test::spit(r / ".project-purge-pending" / "p1.json", "{}");
       }},
      {"non-UTF-8 folder name",
       [](const fs::path& r) {
         // These two bytes are not valid UTF-8. The walk must still count the file inside and
         // answer "no" instead of failing on the name.
         const fs::path odd = r / std::string("\xff\xfe");
         fs::create_directories(odd);
         test::spit(odd / "f", "x");
       }},
  };
  for (const Case& c : cases) {
    const fs::path scratch = root();
    fs::create_directories(scratch / "activity");
    c.make(scratch);
    EXPECT_EQ(eligible(), "no") << c.name;
    for (const auto& entry : fs::directory_iterator(scratch)) {
      const std::string name = entry.path().filename().string();
      // The session and the settings have to survive the cleanup, as the next question is asked
      // with the same sign-in. The activity folder is kept and only emptied.
      if (name != ".secrets" && name != "settings.json" && name != "activity") fs::remove_all(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(scratch / "activity")) fs::remove_all(entry.path());
    // Asking again after the cleanup shows that the item just made was the cause, and that the
    // next case starts from an eligible state.
    EXPECT_EQ(eligible(), "yes") << "after " << c.name;
  }

  types::Registry reg;
  reg.orgs = {org("w1")};
  reg.projects = {project("p1", "w1", "Film")};
  registry::save_registry_unchecked(reg);
  // A project row of w1 is enough without any file in the project's folder; a registry with only
  // the workspace row leaves the device eligible in the test above.
  EXPECT_EQ(eligible(), "no");
}

class MaterializedFilesTest : public test::TempRootTest {};

TEST_F(MaterializedFilesTest, OnlyFilesAndLinksCount) {
  // A folder that does not exist counts as empty and is not an error.
  EXPECT_EQ(has_materialized_files(root() / "missing"), false);
  fs::create_directories(root() / "a" / "b" / "c");
  EXPECT_EQ(has_materialized_files(root() / "a"), false);
  // The link is three levels down and points nowhere, so this checks both that the walk goes into
  // subfolders and that a broken link counts.
  fs::create_symlink(root() / "missing", root() / "a" / "b" / "c" / "l");
  EXPECT_EQ(has_materialized_files(root() / "a"), true);
}

TEST(StampTestTest, OnlyWorkspaceKeysAreLeftOut) {
  // The entity gets no stamps at all, so the key alone decides the answer.
  const auto store_of = [](std::string key) {
    field_stamps::StampStore s;
    s.entities[std::move(key)] = {};
    return s;
  };
  EXPECT_FALSE(has_non_workspace_stamps({}));
  EXPECT_FALSE(has_non_workspace_stamps(store_of("workspace:w1")));
  // The colon belongs to the prefix: "workspace" without it and "workspaces:w1" are not workspace
  // keys, so both count as other stamps.
  EXPECT_TRUE(has_non_workspace_stamps(store_of("workspace")));
  EXPECT_TRUE(has_non_workspace_stamps(store_of("workspaces:w1")));
  EXPECT_TRUE(has_non_workspace_stamps(store_of("project:p1")));
}

}  // namespace
}  // namespace zorv::sync
