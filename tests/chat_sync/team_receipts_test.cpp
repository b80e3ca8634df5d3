// Team activity receipts: the call receipt of an action event, the summary counted from a
// session's logged events, the terminal event's enrichment by the log, and the reconciliation
// that posts each receipt once into its bound thread and announces it every time.
#include "chat_sync/team_receipts.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "chat_store_fixture.hpp"
#include "chat_sync/deferred.hpp"
#include "chat_sync/outbox.hpp"
#include "chat_sync/transcripts.hpp"
#include "design/design_session_log.hpp"
#include "store/account_boundary.hpp"
#include "workspace/paths.hpp"

namespace zorv::chat_sync::test {
namespace {

using design::DesignSessionEventRecord;
using design::DesignSessionLog;

// The status is "done" even when the outcome passed in is "started", because the summary goes by
// outcomeStatus alone: a call whose only event has outcome "started" is expected to count as
// failed, whatever the status says.
Json team_action(const std::string& agent, const std::string& call, const std::string& tool,
                 const std::string& outcome) {
  return {{"kind", "action"},   {"status", "done"}, {"agent", {{"id", agent}}},
          {"callId", call},     {"tool", tool},     {"outcomeStatus", outcome}};
}
// The toolCalls number is the agent's own claim, which the summary checks against the calls logged
// under the same agent id. With one call logged for a1 and a claim of 3, the whole summary is
// dropped.
Json team_task(const std::string& agent, const std::string& status, Json calls) {
  return {{"kind", "task"}, {"task", {{"id", agent}, {"status", status}, {"toolCalls", calls}}}};
}
// The records share one timestamp, so their place in the vector is the only order that the code
// under test can see.
std::vector<DesignSessionEventRecord> team_records(const std::vector<Json>& events) {
  std::vector<DesignSessionEventRecord> out;
  for (const Json& e : events) out.push_back({"2026-01-01T00:00:00+00:00", e});
  return out;
}
// Gives attempted/succeeded/failed and then the categories in the summary's own order, so three
// calls with one failure read "3/2/1 board research". "none" stands for a summary that was refused
// or had nothing to count.
std::string summary_text(const std::optional<chat::ToolOutcomeSummary>& s) {
  if (!s) return "none";
  std::string out = std::to_string(s->attempted) + "/" + std::to_string(s->succeeded) + "/" +
                    std::to_string(s->failed);
  // The category name is taken from the JSON form, so the test compares the stored spelling and
  // not the enum.
  for (const auto& op : s->operations) out += " " + json::to_value(op)["category"].get<std::string>();
  return out;
}

TEST(TeamCallReceipt, OutcomeOfTheUnwrappedResult) {
  struct Case {
    const char* status;
    std::optional<std::string> result;
    const char* want;
  };
  // An "Error:" text counts as a failure once the wrapper is taken off, and the wrapper comes off
  // only when its opening tag ends the line: the same text directly behind the tag stays "done". A
  // doubled closing tag does not hide isError. A good text never turns an "error" status back into
  // "done".
  const Case cases[] = {
      {"done", std::nullopt, "done"},
      {"started", std::nullopt, "started"},
      {"done", "<external_tool_result name=\"x\">\nError: boom\n</external_tool_result>", "error"},
      {"done", "<external_tool_result>Error: boom</external_tool_result>", "done"},
      {"done", "<external_tool_result>\n{\"isError\":true}</external_tool_result></external_tool_result>", "error"},
      {"done", "all fine", "done"},
      {"error", "all fine", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.value_or("<none>"));
    Json event = {{"kind", "action"}, {"status", c.status}, {"tool", "board_add"}};
    const Json out = with_team_call_receipt(event, "call-1", c.result);
    EXPECT_EQ(out["callId"], "call-1");
    EXPECT_EQ(out["outcomeStatus"], c.want);
  }
}

TEST(TeamEvents, SummaryOfTheLoggedCalls) {
  // One byte over the limit. Dropping the first character below gives 256 bytes, the longest id
  // the summary accepts.
  const std::string long_id(257, 'c');
  struct Case {
    const char* name;
    std::vector<Json> events;
    const char* want;
  };
  // A call is known by agent and call id together: in the first case a1 and a2 both use "c1" and
  // still count as two, which with a1's "c2" makes three. "done" is final, so a late "started"
  // changes nothing. A record that breaks a rule voids the whole summary and not just its own
  // call, since a partial count would look like a true one.
  const Case cases[] = {
      {"two board calls done, one research call failed",
       {team_action("a1", "c1", "board_add", "done"), team_action("a1", "c2", "board_move", "done"),
        team_action("a2", "c1", "web_search", "error"), team_task("a1", "done", 2)},
       "3/2/1 board research"},
      {"started never finished counts as failed",
       {team_action("a1", "c1", "board_add", "started")}, "1/0/1 board"},
      {"started then done", {team_action("a1", "c1", "board_add", "started"),
                              team_action("a1", "c1", "board_add", "done")}, "1/1/0 board"},
      {"done then a late started", {team_action("a1", "c1", "board_add", "done"),
                                     team_action("a1", "c1", "board_add", "started")}, "1/1/0 board"},
      {"walk actions are skipped",
       {team_action("a1", "c1", "board_add", "done"),
        {{"kind", "action"}, {"status", "walk"}, {"tool", 5}}}, "1/1/0 board"},
      {"task count mismatch", {team_action("a1", "c1", "board_add", "done"), team_task("a1", "failed", 3)},
       "none"},
      {"task of zero calls passes", {team_action("a1", "c1", "board_add", "done"), team_task("a9", "cancelled", 0)},
       "1/1/0 board"},
      {"running tasks are not counted", {team_action("a1", "c1", "board_add", "done"), team_task("a1", "running", 7)},
       "1/1/0 board"},
      {"257-byte call id", {team_action("a1", long_id, "board_add", "done")}, "none"},
      {"256-byte call id", {team_action("a1", long_id.substr(1), "board_add", "done")}, "1/1/0 board"},
      {"no agent id", {{{"kind", "action"}, {"callId", "c"}, {"tool", "t"}, {"outcomeStatus", "done"}}}, "none"},
      {"outcome running", {team_action("a1", "c1", "board_add", "running")}, "none"},
      {"one call with two tools", {team_action("a1", "c1", "board_add", "started"),
                                    team_action("a1", "c1", "web_search", "done")}, "none"},
      {"no calls", {team_task("a1", "done", 0)}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary_text(from_team_events(team_records(c.events))), c.want);
  }
}

class TeamReceiptsTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    // Must exist before set_neighbours, which is given this pointer.
    outbox = std::make_shared<NullOutbox>();
    previous_chat = set_neighbours({outbox});
    // The callback captures the fixture, so it must be taken out again in TearDown before the
    // fixture is destroyed.
    previous_emitter = set_chat_event_emitter([this](std::string_view name, const Json& payload) {
      // Guards the list against emitter calls from more than one thread. The tests read it only
      // after the reconciliation has returned.
      std::lock_guard lock(mu);
      announced.push_back({std::string(name), payload});
      return true;
    });
    // Project p1 belongs to o1. The second organisation is there so that terminal events and
    // reconciliations can name one that does not own the project.
    write_registry({"o1", "o2"}, {{"p1", "o1"}});
    folder = project_dir("p1");
  }
  void TearDown() override {
    set_chat_event_emitter(previous_emitter);
    set_neighbours(previous_chat);
  }

