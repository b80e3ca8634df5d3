// Stopping a chat turn stops the work it started. A scripted model calls run_board_node (which
// renders on a fake ComfyUI whose job never finishes) or run_technique (whose walk waits at its
// collection step); the user's stop, the tool's time-out and an organisation switch each end the
// run promptly after the stop, tell ComfyUI once to drop the job, and leave the run's
// history row "cancelled" (none after a switch: the old account's data is no longer written).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "agent/agent_tool_layer.hpp"
#include "agent/self_improve.hpp"
#include "agent/tool_surface.hpp"
#include "agent/turn_tools.hpp"
#include "app/chat_stream.hpp"
#include "app/chat_turn_admission.hpp"
#include "app/org_fixture.hpp"
#include "app/pattern_finder.hpp"
#include "app/services.hpp"
#include "board/board.hpp"
#include "chat/chat_request.hpp"
#include "comfy/server.hpp"
#include "core/clock_wait.hpp"
#include "llm/client.hpp"
#include "memory/engine.hpp"
#include "memory/entity_files.hpp"
#include "support/brain_fakes.hpp"
#include "node_graph/node_tools.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/running_turns.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/board_files.hpp"
#include "support/fake_comfy.hpp"
#include "support/fake_mcp.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "tools/agent_surface.hpp"
#include "tools/dispatch.hpp"
#include "types/board_records.hpp"
#include "web/grounding.hpp"
#include "web/public_fetch.hpp"
#include "workflows/workflow_runs.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;
using SteadyClock = std::chrono::steady_clock;

// How soon a stop must take effect. The product stops in well under a second; a sanitized
// build on a machine running eight copies of the tests took up to 1.3 s, and every blocked step
// here would otherwise run on for 30 s, so the bound has the slack and still tells the two apart.
constexpr auto kStopBound = 3s;

FakeResponse json_reply(const Json& body) {
  FakeResponse r = FakeResponse::text(200, body.dump());
  r.content_type = "application/json";
  return r;
}

// One streamed model answer: a call of `tool` with `args`, or `text`.
FakeResponse model_answer(const std::optional<std::pair<std::string, Json>>& call, std::string_view text) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  const auto add = [&r](const Json& e) { r.body.push_back(zorv::test::BodyPiece{"data: " + e.dump() + "\n\n"}); };
  if (call) {
    add({{"choices", Json::array({{{"delta", {{"tool_calls", Json::array({{{"index", 0}, {"id", "call_1"},
        {"type", "function"}, {"function", {{"name", call->first}, {"arguments", call->second.dump()}}}}})}}}}})}});
    add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}});
  } else {
    add({{"choices", Json::array({{{"delta", {{"content", std::string(text)}}}}})}});
    add({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}});
  }
  r.body.push_back(zorv::test::BodyPiece{"data: [DONE]\n\n"});
  return r;
}

bool holds_tool_result(const RecordedRequest& req) {
  const Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object()) return false;
  for (const Json& m : body.value("messages", Json::array()))
    if (m.value("role", "") == "tool") return true;
  return false;
}

// A ComfyUI server whose job "job-1" is queued and then never finishes; it counts what it is told
// to drop.
class HeldComfy {
 public:
  HeldComfy() {
    srv_.set_fallback([this](const RecordedRequest& r) {
      if (r.path == comfy::server::kCheckpointsPath)
        return json_reply({{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}});
      if (r.path == comfy::server::kPromptPath) {
        submitted_ = true;
        return json_reply({{"prompt_id", "job-1"}});
      }
      if (r.path == comfy::server::kQueuePath && r.method == "GET")
        return json_reply({{"queue_running", Json::array({Json::array({1, "job-1", Json::object()})})},
                           {"queue_pending", Json::array()}});
      if (r.path == comfy::server::kInterruptPath) {
        std::lock_guard lock(mu_);
        interrupts_.push_back(SteadyClock::now());
      }
      return json_reply(Json::object());  // the history: not finished
    });
  }
  std::string base() const { return srv_.base(); }
  bool submitted() const { return submitted_; }
  std::vector<SteadyClock::time_point> interrupts() const {
    std::lock_guard lock(mu_);
    return interrupts_;
  }

