// One RunPod serverless job against the fake API over TLS on a fake clock: the requests and
// their key, the job id, the status words, the 10-minute limit, the image list with inline and
// linked images, and links that must not become images. Also the endpoint's health check.
#include "comfy/runpod_render.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/backend.hpp"
#include "core/hash.hpp"
#include "runpod_fixture.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using cloud_test::stream_text;
using runpod_test::runpod_answer;
using runpod_test::kEndpoint;
using runpod_test::kRunPodKey;
using runpod_test::runpod_png;
using test::FakeResponse;

// Encoded once and shared, so a test that sends this text can compare the decoded output with
// runpod_png() byte for byte.
const std::string& png64() {
  static const std::string text = hash::base64_encode(runpod_png());
  return text;
}

// A null output would be written as "output":null, so a test that needs the field to be absent has
// to build its answer itself.
Json completed(const Json& output) { return {{"status", "COMPLETED"}, {"output", output}}; }

// A test queues the answers in the order the render will ask for them, calls run() or failure(),
// then looks at seen() and reports_. The requests in seen() add up over several renders in one
// test, while reports_ starts afresh with each, so loops count requests relative to an earlier
// size.
class RunPodRender : public runpod_test::RunPodTest {
 protected:
  // Runs one render to its end and records each report as "phase: message". The fake clock is read
  // at the generating report because the wait before the first status request is measured from
  // there.
  std::vector<RenderOutput> run() {
    reports_.clear();
    return runpod_render(kRunPodKey, kEndpoint, workflow_, [this](const RenderProgress& p) {
      reports_.push_back(p.phase + ": " + p.message);
      if (p.phase == "generating") generating_at_ = clock().now_mono();
    });
  }
  // Returns the text of the error that a render is expected to end with, and checks in passing
  // that the key is not in it. Just AppError is caught, so an exception of another kind escapes
  // and fails the test by itself. A render that succeeds is recorded as a failure and yields an
  // empty text.
  std::string failure() {
    try {
      run();
    } catch (const AppError& e) {
      EXPECT_EQ(stream_text(e).find(kRunPodKey), std::string::npos);
      return stream_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  // A job that completes at its first status request with `output`.
  void job(const Json& output) {
    // The script is first in, first out: the submission takes the id and the first status request
    // takes the completed answer.
    script(runpod_answer({{"id", "job-1"}}));
    script(runpod_answer(completed(output)));
  }

  // The smallest graph that serves here: the fake endpoint does not run it, and the main path test
  // compares its dump with the submitted body.
  const Json workflow_ = {{"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"8", 0}}}}}}};
  std::vector<std::string> reports_;
  // Fake-clock time of the latest generating report; it is not reset between runs, so it means
  // something only after a render that got that far.
  MonoTime generating_at_{};
};

// Each of the three lists extends the one before, so comparing reports_ with one of them tells how
// far a render came. This one belongs to a submission that was refused.
const std::vector<std::string> kRunPodQueued = {"queued: Submitting to RunPod..."};
// For a job that was accepted but failed or ran out of time before its output was looked at.
const std::vector<std::string> kRunPodGenerating = {
    "queued: Submitting to RunPod...",
    "generating: Rendering on RunPod... (cold starts can take a minute)"};
// For a job that completed, even if its image list then turns out to be empty or one of its images
// cannot be used.
const std::vector<std::string> kRunPodReports = {
    "queued: Submitting to RunPod...",
    "generating: Rendering on RunPod... (cold starts can take a minute)",
    "downloading: Downloading from RunPod..."};

// One job from submission to image: the first status answer is not final, so a second wait and a
// second status request must follow.
TEST_F(RunPodRender, MainPathSubmitsPollsAndDownloads) {
  script(runpod_answer({{"id", "job-1"}, {"status", "IN_QUEUE"}}));
  script(runpod_answer({{"status", "IN_PROGRESS"}}));
  script(runpod_answer(completed({{"images", {{{"filename", "x.png"}, {"url", image(0)}}}}})));
  const auto out = run();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].filename, "x.png");
  EXPECT_EQ(std::string(out[0].bytes.begin(), out[0].bytes.end()), runpod_png());
  EXPECT_EQ(reports_, kRunPodReports);

  const auto s = seen();
  ASSERT_EQ(s.size(), 3U);
  EXPECT_EQ(s[0].request.method, "POST");
  EXPECT_EQ(s[0].request.target, "/v2/ep-1/run");
  // Compared as exact text, so an extra field next to the workflow or a changed nesting fails
  // here.
  EXPECT_EQ(s[0].request.body, R"({"input":{"workflow":)" + workflow_.dump() + "}}");
  EXPECT_EQ(s[0].request.header("Content-Type"), "application/json");
  for (const auto& r : s)
    EXPECT_EQ(r.request.header("Authorization"), std::string("Bearer ") + kRunPodKey);
  // Index 0 is the submission; the two status requests after it must name the id from its answer.
  for (int i : {1, 2}) {
    EXPECT_EQ(s[i].request.method, "GET");
    EXPECT_EQ(s[i].request.target, "/v2/ep-1/status/job-1");
  }
  // Lower bounds, because the fake clock may take a second step on a slow machine and lengthen a
  // gap. The first wait has no earlier status request to count from, so it starts at the
  // generating report.
  EXPECT_GE(s[1].at - generating_at_, 3s);
  EXPECT_GE(s[2].at - s[1].at, 3s);
  const auto downloads = images_.requests();
  ASSERT_EQ(downloads.size(), 1U);
  // The image link comes out of the job's answer and may point to any host, so the key must not
  // travel with the download.
  EXPECT_FALSE(downloads[0].has_header("Authorization"));
}

TEST_F(RunPodRender, TheSubmissionAnswer) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string want;  // the failure; "" when the job is accepted
  };
  // The id becomes a part of the status path, so it must be a non-empty text without a slash;
  // otherwise the whole answer is quoted in the refusal. A usable id counts for more than the HTTP
  // status: the 500 answer with "j-500" is polled like any other job. For a body that is not JSON
  // just the start of the message is fixed here.
  const Case cases[] = {
      {"no id", runpod_answer({{"error", "bad input"}}),
       R"(RunPod rejected the job: {"error":"bad input"})"},
      {"a numeric id", runpod_answer({{"id", 5}}), R"(RunPod rejected the job: {"id":5})"},
      {"an id that is a path", runpod_answer({{"id", "a/b"}}),
       R"(RunPod rejected the job: {"id":"a/b"})"},
      {"an empty id", runpod_answer({{"id", ""}}), R"(RunPod rejected the job: {"id":""})"},
      {"not JSON", FakeResponse::text(200, "<html>busy</html>"), "RunPod submit failed: "},
      {"status 500 with a text id", runpod_answer({{"id", "j-500"}}, 500), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of the earlier cases are still in the list, so the count is taken before this case
    // adds its own.
    const std::size_t before = seen().size();
    script(c.answer);
    if (!c.want.empty()) {
      const std::string got = failure();
      EXPECT_TRUE(got.starts_with(c.want)) << got;
      EXPECT_EQ(reports_, kRunPodQueued);
      EXPECT_EQ(seen().size(), before + 1);  // no status request for a job without an id
      continue;
    }
    // Inline data keeps this case away from the image server; the accepted job needs one more
    // answer to finish.
    script(runpod_answer(completed({{"images", {{{"data", png64()}}}}})));
    EXPECT_EQ(run().size(), 1U);
    EXPECT_EQ(seen().back().request.target, "/v2/ep-1/status/j-500");
  }
}

// The key goes in a header; a redirect to another origin is the answer, not a new request.
TEST_F(RunPodRender, ARedirectToAnotherHostIsNotFollowed) {
  // It uses the same certificate as the fake API, so a client that did follow the redirect would
  // get through and leave a request here.
  test::FakeHttpServer elsewhere{cloud_test::certificate()};
  script(FakeResponse::redirect(302, elsewhere.url("/v2/ep-1/run")));
  // The redirect answer is treated like a submission answer that is not JSON and ends with the
  // same message.
  EXPECT_TRUE(failure().starts_with("RunPod submit failed: "));
  EXPECT_TRUE(elsewhere.requests().empty());
}

// An answer that does not state a final status must neither end the job nor fail it; the render
// waits and asks again.
TEST_F(RunPodRender, AnythingButAFinalStatusWaits) {
  // The status words are matched with their case, so "completed" is not COMPLETED. A missing
  // status, a status that is a number and a body that is not JSON count as still running too.
  const FakeResponse waiting[] = {
      runpod_answer({{"status", "IN_PROGRESS"}}), runpod_answer({{"status", "completed"}}),
      runpod_answer({{"delayTime", 12}}),         runpod_answer({{"status", 1}}),
      FakeResponse::text(200, "upstream hiccup"),
  };
  for (const FakeResponse& w : waiting) {
    // The answer's body is what tells these cases apart, so it serves as the case name.
    SCOPED_TRACE(w.body.at(0).bytes);
    const std::size_t before = seen().size();
    script(runpod_answer({{"id", "job-1"}}));
    script(w);
    script(runpod_answer(completed({{"images", {{{"data", png64()}}}}})));
    EXPECT_EQ(run().size(), 1U);
    // The submission, the undecided answer and the completed one: one such answer costs exactly
    // one more request.
    EXPECT_EQ(seen().size() - before, 3U);
    EXPECT_EQ(reports_, kRunPodReports);
  }
}

TEST_F(RunPodRender, AFailedJobQuotesItsError) {
  struct Case {
    Json answer;
    const char* want;
  };
  // The error is quoted as JSON, so a text keeps its quotation marks and an object comes out with
  // sorted keys: "at" before "code", although it was written the other way round. A missing error
  // reads "unknown error", while one that is present but null is quoted as null.
  const Case cases[] = {
      {{{"status", "FAILED"}, {"error", "boom"}}, R"(RunPod job failed: "boom")"},
      {{{"status", "FAILED"}}, "RunPod job failed: unknown error"},
      {{{"status", "CANCELLED"}, {"error", nullptr}}, "RunPod job failed: null"},
      {{{"status", "TIMED_OUT"}, {"error", {{"code", 7}, {"at", "node 3"}}}},
       R"(RunPod job failed: {"at":"node 3","code":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    script(runpod_answer({{"id", "job-1"}}));
    script(runpod_answer(c.answer));
    EXPECT_EQ(failure(), c.want);
    // A failed job must stop before the downloading report.
    EXPECT_EQ(reports_, kRunPodGenerating);
  }
}

// A job that never finishes: the limit is tested before each wait, so the last status request
// goes out up to one interval after it.
TEST_F(RunPodRender, GivesUpAfterTenMinutes) {
  // Just the submission is scripted; after it the fixture answers IN_QUEUE for as long as it is
  // asked.
  script(runpod_answer({{"id", "slow"}}));
  EXPECT_EQ(failure(), kRunPodTimedOut);
  EXPECT_EQ(reports_, kRunPodGenerating);
  const auto s = seen();
  ASSERT_GE(s.size(), 3U);
  std::vector<std::chrono::nanoseconds> gaps;
  // Element 0 is the submission, so the gaps begin at 1, and the first is counted from the
  // generating report rather than from the submission.
  for (std::size_t i = 1; i < s.size(); ++i) {
    gaps.push_back(s[i].at - (i == 1 ? generating_at_ : s[i - 1].at));
    EXPECT_GE(gaps.back(), 3s) << i;
  }
  std::ranges::sort(gaps);
  // The median must be exactly one interval. A few doubled steps on a loaded machine leave it at
  // 3s, whereas a wrong interval would move it.
  EXPECT_EQ(gaps[gaps.size() / 2], 3s);
  // When the test's clock steps before the render reads it (a loaded machine), the limit or the
  // last test moves by one step.
  const auto last = s.back().at - generating_at_;
  // Undisturbed, the last request falls between 600s, the limit, and 603s, one interval later. One
  // step of 3s on either side gives 597s to 606s.
  EXPECT_GE(last, 597s);
  EXPECT_LE(last, 606s);
}

// A stop while the endpoint holds the job cancels it there once, with the key; a stop before a
// job id is known and a job that failed by itself send no cancel.
TEST_F(RunPodRender, AStopWhileTheJobWaitsCancelsItOnTheEndpoint) {
  // The cancel request needs no scripted answer; it gets the fixture's IN_QUEUE, and the render
  // still has to end with Cancelled.
  script(runpod_answer({{"id", "job-7"}}));
  CancelSource source;
  EXPECT_THROW(runpod_render(kRunPodKey, kEndpoint, workflow_,
                             [&](const RenderProgress& p) {
                               // Stopping inside the callback fixes the moment without a second
                               // thread: the job id is known by then, but the first wait has not
                               // ended.
                               if (p.phase == "generating") source.cancel();
                             },
                             source.token()),
               Cancelled);
  const auto s = seen();
  // The submission and the cancel, with no status request in between: the stop ends the wait
  // early.
  ASSERT_EQ(s.size(), 2U);
  EXPECT_EQ(s[0].request.target, "/v2/ep-1/run");
  EXPECT_EQ(s[1].request.method, "POST");
  EXPECT_EQ(s[1].request.target, "/v2/ep-1/cancel/job-7");
  EXPECT_EQ(s[1].request.header("Authorization"), std::string("Bearer ") + kRunPodKey);
}

TEST_F(RunPodRender, NoCancelWithoutAJobOrForAFailedOne) {
  {
    CancelSource source;
    // The token is already cancelled when the render begins, so there is no job id that a cancel
    // could name. The empty progress callback is accepted as well.
    source.cancel();
    EXPECT_THROW(runpod_render(kRunPodKey, kEndpoint, workflow_, {}, source.token()), Cancelled);
  }
  // This job ends on the endpoint by itself, so there is nothing left to cancel.
  script(runpod_answer({{"id", "job-8"}}));
  script(runpod_answer({{"status", "FAILED"}}));
  EXPECT_NE(failure(), "");
  // The list holds the requests of both halves of the test, so one loop checks them together.
  for (const auto& r : seen()) EXPECT_EQ(r.request.target.find("/cancel/"), std::string::npos) << r.request.target;
}

TEST_F(RunPodRender, TheImageList) {
  // The same image as png64() with a data URL prefix, to show that both forms are decoded.
  const std::string data_url = "data:image/png;base64," + png64();
  struct Case {
    const char* name;
    Json output;
    std::vector<std::string> names;  // "" when the render fails for want of images
  };
  // In the mixed list the number 5 is skipped, and so is the item whose url is a number: its
  // data_url is not tried. A data field that is not text does give way to the url. Either link
  // field may hold an https link, and url may hold a data URL. A filename that is missing or not
  // text becomes render.png; an empty one stays empty for inline data but becomes runpod_3.png for
  // the linked image.
  const Case cases[] = {
      {"the output is the list", Json::array({{{"data", png64()}}}), {"render.png"}},
      {"every kind of item",
       {{"images",
         {{{"filename", "a.png"}, {"data", data_url}},
          5,
          {{"url", 7}, {"data_url", image(2)}},
          {{"data", 3}, {"url", image(3)}, {"filename", ""}},
          {{"data_url", image(4)}},
          {{"data", png64()}, {"filename", ""}},
          {{"url", data_url}, {"filename", 9}}}}},
       {"a.png", "runpod_3.png", "render.png", "", "render.png"}},
      {"nine images give eight", {{"images", Json::array()}}, {}},
      {"images that is no list", {{"images", {{"a", 1}}}}, {}},
      {"no output", nullptr, {}},
      {"an empty list", {{"images", Json::array()}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json output = c.output;
    std::vector<std::string> names = c.names;
    // The table holds an empty list for this case; the nine items are added to the copy here, and
    // the ninth must be dropped without an error.
    if (std::string_view(c.name) == "nine images give eight") {
      for (int i = 0; i < 9; ++i) output["images"].push_back({{"data", png64()}});
      names.assign(kMaxRunPodOutputs, "render.png");
    }
    const std::size_t downloads_before = images_.requests().size();
    script(runpod_answer({{"id", "job-1"}}));
    // A null in the table stands for an answer without any output field, which completed() could
    // not produce.
    script(runpod_answer(output.is_null() ? Json{{"status", "COMPLETED"}} : completed(output)));
    if (names.empty()) {
      // The output is quoted as received; where the field is absent the message ends in "null".
      EXPECT_EQ(failure(), "RunPod finished but returned no images: " + output.dump());
      EXPECT_EQ(reports_, kRunPodReports);
      continue;
    }
    const auto out = run();
    std::vector<std::string> got;
    for (const auto& o : out) {
      got.push_back(o.filename);
      EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), runpod_png());
    }
    EXPECT_EQ(got, names);
    // Links chosen by RunPod: the two https ones are fetched, a data URL never.
    const auto downloads = images_.requests();
    std::vector<std::string> paths;
    // Skips the downloads of earlier cases, since the image server keeps its requests for the
    // whole test.
    for (std::size_t i = downloads_before; i < downloads.size(); ++i)
      paths.push_back(downloads[i].path);
    if (std::string_view(c.name) == "every kind of item") {
      EXPECT_EQ(paths, (std::vector<std::string>{"/img/3.png", "/img/4.png"}));
    }
  }
}

TEST_F(RunPodRender, ImagesThatFailTheRender) {
  // The port is that of the TLS image server, so just the scheme differs from a working link; the
  // render must refuse it for the scheme and not for a failed connection.
  const std::string http_link =
      "http://127.0.0.1:" + std::to_string(images_.port()) + "/img/0.png";
  struct Case {
    const char* name;
    Json item;
    std::string want;  // a prefix of the failure
    // When set, the test's own download policy is removed. The other cases need that policy,
    // because their images come from 127.0.0.1.
    bool product_policy = false;
  };
  // "iVBORw0KGgo" has 11 characters, so its last group of four is incomplete. "QR==" has the right
  // length, but Q and R are 16 and 17, together 010000 010001: eight bits make the byte 0x41 and
  // the remaining four are 0001 where zeros are required. The HTML page shows that status 200 is
  // not enough, because the content must be an image.
  const Case cases[] = {
      {"invalid Base64", {{"data", "iVBORw0KGgo"}}, "RunPod image decode failed: "},
      {"Base64 with trailing bits", {{"data", "QR=="}}, "RunPod image decode failed: "},
      {"decoded bytes that are no image",
       {{"data", hash::base64_encode(std::string("hello"))}},
       "RunPod image decode failed: the data is not an image"},
      {"a 404 page",
       {{"url", images_.url("/missing.png")}},
       "image download from 127.0.0.1 failed: HTTP 404"},
      {"an HTML page with 200",
       {{"url", images_.url("/page.html")}},
       "image download from 127.0.0.1 failed: not an image (HTTP 200)"},
      {"an http link",
       {{"url", http_link}},
       "image download from 127.0.0.1 failed: not an https link"},
      {"loopback under the product policy",
       {{"url", image(0)}},
       "image download from 127.0.0.1 failed: remote URL resolves to non-public address",
       true},
      {"over the cap",
       {{"url", images_.url("/huge.png")}},
       "image download from 127.0.0.1 failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so that a policy chosen for one does not carry over to the next.
    use_runpod(runpod_.url(""), c.product_policy);
    // A good image comes first, so each case also shows that one bad item fails the whole render.
    job({{"images", {{{"data", png64()}}, c.item}}});
    const std::string got = failure();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(reports_, kRunPodReports);
  }
}

TEST_F(RunPodRender, AFailureOnTheThirdImageKeepsNone) {
  // The third link leads to the image server's 404 answer; the links before and after it are good.
  job({{"images",
        {{{"url", image(0)}}, {{"url", image(1)}}, {{"url", images_.url("/gone.png")}},
         {{"url", image(3)}}}}});
  EXPECT_EQ(failure(), "image download from 127.0.0.1 failed: HTTP 404");
  // Images are fetched in list order and the first failure ends the render, so the fourth is never
  // requested.
  EXPECT_EQ(images_.requests().size(), 3U);
}

TEST_F(RunPodRender, TheHealthCheck) {
  const RenderBackend backend{RenderBackend::RunPod{kRunPodKey, kEndpoint}};
  struct Case {
    int status;
    bool reachable;
    const char* message;
  };
  // Status 200 alone means reachable. A 401 gets its own message because it points at the key; the
  // other codes are just quoted.
  const Case cases[] = {
      {200, true, "RunPod endpoint ep-1 is healthy"},
      {401, false, "RunPod: API key rejected (401)"},
      {404, false, "RunPod: endpoint answered HTTP 404"},
      {500, false, "RunPod: endpoint answered HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is the same in each case, so the result can depend on nothing but the status code.
    script(runpod_answer({{"jobs", {{"inQueue", 0}}}}, c.status));
    const ComfyStatus s = backend_status(backend);
    EXPECT_EQ(s.reachable, c.reachable);
    EXPECT_EQ(s.message, c.message);
    // The version and the checkpoints stay empty even for a healthy endpoint.
    EXPECT_FALSE(s.version);
    EXPECT_TRUE(s.checkpoints.empty());
    const auto r = seen().back().request;
    EXPECT_EQ(r.target, "/v2/ep-1/health");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kRunPodKey);
  }
  // Here no HTTP answer arrives at all. The rest of the message depends on the connection error,
  // so just its start is checked, along with the absence of the key.
  const auto closed_port = test::closed_loopback_port();
  use_runpod("https://127.0.0.1:" + std::to_string(closed_port.port()));
  const ComfyStatus refused = backend_status(backend);
  EXPECT_FALSE(refused.reachable);
  EXPECT_TRUE(refused.message.starts_with("RunPod: ")) << refused.message;
  EXPECT_EQ(refused.message.find(kRunPodKey), std::string::npos);
}

}  // namespace
}  // namespace zorv::comfy
