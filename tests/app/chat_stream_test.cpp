// The chat turn command against a loopback model fake: response ids, the composed message and
// system prompt of each kind of chat, Home focus checks, planning, a stop before or during the
// turn, an account switch during the turn, an account transition that stops a running turn,
// crash-recovery staging checks and the final message.
#include "app/chat_stream.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent_stream.hpp"
#include "agent/agent_tool_layer.hpp"
#include "agent/self_improve.hpp"
#include "agent/tool_surface.hpp"
#include "account/account_transitions.hpp"
#include "agent/turn_tools.hpp"
#include "app/chat_context.hpp"
#include "app/chat_learning.hpp"
#include "app/chat_turn_admission.hpp"
#include "app/agent_store_commands.hpp"
#include "app/chat_turn_values.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "chat/chat_request.hpp"
#include "core/text.hpp"
#include "llm/hosted.hpp"
#include "llm/keys.hpp"
#include "llm/stream.hpp"
#include "memory/engine.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/running_turns.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/listening_window.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "recovery/harness_reconcile.hpp"
#include "recovery/harness_recovery.hpp"
#include "prompt/master_prompt.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "tools/agent_surface.hpp"
#include "tools/dispatch.hpp"
#include "types/registry.hpp"
#include "usage/scope_telemetry.hpp"
#include "usage/turn_ledger.hpp"
#include "workspace/paths.hpp"
#include "workspace/scope_overlay.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

// Shared set-up for whole turns through chat_stream. One orchestrator, one memory engine and one
// data root serve all the runs within a test, so records, dropped-turn lines and received requests
// add up from run to run; a test that looks at a later run has to note how many requests came
// before it.
class ChatStreamTest : public orchestrator::turn_test::TurnModelTest {
 protected:
  void SetUp() override {
    // The base goes first because the later steps use its settings helper and its fake model
    // server.
    TurnModelTest::SetUp();
    reopen_learning_tasks_for_testing();  // an in-process instance's end closes the set
    install_services();  // learning's model routing and the chat action feed, as at start-up
    ::setenv("OPENAI_API_KEY", "sk-test", 1);
    test::arrange_orgs_with_clients("o1");  // p1 and c1 in o1, p2 and c2 in o2
    // The active organisation is the one request() names, so a default request belongs to the
    // current organisation.
    settings({{"active_org_id", "o1"}, {"ai_provider", "openai"}});
    reply_with("All set.");
  }
  // The learning pool's threads end with the test: a later test that forks would otherwise hand
  // its child a pool whose threads do not exist there, and the child's shutdown would wait on them.
  void TearDown() override {
    shutdown_learning_tasks();
    // The set is opened again after the shutdown because it is shared by the whole process, and
    // the next test may start tasks.
    reopen_learning_tasks_for_testing();
    TurnModelTest::TearDown();
  }

  // Gives a user turn that is complete enough to be accepted as it stands; tests then change or
  // clear one field. The cancellation tests depend on the request id set here, since they cancel
  // by that id.
  chat::ChatRequest request(std::string workspace, std::string message = "hello there") const {
    chat::ChatRequest r;
    r.workspace_id = std::move(workspace);
    r.org_id = "o1";
    r.project_created_at = "2026-01-01T00:00:00Z";
    r.message = std::move(message);
    r.turn_kind = chat::ChatTurnKind::User;
    // Copied from r.message and not from the parameter, which was moved from two lines earlier.
    r.user_request = r.message;
    r.request_id = "req-1";
    r.thread_id = "t-1";
    r.model = "gpt-6";
    return r;
  }

  // A model reply of `content` in one streamed event.
  static FakeResponse streamed(std::string_view content) {
    // The body is a server-sent event stream, so the content type is changed to say so before the
    // reply is returned.
    FakeResponse resp = FakeResponse::text(200, orchestrator::turn_test::sse_reply(content));
    resp.content_type = "text/event-stream";
    return resp;
  }
  // The account changes while the model answers.
  void switch_account_on_the_model_call() {
    // The generation is raised inside the server's handler, so the turn has already begun under
    // the old value and is waiting for its answer. It goes up by one from whatever it is now, so
    // the helper needs no known starting value.
    srv.set_fallback([](const RecordedRequest&) {
      account_boundary::set_generation_for_testing(account_boundary::generation() + 1);
      return streamed("late");
    });
  }

  // Runs the turn with a default AppHandle, that is, with no running application behind it. Tests
  // that read window events use run_in_app instead.
  std::expected<chat::Message, AppError> run(const chat::ChatRequest& r) {
    return chat_stream(shell::AppHandle(), orch_, engine_, r);
  }

  // The system and last user message of the first chat-turn request the fake received.
  std::pair<std::string, std::string> sent_system_and_user(std::size_t from = 0) const {
    // Requests before `from` are passed over. A test takes srv.requests().size() before a run and
    // hands it in here to read that run's prompt rather than an earlier one.
    const auto all = srv.requests();
    for (std::size_t i = from; i < all.size(); ++i) {
      const RecordedRequest& req = all[i];
      // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
      // not an object and is skipped by the next check.
      const Json body = Json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("messages")) continue;
      std::string system;
      std::string user;
      // Later messages overwrite earlier ones, so what remains is the last string content of each
      // role. Content that is not a string, such as a list of parts, is ignored.
      for (const Json& m : body["messages"]) {
        if (m["role"] == "system" && m["content"].is_string()) system = m["content"];
        if (m["role"] == "user" && m["content"].is_string()) user = m["content"];
      }
      // The planning call is recognised by a phrase of its prompt. Without this skip, a turn with
      // planning on would report the planner's prompt as its own.
      if (user.find("Produce a plan.") != std::string::npos) continue;  // the planning call
      return {system, user};
    }
    // Two empty strings mean that no turn request was sent, which the test of an early stop checks
    // for.
    return {};
  }

  std::vector<std::string> dropped_reasons() const {
    // Returns the reason of each recorded dropped turn, in file order, so a test can compare the
    // whole list and catch an extra line as well as a missing one.
    std::vector<std::string> out;
    const auto path = fsutil::data_root() / usage::kDroppedTurnsFile;
    std::error_code ec;
    // The file need not exist when no turn was dropped, so its absence counts as an empty list.
    if (!std::filesystem::exists(path, ec)) return out;
    std::istringstream lines(zorv::test::slurp(path));
    for (std::string line; std::getline(lines, line);) {
      // A line that is not valid JSON makes parse throw, which fails the test instead of hiding
      // the bad line.
      if (!line.empty()) out.push_back(Json::parse(line)["reason"]);
    }
    return out;
  }

  // Googletest builds a new fixture object for each test, so a tool slot set on this orchestrator
  // by one test does not reach the next.
  orchestrator::Orchestrator orch_;
  memory::MemoryEngine engine_;
};

// The rows fix the precedence. A prefix wins over the identity and also keeps the no-client note
// out, even when the client is unknown. Without a prefix the note stands directly before the
// message, after the identity if there is one, with no separator added between note and message.
TEST(ComposeChatMessageTest, PrefixIdentityOrNoClientNote) {
  const std::string note(master_prompt::no_client_note());
  const struct {
    std::optional<std::string> prefix, identity;
    bool knows;
    std::string want;
  } cases[] = {
      {"P", "I", true, "P\n\nM"},
      {"P", std::nullopt, false, "P\n\nM"},
      {std::nullopt, "I", true, "I\n\nM"},
      {std::nullopt, std::nullopt, true, "M"},
      {std::nullopt, "I", false, "I\n\n" + note + "M"},
      {std::nullopt, std::nullopt, false, note + "M"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_chat_message(c.prefix, c.identity, c.knows, "M"), c.want);
  }
}