 private:
  zorv::test::FakeComfyServer srv_;
  std::atomic<bool> submitted_{false};
  mutable std::mutex mu_;
  std::vector<SteadyClock::time_point> interrupts_;
};

// 127.0.0.1 only: where the fakes listen.
web::AddressPolicy loopback_policy() {
  return web::AddressPolicy{
      [](const web::IpAddress& a) { return a == *web::parse_ip_literal("127.0.0.1"); },
      [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
        return std::unexpected(std::string("no names in tests"));
      },
      std::nullopt};
}

// How the turn is stopped while its run renders.
enum class Stop { User, TimeOut, Transition };

class TurnStopTest : public orchestrator::turn_test::TurnModelTest {
 protected:
  void SetUp() override {
    TurnModelTest::SetUp();
    install_services();
    ::setenv("OPENAI_API_KEY", "sk-test", 1);
    test::arrange_orgs_with_clients("o1");  // p1 in o1
    settings({{"active_org_id", "o1"},
              {"ai_provider", "openai"},
              {"render_backend", "comfyui"},
              {"comfyui_url", comfy_.base()},
              {"prompt_improve", false}});
    orch_.set_tool_layer(agent::agent_tool_layer());
    install_turn_tools();
    node_graph::install_node_graph_handlers();
  }
  void TearDown() override {
    if (turn_.joinable()) {  // a failed assertion left the turn running: end it, then wait
      (void)cancel_chat_cmd("req-1");
      turn_.join();
    }
    srv.set_fallback(nullptr);  // the model fake (the base's) outlives this fixture's members
    pool_.shutdown();
    first_party_mcp::reset_handler_families();
    first_party_mcp::reset_agent_surface_seams();
    // install_services() put in the hook that stops running turns when the generation moves;
    // a later test's turns run without it unless that test installs it too.
    account_boundary::set_generation_published_hook(nullptr);
    TurnModelTest::TearDown();
  }

  // The agent's tools on the fixture's pool, the fakes' loopback addresses allowed; `adjust`
  // changes them before they are installed.
  void install_turn_tools(const std::function<void(agent::TurnToolServices&)>& adjust = {}) {
    agent::TurnToolServices tools;
    tools.env.blocking = &pool_;
    tools.env.web.page_policy = loopback_policy();
    tools.gather_mcp_tools = agent::settings_tool_gatherer();
    if (adjust) adjust(tools);
    orch_.set_turn_tool_slot(agent::agent_turn_tool_slot(std::move(tools)));
  }

  chat::ChatRequest request() const {
    chat::ChatRequest r;
    r.workspace_id = "p1";
    r.org_id = "o1";
    r.project_created_at = "2026-01-01T00:00:00Z";
    r.message = "render the board";
    r.turn_kind = chat::ChatTurnKind::User;
    r.user_request = r.message;
    r.request_id = "req-1";
    r.thread_id = "t-1";
    r.model = "gpt-6";
    return r;
  }

  // The model calls `tool` of zorv-canvas or zorv-media with `args` first, then answers in text.
  void script_tool_call(std::string tool, Json args) {
    srv.set_fallback([this, tool = std::move(tool), args = std::move(args)](const RecordedRequest& req) {
      if (holds_tool_result(req)) {
        tool_result_at_ = SteadyClock::now().time_since_epoch().count();
        return model_answer(std::nullopt, "Stopped.");
      }
      return model_answer(std::pair{tool, args}, "");
    });
  }
  // When the tool's result reached the model (a time-out lets the turn go on with another round,
  // whose length is not the tool's).
  std::optional<SteadyClock::time_point> tool_result_at() const {
    const auto at = tool_result_at_.load();
    if (at == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(at));
  }

