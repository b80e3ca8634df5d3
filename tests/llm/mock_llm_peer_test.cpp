// The client against a real OpenAI-compatible server: npm's @dwmkerr/mock-llm, installed by
// scripts/setup into tests/peers.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "llm/stream.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"

namespace zorv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The peer's entry script under the source tree's tests/peers, found from this test program's
// own place in the build tree (the build may sit anywhere below the source tree).
fs::path peer_main() {
  const fs::path script = fs::path("tests") / "peers" / "node_modules" / "@dwmkerr" / "mock-llm" / "dist" / "main.js";
  std::error_code ec;
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "tests" / "peers" / "package.json")) return dir / script;
    if (dir == dir.root_path()) break;
  }
  return script;
}

std::optional<fs::path> node_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return fs::path(dir) / "node";
  }
  return std::nullopt;
}

// mock-llm on 127.0.0.1 (it binds every interface unless HOST says otherwise), started in an
// empty folder so that it runs its built-in rules; stopped with the object.
class MockLlm {
 public:
  MockLlm(const fs::path& node, const fs::path& main, const fs::path& folder) : port_(zorv::test::closed_loopback_port()) {
    std::vector<std::string> env_text = {"HOST=127.0.0.1", "PORT=" + std::to_string(port_)};
    if (const char* p = std::getenv("PATH")) env_text.push_back(std::string("PATH=") + p);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string node_text = node.string(), main_text = main.string();
    char* argv[] = {node_text.data(), main_text.data(), nullptr};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit && output_.find("server running on") == std::string::npos) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      auto n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~MockLlm() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  bool ready() const { return output_.find("server running on 127.0.0.1:" + std::to_string(port_)) != std::string::npos; }
  const std::string& output() const { return output_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string output_;
};

class MockLlmPeer : public test::LlmTest {};

TEST_F(MockLlmPeer, StreamRequestThroughABaseOverrideAndTheModelList) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = peer_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  MockLlm peer(*node, main, root());
  ASSERT_TRUE(peer.ready()) << "mock-llm did not start:\n" << peer.output();

  settings({{"ai_provider", "mistral"}, {"provider_base_urls", {{"mistral", " " + peer.base() + " "}}}});
  const LlmClient client;
  const std::vector<Json> messages = {{{"role", "user"}, {"content", "echo me"}}};
  auto response = client.send_stream_request(nullptr, Provider::Mistral, "test-key", "mistral/large", "sys",
                                              messages, 0.5F, {});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status(), 200);
  const std::string events = response->read_all().value();
  EXPECT_NE(events.find("data: "), std::string::npos) << events;
  EXPECT_NE(events.find("echo me"), std::string::npos) << events;

  auto models = client.raw_get("test-key", Provider(Provider::Mistral).models_url().value());
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_TRUE(models->success);
  const Json list = Json::parse(models->body);
  ASSERT_TRUE(list["data"].is_array());
  EXPECT_FALSE(list["data"].empty());
}


// A rule file (the last matching rule wins): "boom" answers an error (which the peer streams as one 200 event), anything else
// is echoed in five-character chunks.
constexpr const char* kMockRules = R"(streaming:
  chunkSize: 5
  chunkIntervalMs: 5
rules:
  - path: "/v1/chat/completions"
    method: POST
    match: "@"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-1", "object": "chat.completion", "created": 1,
         "model": "{{jmes request body.model}}",
         "choices": [{"message": {"role": "assistant", "content": "{{jmes request body.messages[-1].content}}"}, "finish_reason": "stop"}]}
  - path: "/v1/chat/completions"
    method: POST
    match: "body.messages[-1].content == 'boom'"
    response:
      status: 500
      content: |
        {"error": {"message": "mock failure", "type": "server_error"}}
)";

TEST_F(MockLlmPeer, StreamedTextArrivesWholeAndAnErrorRuleEndsTheCall) {
  const auto node = node_program();
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = peer_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  zorv::test::spit(root() / "mock-llm.yaml", kMockRules);
  MockLlm peer(*node, main, root());
  ASSERT_TRUE(peer.ready()) << "mock-llm did not start:\n" << peer.output();

  settings({{"ai_provider", "mistral"}, {"provider_base_urls", {{"mistral", peer.base()}}}});
  const LlmClient client;
  std::string streamed;
  int pieces = 0;
  const OnChunk on_chunk = [&](const StreamChunk& c) {
    EXPECT_EQ(c.chunk_type, "content");
    streamed += c.content;
    ++pieces;
  };
  const std::vector<Json> echo = {{{"role", "user"}, {"content", "echo me\u2014twice over"}}};
  auto r = stream_chat(client, "test-key", "mistral/large", "sys", echo, on_chunk, 0.5F, Provider::Mistral);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "echo me - twice over");
  EXPECT_EQ(streamed, r->content);
  EXPECT_GT(pieces, 2);
  EXPECT_TRUE(r->response_model.has_value());

  const std::vector<Json> boom = {{{"role", "user"}, {"content", "boom"}}};
  auto e = chat(client, "test-key", "mistral/large", "sys", boom, 0.5F, Provider::Mistral);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().is<app_error::Stream>()) << e.error().message();
  EXPECT_EQ(e.error().get<app_error::Stream>()->text, "provider stream error: mock failure");
}

}  // namespace
}  // namespace zorv::llm
