// The argument and answer contract of the chat, task, undo, action-execution, turn-recovery and
// design-session commands, through the dispatcher with every command family installed: keys read
// in order (the first that fails is named), optional and null rules, argument errors as plain
// strings and operation errors as AppError objects, and nothing stored after an argument error.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_fixture.hpp"
#include "app/chat_turn_admission.hpp"
#include "app/command_guards.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "platform/call.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every file under the data root with its bytes.
std::map<std::string, std::string> bindings_tree(const fs::path& root) {
  // The map is ordered by relative path, so two snapshots compare equal whatever order the
  // directory was read in.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so a new empty folder does not count as a change, only a file added,
    // removed or altered.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(entry.path(), root).string()] = bytes.str();
  }
  return out;
}

// True when `actual` holds everything `want` holds: objects by their keys (a key wanted as null
// must be present as null), arrays element by element with the same length, other values equal.
bool bindings_includes(const Json& actual, const Json& want) {
  // The comparison goes one way: keys that only `actual` holds are ignored. Wanting {"id":
  // "general"} accepts a full thread record, and wanting an empty object accepts any object.
  if (want.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : want.items()) {
      const auto it = actual.find(key);
      // The key is looked up before its value is compared, so a key wanted as null fails when it
      // is absent instead of passing as if the two were the same.
      if (it == actual.end() || !bindings_includes(*it, value)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    // Arrays have no such leeway in their length: an empty wanted array matches only an empty
    // array. Inside each element the looser object rule applies again.
    if (!actual.is_array() || actual.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!bindings_includes(actual[i], want[i])) return false;
    }
    return true;
  }
  // Null equals only null, so a row that wants a null answer fails on any other value.
  return actual == want;
}

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& reason) {
  // The key named here is the first one that failed, so this text also shows in which order a
  // command reads its keys.
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string missing_key(const std::string& key, const std::string& command) {
  // The command and the key each appear twice. For "request" and "chat_stream" the result is:
  // invalid args `request` for command `chat_stream`: command chat_stream missing required key
  // request.
  return invalid_args(key, command, "command " + command + " missing required key " + key);
}

// Answered is success, Failed an error from the operation itself, and Rejected an argument error,
// found before the operation starts. The last two differ in form, an object against a plain
// string, and `check` tells them apart by that.
enum class Outcome { Answered, Failed, Rejected };

// How strictly the value is compared depends on the outcome: by inclusion for the first two, by
// exact equality for Rejected.
struct Expect {
  Outcome outcome;
  Json value;  // Answered: included in the answer; Failed: included in the AppError object;
               // Rejected: the argument error's text
};

Expect answered(Json value) { return {Outcome::Answered, std::move(value)}; }
Expect failed(Json error) { return {Outcome::Failed, std::move(error)}; }
Expect rejected(std::string text) { return {Outcome::Rejected, Json(std::move(text))}; }

// The last call a fake store took, with the arguments it saw (included, as above).
struct Reached {
  std::string store_call;
  Json args;
};

// One call and what it must lead to. `family` only labels a failure message. A row that leaves
// `reached` out makes no claim about the stores, except that a rejected row must not call one.
struct BindingRow {
  const char* family;
  std::string command;
  Json args;
  Expect expect;
  std::optional<Reached> reached;
};

// Every command family is installed over fake stores that log their calls. The rows of the big
// test share one fixture, so files written by one row are there for the next, while the store logs
// are cleared for each.
class ChatCommandBindingsTest : public test::AgentStoreCommandsTest {
 protected:
  // As an unsigned integer the generation becomes a JSON number in the arguments, in contrast to
  // the text form that the rejected rows send.
  static constexpr std::uint64_t kGen = kGeneration;

  ChatCommandBindingsTest() {
    register_command_families(harness_.dispatcher());
    arrange_with_clients("o1");
    for (const char* id : {"p1", "p2", "p3"}) fs::create_directories(root() / "projects" / id);
  }
  // Cancelled requests are remembered outside the fixture, so they have to be forgotten before the
  // next test.
  ~ChatCommandBindingsTest() override { reset_chat_cancellation_for_testing(); }

  // Each store has its own log, with no common order between them. If several had calls, the later
  // store in this list would win and not the later call, so a row that sets `reached` should touch
  // one store only. The copy stays valid after the logs are cleared.
  std::optional<test::StoreCall> last_store_call() const {
    std::optional<test::StoreCall> last;
    for (const test::StoreLog* log : {&undo_->log, &journal_->log, &recovery_->log, &tasks_->log}) {
      if (!log->calls.empty()) last = log->calls.back();
    }
    return last;
  }

  void check(const BindingRow& row) {
    // The arguments are cut at 160 characters to keep the trace readable; some rows send ids of
    // several hundred.
    SCOPED_TRACE(std::string(row.family) + ": " + row.command + " " + row.args.dump().substr(0, 160));
    // The snapshot and the cleared logs must come before the call, or the effects of an earlier
    // row would be blamed on this one.
    const auto files_before = bindings_tree(root());
    undo_->log.calls.clear();
    journal_->log.calls.clear();
    recovery_->log.calls.clear();
    tasks_->log.calls.clear();

    const test::CommandAnswer a = call(row.command, row.args);
    switch (row.expect.outcome) {
      case Outcome::Answered:
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_TRUE(bindings_includes(a.value, row.expect.value))
            << a.text << "\nwanted " << row.expect.value.dump();
        break;
      case Outcome::Failed:
        EXPECT_FALSE(a.ok);
        // A failed assertion leaves only this function, so the remaining rows are still checked.
        // It also keeps the comparison below from running on a value that is no object.
        ASSERT_TRUE(a.value.is_object()) << "an operation error is an AppError object: " << a.text;
        EXPECT_TRUE(bindings_includes(a.value, row.expect.value))
            << a.text << "\nwanted " << row.expect.value.dump();
        break;
      case Outcome::Rejected:
        EXPECT_FALSE(a.ok);
        // The whole text must match, since it names the key, the command and the reason. The two
        // checks after it hold the other half of the contract: an argument error comes before any
        // effect on files or stores.
        EXPECT_EQ(a.value, row.expect.value) << "an argument error is a plain string";
        EXPECT_EQ(bindings_tree(root()), files_before) << "the data root changed";
        EXPECT_EQ(store_calls(), 0u) << "a store was called";
        break;
    }
    // This stands after the switch, so it applies whatever the outcome, and it shows how the
    // arguments looked once they had been read, for example whether a null arrived as null.
    if (row.reached) {
      const auto last = last_store_call();
      ASSERT_TRUE(last.has_value()) << "no store call";
      EXPECT_EQ(last->name, row.reached->store_call);
      EXPECT_TRUE(bindings_includes(last->args, row.reached->args))
          << last->args.dump() << "\nwanted " << row.reached->args.dump();
    }
  }
};

// A complete message, so that a row built on it fails only because of what it adds. The id also
// goes into the content, which keeps two messages distinct.
Json binding_message(const std::string& id) {
  return {{"id", id}, {"role", "user"}, {"content", "hi " + id},
          {"timestamp", "2026-01-02T03:04:05.000Z"}};
}

// A post with valid fields; the row using it leaves out the generation, and that must be the only
// thing wrong.
Json binding_post(const std::string& context) {
  return {{"project_id", context}, {"thread_id", "general"}, {"role", "user"}, {"content", "Hello"}};
}

TEST_F(ChatCommandBindingsTest, ArgumentsAndAnswersFollowTheContract) {
  // The chat and session commands refuse a foreign organisation with the same status, 403, but
  // with different texts, so each has its own expected object.
  const Json conversation_refused =
      AppError::client(403, std::string(kConversationWorkspaceChanged)).to_json();
  const Json session_refused = AppError::client(403, std::string(kSessionWorkspaceChanged)).to_json();
  // Digits in a string are not converted: where a number is expected, the text is refused by its
  // type.
  const Json gen_as_text = "1";
  const std::string u64_of_text = "invalid type: string \"1\", expected u64";
  // The outcome is valid, so in the settle row the generation is the first key that can fail.
  const Json outcome = {{"ok", true}, {"confirm", "Added"}};
  const Json task_step = {{"projectId", "p1"}, {"taskId", "t1"}, {"stepId", "s1"}, {"ok", true},
                          {"detail", "done"}, {"expectedAccountGeneration", kGen}};
  // The base is taken by value, so `task_step` stays as it is for the next row. update() replaces
  // keys that exist, such as `ok` and `detail`, and adds the others, such as `undoSpec`.
  auto with = [](Json args, const Json& more) {
    args.update(more);
    return args;
  };

  // Many rejected rows carry two faults, and the expected text names the one that is read first. A
  // reordering of the keys in a command therefore shows up here. For the agent count the limit is
  // the type's own: 4294967296 is 2 to the power 32, one more than a u32 can hold, so the error
  // speaks of an invalid value and not of an invalid type.
  const std::vector<BindingRow> rows = {
      // Threads: optional generation and organisation; ChatThread in its response form, with
      // null (never left out) for absent values.
      {"threads", "chat_thread_list_cmd", {{"contextId", "p1"}},
       answered(Json::array({{{"id", "general"}, {"project_id", "p1"}, {"agent_id", nullptr},
                              {"last_message_at", nullptr}, {"last_preview", nullptr}}}))},
      {"threads", "chat_thread_list_cmd", {{"contextId", "p1"}, {"expectedOrgId", nullptr}},
       answered(Json::array({{{"id", "general"}}}))},
      // An empty organisation reaches the check as "", not as none.
      {"threads", "chat_thread_list_cmd", {{"contextId", "p1"}, {"expectedOrgId", ""}},
       failed(conversation_refused)},
      // The generation fails first; the mistyped organisation after it is never read.
      {"threads", "chat_thread_list_cmd",
       {{"contextId", "p1"}, {"expectedAccountGeneration", gen_as_text}, {"expectedOrgId", 5}},
       rejected(invalid_args("expectedAccountGeneration", "chat_thread_list_cmd", u64_of_text))},
      {"threads", "chat_thread_create_cmd", {{"contextId", "p1"}},
       rejected("invalid args `title` for command `chat_thread_create_cmd`: command "
                "chat_thread_create_cmd missing required key title")},
      {"threads", "chat_thread_create_cmd", {{"contextId", "p1"}, {"title", ""}},
       answered({{"title", "New chat"}, {"agent_id", nullptr}})},
      {"threads", "chat_thread_archive_cmd",
       {{"contextId", "p1"}, {"threadId", "general"}, {"archived", "true"}},
       rejected(invalid_args("archived", "chat_thread_archive_cmd",
                             "invalid type: string \"true\", expected a boolean"))},

      // History: a null optional list is none; a null required list is a type error.
      {"history", "save_chat_history_thread_cmd",
       {{"contextId", "p1"}, {"threadId", "general"}, {"messages", {binding_message("m1")}},
        {"removedIds", nullptr}},
       answered(nullptr)},
      {"history", "load_chat_history_thread_cmd", {{"contextId", "p1"}, {"threadId", "general"}},
       answered(Json::array({{{"id", "m1"}}}))},
      {"history", "save_chat_history_thread_cmd",
       {{"contextId", "p1"}, {"threadId", "general"}, {"messages", nullptr}, {"removedIds", {"m1"}}},
       rejected(invalid_args("messages", "save_chat_history_thread_cmd",
                             "invalid type: null, expected a sequence"))},
      // One element that is not a Message fails the list as a whole, before the generation.
      {"history", "save_chat_history",
       {{"workspaceId", "p1"}, {"messages", {binding_message("m2"), {{"id", 5}}}},
        {"expectedAccountGeneration", gen_as_text}},
       rejected(invalid_args("messages", "save_chat_history",
                             "invalid type: integer `5`, expected a string"))},
      {"history", "load_chat_history", {{"workspaceId", "p1"}},
       answered(Json::array({{{"id", "m1"}}}))},

      // Posting: the record is read in its place among the keys.
      {"posting", "chat_post_message_cmd",
       {{"post", {{"project_id", 5}}}, {"expectedAccountGeneration", gen_as_text}},
       rejected(invalid_args("post", "chat_post_message_cmd",
                             "invalid type: integer `5`, expected a string"))},
      {"posting", "chat_post_message_cmd", Json::object(), rejected(missing_key("post", "chat_post_message_cmd"))},
      {"posting", "chat_post_detached_terminal_cmd", {{"post", "x"}},
       rejected(invalid_args("post", "chat_post_detached_terminal_cmd",
                             "invalid type: string \"x\", expected struct ChatPost"))},
      {"posting", "chat_post_detached_terminal_cmd",
       {{"post", binding_post("p1")}, {"orgId", "o1"}, {"hasDeliveryEvidence", true}},
       rejected(missing_key("expectedAccountGeneration", "chat_post_detached_terminal_cmd"))},
      {"posting", "chat_stream", Json::object(), rejected(missing_key("request", "chat_stream"))},
      {"posting", "chat_stream", {{"request", "x"}},
       rejected(invalid_args("request", "chat_stream",
                             "invalid type: string \"x\", expected struct ChatRequest"))},

      // Running turns: a request id is bounded by the command (false beyond 512 bytes), not by
      // the file-name limit of ids.
      {"turns", "cancel_chat_cmd", {{"requestId", std::string(200, 'r')}}, answered(true)},
      {"turns", "cancel_chat_cmd", {{"requestId", std::string(513, 'r')}}, answered(false)},
      {"turns", "steer_chat_cmd", {{"requestId", std::string(200, 's')}, {"text", "left"}},
       answered(false)},
      {"turns", "steer_chat_cmd", {{"requestId", "r"}, {"text", nullptr}},
       rejected(invalid_args("text", "steer_chat_cmd", "invalid type: null, expected a string"))},

      // Undo.
      {"undo", "chat_undo_consume_cmd",
       {{"projectId", "p1"}, {"expectedAccountGeneration", kGen}, {"expectedOrgId", "o1"}},
       rejected("invalid args `rowId` for command `chat_undo_consume_cmd`: command "
                "chat_undo_consume_cmd missing required key rowId")},
      {"undo", "chat_undo_consume_cmd",
       {{"rowId", "unknown"}, {"projectId", "p1"}, {"expectedAccountGeneration", kGen},
        {"expectedOrgId", "o1"}},
       answered(nullptr), Reached{"consume", {{"row", "unknown"}, {"org", "o1"}}}},
      {"undo", "chat_undo_consume_cmd",
       {{"rowId", "r1"}, {"projectId", "p1"}, {"expectedAccountGeneration", kGen},
        {"expectedOrgId", "o2"}},
       failed(session_refused)},
      {"undo", "chat_undo_target_gone_cmd",
       {{"projectId", "p1"}, {"action", "delete_board_item"}, {"payload", nullptr},
        {"expectedAccountGeneration", kGen}, {"expectedOrgId", "o1"}},
       answered(true), Reached{"target_gone", {{"payload", nullptr}}}},
      {"undo", "chat_undo_target_gone_cmd",
       {{"projectId", "p1"}, {"action", "delete_board_item"}, {"expectedAccountGeneration", kGen}},
       rejected(missing_key("payload", "chat_undo_target_gone_cmd"))},
      {"undo", "chat_undo_register_cmd", {{"entry", 3}, {"expectedAccountGeneration", gen_as_text}},
       rejected(invalid_args("entry", "chat_undo_register_cmd",
                             "invalid type: integer `3`, expected struct ChatUndoEntry"))},
      // A null entity reaches the fingerprint, whose reader refuses it.
      {"undo", "creation_undo_fingerprint_cmd", {{"entityKind", "board_item"}, {"entity", nullptr}},
       failed({{"kind", "json"}})},

      // Action executions.
      {"actions", "action_execution_settle_cmd",
       {{"projectId", "p1"}, {"executionKey", "k1"}, {"outcome", outcome},
        {"expectedAccountGeneration", gen_as_text}, {"expectedOrgId", 5}},
       rejected(invalid_args("expectedAccountGeneration", "action_execution_settle_cmd", u64_of_text))},

      // Turn recovery: the message is read before the flag after it.
      {"recovery", "harness_recovery_import_legacy_cmd",
       {{"contextId", "p1"}, {"threadId", "general"}, {"message", {{"id", 5}}}},
       rejected(invalid_args("message", "harness_recovery_import_legacy_cmd",
                             "invalid type: integer `5`, expected a string"))},

      // Tasks: the generation is required; the organisation passes unchanged.
      {"tasks", "tasks_list_cmd", {{"projectId", "p1"}},
       rejected(missing_key("expectedAccountGeneration", "tasks_list_cmd"))},
      {"tasks", "tasks_list_cmd",
       {{"projectId", "p1"}, {"expectedAccountGeneration", kGen}, {"expectedOrgId", ""}},
       answered(Json::array()), Reached{"load_tasks", {{"origin", {{"generation", kGen}, {"org", ""}}}}}},
      {"tasks", "tasks_list_cmd",
       {{"projectId", "p1"}, {"expectedAccountGeneration", kGen}, {"expectedOrgId", nullptr}},
       answered(Json::array()), Reached{"load_tasks", {{"origin", {{"org", nullptr}}}}}},
      {"tasks", "task_create_cmd",
       {{"projectId", "p1"}, {"plan", "p"}, {"sourceMessageId", nullptr},
        {"expectedAccountGeneration", kGen}},
       answered(nullptr), Reached{"create_task", {{"source", nullptr}, {"thread", nullptr}}}},
      {"tasks", "task_complete_step_cmd", with(task_step, {{"undoSpec", nullptr}}), answered(Json::object()),
       Reached{"complete_step", {{"undo", nullptr}, {"detail", "done"}}}},
      {"tasks", "task_complete_step_cmd", with(task_step, {{"detail", ""}}), answered(Json::object()),
       Reached{"complete_step", {{"detail", ""}}}},
      {"tasks", "task_complete_step_cmd", with(task_step, {{"undoSpec", "undo it"}}),
       rejected(invalid_args("undoSpec", "task_complete_step_cmd",
                             "invalid type: string \"undo it\", expected struct ActionUndoSpec"))},
      {"tasks", "task_complete_step_cmd",
       with(task_step, {{"undoSpec", {{"action", "a"}, {"payload", nullptr}}}}),
       rejected(invalid_args("undoSpec", "task_complete_step_cmd", "missing field `undone`"))},
      {"tasks", "task_complete_step_cmd", with(task_step, {{"ok", "true"}}),
       rejected(invalid_args("ok", "task_complete_step_cmd",
                             "invalid type: string \"true\", expected a boolean"))},

      // Design sessions.
      {"design sessions", "spawn_design_agents_cmd",
       {{"projectId", "p1"}, {"brief", "b"}, {"agentCount", 4294967296ULL},
        {"expectedAccountGeneration", kGen}},
       rejected(invalid_args("agentCount", "spawn_design_agents_cmd",
                             "invalid value: integer `4294967296`, expected u32"))},
      {"design sessions", "design_session_logs_cmd", {{"projectId", "p1"}, {"expectedOrgId", "o1"}},
       rejected(missing_key("expectedAccountGeneration", "design_session_logs_cmd"))},
  };
  // The order of the rows matters. The thread lists expect a single thread without a last message,
  // so they come before the row that creates a thread and the one that saves m1. The history loads
  // expect m1 alone, so they need that save before them and no effect from the rejected saves in
  // between.
  for (const BindingRow& row : rows) check(row);
}

// The two task commands answer their argument error from their task, once.
TEST_F(ChatCommandBindingsTest, TaskCommandsAnswerAMissingRecordOnceFromTheirTask) {
  // These executors hold their tasks until told to run, which lets the test look at the state
  // between the call and its task. A dispatcher of its own is needed, since executors are given at
  // construction.
  test::ManualExecutors executors;
  Dispatcher dispatcher(Context{}, executors.executors());
  register_command_families(dispatcher);
  for (const auto& [command, key] :
       {std::pair<std::string, std::string>{"chat_post_message_cmd", "post"}, {"chat_stream", "request"}}) {
    // Every answer is collected, not just the last, so a second one would show in the count. The
    // list is new for each command.
    std::vector<std::pair<bool, std::string>> answers;
    dispatcher.invoke(shell::Call(
        command, Json::object(),
        shell::Responder([&answers](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); },
                         command)));
    EXPECT_TRUE(answers.empty()) << command << " answered before its task ran";
    // The command has queued one task and said nothing yet. An answer given straight from invoke()
    // would fail the check above this one.
    EXPECT_EQ(executors.workers.pending(), 1u) << command;
    executors.run_all();
    ASSERT_EQ(answers.size(), 1u) << command;
    EXPECT_FALSE(answers[0].first);
    // The responder receives JSON text, so the plain string comes in quotes and has to be parsed
    // before it is compared.
    EXPECT_EQ(Json::parse(answers[0].second), missing_key(key, command));
  }
}

}  // namespace
}  // namespace zorv::app
