// A board run with prompt improvement on: the walk's prompt goes through the improver's model
// call (DeepSeek's chat endpoint on a loopback fake) before the OpenAI Images fake renders it.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "board_run_fixture.hpp"
#include "prompt_improver/registry.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

using nlohmann::json;

class BoardRunImproveTest : public BoardWalkTest {
 protected:
  void SetUp() override {
    BoardWalkTest::SetUp();
    llm::BaseTable bases = llm::default_bases();  // the OpenAI Images fake stays in place
    bases[llm::Provider::DeepSeek] = chat_.url("/deepseek");
    llm::set_default_bases(bases);
    settings_.ai_provider = "deepseek";
    settings_.prompt_improve = true;
    save_settings();
    ASSERT_TRUE(account::set_secret("deepseek_api_key__" + *settings_.active_org_id,
                                    "sk-board-improver-0123456789"));
  }

  static zorv::test::FakeResponse chat_reply(const std::string& content) {
    zorv::test::FakeResponse r;
    r.content_type = "text/event-stream";
    const json delta = {{"choices", json::array({{{"delta", {{"content", content}}}}})}};
    r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
    return r;
  }

  zorv::test::FakeHttpServer chat_;
};

TEST_F(BoardRunImproveTest, TheEngineReceivesTheRewriteOrTheWiredPrompt) {
  const struct {
    const char* name;
    zorv::test::FakeResponse reply;
    std::string engine_prompt;
  } cases[] = {
      {"rewritten", chat_reply("\n\nA red lacquered chair under soft studio light.\n"),
       "A red lacquered chair under soft studio light."},
      // A failed rewrite never blocks the render: the wired prompt goes on.
      {"rejected by the provider", zorv::test::FakeResponse::text(400, "{}"),
       "a red chair\n\nstudio light"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put({text_input("t", " a red chair "), generation("g", "openai:gpt-image-2", "studio light")},
        {wire("t", "g", "out:text", "in:text")});
    chat_.push(c.reply);
    api_.push(json_reply(b64_images({png_bytes()})));
    const auto out = walk("g");
    ASSERT_TRUE(out) << error_text(out.error());
    ASSERT_EQ(chat_.requests().size(), n + 1);
    ASSERT_EQ(api_.requests().size(), n + 1);
    EXPECT_EQ(prompt_sent(n), c.engine_prompt);

    const json body = json::parse(chat_.requests()[n].body);
    EXPECT_EQ(body["messages"][1]["content"], "<user_prompt>\na red chair\n\nstudio light\n</user_prompt>");
    // The engine's model picks its template: gpt-image-2 with no reference renders text to image.
    const auto& registry = prompt_improver::registry();
    ASSERT_TRUE(registry);
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with(
        registry->improvers.at("improver-t08")));
    EXPECT_EQ(state("g"), "done");
    ++n;
  }
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
