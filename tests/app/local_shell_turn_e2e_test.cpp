// A local command through the running application: a folder granted and approved with
// `zorv invoke`, then a chat turn against a scripted model on loopback whose tool call is
// run_local_shell. The message that asks for the terminal gets the call run, its result back to
// the model and a line in the audit log; a message that does not ask is never offered the tool.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/fake_http.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BodyPiece;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

constexpr const char* kKey = "sk-or-live-0000000000000000";
constexpr const char* kTool = "mcp__zorv-canvas__run_local_shell";

std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

class LocalShellTurnEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    project_dir_ = fs::canonical(tmp_.path()) / "work" / "proj";
    fs::create_directories(project_dir_);
    std::ofstream(project_dir_ / "notes.txt") << "hello";
    // The model calls the tool while it is offered and no result came back; then it answers.
    srv_.set_fallback([this](const RecordedRequest& req) {
      if (req.method == "GET") {
        FakeResponse r = FakeResponse::text(200, R"({"data":[]})");
        r.content_type = "application/json";
        return r;
      }
      const Json body = Json::parse(req.body, nullptr, false);
      bool offered = false, answered = false;
      for (const auto& t : body.value("tools", Json::array()))
        offered = offered || t["function"]["name"] == kTool;
      for (const auto& m : body.value("messages", Json::array())) answered = answered || m["role"] == "tool";
      FakeResponse r;
      r.content_type = "text/event-stream";
      if (offered && !answered) {
        Json args = call_args_;
        args["workdir"] = project_dir_.string();
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"},
            {"type", "function"}, {"function", {{"name", kTool}, {"arguments", args.dump()}}}}}}}}}}}})});
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}})});
      } else {
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"content", "Done."}}}}}}})});
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}})});
      }
      r.body.push_back(BodyPiece{"data: [DONE]\n\n"});
      return r;
    });
  }

  Json answer(const std::string& name, const Json& args = Json::object()) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  void arrange() {
    Json settings = answer("get_settings");
    settings["ai_provider"] = "openrouter";
    settings["provider_base_urls"] = {{"openrouter", srv_.url("/api/v1")}};
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    start_instance();
    answer("test_provider_key_cmd",
           {{"provider", "openrouter"}, {"key", kKey}, {"expectedAccountGeneration", answer("account_generation_cmd")}});
    answer("fs_add_mount", {{"path", project_dir_.string()}});
    answer("local_shell_grant_consent");
    const Json project = answer("create_project", {{"title", "Chairs"}});
    request_ = {{"workspace_id", project.at("id")}, {"project_created_at", project.at("created_at")},
                {"org_id", project.at("org_id")}, {"turn_kind", "user"}, {"images", Json::array()},
                {"model", "openai/gpt-6"}, {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
                {"enable_planning", false}, {"thread_id", "general"}};
  }
  process::Result turn(const std::string& message, const std::string& id) {
    Json r = request_;
    r["message"] = message;
    r["user_request"] = message;
    r["request_id"] = id;
    return zorv({"invoke", "--events", "chat_stream", Json{{"request", r}}.dump()}, 120s);
  }
  // The tool's answer as the model read it in one request.
  static std::string tool_result(const Json& request) {
    std::string result;
    for (const auto& m : request["messages"])
      if (m["role"] == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return result;
  }
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : srv_.requests())
      if (r.method == "POST") out.push_back(Json::parse(r.body, nullptr, false));
    return out;
  }

  FakeHttpServer srv_;
  fs::path project_dir_;
  Json request_;
  Json call_args_{{"command", "ls"}, {"args", {"-a"}}};
};

TEST_F(LocalShellTurnEndToEnd, AnAskedForCommandRunsOnceAndIsLogged) {
  arrange();
  const auto asked = turn("please run ls in my terminal", "t-1");
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // The result of the run reached the model as the tool's answer.
  const std::string result = tool_result(sent[1]);
  EXPECT_NE(result.find("completed"), std::string::npos) << result;
  EXPECT_NE(result.find("notes.txt"), std::string::npos) << result;
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "completed");
  EXPECT_EQ(log[0]["command"], "ls");
  EXPECT_EQ(log[0]["workdir"], project_dir_.string());

  // A message that does not ask: the tool is not offered, nothing runs, nothing is logged.
  const auto plain = turn("edit the notes please", "t-2");
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  const auto all = posts();
  ASSERT_GT(all.size(), 2u);
  for (std::size_t i = 2; i < all.size(); ++i)
    for (const auto& t : all[i].value("tools", Json::array())) EXPECT_NE(t["function"]["name"], kTool) << i;
  EXPECT_EQ(answer("local_shell_audit_log").size(), 1u);
}

// The granted folder holds a link to the application's data root: a recursive search that
// follows it by itself finds only an empty folder there, so nothing of the data reaches the model.
TEST_F(LocalShellTurnEndToEnd, ARecursiveSearchThroughALinkFindsNothingOfTheAppsData) {
  const std::string marker = "zorv-own-data-marker-e2e";
  call_args_ = {{"command", "grep"}, {"args", {"-R", "-D", "skip", "-e", marker, "-e", "provider_base_urls", "."}}};
  arrange();
  std::ofstream(root_ / "marker-secret.txt") << marker << "\n";
  fs::create_directory_symlink(root_, project_dir_ / "app-data");
  const auto asked = turn("please run grep in my terminal", "t-1");
  ASSERT_EQ(asked.exit_code, 0) << asked.out << asked.err;
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  const std::string result = tool_result(sent[1]);
  EXPECT_NE(result.find("failed"), std::string::npos) << "grep found nothing: " << result;
  EXPECT_EQ(result.find(marker), std::string::npos) << result;
  EXPECT_EQ(result.find("provider_base_urls"), std::string::npos) << result;
  EXPECT_EQ(result.find("app-data/"), std::string::npos) << result;
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "failed");
}

}  // namespace
}  // namespace zorv::app
