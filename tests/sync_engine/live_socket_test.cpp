// The socket task of one workspace against a scripted WebSocket server and the fake sync server:
// its phases, the catch-up and live pulls, the forwarded frames, pings and the idle limit, the
// reconnect back-off, the 403 pause, sign-out, an oversized message, and what the logs show.
#include "live_socket_fixture.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/identity.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "sync/session.hpp"
#include "sync_engine/live_frames.hpp"
#include "sync_engine/live_supervisor.hpp"

namespace zorv::ws_client {
namespace {

using namespace test_live;
using test::eventually;

// Runs the socket task on its own thread while each test scripts the server's side and moves a
// fake clock by hand. Results are read from the registry entry, the window's events, the number of
// pulls and the captured logs. The task and the test run side by side, so a test first waits for a
// known point: a phase, a pull count or the start of a sleep. A sleep's end is reached only after
// sleep_after has returned, since the clock could otherwise move before the task waits on it. Real
// sleeps merely give frames and the read loop time to get through.
TEST_F(LiveSocketTest, ConnectsCatchesUpForwardsFramesPullsTeammatesChangesAndReconnects) {
  const std::string me = identity::current_user().id;
  LiveServer& live = serve(
      [](const test::WsHandshake&) { return test::WsUpgrade::accept(std::string(kLiveProtocol)); });
  start_task(live.base());
  ASSERT_TRUE(live.script.wait_for_connections(1));
  ASSERT_TRUE(eventually([&] { return pull_count() == 1; })) << "one catch-up pull";
  ASSERT_TRUE(eventually([&] { return phase() == "connected"; }));

  // Drops the events of the first connection, so the positions and the phase list checked below
  // count from here.
  clear_events();
  // The frame names w2, but the event must carry the workspace of the socket it came in on.
  live.script.send(Json{{"type", "gen"}, {"kind", "gen_item"}, {"id", "g1"}, {"workspace_id", "w2"}}.dump());
  live.script.send(Json{{"type", "presencejoin"}, {"user_id", "u2"}}.dump());
  live.script.send(change_frame("board", me));  // the user's own echo
  live.script.send(Json{{"type", "change"},
                        {"change",
                         {{"workspace_id", "w1"}, {"entity_type", "channel_message"}, {"entity_id", "m1"},
                          {"actor_id", "u2"}, {"payload", {{"project_id", "p1"}}}}}}
                       .dump());
  live.script.send(change_frame("board", "u2"));
  // Five frames were sent, yet only the teammate's board change may pull: one catch-up pull plus
  // this one makes two.
  ASSERT_TRUE(eventually([&] { return pull_count() == 2; }));
  ASSERT_TRUE(eventually([&] { return !events_named("zorv://channel-message").empty(); }));
  EXPECT_EQ(events_named("zorv://gen-item").at(0).second,
            (Json{{"type", "gen"}, {"kind", "gen_item"}, {"id", "g1"}, {"workspace_id", "w1"}}));
  EXPECT_EQ(events_named("zorv://workspace-presence").at(0).second,
            (Json{{"type", "presencejoin"}, {"user_id", "u2"}, {"workspace_id", "w1"}}));
  EXPECT_EQ(events_named("zorv://channel-message").at(0).second,
            (Json{{"message_id", "m1"}, {"project_id", "p1"}, {"workspace_id", "w1"}}));

  // The server ends the connection: the first reconnect after an up connection waits 0.5 to 1 s.
  const auto backoff = sleep_after([&] {
    live.script.push([](test::FakeWsConnection& c) { return c.close(1000, "bye"), false; });
  });
  ASSERT_TRUE(backoff);
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_GE(backoff->until - backoff->from, 500ms);
  EXPECT_LT(backoff->until - backoff->from, 1s);
  // One millisecond before the delay ends there must still be a single connection; the last
  // millisecond then brings the second.
  advance_to(backoff->until - 1ms);
  let_the_loop_look();
  EXPECT_EQ(live.script.connections(), 1);
  advance(1ms);
  ASSERT_TRUE(live.script.wait_for_connections(2));
  // The reconnect does its own catch-up pull, the third in all. An extra pull for the user's own
  // echo would have put the count past it.
  ASSERT_TRUE(eventually([&] { return phase() == "connected" && pull_count() == 3; }));
  // The registry takes the phase before its "sync-status" goes out.
  EXPECT_TRUE(eventually([&] { return phases().size() >= 3; }));
  // The drop itself is the first entry, as the earlier phases were cleared.
  EXPECT_EQ(phases(), (std::vector<std::string>{"disconnected", "connecting", "connected"}));

  const auto seen = live.server.connections();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].handshake.target, "/ws?workspace_id=w1");
  EXPECT_EQ(seen[0].handshake.header("Sec-WebSocket-Protocol"), "zorv, zorv.jwt.sync-test-token");
}

