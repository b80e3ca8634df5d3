// The one render entry against the fakes of all three back ends: how a remote request splits
// into jobs with their seeds and batch sizes, images kept when a later job fails, references
// refused on the remote back ends, and a local request handed whole to the local driver.
#include "comfy/backend_render.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/local_job.hpp"
#include "comfy/runpod_render.hpp"
#include "comfy/server.hpp"
#include "core/hash.hpp"
#include "runpod_fixture.hpp"
#include "support/fake_comfy.hpp"

namespace zorv::comfy {
namespace {

using Json = nlohmann::json;
using cloud_test::stream_text;
using runpod_test::runpod_answer;
using runpod_test::runpod_png;
using test::FakeMcpServer;
using test::FakeResponse;

// The batch size a workflow asks for: its latent node's, else 1.
int batch_size_of(const Json& workflow) {
  // Walks the node values of the workflow object and takes the first latent node that has a
  // batch_size. The class is matched by part of its name, so EmptyLatentImage counts. A latent
  // node must have "inputs", because the const lookup doesn't create a missing key.
  for (const auto& node : workflow)
    if (node.is_object() && node.value("class_type", "").find("LatentImage") != std::string::npos)
      if (auto b = node["inputs"].find("batch_size"); b != node["inputs"].end())
        return b->get<int>();
  return 1;
}

// `batch_input` decides whether one job can make several images, because without a batch_size
// input there is nowhere to put the number. `ref_slot` adds a node holding the reference
// placeholder. Node "3" carries the prompt and seed that tests look up in the submitted workflow.
Json latent_template(bool batch_input, bool ref_slot = false) {
  Json t = {
      {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}, {"text", "{{PROMPT}}"}}}}},
      {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 512}, {"height", 512}}}}}};
  if (batch_input) t["5"]["inputs"]["batch_size"] = 1;
  if (ref_slot) t["10"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "{{REF_IMAGE}}"}}}};
  return t;
}

// The fake RunPod endpoint runs every job: job-<n> completes at its first status request with as
// many inline images as its workflow's batch size, unless `outcomes_` says "fail" or "empty".
class BackendRender : public runpod_test::RunPodTest {
 protected:
  void SetUp() override {
    RunPodTest::SetUp();
    runpod_.set_fallback([this](const test::RecordedRequest& r) { return answer(r); });
  }

  // Holds mu_ for the whole answer, since submitted_ is also read from the test body. A job's
  // number is the size of submitted_ after its workflow was added, so job-1 is element 0.
  FakeResponse answer(const test::RecordedRequest& r) {
    clock_.note();
    std::lock_guard lk(mu_);
    if (r.path.ends_with("/run")) {
      submitted_.push_back(Json::parse(r.body)["input"]["workflow"]);
      return runpod_answer({{"id", "job-" + std::to_string(submitted_.size())}});
    }
    // The job number follows the last hyphen in the path, so a path ending in "job-2" gives 2 even
    // if an earlier part also has a hyphen.
    const std::size_t job = std::stoul(r.path.substr(r.path.rfind('-') + 1));
    // Job numbers start at 1 and the list at 0. A job past the end of the list succeeds, so a test
    // names outcomes just up to the last one it cares about.
    const std::string outcome = job <= outcomes_.size() ? outcomes_[job - 1] : "ok";
    if (outcome == "fail") return runpod_answer({{"status", "FAILED"}, {"error", "boom"}});
    Json images = Json::array();
    // An "empty" job still completes, but with an empty image list, which is a different case from
    // a failed one.
    if (outcome != "empty")
      for (int i = batch_size_of(submitted_.at(job - 1)); i > 0; --i)
        images.push_back({{"data", hash::base64_encode(runpod_png())}});
    return runpod_answer({{"status", "COMPLETED"}, {"output", {{"images", images}}}});
  }
  // Returns a copy made under the lock, so a test can walk the workflows without holding mu_.
  std::vector<Json> submitted() {
    std::lock_guard lk(mu_);
    return submitted_;
  }

