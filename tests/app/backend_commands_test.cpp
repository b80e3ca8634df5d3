// Cancelling managed child runs from outside: the two cancel commands through the dispatcher
// (their run ids past the id cap), a turn's tool call with start-up's tool services, an
// organisation switch that a run does not leave, and the commands through the running program.

#include "app/backend_commands.hpp"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "agent/tool_call.hpp"
#include "agent/turn_tools.hpp"
#include "app/executable_fixture.hpp"
#include "app/services.hpp"
#include "backends/run_registry.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "llm/sse.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;

// Most tests here register a run in the run registry themselves and keep its cancel flag, then
// watch that flag to see whether a cancel arrived by way of a command, a stopped tool call or an
// organisation switch. A run counts as live until its registration is reset, and the switch tests
// use this to decide whether the old run leaves in time. Cancels for ids that no run holds are
// remembered by the registry, so they have to be cleared or checked. The last test sends the same
// commands through a running instance.
constexpr std::string_view kStopFailed =
    "Could not stop an account-owned backend process; account transition was cancelled before "
    "credentials were purged.";

// Forgets the early cancels the commands leave behind.
void forget_early_cancels() {
  // An error becomes 99, so it fails the comparison just as a wrong count would.
  ASSERT_EQ(backends::terminate_runs_for_account_transition(0).value_or(99), 0u);
}

TEST(BackendCancelCommands, RunIdsUpToTheirOwnLimitReachTheHandlers) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  const backends::CancelFlag flag = backends::make_cancel_flag();
  // 200 bytes lies between the general cap of 128 and the run id limit of 256, so only the run
  // id's own limit lets it through.
  const std::string long_id(200, 'r');  // past the 128-byte id cap
  auto registration = backends::register_run(long_id, 1, flag);
  // The first test rules out an error, the second an empty result without a registration.
  ASSERT_TRUE(registration && *registration);

  for (const char* command : {"backend_cancel_cmd", "dispatch_agent_cancel_cmd"}) {
    SCOPED_TRACE(command);
    // Cleared for each command, so the second one cannot pass on the flag the first one set.
    flag->store(false);
    // The answer tells whether the id was acceptable, not whether a run was found: 256 letters
    // name no registered run and still give true. Surrounding blanks are trimmed before the
    // lookup, so the padded id reaches the same run. An id of 257 bytes or of blanks alone gives
    // false as a normal answer, not an error.
    const struct {
      std::string id;
      bool answer;
    } cases[] = {
        {long_id, true},
        {"  " + long_id + " ", true},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"   ", false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id.size());
      const auto answer = harness.call(command, {{"runId", c.id}});
      ASSERT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, c.answer ? "true" : "false");
    }
    EXPECT_TRUE(flag->load());
    // Unlike a blank id, an absent runId is an error.
    const auto missing = harness.call(command, nlohmann::json::object());
    EXPECT_FALSE(missing.ok);
  }
  // The run is unregistered first, so that the clean-up meets only the remembered cancels.
  registration->reset();
  forget_early_cancels();

  // Every other id keeps the cap, backendId included.
  const auto refused = harness.call("backend_status_cmd", {{"backendId", std::string(129, 'b')}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.text.find("backendId is too long: at most 128 bytes"), std::string::npos)
      << refused.text;
}

TEST(BackendCancelCommands, AStoppedToolCallCancelsItsPreparedRunWithStartUpsServices) {
  const agent::TurnToolServices services = turn_tool_services(nullptr);
  ASSERT_TRUE(services.env.cancel_backend_run);
  // Every written form that the run-launching tools take as their run id is cancelled by it.
  for (const std::string id :
       {"5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60", "5B0E8A1C3F2D4C6B9A7E1D2C3B4A5F60",
        "{5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60}", "urn:uuid:5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60"}) {
    SCOPED_TRACE(id);
    // The id comes back in the spelling it was given, and the run is registered under that same
    // spelling.
    ASSERT_EQ(backends::prepared_run_id(nlohmann::json{{agent::kPreparedRunIdKey, id}}), id);
    const backends::CancelFlag flag = backends::make_cancel_flag();
    auto registration = backends::register_run(id, 1, flag);
    ASSERT_TRUE(registration && *registration);
    // The space put before the id checks that the cancel trims it before looking for the run.
    const llm::ToolCall call{
        "call-1", "mcp__zorv-dev__dispatch_coding_agent",
        types::FreeJson(nlohmann::json{{"prompt", "fix it"}, {agent::kPreparedRunIdKey, " " + id}})};
    agent::cancel_prepared_tool_call(call, services.env);
    EXPECT_TRUE(flag->load());
    registration->reset();
    // Zero shows that the cancel reached the registered run and was not stored for a later one.
    EXPECT_EQ(backends::run_registry_counts_for_testing().early_cancels, 0u);
  }
}

