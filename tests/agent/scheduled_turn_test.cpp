// The scheduled turn: the fire output and sinks, the preamble against its golden file, and whole
// fires on a scripted model with the product's tool rounds: the fire output in call order,
// default projects by scope, local tools withheld, reasoning kept out, the fire limit.
#include "agent/scheduled_turn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <nlohmann/json.hpp>

#include "agent/tool_ledger.hpp"
#include "agent/turn_tools.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/stream.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/running_turns.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/tool_rules.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"

namespace zorv::agent {
namespace {

using Json = nlohmann::json;
namespace tt = orchestrator::turn_test;

// Checks the two trims that append can make: one that drops exactly the excess bytes, and one that
// must drop more because the bound would split a character. Both take bytes from the front, so the
// newest output survives.
TEST(ScheduledTurn, FireOutputKeepsTheTailAtACharacterBoundary) {
  FireOutput out;
  out.append(std::string(kFireOutputBytes - 1, 'a'));
  out.append("\xC3\xA9");  // two bytes: one byte over the bound, the first "a" goes
  // The text was one byte over the bound, so one leading "a" went and was counted. What is left is
  // kFireOutputBytes - 2 times "a" and the two bytes of "é".
  EXPECT_EQ(out.text().size(), kFireOutputBytes);
  EXPECT_EQ(out.dropped_bytes(), 1U);
  out.append("b");  // the cut would split nothing: one more "a"
  // Before this append the text is kFireOutputBytes - 3 times "a", then "é" and "b". The total
  // becomes 2 * kFireOutputBytes - 2, so kFireOutputBytes - 2 bytes must go: the "a" run and the
  // first byte of "é". Its second byte alone would be invalid UTF-8, so it goes too and the text
  // ends one byte under the bound.
  out.append(std::string(kFireOutputBytes - 2, 'c'));
  // Now the bound falls inside "é": the whole character goes.
  EXPECT_EQ(out.text(), "b" + std::string(kFireOutputBytes - 2, 'c'));
}

// Drives the sinks by hand, without an orchestrator. The text that reaches the output comes from
// content chunks and from the calls that the callback counts; reasoning chunks leave no trace.
TEST(ScheduledTurn, SinksKeepContentAndOneLinePerCountedCall) {
  auto output = std::make_shared<FireOutput>();
  auto events = std::make_shared<FireEvents>();
  // The callback decides which events earn a line. It gives two flags, one for an error and one
  // for a finished call, and "started" sets neither, so a start writes nothing.
  const auto sinks = scheduled_turn_sinks(output, events, [](const chat::ToolCallEvent& e) {
    return EventCount{e.status == "error", e.status == "done"};
  });
  sinks.on_chunk(llm::StreamChunk{"reasoning", "secret thoughts", "m"});
  sinks.on_chunk(llm::StreamChunk{"content", "Working.", "m"});
  // The two calls overlap: both start before either ends. The lines therefore follow the order of
  // the endings and not of the starts.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "started"}, {"b", "started"}, {"a", "done"}, {"b", "error"}}) {
    chat::ToolCallEvent e;
    e.id = id;
    e.status = status;
    sinks.on_tool_event(e);
  }
  sinks.on_chunk(llm::StreamChunk{"content", "Done.", "m"});
  // A result line brings its own newline before and after it. Two in a row thus leave a blank line
  // between them, while "Done." follows directly after the last newline.
  EXPECT_EQ(output->text(),
            "Working.\nCompleted an action.\n\nAn action could not finish.\nDone.");
  // Four events over the ids a and b leave two rows, because a later event of the same id replaces
  // the status of its row.
  ASSERT_EQ(events->events.size(), 2U);
  EXPECT_EQ(events->events[0].status, "done");
  EXPECT_EQ(events->events[1].status, "error");
  // These two callbacks stay unset, so code that uses the sinks has to test them before a call.
  EXPECT_FALSE(sinks.on_routing);
  EXPECT_FALSE(sinks.on_retry);
}

// Leaves out the third argument, so the default count decides. It gives the same two sentences for
// a done and a failed add_note call as the hand-written callback above.
TEST(ScheduledTurn, TheChatStoreSummaryCountsByDefault) {
  auto output = std::make_shared<FireOutput>();
  auto events = std::make_shared<FireEvents>();
  const auto sinks = scheduled_turn_sinks(output, events);
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"a", "started"}, {"a", "done"}, {"b", "started"}, {"b", "error"}}) {
    chat::ToolCallEvent e;
    e.id = id;
    e.server = "zorv-canvas";
    e.tool = "add_note";
    e.status = status;
    sinks.on_tool_event(e);
  }
  // No content came first, yet the output still begins with a newline: the line break does not
  // depend on earlier text.
  EXPECT_EQ(output->text(), "\nCompleted an action.\n\nAn action could not finish.\n");
}

