#include "crash_report/crash_privacy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::crash_privacy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class CrashConsentTest : public test::TempRootTest {
 protected:
  void SetUp() override { settings(R"({"telemetry_crash_opt_out": false})"); }
  void settings(const std::string& text) const { test::spit(root() / "settings.json", text); }
  // A revoke and an allow with its lease, as the front end grants consent.
  static bool grant() { return allow(account_boundary::generation(), revoke()); }
};

TEST_F(CrashConsentTest, OnlyAnExplicitFalseInTheSettingsAllows) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    bool allows;
  } cases[] = {
      {"false", R"({"theme":"dark","telemetry_crash_opt_out":false})", true},
      {"missing", R"({"theme":"dark"})", false},
      {"true", R"({"telemetry_crash_opt_out":true})", false},
      {"null", R"({"telemetry_crash_opt_out":null})", false},
      {"a string", R"({"telemetry_crash_opt_out":"false"})", false},
      {"zero", R"({"telemetry_crash_opt_out":0})", false},
      {"not an object", R"([{"telemetry_crash_opt_out":false}])", false},
      {"not JSON", R"({"telemetry_crash_opt_out":false)", false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root() / "settings.json");
    if (c.file) settings(*c.file);
    EXPECT_EQ(persisted_allows(root()), c.allows) << c.name;
    EXPECT_EQ(grant(), c.allows) << c.name;
  }
}

TEST_F(CrashConsentTest, AllowNeedsTheCurrentLeaseAndGeneration) {
  const std::uint64_t generation = account_boundary::generation();
  const std::string old_lease = revoke();
  const std::string lease = revoke();
  EXPECT_TRUE(ids::is_uuid(lease));
  EXPECT_EQ(lease, text::to_ascii_lowercase(lease));
  EXPECT_NE(lease, old_lease);
  EXPECT_EQ(current_lease(), lease);

  EXPECT_FALSE(allow(generation, old_lease)) << "a lease from before the last revoke";
  EXPECT_FALSE(allow(generation, "not-a-lease"));
  EXPECT_FALSE(allow(generation + 1, lease)) << "a generation that is not current";
  {
    auto transition = account_boundary::begin_transition();
    EXPECT_FALSE(allow(transition.generation(), lease)) << "an account transition is running";
  }
  const std::uint64_t now = account_boundary::generation();
  EXPECT_FALSE(allow(generation, lease)) << "stale after the switch";
  EXPECT_TRUE(allow(now, text::to_ascii_uppercase(lease))) << "a UUID compares by value";
  const Approval granted{now, lease};
  EXPECT_TRUE(approved(granted));
  EXPECT_EQ(capture_approval(), granted);

  // A refused allow leaves the grant as it was.
  EXPECT_FALSE(allow(now, old_lease));
  EXPECT_TRUE(approved(granted));
  EXPECT_FALSE(approved({now, old_lease}));
  EXPECT_FALSE(approved({now + 1, lease}));

  revoke();
  EXPECT_FALSE(approved(granted));
  EXPECT_EQ(capture_approval(), std::nullopt);
}

TEST_F(CrashConsentTest, AGrantStopsCountingWhenTheSettingOrTheAccountChanges) {
  ASSERT_TRUE(grant());
  const Approval granted{account_boundary::generation(), current_lease()};
  ASSERT_TRUE(capture_approval());

  settings(R"({"telemetry_crash_opt_out": true})");
  EXPECT_EQ(capture_approval(), std::nullopt) << "opted out: nothing is captured";
  settings(R"({"telemetry_crash_opt_out": false})");
  EXPECT_EQ(capture_approval(), granted) << "the grant was still stored";

  { auto transition = account_boundary::begin_transition(); }
  EXPECT_EQ(capture_approval(), std::nullopt) << "another account";
  EXPECT_FALSE(approved(granted));
  EXPECT_TRUE(grant()) << "the front end grants again for the new generation";
  EXPECT_TRUE(capture_approval());
}

TEST_F(CrashConsentTest, ABusyGateRefusesAtOnceAndRevokeWaits) {
  ASSERT_TRUE(grant());
  const Approval granted{account_boundary::generation(), current_lease()};
  LeaseReceiver lease_watch = subscribe_lease();
  std::future<std::string> revoked;
  {
    auto held = hold_gate_for_test();
    EXPECT_FALSE(allow(granted.generation, granted.lease));
    EXPECT_FALSE(approved(granted));
    EXPECT_EQ(capture_approval(), std::nullopt);
    EXPECT_EQ(prepare_event(nlohmann::ordered_json{{"message", "m"}}), std::nullopt) << "capture drops";
    revoked = std::async(std::launch::async, [] { return revoke(); });
    EXPECT_EQ(revoked.wait_for(50ms), std::future_status::timeout) << "revoke waits for the gate";
    EXPECT_FALSE(lease_watch.has_changed());
  }
  const std::string lease = revoked.get();
  EXPECT_TRUE(lease_watch.wait_changed(10s));
  EXPECT_EQ(current_lease(), lease);
  EXPECT_FALSE(approved(granted));
}

TEST(CrashApproval, JsonForms) {
  const std::string lease = "0b3f8a52-6c1e-4d0a-9f3b-2a7c5e9d1f40";
  const Approval expected{7, lease};
  EXPECT_EQ(approval_to_json(expected), Json::parse(R"({"generation":7,"lease":")" + lease + R"("})"));
  const struct {
    std::string text;
    std::optional<std::string> error;  // none: reads as `expected`
  } cases[] = {
      {R"({"generation":7,"lease":")" + lease + R"(","other":1})", std::nullopt},
      {R"([7,")" + lease + R"("])", std::nullopt},
      {R"({"lease":")" + lease + R"("})", "missing field `generation`"},
      {R"({"generation":7})", "missing field `lease`"},
      {R"({"generation":7,"generation":8,"lease":")" + lease + R"("})", "duplicate field `generation`"},
      {R"({"generation":-1,"lease":")" + lease + R"("})", "`generation` is not an unsigned integer"},
      {R"({"generation":7,"lease":"abc"})", "`lease` is not a UUID"},
      {R"([7])", "an approval array holds two elements"},
      {R"("x")", "an approval is an object or an array"},
  };
  for (const auto& c : cases) {
    auto read = approval_from_text(c.text);
    if (c.error) {
      EXPECT_EQ(read ? std::string("read") : read.error(), *c.error) << c.text;
    } else {
      EXPECT_EQ(read, expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace zorv::crash_privacy
