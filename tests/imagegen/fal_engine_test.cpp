// The fal queue engine against a scripted queue over TLS: the job body, the status words, the
// error texts, links the queue must not send the key to, downloads that are no image, the
// queue deadline on a stepping clock, and cancellation at each wait.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_engine_fixture.hpp"
#include "comfy/download.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "support/wait_step_clock.hpp"

namespace zorv::imagegen::test {
namespace fal_tests {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

// The part after the colon is what failure() searches for in each error text, so the two must be
// changed together.
constexpr const char* kFalKey = "fal-id-1234:0123456789abcdef";

// The helpers split the work: queued(), result() and image() build the scripted replies, run()
// drives one render, and failure() turns its error into text. Replies must be pushed before run()
// or failure() is called, since both block until the render ends.
class FalRender : public CloudEngineTest {
 protected:
  std::vector<comfy::RenderOutput> run(std::vector<std::filesystem::path> refs = {},
                                       const CancelToken& cancel = CancelToken::never()) {
    comfy::RenderOpts opts;
    // Two images are asked for so that num_images in the job body differs from the usual one. The
    // number of outputs still follows the reply, not this value.
    opts.batch = 2;
    // recorder() empties reports_, so each run starts a new list even within one test.
    return fal_render(kFalKey, "fal-ai/flux", "a red chair", opts, refs, recorder(), cancel);
  }
  std::string failure() {
    try {
      run();
    } catch (const AppError& e) {
      // Each failure test also checks here that the secret half of the key does not reach the
      // error text.
      EXPECT_EQ(error_text(e).find("0123456789abcdef"), std::string::npos);
      return error_text(e);
    }
    // Reached only if the render succeeded. The failure is recorded and the empty text returned
    // then also misses the caller's expected one.
    ADD_FAILURE() << "no error";
    return {};
  }
  Json queued() const {
    // Both links are on api_, the same origin as the queue base; otherwise the engine would refuse
    // them.
    return {{"status_url", api_.url("/fal-ai/flux/requests/r1/status")},
            {"response_url", api_.url("/fal-ai/flux/requests/r1")}};
  }
  Json result(const Json& images) const { return {{"images", images}}; }
  Json image(const std::string& path, const char* type = "image/png") const {
    // The file is on files_, whose port makes it another origin. That is allowed for an output,
    // while a queue link there is refused.
    return {{"url", files_.url(path)}, {"content_type", type}};
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : api_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

TEST(FalPure, ErrorDetail) {
  // A string detail wins. A detail array gives its first msg, even an empty one, and ends the
  // search, so message is ignored even when the array is empty. Only a missing detail or one of
  // another type falls back to message, and then to "request failed".
  const struct {
    const char* name;
    Json reply;
    std::string want;
  } cases[] = {
      {"string detail", {{"detail", "bad prompt"}, {"message", "m"}}, "bad prompt"},
      {"first msg of a detail array", {{"detail", {{{"msg", "too long"}}, {{"msg", "x"}}}}}, "too long"},
      {"empty msg is kept", {{"detail", {{{"msg", ""}}}}}, ""},
      {"empty detail array ignores message", {{"detail", Json::array()}, {"message", "m"}}, "request failed"},
      {"detail array without msg", {{"detail", {{{"loc", 1}}}}}, "request failed"},
      {"only message", {{"message", "quota"}}, "quota"},
      {"detail of another type", {{"detail", 3}, {"message", "quota"}}, "quota"},
      {"nothing", Json::object(), "request failed"},
      {"not an object", Json::array(), "request failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(fal_error_detail(c.reply), c.want) << c.name;
}

TEST(FalPure, OutputUrlsAndPayload) {
  // The entry without a url is dropped and the order is kept. The type is compared case by case:
  // "IMAGE/JPEG" is not recognised and, like a missing type, gives png. The video comes last, as
  // mp4.
  const Json result = {{"images",
                        {{{"url", "a"}, {"content_type", "image/jpeg"}},
                         {{"content_type", "image/png"}},
                         {{"url", "b"}, {"content_type", "image/webp"}},
                         {{"url", "c"}, {"content_type", "IMAGE/JPEG"}},
                         {{"url", "d"}}}},
                       {"video", {{"url", "v"}}}};
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "jpg"}, {"b", "webp"}, {"c", "png"}, {"d", "png"}, {"v", "mp4"}};
  EXPECT_EQ(fal_output_urls(result), want);
  // An images value that is not an array counts as no output and does not throw.
  EXPECT_TRUE(fal_output_urls(Json{{"images", "x"}}).empty());

  // The batch is held to the range 1 to 4, so 0 becomes 1 and 7 becomes 4. The aspect is reduced
  // to a few named sizes: "4:3" gives the 16:9 landscape one, and no aspect gives the square.
  const struct {
    std::uint32_t batch;
    std::optional<std::string> aspect;
    int num_images;
    const char* size;
  } cases[] = {{0, "4:3", 1, "landscape_16_9"},
               {7, "9:16", 4, "portrait_16_9"},
               {2, std::nullopt, 2, "square_hd"}};
  for (const auto& c : cases) {
    comfy::RenderOpts opts;
    opts.batch = c.batch;
    opts.aspect = c.aspect;
    const Json body = fal_request_payload("p", opts, {});
    // The whole object is compared, so with no references the body must not hold an image_urls key
    // at all.
    EXPECT_EQ(body, (Json{{"prompt", "p"}, {"num_images", c.num_images}, {"image_size", c.size}}));
  }
}

TEST_F(FalRender, PollsUntilCompletedAndDownloadsEachOutput) {
  // The five polls' waits pass on a clock that moves while they wait (7.5 s of real time before).
  zorv::test::WaitStepClock clock(1500ms);
  // Replies are used in the order pushed: the submit, five polls and the result. Lower-case
  // "completed" does not finish the job, and neither the 500 nor the text-bodied 503 ends the
  // polling.
  api_.push(json_reply(queued()));
  api_.push(json_reply({{"status", "IN_QUEUE"}}));
  api_.push(json_reply({{"status", "completed"}}));
  api_.push(json_reply({{"error", "busy"}}, 500));
  api_.push(FakeResponse::text(503, "upstream down"));
  api_.push(json_reply({{"status", "COMPLETED"}}));
  // The middle entry has no url and is skipped without using up a number, so the WebP becomes
  // fal_1 and the video link fal_2.
  Json images = {image("/a.jpg", "image/jpeg"), {{"content_type", "image/png"}}, image("/b.webp", "image/webp")};
  api_.push(json_reply({{"images", images}, {"video", {{"url", files_.url("/c.png")}}}}));
  // The files are queued in download order: the two usable images, then the video link.
  files_.push(FakeResponse::text(200, jpeg_bytes()));
  files_.push(FakeResponse::text(200, webp_bytes()));
  files_.push(FakeResponse::text(200, png_bytes()));

  const auto ref = reference("chair.png");
  const auto out = run({ref});
  ASSERT_EQ(out.size(), 3U);
  // Named by what the bytes are: the "video" link held a PNG.
  EXPECT_EQ(out[0].filename, "fal_0.jpg");
  EXPECT_EQ(out[1].filename, "fal_1.webp");
  EXPECT_EQ(out[2].filename, "fal_2.png");
  EXPECT_EQ(std::string(out[0].bytes.begin(), out[0].bytes.end()), jpeg_bytes());

  const auto seen = api_.requests();
  ASSERT_EQ(seen.size(), 7U);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /fal-ai/flux");
  // The key goes with the submit, the polls and the result request alike; the check on files_
  // below shows that it stays with the queue host.
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), std::string("Key ") + kFalKey);
  const Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["prompt"], "a red chair");
  EXPECT_EQ(body["num_images"], 2);
  ASSERT_EQ(body["image_urls"].size(), 1U);
  // The reference travels inside the job body as a data URL, so nothing is uploaded beforehand.
  EXPECT_TRUE(body["image_urls"][0].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ(seen[6].path, "/fal-ai/flux/requests/r1");
  for (const auto& r : files_.requests()) EXPECT_FALSE(r.has_header("Authorization"));

  std::vector<std::string> want = {"queued: Submitting to fal..."};
  // Each poll writes one record, including the two that got a server error. The three downloads
  // share a single record.
  for (int i = 0; i < 5; ++i) want.push_back("generating: Rendering on fal...");
  want.push_back("downloading: Downloading result...");
  EXPECT_EQ(reports_, want);
}

TEST_F(FalRender, ASubmitReplyWithImagesIsTheResult) {
  // No links are given and no poll is scripted: the engine must take the images from the submit
  // reply and go straight to the download.
  api_.push(json_reply(result(Json::array({image("/a.png")}))));
  files_.push(FakeResponse::text(200, png_bytes()));
  const auto out = run();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(out[0].filename, "fal_0.png");
  // Without a queue there is neither a "generating" nor a "downloading" record.
  EXPECT_EQ(reports_, std::vector<std::string>{"queued: Submitting to fal..."});
}

TEST_F(FalRender, FailureTexts) {
  // The detail has the secret half of kFalKey behind a different first half. A mask that replaced
  // only the whole key would miss it, and failure() would then find it.
  const Json failed_status = {{"status", "FAILED"}, {"detail", "Authorization: Key abcd:0123456789abcdef"}};
  // The api list is both the script and the expected number of requests, so a row also says where
  // the engine must stop. A 401 on a poll ends the job at once, unlike the 500 in the polling
  // test.
  const struct {
    const char* name;
    std::vector<FakeResponse> api;
    std::string want;
  } cases[] = {
      {"422 with a detail array", {json_reply({{"detail", {{{"msg", "prompt too long"}}}}}, 422)},
       "fal (422): prompt too long"},
      {"422 with an empty detail array", {json_reply({{"detail", Json::array()}}, 422)},
       "fal (422): request failed"},
      {"403 with only a message", {json_reply({{"message", "Exhausted balance"}}, 403)},
       "fal (403): Exhausted balance"},
      {"502 with a text body is a decoding error",
       {FakeResponse::text(502, "Bad Gateway")}, "error decoding response body"},
      {"a failed job, its detail masked", {json_reply(queued()), json_reply(failed_status)},
       "fal render failed: Authorization: Key [REDACTED]"},
      {"a cancelled job", {json_reply(queued()), json_reply({{"status", "CANCELED"}})},
       "fal render failed: request failed"},
      {"a revoked key on the status request",
       {json_reply(queued()), json_reply({{"detail", "Invalid key"}}, 401)}, "fal (401): Invalid key"},
      {"a job gone at the result",
       {json_reply(queued()), json_reply({{"status", "COMPLETED"}}), json_reply({{"detail", "gone"}}, 404)},
       "fal (404): gone"},
      {"a revoked key with a text body",
       {json_reply(queued()), FakeResponse::text(401, "Unauthorized")}, "fal (401): request failed"},
      {"no output", {json_reply({{"images", Json::array()}})}, "fal returned no output"},
      {"a status link to another origin",
       {json_reply({{"status_url", files_.url("/s")}, {"response_url", api_.url("/r")}})},
       "fal queue named a link outside its own https origin"},
      {"a result link over plain http",
       {json_reply({{"status_url", api_.url("/s")},
                    {"response_url", "http://127.0.0.1:" + std::to_string(api_.port()) + "/r"}})},
       "fal queue named a link outside its own https origin"},
  };
  // The polls of the queued cases wait on a clock that moves while they wait.
  zorv::test::WaitStepClock clock(1500ms);
  for (const auto& c : cases) {
    // The server keeps its requests across the cases, so each case counts from here.
    const std::size_t before = api_.requests().size();
    for (auto r : c.api) api_.push(std::move(r));
    const std::string got = failure();
    // Only the start is compared, which leaves room for further detail after the expected text.
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // For the two refused links this means one request: both links are checked on the submit
    // reply, before any poll carries the key to them.
    EXPECT_EQ(api_.requests().size() - before, c.api.size()) << c.name;
    EXPECT_TRUE(files_.requests().empty()) << c.name;
  }
}

TEST_F(FalRender, ADownloadThatIsNoImageFails) {
  // Status and content must both be right: a real PNG with status 404 fails, and so does a page
  // with status 200. An SVG is refused too, although it is a picture.
  const struct {
    const char* name;
    FakeResponse file;
  } cases[] = {
      {"an error page with status 200", FakeResponse::text(200, "<html><body>Error</body></html>")},
      {"a PNG sent with status 404", FakeResponse::text(404, png_bytes())},
      {"an SVG", FakeResponse::text(200, "<svg xmlns='http://www.w3.org/2000/svg'/>")},
  };
  for (const auto& c : cases) {
    api_.push(json_reply(result(Json::array({image("/a.png")}))));
    files_.push(c.file);
    const std::string got = failure();
    EXPECT_TRUE(got.starts_with("fal download failed: image download from")) << c.name << ": " << got;
  }
}

TEST_F(FalRender, LargeOutputsAndVideo) {
  std::string big = png_bytes();
  // The PNG is padded with zeros to 20 MiB, 20,971,520 bytes. Its signature stays at the front, so
  // it is still recognised as an image.
  big.resize(20u << 20, '\0');
  api_.push(json_reply({{"images", {image("/big.png")}}, {"video", {{"url", files_.url("/v.mp4")}}}}));
  files_.push(FakeResponse::text(200, big));
  // The length is given because the text holds zero bytes that would end it early: 4 + 8 + 4 + 8 =
  // 24. The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would join
  // the escape.
  std::string mp4("\0\0\0\x18" "ftypisom\0\0\0\0isommp42", 24);
  mp4.resize(4096, '\0');
  files_.push(FakeResponse::text(200, mp4));
  const auto out = run();
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].bytes.size(), big.size());
  EXPECT_EQ(out[1].filename, "fal_1.mp4");
}

