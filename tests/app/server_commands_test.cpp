// The server proxy, the sync connection test and the Frame.io commands through the dispatcher,
// with the maker's server found through the settings' address and Frame.io on loopback fakes.
#include "app/server_commands.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "frameio/frameio.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Sends server proxy, sync test and Frame.io commands through the dispatcher, with one fake HTTP
// server playing both remote sides. The constructor saves settings that name the fake as sync
// server and points both Frame.io bases at it. Tests queue replies in the order a command will ask
// for them, then check the answer or the recorded request. The Frame.io commands also carry the
// account generation, and a number other than the current one is refused. The last test skips the
// dispatcher and lets a quiescing sequence cancel a running operation.
class ServerCommands : public test::TempRootTest {
 protected:
  ServerCommands() {
    install_services();
    register_server_commands(harness.dispatcher());
    types::Settings s;
    s.sync_server_url = server.url("");
    // ASSERT_TRUE cannot be used in a constructor, so a failed save is recorded here and
    // construction goes on.
    EXPECT_TRUE(workspace::save_settings(s));
    frameio::Endpoints e;
    e.ims_base = server.url("");
    e.api_base = server.url("");
    frameio::set_endpoints_for_testing(e);
  }
  ~ServerCommands() override {
    frameio::set_endpoints_for_testing(std::nullopt);
    // The steps and the endpoints are process-wide, so both are cleared before the next fixture is
    // built.
    account::set_quiescing_steps({});
  }
  // Read anew for each call, so a test sends the generation that holds at that moment.
  static Json gen() { return account_boundary::generation(); }

  test::FakeHttpServer server;
  test::CommandHarness harness;
};

TEST_F(ServerCommands, TheProxyReachesTheSettingsServer) {
  server.push(test::FakeResponse::text(200, R"({"workspaces":[]})"));
  const auto a = harness.call("zorv_server_request_cmd",
                              {{"method", "get"}, {"path", "/workspaces"}, {"bearer", "tok"}});
  ASSERT_TRUE(a.ok) << a.text;
  // The value is the reply's body as one JSON string, not a parsed object.
  EXPECT_EQ(a.value, R"({"workspaces":[]})");
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer tok");

  // This path lacks the leading slash of the one above. No reply is queued for it, since the
  // refusal is expected before a request is made.
  const auto refused = harness.call("zorv_server_request_cmd", {{"method", "GET"}, {"path", "x"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["message"], "invalid zorv-server path");
}

TEST_F(ServerCommands, TheSyncTestAnswersASentence) {
  // Two replies are queued, and the sentence below reports two findings: the server is reachable
  // and the token is accepted.
  server.push(test::FakeResponse::text(200, ""));
  server.push(test::FakeResponse::text(200, ""));
  const auto a = harness.call("test_sync_cmd", {{"url", server.url("")}, {"token", "shared"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, "Connected \xE2\x80\x94 server reachable and shared token accepted.");
}

TEST_F(ServerCommands, FrameioStatusIsFalseAfterDisconnect) {
  // Storing a bundle directly makes the status true without going through a sign-in.
  ASSERT_TRUE(frameio::persist_bundle_at(account_boundary::generation(),
                                         frameio::FrameioTokenBundle{"a", "r", 3600, 0, "c"}));
  EXPECT_EQ(harness.call("frameio_connection_status_cmd", {{"expectedAccountGeneration", gen()}}).value, true);
  // One above the current generation is as wrong as one below. The refused call must leave the
  // tokens alone, which the next status check shows.
  const auto stale = harness.call("frameio_disconnect_cmd",
                                  {{"expectedAccountGeneration", account_boundary::generation() + 1}});
  EXPECT_FALSE(stale.ok);
  EXPECT_EQ(harness.call("frameio_connection_status_cmd", {{"expectedAccountGeneration", gen()}}).value, true);
  EXPECT_TRUE(harness.call("frameio_disconnect_cmd", {{"expectedAccountGeneration", gen()}}).ok);
  EXPECT_EQ(harness.call("frameio_connection_status_cmd", {{"expectedAccountGeneration", gen()}}).value, false);
}

TEST_F(ServerCommands, FrameioSignInAndListing) {
  // The token reply has to be queued before the profile reply; the account name "Ada" comes from
  // the second.
  server.push(test::FakeResponse::text(200, R"({"access_token":"at","refresh_token":"rt"})"));
  server.push(test::FakeResponse::text(200, R"({"name":"Ada"})"));
  const auto signed_in = harness.call("frameio_complete_oauth_cmd",
                                      {{"clientId", "cid"}, {"code", "c"}, {"codeVerifier", "v"},
                                       {"redirectUri", "http://127.0.0.1:1422/callback"},
                                       {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(signed_in.ok) << signed_in.text;
  EXPECT_EQ(signed_in.text, R"({"account":"Ada"})");
  server.push(test::FakeResponse::text(200, R"({"data":[1]})"));
  // The call passes no token of its own, so it depends on the sign-in above having stored one.
  const auto listed = harness.call("frameio_api_cmd", {{"path", "/v4/accounts"},
                                                       {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value, R"({"data":[1]})");
}

TEST_F(ServerCommands, TransitionsCancelFrameioOperations) {
  auto op = frameio::FrameioOperation::begin(account_boundary::generation());
  ASSERT_TRUE(op);
  // The operation ends when its signal is raised; the installed quiescing step waits for it.
  std::thread worker([held = std::move(*op)]() mutable {
    // Blocks until the sequence below raises the signal. Moving the operation into a local then
    // ends it at the closing brace, on this thread, instead of whenever the thread's closure is
    // destroyed.
    held.cancel().wait();
    { auto gone = std::move(held); }
  });
  // Runs while the worker still holds the operation, so it can finish cleanly only once the worker
  // has reacted to the signal.
  EXPECT_TRUE(account::run_quiescing_sequence(account_boundary::generation(), "test"));
  worker.join();
  EXPECT_EQ(frameio::registered_operations_for_testing(), 0u);
}

}  // namespace
}  // namespace zorv::app
