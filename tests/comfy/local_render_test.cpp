// Renders on a user-run ComfyUI server against the fake: how a request splits into jobs, the
// built-in graph's checkpoint, the reference image and a failing job, on a fake clock.
#include "comfy/local_render.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfy/local_job.hpp"
#include "comfy/server.hpp"
#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/error.hpp"
#include "support/fake_comfy.hpp"
#include "support/wait_step_clock.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::comfy {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeComfyServer;
using test::FakeResponse;

// Runs render() against an HTTP fake and judges it by the requests the fake recorded, the result
// that came back and the progress messages that arrived. The fixture installs one handler that
// plays the whole server, from queueing to image download, and numbers the jobs it hands out. A
// test sets up the fixture's fields, goes through run() or failure(), then reads prompts(),
// count() and reports_. Requests, job numbers and reports pile up across runs, so fresh_server()
// has to come between two scenarios that are to be judged apart.
FakeResponse render_answer(std::string body) {
  FakeResponse r = FakeResponse::text(200, std::move(body));
  r.content_type = "application/json";
  return r;
}

// The order matters: a render that cannot use the configured checkpoint falls back to the first
// name, a.safetensors.
const std::string kCheckpoints =
    R"({"CheckpointLoaderSimple":{"input":{"required":{"ckpt_name":[["a.safetensors","b.safetensors"]]}}}})";

// A server that queues every job as p-<n>, finishes it at the first poll with one image, and
// fails the jobs listed in `failing`.
class ComfyRender : public test::TempRootTest {
 protected:
  // The clock is in place before the server starts, and png_ is filled before the handler that
  // serves it is installed; TearDown() goes in the reverse order.
  void SetUp() override {
    clock_.emplace(kPollInterval);
    png_ = *testing::make_image(testing::FixtureFormat::Png, {});
    fresh_server();
  }
  // Gives a scenario an empty request log, a job count of 0 and no reports. failing_ and
  // checkpoints_ keep their values, and the handler reads them at each request, so a test may set
  // them before or after this call.
  void fresh_server() {
    srv_.reset();
    srv_ = std::make_unique<FakeComfyServer>();
    jobs_ = 0;
    reports_.clear();
    srv_->set_fallback([this](const test::RecordedRequest& r) {
      // The count rises before it is used, so the first job is p-1 and the second p-2.
      if (r.path == server::kPromptPath)
        return render_answer(R"({"prompt_id":"p-)" + std::to_string(++jobs_) + "\"}");
      if (r.path.starts_with(server::kHistoryPath)) {
        // The rest of the path is the job id, and the history answer is keyed by that same id.
        const std::string id = r.path.substr(server::kHistoryPath.size());
        // The entry has an error status but no message text, which is the case where the reported
        // error ends in "unknown error".
        if (id == failing_)
          return render_answer(Json{{id, {{"status", {{"status_str", "error"}}}}}}.dump());
        // Json::array() fixes the outer level as a list; the brace pairs inside, each starting
        // with a string, become one object.
        Json images = Json::array({{{"filename", id + ".png"}, {"type", "output"}}});
        return render_answer(Json{{id, {{"outputs", {{"9", {{"images", images}}}}}}}}.dump());
      }
      if (r.path == server::kViewPath) return FakeResponse::text(200, png_);
      if (r.path == server::kUploadImagePath)
        return render_answer(R"({"name":"ref.png","subfolder":"in"})");
      if (r.path == server::kCheckpointsPath) return render_answer(checkpoints_);
      return FakeResponse::text(404, "");
    });
  }
  void TearDown() override {
    srv_.reset();
    clock_.reset();
  }

  // A null `tmpl` selects the built-in workflow. Messages are appended to reports_, so a second
  // run on the same server adds to the first one's list.
  RenderResult run(const Json* tmpl, const RenderOpts& opts,
                   const std::optional<std::filesystem::path>& reference = std::nullopt) {
    return render(srv_->base(), tmpl, "a cat", "blurry", opts, reference,
                  [this](const RenderProgress& p) { reports_.push_back(p.message); });
  }
  // Turns the expected error into its text for comparison. An AppError of another kind fails the
  // test but still yields its message, and a run that does not throw fails the test and yields an
  // empty string.
  std::string failure(const Json* tmpl, const RenderOpts& opts,
                      const std::optional<std::filesystem::path>& reference = std::nullopt) {
    try {
      run(tmpl, opts, reference);
    } catch (const AppError& e) {
      const auto* stream = e.get<app_error::Stream>();
      EXPECT_TRUE(stream) << e.kind();
      return stream ? stream->text : e.message();
    }
    ADD_FAILURE() << "no error";
    return {};
  }
  // The workflows queued, in order.
  std::vector<Json> prompts() const {
    std::vector<Json> out;
    for (const auto& r : srv_->requests())
      if (r.path == server::kPromptPath) out.push_back(Json::parse(r.body)["prompt"]);
    return out;
  }
  // Compares the whole path, so a history poll, which has a job id at its end, does not count
  // under the bare prefix.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : srv_->requests()) n += r.path == path;
    return n;
  }

  // Node 3 holds both the seed and the prompt slot, so one node shows both substitutions.
  // batch_size and the LoadImage node are left out unless asked for, because their presence is
  // what changes how render() proceeds.
  static Json latent_template(bool batch_input, bool ref_slot = false) {
    Json t = {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}, {"text", "{{PROMPT}}"}}}}},
              {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 512}, {"height", 512}}}}}};
    if (batch_input) t["5"]["inputs"]["batch_size"] = 1;
    if (ref_slot) t["10"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "{{REF_IMAGE}}"}}}};
    return t;
  }

  std::filesystem::path reference_file() {
    const auto p = root() / "ref.png";
    std::ofstream(p, std::ios::binary) << png_;
    return p;
  }

  std::optional<test::WaitStepClock> clock_;
  std::string png_;
  std::unique_ptr<FakeComfyServer> srv_;
  std::atomic<int> jobs_{0};
  // Id of the job whose history reports an error, such as p-2.
  std::string failing_;
  std::string checkpoints_ = kCheckpoints;
  std::vector<std::string> reports_;
};

