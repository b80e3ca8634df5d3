// Comfy Cloud calls against real MCP servers on 127.0.0.1 (tests/peers): a whole render against
// the SDK's server with sessions and event-stream replies, and the sign-in check against
// server-everything. On the real clock: the render waits out its 3 s status intervals.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "comfy/backend.hpp"
#include "comfy/cloud_mcp.hpp"
#include "comfy/cloud_render.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::comfy {
namespace {

using Json = nlohmann::json;
using cloud_test::kKey;
using test::McpPeer;
using test::McpPeerKind;

using CloudPeers = cloud_test::CloudTest;

TEST_F(CloudPeers, ARenderAgainstTheSdkServerWithSessions) {
  const std::string png = *testing::make_image(testing::FixtureFormat::Png, {});
  // Every path gets the same image, so the path is checked separately below. The handler refers to
  // png, which therefore has to outlive the requests.
  images_.set_fallback([&](const test::RecordedRequest&) { return test::FakeResponse::text(200, png); });
  // The image's link is handed over when the peer starts, so images_ must already have its port by
  // then; as a fixture member it does.
  McpPeer peer(McpPeerKind::CloudTools, {"IMAGE_URL=" + images_.url("/out/0.png")});
  ASSERT_EQ(peer.failure(), "");
  use(peer.url());
  std::vector<std::unique_ptr<test::LogCapture>> logs;
  for (const char* logger : {"zorv_lib", "zorv_lib::http"})
    logs.push_back(std::make_unique<test::LogCapture>(logger, spdlog::level::trace));

  std::vector<std::string> phases;
  const Json workflow = {{"3", {{"class_type", "KSampler"}}}, {"9", {{"class_type", "SaveImage"}}}};
  std::vector<RenderOutput> out;
  try {
    out = cloud_render(kKey, workflow, [&](const RenderProgress& p) { phases.push_back(p.phase); });
  } catch (const AppError& e) {
    // Fails with the client's own text and leaves the test, so the checks below do not run on an
    // empty list.
    FAIL() << cloud_test::stream_text(e);
  }
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].filename, "cloud_0.png");
  EXPECT_EQ(std::string(out[0].bytes.begin(), out[0].bytes.end()), png);
  // The exact list means one report per phase: a report repeated for each status request would
  // fail here.
  EXPECT_EQ(phases, (std::vector<std::string>{"queued", "generating", "downloading"}));
  ASSERT_EQ(images_.requests().size(), 1U);
  EXPECT_EQ(images_.requests()[0].path, "/out/0.png");
  for (auto& log : logs) EXPECT_EQ(log->text().find("Secret-7f3a9"), std::string::npos) << log->text();
}

TEST_F(CloudPeers, TheSignInCheckAgainstServerEverything) {
  McpPeer peer(McpPeerKind::Everything);
  ASSERT_EQ(peer.failure(), "");
  use(peer.url());
  // The listing is called directly first, so that a failing connection shows the client's error
  // before the status check turns it into a message.
  const auto listed = cloud_call(kKey, "tools/list", types::FreeJson(Json::object()));
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_TRUE(listed->value().contains("tools"));
  // The status check passes on any successful listing, so this line is what shows that real tools
  // came back.
  EXPECT_FALSE(listed->value()["tools"].empty());
  const ComfyStatus status = backend_status(RenderBackend{RenderBackend::Cloud{kKey}});
  EXPECT_TRUE(status.reachable);
  EXPECT_EQ(status.message, kCloudSignedIn);
}

}  // namespace
}  // namespace zorv::comfy