TEST_F(ChatStreamTest, ResponseIdsAreTrimmedAndBounded) {
  // The limit applies to the trimmed id: 512 characters pass and 513 are refused, " abc " becomes
  // "abc", and three blanks trim to nothing and are refused.
  const struct {
    std::string response_id;
    bool ok;
  } cases[] = {{" abc ", true}, {std::string(512, 'r'), true}, {std::string(513, 'r'), false},
               {"   ", false}};
  std::size_t refusals = 0;
  for (const auto& c : cases) {
    auto r = request("p1");
    r.response_id = c.response_id;
    const auto message = run(r);
    // An assertion is used here, so the branches below can read the value or the error without
    // checking again which of them is present.
    ASSERT_EQ(message.has_value(), c.ok) << c.response_id.size();
    if (c.ok) {
      EXPECT_EQ(message->id, std::string(text::trim(c.response_id)));
    } else {
      ++refusals;
      EXPECT_EQ(message.error().message(),
                "request rejected (400): " + std::string(kInvalidResponseId));
    }
  }
  // Two of the four rows are refused, so two "gate" lines are expected. This shows that a request
  // turned away at the start is still recorded as a dropped turn.
  const auto reasons = dropped_reasons();
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "gate"),
            static_cast<std::ptrdiff_t>(refusals));
}

TEST_F(ChatStreamTest, ProjectChatSendsIdentityActionsCarouselAndObjectives) {
  const auto message = run(request("p1"));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value. The other tests rely on the same thing.
  ASSERT_TRUE(message) << message.error().message();
  const auto [system, user] = sent_system_and_user();
  // The parts are joined by a blank line, except that the objectives follow the carousel text
  // after a single newline. The check is on the start of the prompt because more text may come
  // after these parts.
  const std::string stage1 = master_prompt::master_prompt() + "\n\n" +
                             std::string(master_prompt::project_sections_text()) + "\n\n" +
                             std::string(master_prompt::carousel_editor_text()) + "\n" +
                             std::string(master_prompt::objectives_text());
  EXPECT_TRUE(system.starts_with(stage1)) << system.substr(0, 200);
  // The project has no client and no talent: the note comes after the identity line, behind
  // the project digest.
  EXPECT_NE(user.find(std::string(master_prompt::no_client_note()) + "hello there"),
            std::string::npos);

  EXPECT_EQ(message->role, "assistant");
  EXPECT_EQ(message->content, "All set.");
  // request() leaves planning off, so the reply carries the default plan. The routing record is
  // present too, although automatic routing was not asked for.
  ASSERT_TRUE(message->plan);
  EXPECT_EQ(*message->plan, default_plan());
  EXPECT_FALSE(message->tool_calls);
  EXPECT_TRUE(message->routing);
  EXPECT_TRUE(dropped_reasons().empty());
}

TEST_F(ChatStreamTest, BrainAndHomeChatsGetTheirOwnSystemPrompts) {
  ASSERT_TRUE(run(request("client:c1")));
  EXPECT_TRUE(sent_system_and_user().first.starts_with(
      master_prompt::master_prompt() + "\n\n" + std::string(master_prompt::brain_text())));

  // The fake keeps the requests of all runs, so the mark taken here makes the next lookup start at
  // the coming run.
  std::size_t mark = srv.requests().size();
  settings({{"active_org_id", "o1"}, {"ai_provider", "openai"}, {"custom_system_prompt", "   "}});
  ASSERT_TRUE(run(request("client:c1")));
  EXPECT_TRUE(sent_system_and_user(mark).first.starts_with(master_prompt::master_prompt()))
      << "a blank custom prompt counts as none";

  mark = srv.requests().size();
  settings({{"active_org_id", "o1"}, {"ai_provider", "openai"}, {"custom_system_prompt", "Be brief."}});
  // The custom prompt takes the place of the master prompt at the very start, not somewhere behind
  // it.
  ASSERT_TRUE(run(request("home")));
  EXPECT_TRUE(sent_system_and_user(mark).first.starts_with("Be brief."));
}

TEST_F(ChatStreamTest, HomeFocusIsCheckedAgainstTheOrganisation) {
  // Requests are made for o1, so c2 and p2 from o2 are refused with 403. A talent is refused with
  // 400, as an invalid focus and not as a foreign one. The client and project of o1 pass.
  const struct {
    std::string focus;
    std::string error;  // empty: accepted
  } cases[] = {
      {"client:c2", "request rejected (403): " + std::string(kForeignHomeFocus)},
      {"project:p2", "request rejected (403): " + std::string(kForeignHomeFocus)},
      {"talent:x", "request rejected (400): Invalid Home focus"},
      {"client:c1", ""},
      {"project:p1", ""},
  };
  for (const auto& c : cases) {
    auto r = request("home");
    r.focus = c.focus;
    const auto message = run(r);
    if (c.error.empty()) {
      EXPECT_TRUE(message) << c.focus << ": " << message.error().message();
    } else {
      ASSERT_FALSE(message) << c.focus;
      EXPECT_EQ(message.error().message(), c.error) << c.focus;
    }
  }
}

TEST_F(ChatStreamTest, AReplyWithActionMarkupNeedsTheRecoveryIds) {
  // The markup in the reply is what makes the two ids necessary; a turn whose reply has none may
  // finish without a request id, as OneToolRoundEndToEnd does.
  reply_with("Adding it. <action>{\"action\":\"add_note\",\"params\":{}}</action>");
  auto r = request("p1");
  r.request_id.reset();
  const auto without_request = run(r);
  ASSERT_FALSE(without_request);
  EXPECT_EQ(without_request.error().message(),
            "request rejected (400): " + std::string(kMissingRecoveryRequestId));

  // The request is built anew so that the request id is back and the thread id is the one thing
  // missing.
  r = request("p1");
  r.thread_id.reset();
  const auto without_thread = run(r);
  ASSERT_FALSE(without_thread);
  EXPECT_EQ(without_thread.error().message(),
            "request rejected (400): " + std::string(kMissingRecoveryThreadId));

  EXPECT_TRUE(run(request("p1"))) << "with both ids the reply is staged";
  EXPECT_TRUE(run(request("client:c1"))) << "only project chats are staged";
}