// Without a batch_size input, each image needs its own job, with the seed raised by one per job;
// with the input, one job carries the number. Either way the batch is held to 1 through 4: 9 gives
// seeds 5, 6, 7, 8 or a single job with batch_size 4.
TEST_F(ComfyRender, TemplateJobSplits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint32_t batch;
    bool batch_input;
    std::uint64_t seed;
    std::vector<std::uint64_t> seeds;  // one per job
    int batch_size;                    // in the latent node, when it has the input
  };
  const Case cases[] = {
      {"batch 0 is one job", 0, false, 7, {7}, 1},
      {"three jobs without batch_size", 3, false, 100, {100, 101, 102}, 0},
      {"one job with batch_size", 3, true, 100, {100}, 3},
      {"batch 9 is four jobs", 9, false, 5, {5, 6, 7, 8}, 0},
      {"batch 9 with batch_size", 9, true, 5, {5}, 4},
      {"the largest seed wraps", 2, false, kMax, {kMax, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_server();
    const Json tmpl = latent_template(c.batch_input);
    RenderOpts opts;
    opts.batch = c.batch;
    opts.seed = c.seed;
    const RenderResult r = run(&tmpl, opts);
    // One image per job even at batch_size 3, because the fake lists a single image in each
    // history.
    EXPECT_EQ(r.images.size(), c.seeds.size());
    const auto queued = prompts();
    // Must stop the test on a mismatch, since the loop below indexes c.seeds by the queued jobs.
    ASSERT_EQ(queued.size(), c.seeds.size());
    for (std::size_t i = 0; i < queued.size(); ++i) {
      // Read as unsigned 64-bit, because the largest seed does not fit a signed type; the job
      // after it gets 0.
      EXPECT_EQ(queued[i]["3"]["inputs"]["seed"].get<std::uint64_t>(), c.seeds[i]);
      EXPECT_EQ(queued[i]["3"]["inputs"]["text"], "a cat");
      if (c.batch_input) EXPECT_EQ(queued[i]["5"]["inputs"]["batch_size"], c.batch_size);
    }
    EXPECT_EQ(count(server::kCheckpointsPath), 0u);  // a template never asks for checkpoints
  }
}

TEST_F(ComfyRender, BuiltInWorkflowChecksItsCheckpoint) {
  types::Settings settings;
  settings.comfyui_checkpoint = "b.safetensors";
  ASSERT_TRUE(workspace::save_settings(settings));
  RenderOpts opts;
  opts.seed = 9;
  opts.batch = 3;
  // A null template with a reference file at hand: the render succeeds and simply reports the
  // reference as unused.
  const RenderResult configured = run(nullptr, opts, reference_file());
  EXPECT_EQ(configured.images.size(), 1u);
  EXPECT_FALSE(configured.reference_used);
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "Connecting to ComfyUI...",
                          "Using the built-in workflow with b.safetensors",
                          "Submitting render...", "Rendering... this can take a minute",
                          "Downloading images..."}));
  EXPECT_EQ(count(server::kUploadImagePath), 0u);  // the built-in graph takes no reference
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["4"]["inputs"]["ckpt_name"], "b.safetensors");
  EXPECT_EQ(prompts()[0]["5"]["inputs"]["batch_size"], 3);

  // Missing on the server, or settings that cannot be read: the server's first checkpoint.
  settings.comfyui_checkpoint = "gone.safetensors";
  ASSERT_TRUE(workspace::save_settings(settings));
  fresh_server();
  run(nullptr, opts);
  EXPECT_EQ(reports_.at(1), "Using the built-in workflow with a.safetensors");
  std::filesystem::remove(root() / workspace::kSettingsFileName);
  // A directory under the settings file's name cannot be read as a file, whatever the user's
  // permissions. The file has to be removed first, or the directory could not be created.
  std::filesystem::create_directory(root() / workspace::kSettingsFileName);
  fresh_server();
  run(nullptr, opts);
  EXPECT_EQ(reports_.at(1), "Using the built-in workflow with a.safetensors");

  // With no checkpoint to fall back to, the render must fail before it queues anything.
  checkpoints_ = "{}";
  fresh_server();
  EXPECT_EQ(failure(nullptr, opts),
            "No checkpoints on the ComfyUI server. Set a custom workflow in Settings → Workflows.");
  EXPECT_EQ(count(server::kPromptPath), 0u);
}

