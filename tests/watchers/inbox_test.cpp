// The automation inbox: request files handled one at a time (prompts, exports, built-in tool
// calls with their result files), the refusal of tools that start local processes, the size cap,
// and the inbox thread over real inotify.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "orchestrator/tool_rules.hpp"
#include "support/log_capture.hpp"
#include "watchers/inbox_calls.hpp"
#include "watchers/watcher_fixture.hpp"

namespace zorv::watchers::test {
namespace {

using namespace std::chrono_literals;

struct RequestCase {
  const char* name;
  std::string file_text;
  bool file_stays;
  std::vector<std::string> event_names;  // in order
  std::string log_part;                  // a warning that must appear ("" for none)
  std::string outbox_name;               // the result file expected ("" for none)
};

class InboxRequests : public WatcherTest {
 protected:
  fs::path drop(const std::string& name, const std::string& text) {
    const fs::path path = inbox() / name;
    write_text(path, text);
    return path;
  }
  Json outbox(const std::string& name) {
    return Json::parse(read_text(inbox() / "outbox" / name));
  }
};

TEST_F(InboxRequests, EachKindOfRequestFile) {
  const std::vector<RequestCase> cases = {
      {"prompt trimmed", R"({"type":"prompt","text":"  hi \u2003"})", false, {std::string(kInboxPromptEvent)}, "", ""},
      {"prompt blank", R"({"type":"prompt","text":"   "})", false, {}, "had no text; discarding", ""},
      {"prompt missing text", R"({"type":"prompt"})", false, {}, "had no text; discarding", ""},
      {"prompt text not a string", R"({"type":"prompt","text":5})", false, {}, "had no text; discarding", ""},
      {"type in other case", R"({"type":"Prompt","text":"x"})", true, {}, R"(has unknown type Some("Prompt"); leaving it)", ""},
      {"no type key", R"({"kind":"prompt","text":"x"})", true, {}, "has unknown type None; leaving it", ""},
      {"type not a string", R"({"type":1})", true, {}, "has unknown type None; leaving it", ""},
      {"array", R"([{"type":"prompt"}])", true, {}, "has unknown type None; leaving it", ""},
      {"incomplete JSON", R"({"type":"prompt","te)", true, {}, "not parseable yet (", ""},
      {"export", R"({"type":"export","format":"pdf","pages":[1,2],"opts":{"z":1,"a":null}})", false, {std::string(kInboxExportEvent)}, "", ""},
      {"mcp-call", R"({"type":"mcp-call","id":"job-42_a","server":"zorv-design","tool":"list_files","arguments":{"q":1}})", false, {}, "", "job-42_a.json"},
      {"mcp-call id a number", R"({"type":"mcp-call","id":42,"server":"zorv-design","tool":"list_files"})", false, {}, "mcp-call without an id; dropping", ""},
      {"mcp-call without id", R"({"type":"mcp-call","server":"zorv-design","tool":"list_files"})", false, {}, "mcp-call without an id; dropping", ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ::zorv::test::LogCapture logs(std::string(kLogTarget), spdlog::level::warn);
    const std::size_t before = events().size();
    const fs::path path = drop("req.json", c.file_text);
    process_inbox_file(app(), path);
    EXPECT_EQ(fs::exists(path), c.file_stays);
    std::vector<std::string> names;
    const auto all = events();
    for (std::size_t i = before; i < all.size(); ++i) names.push_back(all[i].name);
    EXPECT_EQ(names, c.event_names);
    if (c.log_part.empty()) {
      EXPECT_EQ(logs.text(), "");
    } else {
      EXPECT_NE(logs.text().find(c.log_part), std::string::npos) << logs.text();
    }
    if (!c.outbox_name.empty()) EXPECT_TRUE(fs::exists(inbox() / "outbox" / c.outbox_name));
    std::error_code ec;
    fs::remove(path, ec);
  }
  // Dropped mcp-calls leave no result file.
  std::vector<std::string> results;
  for (const auto& entry : fs::directory_iterator(inbox() / "outbox"))
    results.push_back(entry.path().filename().string());
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"job-42_a.json"}));