// A project turn holds its lease while it runs; a reply with markup is kept with the request it
// answered, which the chat action scope then reads back.
TEST_F(ChatStreamTest, AProjectTurnLeasesItsProjectAndKeepsAReplyWithMarkup) {
  // Tries to remove p1 and gives back either "deleted" or the text of the refusal, so one
  // comparison covers both outcomes. The refusal comes as an AppError thrown inside the try block.
  const auto delete_p1 = [] {
    try {
      // Ownership is held from the load to the save, so that no other change to the registry can
      // fall between the two and be overwritten.
      const registry::RegistryOwnership owned = registry::lock_registry_ownership();
      types::Registry r = registry::load_registry();
      std::erase_if(r.projects, [](const types::Project& p) { return p.id == "p1"; });
      // The checked save is used on purpose; the arranging code elsewhere in these tests uses
      // save_registry_unchecked.
      registry::save_registry(r);
      return std::string("deleted");
    } catch (const AppError& e) {
      return e.message();
    }
  };
  // One text serves both situations tested below: a kept reply waiting for reconciliation and a
  // turn that is still running.
  const std::string kAwaiting =
      "request rejected (409): That project has an AI turn awaiting crash recovery and cannot be "
      "deleted or replaced yet. Reopen its chat to finish reconciliation.";

  // A markup reply is kept with its request's authority.
  reply_with("Adding it. <action>{\"action\":\"add_note\",\"params\":{}}</action>");
  chat::ChatRequest asked = request("p1", "Add a note to the board about the lighting");
  // These ids differ from the defaults of request(), so the record checks below show that the
  // values came from this request.
  asked.thread_id = "t-7";
  asked.request_id = "req-7";
  const auto kept = run(asked);
  ASSERT_TRUE(kept) << kept.error().message();
  const auto records = recovery::harness_recovery::load_in(recovery::harness_recovery::recovery_path()).records;
  // The count is asserted before records[0] is read, since indexing an empty vector is undefined
  // behaviour.
  ASSERT_EQ(records.size(), 1u);
  // The key names the project by id and creation time and ends with the id of the reply. The
  // request id is not part of it and is checked on its own.
  EXPECT_EQ(records[0].key, (chat::HarnessRecoveryKey{std::nullopt, "o1", "p1", "2026-01-01T00:00:00Z", "t-7",
                                                      kept->id}));
  EXPECT_EQ(records[0].request_id, "req-7");
  EXPECT_EQ(records[0].message.content, kept->content);
  ASSERT_TRUE(records[0].action_authority);
  // The authority holds what the user typed, not the model's text with the markup.
  EXPECT_EQ(records[0].action_authority->user_request, "Add a note to the board about the lighting");
  EXPECT_EQ(records[0].action_authority->turn_kind, chat::ChatTurnKind::User);

  // The command finds the record by project, thread and reply id. The generation is read at the
  // moment of the call because the command is told which account state the caller expects.
  zorv::test::CommandHarness harness;
  register_agent_store_commands(harness.dispatcher());
  const auto scope = harness.call("chat_action_scope_cmd",
                                  {{"projectId", "p1"}, {"sourceMessageId", kept->id}, {"threadId", "t-7"},
                                   {"action", "add_note"}, {"expectedAccountGeneration", account_boundary::generation()},
                                   {"expectedOrgId", "o1"}});
  ASSERT_TRUE(scope.ok) << scope.text;
  EXPECT_EQ(scope.value["userRequest"], "Add a note to the board about the lighting");
  EXPECT_EQ(scope.value["model"], "gpt-6");

  // The kept reply guards p1 until it is reconciled.
  EXPECT_EQ(delete_p1(), kAwaiting);
  (void)recovery::harness_recovery::mark_receipts_durable("p1", "t-7", kept->id, "o1");
  // The record has to be gone before the next part, or a later refusal could come from it and not
  // from the lease of the running turn.
  recovery::harness_recovery::remove("p1", "t-7", kept->id, "o1");

  // While a turn runs, its lease guards p1; a reply without markup keeps nothing. The model
  // answers only once the delete was tried (shared state: the server may call after the test).
  struct Gate {
    // `called` tells the test that the turn has reached the model; `open` lets the model answer.
    // Between the two the turn is certain to be in progress.
    std::atomic<bool> called{false};
    std::atomic<bool> open{false};
  };
  const auto gate = std::make_shared<Gate>();
  srv.set_fallback([gate](const RecordedRequest&) {
    gate->called = true;
    // The wait is bounded: 3000 steps of 5 ms are about 15 seconds, after which the reply is sent
    // anyway and the turn can end.
    for (int i = 0; i < 3000 && !gate->open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return streamed("Plain words.");
  });
  // It starts as an error, so it cannot pass for a result if the turn assigns nothing. The thread
  // writes it and the test reads it after join.
  std::expected<chat::Message, AppError> plain = std::unexpected(AppError::config("not run"));
  std::thread turn([&] { plain = run(request("p1")); });
  for (int i = 0; i < 3000 && !gate->called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The result is stored and checked later: a failed assertion at this point would return with the
  // thread unjoined.
  const std::string during = delete_p1();
  gate->open = true;
  turn.join();
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(during, kAwaiting);
  // An empty record file together with a successful delete shows that the lease ended with the
  // turn and that a plain reply left no guard behind.
  EXPECT_TRUE(recovery::harness_recovery::load_in(recovery::harness_recovery::recovery_path()).records.empty());
  EXPECT_EQ(delete_p1(), "deleted");
}

TEST_F(ChatStreamTest, PlanningSetsTheTemperatureAndAFailedCallKeepsTheDefaultPlan) {
  // One handler answers both calls of the turn and tells them apart by the phrase in the planning
  // prompt.
  srv.set_fallback([](const RecordedRequest& req) {
    const bool planning = req.body.find("Produce a plan.") != std::string::npos;
    std::string content =
        planning ? "Sure: {\"temperature\": 1.7, \"steps\": [{\"step\": 1, \"action\": \"Draft\"}]}"
                 : "Planned.";
    return streamed(content);
  });
  // The same request is used for both halves, so the difference in plan and temperature comes from
  // the planner's answer alone.
  auto r = request("p1", "plan the shoot");
  r.enable_planning = true;
  const auto message = run(r);
  ASSERT_TRUE(message) << message.error().message();
  ASSERT_TRUE(message->plan);
  // The planner wrapped its JSON in prose ("Sure: ..."), so a plan of one step shows that the
  // object was found inside the text.
  ASSERT_EQ(message->plan->size(), 1u);
  EXPECT_EQ((*message->plan)[0].action, "Draft");
  // Without this flag the loop would pass even if no turn request carried a temperature.
  bool saw_temperature = false;
  for (const RecordedRequest& req : srv.requests()) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (req.body.find("Produce a plan.") == std::string::npos && body.contains("temperature")) {
      // The planner asked for 1.7 and the turn sends 1.0, the top of the accepted range.
      EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 1.0);
      saw_temperature = true;
    }
  }
  EXPECT_TRUE(saw_temperature);

  // A refused planning call: the default plan and the settings' temperature.
  srv.set_fallback([](const RecordedRequest& req) {
    if (req.body.find("Produce a plan.") != std::string::npos) {
      return FakeResponse::text(400, R"({"error":{"message":"no"}})");
    }
    return streamed("Unplanned.");
  });
  const std::size_t mark = srv.requests().size();
  const auto unplanned = run(r);
  ASSERT_TRUE(unplanned) << unplanned.error().message();
  EXPECT_EQ(unplanned->plan, std::optional(default_plan()));
  const auto all = srv.requests();
  // At least two requests must follow the mark, the planning call and the turn. The last one is
  // then the turn's, which is what all.back() reads below.
  ASSERT_GT(all.size(), mark + 1);
  EXPECT_DOUBLE_EQ(Json::parse(all.back().body)["temperature"].get<double>(), 0.5);
}

TEST_F(ChatStreamTest, AStopBeforeTheTurnEndsItAsStoppedByUser) {
  // The id of this request is "req-1", the same one that is cancelled next; the cancellation is
  // matched to the turn by it.
  auto r = request("p1");
  // A cancellation that arrives before the turn registers is remembered for it.
  ASSERT_TRUE(cancel_chat_cmd("req-1"));
  const auto message = run(r);
  ASSERT_FALSE(message);
  EXPECT_NE(message.error().message().find(kStoppedByUser), std::string::npos);
  EXPECT_TRUE(sent_system_and_user().first.empty()) << "no turn request was sent";
  // The whole list is compared: a stop is recorded once and as "abort", not as "gate" or "error".
  EXPECT_EQ(dropped_reasons(), (std::vector<std::string>{"abort"}));
}

TEST_F(ChatStreamTest, AnAccountSwitchDuringTheTurnDiscardsItsResult) {
  switch_account_on_the_model_call();
  // The model does answer, with "late", but the turn began under the earlier generation, so the
  // caller gets an error instead of that text.
  const auto message = run(request("p1"));
  ASSERT_FALSE(message);
  EXPECT_NE(message.error().message().find("account changed"), std::string::npos)
      << message.error().message();
}