TEST_F(FalRender, ADownloadRunsUnderTheEnginesTimeLimitNotTheRemoteBackEnds) {
  // The remote back ends' limit cut short; an output that takes longer than it to arrive.
  comfy::Endpoints e = comfy::endpoints();
  // Only the limit changes in this copy; the address policy and the certificate file must stay, or
  // the downloads would fail for another reason.
  e.request_timeout = 1s;
  comfy::set_endpoints_for_testing(e);
  // The first 16 bytes come at once and the rest after 2.5 s, well past the 1 s limit set above.
  const auto slow = [] {
    FakeResponse r = FakeResponse::text(200, "");
    const std::string& png = png_bytes();
    r.body = {{png.substr(0, 16), 0ms}, {png.substr(16), 2500ms}};
    return r;
  };
  files_.push(slow());
  // This is the control: the same slow file does run into the short limit when fetched the remote
  // back ends' way. Without it, the render's success below would prove little.
  EXPECT_THROW(comfy::download_output(files_.url("/a.png"), "a.png", false, CancelToken::never(),
                                      *e.download_policy),
               AppError)
      << "a remote back end's download keeps that limit";

  api_.push(json_reply(result(Json::array({image("/a.png")}))));
  files_.push(slow());
  const auto out = run();
  ASSERT_EQ(out.size(), 1U);
  EXPECT_EQ(std::string(out[0].bytes.begin(), out[0].bytes.end()), png_bytes());
}