TEST_F(LiveSocketTest, ChangesAnnouncedDuringAPullCostOneMorePull) {
  LiveServer& live = serve();
  start_task(live.base());
  ASSERT_TRUE(eventually([&] { return pull_count() == 1 && phase() == "connected"; }));
  server_.stall_pulls();
  // This notice starts the pull that then hangs at the server.
  live.script.send(change_frame("project", "u2", "p1"));
  ASSERT_TRUE(server_.wait_for_stalled_pulls(1, 10s));
  // Three more notices arrive while that pull hangs. They must fold into a single follow-up, since
  // one pull started after them covers them all.
  for (const char* id : {"p2", "p3", "p4"}) live.script.send(change_frame("project", "u2", id));
  // Sent last on purpose: once it is forwarded, the notices before it have been read as well.
  live.script.send(Json{{"type", "presenceleave"}, {"user_id", "u2"}}.dump());
  std::this_thread::sleep_for(500ms);  // the frames reach the client before the pull is let go
  clear_events();
  server_.release_pulls();
  ASSERT_TRUE(eventually([&] { return pull_count() == 3; }));
  ASSERT_TRUE(eventually([&] { return !events_named("zorv://workspace-presence").empty(); }));
  let_the_loop_look();
  // One catch-up pull, one stalled and one for p2 to p4 make three; a pull per notice would have
  // made five.
  EXPECT_EQ(pull_count(), 3u) << "the first pull, the stalled one and exactly one more";
}

TEST_F(LiveSocketTest, APullLongerThanTheIdleLimitDoesNotDropAHealthySocket) {
  LiveServer& live = serve();
  start_task(live.base());
  ASSERT_TRUE(eventually(connected_and_caught_up));
  let_the_loop_look();
  server_.stall_pulls();
  live.script.send(change_frame("board", "u2"));
  ASSERT_TRUE(server_.wait_for_stalled_pulls(1, 10s));
  // The 100 s exceed the 75 s idle limit, so counting the pull's time as silence would drop the
  // socket.
  advance(100s);  // the ping tick is long due when the pull returns
  server_.release_pulls();
  // The time of the last pull is empty while a pull runs, so its return marks the end of this one.
  ASSERT_TRUE(eventually([&] { return entry()->last_pull.has_value(); }));
  let_the_loop_look();
  EXPECT_EQ(phase(), "connected") << "heard from just before the pull, but the pull took the time";
}

TEST_F(LiveSocketTest, ShutdownEndsTheTaskWhileALivePullStalls) {
  LiveServer& live = serve();
  start_task(live.base());
  ASSERT_TRUE(eventually(connected_and_caught_up));
  server_.stall_pulls();
  live.script.send(change_frame("board", "u2"));
  ASSERT_TRUE(server_.wait_for_stalled_pulls(1, 10s));
  // Measured on the real clock, because the fake one stands still throughout.
  const auto asked = std::chrono::steady_clock::now();
  stop_task();
  const auto took = std::chrono::steady_clock::now() - asked;
  // Released only after the task has been joined, so it cannot be the server's answer that ended
  // the pull.
  server_.release_pulls();
  EXPECT_LT(took, 5s) << "well inside the pull client's 30 s";
  EXPECT_EQ(entry()->running, false);
  EXPECT_EQ(phase(), "disconnected");
}

