// The chat thread store's records: the thread index rows in file, response and value form, the
// synced message's omission rules, and the post argument with its command error.
#include "chat/thread_records.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat_post_arg.hpp"
#include "chat_test_util.hpp"
#include "support/command_harness.hpp"

namespace zorv::chat {
namespace {

using Json = nlohmann::json;

// The totals agree with the counts of the single operation, which a summary needs to be accepted.
// The message and the post tests both use it as their readable example.
const std::string kValidSummary =
    R"({"version":1,"attempted":1,"succeeded":1,"failed":0,"operations":[)"
    R"({"category":"board","attempted":1,"succeeded":1,"failed":0}]})";

// Only id is required; other absent keys take defaults and unknown keys are dropped, so they do
// not survive a rewrite. Null is accepted for agent_id but refused for title, which is a plain
// string. One bad row fails the whole list: the second row without an id yields an error and not a
// shorter list.
TEST(ThreadRecords, ThreadRowsReadWithDefaultsAndWriteAllTenKeys) {
  struct Case {
    const char* list;      // .threads.json content
    const char* expected;  // response form of the list, or "error: <text>"
  } cases[] = {
      {R"([{"id":"t1"}])",
       R"([{"id":"t1","project_id":"","scope":"","title":"","archived":false,"created_at":"",)"
       R"("agent_id":null,"last_message_at":null,"last_preview":null,"message_count":0}])"},
      {R"([{"id":"t1","extra":{"x":1},"keep":true}])",
       R"([{"id":"t1","project_id":"","scope":"","title":"","archived":false,"created_at":"",)"
       R"("agent_id":null,"last_message_at":null,"last_preview":null,"message_count":0}])"},
      {R"([{"id":"t1","agent_id":null,"message_count":3}])",
       R"([{"id":"t1","project_id":"","scope":"","title":"","archived":false,"created_at":"",)"
       R"("agent_id":null,"last_message_at":null,"last_preview":null,"message_count":3}])"},
      {R"([{"id":"t1"},{"title":"x"}])", "error: missing field `id`"},
      {R"([{"id":"t1","title":null}])", "error: invalid type: null, expected a string"},
      {R"([{"id":"t1","message_count":-1}])", "error: invalid value: integer `-1`, expected u64"},
      {R"([{"id":"t1","message_count":1.5}])", "error: invalid type: floating point `1.5`, expected u64"},
      {R"([{"id":"t1","id":"t2"}])", "error: duplicate field `id`"},
      {R"({"id":"t1"})", "error: invalid type: map, expected a sequence"},
      {R"([{"id":"t1"}] x)", "error: trailing characters"},
  };
  for (const Case& c : cases) {
    auto rows = read_thread_list(c.list);
    // Rows or error text are folded into one string, so a single expected column covers both
    // outcomes.
    const std::string got = rows ? thread_list_response_form(*rows) : "error: " + rows.error().text;
    EXPECT_EQ(got, c.expected) << c.list;
  }
}

TEST(ThreadRecords, FileFormIsPrettyAndRoundTrips) {
  ChatThread t;
  t.id = "general";
  t.project_id = "client:c1";
  t.scope = "client";
  t.title = "General";
  t.created_at = "2026-01-02T03:04:05+00:00";
  t.last_preview = "héllo";
  t.message_count = 2;
  // The second thread sets nothing but its id, so the round trip also covers a row made of
  // defaults.
  const std::string file = thread_list_file_form({t, ChatThread{.id = "x"}});
  // Four spaces are two levels of two-space indent, the list and then the row. The match also
  // shows that an absent agent_id is written as null in the file and not left out.
  EXPECT_NE(file.find("\n    \"agent_id\": null,\n"), std::string::npos) << file;
  EXPECT_EQ(read_thread_list(file).value(), (std::vector<ChatThread>{t, ChatThread{.id = "x"}}));
  // The value form holds the same ten keys, sorted.
  EXPECT_EQ(json::dump_compact(thread_value(t)),
            R"({"agent_id":null,"archived":false,"created_at":"2026-01-02T03:04:05+00:00",)"
            R"("id":"general","last_message_at":null,"last_preview":"héllo","message_count":2,)"
            R"("project_id":"client:c1","scope":"client","title":"General"})");
  // thread_value and thread_from_value must undo each other, so a field added to one has to be
  // added to the other.
  EXPECT_EQ(thread_from_value(thread_value(t)).value(), t);
  // A bare string is not taken as shorthand for a thread id.
  EXPECT_FALSE(thread_from_value(Json("general")).has_value());
}

// Unlike thread rows, a message omits absent fields instead of writing null. Revision 0 and an
// empty revision_id count as absent, but an empty images list is kept, since a present list
// differs from none. Unusable tool_outcomes (a string, an incomplete object, version 2) are
// dropped without failing the message, while a negative revision fails all of it.
TEST(ThreadRecords, MessageValueFormLeavesOutWhatIsAbsent) {
  const std::string base =
      R"("id":"m1","project_id":"p","scope":"project","thread_id":"general","role":"assistant",)"
      R"("author_id":"zorv","author_name":"ZORV","content":"hi","created_at":"2026-01-01T00:00:00+00:00")";
  const std::string sorted_nine =
      R"({"author_id":"zorv","author_name":"ZORV","content":"hi","created_at":"2026-01-01T00:00:00+00:00",)"
      R"("id":"m1","project_id":"p","role":"assistant","scope":"project","thread_id":"general"})";
  struct Case {
    std::string extra;     // keys added to the base payload
    std::string expected;  // the value form, or "error: <text>"
  } cases[] = {
      {"", sorted_nine},
      {R"(,"revision":0,"revision_id":"","images":null,"model":null,"failed":null)", sorted_nine},
      {R"(,"tool_outcomes":"x")", sorted_nine},
      {R"(,"tool_outcomes":{"a":1})", sorted_nine},
      {R"(,"tool_outcomes":{"version":2,"attempted":0,"succeeded":0,"failed":0,"operations":[]})",
       sorted_nine},
      {R"(,"unknown":[1])", sorted_nine},
      {R"(,"images":[],"revision":3,"revision_id":"r","failed":true,"model":"m")",
       R"({"author_id":"zorv","author_name":"ZORV","content":"hi","created_at":"2026-01-01T00:00:00+00:00",)"
       R"("failed":true,"id":"m1","images":[],"model":"m","project_id":"p","revision":3,)"
       R"("revision_id":"r","role":"assistant","scope":"project","thread_id":"general"})"},
      {R"(,"revision":-2)", "error: invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse_value("{" + base + c.extra + "}");
    // The parsed value is dereferenced next, so a typing slip in a case must end the test here.
    ASSERT_TRUE(parsed) << c.extra;
    auto wire = message_from_value(*parsed);
    const std::string got =
        wire ? json::dump_compact(message_value(*wire)) : "error: " + wire.error().text;
    EXPECT_EQ(got, c.expected) << c.extra;
  }
  // This check needs the text reader: a parsed JSON object holds one value per key, so the second
  // author_id would no longer be visible there.
  EXPECT_EQ(test::text_error<ChatMessageWire>("{" + base + R"(,"author_id":"x"})"),
            "duplicate field `author_id`");
  // Leaving out author_id is fine, as the next message shows, but an explicit null is an error
  // because the field is a string and not an optional.
  auto null_author = message_from_value(Json{{"id", "m"}, {"author_id", nullptr}});
  ASSERT_FALSE(null_author);
  EXPECT_EQ(null_author.error().text, "invalid type: null, expected a string");
  // An id is enough to make a message. The summary that passes validation is kept here, in
  // contrast to the dropped ones in the table.
  auto valid = message_from_value(Json{{"id", "m"}, {"tool_outcomes", Json::parse(kValidSummary)}});
  ASSERT_TRUE(valid);
  EXPECT_TRUE(valid->tool_outcomes.has_value());
  EXPECT_EQ(message_from_value(Json{{"content", "x"}}).error().text, "missing field `id`");
}

// The post is read inside a real command handler, so the cases also pin how a read error is
// wrapped with the argument and command names before it reaches the caller.
TEST(ThreadRecords, PostArgumentRefusesWhatDoesNotRead) {
  zorv::test::CommandHarness h;
  h.dispatcher().register_handler("chat_post_message_cmd", [](const app::Args& args) {
    // There is no failure branch here: for a bad post read_post_arg does not return, and the
    // harness reports an answer whose ok is false.
    const ChatPost post = app::read_post_arg(args, 0);
    // ordered_json keeps the keys in insertion order, which the compact answers in the table rely
    // on. Both arms of the conditional are wrapped in Json because they need a common type.
    return nlohmann::ordered_json{{"id", post.id ? Json(*post.id) : Json(nullptr)},
                                  {"summary", post.tool_outcomes.has_value()},
                                  {"images", post.images.size()}};
  });
  // The blank id comes back as two spaces, neither trimmed nor treated as absent, and a
  // tool_outcomes of 42 is dropped while the post succeeds. Images may be left out but not null.
  // Error answers are JSON strings themselves, hence the outer quotes and the escaped quotes
  // around hello.
  struct Case {
    Json post;
    bool ok;
    std::string answer;  // the compact answer
  } cases[] = {
      {Json{{"project_id", "p"}, {"thread_id", "general"}, {"role", "user"}, {"id", "  "},
            {"tool_outcomes", 42}},
       true, R"({"id":"  ","summary":false,"images":0})"},
      {Json{{"project_id", "p"}, {"thread_id", "general"}, {"role", "assistant"},
            {"tool_outcomes", Json::parse(kValidSummary)}, {"images", {"a.png"}}},
       true, R"({"id":null,"summary":true,"images":1})"},
      {Json{{"project_id", "p"}, {"thread_id", "general"}},
       false, R"("invalid args `post` for command `chat_post_message_cmd`: missing field `role`")"},
      {Json{{"project_id", "p"}, {"thread_id", "general"}, {"role", "user"}, {"images", nullptr}},
       false,
       R"("invalid args `post` for command `chat_post_message_cmd`: invalid type: null, expected a sequence")"},
      {Json("hello"), false,
       R"("invalid args `post` for command `chat_post_message_cmd`: invalid type: string \"hello\", expected struct ChatPost")"},
  };
  for (const Case& c : cases) {
    const zorv::test::CommandAnswer a = h.call("chat_post_message_cmd", Json{{"post", c.post}});
    EXPECT_EQ(a.ok, c.ok) << c.post;
    EXPECT_EQ(a.text, c.answer) << c.post;
  }
  // With no post key at all the message names the missing command key, which differs from a post
  // that is present but lacks a field.
  const zorv::test::CommandAnswer missing = h.call("chat_post_message_cmd", Json::object());
  EXPECT_EQ(missing.text,
            R"("invalid args `post` for command `chat_post_message_cmd`: command chat_post_message_cmd missing required key post")");
}

}  // namespace
}  // namespace zorv::chat
