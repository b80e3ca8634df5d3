// The OpenRouter image engine against a scripted chat endpoint over TLS: one request per image
// with the same body, partial success only after images arrived, data URLs and their names,
// the summed cost, the key checked before every request, and cancellation.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_engine_fixture.hpp"
#include "core/cancel.hpp"
#include "llm/client.hpp"

namespace zorv::imagegen::test {
namespace openrouter_tests {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::FakeResponse;

// Drives openrouter_render, which makes one chat request per image, against scripted replies. The
// helpers build reply entries and whole replies; the fixture stores the same key that run passes,
// because the engine checks the stored key before sending. The tests follow the request loop
// through its outcomes: all images arriving, a reply with mixed entries, a failure before or after
// the first image, a missing key, and a cancel in the middle of a request.
constexpr const char* kOwnKey = "sk-or-v1-own0123456789";

Json or_data_url(const std::string& type, const std::string& bytes) {
  return {{"type", "image_url"},
          {"image_url", {{"url", "data:" + type + ";base64," + hash::base64_encode(bytes)}}}};
}

// Builds the smallest reply the engine reads. The cost is a Json value so that a test can pass a
// number or a string; without one the reply has no usage object.
Json or_reply(std::vector<Json> images, std::optional<Json> cost = std::nullopt) {
  Json r = {{"choices", {{{"message", {{"role", "assistant"}, {"images", Json(std::move(images))}}}}}}};
  if (cost) r["usage"] = {{"cost", *cost}};
  return r;
}

class OpenRouterRender : public CloudEngineTest {
 protected:
  void SetUp() override {
    CloudEngineTest::SetUp();
    own_openrouter_key(kOwnKey);
  }
  OpenRouterImages run(std::uint32_t batch, std::vector<std::filesystem::path> refs = {},
                       const CancelToken& cancel = CancelToken::never()) {
    comfy::RenderOpts opts;
    opts.batch = batch;
    return openrouter_render(kOwnKey, "google/img", "a lamp", opts, refs, recorder(), cancel);
  }
  // Returns the text of the AppError a render must throw; a render that succeeds is recorded as a
  // failure and gives an empty string.
  std::string failure(std::uint32_t batch) {
    try {
      run(batch);
    } catch (const AppError& e) {
      return error_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  // Counts from one, so rendering(1, 3) gives "generating: Rendering image 1 of 3...".
  static std::string rendering(int i, int n) {
    return "generating: Rendering image " + std::to_string(i) + " of " + std::to_string(n) + "...";
  }
};

TEST_F(OpenRouterRender, OneRequestPerImageWithTheSameBody) {
  // A batch of 0 still renders one image, and 7 is cut to 4.
  const struct {
    std::uint32_t batch;
    std::size_t requests;
  } cases[] = {{0, 1}, {3, 3}, {7, 4}};
  const std::vector<std::filesystem::path> refs = {reference("a.png"), reference("b.jpg", jpeg_bytes())};
  for (const auto& c : cases) {
    // A fallback answers however many requests come, so a surplus request shows up in the count
    // below instead of lacking a reply.
    api_.set_fallback([](const zorv::test::RecordedRequest&) {
      return json_reply(or_reply({or_data_url("image/png", png_bytes())}, 0.01));
    });
    // The fake's log grows over the rows, so each row counts from where it began.
    const std::size_t before = api_.requests().size();
    const auto got = run(c.batch, refs);
    const auto seen = api_.requests();
    ASSERT_EQ(seen.size() - before, c.requests);
    EXPECT_EQ(got.outputs.size(), c.requests);
    // Names carry the request index and then the entry index, both from zero: three requests end
    // with or_2_0.png.
    EXPECT_EQ(got.outputs.back().filename, "or_" + std::to_string(c.requests - 1) + "_0.png");
    ASSERT_TRUE(got.cost);
    // Each reply costs 0.01, so three requests sum to about 0.03; the tolerance absorbs
    // floating-point rounding.
    EXPECT_NEAR(*got.cost, 0.01 * static_cast<double>(c.requests), 1e-9);
    for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].body, seen[before].body);
    EXPECT_EQ(reports_.size(), c.requests);
    EXPECT_EQ(reports_.back(), rendering(static_cast<int>(c.requests), static_cast<int>(c.requests)));
  }
  const auto r = api_.requests().back();
  EXPECT_EQ(r.path, "/api/v1/chat/completions");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kOwnKey);
  EXPECT_EQ(r.header("HTTP-Referer"), std::string(llm::kHttpReferer));
  EXPECT_EQ(r.header("X-Title"), "ZORV");
  const Json body = Json::parse(r.body);
  std::vector<std::string> keys;
  // The JSON type sorts object keys, so this list is alphabetical and says nothing about the order
  // on the wire.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"messages", "modalities", "model", "usage"}));
  EXPECT_EQ(body["modalities"], Json::parse(R"(["image","text"])"));
  EXPECT_EQ(body["usage"], Json::parse(R"({"include":true})"));
  const Json& content = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "user");
  // The prompt text comes first and the two references follow in order, which makes index 2 the
  // JPEG.
  ASSERT_EQ(content.size(), 3U);
  EXPECT_EQ(content[0], Json::parse(R"({"type":"text","text":"a lamp"})"));
  EXPECT_TRUE(content[2]["image_url"]["url"].get<std::string>().starts_with("data:image/jpeg;base64,"));
}

