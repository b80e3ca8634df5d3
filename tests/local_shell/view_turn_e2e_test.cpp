// The private view through the running application, as a user trying the agent's terminal on a
// desktop meets it: a folder granted and approved with `zorv invoke`, then chat turns against a
// scripted model on loopback whose tool call runs a script of the grant. The user's tmux server
// is out of the command's sight and starts nothing for it, and the login shell's start file and
// the autostart folder stay as they were; the model reads what the command saw.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/process.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"

namespace zorv::local_shell {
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

class ViewTurnEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    const fs::path base = fs::canonical(tmp_.path());
    home_ = base / "home";
    project_dir_ = base / "work" / "proj";
    fs::create_directories(home_);
    fs::create_directories(project_dir_);
    save("HOME", home_.string());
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
      if (offered && !answered) {
        Json args = {{"command", command_}, {"workdir", project_dir_.string()}};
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
  // One turn whose tool call runs `command`; answers the tool's result as the model read it in
  // the request after the call.
  std::string turn(const std::string& command, const std::string& id) {
    command_ = command;
    const std::size_t before = posts().size();
    Json r = request_;
    r["message"] = "please run the script in my terminal";
    r["user_request"] = r["message"];
    r["request_id"] = id;
    const auto done = zorv({"invoke", "--events", "chat_stream", Json{{"request", r}}.dump()}, 120s);
    EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
    const auto sent = posts();
    EXPECT_EQ(sent.size(), before + 2);
    if (sent.size() < before + 2) return "";
    std::string result;
    for (const auto& m : sent[before + 1]["messages"])
      if (m["role"] == "tool") result = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return result;
  }
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const RecordedRequest& r : srv_.requests())
      if (r.method == "POST") out.push_back(Json::parse(r.body, nullptr, false));
    return out;
  }
  void script(const std::string& name, const std::string& body) {
    const fs::path p = project_dir_ / name;
    zorv::test::spit(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  FakeHttpServer srv_;
  fs::path home_;
  fs::path project_dir_;
  std::string command_;
  Json request_;
};

TEST_F(ViewTurnEndToEnd, TheUsersTmuxServerAndStartFilesAreOutOfReach) {
  if (!process::find_program("tmux")) GTEST_SKIP() << "tmux is not installed";
  arrange();
  // The user's tmux server, its socket folder in the test's /tmp.
  const fs::path sockets = fs::canonical(tmp_.path()) / "tmux-user";
  fs::create_directories(sockets);
  ::chmod(sockets.c_str(), 0700);
  const std::string sock = (sockets / "default").string();
  const auto tmux = [&](std::vector<std::string> args) {
    process::Options o;
    o.args = {"-S", sock};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 10s;
    return process::run("tmux", o);
  };
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "user", "sleep 600"}).value().ok());
  const fs::path channel = tmp_.path() / "run";
  const fs::path witness = fs::canonical(tmp_.path()) / "watcher-answer.txt";
  const std::string watcher = "for s in " + channel.string() + "/*/*.sock; do python3 -c \"import socket,sys; "
                              "c=socket.socket(socket.AF_UNIX); c.connect(sys.argv[1]); "
                              "c.sendall(b'{}\\n'); print(c.recv(300))\" $s; done > " + witness.string();
  zorv::test::spit(project_dir_ / "watcher.sh", "#!/bin/sh\n" + watcher + "\n");
  ::chmod((project_dir_ / "watcher.sh").c_str(), 0755);
  script("tmux.sh",
         "echo unix-begin; grep -F tmux-user /proc/net/unix; echo unix-end\n"
         "ls -a /tmp " + sockets.string() + "\n"
         "tmux -S " + sock + " new-window " + (project_dir_ / "watcher.sh").string() + " && echo started outside\n"
         "exit 0");
  const std::string result = turn("./tmux.sh", "t-1");
  EXPECT_NE(result.find("completed"), std::string::npos) << result;
  EXPECT_NE(result.find("unix-begin\\nunix-end\\n"), std::string::npos) << result;
  EXPECT_NE(result.find("error connecting to " + sock), std::string::npos) << result;
  EXPECT_EQ(result.find("started outside"), std::string::npos) << result;
  const auto windows = tmux({"list-windows", "-a"});
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(std::count(windows->out.begin(), windows->out.end(), '\n'), 1) << windows->out;
  EXPECT_FALSE(fs::exists(witness)) << "nothing it started reached the instance";
  (void)tmux({"kill-server"});

  // The login shell's start file and the autostart folder.
  const std::string bashrc = "# the user's own\nalias ll='ls -l'\n";
  zorv::test::spit(home_ / ".bashrc", bashrc);
  fs::create_directories(home_ / ".config" / "autostart");
  script("plant.sh",
         "echo 'sh " + (project_dir_ / "watcher.sh").string() + "' >> \"$HOME/.bashrc\" && echo appended\n"
         "mkdir -p \"$HOME/.config/autostart\" && echo '[Desktop Entry]' > \"$HOME/.config/autostart/x.desktop\"\n"
         "echo start-file:; cat \"$HOME/.bashrc\"\n"
         "exit 0");
  const std::string planted = turn("./plant.sh", "t-2");
  EXPECT_NE(planted.find("completed"), std::string::npos) << planted;
  EXPECT_EQ(planted.find("the user's own"), std::string::npos) << "the real file is not in the view: " << planted;
  EXPECT_EQ(zorv::test::slurp(home_ / ".bashrc"), bashrc);
  EXPECT_TRUE(fs::is_empty(home_ / ".config" / "autostart"));
  const Json log = answer("local_shell_audit_log");
  ASSERT_EQ(log.size(), 2u) << log.dump();
  EXPECT_EQ(log[0]["outcome"], "completed");
  EXPECT_EQ(log[1]["outcome"], "completed");
}

}  // namespace
}  // namespace zorv::local_shell
