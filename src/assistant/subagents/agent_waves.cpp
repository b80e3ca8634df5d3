#include "subagents/agent_waves.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "agent/self_improve.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "platform/runtime.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/roles.hpp"

#include <spdlog/spdlog.h>

namespace zorv::subagents {

namespace {

constexpr std::chrono::milliseconds kWaitSlice{250};

// What one task ended with: its result, or the text of the failure that kept it from one.
using TaskEnd = std::variant<WaveResult, std::string>;

// Shared by the wave and its tasks; the tasks may outlive run_wave's frame only while it waits
// for them in ~WaveTasks.
struct WaveState {
  std::mutex mu;
  std::condition_variable changed;  // a permit came free, a task ended, or the wave was dropped
  std::size_t free_permits = kWavePermits;
  bool dropped = false;  // tasks that have not started yet end without running their agent
  std::deque<TaskEnd> ended;
  std::size_t spawned = 0;
  std::size_t finished = 0;  // tasks that have pushed their end

  void push(TaskEnd end) {
    {
      const std::lock_guard lock(mu);
      ended.push_back(std::move(end));
      ++finished;
    }
    changed.notify_all();
  }
};

// Drops the wave when run_wave leaves by any path: the tasks that wait for a permit end unrun,
// and the frame is left only once every spawned task has ended.
class WaveTasks {
 public:
  explicit WaveTasks(std::shared_ptr<WaveState> state) : state_(std::move(state)) {}
  WaveTasks(const WaveTasks&) = delete;
  WaveTasks& operator=(const WaveTasks&) = delete;
  ~WaveTasks() {
    std::unique_lock lock(state_->mu);
    state_->dropped = true;
    state_->changed.notify_all();
    while (state_->finished < state_->spawned) state_->changed.wait_for(lock, kWaitSlice);
  }

 private:
  std::shared_ptr<WaveState> state_;
};

// Holds one permit for the running agent; waits for it while every permit is taken.
class Permit {
 public:
  explicit Permit(WaveState& s) : s_(s) {
    std::unique_lock lock(s_.mu);
    while (s_.free_permits == 0 && !s_.dropped) s_.changed.wait_for(lock, kWaitSlice);
    if (s_.dropped) return;
    --s_.free_permits;
    held_ = true;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (!held_) return;
    {
      const std::lock_guard lock(s_.mu);
      ++s_.free_permits;
    }
    s_.changed.notify_all();
  }
  bool held() const { return held_; }

 private:
  WaveState& s_;
  bool held_ = false;
};

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Everything one task owns: its inputs point at its own copy of the application handle.
struct AgentTask {
  shell::AppHandle app;
  WaveAgent agent;
  WorkerInputs inputs;
};

TaskEnd run_task(AgentTask& task, WaveState& state, const AgentRunner& runner) {
  const Permit permit(state);
  if (!permit.held()) return std::string("the wave ended before the agent started");
  const MonoTime start = clock().now_mono();
  AgentReport report = runner(task.inputs);
  const std::uint64_t elapsed = whole_ms(clock().now_mono() - start);
  return WaveResult{std::move(task.agent.spec), std::move(report), elapsed};
}

}  // namespace

AgentRunner session_agent_runner() {
  return [](const WorkerInputs& in) {
    const shell::AppHandle none;
    const shell::AppHandle& app = in.app ? *in.app : none;
    return run_one_agent(in, session_worker_hooks(app, in.project_id, in.session_id,
                                                  in.generation));
  };
}

WorkerInputs wave_worker_inputs(const WaveAgent& agent, const WaveInputs& in,
                                const shell::AppHandle* app) {
  const AgentSpec& spec = agent.spec;
  WorkerInputs w;
  w.app = app;
  w.provider = in.provider;
  w.key = in.key;
  w.model = in.model;
  w.task = agent.task;
  w.session_id = in.session_id;
  w.project_id = in.project_id;
  w.generation = in.generation;
  w.model_context = in.model_context;
  if (const auto it = in.notes.find(spec.id); it != in.notes.end()) w.note = it->second;
  std::vector<std::string> claimed;
  if (in.claims) claimed = in.claims->claimed_by(spec.id);
  auto role_tools =
      std::make_shared<const SharedTools>(in.tools ? tools_for_role(*in.tools, spec.role)
                                                   : SharedTools{});
  w.base_system_prompt =
      subagent_system_prompt(spec, claimed, in.guidelines, !role_tools->tools.empty());
  w.base_system_prompt += agent::self_improve::prompt_block(in.project_id);
  push_brain_digest(w.base_system_prompt, in.brain_context);
  w.round_limit =
      in.round_cap == kRoleCappedRounds ? content_round_cap(spec.role) : in.round_cap;
  w.agent = spec;
  w.tools = std::move(role_tools);
  w.claims = in.claims;
  w.cancel = in.cancel;
  w.expired = in.expired;
  w.max_attempts = in.max_attempts;
  return w;
}

std::vector<WaveResult> run_wave(std::vector<WaveAgent> agents, const WaveInputs& inputs,
                                 const AgentRunner& runner) {
  std::vector<WaveResult> results;
  if (agents.empty()) return results;
  runtime::ThreadPool* pool = inputs.pool;
  if (pool == nullptr) {
    if (runtime::Runtime* rt = inputs.app.runtime()) pool = &rt->workers();
  }
  const auto log = log::logger("zorv_lib::subagents");
  auto state = std::make_shared<WaveState>();
  const auto run = std::make_shared<const AgentRunner>(runner);
  {
    const WaveTasks tasks(state);
    for (WaveAgent& agent : agents) {
      auto task = std::make_shared<AgentTask>();
      task->app = inputs.app;
      task->inputs = wave_worker_inputs(agent, inputs, &task->app);
      task->agent = std::move(agent);
      {
        const std::lock_guard lock(state->mu);
        ++state->spawned;
      }
      // A task that ends without a result pushes the failure's text instead; only a normal
      // return of the runner becomes a result.
      auto job = [task, state, run] {
        TaskEnd end;
        try {
          end = run_task(*task, *state, *run);
        } catch (const std::exception& e) {
          end = std::string(e.what());
        } catch (...) {
          end = std::string("unknown failure");
        }
        state->push(std::move(end));
      };
      if (pool == nullptr || !pool->spawn(std::move(job), runtime::TaskKind::Long)) {
        state->push(std::string("no worker pool is running"));
      }
    }
    std::size_t collected = 0;
    const std::size_t expected = agents.size();
    while (collected < expected) {
      std::unique_lock lock(state->mu);
      while (state->ended.empty()) state->changed.wait_for(lock, kWaitSlice);
      TaskEnd end = std::move(state->ended.front());
      state->ended.pop_front();
      lock.unlock();
      ++collected;
      if (auto* r = std::get_if<WaveResult>(&end)) {
        results.push_back(std::move(*r));
      } else {
        log->warn("design session: agent task failed to join: {}", std::get<std::string>(end));
      }
    }
  }
  return results;
}

}  // namespace zorv::subagents