  // Clears the earlier reports first, so reports_ belongs to the latest render. Each report is
  // flattened to "phase: message" for plain text comparison.
  RenderResult run(const RenderBackend& backend, const Json* tmpl, const RenderOpts& opts,
                   const std::optional<std::filesystem::path>& reference = std::nullopt) {
    reports_.clear();
    return backend_render(
        backend, "a cat", "blurry", opts, tmpl, reference,
        [this](const RenderProgress& p) { reports_.push_back(p.phase + ": " + p.message); });
  }
  // For renders that must throw: returns the error's text for comparison. If the render succeeds,
  // the test is marked failed and the empty text then mismatches too.
  std::string failure(const RenderBackend& backend, const Json* tmpl, const RenderOpts& opts,
                      const std::optional<std::filesystem::path>& reference = std::nullopt) {
    try {
      run(backend, tmpl, opts, reference);
    } catch (const AppError& e) {
      return stream_text(e);
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  // Writes real PNG bytes under the test's own root, so a render that does use the reference finds
  // a readable image.
  std::filesystem::path reference_file() {
    const auto p = root_.path() / "ref.png";
    std::ofstream(p, std::ios::binary) << runpod_png();
    return p;
  }

  const RenderBackend runpod_backend_{
      RenderBackend::RunPod{runpod_test::kRunPodKey, runpod_test::kEndpoint}};
  const RenderBackend cloud_backend_{RenderBackend::Cloud{cloud_test::kKey}};
  std::vector<Json> submitted_;    // under mu_
  std::vector<std::string> outcomes_;  // set before a render
  std::vector<std::string> reports_;
};

TEST_F(BackendRender, RemoteRequestsSplitIntoJobs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Json batching = latent_template(true);
  const Json single = latent_template(false);
  struct Case {
    const char* name;
    const Json* tmpl;
    std::uint32_t batch;
    std::optional<std::uint64_t> seed;
    std::vector<std::optional<std::uint64_t>> seeds;  // one per job; nullopt: not checked
    int batch_size;                                   // of each job
  };
  // A batch is held between one and four images: 0 becomes 1 and 9 becomes 4. A template without
  // batch_size gets one job per image, with the seed rising by one, so seed 5 gives 5, 6, 7 and 8.
  // One with batch_size gets a single job with the first seed. Seeds are unsigned, so the largest
  // is followed by 0.
  const Case cases[] = {
      {"batch 0 is one image", &single, 0, 7, {7}, 1},
      {"batch 9 is four jobs", &single, 9, 5, {5, 6, 7, 8}, 1},
      {"a template that batches", &batching, 3, 100, {100}, 3},
      {"a template that cannot batch", &single, 3, 100, {100, 101, 102}, 1},
      {"no seed", &single, 3, std::nullopt, {std::nullopt, std::nullopt, std::nullopt}, 1},
      {"the built-in graph", nullptr, 3, 9, {9}, 3},
      {"the largest seed wraps", &single, 2, kMax, {kMax, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // submitted_ keeps growing over the cases. The first case sends one job, so the second finds
    // its four at indices 1 to 4.
    const std::size_t before = submitted().size();
    RenderOpts opts;
    opts.batch = c.batch;
    opts.seed = c.seed;
    const RenderResult r = run(runpod_backend_, c.tmpl, opts);
    // Images per job times jobs: four jobs of one image give 4, and one job with a batch of three
    // gives 3.
    EXPECT_EQ(r.images.size(), c.seeds.size() * c.batch_size);
    EXPECT_FALSE(r.reference_used);
    const auto jobs = submitted();
    ASSERT_EQ(jobs.size() - before, c.seeds.size());
    for (std::size_t i = 0; i < c.seeds.size(); ++i) {
      const Json& w = jobs[before + i];
      EXPECT_EQ(batch_size_of(w), c.batch_size);
      // The built-in graph has no template here whose node ids could be looked up, so for it just
      // the number of jobs and the batch size are checked.
      if (c.tmpl) {
        EXPECT_EQ(w["3"]["inputs"]["text"], "a cat");
        if (c.seeds[i]) {
          // Read as an unsigned 64-bit number, because the largest seed doesn't fit a signed one.
          EXPECT_EQ(w["3"]["inputs"]["seed"].get<std::uint64_t>(), *c.seeds[i]);
        }
      }
    }
  }
}

// With one image in hand, a failed job ends the render without an exception: the caller gets the
// image, and the last report says what went wrong. With no image in hand, the same failure is
// thrown.
TEST_F(BackendRender, ALaterFailureKeepsTheImagesOfFinishedJobs) {
  const Json single = latent_template(false);
  RenderOpts opts;
  opts.batch = 3;
  opts.seed = 1;
  outcomes_ = {"ok", "fail"};
  const RenderResult r = run(runpod_backend_, &single, opts);
  EXPECT_EQ(r.images.size(), 1U);
  EXPECT_FALSE(r.reference_used);
  EXPECT_EQ(reports_.back(),
            "generating: 1 of 3 finished; submission 2 failed: stream interrupted: RunPod job "
            "failed: \"boom\"");
  EXPECT_EQ(submitted().size(), 2U);  // the third job never starts

  struct Case {
    const char* name;
    std::vector<std::string> outcomes;
    std::string want;
  };
  // In the second case the "fail" entry would be used only if a second job were sent. The single
  // submission checked below shows that an empty first job already stops the render.
  const Case cases[] = {
      {"the first job fails", {"fail"}, R"(RunPod job failed: "boom")"},
      {"the first job has no image", {"empty", "fail"},
       R"(RunPod finished but returned no images: {"images":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      // Restarts the job numbers at 1 so that they line up with the new outcomes. Without this,
      // the two jobs of the render above would make the next one job-3, past the end of the list,
      // and it would succeed.
      submitted_.clear();
    }
    outcomes_ = c.outcomes;
    EXPECT_EQ(failure(runpod_backend_, &single, opts), c.want);
    // The "finished;" report belongs to partly successful renders, so it must not appear when the
    // error is thrown.
    for (const auto& report : reports_) EXPECT_EQ(report.find("finished;"), std::string::npos);
    EXPECT_EQ(submitted().size(), 1U);
  }
}

TEST_F(BackendRender, RemoteBackEndsTakeNoReference) {
  const auto ref = reference_file();
  const Json slot = latent_template(false, true);
  RenderOpts opts;
  opts.seed = 1;
  struct Case {
    const RenderBackend* backend;
    const char* name;
  };
  const Case cases[] = {{&runpod_backend_, "RunPod"}, {&cloud_backend_, "Comfy Cloud"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot that can't be filled makes the workflow unusable, so the render is refused and not
    // sent with the placeholder still in it.
    EXPECT_EQ(failure(*c.backend, &slot, opts, ref),
              std::string("This workflow has a {{REF_IMAGE}} slot, but references are not "
                          "supported on ") + c.name + " \u2014 remove the slot to render there.");
    // The skipped reference is reported before the refusal, and nothing else is.
    EXPECT_EQ(reports_, std::vector<std::string>{std::string("queued: Reference skipped \u2014 not "
                                                             "supported on ") + c.name});
  }
  // The refusal comes before any network traffic: neither fake back end has received a request.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(mcp_.requests().empty());

  // Without a slot the render goes on without the reference.
  const Json plain = latent_template(false);
  // The same reference with a template that has no slot: the report is made again, but the image
  // is rendered and reference_used stays empty.
  const RenderResult r = run(runpod_backend_, &plain, opts, ref);
  EXPECT_EQ(r.images.size(), 1U);
  EXPECT_FALSE(r.reference_used);
  EXPECT_EQ(reports_.front(), "queued: Reference skipped \u2014 not supported on RunPod");
}

TEST_F(BackendRender, ComfyCloudRunsTheBuiltInGraphAsOneJob) {
  // The tool's answer is JSON carried as text inside the JSON result, so the payload is dumped to
  // a string before it is wrapped.
  const auto tool_text = [](const Json& payload) {
    return FakeMcpServer::json(
        FakeMcpServer::result({{"content", {{{"type", "text"}, {"text", payload.dump()}}}}}));
  };
  Json links = Json::array();
  for (int i = 0; i < 3; ++i) links.push_back({{"url", image(i)}});
  // The answers are scripted in the order the render asks: the submission gets an id, the status
  // check says completed, and the last call returns the three links.
  mcp_.script("tools/call", tool_text({{"prompt_id", "p-1"}}));
  mcp_.script("tools/call", tool_text({{"status", "completed"}}));
  mcp_.script("tools/call", tool_text({{"results", links}}));
  RenderOpts opts;
  opts.batch = 3;
  const RenderResult r = run(cloud_backend_, nullptr, opts);
  ASSERT_EQ(r.images.size(), 3U);
  // The names count from zero, so the third image is number 2.
  EXPECT_EQ(r.images[2].filename, "cloud_2.png");
  std::vector<Json> workflows;
  for (const auto& req : mcp_.requests()) {
    // With exceptions turned off, a body that isn't JSON gives a discarded value, which is not an
    // object and is skipped by the test below. The method is checked before "params" is touched,
    // so other messages are never indexed.
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("method", "") == "tools/call" &&
        body["params"]["name"] == "submit_workflow")
      workflows.push_back(body["params"]["arguments"]["workflow"]);
  }
  ASSERT_EQ(workflows.size(), 1U);
  // One submission carries the whole batch, since the built-in graph has a batch size to set.
  EXPECT_EQ(batch_size_of(workflows[0]), 3);
}

TEST_F(BackendRender, ALocalRequestGoesWholeToTheLocalDriver) {
  test::FakeComfyServer local;
  int jobs = 0;
  // Plays a small ComfyUI server. Each queued prompt gets a new id, and its history is finished at
  // once with a single image named after that id.
  local.set_fallback([&](const test::RecordedRequest& r) {
    clock_.note();
    const auto json = [](const Json& body) {
      FakeResponse a = FakeResponse::text(200, body.dump());
      a.content_type = "application/json";
      return a;
    };
    if (r.path == server::kPromptPath) return json({{"prompt_id", "p-" + std::to_string(++jobs)}});
    if (r.path.starts_with(server::kHistoryPath)) {
      // What follows the history prefix is the prompt id, and the answer must be keyed by that
      // same id.
      const std::string id = r.path.substr(server::kHistoryPath.size());
      Json images = Json::array({{{"filename", id + ".png"}, {"type", "output"}}});
      return json({{id, {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    if (r.path == server::kViewPath) return FakeResponse::text(200, runpod_png());
    if (r.path == server::kUploadImagePath) return json({{"name", "ref.png"}, {"subfolder", "in"}});
    return FakeResponse::text(404, "");
  });
  const auto ref = reference_file();
  const Json slot = latent_template(false, true);
  RenderOpts opts;
  opts.seed = 1;
  opts.batch = 2;
  const RenderResult r = run(
      RenderBackend{RenderBackend::Local{local.base(), kLocalConfiguredLabel}}, &slot, opts, ref);
  // The fake gives one image per prompt and this template has no batch_size, so two images mean
  // two prompts were queued.
  EXPECT_EQ(r.images.size(), 2U);
  // The local back end does take the reference, and the result names the file that was passed in.
  EXPECT_EQ(r.reference_used, ref);
  for (const auto& report : reports_) EXPECT_EQ(report.find("not supported on"), std::string::npos);
  EXPECT_TRUE(seen().empty());
  std::size_t uploads = 0;
  // Each comparison adds 0 or 1. One upload has to serve both images of the batch.
  for (const auto& req : local.requests()) uploads += req.path == server::kUploadImagePath;
  EXPECT_EQ(uploads, 1U);
}

}  // namespace
}  // namespace zorv::comfy
