// Chat turns through the executable against a scripted model on loopback: the turn-settled event
// that the window gets when a sign-out stops a streamed turn, the admission answer of a turn
// without its organisation, in process and through a running instance, and a turn while a
// user's stdio MCP server answers its tool list nested too deep.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/fake_stdio.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BodyPiece;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

constexpr const char* kKey = "sk-or-live-0000000000000000";

// An OpenRouter-style model: the key check's model list, and a reply that streams a word every
// 50 ms for half a minute.
FakeResponse slow_model(const RecordedRequest& req) {
  if (req.method == "GET") {
    FakeResponse r = FakeResponse::text(200, R"({"data":[]})");
    r.content_type = "application/json";
    return r;
  }
  FakeResponse r;
  r.content_type = "text/event-stream";
  const auto delta = [](const char* text) {
    return "data: " + Json{{"choices", Json::array({{{"delta", {{"content", text}}}}})}}.dump() + "\n\n";
  };
  for (int i = 0; i < 600; ++i) r.body.push_back(BodyPiece{delta("word "), 50ms});
  r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
  return r;
}

// The same model answering at once: one delta and the end.
FakeResponse quick_model(const RecordedRequest& req) {
  if (req.method == "GET") return slow_model(req);
  FakeResponse r;
  r.content_type = "text/event-stream";
  r.body.push_back(BodyPiece{
      "data: " + Json{{"choices", Json::array({{{"delta", {{"content", "Quick answer."}}}}})}}.dump() +
      "\n\ndata: [DONE]\n\n"});
  return r;
}

class ChatTurnLive : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    srv_.set_fallback(&slow_model);
  }

  Json answer(const std::string& name, const std::string& args = "{}") {
    const auto r = zorv({"invoke", name, args});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }

  // The provider pointed at the scripted model and its key saved.
  void arrange_provider() {
    Json settings = answer("get_settings");
    settings["ai_provider"] = "openrouter";
    settings["provider_base_urls"] = {{"openrouter", srv_.url("/api/v1")}};
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    const Json generation = answer("account_generation_cmd");
    answer("test_provider_key_cmd",
           Json{{"provider", "openrouter"}, {"key", kKey}, {"expectedAccountGeneration", generation}}.dump());
  }
  // One organisation made active, and a project in it.
  void arrange_project() {
    org_ = answer("create_org", R"({"name":"Studio"})").at("id");
    Json settings = answer("get_settings");
    settings["active_org_id"] = org_;
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    const Json project = answer("create_project", Json{{"title", "Chairs"}, {"orgId", org_}}.dump());
    project_ = project.at("id");
    created_at_ = project.at("created_at");
  }

  Json turn_request(const std::string& workspace, bool with_org) const {
    Json r = {{"workspace_id", workspace}, {"turn_kind", "user"}, {"user_request", "Tell me more."},
              {"message", "Tell me more."}, {"images", Json::array()}, {"model", "openai/gpt-6"},
              {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
              {"enable_planning", false}, {"request_id", "live-1"}, {"thread_id", "general"}};
    if (workspace == project_) r["project_created_at"] = created_at_;
    if (with_org) r["org_id"] = org_;
    return Json{{"request", r}};
  }

  // The events that `zorv invoke --events` printed, one JSON object a line.
  static std::vector<Json> events_of(const std::string& err) {
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < err.size()) {
      std::size_t end = err.find('\n', at);
      if (end == std::string::npos) end = err.size();
      Json line = Json::parse(err.substr(at, end - at), nullptr, false);
      if (line.is_object() && line.contains("event")) out.push_back(std::move(line));
      at = end + 1;
    }
    return out;
  }
  static std::vector<Json> settled(const std::vector<Json>& events) {
    std::vector<Json> out;
    for (const Json& e : events) {
      if (e["event"] == "zorv://subagent-event" && e["payload"]["event"]["kind"] == "agent-done")
        out.push_back(e["payload"]["event"]);
    }
    return out;
  }
  std::size_t chat_requests() const {
    std::size_t n = 0;
    for (const RecordedRequest& r : srv_.requests()) n += r.method == "POST" ? 1 : 0;
    return n;
  }

  FakeHttpServer srv_;
  std::string org_;
  std::string project_;
  std::string created_at_;
};