TEST_F(LiveSocketTest, ASilentServerIsDroppedAtThePingTickAfterSeventyFiveSeconds) {
  test::LogCapture log("zorv_lib::ws_client", spdlog::level::debug);
  LiveServer& live = serve();  // never reads: the client's pings go unanswered
  start_task(live.base());
  ASSERT_TRUE(eventually(connected_and_caught_up));
  let_the_loop_look();  // the first, immediate ping tick
  // The steps add up to 74 s, one short of the limit, and the socket must be up after each.
  for (const auto step : {30s, 30s, 14s}) {  // to 74 s
    advance(step);
    let_the_loop_look();
    EXPECT_EQ(phase(), "connected");
  }
  advance(16s);  // 90 s
  let_the_loop_look();
  // Silence is noticed only at a ping tick, not at the moment the limit passes. If the tick has
  // not come round by 90 s, this step makes sure that it does.
  if (phase() == "connected") advance(15s);  // 105 s: the latest tick after the limit
  ASSERT_TRUE(eventually([&] { return phase() == "disconnected"; }));
  EXPECT_NE(log.text().find("live socket for w1 dropped: idle timeout"), std::string::npos) << log.text();
}

TEST_F(LiveSocketTest, AServerPingIsAnsweredAndCountsAsHeard) {
  LiveServer& live = serve();
  start_task(live.base());
  ASSERT_TRUE(eventually(connected_and_caught_up));
  let_the_loop_look();
  advance(30s);
  let_the_loop_look();
  advance(30s);
  let_the_loop_look();
  // The clock stands at 60 s when the server's ping arrives, and that becomes the time the server
  // was last heard.
  live.script.push([](test::FakeWsConnection& c) { return c.ping("are-you-there"), true; });
  std::this_thread::sleep_for(200ms);
  let_the_loop_look();
  // Heard at 60 s: the ticks at 90 and 120 s find it within the limit.
  for (int i = 0; i < 2; ++i) {
    advance(30s);
    let_the_loop_look();
  }
  EXPECT_EQ(phase(), "connected");
  live.script.read_to_end();  // takes the pong; the client's own pings are answered from now on
  // Read before the client goes: the end of the socket may discard what the server did not read.
  std::this_thread::sleep_for(300ms);
  stop_task();
  // The pongs are read from the server's record of the connection, which is there once the
  // connection has ended.
  ASSERT_TRUE(live.server.wait_for_connections(1, 10s));
  const auto pongs = live.server.connections().at(0).pongs;
  EXPECT_NE(std::find(pongs.begin(), pongs.end(), "are-you-there"), pongs.end());
}

