// The published client libraries of OpenAI, fal and OpenRouter (tests/peers, npm) against the
// same fakes the engines are tested with: what each library sends is what the engine sends, and
// the fal fake's replies are ones the fal client itself accepts.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_engine_fixture.hpp"

namespace zorv::imagegen::test {
namespace image_peer_tests {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using zorv::test::FakeResponse;

// Runs a Node script that drives the published clients against the fake server, then compares the
// recorded requests with those of the engine or with fixed expectations. Replies are scripted in a
// queue, so the order of the client and engine calls decides which reply each gets and at which
// index its request is recorded. The fixture finds the script's directory, skips when a package is
// not installed, and passes the mode and addresses to the script through environment variables.
fs::path image_peers_dir() {
  std::error_code ec;
  // The search climbs from the directory of the running test binary. If the link cannot be read
  // the path is empty, the loop does not run, and the relative path at the end is used.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (fs::exists(dir / "tests" / "peers" / "package.json")) return dir / "tests" / "peers";
    // The parent of the root directory is the root itself, so without this break the loop would
    // not end.
    if (dir == dir.root_path()) break;
  }
  return fs::path("tests") / "peers";
}

class ImagePeers : public CloudEngineTest {
 protected:
  void SetUp() override {
    CloudEngineTest::SetUp();
    peers_ = image_peers_dir();
    // A skip raised in SetUp keeps the test body from running, so one absent package skips the
    // test instead of failing it.
    for (const char* package : {"openai", "@fal-ai/client", "@openrouter/sdk"})
      if (!fs::exists(peers_ / "node_modules" / package))
        GTEST_SKIP() << "npm peers not installed: " << package;
  }
  // Runs the client script once; its last output line.
  std::string client(const std::string& env) {
    // The script and its packages are found from the peers directory, and the extra CA file lets
    // Node accept the fake's certificate. The env text goes into the shell as it is, so callers
    // quote their own values. The timeout ends a hung client after 60 seconds, and stderr is
    // merged so that error text reaches the assertions.
    const std::string command = "cd '" + peers_.string() + "' && NODE_EXTRA_CA_CERTS='" +
                                ca_.string() + "' " + env +
                                " timeout 60 node image_engine_clients.mjs 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
      ::pclose(pipe);
    }
    return out;
  }
  // Only the top-level names are compared, without their order or values. A body that is not JSON
  // throws.
  static std::set<std::string> keys_of(const std::string& body) {
    std::set<std::string> keys;
    const Json parsed = Json::parse(body);
    for (const auto& [k, v] : parsed.items()) keys.insert(k);
    return keys;
  }
  fs::path peers_;
};

TEST_F(ImagePeers, OpenAiImagesGenerateAndEdit) {
  const Json reply = {{"created", 1}, {"data", {{{"b64_json", hash::base64_encode(png_bytes())}}}}};
  // One reply for each of the four calls below: two from the client library, then two from the
  // engine.
  for (int i = 0; i < 4; ++i) api_.push(json_reply(reply));
  const auto refs = std::vector<fs::path>{reference("a.jpeg", jpeg_bytes()), reference("b.webp", webp_bytes())};
  const std::string base = "BASE='" + api_.url("/v1") + "'";
  const std::string generated = client("MODE=openai-generate " + base);
  const std::string edited =
      client("MODE=openai-edit " + base + " IMAGES='" + refs[0].string() + "," + refs[1].string() + "'");
  ASSERT_FALSE(generated.starts_with("error")) << generated;
  ASSERT_FALSE(edited.starts_with("error")) << edited;
  comfy::RenderOpts opts;
  // By the engine's mapping these options become n 2, size 1536x1024 and quality low, which the
  // script's request has to equal.
  opts.batch = 2;
  opts.aspect = "16:9";
  opts.quality = "fast";
  openai_render("sk-proj-ours0123456789", "gpt-image-2", "a chair", opts, {}, {});
  openai_render("sk-proj-ours0123456789", "gpt-image-2", "a chair", opts, refs, {});

  const auto seen = api_.requests();
  // Indices 0 and 1 are the library's generate and edit, 2 and 3 the engine's, so each pair lies
  // two apart.
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[0].path, seen[2].path);
  // Parsing both sides leaves key order and spacing out of the comparison.
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(seen[2].body));
  EXPECT_EQ(seen[1].path, seen[3].path);
  // Each part becomes one string to compare. A text field contributes its content, a file only its
  // length, which keeps image bytes out of failure messages.
  const auto parts = [](const zorv::test::RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& p : r.parts) out.push_back(p.name + "|" + p.filename + "|" + p.content_type + "|" +
                                                (p.filename.empty() ? p.content : std::to_string(p.content.size())));
    return out;
  };
  EXPECT_EQ(parts(seen[1]), parts(seen[3]));
}