  const auto all = events();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].payload, (Json{{"accountGeneration", account_boundary::generation()},
                                  {"orgId", nullptr},
                                  {"text", "hi"}}));
  EXPECT_EQ(all[1].payload, Json::parse(R"({"type":"export","format":"pdf","pages":[1,2],"opts":{"z":1,"a":null}})"));
  const Json called = outbox("job-42_a.json");
  EXPECT_EQ(called["id"], "job-42_a");
  EXPECT_EQ(called["server"], "zorv-design");
  EXPECT_EQ(called["tool"], "list_files");
  EXPECT_EQ(called["result"]["structuredContent"], Json::parse(R"({"files":[],"seen":{"q":1}})")) << called;
  EXPECT_FALSE(called["result"].contains("isError")) << called;
}

// An id that is no plain name of at most 128 bytes runs nothing: its answer is the refusal, under
// the SHA-256 of the id, and the request goes only once that answer is on disk.
TEST_F(InboxRequests, IdsThatAreNoPlainNameAreAnsweredUnderTheirHash) {
  const std::string longest(128, 'a');
  struct Case {
    std::string id;
    bool plain;
  };
  for (const Case& c : {Case{longest, true}, Case{"A-z_09", true}, Case{longest + "a", false},
                        Case{std::string(300, 'x'), false}, Case{"job 42/a", false}, Case{"../x", false},
                        Case{"/._\u00e9", false}, Case{"", false}, Case{std::string("a\0b", 3), false}}) {
    SCOPED_TRACE(c.id.size());
    const Json request{{"type", "mcp-call"}, {"id", c.id}, {"server", "zorv-design"}, {"tool", "list_files"}};
    const fs::path path = drop("req.json", request.dump());
    process_inbox_file(app(), path);
    EXPECT_FALSE(fs::exists(path));
    const std::string name = c.plain ? c.id : hash::sha256_hex(c.id);
    ASSERT_TRUE(fs::exists(inbox() / "outbox" / (name + ".json"))) << name;
    const Json answer = outbox(name + ".json");
    EXPECT_EQ(answer["id"], name);
    EXPECT_EQ(answer["result"].value("isError", false), !c.plain) << answer;
    if (!c.plain) EXPECT_EQ(answer["result"], inbox_error_result(kRequestIdRefusal));
  }
  // An answer that cannot be written keeps the request for a later try.
  fs::remove_all(inbox() / "outbox");
  write_text(inbox() / "outbox", "a file where the folder goes");
  const fs::path path = drop("req.json", R"({"type":"mcp-call","id":"kept","server":"zorv-design","tool":"list_files"})");
  process_inbox_file(app(), path);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(InboxRequests, PromptCarriesTheActiveOrganisation) {
  write_text(settings_path(), R"({"default_model":"m","auto_route":true,"enable_planning":false,)"
                              R"("export_directory":null,"temperature":0.5,"active_org_id":"org-a"})");
  process_inbox_file(app(), drop("p.json", R"({"type":"prompt","text":"go"})"));
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["orgId"], "org-a");
}