// A transition during a turn against a slow model: the first 300 bytes of the reply arrive at
// once (the partial-reply file is written), the rest two seconds later. The transition stops
// the turn and waits for it; afterwards the turn has written nothing: not the partial reply,
// not a dropped-turn or lesson line.
TEST_F(ChatStreamTest, AnAccountTransitionStopsTheRunningTurnAndWaitsForIt) {
  // Both rows run through the same steps and differ in the transition they make. Each takes the
  // generation at the moment it is called, not when the table is built.
  const struct {
    const char* name;
    std::function<std::expected<void, AppError>()> transition;
    bool archives;  // the data root then belongs to the second user
  } cases[] = {
      {"sign-in as another user",
       [] {
         const std::string session = R"({"token":"tok-b","expires_at":1,"user_id":"u-b"})";
         return account::persist_account_session(session, account_boundary::generation());
       },
       true},
      {"organisation switch",
       []() -> std::expected<void, AppError> {
         // The value returned on success is dropped so that both rows fit one signature; an error
         // is passed on.
         auto g = account::switch_active_org("o2", account_boundary::generation());
         if (!g) return std::unexpected(g.error());
         return {};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier case's sign-in left its user as the owner: each case starts without one, as the
    // turn's request names none.
    ASSERT_TRUE(identity::set_local_account_owner(""));
    // The first row hands the data root to another user, so organisations, settings, session and
    // key are put in place again for each row.
    test::arrange_orgs_with_clients("o1");
    settings({{"active_org_id", "o1"}, {"ai_provider", "openai"}});
    secret(account::kSessionAccount, R"({"token":"tok-a","expires_at":1,"user_id":"u-a"})");
    secret(llm::provider_slot(llm::Provider::OpenAI, "o1"), "sk-test");  // the signed-in key
    const std::string first(300, 'a');
    srv.set_fallback([&first](const RecordedRequest&) {
      FakeResponse resp;
      resp.content_type = "text/event-stream";
      // The helper returns a finished stream. Cutting it before the closing [DONE] leaves the
      // reply open after its first 300 bytes, and the second piece supplies the rest and the end.
      const std::string whole = orchestrator::turn_test::sse_reply(first);
      const std::string event = whole.substr(0, whole.find("data: [DONE]"));
      resp.body = {{event, std::chrono::milliseconds(0)},
                   {orchestrator::turn_test::sse_reply(std::string(300, 'b')),
                    std::chrono::milliseconds(2000)}};
      return resp;
    });
    // This is the file in which the reply is collected while it streams. Its content tells the
    // test how far the turn has come.
    const std::filesystem::path partial = workspace::partial_output_path("p1").value();

    std::expected<chat::Message, AppError> outcome = std::unexpected(AppError::config("not run"));
    std::thread turn([&] { outcome = run(request("p1")); });
    // The transition has to begin in the two-second gap between the pieces, so the loop polls
    // every 10 ms until the file holds the first piece and nothing else. It gives up after about
    // 30 seconds.
    for (int i = 0; i < 3000 && zorv::test::slurp(partial) != first; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (zorv::test::slurp(partial) != first) {
      // FAIL returns from the test, and destroying a thread that is still joinable ends the
      // process, so the thread is joined first. The join also makes `outcome` ready to read.
      turn.join();
      FAIL() << "the turn did not stream: "
             << (outcome ? outcome->content : outcome.error().message());
    }

    const auto transitioned = c.transition();
    // This is read before join, so a count of zero shows that the transition itself waited and not
    // the test.
    EXPECT_EQ(orchestrator::running_turns_for_testing(), 0u) << "the transition waited for the turn";
    // The snapshot is also taken before join. If the turn's thread still wrote something on its
    // way out, the second snapshot would differ.
    const auto after_transition = zorv::test::file_tree(fsutil::data_root());
    turn.join();
    // These assertions come after join for the same reason as above: an early return must not
    // leave the thread running.
    ASSERT_TRUE(transitioned) << transitioned.error().message();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message().find("account changed"), std::string::npos)
        << outcome.error().message();

    const auto after_turn = zorv::test::file_tree(fsutil::data_root());
    EXPECT_EQ(after_turn, after_transition) << "nothing written once the turn ended";
    for (const auto& [path, bytes] : after_turn) {
      // Archived files belong to the previous user and may hold the text. In the organisation
      // switch the data root keeps its user, so the search does not apply there.
      if (!c.archives || path.starts_with(".archive")) continue;
      EXPECT_EQ(bytes.find(first), std::string::npos) << path << " holds the first reply";
    }
    // A stop by the user leaves an "abort" line; a turn ended by a transition leaves none, since
    // the line would land in the data of the new account state.
    EXPECT_TRUE(dropped_reasons().empty());
    EXPECT_FALSE(std::filesystem::exists(agent::self_improve::path())) << "no lesson";
  }
}

TEST_F(ChatStreamTest, AStopDuringPlanningLetsThePlanFinishAndSendsNoTurn) {
  srv.set_fallback([](const RecordedRequest& req) {
    const bool planning = req.body.find("Produce a plan.") != std::string::npos;
    // The stop is sent from inside the planning call, before its answer goes out, so the plan
    // arrives at a turn that is already cancelled.
    if (planning) (void)cancel_chat_cmd("req-1");
    return streamed(
                 planning ? R"({"steps": [{"step": 1, "action": "Draft"}]})" : "Too late.");
  });
  auto r = request("p1", "plan the shoot");
  r.enable_planning = true;
  const auto message = run(r);
  ASSERT_FALSE(message);
  EXPECT_NE(message.error().message().find(kStoppedByUser), std::string::npos);
  // A count of one proves two things: the planning call was made, and the turn's own call was not.
  ASSERT_EQ(srv.requests().size(), 1u) << "the planning call only";
  EXPECT_EQ(dropped_reasons(), (std::vector<std::string>{"abort"}));
}

TEST_F(ChatStreamTest, AHomeProjectFocusGetsThatProjectsDigest) {
  auto r = request("home");
  r.focus = "project:p1";
  ASSERT_TRUE(run(r));
  const std::string user = sent_system_and_user().second;
  // The digest opens the message and the user's text closes it. The expected digest is computed
  // after the run from the same registry.
  EXPECT_TRUE(user.starts_with(project_section_digest("p1") + "\n\n")) << user.substr(0, 300);
  EXPECT_TRUE(user.ends_with("hello there"));
}

// The turn judges what the user typed, not the digest put ahead of it: in a project a greeting
// routes, and a task request gets its attempts, as they would with no project.
TEST_F(ChatStreamTest, AProjectTurnIsJudgedOnTheUserText) {
  const std::string block(master_prompt::long_running_block());
  // Both texts go to the fast expert, but "/task" raises the attempts from 300 to 600 and adds the
  // long-running block to the system prompt. If the digest were judged as well, the short greeting
  // would not look like one.
  const struct {
    std::string text;
    std::string reason;
    std::uint32_t max_attempts;
    bool long_running;
  } cases[] = {
      {"hello", "quick answer: using the fast expert", 300, false},
      {"/task plan the shoot", "quick answer: using the fast expert", 600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row starts its lookup at its own requests; otherwise the second row would read the
    // prompt of the first.
    const std::size_t from = srv.requests().size();
    auto r = request("p1", c.text);
    r.auto_route = true;
    const auto message = run(r);
    ASSERT_TRUE(message) << message.error().message();
    ASSERT_TRUE(message->routing);
    EXPECT_EQ(message->routing->reason, c.reason);
    EXPECT_EQ(message->routing->max_attempts, c.max_attempts);
    const auto [system, user] = sent_system_and_user(from);
    EXPECT_EQ(system.find(block) != std::string::npos, c.long_running);
    EXPECT_TRUE(user.starts_with(project_section_digest("p1") + "\n\n")) << user.substr(0, 300);
    // The text is compared with its "/task" start, so the command word reaches the model and is
    // not cut off.
    EXPECT_TRUE(user.ends_with(c.text));
  }
}

TEST_F(ChatStreamTest, ARestrictedModelNeedsAnOwnKeyUnlessAutoRouted) {
  auto r = request("p1");
  r.model = "openai/gpt-6-dorez:online";
  const auto refused = run(r);
  ASSERT_FALSE(refused);
  // The expected text is built through AppError::config, so any wording that the error type adds
  // is part of the comparison.
  EXPECT_EQ(refused.error().message(), AppError::config(std::string(llm::kDorezNeedsOwnKey)).message());
  // No call reached the model, so the refusal happens before anything is sent. It is still
  // recorded, as "error".
  EXPECT_EQ(model_calls(), 0u);
  EXPECT_EQ(dropped_reasons(), (std::vector<std::string>{"error"}));

  // The same request is sent again with this one flag changed, which shows that the restriction
  // concerns a model the user picked.
  r.auto_route = true;
  const auto routed = run(r);
  EXPECT_TRUE(routed) << routed.error().message();
}

TEST_F(ChatStreamTest, OnlyAUserTurnAboutAClientLearns) {
  // Learning runs in the background after the turn, so the count waits for its tasks first;
  // otherwise a request still on its way would be missed. The requests are recognised by a phrase
  // of the learning prompt.
  const auto learning_calls = [this] {
    wait_learning_tasks_for_testing();
    std::size_t n = 0;
    for (const RecordedRequest& req : srv.requests()) {
      n += req.body.find("Exchange to analyze:") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  auto turn = request("client:c1");
  turn.model = "openai/gpt-5.6-sol";  // learning needs a model id its provider hosts
  // The copy differs in the turn kind alone, so the missing learning call can be put down to that.
  auto recap = turn;
  recap.turn_kind = chat::ChatTurnKind::Recap;
  // The counter covers all requests so far, so the recap has to run first: it leaves 0, and the
  // user turn then brings the total to 1. In the other order the recap's own share would not be
  // visible.
  ASSERT_TRUE(run(recap));
  EXPECT_EQ(learning_calls(), 0u);
  ASSERT_TRUE(run(turn));
  EXPECT_EQ(learning_calls(), 1u);
}

// The brain blocks of a project's client and linked talent, as start-up installs their
// builders, reach the model after the home blocks and before the message; a talent whose memory
// is private drops out alone.
TEST_F(ChatStreamTest, AHomeChatAboutAProjectCarriesItsClientAndTalentBrains) {
  types::Registry reg = registry::load_registry_current();
  for (const auto& [id, name] : {std::pair{"t1", "Ann"}, std::pair{"t2", "Bo"}}) {
    types::Talent t;
    t.id = id;
    t.name = name;
    // The talents are put in the same organisation as the project that links them.
    t.org_id = "o1";
    reg.talents.push_back(t);
    // Talents have their folder under "clients" too, next to those of the clients.
    std::filesystem::create_directories(fsutil::data_root() / "clients" / id);
  }
  for (auto& p : reg.projects) {
    if (p.id != "p1") continue;
    p.client_id = "c1";
    // The order of this list matters: the checks below expect Ann's block before Bo's.
    p.talent_ids = {"t1", "t2"};
  }
  registry::save_registry_unchecked(reg);
  std::filesystem::create_directories(fsutil::data_root() / "clients" / "c1");
  // The two facts come from different sources, a profile file for the client and a feed file for
  // the talent, so both ways into a brain block are covered. Ann gets neither and still has a
  // block.
  test::write_profile_file("c1", {test::fact("identity", "A linen label from Porto.", "team", true)});
  test::write_feed_file("t2", {test::memory_item("t2", "Bo prefers soft morning light.")});

  const auto user_message = [&] {
    const std::size_t mark = srv.requests().size();
    auto r = request("home", "what light suits the shoot?");
    r.focus = "project:p1";
    // An expectation is used because the asserting form returns void, which does not compile in a
    // lambda that returns a string.
    EXPECT_TRUE(run(r));
    return sent_system_and_user(mark).second;
  };
  std::string user = user_message();
  const std::size_t client = user.find("[CLIENT: Client c1. ");
  const std::size_t ann = user.find("[TALENT: Ann. ");
  const std::size_t bo = user.find("[TALENT: Bo. ");
  // Presence is asserted before the order is compared. npos is the largest value of its type, so a
  // missing block for Bo would otherwise satisfy `ann < bo`.
  ASSERT_NE(client, std::string::npos) << user;
  ASSERT_NE(ann, std::string::npos) << user;
  ASSERT_NE(bo, std::string::npos) << user;
  // If the preface were missing, find would give npos and this comparison would fail, so it needs
  // no check of its own.
  EXPECT_GT(client, user.find(kHomeChatPreface.substr(0, 40)));
  EXPECT_LT(client, ann);
  EXPECT_LT(ann, bo);
  EXPECT_NE(user.find("A linen label from Porto."), std::string::npos);
  EXPECT_NE(user.find("Bo prefers soft morning light."), std::string::npos);
  EXPECT_TRUE(user.ends_with("\n\nwhat light suits the shoot?")) << user;

  // Hides the memory of one talent. The scope id carries the kind in front, "talent:t2", while the
  // registry uses the bare "t2".
  scopes::Scope privy;
  privy.kind = scopes::ScopeKind::talent;
  privy.id = "talent:t2";
  privy.overlays.memory_shared = false;
  ASSERT_TRUE(scopes::save_scope_in(fsutil::data_root(), privy));
  // The second run goes through the same request, so the saved scope is the one thing that
  // changed. The client and Ann must stay while Bo's heading and his fact both go.
  user = user_message();
  EXPECT_NE(user.find("[CLIENT: Client c1. "), std::string::npos);
  EXPECT_NE(user.find("[TALENT: Ann. "), std::string::npos);
  EXPECT_EQ(user.find("[TALENT: Bo. "), std::string::npos);
  EXPECT_EQ(user.find("Bo prefers"), std::string::npos);
}

}  // namespace
}  // namespace zorv::app

namespace zorv::app {
namespace {

// Adds a count of telemetry lines to the chat fixture, for tests about what a turn leaves behind
// when it ends.
class ChatStreamEndingTest : public ChatStreamTest {
 protected:
  // Lines of the workspace's telemetry folder, all days.
  std::size_t telemetry_lines(std::string_view scope) const {
    auto dir = usage::telemetry_dir_to_read(scope);
    std::size_t n = 0;
    std::error_code ec;
    // A workspace without a telemetry folder has no lines; that is the normal state before its
    // first recorded turn and not an error.
    if (!dir || !std::filesystem::exists(*dir, ec)) return 0;
    for (const auto& e : std::filesystem::directory_iterator(*dir, ec)) {
      std::istringstream lines(zorv::test::slurp(e.path()));
      for (std::string line; std::getline(lines, line);) n += line.empty() ? 0 : 1;
    }
    return n;
  }
};

TEST_F(ChatStreamEndingTest, AnAccountSwitchLeavesNoTelemetryAndASuccessLeavesOne) {
  ASSERT_TRUE(run(request("p1")));
  // The successful turn comes first and sets the count to 1. The discarded turn must leave it
  // there, which also shows that the counter finds the folder and is not reading zero by mistake.
  EXPECT_EQ(telemetry_lines("p1"), 1u);
  switch_account_on_the_model_call();
  ASSERT_FALSE(run(request("p1")));
  EXPECT_EQ(telemetry_lines("p1"), 1u) << "nothing written for the discarded turn";
}

TEST_F(ChatStreamEndingTest, InstructionsModeDropsTheObjectives) {
  ::setenv("ZORV_HARNESS_MODE", "instructions", 1);
  // The variable is in force for this one run. It is cleared before the assertion below, because a
  // failed assertion returns at once and would leave the mode set for later tests in the process.
  const auto message = run(request("p1"));
  ::unsetenv("ZORV_HARNESS_MODE");
  ASSERT_TRUE(message) << message.error().message();
  const std::string system = sent_system_and_user().first;
  EXPECT_TRUE(system.starts_with(master_prompt::master_prompt() + "\n\n" +
                                 std::string(master_prompt::project_sections_text()) + "\n\n" +
                                 std::string(master_prompt::carousel_editor_text())));
  // The prefix check alone would not notice objectives placed further on, so the whole prompt is
  // searched.
  EXPECT_EQ(system.find(std::string(master_prompt::objectives_text())), std::string::npos);
}

TEST_F(ChatStreamEndingTest, APlannedTemperatureBelowTheRangeIsRaised) {
  srv.set_fallback([](const RecordedRequest& req) {
    const bool planning = req.body.find("Produce a plan.") != std::string::npos;
    // The planner gives a temperature but no steps. The two are taken separately: the plan falls
    // back to the default while the temperature is still used.
    return streamed(planning ? "{\"temperature\": 0.05}" : "Done.");
  });
  auto r = request("p1", "plan the shoot");
  r.enable_planning = true;
  const auto message = run(r);
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->plan, std::optional(default_plan())) << "no usable steps";
  const auto all = srv.requests();
  ASSERT_FALSE(all.empty());
  // The planned 0.05 is raised to 0.1, the lower end of the range. A small tolerance is allowed
  // because 0.1 has no exact binary form, unlike the 1.0 and 0.5 checked in the earlier planning
  // test.
  EXPECT_NEAR(Json::parse(all.back().body)["temperature"].get<double>(), 0.1, 1e-6);
}

}  // namespace
}  // namespace zorv::app

// Whole turns on a running application with one window listening, and the product's tool set.
namespace zorv::app {
namespace {

// The name joins the server "zorv-media" and the tool "list_skills" behind a common prefix; the
// reply lists them as separate fields.
constexpr std::string_view kRoundTool = "mcp__zorv-media__list_skills";

// A scripted model: while the request offers kRoundTool and holds no tool result, it calls the
// tool; then it answers in text with its token counts.
FakeResponse one_tool_round_reply(const RecordedRequest& req) {
  // The choice of reply depends on the request alone and on no counter, so a repeated request gets
  // the same answer. A body that is not an object gets the text reply.
  const Json body = Json::parse(req.body, nullptr, false);
  bool offered = false;
  bool answered = false;
  if (body.is_object()) {
    for (const Json& t : body.value("tools", Json::array())) {
      // The value() calls supply defaults, so an entry without a function or a name counts as a
      // different tool instead of throwing.
      offered = offered || t.value("function", Json::object()).value("name", "") == kRoundTool;
    }
    for (const Json& m : body.value("messages", Json::array())) answered = answered || m.value("role", "") == "tool";
  }
  FakeResponse r;
  r.content_type = "text/event-stream";
  // Frames one event as the stream format wants it: "data: ", the JSON, and a blank line that ends
  // the event.
  const auto add = [&r](const Json& e) { r.body.push_back(zorv::test::BodyPiece{"data: " + e.dump() + "\n\n"}); };
  if (offered && !answered) {
    // The call and its finish reason arrive in separate events, so the turn has to collect the
    // call before it learns that the reply is over.
    add({{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"id", "call_1"},
        {"type", "function"}, {"function", {{"name", kRoundTool}, {"arguments", "{}"}}}}})}}}}})}});
    add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}});
  } else {
    add({{"choices", Json::array({{{"delta", {{"content", "Your skills are listed."}}}}})}});
    // The token counts come with the last event. The values 12 and 5 are expected again as
    // tokens_in and tokens_out of the message.
    add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
         {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}}}});
  }
  r.body.push_back(zorv::test::BodyPiece{"data: [DONE]\n\n"});
  return r;
}

