// Scoped execution: finding a called name's route, binding a call to the worker's project, the
// texts of unroutable calls, the offered-name form and the one-shot project read recovery.
#include "subagents/scoped_exec.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/fake_mcp_client.hpp"
#include "agent/tool_surface.hpp"
#include "board/board.hpp"
#include "first_party_mcp/tables.hpp"
#include "moodboard_templates/region.hpp"
#include "orchestrator/tool_result.hpp"
#include "orchestrator/tool_rules.hpp"
#include "research/connectors.hpp"
#include "store/account_boundary.hpp"
#include "subagents/tool_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/registry.hpp"

namespace zorv::subagents {
namespace {

// Follows a worker's tool call from the called name to the fenced result. The first tests use the
// helpers directly: finding a route, binding the arguments to the worker's project, wording the
// refusals and granting a recovery read. The ScopedRun tests then send whole calls through
// execute_agent_tool_scoped to recording built-in handlers, and the ScopedUser tests send them to
// a fake MCP client or to research connectors. Handler tables, the tool snapshot and the board
// write lock are shared by the whole process, so whatever a test installs or holds must be given
// back before the next one starts.
AgentToolTarget route(std::string server, std::string tool) {
  return AgentToolTarget{std::move(server), std::move(tool), "", std::nullopt, std::nullopt};
}

// Four servers offer list_files, so a bare name has to be settled by server rank, while move_nodes
// has a single route.
AgentToolTargets list_files_routes() {
  return {
      {"mcp__user__list_files", route("user", "list_files")},
      {"mcp__zorv-design__list_files", route("zorv-design", "list_files")},
      {"mcp__zorv-canvas__list_files", route("zorv-canvas", "list_files")},
      {"mcp__zorv-media__list_files", route("zorv-media", "list_files")},
      {"mcp__zorv-design__move_nodes", route("zorv-design", "move_nodes")},
  };
}

TEST(ScopedExec, ResolveByKeyThenToolThenTailWithServerRank) {
  const auto targets = list_files_routes();
  struct Row {
    const char* called;
    const char* server;  // nullptr: no route
  };
  // Lookup tries the whole name as a key, then as a route's tool, then the text after the last
  // "__". For example "mcp__unknown__list_files" is neither a key nor a tool, so its tail
  // "list_files" is tried, and zorv-canvas ranks first among the four servers that offer it.
  const std::vector<Row> rows = {
      {"mcp__zorv-design__list_files", "zorv-design"},  // an exact key wins over rank
      {"mcp__user__list_files", "user"},
      {"list_files", "zorv-canvas"},
      {"mcp__unknown__list_files", "zorv-canvas"},
      {"functions__move_nodes", "zorv-design"},
      {"mcp__zorv-design__nope", nullptr},
      {"nope", nullptr},
      {"list_files__", nullptr},  // an empty tail matches no tool
  };
  for (const auto& row : rows) {
    const auto* hit = resolve_agent_tool(targets, row.called);
    if (row.server == nullptr) {
      EXPECT_EQ(hit, nullptr) << row.called;
    } else {
      ASSERT_NE(hit, nullptr) << row.called;
      EXPECT_EQ(hit->server, row.server) << row.called;
    }
  }
  // A name that equals a route's tool exactly is found before its tail is tried.
  AgentToolTargets odd = {{"k1", route("user", "a__b")}, {"k2", route("zorv-canvas", "b")}};
  // Trying the tail first would look for "b" and land on zorv-canvas instead.
  EXPECT_EQ(resolve_agent_tool(odd, "a__b")->server, "user");
}

TEST(ScopedExec, BindingAWorkersCall) {
  const std::string refuse =
      "This worker is assigned to project P1. Use that project ID for fileId or projectId, or "
      "omit the project field. Frame and item IDs belong in nodeId, never fileId. Other project "
      "targets are not allowed.";
  const std::string invalid = "The action needs a valid request. Please retry.";
  // The rows keep pointers into refuse and invalid, so both strings have to outlive the loop.
  struct Row {
    const char* args;
    const char* error;  // nullptr: binds
  };
  // A project field passes when its trimmed text is P1, or when it is empty, blank or not text.
  // One foreign id is enough to refuse, even beside a matching one, as with filePath P1 and
  // project_id "other". nodeId is not a project field, so P2 is allowed there. Arguments that are
  // not an object get the retry text instead of the project text.
  const std::vector<Row> rows = {
      {R"({"projectId":"  P1 "})", nullptr},
      {R"({"fileId":"P2"})", refuse.c_str()},
      {R"({"projectId":7})", nullptr},
      {R"({"project":""})", nullptr},
      {R"({"nodeId":"P2","fileId":"   "})", nullptr},
      {R"({"filePath":"P1","project_id":"other"})", refuse.c_str()},
      {R"([1,2])", invalid.c_str()},
      {R"("P1")", invalid.c_str()},
  };
  for (const auto& row : rows) {
    const auto args = nlohmann::json::parse(row.args);
    const auto bound = bind_worker_project(args, "P1");
    if (row.error == nullptr) {
      ASSERT_TRUE(bound) << row.args;
      // The expected value is the sent arguments plus fileId. {"projectId":"  P1 "} keeps its
      // padded field and gains "fileId":"P1", while a blank fileId is overwritten in place.
      auto expected = args;
      expected["fileId"] = "P1";
      EXPECT_EQ(*bound, expected) << "only fileId changes: " << row.args;
    } else {
      ASSERT_FALSE(bound) << row.args;
      EXPECT_EQ(std::string(bound.error().what()), row.error) << row.args;
    }
  }
}

TEST(ScopedExec, UnroutableAndVanishedToolTexts) {
  // A withheld tool is recognised with or without a server prefix and is quoted by its bare name.
  // A name that no server provides is quoted exactly as it was called.
  EXPECT_EQ(unroutable_tool_message("mcp__zorv-media__spawn_agents"),
            "Error: \"spawn_agents\" is not available inside a design session: it is withheld "
            "from spawned sub-agents (the orchestrator above you may call it, you cannot). Do the "
            "work directly with your own project tools.");
  EXPECT_EQ(unroutable_tool_message("execute"),
            "Error: \"execute\" is not available inside a design session: it is withheld from "
            "spawned sub-agents (the orchestrator above you may call it, you cannot). Do the work "
            "directly with your own project tools.");
  EXPECT_EQ(unroutable_tool_message("mcp__x__draw"),
            "Error: no enabled MCP server provides the tool \"mcp__x__draw\".");
  EXPECT_EQ(unroutable_tool_message("Execute"),
            "Error: no enabled MCP server provides the tool \"Execute\".")
      << "withheld names compare case-sensitively";
  EXPECT_EQ(tool_no_longer_available_error("mcp__pad__fill", "pad"),
            "Error: the tool \"mcp__pad__fill\" is no longer available: the MCP server \"pad\" "
            "restarted with a different tool set. Do not retry it; work with the tools the server "
            "advertises now.");
}

TEST(ScopedExec, OfferedNamesAreCleanedAndCutWithADigest) {
  using orchestrator::namespace_tool_name;
  // Spaces and dots become underscores, while hyphens and capitals stay as they are.
  EXPECT_EQ(namespace_tool_name("my server", "do.thing"), "mcp__my_server__do_thing");
  EXPECT_EQ(namespace_tool_name("Draw-Pad", "fill"), "mcp__Draw-Pad__fill");
  EXPECT_EQ(namespace_tool_name("s\u00e9rv", "t\U0001F600"), "mcp__s_rv__t_")
      << "one underscore per character, whatever its length";
  // The prefix "mcp__srv__" takes 10 characters, so 54 more reach exactly 64 and nothing is cut.
  // One more makes 65, and the name becomes its first 55 characters, an underscore and 8 hex
  // digits, which is 64 again. The digest covers the full name, so long names that share their
  // beginning still differ.
  const std::string tool54(54, 't');
  EXPECT_EQ(namespace_tool_name("srv", tool54), "mcp__srv__" + tool54) << "64 characters stay";
  // python3: s = "mcp__srv__" + "t" * 55; s[:55] + "_" + hashlib.sha256(s.encode()).digest()[:4].hex()
  EXPECT_EQ(namespace_tool_name("srv", std::string(55, 't')),
            "mcp__srv__" + std::string(45, 't') + "_3d3b2ae2");
}

// args has to be valid JSON, because parse throws on anything else. The call id is the same for
// each call, so nothing here may tell calls apart by it.
llm::ToolCall call(std::string name, const char* args) {
  return llm::ToolCall{"c", std::move(name), types::FreeJson(nlohmann::json::parse(args))};
}

TEST(ScopedExec, ProjectReadRecoveryGrantsOneRoundOfBoundReadsAfterArming) {
  const AgentToolTargets targets = {
      {"mcp__zorv-design__list_files", route("zorv-design", "list_files")},
      {"mcp__zorv-design__move_nodes", route("zorv-design", "move_nodes")},
      {"mcp__user__list_files", route("user", "list_files")},
      {"mcp__zorv-media__explore_search", route("zorv-media", "explore_search")},
  };
  // Both calls go to built-in servers, only read, and name no project, so together they form a
  // round that can be granted.
  const std::vector<llm::ToolCall> reads = {call("mcp__zorv-design__list_files", "{}"),
                                            call("mcp__zorv-media__explore_search", "{}")};
  // Two flags drive the recovery: the caller sets armed, and allow sets used when it grants a
  // round. A grant needs the first set and the second clear.
  ProjectReadRecovery recovery;
  EXPECT_FALSE(recovery.allow(reads, targets, "P1")) << "never before it is armed";
  recovery.armed = true;
  struct Row {
    std::vector<llm::ToolCall> calls;
    const char* why;
  };
  // One unsuitable call refuses the whole round: the second row pairs a read that would pass alone
  // with a write. An empty round is refused too, so it cannot spend the grant.
  const std::vector<Row> refused = {
      {{}, "no calls"},
      {{call("mcp__zorv-design__list_files", "{}"), call("mcp__zorv-design__move_nodes", "{}")},
       "a write"},
      {{call("mcp__user__list_files", "{}")}, "not built in"},
      {{call("mcp__nobody__nothing", "{}")}, "no route"},
      {{call("mcp__zorv-design__list_files", R"({"fileId":"P2"})")}, "another project"},
  };
  // The refusals run on the same object before the grant is tried. If one of them spent it, the
  // granted round below would fail.
  for (const auto& row : refused) {
    EXPECT_FALSE(recovery.allow(row.calls, targets, "P1")) << row.why;
    EXPECT_FALSE(recovery.used) << row.why;
  }
  EXPECT_TRUE(recovery.allow(reads, targets, "P1"));
  EXPECT_TRUE(recovery.used);
  EXPECT_FALSE(recovery.allow(reads, targets, "P1")) << "granted once per worker";
}

}  // namespace
}  // namespace zorv::subagents