  // Runs the turn on its own thread until `ready`; the turn's outcome lands in `outcome_`.
  void start_turn(const std::function<bool()>& ready) {
    turn_ = std::thread([this] { outcome_ = chat_stream(shell::AppHandle(), orch_, engine_, request()); });
    const auto until = SteadyClock::now() + 30s;
    while (!ready() && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ready()) << "the run never started";
    std::this_thread::sleep_for(100ms);  // the run settles into its wait
  }
  // Stops the running turn as `how` says; answers the moment of the stop.
  SteadyClock::time_point stop(Stop how) {
    const auto stopped = SteadyClock::now();
    switch (how) {
      case Stop::User:
        EXPECT_TRUE(cancel_chat_cmd("req-1"));
        break;
      case Stop::TimeOut:
        fake_->advance(61s);  // past the call's 60 s
        clock_moved();
        break;
      case Stop::Transition: {
        const auto switched = account::switch_active_org("o2", account_boundary::generation());
        EXPECT_TRUE(switched) << switched.error().message();
        EXPECT_EQ(orchestrator::running_turns_for_testing(), 0u) << "the switch waited for the turn";
        break;
      }
    }
    return stopped;
  }
  void join_turn() {
    if (turn_.joinable()) turn_.join();
  }

  std::vector<workflows::WorkflowRun> history() const { return workflows::list_runs("p1", std::nullopt); }