  // Answers that every change was queued and drops it, so these tests need no signed-in session
  // and look only at transcripts and announcements.
  class NullOutbox final : public ChatSyncOutbox {
   public:
    bool try_enqueue(const OutboxChange&) override { return true; }
  };

  // An empty status leaves the field out altogether, which is a case of its own. The failed count
  // must not exceed attempted, because succeeded is their unsigned difference: 3 and 1 give 2,
  // while 1 and 3 would wrap round.
  static Json terminal(const std::optional<std::string>& status, const std::string& org,
                       std::uint32_t attempted, std::uint32_t failed) {
    Json e = {{"kind", "session-done"}, {"orgId", org}};
    if (status) e["status"] = *status;
    chat::ToolOutcomeSummary s;
    s.version = chat::kToolOutcomeVersion;
    s.attempted = attempted;
    s.succeeded = attempted - failed;
    s.failed = failed;
    // With zero attempts the operations list stays empty, so the summary has no category row of
    // zeros.
    if (attempted) s.operations.push_back({chat::ToolOperationCategory::Board, attempted, attempted - failed, failed});
    e["toolOutcomes"] = json::to_value(s);
    return e;
  }
  // An empty thread makes a session that is not bound to a chat yet.
  static DesignSessionLog session(const std::string& id, std::optional<std::string> thread,
                                  std::vector<Json> events) {
    return DesignSessionLog{id, "p1", std::move(thread), "2026-01-01T00:00:00+00:00",
                            team_records(events)};
  }
  void save_logs(const std::vector<DesignSessionLog>& logs) {
    ASSERT_TRUE(design::write_logs(*workspace::design_sessions_path("p1"), logs).has_value());
  }
  std::vector<Json> reconcile(const std::string& org = "o1") {
    // The reconciliation works under a current account write, so each call begins a new one
    // instead of reusing an earlier one.
    auto write = account_boundary::begin_current_write();
    EXPECT_TRUE(write.has_value());
    return reconcile_team_activity_receipts("p1", org, *write);
  }
  // Reads the transcript file itself, so a test sees what was stored and not what the
  // reconciliation returned. A null value means that no message has this id.
  Json stored(const std::string& thread, const std::string& id) {
    for (const Json& m : load_raw(folder / "chats" / (thread + ".json"))) {
      if (m["id"] == id) return m;
    }
    return Json();
  }