// Runs turns with a listening window and the product's own tool slot, so that events and tool
// rounds can be observed. The set-up order matters: the tools use the window's runtime, and the
// slot built from them is then given to the orchestrator.
class ChatStreamWindowTest : public ChatStreamEndingTest {
 protected:
  void SetUp() override {
    ChatStreamEndingTest::SetUp();
    app_ = std::make_unique<testutil::ListeningWindow>();
    orch_.set_tool_layer(agent::agent_tool_layer());
    agent::TurnToolServices tools;
    // This is a plain pointer into the runtime that app_ owns, so app_ has to be created before it
    // and must still exist while a turn uses the slot.
    tools.env.blocking = &app_->runtime().blocking();
    tools.gather_mcp_tools = agent::settings_tool_gatherer();
    // The slot is kept in the fixture as well, so that a test can wrap it in one of its own and
    // install that instead.
    product_slot_ = agent::agent_turn_tool_slot(std::move(tools));
    orch_.set_turn_tool_slot(product_slot_);
    first_party_mcp::install_agent_surface_handlers();
  }
  void TearDown() override {
    // Undoes the handler installation from SetUp. The window is then closed before the base
    // fixture is taken down, in the reverse order of their creation.
    first_party_mcp::reset_handler_families();
    app_.reset();
    ChatStreamEndingTest::TearDown();
  }
  std::expected<chat::Message, AppError> run_in_app(const chat::ChatRequest& r) {
    return chat_stream(app_->handle(), orch_, engine_, r);
  }
  testutil::ListeningWindow::Events window_events() { return app_->events(); }
  // Picks out the events that report the end of a turn. The callers check that there is one, so a
  // turn that settles twice is caught as well as one that does not settle.
  static std::vector<Json> settled(const testutil::ListeningWindow::Events& events) {
    std::vector<Json> out;
    for (const auto& [name, payload] : events) {
      if (name == agent::agent_stream::kSubagentEvent && payload["event"]["kind"] == "agent-done") {
        out.push_back(payload);
      }
    }
    return out;
  }

