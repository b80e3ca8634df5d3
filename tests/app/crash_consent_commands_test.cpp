#include "app/crash_consent_commands.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "crash_report/crash_privacy.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using crash_privacy::capture_approval;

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

}  // namespace
}  // namespace zorv::app
