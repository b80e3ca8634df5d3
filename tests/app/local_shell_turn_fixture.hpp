/*
 * Scripts a model server and drives whole chat turns against it, keeping what the model was sent
 * for later checks. The script holds no turn state: each POST is answered from its own tools and
 * messages, so one fixture serves several turns. SetUp() installs the script, arrange() must then
 * run before turn() because it fills the request that turn() copies, and posts() with
 * tool_result() read back the recorded traffic.
 */
#pragma once
// A running instance whose chat turns meet a scripted model on loopback that calls
// run_local_shell once while the tool is offered and no result came back (with call_args_ and
// the granted project folder as its working folder), then answers "Done.". arrange() points the
// instance at the model, grants the project folder, approves the local shell and makes a
// project; turn() runs one chat turn through `zorv invoke`.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/process.hpp"
#include "support/fake_http.hpp"

namespace zorv::test {

class LocalShellTurnFixture : public ExecutableTest {
 protected:
  using Json = nlohmann::json;
  static constexpr const char* kKey = "sk-or-live-0000000000000000";
  static constexpr const char* kTool = "mcp__zorv-canvas__run_local_shell";

  // One server-sent event is a data line closed by a blank line. dump() without an indent escapes
  // newlines inside strings, so a chunk can't break its own frame.
  static std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip in the base SetUp() returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    // Links in the temporary path are resolved first, since tests compare this path as text with
    // the logged workdir. The last two folders are appended afterwards because canonical() fails
    // on a path that doesn't exist.
    project_dir_ = std::filesystem::canonical(tmp_.path()) / "work" / "proj";
    std::filesystem::create_directories(project_dir_);
    srv_.set_fallback([this](const RecordedRequest& req) {
      if (req.method == "GET") {
        FakeResponse r = FakeResponse::text(200, R"({"data":[]})");
        r.content_type = "application/json";
        return r;
      }
      const Json body = Json::parse(req.body, nullptr, false);
      bool offered = false, answered = false;
      for (const auto& t : body.value("tools", Json::array())) offered = offered || t["function"]["name"] == kTool;
      for (const auto& m : body.value("messages", Json::array())) answered = answered || m["role"] == "tool";
      FakeResponse r;
      r.content_type = "text/event-stream";
      // With the tool offered, the first POST has no "tool" message and gets the call; the next
      // one carries the result and gets "Done.", so such a turn makes two POSTs. Without the offer
      // the first answer is already "Done.".
      if (offered && !answered) {
        // Read when the request arrives, so a test can set call_args_ after SetUp(). The copy
        // keeps workdir out of the member.
        Json args = call_args_;
        args["workdir"] = project_dir_.string();
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_1"},
            {"type", "function"}, {"function", {{"name", kTool}, {"arguments", args.dump()}}}}}}}}}}}})});
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}})});
      } else {
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", {{"content", "Done."}}}}}}})});
        r.body.push_back(BodyPiece{sse({{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}})});
      }
      // The end marker is not JSON; sse() would put it in quotes.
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
    // Written before start_instance(), so the instance starts with the loopback address already in
    // its settings.
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
    start_instance();
    answer("test_provider_key_cmd",
           {{"provider", "openrouter"}, {"key", kKey}, {"expectedAccountGeneration", answer("account_generation_cmd")}});
    // The mount has to come before the approval, which covers only the folders granted at that
    // moment; one added later would make it stale.
    answer("fs_add_mount", {{"path", project_dir_.string()}});
    answer("local_shell_grant_consent");
    const Json project = answer("create_project", {{"title", "Chairs"}});
    request_ = {{"workspace_id", project.at("id")}, {"project_created_at", project.at("created_at")},
                {"org_id", project.at("org_id")}, {"turn_kind", "user"}, {"images", Json::array()},
                {"model", "openai/gpt-6"}, {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
                {"enable_planning", false}, {"thread_id", "general"}};
  }
  process::Result turn(const std::string& message, const std::string& id) {
    // Working on a copy lets turns follow one another from the same base, each with an empty
    // history.
    Json r = request_;
    r["message"] = message;
    r["user_request"] = message;
    r["request_id"] = id;
    return zorv({"invoke", "--events", "chat_stream", Json{{"request", r}}.dump()}, std::chrono::seconds(120));
  }
  // The tool's answer as the model read it in one request.
  static std::string tool_result(const Json& request) {
    // The last tool message wins, and the result is empty if there is none. Content that isn't a
    // string is returned as its JSON text.
    std::string result;
    for (const auto& m : request["messages"])
      if (m["role"] == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return result;
  }
  // Requests accumulate over the whole test in order: after a first turn of two POSTs, the second
  // turn starts at index 2.
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : srv_.requests())
      if (r.method == "POST") out.push_back(Json::parse(r.body, nullptr, false));
    return out;
  }

  FakeHttpServer srv_;
  std::filesystem::path project_dir_;
  Json request_;
  Json call_args_{{"command", "ls"}, {"args", {"-a"}}};
};

}  // namespace zorv::test