// ---- execution

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

// Lists just the three tools that the ScopedRun tests call.
constexpr const char* kSnapshot = R"({"artifacts":[
  {"id":"d1","kind":"mcp-tool","title":"list_files","server":"zorv-design"},
  {"id":"d2","kind":"mcp-tool","title":"move_nodes","server":"zorv-design"},
  {"id":"d3","kind":"mcp-tool","title":"update_styles","server":"zorv-design"}]})";

// What one handler call observed, copied while the handler runs. The lock and the region belong to
// the running call and can no longer be read once it has returned.
struct Seen {
  std::string tool;
  Json arguments;
  bool lock_held = false;
  moodboard_templates::WorkerRegion region;
};

// Every built-in handler records what it saw and then runs `behaviour` (default: {"ok": true}).
class ScopedRun : public test::TempRootTest {
 protected:
  ScopedRun() {
    first_party_mcp::replace_snapshot_for_testing(std::string(kSnapshot));
    // Handlers are installed one family at a time, so the scope table is scanned once per family,
    // and each pass picks the rows that belong to it.
    for (std::size_t f = 0; f < first_party_mcp::kHandlerFamilies; ++f) {
      const auto family = static_cast<first_party_mcp::HandlerFamily>(f);
      first_party_mcp::HandlerFamilyTable table;
      for (const auto& row : first_party_mcp::TOOL_SCOPES) {
        const auto* r = first_party_mcp::handler_route(row.server, row.tool);
        // Rows without a handler, or with one from another family, are skipped; each handler ends
        // up in its own family's table.
        if (r == nullptr || r->family != family) continue;
        // Entries are keyed by handler name. Tools that share a handler simply store the same
        // recorder again, and in.tool still tells which tool was called.
        table[std::string(r->handler)] =
            [this](const first_party_mcp::HandlerInput& in) -> std::expected<Json, AppError> {
          {
            // mu_ covers the recording alone and is released before behaviour_ runs. In the
            // overlap test the first write blocks inside behaviour_; if it still held mu_,
            // update_styles could not record its own call and the test would hang.
            std::lock_guard lock(mu_);
            seen_.push_back(Seen{std::string(in.tool), in.arguments ? *in.arguments : Json(),
                                 board::board_write_lock().held_here(), in.worker_region});
          }
          // behaviour_ is read without a lock, so a test must set it before starting worker
          // threads and leave it alone until they finish.
          if (behaviour_) return behaviour_(in);
          return Json{{"ok", true}};
        };
      }
      first_party_mcp::install_handler_family(family, std::move(table));
    }
  }
  // The installed handlers capture this. Resetting the families here, while the members still
  // exist, keeps later calls from reaching a destroyed fixture.
  ~ScopedRun() override {
    first_party_mcp::reset_handler_families();
    first_party_mcp::replace_snapshot_for_testing(std::nullopt);
  }