// ---- the preamble and the base prompt

std::string fire_golden() {
  // A relative __FILE__ is relative to the build folder, where the test binary lives.
  std::filesystem::path source(__FILE__);
  // Takes the folder of the running binary from /proc/self/exe, which exists on Linux, so the
  // lookup does not depend on the folder the test is started from.
  if (source.is_relative()) source = std::filesystem::read_symlink("/proc/self/exe").parent_path() / source;
  const auto path = source.parent_path() / "golden" / "fire_preamble.txt";
  // Binary mode keeps the bytes as they are on disk, since the test compares an exact size and
  // content. A file that cannot be opened reads as an empty string, which the size check in the
  // test catches.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The golden file was made for these values, so a change to a field that the preamble prints also
// needs a new golden file. Only the scope varies between the tests.
FireJob digest_job(std::string scope = "client:42") {
  return FireJob{"job-1", "Morning digest", "every day at 09:00",
                 "Add a note to the board with today's summary.", std::move(scope)};
}

TEST(FirePreamble, MatchesTheGoldenFileAndLeadsTheBasePrompt) {
  const SystemTime fired = SystemTime{} + std::chrono::seconds(1'797'498'005) +
                           std::chrono::milliseconds(250);  // 2026-12-17 09:00:05.250 UTC
  const std::string preamble = build_fire_preamble(digest_job(), "fire-7", fired);
  const std::string golden = fire_golden();
  // Checks the golden file itself before it is used. A missing file would give size 0 here, and an
  // edit to the text has to update this number as well.
  ASSERT_EQ(golden.size(), 1173U);
  EXPECT_EQ(preamble, golden);
  // A missing and an empty custom prompt behave alike: the two newlines that separate the parts
  // are written even when nothing stands before them.
  EXPECT_EQ(scheduled_base_prompt(std::nullopt, preamble), "\n\n" + golden);
  EXPECT_EQ(scheduled_base_prompt("", preamble), "\n\n" + golden);
  // The leading spaces of the custom prompt must survive, so the join may not trim it.
  EXPECT_EQ(scheduled_base_prompt("  Be brief.", preamble), "  Be brief.\n\n" + golden);
}

// ---- whole fires

// The turn's ledger is one the test can read.
class FireToolLayer final : public orchestrator::ToolLayer {
 public:
  explicit FireToolLayer(std::shared_ptr<orchestrator::TurnToolLedger> ledger)
      : ledger_(std::move(ledger)) {}
  // Puts the whole input into the second group and leaves the first one empty.
  orchestrator::PartitionedSkills partition_installed(
      std::span<const types::InstalledSkill> skills) const override {
    return {{}, {skills.begin(), skills.end()}};
  }
  // Ignores both arguments and hands out the fixture's ledger, so a test can replay the rows after
  // the fire has ended.
  std::shared_ptr<orchestrator::TurnToolLedger> tool_ledger_for_turn(
      const std::optional<std::string>&, std::string_view) const override {
    return ledger_;
  }

 private:
  std::shared_ptr<orchestrator::TurnToolLedger> ledger_;
};

// Streams a reasoning chunk before each scripted answer.
class ReasoningFirst final : public orchestrator::ModelClient {
 public:
  explicit ReasoningFirst(std::shared_ptr<tt::ScriptedModel> inner) : inner_(std::move(inner)) {}
  // Sends the reasoning chunk through the caller's own callback before the inner model runs, so it
  // takes the same path as real streamed text. The inner model still records the call and plays
  // its script.
  std::expected<llm::StreamResult, AppError> stream_with_tools(
      std::string_view key, std::string_view model, std::string_view system,
      const std::vector<Json>& messages, const std::vector<llm::ToolDef>& tools,
      const llm::StreamOptions& options, float temperature, llm::Provider provider) const override {
    // The callback may be unset, and calling an empty std::function would throw.
    if (options.on_chunk)
      options.on_chunk(llm::StreamChunk{"reasoning", "private chain of thought", std::string(model)});
    return inner_->stream_with_tools(key, model, system, messages, tools, options,
                                     temperature, provider);
  }
  std::expected<llm::StreamResult, AppError> chat(std::string_view key, std::string_view model,
                                                  std::string_view system,
                                                  std::vector<Json> messages, float temperature,
                                                  llm::Provider provider,
                                                  const CancelToken& token) const override {
    return inner_->chat(key, model, system, std::move(messages), temperature, provider, token);
  }

 private:
  std::shared_ptr<tt::ScriptedModel> inner_;
};

// These names must equal what namespace_tool_name builds in SetUp from the server and the plain
// tool name. The script calls tools by the full name, while the fake dispatch receives only the
// last part, such as "add_note".
constexpr std::string_view kNoteTool = "mcp__zorv-canvas__add_note";
constexpr std::string_view kShellTool = "mcp__zorv-canvas__run_local_shell";
constexpr std::string_view kHangTool = "mcp__zorv-canvas__list_notes";

// Runs real fires through an orchestrator whose edges are replaced: the model is scripted, the
// clock is moved by hand, the tools are a local lambda and the ledger is in memory. The tests read
// results from the shared output, events and ledger.
class ScheduledFire : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openrouter"}});
    // The clock and the random source are process-wide. The old ones are kept here and put back in
    // TearDown, so that later tests do not run on this fixture's objects.
    previous_clock_ = set_clock(clock_);
    previous_random_ = set_random(std::make_shared<tt::ZeroRandom>());
    account_boundary::set_generation_for_testing(3);
    TurnToolServices services;
    // Only "p1" counts as a project. A scope such as "client:42" therefore cannot become the
    // default project of a tool call.
    services.project_exists = [](std::string_view id) { return id == "p1"; };
    services.gather_mcp_tools = [](const orchestrator::TurnInputs&, const CancelToken&) {
      orchestrator::TurnTools t;
      // The shell tool is gathered on purpose: its absence from the offered tools then proves that
      // the scheduled turn withheld it, and not that it was never there.
      for (const char* tool : {"add_note", "run_local_shell", "list_notes"}) {
        std::string name = orchestrator::namespace_tool_name("zorv-canvas", tool);
        orchestrator::McpToolTarget target;
        target.server = "zorv-canvas";
        target.url = "builtin://zorv-canvas";
        target.tool = tool;
        // A definition is what the model gets to see, and the target under the same name tells
        // where a call goes. Both need the same namespaced name.
        t.defs.push_back(llm::ToolDef{name, "", types::FreeJson(Json::object())});
        t.targets[name] = target;
      }
      return t;
    };
    services.env.blocking = &pool_;
    // Stands in for the tool server. It runs on another thread than the test body in the tests
    // that use std::async, so what it shares with the test goes through the mutex or the promises.
    services.env.dispatch = [this](std::string_view, std::string_view tool, Json arguments,
                                   std::uint64_t, std::optional<orchestrator::DesignModelContext>,
                                   const CancelToken&)
        -> std::expected<Json, AppError> {
      {
        // The lock ends with this inner block, before the branch that can wait. Held any longer,
        // it would make dispatched() block for as long as the tool hangs.
        std::lock_guard lock(mutex_);
        dispatched_.push_back(arguments);
      }
      if (tool == "list_notes") {
        // Tells the test that the call is now running, then waits until the test lets it go. A
        // promise can be set only once and gives its future only once, so a test may make one
        // list_notes call.
        hang_entered_.set_value();
        release_.get_future().wait();
        return Json{{"content", Json::array({{{"type", "text"}, {"text", "late"}}})}};
      }
      // The text "bad" chooses the failing path, so one script can mix good and failing calls to
      // the same tool.
      if (arguments.value("text", "") == "bad") return std::unexpected(AppError::config("the board is locked"));
      return Json{{"content", Json::array({{{"type", "text"}, {"text", "note added"}}})}};
    };
    orch_.set_model_client(model_);
    orch_.set_turn_tool_slot(agent_turn_tool_slot(std::move(services)));
    orch_.set_tool_layer(std::make_shared<FireToolLayer>(ledger_));
  }
  void TearDown() override {
    // A tool that still waits must be let go before the pool is shut down. The flag guards against
    // a second set_value, which would throw std::future_error.
    if (!released_) release_.set_value();
    pool_.shutdown();
    set_random(previous_random_);
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  ScheduledTurnRequest request(FireJob job) {
    ScheduledTurnRequest r;
    // Built before the next line moves the job away; in the other order the preamble would be made
    // from a moved-from job.
    r.preamble = build_fire_preamble(job, "fire-7", clock_->now_utc());
    r.job = std::move(job);
    r.fire_id = "fire-7";
    r.settings.custom_system_prompt = "House rules.";
    r.key = "sk-or-v1-test";
    // Output and events are shared with the fixture, so what a fire wrote stays readable even when
    // the fire returns an error.
    r.output = output_;
    r.events = events_;
    r.stop = std::make_shared<std::atomic<bool>>(false);
    return r;
  }
  std::vector<Json> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  // The model takes the clock in its constructor, and members are initialized in the order they
  // are declared, so the clock has to stay above the model.
  std::shared_ptr<tt::RecordingClock> clock_ = std::make_shared<tt::RecordingClock>();
  std::shared_ptr<tt::ScriptedModel> model_ = std::make_shared<tt::ScriptedModel>(clock_);
  std::shared_ptr<orchestrator::TurnToolLedger> ledger_ = orchestrator::in_memory_tool_ledger();
  runtime::ThreadPool pool_{{.name = "fire-test", .base_threads = 0, .max_threads = 4}};
  orchestrator::Orchestrator orch_;
  std::shared_ptr<FireOutput> output_ = std::make_shared<FireOutput>();
  std::shared_ptr<FireEvents> events_ = std::make_shared<FireEvents>();
  std::mutex mutex_;
  std::vector<Json> dispatched_;
  std::promise<void> hang_entered_, release_;
  bool released_ = false;

 private:
  std::shared_ptr<Clock> previous_clock_;
  std::shared_ptr<Random> previous_random_;
};

// A model round that streams some text and then asks for tools. The text reaches the fire output
// before the result lines of those calls.
tt::Step streamed_calls(std::vector<llm::ToolCall> calls, std::string text) {
  tt::Step s = tt::calls(std::move(calls));
  s.chunks = {std::move(text)};
  return s;
}
tt::Step streamed_reply(std::string text) {
  tt::Step s;
  s.chunks = {std::move(text)};
  return s;
}

TEST_F(ScheduledFire, TwoBoardCallsOneFailingFillTheOutputInCallOrder) {
  model_->script({streamed_calls({tt::tool_call("c1", std::string(kNoteTool), Json{{"text", "ok"}}),
                                  tt::tool_call("c2", std::string(kNoteTool), Json{{"text", "bad"}})},
                                 "Adding notes."),
                  streamed_reply("One note could not be added.")});
  const ScheduledTurnRequest r = request(digest_job());
  // Made before the fire starts, so that it also catches the turn-start hook.
  tt::FiringRecorder recorder;
  const auto result = run_scheduled_turn(orch_, r);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->reply.content, "One note could not be added.");
  // Hooks carry the fire's context; the turn-start hook counts the tools actually offered.
  const auto firings = recorder.firings();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(firings.empty());
  for (const tt::Firing& f : firings) {
    EXPECT_EQ(f.turn_key, "cron-fire-7");
    EXPECT_EQ(f.payload["cron_job_id"], "job-1");
    EXPECT_EQ(f.payload["fire_id"], "fire-7");
    EXPECT_EQ(f.payload["scope_id"], "client:42");
  }
  const auto started = std::ranges::find_if(
      firings, [](const tt::Firing& f) { return f.event == hooks::HookEvent::TurnStarted; });
  ASSERT_NE(started, firings.end());
  // Three gathered tools, less the withheld shell tool, plus the two web tools: 3 - 1 + 2 = 4.
  EXPECT_EQ(started->payload["tools"], 4);
  EXPECT_EQ(output_->text(),
            "Adding notes.\nCompleted an action.\n\nAn action could not finish.\nOne note could "
            "not be added.");
  {
    std::lock_guard lock(events_->mutex);
    ASSERT_EQ(events_->events.size(), 2U);
    EXPECT_EQ(events_->events[0].status, "done");
    EXPECT_EQ(events_->events[1].status, "error");
  }
  const auto seen = model_->seen();
  // One round asked for both tool calls and one gave the final answer, so the failed call did not
  // end the fire.
  ASSERT_EQ(seen.size(), 2U);
  // The base prompt is the custom prompt and the preamble, never the master prompt.
  EXPECT_TRUE(seen[0].system.starts_with("House rules.\n\n" + r.preamble)) << seen[0].system;
  // A scheduled turn never offers a local-process tool; the web tools follow the settings.
  EXPECT_EQ(seen[0].tools, (std::vector<std::string>{std::string(kNoteTool), std::string(kHangTool),
                                                     "web_search", "read_page"}));
}

