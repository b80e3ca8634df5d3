// The fake ComfyUI that the render tests talk to: HTTP routes and the preview WebSocket on one
// address, plain and over TLS with the test CA, with scripted answers, recorded uploads, stalls
// and drops; and the request time-out with its test hook.
#include "support/fake_comfy.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "comfy/preview.hpp"
#include "comfy/server.hpp"
#include "net/http.hpp"
#include "net/websocket.hpp"
#include "support/temp_root.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using test::FakeComfyServer;
using test::FakeResponse;

// The test parameter picks the scheme: false is plain, true is TLS. Only the TLS run fills the two
// optionals, so a test hands cert_ to the server and ca_file_ to its clients in both runs without
// branching.
class FakeComfy : public test::TempRootTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      cert_ = test::make_test_certificate();
      ca_file_ = (root() / "ca.pem").string();
      // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
      // closed before a client opens it.
      std::ofstream(*ca_file_) << cert_->cert_pem;
    }
  }
  // The time-out is read when the client is built. A test that wants a short one must set the hook
  // before this call; clearing the hook later leaves that client as it is.
  http::Client client() const {
    http::ClientOptions o;
    o.total_timeout = server::request_timeout();
    o.ca_file = ca_file_;
    return http::Client(o);
  }
  std::optional<test::TestCertificate> cert_;
  std::optional<std::string> ca_file_;
};

TEST_P(FakeComfy, RoutesAndPreviewsOnOneAddress) {
  FakeComfyServer srv(cert_);
  srv.push(std::string(server::kSystemStatsPath),
           FakeResponse::text(200, R"({"system":{"comfyui_version":"0.3.40"}})"));
  srv.push(std::string(server::kUploadImagePath),
           FakeResponse::text(200, R"({"name":"ref.png","subfolder":""})"));
  // The length is given because the frame starts with a NUL, where a plain C string would end. It
  // is 4 + 4 header bytes and 6 image bytes, 14 in all.
  const std::string frame("\0\0\0\1\0\0\0\2\x89PNG\r\n", 14);
  srv.set_preview_handler([&](test::FakeWsConnection& c) {
    c.send_text(R"({"type":"progress","data":{"value":3,"max":4}})");
    c.send_binary(frame);
    // Reading until the client closes keeps the socket open; returning right after the sends would
    // end the handler while the test still reads.
    while (c.read()) {
    }
  });

  const http::Client http = client();
  auto stats = http.fetch({.url = srv.base() + std::string(server::kSystemStatsPath)});
  ASSERT_TRUE(stats) << stats.error().text;
  EXPECT_EQ(stats->status, 200);
  EXPECT_EQ(stats->body, R"({"system":{"comfyui_version":"0.3.40"}})");
  auto upload = http.fetch({.method = "POST",
                            .url = srv.base() + std::string(server::kUploadImagePath),
                            .form = {{"image", "PNGBYTES", "ref.png", "image/png"},
                                     {"overwrite", "true", std::nullopt, std::nullopt}}});
  ASSERT_TRUE(upload) << upload.error().text;
  EXPECT_EQ(upload->body, R"({"name":"ref.png","subfolder":""})");
  // Nothing was pushed for this path, so the fake answers 404 but still records the request.
  auto unscripted = http.fetch({.url = srv.base() + "/history/p-1"});
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);

  const std::string ws_base = (GetParam() ? "wss" : "ws") + srv.base().substr(srv.base().find(':'));
  websocket::ConnectOptions wo;
  wo.ca_file = ca_file_;
  auto ws = websocket::WebSocket::connect(ws_base + std::string(server::kPreviewStreamPath) + "c-1",
                                          wo);
  ASSERT_TRUE(ws) << ws.error().text;
  auto text = ws->receive(5s);
  ASSERT_TRUE(text);
  // 3 of 4 is 0.75, which a float holds exactly, so plain equality works.
  EXPECT_EQ(decode_progress_text(text->data), 0.75f);
  auto binary = ws->receive(5s);
  ASSERT_TRUE(binary);
  ASSERT_EQ(binary->kind, websocket::Event::Kind::Binary);
  const std::string& data = binary->data;
  // The 8 header bytes are left out of the data URL; the 6 that remain encode to 8 base64
  // characters with no padding.
  EXPECT_EQ(decode_preview_frame({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}),
            "data:image/png;base64,iVBORw0K");
  auto closed = ws->close();
  EXPECT_TRUE(closed) << closed.error().text;

  // The server keeps its record on its own side, so wait for it before taking element 0.
  ASSERT_TRUE(srv.wait_for_preview_connections(1, 5s));
  EXPECT_EQ(srv.preview_connections()[0].handshake.target, "/ws?clientId=c-1");
  const auto requests = srv.requests();
  // System stats, upload and the unscripted history request; the WebSocket handshake is recorded
  // apart from these.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/system_stats");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  ASSERT_EQ(requests[1].parts.size(), 2u);
  EXPECT_EQ(requests[1].parts[0].name, "image");
  EXPECT_EQ(requests[1].parts[0].filename, "ref.png");
  EXPECT_EQ(requests[1].parts[0].content_type, "image/png");
  EXPECT_EQ(requests[1].parts[0].content, "PNGBYTES");
  EXPECT_EQ(requests[1].parts[1].name, "overwrite");
  EXPECT_EQ(requests[1].parts[1].content, "true");
}

TEST_P(FakeComfy, StallsEndAtTheShortenedTimeOutAndDropsReachTheClient) {
  FakeComfyServer srv(cert_);
  FakeResponse stalled = FakeResponse::text(200, "{}");
  stalled.stall_before_headers = test::kForever;
  // No header ever arrives, so only the client's own time-out can end this request.
  srv.push("/history/p-1", stalled);
  FakeResponse dropped = FakeResponse::text(200, "half an ima");
  dropped.close_mid_body = true;
  srv.push(std::string(server::kViewPath), dropped);

  server::set_request_timeout_for_testing(200ms);
  const http::Client short_wait = client();
  // Cleared before the first assertion that can leave the test, so that the short limit does not
  // leak into later tests.
  server::set_request_timeout_for_testing(std::nullopt);
  auto slow = short_wait.fetch({.url = srv.base() + "/history/p-1"});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, http::HttpErrorKind::Timeout);
  // The drop under the usual time-out: on a loaded machine 200 ms may not even reach the
  // server (which is also why the stalled request may be missing from the record).
  const std::string view = "/view?filename=a.png&subfolder=&type=output";
  auto cut = client().fetch({.url = srv.base() + view});
  // Either outcome of a drop passes, an error or a shorter body; what must not happen is the whole
  // text arriving as if nothing was cut.
  EXPECT_FALSE(cut && cut->body == "half an ima");
  const auto requests = srv.requests();
  EXPECT_TRUE(std::ranges::any_of(requests, [&](const auto& r) { return r.target == view; }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FakeComfy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(ComfyRequests, TimeOutHookOnlyShortens) {
  // The hook's value is held between 1 ms and the usual 20 s: 60 s comes back as 20 s, and 0 ms as
  // 1 ms rather than no wait at all.
  const std::pair<std::optional<std::chrono::milliseconds>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 20s}, {50ms, 50ms}, {60s, 20s}, {0ms, 1ms}};
  for (const auto& [hook, want] : cases) {
    server::set_request_timeout_for_testing(hook);
    EXPECT_EQ(server::request_timeout(), want);
  }
  server::set_request_timeout_for_testing(std::nullopt);
}

}  // namespace
}  // namespace zorv::comfy