  ScopedToolResult run(const std::string& tool, const char* args = "{}",
                       const RegionContext& region = std::nullopt) {
    // The route is built by hand, so no name lookup takes part. The project is P1, the generation
    // is the current one and the token never cancels.
    return execute_agent_tool_scoped(call("mcp__zorv-design__" + tool, args),
                                     route("zorv-design", tool), "P1",
                                     account_boundary::generation(), region,
                                     CancelToken::never());
  }
  // Returns a copy taken under the lock, so the caller can read it while handlers go on recording.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<std::expected<Json, AppError>(const first_party_mcp::HandlerInput&)> behaviour_;
};

TEST_F(ScopedRun, BuiltInCallsAreBoundLockedForBoardWritesAndRunInTheRegion) {
  using State = moodboard_templates::WorkerRegion::State;
  struct Row {
    const char* tool;
    RegionContext region;
    bool locked;
    State state;
  };
  // The region context has three shapes: a rectangle, an empty inner optional for a worker without
  // a region, and an empty outer optional for a caller that is not a worker. Among these tools
  // move_nodes alone takes the board lock; update_styles changes the board's look but runs without
  // it.
  const std::vector<Row> rows = {
      {"move_nodes", Region{10, 20, 300, 400}, true, State::Region},
      {"update_styles", std::optional<Region>{}, false, State::WorkerWithoutRegion},
      {"list_files", std::nullopt, false, State::NotWorker},
  };
  for (const auto& row : rows) {
    // Clearing per row lets the size check prove that each call reached a handler exactly once. No
    // handler is running at this point, so mu_ is not needed.
    seen_.clear();
    const auto result = run(row.tool, R"({"projectId":" P1 ","nodeIds":["n1"]})", row.region);
    EXPECT_FALSE(result.is_error) << row.tool << ": " << result.text;
    ASSERT_EQ(seen().size(), 1U) << row.tool;
    const auto s = seen()[0];
    EXPECT_EQ(s.arguments["fileId"], "P1") << row.tool;
    // Compares the values recorded inside the handler. The checks after them look at the same lock
    // and region from outside, once the call is over, when both must be back to their idle state.
    EXPECT_EQ(s.lock_held, row.locked) << row.tool;
    EXPECT_EQ(s.region.state, row.state) << row.tool;
    if (row.state == State::Region) {
      EXPECT_EQ(s.region.rect, (Region{10, 20, 300, 400}));
    }
    EXPECT_FALSE(board::board_write_lock().held_here()) << "released after " << row.tool;
    EXPECT_EQ(moodboard_templates::current_worker_region().state, State::NotWorker);
  }

  seen_.clear();
  const auto refused = run("move_nodes", R"({"fileId":"P2"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_TRUE(refused.text.starts_with("This worker is assigned to project P1.")) << refused.text;
  EXPECT_TRUE(seen().empty()) << "a refused binding never reaches the server";
}

TEST_F(ScopedRun, AFailingBoardWriteReleasesTheLockAndRestoresTheRegion) {
  // The handler throws instead of returning an AppError, so the lock and the region have to be
  // given back while the stack unwinds. The exception itself must not escape: the caller gets an
  // ordinary error result without ids.
  behaviour_ = [](const first_party_mcp::HandlerInput&) -> std::expected<Json, AppError> {
    throw std::runtime_error("handler broke");
  };
  const auto failed = run("move_nodes", "{}", Region{0, 0, 10, 10});
  EXPECT_TRUE(failed.is_error) << failed.text;
  EXPECT_TRUE(failed.payload_ids.empty());
  EXPECT_EQ(moodboard_templates::current_worker_region().state,
            moodboard_templates::WorkerRegion::State::NotWorker);
  ASSERT_TRUE(board::board_write_lock().try_lock()) << "the lock is free again";
  // The probe took the lock itself, so it is returned before the next board write needs it.
  board::board_write_lock().unlock();
  // An empty function brings back the default {"ok": true} answer.
  behaviour_ = nullptr;
  EXPECT_FALSE(run("move_nodes").is_error) << "a second write runs";
}

TEST_F(ScopedRun, ALongResultIsCutAndItsImagesComeOutThroughTheSharedSplit) {
  const std::string png(40, 'A');
  // The first value holds one character more than the 8000 that are kept. The second is a lone
  // image block whose data must leave the text and come back as an image URL.
  const std::vector<Json> values = {
      Json{{"text", std::string(8001, 'x')}},
      Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", png}},
  };
  for (const auto& v : values) {
    // The handler refers to the loop's v, which is valid for this pass only. It is replaced before
    // any later call.
    behaviour_ = [&](const first_party_mcp::HandlerInput&) -> std::expected<Json, AppError> {
      return v;
    };
    // run sends "{}", which binding turns into {"fileId":"P1"}, the arguments the direct call
    // below passes by hand.
    const auto result = run("list_files");
    // The oracle: the dispatcher's own answer through the split, the bounded text and the fence.
    const auto direct = first_party_mcp::call_tool_at_with_design_context(
        "zorv-design", "list_files", Json{{"fileId", "P1"}}, account_boundary::generation(),
        std::nullopt);
    ASSERT_TRUE(direct);
    const auto [stripped, images] = orchestrator::split_tool_result_images(*direct);
    EXPECT_EQ(result.text, wrap_tool_result("zorv-design", tool_result_text(stripped)));
    EXPECT_EQ(result.image_urls, images);
    EXPECT_TRUE(result.text.starts_with("<external_tool_result server=\"zorv-design\">"));
  }
  behaviour_ = [&](const first_party_mcp::HandlerInput&) -> std::expected<Json, AppError> {
    return values[1];
  };
  // The comparison above shares its helpers with the code under test, so an error in them would
  // cancel out. This check and the next therefore use literal values: the URL is built from the
  // block's mimeType and data.
  EXPECT_EQ(run("list_files").image_urls, (std::vector<std::string>{"data:image/png;base64," + png}));
  behaviour_ = [&](const first_party_mcp::HandlerInput&) -> std::expected<Json, AppError> {
    return values[0];
  };
  const auto cut = run("list_files").text;
  // The ellipsis stands right between the last kept x and the closing fence. The text is cut first
  // and wrapped afterwards, so a long answer cannot lose its closing tag.
  EXPECT_NE(cut.find("x\u2026\n</external_tool_result>"), std::string::npos) << "cut after 8000";
}

TEST_F(ScopedRun, BoardWritesOfTwoWorkersRunOneAfterTheOtherAndStyleChangesOverlap) {
  // first_entered tells the test that the first write is inside its handler and so holds the board
  // lock; release_first lets that write finish. Together they fix the order without relying on
  // timing.
  std::promise<void> first_entered;
  std::promise<void> release_first;
  auto release = release_first.get_future().share();
  std::atomic<int> writes{0};
  std::vector<std::string> events;
  std::mutex events_mu;
  // events has its own mutex because handlers on different threads append to it while the test
  // thread reads it.
  const auto note = [&](std::string e) {
    std::lock_guard lock(events_mu);
    events.push_back(std::move(e));
  };
  std::atomic<bool> styles_saw_lock_taken{false};
  behaviour_ = [&](const first_party_mcp::HandlerInput& in) -> std::expected<Json, AppError> {
    if (in.tool == "update_styles") {
      // Another worker holds the lock now; this call does not wait for it.
      const bool free = board::board_write_lock().try_lock();
      // A successful probe has to give the lock back at once, or this thread would keep it and
      // block the writes.
      if (free) board::board_write_lock().unlock();
      styles_saw_lock_taken = !free;
      return Json{{"ok", true}};
    }
    // The counter numbers writes in the order they enter, so the names in events do not depend on
    // which thread came first.
    const int n = ++writes;
    note("enter" + std::to_string(n));
    // Only the first write signals and waits. A promise accepts set_value once, and a second call
    // would throw.
    if (n == 1) {
      first_entered.set_value();
      release.wait();
    }
    note("exit" + std::to_string(n));
    return Json{{"ok", true}};
  };
  auto first = std::async(std::launch::async, [&] { return run("move_nodes"); });
  // Waits until the first write is inside its handler. Without this, update_styles could run
  // before the lock is taken and find it free.
  first_entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return run("move_nodes"); });
  // Runs on the test thread while the first write is still blocked. If this tool needed the lock,
  // the call would never return, because the release comes further down.
  EXPECT_FALSE(run("update_styles").is_error);
  EXPECT_TRUE(styles_saw_lock_taken) << "update_styles ran while a write held the lock";
  // Gives the second write time to reach the lock. On a slow machine the check below may prove
  // less, but it cannot fail wrongly, since the first write is still blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lock(events_mu);
    EXPECT_EQ(events, (std::vector<std::string>{"enter1"})) << "the second write waits";
  }
  release_first.set_value();
  EXPECT_FALSE(first.get().is_error);
  EXPECT_FALSE(second.get().is_error);
  // Both get() calls have returned, so no handler is still appending and events can be read
  // without its mutex. Overlapping writes would put enter2 before exit1.
  EXPECT_EQ(events, (std::vector<std::string>{"enter1", "exit1", "enter2", "exit2"}));
}

