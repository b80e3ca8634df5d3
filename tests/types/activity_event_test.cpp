#include "types/activity_event.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::types {
namespace {

const std::string kHead =
    R"({"id":"e1","org_id":"o1","actor_id":"u1","actor_name":"Sam","kind":"org.created",)"
    R"("target_type":"org","target_id":"o1","summary":"Created workspace Studio")";

TEST(ActivityEventLine, CauseIsAlwaysWrittenPayloadOnlyWhenPresent) {
  // What the append writes: no cause, no payload.
  ActivityEvent e = zorv::json::from_text_or_throw<ActivityEvent>(kHead + R"(,"created_at":"t"})");
  EXPECT_FALSE(e.cause_message_id);
  EXPECT_FALSE(e.payload);
  const std::string written = zorv::json::to_compact(e);
  EXPECT_EQ(written, kHead + R"(,"cause_message_id":null,"created_at":"t"})");
  EXPECT_EQ(zorv::json::to_compact(zorv::json::from_text_or_throw<ActivityEvent>(written)), written);

  // A null payload is gone after writing; an object payload stays (its keys sorted).
  e = zorv::json::from_text_or_throw<ActivityEvent>(kHead + R"(,"payload":null,"created_at":"t"})");
  EXPECT_FALSE(e.payload);
  e = zorv::json::from_text_or_throw<ActivityEvent>(
      kHead + R"(,"cause_message_id":"m","payload":{"z":1,"project_id":"p1"},"created_at":"t"})");
  EXPECT_EQ(zorv::json::to_compact(e),
            kHead + R"(,"cause_message_id":"m","payload":{"project_id":"p1","z":1},"created_at":"t"})");
  // A payload that is not an object is kept as it is.
  e.payload = nlohmann::json::array({1, "a"});
  EXPECT_NE(zorv::json::to_compact(e).find(R"("payload":[1,"a"])"), std::string::npos);
}

TEST(ActivityEventLine, UnreadableLines) {
  const std::string no_summary =
      R"({"id":"e1","org_id":"o1","actor_id":"u1","actor_name":"Sam","kind":"k","target_type":"org",)"
      R"("target_id":"o1","created_at":"t"})";
  EXPECT_EQ(zorv::json::from_text<ActivityEvent>(no_summary).error().text, "missing field `summary`");
  const std::string null_target =
      R"({"id":"e1","org_id":"o1","actor_id":"u1","actor_name":"Sam","kind":"k","target_type":"org",)"
      R"("target_id":null,"summary":"s","created_at":"t"})";
  EXPECT_FALSE(zorv::json::from_text<ActivityEvent>(null_target));
}

}  // namespace
}  // namespace zorv::types
