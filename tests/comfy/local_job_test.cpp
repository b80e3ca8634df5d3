// One job on a user-run ComfyUI server against the fake: submission answers, history polling on
// a fake clock, downloads and the names kept from them, and the job's preview stream.
#include "comfy/local_job.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/preview_stream.hpp"
#include "comfy/server.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/error.hpp"
#include "support/fake_comfy.hpp"
#include "support/wait_step_clock.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeComfyServer;
using test::FakeResponse;

// Same as the plain text answer but labelled as JSON; the tests use it for what the job should
// parse, and FakeResponse::text for images and pages.
FakeResponse job_answer(int status, std::string body) {
  FakeResponse r = FakeResponse::text(status, std::move(body));
  r.content_type = "application/json";
  return r;
}

// Made on the first call and kept for the whole run, so the reference stays good. Server threads
// call this too, which the language's one-time initialization of local statics allows.
const std::string& png() {
  static const std::string bytes = *testing::make_image(testing::FixtureFormat::Png, {});
  return bytes;
}

// The shape of a finished job: one key, the prompt id, holding a success status and the outputs by
// node id. The doubled braces matter, since they make nlohmann build objects and not arrays.
std::string history_with(const Json& outputs, const std::string& id = "p-1") {
  return Json{{id, {{"status", {{"status_str", "success"}}}, {"outputs", outputs}}}}.dump();
}

// One node's output, with each name listed as a file of type "output" in no subfolder.
Json images(std::initializer_list<const char*> names) {
  Json arr = Json::array();
  for (const char* n : names) arr.push_back({{"filename", n}, {"subfolder", ""}, {"type", "output"}});
  return {{"images", arr}};
}

// A fake clock moved 1.5 s for each wait the job begins, so its waits pass at once.
class ComfyJob : public ::testing::Test {
 protected:
  // The step is the poll interval itself, so each wait between polls moves the fake time by
  // exactly one interval.
  void SetUp() override {
    clock_.emplace(kPollInterval);
  }
  void TearDown() override {
    clock_.reset();
  }

