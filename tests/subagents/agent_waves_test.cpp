// Agent waves: the permits of a wave (never more than 16 agents inside their loops, waiting left
// out of elapsed time), completion order, a throwing agent left out with its warning, and the
// inputs each agent's runner gets.
#include "subagents/agent_waves.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "platform/runtime.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::subagents {
namespace {

using namespace std::chrono_literals;

// Runs made-up agents through run_wave with runners written as lambdas, and builds single agents'
// inputs through wave_worker_inputs. Teams are numbered from 1, so a runner can single out an
// agent by its id and a test can match reports to specs. The fixture fills one WaveInputs, which
// the tests change in place before a call. Elapsed time comes from a fake clock that moves when a
// test advances it, while the short real sleeps just give other threads a chance to run.
AgentSpec wave_spec(std::size_t position, std::string role = "board") {
  return AgentSpec{agent_id(position), "Agent " + std::to_string(position), std::move(role),
                   std::string(agent_color(position)), "task", std::nullopt};
}

std::vector<WaveAgent> wave_team(std::size_t n) {
  std::vector<WaveAgent> agents;
  for (std::size_t i = 1; i <= n; ++i) agents.push_back({wave_spec(i), "do " + std::to_string(i)});
  return agents;
}

// Puts the agent's id in the summary, so a report paired with the wrong spec shows up.
AgentReport wave_done(const WorkerInputs& in) { return AgentReport{"done", in.agent.id, {}, {}, 1}; }

std::vector<std::string> wave_ids(const std::vector<WaveResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.spec.id);
  return out;
}

class AgentWaveTest : public test::InstalledFakeClock, public test::TempRootTest {
 protected:
  AgentWaveTest() {
    // The pool is borrowed from rt_. Members are built before this body runs, so the pointer is
    // good even though rt_ is declared after inputs_.
    inputs_.pool = &rt_.workers();
    inputs_.session_id = "ds-1";
    inputs_.project_id = "p1";
    inputs_.claims = std::make_shared<ClaimRegistry>();
    inputs_.cancel = std::make_shared<std::atomic<bool>>(false);
    inputs_.expired = std::make_shared<std::atomic<bool>>(false);
    inputs_.tools = std::make_shared<const SharedTools>();
  }

  WaveInputs inputs_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
};

TEST_F(AgentWaveTest, FortyAgentsNeverHaveMoreThanSixteenRunningAndWaitingIsNotElapsedTime) {
  // Declared before the wave's tasks use them.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> calls{0};
  const AgentRunner runner = [&](const WorkerInputs& in) {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 5 and seen 3,
    // another thread storing 6 makes seen 6 and ends the loop.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    ++calls;
    {
      // The first sixteen hold their permits until the test opens the gate.
      std::unique_lock lock(mu);
      // Agents that get a permit after the gate is open find the flag set and pass straight
      // through.
      cv.wait(lock, [&] { return open; });
    }
    // Counted down before the runner returns, or the next agent could be counted together with one
    // that has finished.
    --running;
    return wave_done(in);
  };
  std::vector<WaveResult> results;
  // run_wave blocks until the wave ends, so it needs its own thread for the test to work the gate.
  // results is read only after the join.
  std::thread wave([&] { results = run_wave(wave_team(40), inputs_, runner); });

  ASSERT_TRUE(test::eventually([&] { return running.load() == 16; }));
  // Real time, in which a seventeenth agent would get its chance to start. The fake clock stands
  // still meanwhile.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 16) << "a seventeenth agent started while sixteen ran";
  fake->advance(10s);  // while the others wait for a permit
  {
    // Set under the mutex, so a runner cannot see the flag closed and then miss the notification
    // before it sleeps.
    const std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  wave.join();

  EXPECT_EQ(calls.load(), 40);
  EXPECT_EQ(most.load(), 16);
  ASSERT_EQ(results.size(), 40u);
  std::size_t long_runs = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.report.summary, r.spec.id) << "each result carries its own agent's report";
    // Sixteen agents were running during the 10 s step and show exactly 10,000 ms. The other 24
    // started after it and show 0.
    if (r.elapsed_ms == 10'000) {
      ++long_runs;
    } else {
      EXPECT_EQ(r.elapsed_ms, 0u) << r.spec.id << ": its wait for a permit was counted";
    }
  }
  EXPECT_EQ(long_runs, 16u);
  std::vector<std::string> sorted = wave_ids(results);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end()) << "no agent twice";
}

