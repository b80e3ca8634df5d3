// The OpenAI Images engine against a recording fake over TLS: the generations body byte for
// byte, the edits form, the reply's images and error texts, and what is refused before sending.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_engine_fixture.hpp"
#include "types/settings.hpp"

namespace zorv::imagegen::test {
namespace openai_tests {

using Json = nlohmann::json;
using zorv::test::FakeResponse;

// Drives openai_render against the scripted fake with a fixed model and prompt. Each test queues
// replies, calls run for the images or failure for the error text, and then looks at the requests
// the fake recorded and the progress the fixture collected in reports_. The cases cover both
// request forms, the reading of replies, and input that must be refused with no request sent.
constexpr const char* kOpenAiKey = "sk-proj-abcdefghijklmnop";

class OpenAiRender : public CloudEngineTest {
 protected:
  std::vector<comfy::RenderOutput> run(std::vector<std::filesystem::path> refs = {},
                                       comfy::RenderOpts opts = {}, const char* key = kOpenAiKey) {
    return openai_render(key, "gpt-image-2", "a chair", opts, refs, recorder());
  }
  // Expects the render to throw an AppError and returns its text. A render that succeeds is
  // recorded as a test failure and gives an empty string; other exception types pass through.
  std::string failure(std::vector<std::filesystem::path> refs = {}, const char* key = kOpenAiKey) {
    try {
      run(std::move(refs), {}, key);
    } catch (const AppError& e) {
      return error_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  static Json b64(const std::string& bytes) { return {{"b64_json", hash::base64_encode(bytes)}}; }
};

TEST_F(OpenAiRender, GenerationsBodyByteForByte) {
  // The batch is held between 1 and 4, so 0 becomes 1 and 6 becomes 4. Quality "fast" is sent as
  // low and "high" as high; the match is case-sensitive, so "High" becomes medium, as does no
  // quality at all. An absent aspect gives the square size, the same as 1:1.
  const struct {
    std::uint32_t batch;
    std::optional<std::string> quality;
    std::optional<std::string> aspect;
    std::string body;
  } cases[] = {
      {0, "fast", "16:9",
       R"({"model":"gpt-image-2","prompt":"a chair","n":1,"size":"1536x1024","quality":"low"})"},
      {6, "high", "9:16",
       R"({"model":"gpt-image-2","prompt":"a chair","n":4,"size":"1024x1536","quality":"high"})"},
      {2, "High", "1:1",
       R"({"model":"gpt-image-2","prompt":"a chair","n":2,"size":"1024x1024","quality":"medium"})"},
      {1, std::nullopt, std::nullopt,
       R"({"model":"gpt-image-2","prompt":"a chair","n":1,"size":"1024x1024","quality":"medium"})"},
  };
  for (const auto& c : cases) {
    api_.push(json_reply({{"data", {b64(png_bytes())}}}));
    comfy::RenderOpts opts;
    opts.batch = c.batch;
    opts.quality = c.quality;
    opts.aspect = c.aspect;
    const auto out = run({}, opts);
    // The outputs follow the reply and not the request: the row with n 4 still yields the single
    // image that came back.
    ASSERT_EQ(out.size(), 1U);
    // Recorded requests pile up over the rows, so the newest one belongs to this row.
    const auto r = api_.requests().back();
    EXPECT_EQ(r.path, "/v1/images/generations");
    // Comparing the raw text also fixes the key order and the absence of spaces.
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kOpenAiKey);
  }
  // After four renders the list holds one render's two reports, so it covers the last run only.
  EXPECT_EQ(reports_, (std::vector<std::string>{"queued: Submitting to OpenAI Images...",
                                                "downloading: Decoding images..."}));
}

TEST_F(OpenAiRender, EditsFormWithTheReferenceFiles) {
  // The content type comes from the extension with its case kept: d.JPG holds JPEG bytes yet is
  // sent as image/png, while e.jpg is sent as image/jpeg.
  const std::vector<std::filesystem::path> refs = {
      reference("a.jpeg", jpeg_bytes()), reference("b.webp", webp_bytes()),
      reference("c.png"), reference("d.JPG", jpeg_bytes()), reference("e.jpg", jpeg_bytes())};
  api_.push(json_reply({{"data", {b64(png_bytes())}}}));
  run(refs);
  const auto r = api_.requests().at(0);
  EXPECT_EQ(r.path, "/v1/images/edits");
  // The fake lists the parts by name; their order on the wire is the form's.
  std::vector<std::string> texts;
  std::vector<std::string> files;
  for (const auto& part : r.parts) {
    // The files all share one field name and keep the order of refs; the other parts are plain
    // text fields, here with the default options.
    if (part.name == "image[]")
      files.push_back(part.filename + " " + part.content_type);
    else
      texts.push_back(part.name + "=" + part.content);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"model=gpt-image-2", "n=1", "prompt=a chair",
                                             "quality=medium", "size=1024x1024"}));
  EXPECT_EQ(files, (std::vector<std::string>{"a.jpeg image/jpeg", "b.webp image/webp",
                                             "c.png image/png", "d.JPG image/png",
                                             "e.jpg image/jpeg"}));
}

TEST_F(OpenAiRender, RepliesAndTheirImages) {
  // The entry with only a url is skipped but keeps its place in the count, so the two images are
  // numbered 0 and 2.
  api_.push(json_reply({{"data", {b64(png_bytes()), {{"url", "https://x/y.png"}}, b64(jpeg_bytes())}}}));
  const auto out = run();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].filename, "openai_0.png");
  // Named by its content: the third entry is a JPEG.
  EXPECT_EQ(out[1].filename, "openai_2.jpg");

  // Each want is a prefix, which leaves room for the decoder's own words after a colon. A key-like
  // string in a provider message is replaced by [REDACTED]. Bad Base64 in the first entry fails
  // the render even though a good image follows, and valid Base64 of an HTML page is refused for
  // its content.
  const struct {
    const char* name;
    FakeResponse reply;
    std::string want;
  } cases[] = {
      {"401 with a message", json_reply({{"error", {{"message", "Incorrect API key sk-proj-zzzzzzzzzzzzzz"}}}}, 401),
       "OpenAI Images (401): Incorrect API key [REDACTED]"},
      {"500 without an error", json_reply({{"oops", 1}}, 500), "OpenAI Images (500): request failed"},
      {"502 with a text body", FakeResponse::text(502, "Bad Gateway"), "error decoding response body"},
      {"only url entries", json_reply({{"data", {{{"url", "https://x"}}}}}), "OpenAI returned no images"},
      {"invalid Base64 first", json_reply({{"data", {{{"b64_json", "@@@"}}, b64(png_bytes())}}}),
       "OpenAI image decode failed: "},
      {"an HTML page as Base64", json_reply({{"data", {b64("<html>denied</html>")}}}),
       "OpenAI returned data that is not an image"},
  };
  for (const auto& c : cases) {
    api_.push(c.reply);
    EXPECT_TRUE(failure().starts_with(c.want)) << c.name;
  }
}