TEST_F(InboxRequests, ResultFileBytes) {
  process_inbox_file(app(), drop("a.json", R"({"type":"mcp-call","id":"job-1","server":"filesystem","tool":"read"})"));
  EXPECT_EQ(read_text(inbox() / "outbox" / "job-1.json"),
            "{\n"
            "  \"id\": \"job-1\",\n"
            "  \"result\": {\n"
            "    \"content\": [\n"
            "      {\n"
            "        \"text\": \"\\\"filesystem\\\" is not a built-in Zorv MCP server\",\n"
            "        \"type\": \"text\"\n"
            "      }\n"
            "    ],\n"
            "    \"isError\": true\n"
            "  },\n"
            "  \"server\": \"filesystem\",\n"
            "  \"tool\": \"read\"\n"
            "}");
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(InboxRequests, ToolCallEdges) {
  // No tool: the server's own answer for an unknown tool. No server: not built in.
  process_inbox_file(app(), drop("a.json", R"({"type":"mcp-call","id":"no-tool","server":"zorv-design"})"));
  const Json no_tool = outbox("no-tool.json");
  EXPECT_EQ(no_tool["tool"], "");
  EXPECT_EQ(no_tool["result"]["isError"], true);
  EXPECT_NE(no_tool["result"].dump().find("unknown_tool"), std::string::npos) << no_tool;

  process_inbox_file(app(), drop("b.json", R"({"type":"mcp-call","id":"no-server","tool":"list_files"})"));
  const Json no_server = outbox("no-server.json");
  EXPECT_EQ(no_server["server"], "");
  EXPECT_EQ(no_server["result"], inbox_error_result("\"\" is not a built-in Zorv MCP server"));

  // Missing arguments reach the tool as none (an empty object).
  process_inbox_file(app(), drop("c.json", R"({"type":"mcp-call","id":"no-args","server":"zorv-design","tool":"list_files"})"));
  EXPECT_EQ(outbox("no-args.json")["result"]["structuredContent"]["seen"], Json::object());
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"zorv-design/list_files"}));

  // A later request under the same id replaces the earlier result; ids that differ only by "_"
  // name two files.
  process_inbox_file(app(), drop("d.json", R"({"type":"mcp-call","id":"ab","server":"x","tool":"first"})"));
  process_inbox_file(app(), drop("e.json", R"({"type":"mcp-call","id":"ab","server":"x","tool":"second"})"));
  process_inbox_file(app(), drop("f.json", R"({"type":"mcp-call","id":"a_b","server":"x","tool":"third"})"));
  EXPECT_EQ(outbox("ab.json")["tool"], "second");
  EXPECT_EQ(outbox("ab.json")["id"], "ab");
  EXPECT_EQ(outbox("a_b.json")["tool"], "third");
}

TEST_F(InboxRequests, LocalProcessToolsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"zorv-apps", "apps_run_shortcut"},
      {"zorv-canvas", "run_local_shell"},
      {"zorv-canvas", "dispatch_coding_agent"}};
  for (const auto& [server, tool] : tools) {
    SCOPED_TRACE(tool);
    const Json request{{"type", "mcp-call"}, {"id", tool}, {"server", server}, {"tool", tool},
                       {"arguments", {{"name", "Open Door"}, {"command", "touch /tmp/x"}}}};
    const fs::path path = drop(tool + ".json", request.dump());
    process_inbox_file(app(), path);
    EXPECT_FALSE(fs::exists(path));
    const Json file = outbox(safe_request_id(tool) + ".json");
    EXPECT_EQ(file["result"], inbox_error_result("Local tasks require a request from you in this chat."));
    EXPECT_EQ(file["result"]["content"][0]["text"], orchestrator::kLocalTasksText);
  }
  EXPECT_TRUE(tool_calls().empty()) << "no local-process tool may run from a request file";
}

TEST_F(InboxRequests, OversizedRequestIsLeftUnread) {
  ::zorv::test::LogCapture logs(std::string(kLogTarget), spdlog::level::warn);
  std::string big = R"({"type":"prompt","text":")";
  big.append(kMaxRequestBytes, 'a');
  big += "\"}";
  const fs::path path = drop("big.json", big);
  process_inbox_file(app(), path);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(events().empty());
  EXPECT_NE(logs.text().find("inbox: " + path.string() + " is over 8 MiB; leaving it"), std::string::npos)
      << logs.text();

  // Exactly at the cap it is read (and here, not being JSON of a request, left with its warning).
  std::string at_cap(kMaxRequestBytes, ' ');
  const std::string body = R"({"type":"prompt","text":"ok"})";
  at_cap.replace(0, body.size(), body);
  process_inbox_file(app(), drop("cap.json", at_cap));
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(InboxRequests, NonRegularFilesAreSkippedWithoutBlocking) {
  // A FIFO opened for reading would block the inbox thread until a writer came.
  fs::create_directories(inbox());
  const fs::path fifo = inbox() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  process_inbox_file(app(), fifo);
  process_inbox_file(app(), inbox() / "gone.json");
  EXPECT_TRUE(fs::exists(fifo));
  EXPECT_TRUE(events().empty());
}