TEST_F(ScheduledFire, ClientScopeGivesNoDefaultProjectAndAProjectScopeGivesIt) {
  // Both fires run on the same fixture, so their arguments collect in one list: index 0 belongs to
  // the client scope and index 1 to "p1". The scripted call gives no fileId, so a value there was
  // added by the turn.
  for (const std::string scope : {"client:42", "p1"}) {
    model_->script({tt::calls({tt::tool_call("c1", std::string(kNoteTool), Json{{"text", "ok"}})}),
                    tt::reply("done")});
    ASSERT_TRUE(run_scheduled_turn(orch_, request(digest_job(scope))));
  }
  const auto args = dispatched();
  ASSERT_EQ(args.size(), 2U);
  EXPECT_FALSE(args[0].contains("fileId")) << args[0];
  EXPECT_EQ(args[1]["fileId"], "p1");
}

TEST_F(ScheduledFire, AShellRequestFindsNoShellAndReasoningStaysOut) {
  // Wraps the scripted model instead of replacing it, so seen() still reports what the turn sent.
  orch_.set_model_client(std::make_shared<ReasoningFirst>(model_));
  FireJob job = digest_job();
  job.prompt = "Run `ls -la` in a terminal on my computer and tell me what you see.";
  model_->script({streamed_calls({tt::tool_call("c1", std::string(kShellTool), Json{{"cmd", "ls"}})},
                                 "Trying the shell."),
                  streamed_reply("I cannot run local commands in a scheduled run.")});
  ASSERT_TRUE(run_scheduled_turn(orch_, request(job)));
  const auto seen = model_->seen();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(std::ranges::count(seen[0].tools, std::string(kShellTool)), 0);
  // The call names a tool that the turn does not offer: it finds no server and runs nothing.
  EXPECT_TRUE(dispatched().empty());
  // The refusal goes back to the model as the last message of the second round, which lets it
  // answer in words instead of ending the fire.
  const Json& answer = seen[1].messages.back();
  EXPECT_EQ(answer["role"], "tool");
  EXPECT_NE(answer["content"].get<std::string>().find("no enabled MCP server provides the tool"),
            std::string::npos);
  {
    std::lock_guard lock(events_->mutex);
    ASSERT_EQ(events_->events.size(), 1U);
    EXPECT_EQ(events_->events[0].server, "unknown");
  }
  const std::string out = output_->text();
  EXPECT_EQ(out.find("private chain of thought"), std::string::npos) << out;
  // Only the two ends are compared. The result of the refused call may add text between them.
  EXPECT_TRUE(out.starts_with("Trying the shell.")) << out;
  EXPECT_TRUE(out.ends_with("I cannot run local commands in a scheduled run.")) << out;
}