TEST_F(ComfyRender, ReferenceImage) {
  const auto ref = reference_file();
  RenderOpts opts;
  opts.seed = 1;

  const Json no_slot = latent_template(false);
  const RenderResult skipped = run(&no_slot, opts, ref);
  EXPECT_FALSE(skipped.reference_used);
  // A missing slot is no error: the render goes on, says so right after the connecting message,
  // and uploads nothing.
  EXPECT_EQ(reports_.at(1), "Reference skipped — workflow has no {{REF_IMAGE}} slot");
  EXPECT_EQ(count(server::kUploadImagePath), 0u);

  fresh_server();
  const Json slot = latent_template(false, true);
  const RenderResult used = run(&slot, opts, ref);
  // The result names the local file, while the workflow below gets the server's name for it,
  // joined from the upload answer's subfolder "in" and name "ref.png".
  EXPECT_EQ(used.reference_used, ref);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["10"]["inputs"]["image"], "in/ref.png");

  fresh_server();
  EXPECT_EQ(failure(&slot, opts),
            "This workflow has a {{REF_IMAGE}} slot but no reference image is available — tag "
            "project assets so one matches this look, or remove the slot from the workflow.");
  EXPECT_EQ(reports_, std::vector<std::string>{"Connecting to ComfyUI..."});
  // The missing reference is noticed before the first request, so the server sees no trace of the
  // render.
  EXPECT_TRUE(srv_->requests().empty());
}

// Jobs run one after another: p-1 finishes, p-2 reports its error, and that error ends the whole
// render, so the image of p-1 is not returned either.
TEST_F(ComfyRender, TheSecondOfThreeJobsFailing) {
  failing_ = "p-2";
  const Json tmpl = latent_template(false);
  RenderOpts opts;
  opts.batch = 3;
  EXPECT_EQ(failure(&tmpl, opts), "ComfyUI error: unknown error");
  EXPECT_EQ(count(server::kPromptPath), 2u);  // the third job is never queued
}

}  // namespace
}  // namespace zorv::comfy
