// The client against a real OpenAI-compatible server: npm's @dwmkerr/mock-llm, installed by
// scripts/setup into tests/peers.

#include <filesystem>

#include <gtest/gtest.h>

#include "llm/client.hpp"
#include "llm/stream.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"
#include "support/mock_llm.hpp"

namespace zorv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class MockLlmPeer : public test::LlmTest {};

TEST_F(MockLlmPeer, StreamRequestThroughABaseOverrideAndTheModelList) {
  const auto node = zorv::test::node_program();
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = zorv::test::mock_llm_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  zorv::test::MockLlm peer(*node, main, root());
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
  const auto node = zorv::test::node_program();
  if (!node) GTEST_SKIP() << "node is not installed, so the mock-llm peer cannot run";
  const fs::path main = zorv::test::mock_llm_main();
  ASSERT_TRUE(fs::exists(main)) << main << " is missing: run scripts/setup";
  zorv::test::spit(root() / "mock-llm.yaml", kMockRules);
  zorv::test::MockLlm peer(*node, main, root());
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