// ---- user servers and connectors

AgentToolTarget pooled_route() {
  auto t = route("pad", "fill");
  // With a pooled transport the call goes through the client's session calls, which the fake
  // counts in called. A route with just a URL goes out as a single request, counted in rpc_called.
  t.pooled = PooledTransport{
      mcp_client::ResolvedTransport{mcp_client::ResolvedTransport::Stdio{"pad", {}, {}}, "Pad"},
      7};
  return t;
}

// Runs calls against servers that are not built in. The fake client is handed over through the
// services and answers from queues that a test fills beforehand, so nothing leaves the process.
class ScopedUser : public ::testing::Test {
 protected:
  ScopedToolResult run(const AgentToolTarget& target, const char* name = "mcp__pad__fill") {
    agent::ToolSurfaceServices services;
    services.mcp = mcp_;
    services.research = research_;
    return execute_agent_tool_scoped(call(name, R"({"a":1})"), target, "P1", 1, std::nullopt,
                                     CancelToken::never(), services);
  }
  // Builds the answer a pooled session gives when the server restarted instead of serving the
  // call; names are the tools it offers after the restart.
  static mcp_client::CallToolAnswer notice(std::vector<std::string> names) {
    mcp_client::McpRestartNotice n;
    for (auto& name : names) n.tools.push_back(test::fake_mcp_tool(std::move(name)));
    return n;
  }
  static mcp_client::CallToolAnswer value(Json v) { return types::FreeJson(std::move(v)); }