  // Waits (real time) until the project's history holds `n` rows; false when it does not by `until`.
  bool history_reaches(std::size_t n, SteadyClock::time_point until) const {
    for (;;) {
      if (history().size() >= n) return true;
      if (SteadyClock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  std::atomic<SteadyClock::rep> tool_result_at_{0};  // before the fakes whose handlers set it
  HeldComfy comfy_;
  runtime::ThreadPool pool_{{.name = "turn-stop", .base_threads = 0, .max_threads = 8}};
  orchestrator::Orchestrator orch_;
  memory::MemoryEngine engine_;
  std::thread turn_;
  std::expected<chat::Message, AppError> outcome_ = std::unexpected(AppError::config("not run"));
};

class BoardRunStop : public TurnStopTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(BoardRunStop, TheRunEndsWithItsTurnAndDropsItsComfyJobOnce) {
  types::Board board;
  types::BoardItem g{.id = "g", .kind = "node", .w = 200, .h = 120};
  g.node.emplace();
  g.node->nodeKind = "generation";
  g.node->model = "flux";  // a model of the configured ComfyUI server
  g.node->prompt = "a red chair";
  board.items.push_back(std::move(g));
  zorv::test::put_board("p1", std::move(board));
  script_tool_call("mcp__zorv-canvas__run_board_node", {{"fileId", "p1"}, {"nodeId", "g"}});

  start_turn([this] { return comfy_.submitted(); });
  const auto stopped = stop(GetParam());
  const auto until = stopped + kStopBound;
  while (comfy_.interrupts().empty() && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(comfy_.interrupts().size(), 1u) << "ComfyUI was not told in time";
  EXPECT_LT(comfy_.interrupts()[0] - stopped, kStopBound);
  if (GetParam() != Stop::Transition) {
    EXPECT_TRUE(history_reaches(1, until)) << "no history row in time after the stop";
  }
  join_turn();
  pool_.shutdown();  // every tool task has ended

  EXPECT_EQ(comfy_.interrupts().size(), 1u) << "told once";
  const auto runs = history();
  if (GetParam() == Stop::Transition) {
    EXPECT_TRUE(runs.empty()) << "written after the switch";
  } else {
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "cancelled");
  }
  if (GetParam() == Stop::TimeOut) {
    ASSERT_TRUE(outcome_) << outcome_.error().message();
    EXPECT_EQ(outcome_->content, "Stopped.");
  } else {
    EXPECT_FALSE(outcome_);
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, BoardRunStop, ::testing::Values(Stop::User, Stop::TimeOut, Stop::Transition),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::User: return std::string("UserStop");
                             case Stop::TimeOut: return std::string("ToolTimeOut");
                             case Stop::Transition: return std::string("OrganisationSwitch");
                           }
                           return std::string();
                         });

// A technique's walk cannot render (agent calls refuse its generation nodes): the one it runs
// here waits for the board write lock at its collection step, which the test holds. The stop
// ends the turn at once; once the lock is free the walk ends at its next step, "cancelled",
// instead of running to "ok". An organisation switch waits for the account write the waiting
// step holds, so the lock is freed while the switch waits; the walk's next write is refused then.
class TechniqueRunStop : public TurnStopTest, public ::testing::WithParamInterface<Stop> {};

TEST_P(TechniqueRunStop, TheRunEndsWithItsTurn) {
  const auto images = registry::project_dir_path("p1") / "images";
  std::filesystem::create_directories(images);
  std::ofstream(images / "a.png", std::ios::binary) << *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {});
  script_tool_call("mcp__zorv-media__run_technique",
                   {{"fileId", "p1"}, {"techniqueId", "contact-sheet"}, {"inputs", {{"Photo", "a.png"}}}});
  std::unique_lock hold(board::board_write_lock());
  start_turn([] {
    try {
      return board::load_board("p1").items.size() == 3;
    } catch (const AppError&) {
      return false;
    }
  });
  SteadyClock::time_point released;
  if (GetParam() == Stop::Transition) {
    std::thread switching([this] { (void)stop(Stop::Transition); });
    std::this_thread::sleep_for(200ms);
    released = SteadyClock::now();
    hold.unlock();
    switching.join();
    join_turn();
  } else {
    const auto stopped = stop(GetParam());
    join_turn();
    const auto ended = GetParam() == Stop::TimeOut ? tool_result_at() : SteadyClock::now();
    ASSERT_TRUE(ended) << "the tool's result never reached the model";
    EXPECT_LT(*ended - stopped, kStopBound) << "the turn waited for its tool";
    EXPECT_TRUE(history().empty());
    released = SteadyClock::now();
    hold.unlock();
    EXPECT_TRUE(history_reaches(1, released + kStopBound)) << "no history row in time";
  }
  pool_.shutdown();
  const auto runs = history();
  if (GetParam() == Stop::Transition) {
    EXPECT_TRUE(runs.empty()) << "written after the switch";
  } else {
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].status, "cancelled");
  }
  for (const auto& item : board::load_board("p1").items) EXPECT_EQ(item.node->state, "idle") << item.id;
  EXPECT_EQ(outcome_.has_value(), GetParam() == Stop::TimeOut) << "only a time-out lets the turn go on";
}

INSTANTIATE_TEST_SUITE_P(Stops, TechniqueRunStop, ::testing::Values(Stop::User, Stop::TimeOut, Stop::Transition),
                         [](const auto& info) {
                           switch (info.param) {
                             case Stop::User: return std::string("UserStop");
                             case Stop::TimeOut: return std::string("ToolTimeOut");
                             case Stop::Transition: return std::string("OrganisationSwitch");
                           }
                           return std::string();
                         });

// A turn blocked in each kind of step it runs (the cross-client pattern call of a home chat,
// the planning call, a model call, listing a configured MCP server's tools, an MCP tool call, a
// built-in tool's handler, a web search, a page fetch, a render) is stopped by an organisation
// switch promptly: the switch (which waits for the turn) returns, and so has every tool
// task the turn started.
enum class Blocked {
  PatternCall,
  Planning,
  ModelCall,
  McpListing,
  McpCall,
  ToolHandler,
  WebSearch,
  PageFetch,
  Render
};

class TurnBlockedIn : public TurnStopTest, public ::testing::WithParamInterface<Blocked> {};