TEST_F(OpenAiRender, RefusedBeforeAnythingIsSent) {
  // This file exists and holds a real PNG, so only its place beside the root can cause the
  // refusal.
  const auto outside = root().parent_path() / "outside.png";
  zorv::testing::write_file(outside, png_bytes());
  // This path lies inside the root and gets past the location check, so its error is the io one.
  const auto missing = root() / "projects" / "p1" / "gone.png";
  types::Settings plain_http;
  plain_http.provider_base_urls.emplace();
  (*plain_http.provider_base_urls)["openai"] = "http://images.example.com/v1";
  const struct {
    const char* name;
    std::vector<std::filesystem::path> refs;
    const char* key;
    const types::Settings* settings;
    std::string want;
  } cases[] = {
      {"an OpenRouter key", {}, " sk-or-v1-abcdef ", nullptr,
       "config: Select the matching image provider for this key in Settings \u2192 AI models."},
      {"a reference outside the roots", {outside}, kOpenAiKey, nullptr,
       "client: request rejected (403): image path is outside the app data directories"},
      {"a reference that is missing", {missing}, kOpenAiKey, nullptr, "io: "},
      {"an imported base over plain http", {}, kOpenAiKey, &plain_http, "config: "},
  };
  for (const auto& c : cases) {
    if (c.settings) save(*c.settings);
    const std::string got = failure(c.refs, c.key);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // Default settings are saved again so that one row's base URL does not carry over to the next.
    save(types::Settings{});
  }
  EXPECT_TRUE(api_.requests().empty());
  // The file lies outside the root, so the test removes it itself.
  std::filesystem::remove(outside);
}

}  // namespace openai_tests
}  // namespace zorv::imagegen::test