  std::shared_ptr<const orchestrator::TurnToolSlot> product_slot_;
  std::unique_ptr<testutil::ListeningWindow> app_;
};

TEST_F(ChatStreamWindowTest, OneToolRoundEndToEnd) {
  srv.set_fallback(&one_tool_round_reply);
  auto r = request("p1");
  r.request_id.reset();  // the events carry a null request id, the action feed "chat:unknown"
  // The suffix ":online" is part of the request. The reply and the telemetry are expected to name
  // the model without it.
  r.model = "openai/gpt-5.6-sol:online";
  const auto message = run_in_app(r);
  ASSERT_TRUE(message) << message.error().message();

  // The events in order: each name once where it first appears.
  const auto events = window_events();
  std::vector<std::string> order;
  // These are the exact key sets of the payloads. They are written in alphabetical order because a
  // JSON object of this library iterates its keys sorted.
  const std::map<std::string, std::vector<std::string>> keys_of = {
      {"chat-routing", {"requestId", "routing", "workspaceId"}},
      {"zorv://tool-input-delta", {"partialJson", "requestId", "toolCallId", "workspaceId"}},
      {"zorv://tool-call", {"call", "requestId", "workspaceId"}},
      {"zorv://subagent-event", {"event", "sessionId", "workspaceId"}},
      {"chat-stream", {"chunkType", "content", "requestId", "workspaceId"}},
  };
  for (const auto& [name, payload] : events) {
    // Repeated names are left out, since the number of stream chunks is not the point here; the
    // order of first appearance is.
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    // at() throws for a name that is not in the table, so an event nobody expected fails the test.
    EXPECT_EQ(keys, keys_of.at(name)) << name;
    // Subagent events carry a session id in place of a request id, so the null check applies to
    // the others.
    if (payload.contains("requestId")) {
      EXPECT_TRUE(payload["requestId"].is_null()) << name;
    }
    EXPECT_EQ(payload["workspaceId"], "p1") << name;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chat-routing", "zorv://tool-input-delta",
                                             "zorv://tool-call", "zorv://subagent-event",
                                             "chat-stream"}));
  std::vector<std::string> tool_states;
  for (const auto& [name, payload] : events) {
    if (name == "zorv://tool-call") tool_states.push_back(payload["call"]["status"]);
  }
  // One call yields two events, one when it starts and one when it has finished.
  EXPECT_EQ(tool_states, (std::vector<std::string>{"started", "done"}));
  const auto done = settled(events);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["sessionId"], "chat:unknown");
  EXPECT_EQ(done[0]["event"]["status"], "done");
  // The end of the turn must be announced after the last piece of text, so a window that reacts to
  // it has already received the whole reply.
  EXPECT_EQ(events.back().first, agent::agent_stream::kSubagentEvent) << "settled last";

  // Every field of the reply.
  EXPECT_FALSE(message->id.empty());
  EXPECT_EQ(message->role, "assistant");
  EXPECT_EQ(message->content, "Your skills are listed.");
  EXPECT_FALSE(message->reasoning);
  EXPECT_TRUE(message->images.empty());
  EXPECT_FALSE(message->failed);
  EXPECT_EQ(message->model, std::optional<std::string>("openai/gpt-5.6-sol"));
  EXPECT_FALSE(message->timestamp.empty());
  EXPECT_EQ(message->plan, std::optional(default_plan()));
  EXPECT_EQ(message->tokens_in, std::optional<std::uint32_t>(12));
  EXPECT_EQ(message->tokens_out, std::optional<std::uint32_t>(5));
  EXPECT_TRUE(message->latency_ms);
  ASSERT_TRUE(message->routing);
  ASSERT_TRUE(message->tool_calls);
  // The size is asserted before the first element is bound to a reference.
  ASSERT_EQ(message->tool_calls->size(), 1u);
  const chat::ToolCallEvent& call = (*message->tool_calls)[0];
  EXPECT_EQ(call.id, "call_1");
  EXPECT_EQ(call.server, "zorv-media");
  EXPECT_EQ(call.tool, "list_skills");
  EXPECT_EQ(call.status, "done") << call.result_summary.value_or("");
  ASSERT_TRUE(message->tool_outcomes);
  EXPECT_EQ(message->tool_outcomes->attempted, 1u);
  // One attempt and one success agree with the single call above; the counts are kept apart from
  // the list of calls.
  EXPECT_EQ(message->tool_outcomes->succeeded, 1u);

  // The telemetry line names the model without ":online".
  const auto dir = usage::telemetry_dir_to_read("p1");
  ASSERT_TRUE(dir);
  std::string lines;
  for (const auto& e : std::filesystem::directory_iterator(*dir)) lines += zorv::test::slurp(e.path());
  // The closing quote is part of the search, so the name with the suffix would not match here.
  EXPECT_NE(lines.find("\"openai/gpt-5.6-sol\""), std::string::npos) << lines;
  EXPECT_EQ(lines.find(":online"), std::string::npos) << lines;
}