// When the switch told the running turns to stop: the production hook, noted.
std::atomic<SteadyClock::time_point> g_turns_told{};
void note_turns_told(std::uint64_t generation) {
  g_turns_told = SteadyClock::now();
  orchestrator::cancel_running_turns_before(generation);
}

TEST_P(TurnBlockedIn, AnOrganisationSwitchStopsItPromptly) {
  const auto stalled = [](FakeResponse r) {
    r.stall_before_headers = 30s;
    return r;
  };
  std::atomic<bool> reached{false};  // before the fakes, whose threads set it
  zorv::test::FakeMcpServer mcp;
  zorv::test::FakeHttpServer page;
  chat::ChatRequest r = request();
  const Json tool_list = zorv::test::FakeMcpServer::result(
      {{"tools", Json::array({{{"name", "slow"}, {"description", "Slow."}, {"inputSchema", {{"type", "object"}}}}})}});
  const Json servers = Json::array({{{"id", "remote"},
                                     {"name", "Remote"},
                                     {"url", mcp.url()},
                                     {"enabled", true},
                                     {"transport", {{"type", "http"}, {"url", mcp.url()}, {"headers", Json::array()}}},
                                     {"created_at", nullptr}}});
  Json fields = {{"active_org_id", "o1"}, {"ai_provider", "openai"}, {"render_backend", "comfyui"},
                 {"comfyui_url", comfy_.base()}, {"prompt_improve", false}};
  std::function<bool()> ready = [&] { return reached.load(); };
  switch (GetParam()) {
    case Blocked::PatternCall: {
      // A home chat without a focus first looks for patterns across the clients' memory.
      r.workspace_id = "home";
      std::vector<types::MemoryItem> items(kPatternMinItems);
      for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].id = "00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
        items[i].client_id = "c1";
        items[i].kind = "style";
        items[i].text = "soft light " + std::to_string(i);
        items[i].created_at = "2026-01-01T00:00:00Z";
      }
      test::write_feed_file("c1", items);
      engine_.set_llm_client(std::make_shared<llm::LlmClient>());
      srv.set_fallback([&](const RecordedRequest&) {
        reached = true;
        return stalled(model_answer(std::nullopt, "[]"));
      });
      break;
    }
    case Blocked::Planning:
      r.enable_planning = true;
      r.message = "plan the shoot";
      r.user_request = r.message;
      srv.set_fallback([&](const RecordedRequest& req) {
        reached = true;
        return stalled(model_answer(std::nullopt, R"({"steps": []})"));
      });
      break;
    case Blocked::ModelCall:
      srv.set_fallback([&](const RecordedRequest&) {
        reached = true;
        return stalled(model_answer(std::nullopt, "late"));
      });
      break;
    case Blocked::McpListing:
      fields["mcp_servers"] = servers;
      mcp.on_request([&](const RecordedRequest& req) {
        if (req.body.find("tools/list") != std::string::npos) reached = true;
      });
      mcp.script("tools/list", stalled(zorv::test::FakeMcpServer::json(tool_list)));
      reply_with("never");
      break;
    case Blocked::McpCall:
      fields["mcp_servers"] = servers;
      mcp.on_request([&](const RecordedRequest& req) {
        if (req.body.find("tools/call") != std::string::npos) reached = true;
      });
      mcp.script("tools/list", zorv::test::FakeMcpServer::json(tool_list));
      mcp.script("tools/call", stalled(zorv::test::FakeMcpServer::json(zorv::test::FakeMcpServer::result(Json::object()))));
      script_tool_call("mcp__remote__slow", Json::object());
      break;
    case Blocked::ToolHandler: {
      // The sandbox behind zorv-canvas execute, running a script that never ends by itself.
      first_party_mcp::AgentSurfaceSeams sandbox;
      sandbox.run_execute = [&](const std::string&, const std::string&, const CancelToken& cancel)
          -> std::expected<first_party_mcp::ExecuteOutcome, AppError> {
        reached = true;
        (void)cancel.wait_for(30s);
        return std::unexpected(AppError::config("the script was stopped"));
      };
      first_party_mcp::set_agent_surface_seams(std::move(sandbox));
      script_tool_call("mcp__zorv-canvas__execute", {{"fileId", "p1"}, {"code", "for (;;) {}"}});
      break;
    }
    case Blocked::WebSearch:
      fields["web_search"] = true;
      page.set_fallback([&](const RecordedRequest&) {
        reached = true;
        return stalled(json_reply(Json::object()));
      });
      install_turn_tools([&page](agent::TurnToolServices& tools) {
        tools.env.web.providers = [](std::string_view) { return web::GroundingCtx{}; };
        tools.env.web.endpoints.instant_answer_url = page.url("/instant");
        tools.env.web.endpoints.results_page_base = page.url("");
      });
      script_tool_call("web_search", {{"query", "dusk light"}});
      break;
    case Blocked::PageFetch:
      page.set_fallback([&](const RecordedRequest&) {
        reached = true;
        return stalled(FakeResponse::text(200, "<html><body>late</body></html>"));
      });
      script_tool_call("read_page", {{"url", page.url("/article")}});
      break;
    case Blocked::Render: {
      types::Board board;
      types::BoardItem g{.id = "g", .kind = "node", .w = 200, .h = 120};
      g.node.emplace();
      g.node->nodeKind = "generation";
      g.node->model = "flux";
      g.node->prompt = "a red chair";
      board.items.push_back(std::move(g));
      zorv::test::put_board("p1", std::move(board));
      script_tool_call("mcp__zorv-canvas__run_board_node", {{"fileId", "p1"}, {"nodeId", "g"}});
      ready = [this] { return comfy_.submitted(); };
      break;
    }
  }
  settings(fields);
  orchestrator::turn_test::FiringRecorder hooks_fired;
  account_boundary::set_generation_published_hook(&note_turns_told);
  g_turns_told = SteadyClock::time_point{};

  turn_ = std::thread([this, r] { outcome_ = chat_stream(shell::AppHandle(), orch_, engine_, r); });
  const auto until = SteadyClock::now() + 30s;
  while (!ready() && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ready()) << "the turn never reached the step";
  std::this_thread::sleep_for(100ms);
  // The switch runs beside the test, which times the turn's end and its tool tasks' end from
  // the moment the switch told the turn to stop; what the switch itself writes afterwards
  // (the settings, durably) is no part of the turn's stop.
  const auto stopped = SteadyClock::now();
  std::optional<SteadyClock::time_point> switched;
  std::thread switching([&] {
    const auto done = account::switch_active_org("o2", account_boundary::generation());
    EXPECT_TRUE(done) << done.error().message();
    EXPECT_EQ(orchestrator::running_turns_for_testing(), 0u) << "the switch waited for the turn";
    switched = SteadyClock::now();
  });
  join_turn();
  const auto turn_ended = SteadyClock::now();
  pool_.shutdown();
  const auto tools_ended = SteadyClock::now();
  switching.join();
  const SteadyClock::time_point told = g_turns_told;
  ASSERT_NE(told, SteadyClock::time_point{}) << "the turn was not told when the generation moved";
  EXPECT_LT(turn_ended - told, kStopBound) << "the turn ran on that long after it was told to stop";
  EXPECT_LT(tools_ended - told, kStopBound) << "a tool task of the turn ran on that long";
  ASSERT_TRUE(switched);
  EXPECT_LT(*switched - stopped, 5s) << "the switch waited for the blocked step itself";
  ASSERT_FALSE(outcome_);
  EXPECT_NE(outcome_.error().message().find("account changed"), std::string::npos) << outcome_.error().message();
  for (const auto& f : hooks_fired.firings()) EXPECT_NE(f.event, hooks::HookEvent::TurnFailed) << "cancelled, not failed";
  EXPECT_FALSE(std::filesystem::exists(agent::self_improve::path())) << "no failure lesson";
  srv.set_fallback(nullptr);  // the model fake outlives this test's locals
}