  std::shared_ptr<NullOutbox> outbox;
  // What the setters returned in SetUp, kept so that TearDown can put it back for the next test.
  ChatSyncNeighbours previous_chat;
  ChatEventEmitter previous_emitter;
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> announced;
  fs::path folder;
};

TEST_F(TeamReceiptsTest, ContentsAndFailureMarksByTerminalStatus) {
  struct Case {
    std::optional<std::string> status;
    const char* content;
    bool failed;
  };
  const Case cases[] = {
      {"done", "The team's activity is complete.", false},
      {"cancelled", "The team stopped before finishing.", true},
      {"failed", "The team could not finish the requested task.", true},
      {std::nullopt, "The team could not finish the requested task.", true},
  };
  std::vector<DesignSessionLog> logs;
  int n = 0;
  // The four sessions share one thread, so their receipts are told apart only by message id, which
  // is "team-activity-" followed by the session id.
  for (const auto& c : cases) logs.push_back(session("s" + std::to_string(n++), "general", {terminal(c.status, "o1", 2, 1)}));
  save_logs(logs);
  const std::vector<Json> posted = reconcile();
  ASSERT_EQ(posted.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Json m = stored("general", "team-activity-s" + std::to_string(i));
    EXPECT_EQ(m["content"], cases[i].content);
    // A good receipt has no "failed" field at all, rather than a false one. The mark follows the
    // terminal status and not the counts: each session here has one failed call of two, yet the
    // "done" one is unmarked.
    EXPECT_EQ(m.contains("failed"), cases[i].failed);
    EXPECT_EQ(m["role"], "assistant");
    EXPECT_EQ(m["tool_outcomes"]["attempted"], 2);
  }
}

