// The Applied record of a pull: merging batch results, one chat entry per thread with the
// newest message time, the events sent from it in their order, and the superseded-field notices.
#include "sync/applied.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pulled_fixture.hpp"

namespace zorv::sync {
namespace {

using test_pulled::Json;

// Builds a chat entry that is a project-scoped chat_message unless the caller says otherwise. A
// nullopt `at` makes an entry without a message time, which must lose to one that has a time.
ChatApplied chat_entry(std::string context, std::string thread, std::optional<std::string> at,
                 std::string type = "chat_message", ChatScope scope = ChatScope::Project) {
  return ChatApplied{std::move(context), std::move(thread), std::move(at), std::move(type), scope};
}

// Totals and hydrated counts are summed (2 + 3 and 1 + 4), project lists are joined without
// removing repeats, so p1 appears twice, and a flag set on either side stays set. Chat entries are
// the exception: the second t1 entry is folded into the first, whose 1 May time survives the older
// 30 April one, while t2 is added as a new entry.
TEST(Applied, AppendAddsCountsKeepsRepeatsAndOrsFlags) {
  Applied a;
  a.total = 2;
  a.board_projects = {"p1"};
  a.hydrated = 1;
  a.chat_entries = {chat_entry("p1", "t1", "2024-05-01T00:00:00Z")};
  Applied b;
  b.total = 3;
  b.board_projects = {"p1", "p2"};
  b.comment_projects = {"p3"};
  b.shotlist_projects = {"p4"};
  b.brain_entities = {"c1"};
  b.planner_changed = true;
  b.hydrated = 4;
  b.chat_entries = {chat_entry("p1", "t1", "2024-04-30T00:00:00Z"), chat_entry("p1", "t2", std::nullopt)};
  a.append(b);
  EXPECT_EQ(a.total, 5u);
  EXPECT_EQ(a.hydrated, 5u);
  EXPECT_EQ(a.board_projects, (std::vector<std::string>{"p1", "p1", "p2"}));
  EXPECT_EQ(a.comment_projects, (std::vector<std::string>{"p3"}));
  EXPECT_EQ(a.shotlist_projects, (std::vector<std::string>{"p4"}));
  EXPECT_EQ(a.brain_entities, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(a.planner_changed);
  EXPECT_FALSE(a.explore_changed);
  ASSERT_EQ(a.chat_entries.size(), 2u);
  EXPECT_EQ(a.chat_entries[0].message_timestamp, "2024-05-01T00:00:00Z");
  EXPECT_EQ(a.chat_entries[1].thread_id, "t2");
}

// Each case records the same thread twice, so one entry must remain whatever the order of arrival.
// A missing time never replaces a known one, and a known one fills a missing one.
TEST(Applied, RecordChatKeepsTheNewestTimeWhateverTheOrder) {
  const std::optional<std::string> may = "2024-05-01T09:00:00+00:00";
  const std::optional<std::string> april = "2024-04-30T09:00:00+00:00";
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> times;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"1 May then 30 April", {may, april}, may},
      {"30 April then 1 May", {april, may}, may},
      {"none then a time", {std::nullopt, april}, april},
      {"a time then none", {april, std::nullopt}, april},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Applied a;
    for (const auto& t : c.times) a.record_chat(chat_entry("p1", "t1", t));
    ASSERT_EQ(a.chat_entries.size(), 1u);
    EXPECT_EQ(a.chat_entries[0].message_timestamp, c.kept);
  }
  // The scope is not compared; the entity type is.
  Applied a;
  // The first two calls differ in scope and time only, so they merge: the entry takes the May time
  // but keeps the Project scope it was created with. The third has the type chat_thread and
  // therefore opens a second entry for the same thread.
  a.record_chat(chat_entry("p1", "t1", april, "chat_message", ChatScope::Project));
  a.record_chat(chat_entry("p1", "t1", may, "chat_message", ChatScope::Client));
  a.record_chat(chat_entry("p1", "t1", std::nullopt, "chat_thread"));
  ASSERT_EQ(a.chat_entries.size(), 2u);
  EXPECT_EQ(a.chat_entries[0].message_timestamp, may);
  EXPECT_EQ(a.chat_entries[0].scope, ChatScope::Project);
}

class EmitAppliedTest : public test_pulled::PulledTest {};

// The total decides whether anything is sent. Here it stays 0, so the listed board and the planner
// flag produce no event, not even sync-changed.
TEST_F(EmitAppliedTest, NothingAppliedSendsNothing) {
  Applied a;
  a.board_projects = {"p1"};
  a.planner_changed = true;
  emit_applied("w1", 7, a);
  EXPECT_TRUE(events().empty());
}

// The two results are merged first, as batches of one pull are, so sync-changed reports 2 + 4 = 6
// and the board event for p1 is sent twice, once per entry in the list.
TEST_F(EmitAppliedTest, EventsFollowTheEightStepsInOrder) {
  Applied first;
  first.total = 2;
  first.board_projects = {"p1"};
  first.chat_entries = {chat_entry("client:c1", "t1", "2024-05-01T00:00:00Z", "chat_message",
                             ChatScope::Client)};
  Applied second;
  second.total = 4;
  second.board_projects = {"p1"};
  second.comment_projects = {"p2"};
  second.shotlist_projects = {"p3"};
  second.planner_changed = true;
  second.explore_changed = true;
  second.brain_entities = {"c1"};
  second.chat_entries = {chat_entry("p1", "t2", std::nullopt, "chat_thread")};
  first.append(second);
  emit_applied("w1", 7, first);

  // Order and payload shape are both compared: board-synced carries an object, while the comment,
  // shotlist, planner, explore and brain events carry a bare string. A chat entry without a time
  // sends created_at as null rather than leaving the key out.
  const std::vector<std::pair<std::string, Json>> expected = {
      {"sync-changed", Json{{"orgId", "w1"}, {"applied", 6}}},
      {"board-synced", Json{{"projectId", "p1"}}},
      {"board-synced", Json{{"projectId", "p1"}}},
      {"comments-synced", Json("p2")},
      {"shotlists-synced", Json("p3")},
      {"planner-synced", Json("w1")},
      {"explore-synced", Json("w1")},
      {"brain-synced", Json("c1")},
      {"chat-synced", Json{{"project_id", "client:c1"}, {"thread_id", "t1"}, {"scope", "client"},
                           {"entity_type", "chat_message"}, {"created_at", "2024-05-01T00:00:00Z"},
                           {"org_id", "w1"}, {"account_generation", 7}}},
      {"chat-synced", Json{{"project_id", "p1"}, {"thread_id", "t2"}, {"scope", "project"},
                           {"entity_type", "chat_thread"}, {"created_at", nullptr},
                           {"org_id", "w1"}, {"account_generation", 7}}},
  };
  EXPECT_EQ(events(), expected);
}

// An actor name made only of spaces becomes "A teammate", and that text is used both in the
// summary and as the notice's actor. Each field gives one activity row and one inbox event, in the
// order of the input.
TEST_F(EmitAppliedTest, SupersededFieldsGoToTheLogAndTheInbox) {
  const SupersededField fields[] = {
      {"w1", "project", "p1", "Ana", "title"},
      {"w1", "client", "c1", actor_or_teammate("   "), "name"},
  };
  announce_superseded(fields);
  const auto rows = activity_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["kind"], "sync.field_superseded");
  EXPECT_EQ(rows[1]["summary"], "A teammate's change to name superseded yours");
  const auto notices = events_named("inbox-event");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].second["kind"], "supersede");
  EXPECT_EQ(notices[0].second["summary"], "Ana's change to title superseded yours");
  EXPECT_EQ(notices[0].second["ref_id"], "p1");
  EXPECT_EQ(notices[0].second["project_id"], nullptr);
  EXPECT_EQ(notices[1].second["actor"], "A teammate");
}

}  // namespace
}  // namespace zorv::sync