INSTANTIATE_TEST_SUITE_P(Steps, TurnBlockedIn,
                         ::testing::Values(Blocked::PatternCall, Blocked::Planning, Blocked::ModelCall,
                                           Blocked::McpListing, Blocked::McpCall, Blocked::ToolHandler,
                                           Blocked::WebSearch, Blocked::PageFetch, Blocked::Render),
                         [](const auto& info) {
                           switch (info.param) {
                             case Blocked::PatternCall: return std::string("CrossClientPatternCall");
                             case Blocked::Planning: return std::string("PlanningCall");
                             case Blocked::ModelCall: return std::string("ModelCall");
                             case Blocked::McpListing: return std::string("McpToolListing");
                             case Blocked::McpCall: return std::string("McpToolCall");
                             case Blocked::ToolHandler: return std::string("BuiltInToolHandler");
                             case Blocked::WebSearch: return std::string("WebSearch");
                             case Blocked::PageFetch: return std::string("PageFetch");
                             case Blocked::Render: return std::string("Render");
                           }
                           return std::string();
                         });

// A lesson a turn records (the user's stated preference) races a sign-in as another user,
// started at different moments of the turn. Afterwards the new account's live data holds
// nothing the turn wrote after the sign-in and no lesson of the old account, and the old
// account's archive holds the lesson or nothing.
TEST_F(TurnStopTest, ALessonOfATurnNeverLandsInTheNextAccount) {
  constexpr std::string_view kLesson = "From now on always shoot at dusk";
  for (const int delay_ms : {0, 1, 2, 4, 8, 16, 32, 64}) {
    SCOPED_TRACE("sign-in after " + std::to_string(delay_ms) + " ms");
    for (const auto& entry : std::filesystem::directory_iterator(root())) std::filesystem::remove_all(entry.path());
    test::arrange_orgs_with_clients("o1");
    settings({{"active_org_id", "o1"}, {"ai_provider", "openai"}});
    secret(account::kSessionAccount, R"({"token":"tok-a","expires_at":1,"user_id":"u-a"})");
    ASSERT_TRUE(identity::set_local_account_owner("u-a"));
    reply_with("Noted.");
    chat::ChatRequest r = request();
    r.message = std::string(kLesson) + ".";
    r.user_request = r.message;
    r.account_generation = account_boundary::generation();  // as the window saw it

    std::thread turn([&] { (void)chat_stream(shell::AppHandle(), orch_, engine_, r); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const auto signed_in = account::persist_account_session(
        R"({"token":"tok-b","expires_at":1,"user_id":"u-b"})", account_boundary::generation());
    ASSERT_TRUE(signed_in) << signed_in.error().message();
    auto live = [&] {
      auto tree = zorv::test::file_tree(fsutil::data_root());
      std::erase_if(tree, [](const auto& kv) { return kv.first.starts_with(".archive"); });
      return tree;
    };
    const auto after_sign_in = live();
    turn.join();
    const auto after_turn = live();
    EXPECT_EQ(after_turn, after_sign_in) << "the turn wrote into the new account";
    for (const auto& [path, bytes] : after_turn)
      EXPECT_EQ(bytes.find(kLesson), std::string::npos) << path << " holds the old account's lesson";

    std::vector<std::string> archived;
    for (const auto& [path, bytes] : zorv::test::file_tree(fsutil::data_root() / ".archive"))
      if (path.ends_with(agent::self_improve::kLessonsFile)) archived.push_back(bytes);
    ASSERT_LE(archived.size(), 1u);
    if (!archived.empty()) {
      EXPECT_NE(archived[0].find(kLesson), std::string::npos) << archived[0];
    }
  }
}

}  // namespace
}  // namespace zorv::app