  // Keeps only the message of each report and adds to reports_ without clearing it. A test that
  // calls this in a loop and looks at the reports must clear them itself.
  std::vector<RenderOutput> run(FakeComfyServer& srv) {
    return submit_and_collect(srv.base(), Json{{"9", {{"class_type", "SaveImage"}}}},
                              [this](const RenderProgress& p) { reports_.push_back(p.message); });
  }
  // Runs a job that is expected to fail and returns its error text. An error of another kind than
  // Stream fails the test but still gives its message for the comparison; a job that succeeds is a
  // failure as well. Exceptions other than AppError pass through to the test framework.
  std::string failure(FakeComfyServer& srv) {
    try {
      run(srv);
    } catch (const AppError& e) {
      const auto* stream = e.get<app_error::Stream>();
      EXPECT_TRUE(stream) << e.kind();
      return stream ? stream->text : e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::optional<test::WaitStepClock> clock_;
  std::vector<std::string> reports_;
};

TEST_F(ComfyJob, SubmissionAnswers) {
  const std::string long_error(1000, 'e');
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string message;
  };
  // The presence of "error" decides, not the status or the value: null beside a good prompt id
  // still rejects the job. A prompt id must be a string that is not empty. The long error is cut
  // in its JSON form at 300 characters, the opening quote and 299 letters, so the closing quote is
  // missing before the ellipsis.
  const Case cases[] = {
      {"400 with an error object", job_answer(400, R"({"error":{"type":"bad"},"node_errors":{}})"),
       R"(ComfyUI rejected the job: {"type":"bad"})"},
      {"error null", job_answer(200, R"({"error":null,"prompt_id":"p-1"})"),
       "ComfyUI rejected the job: null"},
      {"long error quoted short", job_answer(400, Json{{"error", long_error}}.dump()),
       "ComfyUI rejected the job: \"" + std::string(299, 'e') + "…"},
      {"numeric prompt id", job_answer(200, R"({"prompt_id":5})"),
       R"(Unexpected ComfyUI response: {"prompt_id":5})"},
      {"empty prompt id", job_answer(200, R"({"prompt_id":""})"),
       R"(Unexpected ComfyUI response: {"prompt_id":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the request count below starts from zero.
    FakeComfyServer srv;
    srv.push(std::string(server::kPromptPath), c.answer);
    EXPECT_EQ(failure(srv), c.message);
    // Nothing after a refused submission: no history request, no preview socket.
    EXPECT_EQ(srv.requests().size(), 1u);
    EXPECT_TRUE(srv.preview_connections().empty());
  }
  // Kept out of the table because only the start of this message is fixed. The body is not JSON,
  // so there is no error object to quote.
  FakeComfyServer srv;
  srv.push(std::string(server::kPromptPath), FakeResponse::text(500, "<html>oops</html>"));
  EXPECT_TRUE(failure(srv).starts_with("Submit failed: "));
}

TEST_F(ComfyJob, MainPathReportsAndRequests) {
  FakeComfyServer srv;
  srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
  // Answers for one path are used in the order pushed. The empty object means the job is not
  // finished yet, and the next answer cannot be parsed; neither may end the polling, so the third
  // one is reached.
  srv.push("/history/p-1", job_answer(200, "{}"));
  srv.push("/history/p-1", FakeResponse::text(200, "not json"));
  // The JSON object keeps its keys sorted as strings, so the order of the two assignments has no
  // effect on the order of the downloads.
  Json outputs;
  outputs["9"] = images({"b.png"});
  outputs["10"] = images({"a.png", "c.png"});
  srv.push("/history/p-1", job_answer(200, history_with(outputs)));
  for (int i = 0; i < 3; ++i) srv.push("/view", FakeResponse::text(200, png()));

  const auto out = run(srv);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].filename, "a.png");  // node "10" sorts before node "9"
  EXPECT_EQ(out[1].filename, "c.png");
  EXPECT_EQ(out[2].filename, "b.png");
  EXPECT_EQ(std::string(out[0].bytes.begin(), out[0].bytes.end()), png());
  // Three polls take at most 4.5 s of fake time, too little for the first "Still rendering" report
  // at 15 s.
  EXPECT_EQ(reports_, (std::vector<std::string>{"Submitting render...",
                                                "Rendering... this can take a minute",
                                                "Downloading images..."}));
  const auto reqs = srv.requests();
  // One submission, three history polls and three downloads, which makes index 4 the first
  // download.
  ASSERT_EQ(reqs.size(), 7u);
  const Json body = Json::parse(reqs[0].body);
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(body["client_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["prompt"], (Json{{"9", {{"class_type", "SaveImage"}}}}));
  EXPECT_EQ(reqs[4].target, "/view?filename=a.png&subfolder=&type=output");
}

TEST_F(ComfyJob, HistoryErrors) {
  // Held in its dumped form because the job cuts that text: the expected 400 characters are the
  // bracket, the quote and 398 letters.
  const std::string long_msg = Json::array({std::string(1000, 'm')}).dump();
  Json with_images = Json::parse(history_with({{"9", images({"a.png"})}}));
  // Turns a successful history into a failed one but leaves its image in place, to show that the
  // status is looked at before the outputs. The message is a bare string, so it is quoted in the
  // error.
  with_images["p-1"]["status"] = {{"status_str", "error"}, {"messages", "node failed"}};
  struct Case {
    const char* name;
    std::string history;
    std::string message;
  };
  const Case cases[] = {
      {"error without messages", R"({"p-1":{"status":{"status_str":"error"}}})",
       "ComfyUI error: unknown error"},
      {"long messages", Json{{"p-1", {{"status", {{"status_str", "error"}, {"messages", Json::parse(long_msg)}}}}}}.dump(),
       "ComfyUI error: " + long_msg.substr(0, 400) + "…"},
      {"error beside images", with_images.dump(), R"(ComfyUI error: "node failed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeComfyServer srv;
    srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
    srv.push("/history/p-1", job_answer(200, c.history));
    EXPECT_EQ(failure(srv), c.message);
    // A failed job must not start to download, even when its outputs list an image.
    for (const auto& r : srv.requests()) EXPECT_NE(r.path, "/view");
  }
}

TEST_F(ComfyJob, NoImagesUntilTheDeadline) {
  FakeComfyServer srv;
  srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
  srv.set_fallback([](const test::RecordedRequest& r) {
    // Failed history requests and outputs without images keep the polling going.
    if (r.path == "/history/p-1" && r.target.size() % 2 == 0)
      return job_answer(200, history_with({{"9", {{"text", "x"}}}}));
    return FakeResponse::text(500, "");
  });
  // Ten minutes at 1.5 s a wait are about 400 polls; only the fake clock makes this quick.
  EXPECT_EQ(failure(srv), "Render timed out after 10 minutes.");
  // Guards the iterator five places past the beginning on the next line.
  ASSERT_GE(reports_.size(), 5u);
  // One such report for every 15 s of fake time, which is ten waits of 1.5 s. Only the first five
  // reports are compared, as later ones only repeat the pattern.
  EXPECT_EQ(std::vector<std::string>(reports_.begin(), reports_.begin() + 5),
            (std::vector<std::string>{"Submitting render...", "Rendering... this can take a minute",
                                      "Still rendering... (15s)", "Still rendering... (30s)",
                                      "Still rendering... (45s)"}));
}

TEST_F(ComfyJob, DownloadNamesAndFailures) {
  // The explicit length keeps the NUL and what follows it: seven characters, not one.
  const std::string nul_name("a\0b.png", 7);
  // 296 letters and the 4 of the extension make a name of 300 characters.
  const std::string long_name = std::string(296, 'n') + ".png";
  // Only the last name can be kept. The others are empty, hold a path, are a bare slash, contain a
  // NUL or are too long. Most entries leave out the subfolder and the type, which the request must
  // then fill in.
  Json entries = Json::array({{{"filename", ""}},
                              {{"filename", "../x"}, {"subfolder", "s d"}},
                              {{"filename", "/"}},
                              {{"filename", nul_name}},
                              {{"filename", long_name}},
                              {{"filename", "kept.png"}}});
  FakeComfyServer srv;
  srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
  srv.push("/history/p-1", job_answer(200, history_with({{"9", {{"images", entries}}}})));
  for (int i = 0; i < 6; ++i) srv.push("/view", FakeResponse::text(200, png()));
  const auto out = run(srv);
  std::vector<std::string> names;
  for (const auto& o : out) names.push_back(o.filename);
  // The number in a replacement name is the place in the list, counted from 0, so the second entry
  // becomes render_1.png.
  EXPECT_EQ(names, (std::vector<std::string>{"render_0.png", "render_1.png", "render_2.png",
                                             "render_3.png", "render_4.png", "kept.png"}));
  const auto reqs = srv.requests();
  // The submission and the history come first, so the download of entry n is request n + 2.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[2].target, "/view?filename=&subfolder=&type=output");
  // The server is asked for the name it gave, not for the replacement. The query is form-encoded:
  // a slash becomes %2F and a space becomes a plus sign.
  EXPECT_EQ(reqs[3].target, "/view?filename=..%2Fx&subfolder=s+d&type=output");
  EXPECT_EQ(reqs[5].target, "/view?filename=a%00b.png&subfolder=&type=output");
  EXPECT_EQ(reqs[6].target, "/view?filename=" + long_name + "&subfolder=&type=output");
}

TEST_F(ComfyJob, AFailedDownloadFailsTheJob) {
  struct Case {
    const char* name;
    FakeResponse second;
    std::string message;
  };
  const Case cases[] = {
      {"404 page", FakeResponse::text(404, "<html>not found</html>"),
       R"(image download failed: HTTP 404 for "b.png")"},
      {"not an image", FakeResponse::text(200, "<html>ok</html>"),
       R"(image download failed: not an image: "b.png")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // run() only appends, and the check of the last report below must not see the case before.
    reports_.clear();
    FakeComfyServer srv;
    srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
    srv.push("/history/p-1", job_answer(200, history_with({{"9", images({"a.png", "b.png", "c.png"})}})));
    srv.push("/view", FakeResponse::text(200, png()));
    srv.push("/view", c.second);
    // Queued although it should stay unused: a job that wrongly went on would get a good image
    // here and show up in the request count.
    srv.push("/view", FakeResponse::text(200, png()));
    EXPECT_EQ(failure(srv), c.message);
    // Submission, history and two downloads.
    EXPECT_EQ(srv.requests().size(), 4u);  // the third image is never asked for
    EXPECT_EQ(reports_.back(), "Downloading images...");
  }
}

TEST_F(ComfyJob, EventsBetweenPollsGiveOneReportAndTheSocketEndsWithTheJob) {
  FakeComfyServer srv;
  std::atomic<bool> polling{false};
  std::atomic<bool> sent{false};
  std::atomic<bool> socket_gone{false};
  // Bounded, so that a side that never sets its flag fails the test instead of hanging it. The
  // time is the real one, since the fixture's clock moves only with the job's waits.
  const auto wait_until = [](const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  const std::string frame = std::string("\0\0\0\1\0\0\0\2", 8) + png();
  // The events go out while the first history request is held, so that one take gets them all.
  srv.set_preview_handler([&](test::FakeWsConnection& c) {
    // Holds the events back until the job has begun to poll.
    wait_until(polling);
    for (int i = 0; i < 3; ++i) c.send_binary(frame);
    c.send_text(R"({"type":"progress","data":{"value":1,"max":4}})");
    c.send_text(R"({"type":"progress","data":{"value":2,"max":4}})");
    sent = true;
    while (c.read()) {
    }
    // Reached only once the read loop ends, so the flag shows that the client's side of the socket
    // has gone.
    socket_gone = true;
  });
  srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
  std::atomic<int> polls{0};
  srv.set_fallback([&](const test::RecordedRequest& r) {
    // Comes before the counter, so that downloads are not taken for polls.
    if (r.path == "/view") return FakeResponse::text(200, png());
    // The old value is compared, so the first poll gets past this line and is held below, while
    // each later one finds a finished job.
    if (polls++ > 0) return job_answer(200, history_with({{"9", images({"a.png"})}}));
    polling = true;
    wait_until(sent);
    // The flag says only that the server has sent the events; this pause gives the client's stream
    // time to read them before the poll is answered.
    std::this_thread::sleep_for(200ms);
    return job_answer(200, "{}");
  });
  std::vector<RenderProgress> seen;
  // Called directly and not through run(), which would drop the preview and the progress.
  const auto out = submit_and_collect(srv.base(), Json::object(),
                                      [&](const RenderProgress& p) { seen.push_back(p); });
  ASSERT_EQ(out.size(), 1u);
  int with_preview = 0;
  for (const auto& p : seen) {
    // Reports without a preview are the ordinary status messages and do not count here.
    if (!p.preview) continue;
    ++with_preview;
    EXPECT_EQ(p.message, "Rendering... this can take a minute");
    EXPECT_TRUE(p.preview->starts_with("data:image/png;base64,"));
    // Of the two progress messages the later one stands: 2 of 4 is 0.5.
    EXPECT_EQ(p.progress, 0.5f);
  }
  // Three frames were sent, but they must end in a single report.
  EXPECT_EQ(with_preview, 1);
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (!socket_gone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(socket_gone) << "the preview socket outlived its job by a second";
}

// A job stopped while the server holds it: the wait and the preview socket end, and the server
// is told to drop the job according to where its queue has it. A server shared with others
// keeps their running job: only this job is interrupted, and only while it is the one running.
TEST_F(ComfyJob, CancelEndsTheWaitAndTheSocketAndDropsTheJobOnTheServer) {
  // Each case gives the queue listing and the exact requests that must follow it. A running job is
  // interrupted by its id and a waiting one is deleted from the queue; a job in neither list needs
  // nothing. When the listing fails, the job's place is unknown, so both requests go out.
  const struct {
    const char* name;
    std::optional<std::string> queue;  // the GET /queue answer; none: 500
    std::vector<std::string> after;    // the requests after the listing
  } cases[] = {
      {"running", R"({"queue_running":[[3,"p-1",{},{},[]]],"queue_pending":[[4,"p-9",{},{},[]]]})",
       {"POST /interrupt {\"prompt_id\":\"p-1\"}"}},
      {"waiting", R"({"queue_running":[[3,"p-9",{},{},[]]],"queue_pending":[[4,"p-1",{},{},[]]]})",
       {"POST /queue {\"delete\":[\"p-1\"]}"}},
      {"neither (finished meanwhile)", R"({"queue_running":[],"queue_pending":[]})", {}},
      {"queue unreadable", std::nullopt,
       {"POST /interrupt {\"prompt_id\":\"p-1\"}", "POST /queue {\"delete\":[\"p-1\"]}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource source;  // outlives the server, whose threads may still use it
    // The counter and flags stand before the server for the same reason as the source: its
    // handlers refer to them.
    std::atomic<int> polls{0};
    std::atomic<bool> socket_open{false};
    std::atomic<bool> socket_gone{false};
    FakeComfyServer srv;
    srv.set_preview_handler([&](test::FakeWsConnection& conn) {
      socket_open = true;
      while (conn.read()) {
      }
      socket_gone = true;
    });
    srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
    srv.set_fallback([&](const test::RecordedRequest& req) {
      // The method is checked as well, because the delete is a POST to the same path and must get
      // the plain answer below.
      if (req.path == server::kQueuePath && req.method == "GET")
        return c.queue ? job_answer(200, *c.queue) : job_answer(500, "{}");
      // The first poll is answered, so the job is known to be waiting when the second comes. Only
      // history requests raise the counter, and the exact comparison cancels just once.
      if (req.path.starts_with(server::kHistoryPath) && ++polls == 2) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        // Without this wait the cancel could come before the socket is up, and the flag for its
        // end might never be set.
        while (!socket_open && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        source.cancel();
      }
      return job_answer(200, "{}");
    });
    // The cancel must surface as Cancelled and not as one of the job's own stream errors.
    EXPECT_THROW(submit_and_collect(srv.base(), Json::object(), {}, source.token()), Cancelled);
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!socket_gone && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(socket_gone);

    std::vector<std::string> after;
    bool listed = false;
    // Goes through the record in order: the submission and the polls are skipped, the first other
    // request must be the queue listing, and the rest are gathered with their bodies for the
    // comparison. Any poll found after the listing is an error.
    for (const auto& req : srv.requests()) {
      if (req.path.starts_with(server::kHistoryPath) || req.path == server::kPromptPath) {
        EXPECT_FALSE(listed) << "a poll after the cancel";
        continue;
      }
      if (!listed) {
        EXPECT_EQ(req.method + " " + req.path, "GET /queue");
        listed = true;
        continue;
      }
      after.push_back(req.method + " " + req.path + " " + req.body);
    }
    // Needed for the case that expects no further requests, which would otherwise pass even if the
    // queue had never been asked.
    EXPECT_TRUE(listed);
    EXPECT_EQ(after, c.after);
  }
}

// A server that takes the cancel but never answers it holds the stop for kJobCancelLimit at
// most, and the job's own error is the cancel.
TEST_F(ComfyJob, AServerThatStallsTheCancelHoldsTheStopOnlyBriefly) {
  // Declared before the server: a request it still answers after the test may not reach a
  // source that has gone.
  CancelSource source;
  // The steady clock's tick count at the cancel. Zero means not cancelled yet, so it also serves
  // as the flag that lets only the first poll cancel.
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  FakeComfyServer srv;
  srv.push(std::string(server::kPromptPath), job_answer(200, R"({"prompt_id":"p-1"})"));
  srv.set_fallback([&](const test::RecordedRequest& req) {
    // Both paths stall, so the job meets the delay whichever of them it calls first.
    if (req.path == server::kQueuePath || req.path == server::kInterruptPath) {
      FakeResponse stalled = job_answer(200, "{}");
      stalled.stall_before_headers = 20s;
      return stalled;
    }
    if (req.path.starts_with(server::kHistoryPath) && cancelled_at == 0) {
      // Stored before the cancel, so the value is there when the job's exception reaches the test
      // and the measured time covers the whole stop.
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      source.cancel();
    }
    return job_answer(200, "{}");
  });
  EXPECT_THROW(submit_and_collect(srv.base(), Json::object(), {}, source.token()), Cancelled);
  const std::chrono::steady_clock::duration held(std::chrono::steady_clock::now().time_since_epoch().count() -
                                                 cancelled_at.load());
  // The extra second allows for a busy machine.
  EXPECT_LT(held, kJobCancelLimit + 1s);
}

// The stream's own clock, moved by hand between frames.
TEST(ComfyPreviewStream, PreviewsThrottledByTheLastDelivered) {
  auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  // The clock is global, so the old one is kept for Finish to put back.
  auto previous = set_clock(fake);
  const std::string good = std::string("\0\0\0\1\0\0\0\2", 8) + png();
  struct Step {
    std::chrono::milliseconds advance;
    std::string frame;
    bool preview;
  };
  // The advances put the frames at 0, 100, 100, 100 and 300 ms of fake time. The second is too
  // close to the first, the next two are no usable previews at all, and the last is far enough
  // from the first to be delivered.
  const std::vector<Step> steps = {
      {0ms, good, true},
      {100ms, good, false},
      {0ms, std::string("\0\0\0\1\0\0\0\2", 8), false},         // short: not decoded
      {0ms, std::string("\0\0\0\2\0\0\0\2", 8) + png(), false},  // another event type
      {200ms, good, true},  // 300 ms after the first delivered preview
  };
  // The number of frames the handler may have sent; frame i waits until this is above i.
  std::atomic<std::size_t> go{0};
  std::atomic<bool> done{false};  // a failed step ends the handler too, so the server can stop
  FakeComfyServer srv;
  srv.set_preview_handler([&](test::FakeWsConnection& c) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      while (go.load() <= i && !done) std::this_thread::sleep_for(1ms);
      // Leaves before sending, so a test that has given up does not get the remaining frames.
      if (done) return;
      c.send_binary(steps[i].frame);
      // A progress message behind each frame tells the test that the frame was read.
      c.send_text(R"({"type":"progress","data":{"value":)" + std::to_string(i + 1) +
                  R"(,"max":100}})");
    }
    while (c.read()) {
    }
  });
  PreviewStream stream = spawn_preview_stream(srv.base(), "c-1");
  // Cleans up on every way out, including a failed assertion. It is declared after the server and
  // the stream, so it runs before either is destroyed.
  struct Finish {
    std::atomic<bool>& done;
    PreviewStream& stream;
    std::shared_ptr<Clock> previous;
    ~Finish() {
      // First, because the handler may be waiting for a step that will never come.
      done = true;
      stream.stop();
      set_clock(previous);
    }
  } finish{done, stream, previous};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The clock must move before the frame is let go, or the stream could read the frame at the
    // old time.
    fake->advance(steps[i].advance);
    go = i + 1;
    // Gathers over several takes, since the preview and the progress behind it may come in
    // different ones.
    PreviewUpdate got;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      PreviewUpdate u = stream.take();
      if (u.preview) got.preview = u.preview;
      if (u.fraction) got.fraction = u.fraction;
      // The fraction is the step's number in hundredths, so step index 2 waits for 0.03. It rises
      // with each step, so a message from an earlier step cannot end the wait. The small margin
      // covers float rounding.
      if (got.fraction && *got.fraction >= float(i + 1) / 100 - 1e-6f) break;
      std::this_thread::sleep_for(1ms);
    }
    // Without the progress message the frame may simply not have been read, and a missing preview
    // would prove nothing.
    ASSERT_TRUE(got.fraction);
    EXPECT_EQ(got.preview.has_value(), steps[i].preview);
  }
}

TEST(ComfyPreviewStream, NoSocketGivesAClosedStream) {
  const auto closed_port = test::closed_loopback_port();
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  FakeComfyServer srv;
  srv.set_preview_handler([](test::FakeWsConnection& c) { c.close(1000, "bye"); });
  // Three ways to have no stream: an address with an upper-case scheme, a port that refuses, and a
  // server that accepts and closes at once.
  for (const std::string& base : {std::string("HTTPS://127.0.0.1:1"), closed, srv.base()}) {
    SCOPED_TRACE(base);
    PreviewStream stream = spawn_preview_stream(base, "c-1");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!stream.closed() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(stream.closed());
    // A stream that ended without an event must report nothing, rather than an empty update.
    EXPECT_FALSE(stream.take().any);
  }
  // The server records the connection once its close returns, which may be after our end.
  EXPECT_TRUE(srv.wait_for_preview_connections(1, 5s));
  // Only the last of the three addresses leads to this server.
  EXPECT_EQ(srv.preview_connections().size(), 1u);
}

}  // namespace
}  // namespace zorv::comfy
