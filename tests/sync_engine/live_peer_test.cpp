// The socket task against a real WebSocket server: ws 8.23.2 (tests/peers/live_ws_peer.mjs).
// The server sees the target and both offered protocols and selects "zorv"; its ping is
// answered; its 403 refusal pauses the workspace; a token it cannot parse as a protocol list is
// refused with 400 and only backs off.
#include "live_socket_fixture.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "support/node_script.hpp"
#include "support/signed_in.hpp"
#include "sync/session.hpp"

namespace zorv::ws_client {
namespace {

using namespace test_live;
using test::eventually;

// Runs the socket task against a server in a Node script, so the handshake and the ping are judged
// by the ws library instead of the scripted fake. WsPeer starts the script in a given mode and
// later fetches the server's own record over plain HTTP from the same port. The tests start the
// task through the shared fixture, wait for a pong or for the task's back-off sleep, and then
// compare that record, the phase and the pause state.
class WsPeer {
 public:
  // Dumping the mode and the path as JSON yields quoted, escaped JavaScript strings, so a
  // backslash or quote in the path cannot break the script. The mode is set before the import so
  // that it is in place when the module loads.
  explicit WsPeer(const std::string& mode)
      : peer_("process.env.PEER_MODE=" + Json(mode).dump() + ";import(" +
              Json(test::peer_file("live_ws_peer.mjs")).dump() + ")") {}
  const std::string& problem() const { return peer_.problem(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_.port()); }
  // Asks the server afresh each time. A failed request gives an empty object, so a polling caller
  // simply tries again.
  Json log() const {
    auto r = http::Client().fetch(http::Request{.url = base() + "/_peer/log"});
    return r && r->status == 200 ? Json::parse(r->body) : Json::object();
  }

 private:
  test::NodeScriptPeer peer_;
};

class LivePeerTest : public LiveSocketTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no peer is started without its
    // library.
    if (test::peer_file("node_modules/ws/package.json").empty())
      GTEST_SKIP() << "ws is not installed (cd tests/peers && npm ci)";
  }
};

TEST_F(LivePeerTest, ThePeerSeesTheTargetAndBothProtocolsSelectsZorvAndItsPingIsAnswered) {
  WsPeer peer("accept");
  ASSERT_TRUE(peer.problem().empty()) << peer.problem();
  start_task(peer.base());
  // The pong can only follow a finished handshake, so once it is recorded the upgrade and the
  // selected protocol are too. The default covers a record that has no pongs yet.
  ASSERT_TRUE(eventually([&] { return peer.log().value("pongs", Json::array()).size() == 1; }));
  EXPECT_TRUE(eventually([&] { return phase() == "connected"; }));
  const Json log = peer.log();
  EXPECT_EQ(log["upgrades"],
            Json::array({{{"target", "/ws?workspace_id=w1"}, {"protocols", "zorv, zorv.jwt.sync-test-token"}}}));
  EXPECT_EQ(log["selected"], Json::array({"zorv"}));
  EXPECT_EQ(log["pongs"], Json::array({"peer-ping"}));
}

TEST_F(LivePeerTest, ARefusalInVerifyClientPausesTheWorkspace) {
  WsPeer peer("refuse403");
  ASSERT_TRUE(peer.problem().empty()) << peer.problem();
  // The task sleeps only after it has dealt with the refusal, so the pause can be checked at once.
  ASSERT_TRUE(sleep_after([&] { start_task(peer.base()); }));
  EXPECT_TRUE(sync::is_paused("w1"));
  EXPECT_EQ(events_named("sync-paused").size(), 1u);
  EXPECT_EQ(phase(), "disconnected");
}

TEST_F(LivePeerTest, ATokenThePeerCannotParseIsRefusedWith400AndOnlyBacksOff) {
  test::SyncSignIn sign_in;
  sign_in.server_url = server_.base_url();
  // The "=" padding is not a legal character in a protocol name, which makes the whole offered
  // list malformed for the peer.
  sign_in.token = "eyJhbGciOi.eyJzdWIi.c2ln==";
  test::sign_in_for_sync(sign_in);
  test::LogCapture log("zorv_lib::ws_client", spdlog::level::debug);
  WsPeer peer("accept");
  ASSERT_TRUE(peer.problem().empty()) << peer.problem();
  const auto backoff = sleep_after([&] { start_task(peer.base()); });
  ASSERT_TRUE(backoff);
  EXPECT_NE(log.text().find("live socket connect for w1 failed: websocket upgrade refused (HTTP 400)"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(sync::is_paused("w1"));
  EXPECT_TRUE(peer.log()["upgrades"].empty()) << "refused before verifyClient";
  // Lets the delay run out and waits for the next sleep: a second refusal must not pause the
  // workspace either.
  ASSERT_TRUE(sleep_after([&] { advance_to(backoff->until); }));
  EXPECT_FALSE(sync::is_paused("w1"));
  EXPECT_EQ(phase(), "disconnected");
}

}  // namespace
}  // namespace zorv::ws_client
