// The field-stamp store and the stamping of outgoing payloads, on the test clock.
#include "sync/field_stamps.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/neighbours.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::sync::field_stamps {
namespace {

using Json = nlohmann::json;

class FieldStampsTest : public zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'800'000'000)));
    previous_clock = set_clock(fake);
  }
  void TearDown() override { set_clock(previous_clock); }

  std::string at_now() { return timefmt::rfc3339(fake->now_utc()); }

  std::shared_ptr<FakeClock> fake;
  std::shared_ptr<Clock> previous_clock;
};

TEST_F(FieldStampsTest, PerFieldTimesMoveOnlyWhenAValueChanges) {
  Json payload = {{"id", "t1"}, {"title", "A"}, {"agent_id", nullptr}, {"_stamps", {{"x", 1}}}};
  const std::uint64_t before = registry::local_mutation_revision().load();
  try_stamp_outgoing_global("chat_thread", "t1", payload);
  const std::string t0 = at_now();
  EXPECT_EQ(payload["_stamps"], (Json{{"agent_id", t0}, {"id", t0}, {"title", t0}}));
  EXPECT_EQ(registry::local_mutation_revision().load(), before + 1);
  StampStore store = load_unlocked();
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("agent_id"), (FieldStamp{t0, "null", false}));
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("title").local, false);

  fake->sleep_for(std::chrono::milliseconds(1500));
  Json next = {{"id", "t1"}, {"title", "B"}, {"agent_id", nullptr}};
  try_stamp_outgoing_global("chat_thread", "t1", next);
  const std::string t1 = at_now();
  EXPECT_NE(t0, t1);
  EXPECT_EQ(next["_stamps"], (Json{{"agent_id", t0}, {"id", t0}, {"title", t1}}));
  store = load_unlocked();
  EXPECT_EQ(store.entities.at("chat_thread:t1").at("title"), (FieldStamp{t1, "\"B\"", true}));
}

TEST_F(FieldStampsTest, FailedSaveLeavesThePayloadUnchanged) {
  // The store path is a folder: the atomic write cannot replace it.
  std::filesystem::create_directories(store_path() / "blocker");
  Json payload = {{"id", "t1"}, {"title", "A"}};
  const Json copy = payload;
  const std::uint64_t before = registry::local_mutation_revision().load();
  EXPECT_THROW(try_stamp_outgoing_global("chat_thread", "t1", payload), AppError);
  EXPECT_EQ(payload, copy);
  EXPECT_EQ(registry::local_mutation_revision().load(), before);
}

TEST_F(FieldStampsTest, StoreFileRules) {
  EXPECT_TRUE(load_unlocked().entities.empty());
  zorv::test::spit(store_path().parent_path() / "field-stamps.json.bak.20260101T000000000", "{}");
  try {
    (void)load_unlocked();
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("is missing while older safety evidence exists"),
              std::string::npos);
  }
  zorv::test::spit(store_path(), R"({"other":1})");
  EXPECT_TRUE(load_unlocked().entities.empty());
  zorv::test::spit(store_path(), R"({"entities":{"a:b":{"f":{"at":"x","v":"1"}}}})");
  EXPECT_THROW((void)load_unlocked(), AppError);
  zorv::test::spit(store_path(),
                   R"({"entities":{"a:b":{"f":{"at":"x","v":"1","local":true,"more":0}}}})");
  const StampStore loaded = load_unlocked();
  save_unlocked(loaded);
  EXPECT_EQ(load_unlocked(), loaded);
  EXPECT_EQ(zorv::test::slurp(store_path()).find('\n'), std::string::npos);
}

TEST(FieldStampsPure, EmptyObjectAndNonObject) {
  StampStore store;
  Json empty = Json::object();
  stamp_outgoing(store, "chat_thread", "e", empty, "now");
  EXPECT_EQ(empty, (Json{{"_stamps", Json::object()}}));
  EXPECT_TRUE(store.entities.contains("chat_thread:e"));
  Json list = Json::array({1});
  stamp_outgoing(store, "chat_thread", "l", list, "now");
  EXPECT_EQ(list, Json::array({1}));
  EXPECT_FALSE(store.entities.contains("chat_thread:l"));
}

}  // namespace
}  // namespace zorv::sync::field_stamps