TEST_F(OpenRouterRender, ImagesOfOneReply) {
  // Entry 0 has no address and entry 4 only a web address. Both are passed over but still counted,
  // so the images in between are named 1, 2 and 3.
  api_.push(json_reply(or_reply({{{"type", "image_url"}},
                                 or_data_url("image/png", png_bytes()),
                                 or_data_url("image/jpeg", jpeg_bytes()),
                                 or_data_url("image/webp", webp_bytes()),
                                 {{"image_url", {{"url", "https://cdn.example/x.png"}}}}},
                                "0.5")));
  const auto got = run(1);
  std::vector<std::string> names;
  for (const auto& o : got.outputs) names.push_back(o.filename);
  EXPECT_EQ(names, (std::vector<std::string>{"or_0_1.png", "or_0_2.jpg", "or_0_3.webp"}));
  EXPECT_EQ(std::string(got.outputs[2].bytes.begin(), got.outputs[2].bytes.end()), webp_bytes());
  EXPECT_FALSE(got.cost);  // a string is no cost
}

TEST_F(OpenRouterRender, FailuresOfOneRequest) {
  const std::string long_text(300, 'x');
  // Entries without a usable data URL give one message; a reply with no images at all quotes the
  // model's text, or a stock phrase when there is none. One undecodable image fails the whole
  // reply, even after a good one.
  const struct {
    const char* name;
    FakeResponse reply;
    std::string want;
  } cases[] = {
      {"web addresses only", json_reply(or_reply({{{"image_url", {{"url", "https://cdn/x.png"}}}}})),
       "OpenRouter returned no images"},
      {"no images, long content",
       json_reply({{"choices", {{{"message", {{"content", long_text}}}}}}}),
       "The model returned no image: " + std::string(280, 'x')},
      {"no images, no content", json_reply({{"choices", Json::array()}}),
       "The model returned no image: no image in response"},
      {"401 with a message", json_reply({{"error", {{"message", "No auth sk-or-v1-leaked00000000"}}}}, 401),
       "OpenRouter (401): No auth [REDACTED]"},
      {"500 without an error", json_reply(Json::object(), 500), "OpenRouter (500): request failed"},
      {"502 text", FakeResponse::text(502, "Bad Gateway"), "error decoding response body"},
      {"second image not Base64",
       json_reply(or_reply({or_data_url("image/png", png_bytes()),
                            {{"image_url", {{"url", "data:image/png;base64,@@"}}}}})),
       "Image decode failed: "},
      {"an SVG data URL", json_reply(or_reply({or_data_url("image/svg+xml", "<svg/>")})),
       "OpenRouter returned data that is not an image"},
  };
  for (const auto& c : cases) {
    api_.push(c.reply);
    const std::string got = failure(1);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // The prefix check would also accept all 300 characters, so only equality proves the cut at
    // 280.
    if (std::string_view(c.name) == "no images, long content") {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST_F(OpenRouterRender, PartialSuccessOnlyAfterImages) {
  api_.push(json_reply(or_reply({or_data_url("image/png", png_bytes())}, 1)));
  api_.push(json_reply({{"error", {{"message", "overloaded"}}}}, 503));
  const auto got = run(3);
  ASSERT_EQ(got.outputs.size(), 1U);
  // The third image is not requested: the loop stops at the first failure and returns what it has.
  EXPECT_EQ(api_.requests().size(), 2U);
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          rendering(1, 3), rendering(2, 3),
                          "generating: Image 2 of 3 failed: stream interrupted: OpenRouter (503): "
                          "overloaded \u2014 keeping the 1 already rendered"}));

  // No image yet: the first failure is the render's.
  api_.push(json_reply(or_reply({{{"image_url", {{"url", "https://cdn/x.png"}}}}})));
  api_.push(json_reply({{"error", {{"message", "overloaded"}}}}, 503));
  // The first reply held only a web address, which did not end the render. The second request then
  // failed with no image kept, so its error is thrown.
  EXPECT_EQ(failure(3), "OpenRouter (503): overloaded");
  // Two requests from the first render and two from this one; again no third was sent.
  EXPECT_EQ(api_.requests().size(), 4U);
}

TEST_F(OpenRouterRender, AKeyRemovedAfterResolution) {
  // SetUp stored the key and run still passes it, so the render fails only because the stored copy
  // is gone.
  no_openrouter_key();
  EXPECT_EQ(failure(2).rfind("config: ", 0), 0U);
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(OpenRouterRender, CancelDuringTheSecondRequestKeepsNothing) {
  api_.push(json_reply(or_reply({or_data_url("image/png", png_bytes())})));
  FakeResponse stalled = json_reply(or_reply({or_data_url("image/png", png_bytes())}));
  // The second reply is held back before its headers, so the render is still waiting when the
  // cancel comes.
  stalled.stall_before_headers = zorv::test::kForever;
  api_.push(stalled);
  CancelSource source;
  std::thread canceller([&] {
    // Waiting for the second request to arrive, then a little longer, places the cancel inside
    // that request and not between two.
    ASSERT_TRUE(api_.wait_for_requests(2, 10s));
    std::this_thread::sleep_for(100ms);
    source.cancel();
  });
  // The first image had already arrived, yet a cancel throws instead of returning it as a partial
  // success.
  EXPECT_THROW(run(3, {}, source.token()), Cancelled);
  canceller.join();
  // A cancel is not reported as a failed image, so just the two rendering lines appear.
  EXPECT_EQ(reports_, (std::vector<std::string>{rendering(1, 3), rendering(2, 3)}));
}

}  // namespace openrouter_tests
}  // namespace zorv::imagegen::test