TEST_F(TeamReceiptsTest, PostsOnceAnnouncesEveryTimeAndSkipsWhatIsNotDue) {
  // Only the first session is due, and its thread "default" is stored as "general". The others
  // each miss one condition: a bound thread, a thread name that is not blank, the right
  // organisation, at least one attempted call, or a terminal event.
  save_logs({
      session("done", "default", {terminal("done", "o1", 3, 1)}),
      session("unbound", std::nullopt, {terminal("done", "o1", 1, 0)}),
      session("blank", "  ", {terminal("done", "o1", 1, 0)}),
      session("other-org", "general", {terminal("done", "o2", 1, 0)}),
      session("zero", "general", {terminal("done", "o1", 0, 0)}),
      session("unfinished", "general", {team_action("a", "c", "board_add", "done")}),
  });
  const std::vector<Json> first = reconcile();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["thread_id"], "general");
  // The second pass returns the receipt again although it is already stored. The transcript still
  // holds one message, while the announcements grow to two.
  const std::vector<Json> second = reconcile();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["id"], "team-activity-done");
  EXPECT_EQ(load_raw(folder / "chats" / "general.json").size(), 1u);
  ASSERT_EQ(announced.size(), 2u);
  // Taken from the second pass, to show that a repeated announcement carries the full payload too.
  const Json& payload = announced[1].second;
  EXPECT_EQ(announced[1].first, "zorv://subagent-event");
  EXPECT_EQ(payload["accountGeneration"], account_boundary::generation());
  EXPECT_EQ(payload["event"]["kind"], "activity-receipt");
  EXPECT_EQ(payload["event"]["activityReceipt"]["id"], "team-activity-done");
  EXPECT_EQ(payload["orgId"], "o1");
  EXPECT_EQ(payload["sessionId"], "done");
  EXPECT_EQ(payload["threadId"], "general");
  EXPECT_EQ(payload["workspaceId"], "p1");

  // Binding a thread later makes the next reconciliation post it.
  auto logs = design::load_logs_admitted("p1");
  // The logs come back in the order they were saved, so index 1 below is the "unbound" session.
  ASSERT_TRUE(logs.has_value());
  (*logs)[1].thread_id = "later";
  save_logs(*logs);
  // Two are returned: the old receipt of "done" and the new one of "unbound".
  EXPECT_EQ(reconcile().size(), 2u);
  EXPECT_FALSE(stored("later", "team-activity-unbound").is_null());

  // Another organisation's reconciliation posts nothing here.
  announced.clear();
  // p1 is registered to o1, so even the session whose terminal event names o2 yields nothing here.
  EXPECT_TRUE(reconcile("o2").empty());
  EXPECT_TRUE(announced.empty());
}

TEST_F(TeamReceiptsTest, OneFailingPostAmongThree) {
  // The slash makes "a/b" unusable as a thread name, so the middle post fails. The other two must
  // still be posted, in log order.
  save_logs({
      session("a", "general", {terminal("done", "o1", 1, 0)}),
      session("bad", "a/b", {terminal("done", "o1", 1, 0)}),
      session("c", "general", {terminal("done", "o1", 1, 0)}),
  });
  const std::vector<Json> posted = reconcile();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["id"], "team-activity-a");
  EXPECT_EQ(posted[1]["id"], "team-activity-c");
}

TEST_F(TeamReceiptsTest, UnreadableLogsFailTheReconciliation) {
  // Valid JSON with a session id of the wrong type. The error has to reach the caller, as taking
  // the log for an empty one would look like a pass with nothing due.
  write_file(*workspace::design_sessions_path("p1"), "[{\"sessionId\":1}]");
  EXPECT_THROW((void)reconcile(), AppError);
}

TEST_F(TeamReceiptsTest, TerminalEnrichedFromTheEventsBeforeIt) {
  // Every call has its own id and is finished, so only the number of events can decide whether a
  // summary comes out.
  auto consistent = [](std::size_t n) {
    std::vector<Json> events;
    for (std::size_t i = 0; i < n; ++i) {
      events.push_back(team_action("a1", "c" + std::to_string(i), "board_add", "done"));
    }
    return events;
  };
  // The two sessions sit on either side of the limit: 499 events are still counted, while a log of
  // 500 gives no summary.
  save_logs({session("s499", "general", consistent(499)), session("s500", "general", consistent(500))});
  // The "stale" value shows that an incoming summary is never passed on: it is replaced by the
  // counted one or removed.
  const Json done = {{"kind", "session-done"}, {"status", "done"}, {"toolOutcomes", "stale"}};
  const Json enriched = enrich_team_terminal("p1", "s499", done, false);
  EXPECT_EQ(enriched["toolOutcomes"]["attempted"], 499);
  EXPECT_FALSE(enrich_team_terminal("p1", "s500", done, false).contains("toolOutcomes"));
  // The same session as above, which does have a countable log, so the last argument alone
  // withholds the summary.
  EXPECT_FALSE(enrich_team_terminal("p1", "s499", done, true).contains("toolOutcomes"));
  EXPECT_FALSE(enrich_team_terminal("p1", "missing", done, false).contains("toolOutcomes"));
  // Events of another kind come back untouched, even when they carry a toolOutcomes field.
  const Json other = {{"kind", "narration"}, {"toolOutcomes", "kept"}};
  EXPECT_EQ(enrich_team_terminal("p1", "s499", other, false), other);
}

}  // namespace
}  // namespace zorv::chat_sync::test
