/*
 * Checks that crash reports leave only under consent, first through the two commands and then
 * through the start-up hooks with a local HTTP server as the endpoint. A revoke returns a fresh
 * lease, and a grant needs that lease together with the current account generation, so each grant
 * here follows a revoke. Consent is shared by the whole process, which is why the tests revoke it
 * again before they end.
 */
#include "app/crash_consent_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "core/ids.hpp"
#include "crash_report/client.hpp"
#include "crash_report/crash_privacy.hpp"
#include "crash_report/envelope.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/file_bytes.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using crash_privacy::capture_approval;

// The settings file doesn't opt out of crash reports, which leaves the grant and revoke calls of
// each test to decide the outcome.
class CrashConsentCommands : public test::TempRootTest {
 protected:
  void SetUp() override { test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": false})"); }
};

TEST_F(CrashConsentCommands, GrantAndRevoke) {
  test::CommandHarness harness;
  register_crash_consent_commands(harness.dispatcher());
  const auto revoked = harness.call("revoke_native_crash_consent_cmd", Json::object());
  ASSERT_TRUE(revoked.ok) << revoked.text;
  const std::string lease = revoked.value.get<std::string>();
  EXPECT_TRUE(ids::is_uuid(lease));
  const Json args{{"expectedAccountGeneration", account_boundary::generation()}, {"consentLease", lease}};
  EXPECT_EQ(harness.call("allow_native_crash_consent_cmd", args).text, "true");
  // A wrong lease is answered with "false" and not with a failed call. It also leaves the earlier
  // grant standing, as the approval check below shows.
  EXPECT_EQ(harness.call("allow_native_crash_consent_cmd",
                         {{"expectedAccountGeneration", account_boundary::generation()}, {"consentLease", "x"}})
                .text,
            "false");
  EXPECT_FALSE(harness.call("allow_native_crash_consent_cmd", {{"consentLease", lease}}).ok)
      << "the command layer rejects a missing argument";
  EXPECT_TRUE(capture_approval());
  ASSERT_TRUE(harness.call("revoke_native_crash_consent_cmd", Json::object()).ok);
  EXPECT_EQ(capture_approval(), std::nullopt);
}

// The start-up hooks of the test build: the endpoint of ZORV_TEST_CRASH_DSN gets a report only
// under consent; without the variable (and with the default empty DSN) nothing starts.
TEST_F(CrashConsentCommands, TheStartUpHooksReportToTheTestEndpointUnderConsent) {
  EXPECT_EQ(crash_report_release(), "zorv@" + std::string(kVersion));
  test::FakeHttpServer server;
  server.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  {
    // Unset for this block only, so the first half runs without an endpoint whatever the
    // environment holds.
    test::ScopedVar unset("ZORV_TEST_CRASH_DSN", std::nullopt);
    EXPECT_EQ(crash_report_dsn(), "");
    StartupHooks hooks = default_startup_hooks();
    hooks.start_crash_reporting();
    // Consent is granted here so that the refused message below can only be due to the missing
    // client. The inner revoke runs first and supplies the lease.
    ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
    EXPECT_FALSE(client::capture_message("no client without a DSN"));
    hooks.close_crash_reporting();
    // Takes the grant back, or "before the grant" below would be sent under it.
    crash_privacy::revoke();
  }
  // The last path segment becomes part of the request path: /9 here gives /api/9/envelope/ below.
  test::ScopedVar dsn("ZORV_TEST_CRASH_DSN", "http://k@127.0.0.1:" + std::to_string(server.port()) + "/9");
  StartupHooks hooks = default_startup_hooks();
  hooks.start_crash_reporting();
  EXPECT_FALSE(client::capture_message("before the grant"));
  ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
  EXPECT_TRUE(client::capture_message("under consent"));
  // Sent before the revoke: a revoke also drops what has not left yet.
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 1; }));
  crash_privacy::revoke();
  EXPECT_FALSE(client::capture_message("after the revoke"));
  hooks.close_crash_reporting();
  EXPECT_FALSE(client::capture_message("after close"));
  const auto requests = server.requests();
  // One request for four attempts in this half: the refused messages never reached the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/9/envelope/");
  auto sent = envelope::read_envelope(requests[0].body);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->items.at(0).payload.find("under consent"), std::string::npos);
  EXPECT_NE(sent->items.at(0).payload.find(crash_report_release()), std::string::npos);
}

}  // namespace
}  // namespace zorv::app