TEST_F(ImagePeers, FalClientThroughItsProxyAcceptsTheFake) {
  // The replies follow the queue protocol: the submit answer, one status still in progress, one
  // completed, then the result. The URLs in the first reply point back at the fake.
  api_.push(json_reply({{"request_id", "r1"},
                        {"status_url", api_.url("/fal-ai/flux/requests/r1/status")},
                        {"response_url", api_.url("/fal-ai/flux/requests/r1")}}));
  api_.push(json_reply({{"status", "IN_PROGRESS"}, {"request_id", "r1"}}));
  api_.push(json_reply({{"status", "COMPLETED"}, {"request_id", "r1"}}));
  const Json result = {{"images", {{{"url", files_.url("/a.png")}, {"content_type", "image/png"}}}}};
  api_.push(json_reply(result));
  const std::string answer = client("MODE=fal-subscribe FAL_PROXY='" + api_.url("/proxy") + "'");
  ASSERT_FALSE(answer.starts_with("error")) << answer;
  // The client wraps the model's output in "data", so the result must come through it unchanged.
  EXPECT_EQ(Json::parse(answer)["data"], result);
  const auto seen = api_.requests();
  ASSERT_GE(seen.size(), 3U);
  // The client sends to the proxy address and names the real queue address in this header, which
  // lets the fake stand in for the service.
  EXPECT_EQ(seen[0].header("x-fal-target-url"), "https://queue.fal.run/fal-ai/flux");
  EXPECT_EQ(seen[0].header("Authorization"), "Key fal-peer:0123456789");
  EXPECT_EQ(keys_of(seen[0].body), (std::set<std::string>{"prompt", "num_images", "image_size"}));
}

TEST_F(ImagePeers, OpenRouterSdkSendsTheSameBodyKeys) {
  // The engine checks the stored key before it sends, so the key passed to the render below has to
  // be stored first.
  own_openrouter_key("sk-or-v1-own0123456789");
  // The reply is a full chat completion with id, model and token counts, although the engine's own
  // tests get by with choices and a cost.
  const Json reply = {
      {"id", "gen-1"}, {"object", "chat.completion"}, {"created", 1}, {"model", "google/img"},
      {"system_fingerprint", "fp-1"},
      {"choices",
       {{{"index", 0},
         {"finish_reason", "stop"},
         {"message",
          {{"role", "assistant"},
           {"content", ""},
           {"images", {{{"type", "image_url"},
                        {"image_url", {{"url", "data:image/png;base64," + hash::base64_encode(png_bytes())}}}}}}}}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}, {"cost", 0.1}}}};
  api_.push(json_reply(reply));
  api_.push(json_reply(reply));
  const std::string answer = client("MODE=openrouter-image BASE='" + api_.url("/api/v1") + "'");
  ASSERT_FALSE(answer.starts_with("error")) << answer;
  openrouter_render("sk-or-v1-own0123456789", "google/img", "a lamp", {}, {}, {});
  const auto seen = api_.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].path, seen[1].path);
  // The SDK's schema has no "usage" request field (it drops it) and always writes "stream":
  // false; the engine asks for the cost with "usage" and sends no stream flag.
  std::set<std::string> sdk = keys_of(seen[0].body);
  EXPECT_EQ(Json::parse(seen[0].body)["stream"], false);
  sdk.erase("stream");
  sdk.insert("usage");
  EXPECT_EQ(sdk, keys_of(seen[1].body));
  // The message content must agree in value too, not just in its key names.
  EXPECT_EQ(Json::parse(seen[0].body)["messages"], Json::parse(seen[1].body)["messages"]);
}

}  // namespace image_peer_tests
}  // namespace zorv::imagegen::test