TEST_F(AgentWaveTest, ResultsComeInCompletionOrderAndAThrowingAgentIsLeftOut) {
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  std::atomic<bool> last_done{false};
  const AgentRunner runner = [&](const WorkerInputs& in) {
    if (in.agent.id == "agent-2") throw std::runtime_error("the agent's thread fell over");
    if (in.agent.id == "agent-3") {
      // Set while agent-3 is still inside its runner, so the flag alone does not prove that its
      // result has been recorded.
      last_done = true;
      return wave_done(in);
    }
    // agent-1 ends well after the last agent of the list.
    EXPECT_TRUE(test::eventually([&] { return last_done.load(); }));
    // Gives agent-3 time to return and be recorded first, which fixes the order as 3, 1 although
    // the list runs 1, 2, 3.
    std::this_thread::sleep_for(100ms);
    return wave_done(in);
  };
  const auto results = run_wave(wave_team(3), inputs_, runner);
  EXPECT_EQ(wave_ids(results), (std::vector<std::string>{"agent-3", "agent-1"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("design session: agent task failed to join: the agent's thread fell over"),
            std::string::npos)
      << text;

  EXPECT_TRUE(run_wave({}, inputs_, runner).empty());
  WaveInputs no_pool = inputs_;
  // last_done is still true from the first wave, so agent-1 would report at once if it were run.
  // The empty result therefore means that no agent ran.
  no_pool.pool = nullptr;  // and no application runtime either
  EXPECT_TRUE(run_wave(wave_team(2), no_pool, runner).empty());
}

TEST_F(AgentWaveTest, EachAgentGetsItsRoleToolsPromptNoteAndRoundCap) {
  // One board writer: a board agent has a tool, a looks agent none.
  SharedTools shared;
  shared.tools.push_back(llm::ToolDef{"zorv-canvas__add_note", "adds a note", {}});
  // The target is keyed by the same prefixed name as the tool above, and holds the server and the
  // bare tool name apart.
  shared.targets["zorv-canvas__add_note"] = AgentToolTarget{"zorv-canvas", "add_note", "", {}, {}};
  inputs_.tools = std::make_shared<const SharedTools>(shared);
  inputs_.brain_context = "  Client likes teal.  ";
  inputs_.guidelines = {"Keep margins."};
  inputs_.notes["agent-2"] = BoardNoteRequirement{};
  (void)inputs_.claims->try_claim("agent-1", {"frame-1"});
  // The brain context is expected trimmed, with one line feed, at the very end of the prompt,
  // after the guidelines and claims.
  const std::string digest_tail = "expand the task:\nClient likes teal.\n";
  const std::string_view no_tools = "No project tools are available in this session";

  struct Case {
    AgentSpec agent;
    std::uint32_t round_cap;
    std::uint32_t rounds;
    std::size_t tools;
    bool note;
  };
  // A cap of 300 gives way to the role's own limit, while other caps stand as given. The two
  // shotlist rows show it: 300 becomes 30 but 299 stays 299, where a plain minimum would give 30
  // twice.
  const std::vector<Case> cases = {
      {wave_spec(1, "board"), 300, 40, 1, false},
      {wave_spec(2, "looks"), 300, 8, 0, true},
      {wave_spec(3, "explore"), 60, 60, 0, false},
      {wave_spec(4, "shotlist"), 299, 299, 0, false},
      {wave_spec(5, "shotlist"), 300, 30, 0, false},
  };
  for (const Case& c : cases) {
    inputs_.round_cap = c.round_cap;
    const shell::AppHandle app;
    const WorkerInputs w = wave_worker_inputs({c.agent, "the task"}, inputs_, &app);
    const std::string& prompt = w.base_system_prompt;
    EXPECT_EQ(w.round_limit, c.rounds) << c.agent.id;
    ASSERT_TRUE(w.tools);
    EXPECT_EQ(w.tools->tools.size(), c.tools) << c.agent.id;
    // The prompt must say that there are no tools exactly when the list is empty.
    EXPECT_EQ(prompt.find(no_tools) != std::string::npos, c.tools == 0) << c.agent.id;
    EXPECT_EQ(prompt.find("frame-1") != std::string::npos, c.agent.id == "agent-1") << c.agent.id;
    EXPECT_TRUE(prompt.ends_with(digest_tail)) << c.agent.id;
    EXPECT_EQ(w.note.has_value(), c.note) << c.agent.id;
    EXPECT_EQ(w.task, "the task");
    EXPECT_EQ(w.agent, c.agent);
    // These compare pointers: the agent must share the wave's registry and flags, since a copy
    // would miss a later claim or cancel.
    EXPECT_EQ(w.claims, inputs_.claims);
    EXPECT_EQ(w.cancel, inputs_.cancel);
    EXPECT_EQ(w.expired, inputs_.expired);
  }
}

}  // namespace
}  // namespace zorv::subagents
