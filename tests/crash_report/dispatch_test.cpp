// Stamping at capture (prepare_event) and the send-time check of an envelope (dispatch_payload):
// only events stamped with one approval still in force leave, without their stamp.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_report/crash_privacy.hpp"
#include "crash_report/envelope.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::crash_privacy {
namespace {

using OJson = nlohmann::ordered_json;

class CrashDispatchTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": false})");
    ASSERT_TRUE(allow(account_boundary::generation(), revoke()));
    approval_ = *capture_approval();
  }
  void TearDown() override { revoke(); }

  static envelope::EnvelopeItem item(const char* type, std::string payload = "{}") {
    envelope::EnvelopeItem i;
    i.headers["type"] = type;
    i.payload = std::move(payload);
    return i;
  }
  static envelope::EnvelopeItem stamped(const OJson& stamp, const char* message = "boom") {
    return envelope::event_item(OJson{{"message", message}, {"extra", {{"n", 1}, {kConsentStampKey, stamp}}}});
  }
  OJson stamp() const { return OJson{{"generation", approval_.generation}, {"lease", approval_.lease}}; }

  Approval approval_;
};

TEST_F(CrashDispatchTest, CaptureStampsTheEventWithTheApprovalInForce) {
  auto event = prepare_event(OJson{{"message", "m"}, {"extra", {{kConsentStampKey, "forged"}, {"k", 2}}}});
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["extra"]["k"], 2);
  EXPECT_EQ((*event)["extra"][std::string(kConsentStampKey)], stamp());
  auto bare = prepare_event(OJson{{"message", "m"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)["extra"][std::string(kConsentStampKey)], stamp());
  EXPECT_FALSE(prepare_event(OJson::array()));
  revoke();
  EXPECT_FALSE(prepare_event(OJson{{"message", "m"}}));
}

TEST_F(CrashDispatchTest, OnlyEnvelopesOfEventsUnderOneApprovalLeave) {
  const OJson other{{"generation", approval_.generation}, {"lease", "6f1c1b1e-8a53-4d7e-9d1b-3b0f1f8a2c10"}};
  const struct {
    const char* name;
    std::vector<envelope::EnvelopeItem> items;
    std::size_t events_sent;  // 0: dropped
  } cases[] = {
      {"one event", {stamped(stamp())}, 1},
      {"event and client report", {stamped(stamp()), item("client_report")}, 1},
      {"two events, one approval", {stamped(stamp()), stamped(stamp(), "again")}, 2},
      {"event and session", {stamped(stamp()), item("session")}, 0},
      {"event and sessions", {stamped(stamp()), item("sessions")}, 0},
      {"event and attachment", {stamped(stamp()), item("attachment", "bytes")}, 0},
      {"event and transaction", {stamped(stamp()), item("transaction")}, 0},
      {"event and raw", {stamped(stamp()), item("something")}, 0},
      {"two approvals", {stamped(stamp()), stamped(other)}, 0},
      {"no stamp", {envelope::event_item(OJson{{"message", "m"}, {"extra", {{"n", 1}}}})}, 0},
      {"no extra", {envelope::event_item(OJson{{"message", "m"}})}, 0},
      {"unreadable stamp", {stamped("not an approval")}, 0},
      {"event not JSON", {item("event", "{broken")}, 0},
      {"no event", {item("client_report")}, 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    envelope::Envelope in;
    in.headers["event_id"] = "e1";
    in.items = c.items;
    const std::optional<Dispatch> out = dispatch_payload(in);
    if (c.events_sent == 0) {
      EXPECT_FALSE(out) << c.name;
      continue;
    }
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->approval, approval_) << c.name;
    auto sent = envelope::read_envelope(out->body);
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(sent->headers, in.headers) << c.name;
    ASSERT_EQ(sent->items.size(), c.events_sent) << c.name;
    for (const auto& event : sent->items) {
      EXPECT_EQ(event.type(), envelope::ItemType::Event);
      const OJson body = OJson::parse(event.payload);
      EXPECT_EQ(body["extra"], (OJson{{"n", 1}})) << c.name << ": the stamp is taken out";
    }
  }
  // A stamp that was valid is refused once consent is withdrawn.
  envelope::Envelope in;
  in.items = {stamped(stamp())};
  ASSERT_TRUE(dispatch_payload(in));
  revoke();
  EXPECT_FALSE(dispatch_payload(in));
}

}  // namespace
}  // namespace zorv::crash_privacy
