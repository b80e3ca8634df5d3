// Every back end's error path fed bytes that are not UTF-8 (a PNG where text or JSON was due):
// the error its code raises comes out with its own prefix, the bytes replaced, and can be written
// as JSON, so the command channel carries that error and not a complaint about its bytes.
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/oauth_loopback.hpp"
#include "account/secret_store.hpp"
#include "comfy/cloud_render.hpp"
#include "comfy/endpoints.hpp"
#include "comfy/local_job.hpp"
#include "comfy/local_server.hpp"
#include "comfy/runpod_render.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "frameio/frameio.hpp"
#include "imagegen/cloud_engines.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"
#include "support/fake_http.hpp"
#include "support/fake_stdio.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kOwnOpenRouterKey = "sk-or-v1-own";

const std::string& png() {
  static const std::string bytes = *testing::make_image(testing::FixtureFormat::Png, {});
  return bytes;
}

// One fake for every back end: whatever is asked, it answers the PNG with the status of the case.
class OutsideErrorTexts : public test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    srv_.set_fallback([this](const test::RecordedRequest&) {
      test::FakeResponse r = test::FakeResponse::text(status_, png());
      r.content_type = "image/png";
      return r;
    });
    comfy::Endpoints e;
    e.runpod_base = srv_.url("");
    e.cloud_mcp_url = srv_.url("/mcp");
    comfy::set_endpoints_for_testing(e);
    imagegen::set_fal_queue_base_for_testing(srv_.url(""));
    llm::BaseTable bases = llm::default_bases();
    for (llm::Provider p : llm::kProviders) bases[p] = srv_.url("/" + std::string(p.name()));
    llm::set_default_bases(bases);
    oauth_loopback::set_userinfo_options_for_testing(
        oauth_loopback::UserinfoOptions{.url = srv_.url("/userinfo")});
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnOpenRouterKey));
  }
  void TearDown() override {
    oauth_loopback::set_userinfo_options_for_testing(std::nullopt);
    llm::set_default_bases(std::nullopt);
    imagegen::set_fal_queue_base_for_testing(std::nullopt);
    comfy::set_endpoints_for_testing(std::nullopt);
  }

  test::FakeHttpServer srv_;
  int status_ = 200;
};

template <class T> void throw_unless(std::expected<T, AppError> r) {
  if (!r) throw std::move(r.error());
}

TEST_F(OutsideErrorTexts, EveryBackEndRaisesItsOwnErrorWithTheBytesReplaced) {
  const Json workflow = {{"9", {{"class_type", "SaveImage"}}}};
  const std::filesystem::path reference = root() / "reference.png";
  std::ofstream(reference, std::ios::binary) << png();
  const std::vector<Json> messages = {{{"role", "user"}, {"content", "hi"}}};
  const std::string base = srv_.url("");
  const auto model_call = [&] {
    throw_unless(llm::LlmClient().send_stream_request(nullptr, llm::Provider::Mistral, "k",
                                                      "mistral/large", "", messages, 0.5F, {}));
  };

  struct Case {
    const char* name;
    int status;
    std::function<void()> call;
    std::string prefix;  // the message up to the quoted bytes
  };
  const Case cases[] = {
      {"ComfyUI submission", 200, [&] { comfy::submit_and_collect(base, workflow, {}); },
       "stream interrupted: Submit failed: "},
      {"ComfyUI reference upload", 200, [&] { comfy::upload_input_image(base, reference); },
       "stream interrupted: reference upload failed: "},
      {"RunPod submission", 200, [&] { comfy::runpod_render("rp-key", "ep-1", workflow, {}); },
       "stream interrupted: RunPod submit failed: "},
      {"Comfy Cloud", 500, [&] { comfy::cloud_render("ck-key", workflow, {}); },
       "stream interrupted: HTTP 500: "},
      {"MCP server over HTTP", 500,
       [&] { throw_unless(mcp_client::list_tools(srv_.url("/mcp"), std::nullopt)); },
       "MCP protocol error: HTTP 500 from "},
      {"MCP server over stdio, its standard error", 200,
       [&] {
         throw_unless(mcp_custom::stdio::spawn_session(
             "Fake", test::fake_stdio_server(), {"--stderr-exit=\x89PNG\r\n\x1A\n"}, {},
             mcp_custom::reserve_pool_epoch()));
       },
       "MCP server unreachable: stdio MCP server "},
      {"fal", 200, [&] { imagegen::fal_render("fal-key", "fal-ai/flux", "a chair", {}, {}, {}); },
       "stream interrupted: error decoding response body: "},
      {"OpenAI Images", 502,
       [&] { imagegen::openai_render("oa-key", "gpt-image-1", "a chair", {}, {}, {}); },
       "stream interrupted: error decoding response body: "},
      {"OpenRouter images", 200,
       [&] {
         imagegen::openrouter_render(kOwnOpenRouterKey, "google/image", "a chair", {}, {}, {});
       },
       "stream interrupted: error decoding response body: "},
      {"model provider, 400", 400, model_call, "request rejected (400): "},
      {"model provider, 403", 403, model_call, "request rejected (403): "},
      {"Frame.io API, refused", 500,
       [&] { throw_unless(frameio::fetch_v4_pages(base, "/v4/accounts", "token")); },
       "request rejected (500): "},
      {"Frame.io API, not JSON", 200,
       [&] { throw_unless(frameio::fetch_v4_pages(base, "/v4/accounts", "token")); },
       "json: [json.exception.parse_error."},
      {"Google profile", 400, [&] { throw_unless(oauth_loopback::google_userinfo_cmd("token")); },
       "request rejected (400): "},
      {"server request proxy", 400,
       [&] {
         throw_unless(oauth_loopback::zorv_server_request(
             {.method = "GET", .path = "/me"},
             [&]() -> std::expected<std::string, AppError> { return base; }));
       },
       "request rejected (400): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    std::optional<AppError> error;
    try {
      c.call();
    } catch (const AppError& e) {
      error = e;
    }
    ASSERT_TRUE(error) << "no error";
    const std::string& message = error->message();
    EXPECT_TRUE(message.starts_with(c.prefix)) << message;
    EXPECT_TRUE(text::is_valid_utf8(message)) << text::debug_quote_bytes(message);
    EXPECT_NE(message.find(kReplacement), std::string::npos) << message;
    EXPECT_NO_THROW((void)error->to_json().dump()) << text::debug_quote_bytes(message);
  }
}

}  // namespace
}  // namespace zorv
