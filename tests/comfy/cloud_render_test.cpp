// One Comfy Cloud job against the scripted MCP fake on a fake clock: the job id, the status
// words, the 10-minute limit, the download list, and downloads that must not become images.
#include "comfy/cloud_render.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_fixture.hpp"
#include "comfy/download.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using cloud_test::kKey;
using cloud_test::stream_text;
using test::FakeMcpServer;
using test::FakeResponse;
using test::RecordedRequest;

const std::string& cloud_png() {
  static const std::string bytes = *testing::make_image(testing::FixtureFormat::Png, {});
  return bytes;
}

// A tool result whose first content text is `payload` as JSON.
FakeResponse tool_text(const Json& payload) {
  return FakeMcpServer::json(
      FakeMcpServer::result({{"content", {{{"type", "text"}, {"text", payload.dump()}}}}}));
}

// One tool call as the fake saw it: the tool, its arguments, the clock when it arrived.
struct ToolCall {
  std::string tool;
  Json arguments;
  MonoTime at;
};

// The clock moves only while the render waits between status requests: once a tool call has
// been answered and nothing has followed for a moment, 3 s at a time. The posts of a call never
// see the clock move, so each status request goes out exactly when the render's wait ends.
class CloudRender : public cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    images_.set_fallback([](const RecordedRequest& r) {
      if (r.path.starts_with("/img/")) return FakeResponse::text(200, cloud_png());
      if (r.path == "/page.html") {
        FakeResponse page = FakeResponse::text(200, "<html><body>Sign in</body></html>");
        page.content_type = "text/html";
        return page;
      }
      return FakeResponse::text(404, "Not Found");
    });
    watch(mcp_);
    previous_ = set_clock(fake_);
    ticker_ = std::thread([this] { tick(); });
  }
  void TearDown() override {
    stop_ = true;
    ticker_.join();
    set_clock(previous_);
    CloudTest::TearDown();
  }

  // Records the tool calls that reach `server` and lets the ticker follow its requests.
  void watch(FakeMcpServer& server) {
    server.on_request([this](const RecordedRequest& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      std::lock_guard lk(mu_);
      ++arrivals_;
      last_arrival_ = std::chrono::steady_clock::now();
      last_is_call_ = body.is_object() && body.value("method", "") == "tools/call";
      if (last_is_call_)
        calls_.push_back({body["params"].value("name", ""), body["params"]["arguments"],
                          clock().now_mono()});
    });
  }

  void tick() {
    std::size_t advanced_at = 0;
    auto last_advance = std::chrono::steady_clock::now();
    while (!stop_) {
      std::this_thread::sleep_for(1ms);
      const auto now = std::chrono::steady_clock::now();
      std::size_t arrivals = 0;
      if (hold_) continue;
      {
        std::lock_guard lk(mu_);
        if (!last_is_call_ || now - last_arrival_ < 20ms) continue;
        arrivals = arrivals_;
      }
      // One step per answered call; another only when the render has not moved on for long
      // (it had not begun to wait when the step came).
      if (arrivals == advanced_at && now - last_advance < 300ms) continue;
      fake_->advance(kCloudPollInterval);
      clock_moved();
      advanced_at = arrivals;
      last_advance = now;
    }
  }

  std::vector<RenderOutput> run() {
    reports_.clear();
    return cloud_render(kKey, workflow_, [this](const RenderProgress& p) {
      reports_.push_back(p.phase + ": " + p.message);
      if (p.phase == "generating") generating_at_ = clock().now_mono();
    });
  }
  std::string failure() {
    try {
      run();
    } catch (const AppError& e) {
      return stream_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  std::vector<ToolCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::string image(int n) const { return images_.url("/img/" + std::to_string(n) + ".png"); }

  const Json workflow_ = {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}}}}}};
  std::vector<std::string> reports_;
  MonoTime generating_at_{};

  std::shared_ptr<FakeClock> fake_ =
      std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  std::shared_ptr<Clock> previous_;
  std::thread ticker_;
  std::atomic<bool> stop_{false};
  // Set: the clock stays where it is (the requests after a stop wait on nothing but the service,
  // and a step would pass their limits at once).
  std::atomic<bool> hold_{false};
  std::mutex mu_;
  std::size_t arrivals_ = 0;
  bool last_is_call_ = false;
  std::chrono::steady_clock::time_point last_arrival_{};
  std::vector<ToolCall> calls_;
};