TEST_F(FalRender, TheQueueDeadlineOnAStepClock) {
  api_.push(json_reply(queued()));
  // Once the submit reply is used up, each request gets this answer, so the job never finishes and
  // only the deadline can end it.
  api_.set_fallback([](const RecordedRequest&) { return json_reply({{"status", "IN_PROGRESS"}}); });
  zorv::test::WaitStepClock clock(1500ms);
  const MonoTime start = zorv::clock().now_mono();
  EXPECT_EQ(failure(), "fal render timed out in queue");
  // The first request is the submit, so it is taken off the count.
  const std::size_t polls = api_.requests().size() - 1;
  // At 1.5 s a wait, 280 s holds 186.7 waits, hence at most 187 polls. The lower bound is looser
  // but still shows that the engine kept polling for most of that time.
  EXPECT_LE(polls, 187U);
  EXPECT_GE(polls, 150U);
  EXPECT_GE(zorv::clock().now_mono() - start, 280s);
}

// The token ends the render at whichever wait it is in once `server` has seen `requests`.
void cancel_when(const zorv::test::FakeHttpServer& server, std::size_t requests, CancelSource& source) {
  ASSERT_TRUE(server.wait_for_requests(requests, 10s));
  // The server sees a request before the client has its reply. The pause lets the render take the
  // reply and settle into its next wait before the token fires.
  std::this_thread::sleep_for(100ms);
  source.cancel();
}