  std::shared_ptr<test::FakeMcpClient> mcp_ = std::make_shared<test::FakeMcpClient>();
  std::shared_ptr<research::ResearchConnectors> research_ =
      std::make_shared<research::ResearchConnectors>();
};

TEST_F(ScopedUser, APooledServerThatRestartedIsCalledAtMostTwice) {
  // The two parts differ on purpose. The result text must show the structured object rather than
  // "done", and the id i1 is collected from its itemId.
  const Json ok = {{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})},
                   {"structuredContent", {{"itemId", "i1"}}}};
  struct Row {
    std::vector<mcp_client::CallToolAnswer> answers;
    int calls;
    const char* text;  // nullptr: the fenced result
  };
  // A restart that still offers "fill" earns one more call. A second restart ends in an error
  // instead of a third call, and a restart without "fill" stops after the first, since repeating
  // it could not succeed.
  const std::vector<Row> rows = {
      {{notice({"other", "fill"}), value(ok)}, 2, nullptr},
      {{notice({"fill"}), notice({"fill"})},
       2,
       "Error calling \"mcp__pad__fill\": stdio session for \"pad\" respawned twice serving one "
       "call"},
      {{notice({"other"})},
       1,
       "Error: the tool \"mcp__pad__fill\" is no longer available: the MCP server \"pad\" "
       "restarted with a different tool set. Do not retry it; work with the tools the server "
       "advertises now."},
  };
  for (const auto& row : rows) {
    // A new client per row starts the call count at zero and drops unused answers.
    mcp_ = std::make_shared<test::FakeMcpClient>();
    for (const auto& a : row.answers) mcp_->calls.emplace_back(a);
    test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
    const auto result = run(pooled_route());
    EXPECT_EQ(mcp_->called, row.calls);
    if (row.text == nullptr) {
      EXPECT_FALSE(result.is_error);
      EXPECT_EQ(result.text, "<external_tool_result server=\"pad\">\n{\"itemId\":\"i1\"}\n"
                             "</external_tool_result>");
      EXPECT_EQ(result.payload_ids, (std::vector<std::string>{"i1"}));
    } else {
      EXPECT_TRUE(result.is_error);
      EXPECT_EQ(result.text, row.text);
      EXPECT_TRUE(result.payload_ids.empty());
    }
  }
  // The warning names what the server offers now.
  mcp_ = std::make_shared<test::FakeMcpClient>();
  // Neither "a" nor "b" is the called tool, so the call ends as no longer available and the
  // warning has to list both names.
  mcp_->calls.emplace_back(notice({"a", "b"}));
  test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
  (void)run(pooled_route());
  EXPECT_NE(log.text().find("design session: MCP server \"pad\" restarted with a different tool "
                            "set: \"fill\" is gone (now advertises [\"a\", \"b\"])"),
            std::string::npos)
      << log.text();
}

