// Action execution commands and the chat action scope over fake stores: what the journal is
// given (the project incarnation as scope), the answers' JSON forms, and the scope under each
// kind of turn authority.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/agent_store_fixture.hpp"
#include "chat/chat_request.hpp"
#include "chat/turn_recovery.hpp"
#include "store/account_boundary.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using Opt = std::optional<std::string>;
using test::CommandAnswer;
using Kind = chat::ChatTurnKind;

// Adds the origin arguments that these commands share to the fixture with the fake stores. Tests
// prepare what the fake journal or the fake recovery will answer, call a command, then compare
// both the answer's JSON and the arguments that the fake logged.
class ActionCommandsTest : public test::AgentStoreCommandsTest {
 protected:
  // Fills in project, generation and organisation so that they agree: "o1" goes with project p1,
  // and no organisation goes with p3 and an explicit null.
  static Json with_origin(Json args, const Opt& org = "o1") {
    args["projectId"] = org ? "p1" : "p3";
    args["expectedAccountGeneration"] = kGeneration;
    args["expectedOrgId"] = org ? Json(*org) : Json(nullptr);
    return args;
  }
};

// The fakes keep their log across arrange(), so the calls are numbered 0 to 3 through the whole
// test.
TEST_F(ActionCommandsTest, JournalCallsCarryTheProjectIncarnation) {
  arrange("o1");
  const std::string digest(64, 'F');
  // Prepares the fake's answer to begin: an action already settled, with its two optional fields
  // unset.
  journal_->began.kind = actions::action_journal::ActionExecutionBegin::Kind::Settled;
  journal_->began.outcome = actions::action_journal::ActionExecutionOutcome{true, "Added", std::nullopt, std::nullopt};
  const CommandAnswer begin = call(
      "action_execution_begin_cmd",
      with_origin({{"executionKey", "k1"}, {"action", "add_note"}, {"actionDigest", digest}}));
  // Unset optional fields are left out of the JSON altogether, not written as null.
  EXPECT_EQ(begin.text, R"({"kind":"settled","outcome":{"ok":true,"confirm":"Added"}})");
  // The creation time is part of the scope, so a later project that reused the id p1 would have a
  // different scope.
  const Json scope{{"project", "p1"}, {"org", "o1"}, {"created", "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(journal_->log.calls.at(0).args,
            (Json{{"scope", scope}, {"key", "k1"}, {"action", "add_note"}, {"digest", digest}}));

  // The journal's outcome is the answer, not the one sent (the first settled outcome wins).
  journal_->held = actions::action_journal::ActionExecutionOutcome{
      false, "First", true, types::ActionUndoSpec{"delete_note", types::FreeJson(), "Removed"}};
  const CommandAnswer settle =
      call("action_execution_settle_cmd",
           with_origin({{"executionKey", "k1"}, {"outcome", {{"ok", true}, {"confirm", "Second"}, {"quiet", nullptr}}}}));
  EXPECT_EQ(settle.text,
            R"({"ok":false,"confirm":"First","quiet":true,"undoSpec":{"action":"delete_note","payload":null,"undone":"Removed"}})");
  // The null "quiet" that was sent counts as unset and is not passed on.
  EXPECT_EQ(journal_->log.calls.at(1).args["outcome"], (Json{{"ok", true}, {"confirm", "Second"}}));

  EXPECT_EQ(call("action_execution_acknowledge_cmd", with_origin({{"executionKeys", {"k1", "k2"}}})).text,
            "null");
  EXPECT_EQ(journal_->log.calls.at(2).args["keys"], (Json{"k1", "k2"}));

  // A project outside every organisation: its scope has no organisation.
  arrange(std::nullopt);
  ASSERT_TRUE(call("action_execution_acknowledge_cmd", with_origin({{"executionKeys", Json::array()}}, std::nullopt)).ok);
  // The organisation is present as null in the scope, not missing from it.
  EXPECT_EQ(journal_->log.calls.at(3).args["scope"]["org"], nullptr);

  // An outcome that does not read is an argument error; nothing reaches the journal.
  arrange("o1");
  // The outcome lacks "confirm", so it cannot be read.
  const CommandAnswer bad = call("action_execution_settle_cmd",
                                 with_origin({{"executionKey", "k1"}, {"outcome", {{"ok", true}}}}));
  EXPECT_FALSE(bad.ok);
  // Still the four earlier calls.
  EXPECT_EQ(journal_->log.calls.size(), 4u);
}

// The journal itself behind the commands: every guard step refuses before the journal is read
// (an unreadable journal would answer its load error), and a call that passes them reaches it.
TEST_F(ActionCommandsTest, TheJournalIsReadOnlyAfterTheGuardSteps) {
  namespace aj = actions::action_journal;
  arrange("o1");
  // Takes the fake away, so the commands work on the journal file.
  aj::set_store(nullptr);
  const std::filesystem::path journal = aj::journal_path();
  // The stream is a temporary and closes at the end of the statement, so the broken text is on
  // disk before the first command. From here on, any read of the journal shows up as a JSON error.
  std::ofstream(journal) << "not json";
  // The digest is in capitals on purpose; the last check of this test looks at how it is stored.
  const Json begin_args{{"executionKey", "k1"}, {"action", "add_note"}, {"actionDigest", std::string(64, 'A')}};
  const Json settle_args{{"executionKey", "k1"}, {"outcome", {{"ok", true}, {"confirm", "Added"}}}};
  const Json ack_args{{"executionKeys", {"k1"}}};
  // Unlike with_origin, this lets project, generation and organisation disagree, so that each case
  // can break one guard.
  const auto build = [](Json args, const char* project, std::uint64_t generation, const char* org) {
    args["projectId"] = project;
    args["expectedAccountGeneration"] = generation;
    args["expectedOrgId"] = org;
    return args;
  };
  // The first four cases each fail at a different guard. The last passes them all and must run
  // into the broken file.
  const struct {
    const char* what;
    const char* project;
    std::uint64_t generation;
    const char* org;
    std::string want;
  } cases[] = {
      {"stale generation", "p1", kGeneration - 1, "o1", account_boundary::kRefusal},
      {"another organisation expected", "p1", kGeneration, "o2",
       "request rejected (403): The design session workspace changed before this operation completed."},
      {"project of another organisation", "p2", kGeneration, "o1",
       "request rejected (403): That project does not belong to the active workspace."},
      {"unknown project", "nope", kGeneration, "o1", "request rejected (404): Project nope not found"},
      {"every check passes", "p1", kGeneration, "o1", "json: " + journal.string() + ": "},
  };
  for (const auto& c : cases) {
    // Each guard case runs for all three commands, 15 calls in total, because each command has to
    // apply the guards itself.
    for (const auto& [name, args] : {std::pair{"action_execution_begin_cmd", begin_args},
                                     std::pair{"action_execution_settle_cmd", settle_args},
                                     std::pair{"action_execution_acknowledge_cmd", ack_args}}) {
      const std::string got = outcome(call(name, build(args, c.project, c.generation, c.org)));
      // Only the start is compared, since the parser's own text follows the path in the last case.
      EXPECT_TRUE(got.starts_with(c.want)) << name << ", " << c.what << ": " << got;
    }
  }

  // With the broken file gone the journal starts empty, and one key can be followed through its
  // phases.
  std::filesystem::remove(journal);
  const auto args = [&](const Json& a) { return build(a, "p1", kGeneration, "o1"); };
  EXPECT_EQ(call("action_execution_begin_cmd", args(begin_args)).text, R"({"kind":"execute"})");
  // The same key again before any outcome was settled: the action may or may not have run, so the
  // answer is not "execute" a second time.
  EXPECT_EQ(call("action_execution_begin_cmd", args(begin_args)).text, R"({"kind":"indeterminate"})");
  EXPECT_EQ(call("action_execution_settle_cmd", args(settle_args)).text, R"({"ok":true,"confirm":"Added"})");
  EXPECT_EQ(call("action_execution_acknowledge_cmd", args(ack_args)).text, "null");
  // Acknowledging does not forget the key: a further begin still gets the settled outcome and does
  // not run the action again.
  EXPECT_EQ(call("action_execution_begin_cmd", args(begin_args)).text,
            R"({"kind":"settled","outcome":{"ok":true,"confirm":"Added"}})");
  // Held while the file is read directly, as the commands share this journal.
  std::lock_guard lock(aj::journal_lock());
  const std::vector<aj::ActionExecutionEntry> stored = aj::load_in(journal);
  // Three begins with one key left a single entry.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].phase, aj::ActionExecutionPhase::Acknowledged);
  EXPECT_EQ(stored[0].project_created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(stored[0].org_id, "o1");
  // The capitals that were sent are stored as small letters.
  EXPECT_EQ(stored[0].action_digest, std::string(64, 'a'));
}

TEST_F(ActionCommandsTest, ScopeWithoutASourceOrOrganisationIsUnrestricted) {
  const std::string unrestricted = R"({"allowed":true,"userRequest":"","canPin":false,"model":null})";
  // A board request like this one does not allow create_look, as the next test shows. The answer
  // "allowed" therefore means that the authority was not consulted.
  recovery_->authority = chat::HarnessActionAuthority{"Add a note to the board", Kind::User, "m1"};
  arrange("o1");
  // No source message is given, so there is no turn whose authority could be looked up.
  EXPECT_EQ(call("chat_action_scope_cmd", with_origin({{"threadId", "general"}, {"action", "create_look"}})).text,
            unrestricted);
  arrange(std::nullopt);
  // Now there is a source message, but the project belongs to no organisation.
  EXPECT_EQ(call("chat_action_scope_cmd",
                 with_origin({{"sourceMessageId", "m1"}, {"threadId", "general"}, {"action", "create_look"}},
                             std::nullopt))
                .text,
            unrestricted);
  EXPECT_TRUE(recovery_->log.calls.empty()) << "no authority is asked for";
}

// Each case sets the authority of the turn, asks about one action and compares the whole answer.
// User and continuation turns restrict by the request's text, and the other kinds leave the action
// unrestricted.
TEST_F(ActionCommandsTest, ScopeFollowsTheAuthorityOfUserAndContinuationTurns) {
  arrange("o1");
  const std::string board_note = "Add a note to the board about the lighting";
  // A case without a server tests the chat's own actions; with one, the same kind of name is
  // judged as a tool of that server. So organize_board is refused alone but allowed for
  // zorv-canvas.
  const struct {
    std::optional<chat::HarnessActionAuthority> authority;
    const char* action;
    Opt server;
    bool allowed;
    std::string user_request;
    bool can_pin;
    Json model;
  } cases[] = {
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "add_note", std::nullopt, true, board_note, true, "m1"},
      {chat::HarnessActionAuthority{board_note, Kind::Continuation, std::nullopt}, "add_note", std::nullopt, true,
       board_note, true, nullptr},
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "create_look", std::nullopt, false, board_note,
       true, "m1"},
      // The server branch: reads pass, writes follow the page they change, unknown tools do not.
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "organize_board", std::nullopt, false,
       board_note, true, "m1"},
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "organize_board", "zorv-canvas", true,
       board_note, true, "m1"},
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "update_look", "zorv-design", false,
       board_note, true, "m1"},
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "get_node_info", "zorv-design", true,
       board_note, true, "m1"},
      {chat::HarnessActionAuthority{board_note, Kind::User, "m1"}, "no_such_tool", "zorv-design", false,
       board_note, true, "m1"},
      // Recap and legacy turns, and a reply without a record, carry no authority.
      {chat::HarnessActionAuthority{board_note, Kind::Recap, "m1"}, "create_look", std::nullopt, true, "", false,
       nullptr},
      {chat::HarnessActionAuthority{board_note, Kind::Legacy, "m1"}, "create_look", std::nullopt, true, "", false,
       nullptr},
      {std::nullopt, "create_look", std::nullopt, true, "", false, nullptr},
  };
  for (const auto& c : cases) {
    recovery_->authority = c.authority;
    Json args = with_origin({{"sourceMessageId", "m7"}, {"threadId", "t2"}, {"action", c.action}});
    // The argument is left out when there is no server, not sent as null.
    if (c.server) args["server"] = *c.server;
    const CommandAnswer a = call("chat_action_scope_cmd", args);
    // The turn kind appears as its number, so a failure can be matched to its row.
    const std::string label = std::string(c.action) + " / " + c.server.value_or("-") + " / " +
                              (c.authority ? std::to_string(static_cast<int>(c.authority->turn_kind)) : "none");
    ASSERT_TRUE(a.ok) << label << ": " << a.text;
    EXPECT_EQ(a.value, (Json{{"allowed", c.allowed}, {"userRequest", c.user_request}, {"canPin", c.can_pin},
                             {"model", c.model}}))
        << label;
  }
  // The lookup uses the thread and message from the arguments, together with the project and its
  // organisation. The "m7" sent here differs from the authority's "m1", so the two cannot be
  // confused.
  EXPECT_EQ(recovery_->log.calls.at(0).args,
            (Json{{"project", "p1"}, {"thread", "t2"}, {"message", "m7"}, {"org", "o1"}}));
}

}  // namespace
}  // namespace zorv::app
