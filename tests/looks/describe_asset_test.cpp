// describe_asset against a loopback provider: the request it sends (model mapped to the active
// provider, system prompt, temperature, the instruction and the image as a data URL), the
// answer trimmed (a blank one gives ""), the account boundary around the call, and the source
// checks (missing, a link in the images folder) before any request.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "looks/looks_tools.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/image_fixtures.hpp"
#include "workspace/paths.hpp"

namespace zorv::looks_tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Streams the whole content as one delta event, followed by the [DONE] event, in a single body
// chunk. Each event ends at a blank line, so the content has to go through dump(): a newline in an
// answer such as "light \n" is escaped there and can't end the event early.
test::FakeResponse model_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

class DescribeAssetTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // Only the OpenAI entry is replaced; the other providers keep their default bases. The table
    // is set through a free function and outlives the fixture, so TearDown has to take it back.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-describe-key", 1);
    settings({{"ai_provider", "openai"}});
    images = *workspace::chat_images_dir("p1");
    fs::create_directories(images);
    const auto png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, {.width = 8, .height = 6});
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // picture.
    ASSERT_TRUE(png);
    zorv::testing::write_file(images / "shot.png", *png);
  }
  void TearDown() override {
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  test::FakeHttpServer srv;
  fs::path images;
};

// Two calls share one server, so the second request is read at index 1 of the same log.
TEST_F(DescribeAssetTest, TheRequestAndTheTrimmedAnswer) {
  srv.push(model_reply("  brass, linen, window light \n"));
  EXPECT_EQ(describe_asset("p1", "shot.png", "tags"), "brass, linen, window light");
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-describe-key");
  const Json body = Json::parse(request.body);
  // The model may be sent with or without its provider prefix. If the clamped id were "a/b", both
  // "a/b" and "b" would pass, while the added slash keeps a mere tail of "b" from passing.
  const std::string clamped = llm::clamp_model(llm::Provider::OpenAI, "anthropic/claude-opus-4.8");
  EXPECT_TRUE(clamped.ends_with("/" + body["model"].get<std::string>()) || body["model"] == clamped) << body["model"];
  // The tolerance lets the temperature pass through a float, where 0.3 becomes about 0.30000001.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You describe photographs precisely and without flourish.");
  const Json& user = body["messages"][1];
  EXPECT_EQ(user["role"], "user");
  ASSERT_EQ(user["content"].size(), 2u);
  EXPECT_EQ(user["content"][0], (Json{{"type", "text"}, {"text", describe_prompt("tags")}}));
  EXPECT_EQ(user["content"][1]["type"], "image_url");
  // The size check pins "url" as the sole key, so an extra image option would fail here.
  EXPECT_EQ(user["content"][1]["image_url"].size(), 1u);
  EXPECT_TRUE(user["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  srv.push(model_reply(" \n\t "));
  // The kind is matched by exact case: "TAGS" isn't "tags", and the request falls back to the
  // caption prompt, as the last check shows.
  EXPECT_EQ(describe_asset("p1", "shot.png", "TAGS"), "");
  const Json second = Json::parse(srv.requests()[1].body);
  EXPECT_EQ(second["messages"][1]["content"][0]["text"], describe_prompt("caption"));
}

TEST_F(DescribeAssetTest, AnAccountSwitchDuringTheCallGivesTheBoundaryError) {
  // With no reply pushed, the fallback answers, and it runs while describe_asset is still waiting.
  // The inner braces end the transition before the reply is returned, so the call sees a finished
  // account change and a good answer that it must still refuse.
  srv.set_fallback([](const test::RecordedRequest&) {
    { auto transition = account_boundary::begin_transition(); }
    return model_reply("a description");
  });
  try {
    describe_asset("p1", "shot.png", "alt");
    FAIL() << "the answer came back after the account changed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "account changed while an account-scoped operation was in flight");
  }
  // One request means the boundary error isn't retried.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(DescribeAssetTest, SourcesAreCheckedBeforeAnyRequest) {
  testing::TempDir outside;
  zorv::testing::write_file(outside / "private.png", zorv::testing::read_file(images / "shot.png"));
  ASSERT_EQ(::symlink((outside / "private.png").c_str(), (images / "link.png").c_str()), 0);
  // This link's target lies inside the images folder, yet it is refused like the one leading
  // outside: being a link is enough, wherever it points.
  ASSERT_EQ(::symlink((images / "shot.png").c_str(), (images / "inside-link.png").c_str()), 0);
  struct Case {
    const char* source;
    std::string message;
  };
  const Case cases[] = {
      {"gone.png", "stream interrupted: \"gone.png\" isn't in this project any more"},
      {"link.png", "request rejected (403): image path is outside the app data directories"},
      {"inside-link.png", "request rejected (403): image path is outside the app data directories"},
      {"../shot.png", "io: Invalid name: \"../shot.png\""},
  };
  for (const Case& c : cases) {
    try {
      describe_asset("p1", c.source, "alt");
      // A non-fatal failure, so the remaining sources are still tried.
      ADD_FAILURE() << c.source << " was described";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), c.message) << c.source;
    }
  }
  // Checked after the loop, so a request sent for any one of the four sources would show up here.
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace zorv::looks_tools