TEST_F(InboxRequests, NoRequestDuringAnAccountTransition) {
  const fs::path path = drop("p.json", R"({"type":"prompt","text":"later"})");
  {
    auto transition = account_boundary::begin_transition();
    process_inbox_file(app(), path);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(events().empty());
  }
  process_inbox_file(app(), path);
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["accountGeneration"], account_boundary::generation());
}

// ---- the inbox thread over inotify

using Clock = std::chrono::steady_clock;

TEST_F(InboxRequests, ThreadHandlesARequestOnceAfterItsLastWrite) {
  ::zorv::test::LogCapture logs(std::string(kLogTarget), spdlog::level::warn);
  spawn(app());
  const fs::path path = inbox() / "two.json";
  write_text(path, R"({"type":"prompt",)");
  // The incomplete first write is read once its window has passed, and left.
  const auto until = Clock::now() + 10s;
  while (logs.text().find("not parseable yet") == std::string::npos && Clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_NE(logs.text().find("not parseable yet"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));

  const auto second = Clock::now();
  write_text(path, R"({"type":"prompt","text":"done"})");
  ASSERT_TRUE(wait_events(1));
  EXPECT_GE(Clock::now() - second, kDebounceWindow);
  EXPECT_EQ(events()[0].payload["text"], "done");
  EXPECT_TRUE(eventually([&] { return !fs::exists(path); }));
  // The removal raises events of its own; they find nothing to handle.
  std::this_thread::sleep_for(kDebounceWindow + 2 * kWaitRound);
  EXPECT_EQ(events().size(), 1U);
}

TEST_F(InboxRequests, ThreadLeavesFilesFromBeforeItStartedUntilTheyChange) {
  const fs::path early = inbox() / "early.json";
  write_text(early, R"({"type":"prompt","text":"early"})");
  write_text(inbox() / "outbox" / "x.json", R"({"type":"prompt","text":"outbox"})");
  spawn(app());
  // Requests that are never handled: other letter cases, extra extensions, subfolders.
  write_text(inbox() / "r.JSON", R"({"type":"prompt","text":"upper"})");
  write_text(inbox() / "r.json.tmp", R"({"type":"prompt","text":"tmp"})");
  write_text(inbox() / "sub" / "r.json", R"({"type":"prompt","text":"sub"})");
  write_text(inbox() / "outbox" / "y.json", R"({"type":"prompt","text":"outbox"})");
  write_text(root() / "r.json", R"({"type":"prompt","text":"root"})");
  // A request written after them is handled; by then the others have had their window too.
  std::this_thread::sleep_for(kDebounceWindow);
  write_text(inbox() / "late.json", R"({"type":"prompt","text":"late"})");
  ASSERT_TRUE(wait_events(1));
  std::this_thread::sleep_for(kDebounceWindow + 2 * kWaitRound);
  ASSERT_EQ(events().size(), 1U);
  EXPECT_EQ(events()[0].payload["text"], "late");
  EXPECT_TRUE(fs::exists(early));

  write_text(early, R"({"type":"prompt","text":"early"})");
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(events()[1].payload["text"], "early");
}

TEST_F(InboxRequests, ThreadRunsAToolCallIntoTheOutbox) {
  spawn(app());
  write_text(inbox() / "job-17.json",
             R"({"type":"mcp-call","id":"job-17","server":"zorv-design","tool":"list_files","arguments":{}})");
  const fs::path result = inbox() / "outbox" / "job-17.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(result) && !fs::exists(inbox() / "job-17.json"); }));
  EXPECT_EQ(Json::parse(read_text(result))["result"]["structuredContent"]["files"], Json::array());
}

}  // namespace
}  // namespace zorv::watchers::test