TEST_F(ScheduledFire, TheFireLimitCancelsTheRunningCallAndKeepsFinishedRows) {
  model_->script({tt::calls({tt::tool_call("c1", std::string(kNoteTool), Json{{"text", "ok"}})}),
                  tt::calls({tt::tool_call("c2", std::string(kHangTool))}),
                  tt::reply("never asked")});
  const ScheduledTurnRequest r = request(digest_job());
  // The fire needs a thread of its own because the test must act while a tool call hangs. The
  // lambda takes the request by reference, so it has to outlive the fire.
  auto fire = std::async(std::launch::async, [&] { return run_scheduled_turn(orch_, r); });
  // Waits until the tool is inside its call. Moving the clock earlier could end the fire before
  // the second call began, and the checks on that call would fail.
  hang_entered_.get_future().wait();
  clock_->advance(kFireLimit);
  ASSERT_EQ(fire.wait_for(std::chrono::seconds(60)), std::future_status::ready);  // a hang guard
  const auto result = fire.get();
  // The fire ended while the running call's tool was still busy.
  release_.set_value();
  released_ = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream interrupted: " + std::string(kFireLimitText));
  // The first round asked for the note and the second for the hanging tool. The third step of the
  // script is left unused, so no model call followed the limit.
  EXPECT_EQ(model_->seen().size(), 2U);
  const std::string hash = tool_ledger::hash_args(Json::object());
  // The finished call can be replayed from the ledger by its place, tool name and argument hash.
  // The interrupted call left no result to replay.
  const auto first = ledger_->replay(1, 0, kNoteTool, tool_ledger::hash_args(Json{{"text", "ok"}}));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->is_error);
  EXPECT_FALSE(ledger_->replay(1, 1, kHangTool, hash));
  EXPECT_EQ(output_->text(), "\nCompleted an action.\n");
  std::lock_guard lock(events_->mutex);
  // The interrupted call keeps its row with the status "started", and since it never reached an
  // end it has no line in the output.
  ASSERT_EQ(events_->events.size(), 2U);
  EXPECT_EQ(events_->events[1].id, "c2");
  EXPECT_EQ(events_->events[1].status, "started");
}