TEST_F(LiveSocketTest, ARefusedHandshakePausesOnceAndAPausedWorkspaceOnlyRechecks) {
  // Both are atomic because the server's side reads and changes them while the test does the same.
  std::atomic<bool> refuse{true};
  std::atomic<int> asked{0};
  LiveServer& live = serve([&](const test::WsHandshake&) {
    ++asked;
    return refuse ? test::WsUpgrade::refuse(403, "not a member") : test::WsUpgrade::accept();
  });
  const auto backoff = sleep_after([&] { start_task(live.base()); });
  ASSERT_TRUE(backoff);
  EXPECT_TRUE(sync::is_paused("w1"));
  EXPECT_EQ(phase(), "disconnected");
  // The back-off, then passes that find the pause and never connect.
  MonoTime until = backoff->until;
  // Each round moves the clock to the end of one sleep and waits for the next. The rechecks last
  // exactly 30 s, with no random part, unlike the back-off before them.
  for (int i = 0; i < 3; ++i) {
    const auto recheck = sleep_after([&] { advance_to(until); });
    ASSERT_TRUE(recheck);
    EXPECT_EQ(recheck->until - recheck->from, 30s);
    until = recheck->until;
  }
  // Four sleeps have begun, but the server was asked only once: a paused workspace makes no
  // handshake.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(events_named("sync-paused").size(), 1u);
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_EQ(pull_count(), 0u);

  // The server must be willing before the pause is lifted, or the next attempt would be refused
  // and pause the workspace again.
  refuse = false;
  ASSERT_TRUE(sync::resume_workspace("w1"));
  // Resuming does not wake the task, so one second before the recheck is due nothing may have
  // happened.
  advance_to(until - 1s);
  let_the_loop_look();
  EXPECT_EQ(asked.load(), 1) << "the pause is looked at again only after 30 s";
  advance_to(until);
  ASSERT_TRUE(live.script.wait_for_connections(1));
  EXPECT_TRUE(eventually([&] { return phase() == "connected"; }));
  stop_task();  // before the server's decision outlives what it counts with
}

TEST_F(LiveSocketTest, SignOutClosesTheSocketEndsTheTaskAndTheSupervisorDropsTheEntry) {
  test::LogCapture log("zorv_lib::ws_client", spdlog::level::debug);
  LiveServer& live = serve();
  // The server has to keep reading, or it would not notice that the client closes.
  live.script.read_to_end();
  start_task(live.base());
  ASSERT_TRUE(eventually(connected_and_caught_up));
  // Lets the first ping tick pass while the session still exists, so the sign-out is found at the
  // tick 30 s later.
  let_the_loop_look();
  test::sign_out_of_sync();
  const auto backoff = sleep_after([&] { advance(30s); });  // the ping tick finds no session
  ASSERT_TRUE(backoff);
  ASSERT_TRUE(live.server.wait_for_connections(1, 10s)) << "the socket is gone";
  EXPECT_NE(log.text().find("live socket for w1 dropped: signed out"), std::string::npos) << log.text();
  advance_to(backoff->until);  // the next pass finds no session
  ASSERT_TRUE(eventually([&] { return task_ended(); }));
  ASSERT_TRUE(entry().has_value());
  EXPECT_FALSE(entry()->running);
  EXPECT_EQ(entry()->phase, LivePhase::Disconnected);

  int started = 0;
  // The callback counts the starts asked for and reports success. Signed out, there must be none,
  // and the finished task's leftover entry is removed.
  reconcile([&](const std::string&) { return ++started, true; });
  EXPECT_EQ(started, 0);
  EXPECT_FALSE(entry().has_value());
}

TEST_F(LiveSocketTest, AMessageOverTheCapIsAReadErrorAndTheReconnectCatchesUp) {
  test::LogCapture log("zorv_lib::ws_client", spdlog::level::debug);
  LiveServer& live = serve();
  start_task(live.base());
  ASSERT_TRUE(eventually([&] { return pull_count() == 1 && phase() == "connected"; }));
  const auto backoff = sleep_after([&] {
    // The padding is plain spaces, which JSON allows after a value, so the text would be a valid
    // teammate's change if it were parsed. Only its size, the cap plus the length of the notice,
    // can stop it.
    live.script.push([big = change_frame("board", "u2") + std::string(kMaxLiveMessageBytes, ' ')](
                         test::FakeWsConnection& c) {
      (void)c.send_text(big);
      while (c.read()) {  // answers the client's close (1009)
      }
      return false;
    });
  });
  ASSERT_TRUE(backoff);
  EXPECT_EQ(phase(), "disconnected");
  // Still just the first catch-up pull: the change inside the frame caused none.
  EXPECT_EQ(pull_count(), 1u) << "the oversized frame was not acted on";
  EXPECT_NE(log.text().find("dropped: read error"), std::string::npos) << log.text();
  advance_to(backoff->until);
  ASSERT_TRUE(live.script.wait_for_connections(2));
  // The change lost with the frame is made up for by the pull that follows each new connection.
  EXPECT_TRUE(eventually([&] { return pull_count() == 2; })) << "the catch-up pull";
}