TEST_F(ScopedUser, DirectCallsOverHttp) {
  auto direct = route("web", "draw");
  struct Row {
    const char* url;
    std::optional<Json> answer;
    int rpcs;
    const char* text;
  };
  // An answer marked isError fails the call even though the request itself went through; without
  // any text the message falls back to "tool call failed". A blank URL and the file and ftp
  // schemes are refused before anything is sent, so those rows expect 0 requests. White space
  // around a valid URL does no harm.
  const std::vector<Row> rows = {
      {" https://web.example/mcp ", Json{{"isError", true}}, 1,
       "Error calling \"draw_it\": MCP protocol error: tool call failed"},
      {"https://web.example/mcp",
       Json{{"isError", true}, {"content", Json::array({Json{{"text", std::string(400, 'e')}}})}},
       1, nullptr},
      {"   ", std::nullopt, 0, "Error calling \"draw_it\": MCP server unreachable: empty MCP server URL"},
      {"file:///etc/passwd", std::nullopt, 0,
       "Error calling \"draw_it\": MCP server unreachable: unsupported MCP server URL scheme"},
      {"ftp://web.example", std::nullopt, 0,
       "Error calling \"draw_it\": MCP server unreachable: unsupported MCP server URL scheme"},
  };
  for (const auto& row : rows) {
    mcp_ = std::make_shared<test::FakeMcpClient>();
    // Rows refused for their URL queue no answer, because no request should ask for one.
    if (row.answer) mcp_->rpcs.emplace_back(types::FreeJson(*row.answer));
    direct.url = row.url;
    const auto result = run(direct, "draw_it");
    EXPECT_TRUE(result.is_error) << row.url;
    EXPECT_EQ(mcp_->rpc_called, row.rpcs) << row.url;
    if (row.text != nullptr) {
      EXPECT_EQ(result.text, row.text) << row.url;
    } else {
      EXPECT_TRUE(result.text.starts_with("Error calling \"draw_it\": MCP protocol error: eee"));
      // The prefix takes 45 characters, so with 300 from the server the text comes to about 345.
      // Uncut it would reach 445 and fail here.
      EXPECT_LT(result.text.size(), 400U) << "the server's text is cut to 300 characters";
    }
  }
  mcp_ = std::make_shared<test::FakeMcpClient>();
  mcp_->rpcs.emplace_back(types::FreeJson(Json{{"content", Json::array()}}));
  direct.url = "https://web.example/mcp";
  EXPECT_FALSE(run(direct, "draw_it").is_error);
  // The server receives the route's own tool name "draw", while the error texts above quote the
  // called name "draw_it". The arguments arrive as sent: no fileId is added, so project binding
  // does not apply to this server.
  EXPECT_EQ(mcp_->last_params, (Json{{"name", "draw"}, {"arguments", {{"a", 1}}},
                                     {"method", "tools/call"}}));
}

TEST_F(ScopedUser, ResearchConnectorsAnswerUnderTheirOwnTexts) {
  // The stand-in connectors (no connector installed) refuse every call.
  const auto shop = run(route("SHOP", "product_search"));
  // The server name matches in any case: "SHOP" is answered as "shop". The text quotes the route's
  // bare tool, not the name the call was made under.
  EXPECT_TRUE(shop.is_error);
  EXPECT_TRUE(shop.text.starts_with("Error calling shop research \"product_search\": ")) << shop.text;
  const auto social = run(route("social", "find"));
  EXPECT_TRUE(social.text.starts_with("Error calling social research \"find\": ")) << social.text;
  // Zero on both counters shows that connector calls are handled before the MCP client is
  // involved.
  EXPECT_EQ(mcp_->called + mcp_->rpc_called, 0);
}

}  // namespace
}  // namespace zorv::subagents