const std::vector<std::string> kQueued = {"queued: Submitting to Comfy Cloud..."};
const std::vector<std::string> kGenerating = {"queued: Submitting to Comfy Cloud...",
                                              "generating: Rendering on Comfy Cloud..."};
const std::vector<std::string> kAllReports = {"queued: Submitting to Comfy Cloud...",
                                              "generating: Rendering on Comfy Cloud...",
                                              "downloading: Downloading from Comfy Cloud..."};

TEST_F(CloudRender, MainPathCallsTheThreeToolsAndDownloads) {
  mcp_.script("tools/call", tool_text({{"prompt_id", "p-1"}, {"queued", true}}));
  mcp_.script("tools/call", tool_text({{"status", "running"}}));
  mcp_.script("tools/call", tool_text({{"status", "Completed"}}));
  mcp_.script("tools/call",
              tool_text({{"results",
                          {{{"url", image(0)}},
                           {{"inline_url", image(1)}},
                           {{"url", nullptr}, {"inline_url", image(2)}},
                           image(3)}}}));
  const auto out = run();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].filename, "cloud_0.png");
  EXPECT_EQ(out[1].filename, "cloud_1.png");
  EXPECT_EQ(std::string(out[1].bytes.begin(), out[1].bytes.end()), cloud_png());
  EXPECT_EQ(reports_, kAllReports);

  const auto c = calls();
  ASSERT_EQ(c.size(), 4U);
  EXPECT_EQ(c[0].tool, "submit_workflow");
  EXPECT_EQ(c[0].arguments, (Json{{"workflow", workflow_}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(c[i].tool, "get_job_status");
    EXPECT_EQ(c[i].arguments, (Json{{"prompt_id", "p-1"}}));
  }
  EXPECT_GE(c[1].at - generating_at_, 3s);
  EXPECT_GE(c[2].at - c[1].at, 3s);
  EXPECT_EQ(c[3].tool, "get_output");
  EXPECT_EQ(c[3].arguments,
            (Json{{"prompt_id", "p-1"}, {"client_os", "darwin"}, {"inline_urls", true}}));
  // Each tool call is a session of its own: 4 × 3 posts.
  EXPECT_EQ(mcp_.requests().size(), 12U);
  const auto downloads = images_.requests();
  ASSERT_EQ(downloads.size(), 2U);
  for (const auto& d : downloads) EXPECT_FALSE(d.has_header("X-API-Key"));
}

TEST_F(CloudRender, TheJobId) {
  struct Case {
    const char* name;
    Json submitted;
    std::string id;  // "" when the job id is missing
  };
  const Case cases[] = {
      {"only prompt_id", {{"prompt_id", "p-7"}}, "p-7"},
      {"job_id beside id", {{"id", "i-1"}, {"job_id", "j-1"}}, "j-1"},
      {"one level down", {{"job", {{"jobId", "nested"}}}}, "nested"},
      {"a number only", {{"job_id", 5}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = calls().size();
    mcp_.script("tools/call", tool_text(c.submitted));
    if (c.id.empty()) {
      EXPECT_EQ(failure(), "Comfy Cloud didn't return a job id: " + c.submitted.dump());
      EXPECT_EQ(reports_, kQueued);
      EXPECT_EQ(calls().size(), before + 1);
      continue;
    }
    mcp_.script("tools/call", tool_text({{"state", "done"}}));
    mcp_.script("tools/call", tool_text({{"results", {{{"url", image(0)}}}}}));
    EXPECT_EQ(run().size(), 1U);
    const auto c2 = calls();
    EXPECT_EQ(c2[before + 1].arguments, (Json{{"prompt_id", c.id}}));
    EXPECT_EQ(c2[before + 2].arguments["prompt_id"], c.id);
  }
}

TEST_F(CloudRender, StatusWords) {
  struct Case {
    Json answer;
    const char* outcome;  // "done", "waits" (then done), or the failure's status
  };
  const Case cases[] = {
      {{{"status", "Completed"}}, "done"},
      {{{"raw_status", "SUCCEEDED"}}, "done"},
      {{{"job_status", "done"}}, "done"},
      {{{"status", "failed"}}, "fail"},
      {{{"state", "ERROR"}}, "fail"},
      {{{"status", "cancelled"}}, "fail"},
      {{{"status", "completed_with_error"}}, "fail"},
      {{{"status", "running"}}, "waits"},
      {{{"progress", 0.5}}, "waits"},
      {{{"status", 1}}, "waits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    mcp_.script("tools/call", tool_text({{"job_id", "j-9"}}));
    mcp_.script("tools/call", tool_text(c.answer));
    if (std::string_view(c.outcome) == "fail") {
      EXPECT_EQ(failure(), "Comfy Cloud job j-9: " + c.answer.dump());
      EXPECT_EQ(reports_, kGenerating);
      continue;
    }
    const std::size_t before = calls().size();
    if (std::string_view(c.outcome) == "waits")
      mcp_.script("tools/call", tool_text({{"status", "success"}}));
    mcp_.script("tools/call", tool_text({{"results", {{{"url", image(0)}}}}}));
    EXPECT_EQ(run().size(), 1U);
    EXPECT_EQ(reports_, kAllReports);
    EXPECT_EQ(calls().size() - before, std::string_view(c.outcome) == "waits" ? 4U : 3U);
  }
}

TEST_F(CloudRender, TheJobIdQuotedInAFailureIsShortened) {
  const std::string long_id(400, 'j');
  mcp_.script("tools/call", tool_text({{"job_id", long_id}}));
  mcp_.script("tools/call", tool_text({{"status", "failed"}}));
  EXPECT_EQ(failure(), "Comfy Cloud job " + std::string(300, 'j') + "\u2026: {\"status\":\"failed\"}");
}

// A job that never finishes: the limit is tested before each wait, so the last status request
// goes out up to one interval after it.
TEST_F(CloudRender, GivesUpAfterTenMinutes) {
  // Two hundred status calls: over plain HTTP, the TLS set-up is shown by the other tests.
  FakeMcpServer plain;
  watch(plain);
  use(plain.url());
  plain.script("tools/call", tool_text({{"job_id", "slow"}}));
  // Every later call gets the fake's default answer, which holds no status.
  EXPECT_EQ(failure(), kCloudTimedOut);
  EXPECT_EQ(reports_, kGenerating);
  const auto c = calls();
  ASSERT_GE(c.size(), 3U);
  std::vector<std::chrono::nanoseconds> gaps;
  for (std::size_t i = 1; i < c.size(); ++i) {
    EXPECT_EQ(c[i].tool, "get_job_status");
    gaps.push_back(c[i].at - (i == 1 ? generating_at_ : c[i - 1].at));
    EXPECT_GE(gaps.back(), 3s) << i;
  }
  // A gap is longer only when the test's clock stepped before the render began to wait.
  std::ranges::sort(gaps);
  EXPECT_EQ(gaps[gaps.size() / 2], 3s);
  // The last request goes out 3 s after the last test that found the limit not yet passed.
  // When the test's clock steps before the render reads it (a loaded machine), the limit or the
  // last test moves by one step.
  const auto last = c.back().at - generating_at_;
  EXPECT_GE(last, 597s);
  EXPECT_LE(last, 606s);
}

// A stop while the service holds the job: the wait ends, the job is cancelled on the service
// once with its id, and nothing follows.
TEST_F(CloudRender, ACancelEndsTheWaitAndCancelsTheJobOnTheService) {
  mcp_.script("tools/call", tool_text({{"job_id", "j"}}));
  CancelSource source;
  auto render = std::async(std::launch::async, [&]() -> std::string {
    try {
      cloud_render(kKey, workflow_, {}, source.token());
    } catch (const Cancelled&) {
      return "cancelled";
    } catch (const AppError& e) {
      return stream_text(e);
    }
    return "finished";
  });
  for (int i = 0; i < 1000 && calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls().size(), 3U);
  hold_ = true;
  source.cancel();
  ASSERT_EQ(render.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(render.get(), "cancelled");
  const std::size_t sent = mcp_.requests().size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mcp_.requests().size(), sent);
  const auto made = calls();
  ASSERT_GE(made.size(), 4U);
  EXPECT_EQ(made.back().tool, "cancel_job");
  EXPECT_EQ(made.back().arguments, (Json{{"prompt_id", "j"}}));
  EXPECT_EQ(std::ranges::count_if(made, [](const ToolCall& c) { return c.tool == "cancel_job"; }), 1);
  for (std::size_t i = 1; i + 1 < made.size(); ++i) EXPECT_EQ(made[i].tool, "get_job_status") << i;
}

// A job that fails or runs out its 10 minutes on the service is not cancelled there.
TEST_F(CloudRender, AFailedJobIsNotCancelled) {
  mcp_.script("tools/call", tool_text({{"job_id", "j"}}));
  mcp_.script("tools/call", tool_text({{"status", "failed"}}));
  EXPECT_NE(failure(), "");
  for (const auto& c : calls()) EXPECT_NE(c.tool, "cancel_job");
}

TEST_F(CloudRender, TheDownloadList) {
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"url", image(i)}});
  struct Case {
    const char* name;
    Json output;
    std::vector<std::string> paths;  // the downloads, in order
  };
  const Case cases[] = {
      {"ten links give eight images", {{"results", ten}},
       {"/img/0.png", "/img/1.png", "/img/2.png", "/img/3.png", "/img/4.png", "/img/5.png",
        "/img/6.png", "/img/7.png"}},
      {"links anywhere, consecutive repeats once",
       {{"b", {{"x", image(1)}}}, {"a", {image(0), image(0), image(1)}}, {"results", "none"}},
       {"/img/0.png", "/img/1.png"}},
      {"repeats apart are kept",
       {{"a", image(0)}, {"b", image(1)}, {"c", image(0)}, {"d", mcp_.url()}},
       {"/img/0.png", "/img/1.png", "/img/0.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = images_.requests().size();
    mcp_.script("tools/call", tool_text({{"job_id", "j"}}));
    mcp_.script("tools/call", tool_text({{"status", "done"}}));
    mcp_.script("tools/call", tool_text(c.output));
    const auto out = run();
    ASSERT_EQ(out.size(), c.paths.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(out[i].filename, "cloud_" + std::to_string(i) + ".png");
    const auto downloads = images_.requests();
    std::vector<std::string> paths;
    for (std::size_t i = before; i < downloads.size(); ++i) paths.push_back(downloads[i].path);
    EXPECT_EQ(paths, c.paths);
  }

  mcp_.script("tools/call", tool_text({{"job_id", "j"}}));
  mcp_.script("tools/call", tool_text({{"status", "done"}}));
  const Json none = {{"results", Json::array()}, {"note", "http://plain/x.png"}};
  mcp_.script("tools/call", tool_text(none));
  EXPECT_EQ(failure(), "Comfy Cloud returned no download URL: " + none.dump());
  EXPECT_EQ(reports_, kAllReports);
}

TEST_F(CloudRender, AFailedDownloadFailsTheRender) {
  mcp_.script("tools/call", tool_text({{"job_id", "j"}}));
  mcp_.script("tools/call", tool_text({{"status", "done"}}));
  mcp_.script("tools/call",
              tool_text({{"results", {{{"url", image(0)}}, {{"url", image(1)}},
                                      {{"url", images_.url("/gone.png")}}, {{"url", image(3)}}}}}));
  EXPECT_EQ(failure(), "image download from 127.0.0.1 failed: HTTP 404");
  EXPECT_EQ(reports_, kAllReports);
  EXPECT_EQ(images_.requests().size(), 3U);
}

// The download of one output, whichever render path found the link.
TEST_F(CloudRender, DownloadsOnlyImagesFromPublicHttpsLinks) {
  const auto policy = cloud_test::loopback_policy(ca_.string());
  const std::string http_link = "http://127.0.0.1:" + std::to_string(images_.port()) + "/img/0.png";
  struct Case {
    const char* name;
    std::string link;
    bool product_policy;
    std::string want;  // a prefix of the failure; "" for success
  };
  const Case cases[] = {
      {"an image", image(0), false, ""},
      {"a 404 page", images_.url("/missing.png"), false, "image download from 127.0.0.1 failed: HTTP 404"},
      {"an HTML page with 200", images_.url("/page.html"), false,
       "image download from 127.0.0.1 failed: not an image (HTTP 200)"},
      {"an http link", http_link, false, "image download from 127.0.0.1 failed: not an https link"},
      {"loopback under the product policy", image(0), true,
       "image download from 127.0.0.1 failed: remote URL resolves to non-public address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const RenderOutput out =
          c.product_policy ? download_output(c.link, "a.png", false)
                           : download_output(c.link, "a.png", false, CancelToken::never(), policy);
      EXPECT_EQ(c.want, "");
      EXPECT_EQ(out.filename, "a.png");
      EXPECT_EQ(out.bytes.size(), cloud_png().size());
    } catch (const AppError& e) {
      ASSERT_FALSE(c.want.empty()) << stream_text(e);
      EXPECT_TRUE(stream_text(e).starts_with(c.want)) << stream_text(e);
    }
  }
}

// Every hop of a download stays on https, wherever else it may lead; and a job's images stop at
// what is left of its kMaxJobImageBytes.
TEST_F(CloudRender, DownloadRedirectsStayOnHttpsAndTheJobCapHolds) {
  const auto policy = cloud_test::loopback_policy(ca_.string());
  test::FakeHttpServer other_port{cloud_test::certificate()};
  test::FakeHttpServer plain;
  other_port.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, cloud_png()); });
  plain.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, cloud_png()); });
  const auto download = [&](std::size_t room = kMaxJobImageBytes) {
    return download_output(images_.url("/start.png"), "a.png", false, CancelToken::never(), policy,
                           room);
  };

  images_.push(FakeResponse::redirect(302, other_port.url("/img/0.png")));
  EXPECT_EQ(download().bytes.size(), cloud_png().size());
  EXPECT_EQ(other_port.requests().size(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> redirects;  // answered by images_, then by other_port
  };
  const Case cases[] = {
      {"straight down to http", {plain.url("/img/0.png")}},
      {"down after another port", {other_port.url("/next"), plain.url("/img/0.png")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    images_.push(FakeResponse::redirect(301, c.redirects[0]));
    if (c.redirects.size() > 1) other_port.push(FakeResponse::redirect(307, c.redirects[1]));
    try {
      (void)download();
      ADD_FAILURE() << "downloaded";
    } catch (const AppError& e) {
      EXPECT_EQ(stream_text(e),
                "image download from 127.0.0.1 failed: redirect from https to http is not allowed");
    }
  }
  EXPECT_TRUE(plain.requests().empty());

  images_.push(FakeResponse::text(200, cloud_png()));
  EXPECT_EQ(download(cloud_png().size()).bytes.size(), cloud_png().size());
  images_.push(FakeResponse::text(200, cloud_png()));
  try {
    (void)download(cloud_png().size() - 1);
    ADD_FAILURE() << "downloaded past the job's room";
  } catch (const AppError& e) {
    EXPECT_EQ(stream_text(e),
              "image download from 127.0.0.1 failed: job images larger than 256 MiB (HTTP 200)");
  }
}

}  // namespace
}  // namespace zorv::comfy