// The product's tool rounds, with the user's stop arriving as a round starts.
class StopDuringToolsSlot final : public orchestrator::TurnToolSlot {
 public:
  // Takes shared ownership of the slot it wraps, which is therefore alive for as long as this one
  // is.
  explicit StopDuringToolsSlot(std::shared_ptr<const orchestrator::TurnToolSlot> inner)
      : inner_(std::move(inner)) {}
  orchestrator::TurnTools gather(const orchestrator::Orchestrator& o,
                                 const orchestrator::TurnInputs& in, std::string& system) const override {
    // Passed on unchanged, so the model is offered the same tools as in an ordinary turn and does
    // ask for one.
    return inner_->gather(o, in, system);
  }
  void run_round(const orchestrator::Orchestrator& o, orchestrator::ToolRoundContext& round) const override {
    (void)cancel_chat_cmd("req-1");
    // The stop has been given by now, so the real round starts in a turn that is already
    // cancelled.
    inner_->run_round(o, round);
  }

 private:
  std::shared_ptr<const orchestrator::TurnToolSlot> inner_;
};

TEST_F(ChatStreamWindowTest, AStopMidTurnSettlesAsCancelledWithoutAFailure) {
  // The recorder is created before the turn, so that hooks fired during it are seen.
  orchestrator::turn_test::FiringRecorder hooks_fired;
  // Replaces the slot installed by SetUp with the wrapping one, for this test's orchestrator.
  orch_.set_turn_tool_slot(std::make_shared<StopDuringToolsSlot>(product_slot_));
  srv.set_fallback(&one_tool_round_reply);
  const auto message = run_in_app(request("p1"));
  ASSERT_FALSE(message);
  EXPECT_NE(message.error().message().find(kStoppedByUser), std::string::npos)
      << message.error().message();
  // An ordinary run of this script takes two calls, one for the tool request and one for the text.
  // A count of one shows that the results were not sent back.
  EXPECT_EQ(model_calls(), 1u) << "no round after the stop";

  const auto done = settled(window_events());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["event"]["status"], "cancelled");
  EXPECT_EQ(dropped_reasons(), (std::vector<std::string>{"abort"}));
  EXPECT_FALSE(std::filesystem::exists(agent::self_improve::path())) << "no failure lesson";
  // Other hook events are allowed; what must not appear is a failure, because the user ended the
  // turn.
  for (const auto& f : hooks_fired.firings()) {
    EXPECT_NE(f.event, hooks::HookEvent::TurnFailed);
  }
}

// The turn ends cancelled by the change: the window hears that once; nothing is recorded,
// learned or announced.
TEST_F(ChatStreamWindowTest, AnAccountSwitchMidTurnSettlesAsCancelledAndRecordsNothing) {
  orchestrator::turn_test::FiringRecorder hooks_fired;
  switch_account_on_the_model_call();
  ASSERT_FALSE(run_in_app(request("p1")));
  const auto done = settled(window_events());
  // The window is still told once that the turn is over, although the result is thrown away.
  // Without that event it would have no sign that the turn ended.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["event"]["status"], "cancelled");
  // Zero is expected here because no earlier turn ran in this test.
  EXPECT_EQ(telemetry_lines("p1"), 0u);
  EXPECT_FALSE(std::filesystem::exists(agent::self_improve::path())) << "no failure lesson";
  for (const auto& f : hooks_fired.firings()) {
    EXPECT_NE(f.event, hooks::HookEvent::TurnFailed);
  }
}