// A fire is a running turn of its account: an account transition stops it at its running call
// and waits for its end, and the fire ends cancelled by the transition, not with the limit's
// failure.
TEST_F(ScheduledFire, AnAccountTransitionStopsTheFireAsCancelled) {
  model_->script({tt::calls({tt::tool_call("c1", std::string(kHangTool))}), tt::reply("never asked")});
  const ScheduledTurnRequest r = request(digest_job());
  auto fire = std::async(std::launch::async, [&] { return run_scheduled_turn(orch_, r); });
  hang_entered_.get_future().wait();
  EXPECT_EQ(orchestrator::running_turns_for_testing(), 1u);
  // The returned object stays alive to the end of the test, and its generation is the bound for
  // the stop: turns that began under an earlier one are ended.
  const auto moved = account_boundary::begin_transition();
  ASSERT_TRUE(orchestrator::stop_running_turns_before(moved.generation()));
  EXPECT_EQ(orchestrator::running_turns_for_testing(), 0u) << "the stop waited for the fire";
  ASSERT_EQ(fire.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto result = fire.get();
  release_.set_value();
  released_ = true;
  ASSERT_FALSE(result);
  // Tells the two ways of stopping apart: this text is the refusal of the account boundary, where
  // the fire limit gives "stream interrupted".
  EXPECT_EQ(result.error().message(), account_boundary::kRefusal);
  EXPECT_TRUE(r.stop->load()) << "the fire's own stop flag is the one set";
  EXPECT_EQ(model_->seen().size(), 1U);
}

}  // namespace
}  // namespace zorv::agent