// A sign-out while the reply streams stops the turn: the command is refused, and the window hears
// of the turn's end exactly once, as cancelled.
TEST_F(ChatTurnLive, ASignOutDuringAStreamedTurnSettlesItOnceAsCancelled) {
  arrange_provider();
  arrange_project();
  start_instance();
  process::Result turn;
  std::thread chat([&] {
    turn = zorv({"invoke", "--events", "chat_stream", turn_request(project_, true).dump()}, 120s);
  });
  bool streaming = testutil::eventually([&] { return chat_requests() >= 1; }, 30s);
  if (streaming) {
    std::this_thread::sleep_for(500ms);  // a few words on their way to the window
    const auto out = zorv({"invoke", "sign_out_local_cmd", "{}"});
    EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  }
  chat.join();
  ASSERT_TRUE(streaming) << turn.out << turn.err;

  EXPECT_EQ(turn.exit_code, 1) << turn.out;
  const std::vector<Json> events = events_of(turn.err);
  std::size_t words = 0;
  for (const Json& e : events) words += e["event"] == "chat-stream" ? 1 : 0;
  EXPECT_GT(words, 0U) << "stopped while it streamed";
  const std::vector<Json> done = settled(events);
  ASSERT_EQ(done.size(), 1U) << turn.err;
  EXPECT_EQ(done[0]["status"], "cancelled");
  EXPECT_EQ(events.back()["event"], "zorv://subagent-event") << "nothing of the turn after its end";
  EXPECT_EQ(chat_requests(), 1U);
}

// A fresh data root has its first organisation once a process has started on it, and that one is
// active while the settings name none: a home chat that names no organisation is refused at
// admission the same way in process and through a running instance, and the window hears that it
// ended.
TEST_F(ChatTurnLive, AHomeTurnWithoutTheActiveOrganisationIsRefusedInProcessAndInTheInstance) {
  arrange_provider();
  const Json orgs = answer("list_orgs");
  ASSERT_EQ(orgs.size(), 1U) << orgs;
  const auto refused = [&](const char* where) {
    SCOPED_TRACE(where);
    {
      const std::string workspace = "home";
      const auto r = zorv({"invoke", "--events", "chat_stream", turn_request(workspace, false).dump()});
      EXPECT_EQ(r.exit_code, 1) << r.out;
      const Json reply = Json::parse(r.out, nullptr, false);
      EXPECT_EQ(reply["detail"]["code"], 403) << r.out;
      EXPECT_EQ(reply["detail"]["message"], "The chat workspace changed before this turn could start.") << r.out;
      const std::vector<Json> done = settled(events_of(r.err));
      ASSERT_EQ(done.size(), 1U) << r.err;
      EXPECT_EQ(done[0]["status"], "error");
    }
  };
  refused("in process");
  start_instance();
  refused("running instance");
  EXPECT_EQ(chat_requests(), 0U);
}

// A user's stdio MCP server whose tool list nests 100,000 arrays: listing its tools is answered
// with the protocol error at once (a refused reply ends the exchange), the instance goes on
// answering, and a chat turn with the server enabled runs without its tools.
TEST_F(ChatTurnLive, AStdioServerAnsweringTooDeepIsRefusedAndTheTurnRunsWithoutIt) {
  srv_.set_fallback(&quick_model);
  arrange_provider();
  arrange_project();
  start_instance();
  const Json server = {
      {"id", "deepsrv"},      {"name", "Deep"},     {"url", ""},
      {"enabled", true},      {"builtin", false},   {"created_at", nullptr},
      {"transport",
       {{"type", "stdio"},
        {"command", test::fake_stdio_server()},
        {"args", {"--deep=list:100000:arrays"}},
        {"env", Json::array()}}}};
  answer("save_mcp_server_cmd", Json{{"server", server},
                                     {"secretMutations", Json::array()},
                                     {"expectedAccountGeneration", answer("account_generation_cmd")}}
                                    .dump());

  const auto listed = zorv({"invoke", "mcp_list_tools_cmd",
                            Json{{"serverId", "deepsrv"},
                                 {"expectedAccountGeneration", answer("account_generation_cmd")}}
                                .dump()});
  EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("MCP protocol error: "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("sent a message nested too deep (recursion limit exceeded"),
            std::string::npos)
      << listed.out;
  EXPECT_FALSE(answer("list_orgs").empty()) << "the instance answers the next command";

  const auto turn = zorv({"invoke", "--events", "chat_stream", turn_request(project_, true).dump()});
  EXPECT_EQ(turn.exit_code, 0) << turn.out << turn.err.substr(0, 2000);
  const std::vector<Json> done = settled(events_of(turn.err));
  ASSERT_EQ(done.size(), 1U) << turn.err.substr(0, 2000);
  EXPECT_EQ(done[0]["status"], "done") << done[0];
  ASSERT_EQ(chat_requests(), 1U);
  for (const RecordedRequest& r : srv_.requests()) {
    if (r.method != "POST") continue;
    const Json body = Json::parse(r.body);
    for (const Json& tool : body.value("tools", Json::array()))
      EXPECT_EQ(tool.dump().find("deepsrv"), std::string::npos) << tool.dump();
  }
}

}  // namespace
}  // namespace zorv::app