TEST_F(FalRender, CancelEndsEachWaitWithoutAnotherRecord) {
  // Neither stalled reply ever sends its headers, so only the token can end those two waits.
  FakeResponse stalled_submit = json_reply(queued());
  stalled_submit.stall_before_headers = zorv::test::kForever;
  FakeResponse stalled_file = FakeResponse::text(200, png_bytes());
  stalled_file.stall_before_headers = zorv::test::kForever;
  // The watched server is the one whose next request shows that the wait is near: the submit for
  // the first two cases, the file request for the third.
  const struct {
    const char* name;
    FakeResponse submit;
    const zorv::test::FakeHttpServer* watched;
  } cases[] = {
      {"submit in flight", stalled_submit, &api_},
      {"polling wait", json_reply(queued()), &api_},
      {"download", json_reply(result(Json::array({image("/a.png")}))), &files_},
  };
  for (const auto& c : cases) {
    const std::size_t before_api = api_.requests().size();
    const std::size_t before_files = files_.requests().size();
    api_.push(c.submit);
    // Only the download case asks for a file. The copies left from the other cases are the same,
    // so it stalls whichever one it gets.
    files_.push(stalled_file);
    CancelSource source;
    // run() blocks this thread, so the cancel has to come from another one.
    std::thread canceller([&] {
      cancel_when(*c.watched, (c.watched == &api_ ? before_api : before_files) + 1, source);
    });
    EXPECT_THROW(run({}, source.token()), Cancelled) << c.name;
    // EXPECT_THROW does not leave the test when it fails, so the join is reached either way.
    // Destroying a thread that was not joined would end the whole program.
    canceller.join();
    EXPECT_EQ(reports_, std::vector<std::string>{"queued: Submitting to fal..."}) << c.name;
    // In the polling case this shows that the wait itself was cut short: the token fires about 100
    // ms after the submit, before the first poll is sent.
    EXPECT_EQ(api_.requests().size(), before_api + 1) << c.name;
  }
}

}  // namespace fal_tests
}  // namespace zorv::imagegen::test