TEST_F(LiveSocketTest, LogsAndErrorsNeverShowTheToken) {
  const std::string token = "tok-SECRET-4242";
  test::SyncSignIn sign_in;
  sign_in.server_url = server_.base_url();
  sign_in.token = token;
  test::sign_in_for_sync(sign_in);
  test::LogCapture live_log("zorv_lib::ws_client", spdlog::level::debug);
  test::LogCapture socket_log("zorv_lib::websocket", spdlog::level::debug);
  std::atomic<int> asked{0};
  // The first handshake fails and later ones succeed, so that one run produces the failure, the
  // connection and the drop, each with a log line of its own.
  LiveServer& live = serve([&](const test::WsHandshake&) {
    return ++asked == 1 ? test::WsUpgrade::refuse(500, "busy") : test::WsUpgrade::accept();
  });
  const auto refused = sleep_after([&] { start_task(live.base()); });
  ASSERT_TRUE(refused);
  advance_to(refused->until);
  ASSERT_TRUE(live.script.wait_for_connections(1));
  ASSERT_TRUE(eventually([&] { return phase() == "connected"; }));  // its pulls are refused (401)
  // The server's close produces the third kind of line, the dropped one.
  const auto dropped = sleep_after([&] {
    live.script.push([](test::FakeWsConnection& c) { return c.close(1000, "bye"), false; });
  });
  ASSERT_TRUE(dropped);
  advance_to(dropped->until);
  ASSERT_TRUE(live.script.wait_for_connections(2));
  stop_task();

  const std::string text = live_log.text() + socket_log.text();
  // These lines must be present first; otherwise an empty log would pass the search for the token
  // below.
  for (const char* line : {"live socket connect for w1 failed: ", "live socket up for workspace w1",
                           "live socket for w1 dropped: "})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // Shows that the token was in use during the run, so its absence from the logs means something.
  EXPECT_EQ(live.server.connections().at(0).handshake.header("Sec-WebSocket-Protocol"),
            "zorv, zorv.jwt." + token)
      << "the token did travel";
}

TEST_F(LiveSocketTest, AnUnsupportedServerAddressIsLoggedWithoutItsSecretsAndBacksOff) {
  test::LogCapture log("zorv_lib::ws_client", spdlog::level::debug);
  // No server is needed: the scheme is refused before a connection is tried, and the task then
  // sleeps as after any failed attempt.
  ASSERT_TRUE(sleep_after([&] { start_task("ftp://user:pw@sync.example/base?key=k1"); }));
  const std::string text = log.text();
  // The user and password give way to a marker and the query is left off, while scheme, host and
  // path stay readable.
  EXPECT_NE(text.find("live socket connect for w1 failed: unsupported server url ftp://[redacted]@sync.example/base"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("k1"), std::string::npos) << text;
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_EQ(pull_count(), 0u);
}

TEST(LiveSubprotocol, CarriesTheTokenAfterThePlainNameAndRefusesControlCharacters) {
  EXPECT_EQ(subprotocol_header("abc.def=="), "zorv, zorv.jwt.abc.def==");
  // A tab is allowed inside a header value, so it passes through unchanged.
  EXPECT_EQ(subprotocol_header("tab\tok"), "zorv, zorv.jwt.tab\tok");
  // A line feed or carriage return would end the header line early, and DEL is a control character
  // too. An empty token gives no header at all, not a bare prefix.
  for (const char* bad : {"", "a\nb", "a\rb", "a\x7f"}) EXPECT_FALSE(subprotocol_header(bad)) << bad;
}

}  // namespace
}  // namespace zorv::ws_client