// Organisations o1 (active) and o2, with start-up's services and stopping steps.
class BackendRunsAndTransitions : public test::TempRootTest {
 protected:
  BackendRunsAndTransitions() {
    install_services();
    // The runs and the switch calls below pass this same generation, so they belong to the current
    // account.
    account_boundary::set_generation_for_testing(kGen);
    types::Registry r;
    for (const char* id : {"o1", "o2"})
      r.orgs.push_back(types::Org{id, std::string("Org ") + id, "2026-01-01T00:00:00Z", {}});
    registry::save_registry_unchecked(r);
    test::spit(workspace::settings_file_path(),
               nlohmann::json{{"auto_route", true}, {"enable_planning", true}, {"temperature", 0.5},
                              {"active_org_id", "o1"}}
                   .dump(2));
    previous_ = set_clock(fake_);
  }
  // The clock is shared by the whole process, so the earlier one must be put back for later tests.
  ~BackendRunsAndTransitions() override { set_clock(previous_); }

  static constexpr std::uint64_t kGen = 60;
  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>(SystemTime{});
  std::shared_ptr<Clock> previous_;
};

TEST_F(BackendRunsAndTransitions, ARunThatDoesNotStopFailsTheSwitchAndKeepsTheOldAccount) {
  const std::string before = test::slurp(workspace::settings_file_path());
  const backends::CancelFlag flag = backends::make_cancel_flag();
  auto registration = backends::register_run("stuck", kGen, flag);
  ASSERT_TRUE(registration && *registration);

  // The switch blocks while the run is live, so it needs its own thread while the test moves the
  // clock.
  auto switched = std::async(std::launch::async,
                             [] { return account::switch_active_org("o2", kGen); });
  // Waits up to about ten real seconds for the flag, which shows that the switch has begun
  // stopping runs. Moving the fake clock before that would not count towards its wait.
  for (int i = 0; i < 10000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag->load());
  // Ten fake seconds use up the switch's patience, while the three in the next test do not, so its
  // limit lies between them.
  fake_->advance(10s);
  clock_moved();
  const auto answer = switched.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), kStopFailed);
  EXPECT_EQ(test::slurp(workspace::settings_file_path()), before);
  EXPECT_EQ(workspace::get_settings()->active_org_id, std::optional<std::string>("o1"));
  // Held until here so that the run stays live through the whole switch.
  registration->reset();
}

TEST_F(BackendRunsAndTransitions, TheSwitchWaitsForTheOldRunsThenSaves) {
  const backends::CancelFlag flag = backends::make_cancel_flag();
  // Moved out of the registration result into an optional, so the test can end the run at a moment
  // of its choice.
  std::optional<backends::RunRegistration> run;
  {
    auto registration = backends::register_run("leaving", kGen, flag);
    ASSERT_TRUE(registration && *registration);
    run = std::move(**registration);
  }
  auto switched = std::async(std::launch::async,
                             [] { return account::switch_active_org("o2", kGen); });
  for (int i = 0; i < 10000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag->load());
  fake_->advance(3s);
  clock_moved();
  // Dropping the registration is what lets the waiting switch go on and save "o2".
  run.reset();  // the run's supervision saw its flag and ended it
  const auto answer = switched.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(workspace::get_settings()->active_org_id, std::optional<std::string>("o2"));
}

class BackendCancelExecutable : public test::ExecutableTest {};

TEST_F(BackendCancelExecutable, BothCancelCommandsAnswerThroughTheRunningInstance) {
  start_instance();
  for (const char* command : {"backend_cancel_cmd", "dispatch_agent_cancel_cmd"}) {
    SCOPED_TRACE(command);
    const auto cancelled =
        zorv({"invoke", command, R"({"runId":"5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60"})"});
    EXPECT_EQ(cancelled.exit_code, 0) << cancelled.err;
    EXPECT_EQ(cancelled.out, "true\n");
    const auto blank = zorv({"invoke", command, R"({"runId":"   "})"});
    // A false answer is still a successful call: exit code 0, with the result on standard output.
    EXPECT_EQ(blank.exit_code, 0) << blank.err;
    EXPECT_EQ(blank.out, "false\n");
  }
}

}  // namespace
}  // namespace zorv::app