// A scripted model whose first reply makes `calls` calls of kRoundTool, each with `args`, and
// whose later replies answer in text; it keeps every request's body.
class ManyCallsModel {
 public:
  // `calls` is the number of calls in the first reply and `args` the argument text, used as it is
  // for each of them.
  ManyCallsModel(std::size_t calls, std::string args) : calls_(calls), args_(std::move(args)) {}
  FakeResponse operator()(const RecordedRequest& req) {
    {
      // The server calls this while the test's thread may read the bodies, so the list is locked.
      // The lock covers the append and not the building of the reply.
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
    }
    FakeResponse r;
    r.content_type = "text/event-stream";
    const auto add = [&r](const Json& e) { r.body.push_back(zorv::test::BodyPiece{"data: " + e.dump() + "\n\n"}); };
    // The round is recognised by searching the raw body for a tool message. This depends on the
    // request being written as compact JSON, with no space after the colon.
    if (req.body.find("\"role\":\"tool\"") == std::string::npos) {
      Json fragments = Json::array();
      // All the calls go into one event and are told apart by index and id, from "call_0" upwards.
      for (std::size_t i = 0; i < calls_; ++i)
        fragments.push_back({{"index", i}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                             {"function", {{"name", kRoundTool}, {"arguments", args_}}}});
      add({{"choices", Json::array({{{"delta", {{"tool_calls", fragments}}}}})}});
      add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}});
    } else {
      add({{"choices", Json::array({{{"delta", {{"content", "Done."}}}}})}});
      add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}});
    }
    r.body.push_back(zorv::test::BodyPiece{"data: [DONE]\n\n"});
    return r;
  }
  // The request that carried the tool results.
  Json answer_request() const {
    // Gives the first request that holds a tool result, or a null value if there is none.
    std::lock_guard lock(mu_);
    for (const std::string& b : bodies_)
      if (b.find("\"role\":\"tool\"") != std::string::npos) return Json::parse(b);
    return Json();
  }
  // Measures the body as it was received, not a version parsed and written again, so the size is
  // what was really sent.
  std::size_t answer_request_bytes() const {
    std::lock_guard lock(mu_);
    for (const std::string& b : bodies_)
      if (b.find("\"role\":\"tool\"") != std::string::npos) return b.size();
    return 0;
  }

 private:
  std::size_t calls_;
  std::string args_;
  // Mutable, so that the const readers can take the lock too.
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

std::vector<Json> tool_messages_of(const Json& request) {
  // Keeps the order of the request, which lets a caller match answer i with call i. The argument
  // has to be an object: value() throws on a null one, so a turn that sent no results fails the
  // test here.
  std::vector<Json> out;
  for (const Json& m : request.value("messages", Json::array()))
    if (m.value("role", "") == "tool") out.push_back(m);
  return out;
}

TEST_F(ChatStreamWindowTest, ARoundRunsItsFirstCallsAndAnswersTheRestWithTheCap) {
  // Held by shared_ptr because the handler and the test must look at the same recorded bodies, and
  // the mutex inside makes the model impossible to copy.
  auto model = std::make_shared<ManyCallsModel>(200, "{}");
  srv.set_fallback([model](const RecordedRequest& req) { return (*model)(req); });
  const auto message = run_in_app(request("p1"));
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->content, "Done.");
  ASSERT_TRUE(message->tool_calls);
  // All 200 calls are reported to the user, including those that were not run.
  ASSERT_EQ(message->tool_calls->size(), 200u);
  const std::vector<Json> answers = tool_messages_of(model->answer_request());
  ASSERT_EQ(answers.size(), 200u);
  std::size_t capped = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // A call beyond the cap is known by its fixed answer text. The loop then demands that these
    // are the last ones in order and that their status is "error".
    const bool beyond = answers[i]["content"] == std::string(agent::kTooManyToolCallsText);
    EXPECT_EQ(beyond, i >= agent::kMaxToolCallsPerRound) << i;
    EXPECT_EQ((*message->tool_calls)[i].status, beyond ? "error" : "done") << i;
    capped += beyond;
  }
  // With 200 calls and 72 answered by the cap text, 128 calls ran, which has to equal
  // kMaxToolCallsPerRound.
  EXPECT_EQ(capped, 72u);
  ASSERT_TRUE(message->tool_outcomes);
  EXPECT_EQ(message->tool_outcomes->succeeded, agent::kMaxToolCallsPerRound);
}

TEST_F(ChatStreamWindowTest, ArgumentsPastTheCapGoBackToTheModelAsTheirLength) {
  // The padding is 3 << 20 = 3145728 bytes, and the JSON around it adds 10, so args.size() is
  // 3145738.
  const std::string args = Json{{"pad", std::string(3 << 20, 'a')}}.dump();
  auto model = std::make_shared<ManyCallsModel>(1, args);
  srv.set_fallback([model](const RecordedRequest& req) { return (*model)(req); });
  const auto message = run_in_app(request("p1"));
  ASSERT_TRUE(message) << message.error().message();
  const Json next = model->answer_request();
  ASSERT_TRUE(next.is_object());
  // The complete request must stay under 1 MiB (1048576 bytes), which it could not if the
  // arguments were in it.
  EXPECT_LT(model->answer_request_bytes(), std::size_t{1} << 20) << "the arguments were not sent back";
  Json listed;
  for (const Json& m : next["messages"])
    if (m.value("role", "") == "assistant" && m.contains("tool_calls")) listed = m["tool_calls"];
  // A null value has size 0, so this also fails when no assistant message with calls was found.
  ASSERT_EQ(listed.size(), 1u);
  // The length stands in for the arguments as a small valid JSON object, here
  // {"omitted_bytes":3145738}, so the history still pairs the call with its answer.
  EXPECT_EQ(listed[0]["function"]["arguments"],
            (Json{{"omitted_bytes", args.size()}}.dump()));
  const std::vector<Json> answers = tool_messages_of(next);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["content"], agent::arguments_too_large_text(kRoundTool, args.size()));
  ASSERT_TRUE(message->tool_calls);
  // The call fails, but the turn goes on: the model is told why and its next reply ends the turn
  // normally.
  EXPECT_EQ((*message->tool_calls)[0].status, "error");
}

// A model that streams text without end: the cap ends the reply as a broken stream, the turn
// retries it as it retries one, and the next reply is the turn's.
TEST_F(ChatStreamWindowTest, AnEndlessReplyEndsAtTheCapAndTheTurnRetries) {
  // Lowers the cap to 64 << 10 = 65536 bytes, so the test needs no huge reply to reach it. The
  // setting outlives the call and has to be undone.
  llm::set_reply_cap_for_testing(64 << 10);
  struct Reset {
    // Done in a destructor so that the normal cap comes back even when a failed assertion leaves
    // the test early.
    ~Reset() { llm::set_reply_cap_for_testing(std::nullopt); }
  } reset;
  // Atomic because the server's handler raises it while the test's thread reads it at the end.
  std::atomic<int> served{0};
  srv.set_fallback([&](const RecordedRequest&) {
    FakeResponse r;
    r.content_type = "text/event-stream";
    const auto add = [&r](const Json& e, std::chrono::milliseconds delay = {}) {
      r.body.push_back(zorv::test::BodyPiece{"data: " + e.dump() + "\n\n", delay});
    };
    // The old value decides: the first request sees 0 and gets the endless reply, and any later
    // one gets the short answer.
    if (served++ == 0) {
      // Far more than the cap, then a stream that never ends.
      for (int i = 0; i < 64; ++i) add({{"choices", Json::array({{{"delta", {{"content", std::string(4096, 'z')}}}}})}});
      // The 64 events before this one carry 4096 characters each, 262144 in all and four times the
      // cap. This last piece is held back for ever, so the turn cannot go on by waiting for the
      // stream to close.
      add({{"choices", Json::array({{{"delta", {{"content", "never"}}}}})}}, zorv::test::kForever);
      return r;
    }
    add({{"choices", Json::array({{{"delta", {{"content", "Short answer."}}}}})}});
    add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}});
    r.body.push_back(zorv::test::BodyPiece{"data: [DONE]\n\n"});
    return r;
  });
  const auto message = run_in_app(request("p1"));
  ASSERT_TRUE(message) << message.error().message();
  // The text of the broken reply must not be joined to the new one; the message holds the second
  // reply and nothing else.
  EXPECT_EQ(message->content, "Short answer.");
  EXPECT_EQ(served.load(), 2);
  std::vector<Json> retries;
  for (const auto& [name, payload] : window_events())
    if (name == "zorv://chat-retry") retries.push_back(payload["retry"]);
  // Two requests and one retry event agree: the window is told about the second attempt once, with
  // the cap as the reason.
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_NE(retries[0]["reason"].get<std::string>().find(llm::kReplyTooLarge), std::string::npos)
      << retries[0];
}

}  // namespace
}  // namespace zorv::app
