// render_direction_cmd through the dispatcher against the engine fakes (a ComfyUI server, the
// fal queue, OpenRouter) and a scripted improver model on 127.0.0.1: the sequence of the render
// with its events, stored images, render records and render log; the refusals before anything
// renders; account changes during the improvement and the render; image names that never replace
// each other; background tagging and the board pin; and the per-image store under a crash sweep.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/direction_render_commands.hpp"
#include "board/board.hpp"
#include "comfy/endpoints.hpp"
#include "comfy/server.hpp"
#include "directions/direction_artifact.hpp"
#include "directions/directions_store.hpp"
#include "imagegen/cloud_engines.hpp"
#include "json/json.hpp"
#include "node_graph/board_run_fixture.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "prompt_improver/improve.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil_upkeep.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_comfy.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/wait_step_clock.hpp"
#include "web/public_fetch.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using node_graph::board_run_test::json_reply;
using node_graph::board_run_test::png_bytes;
using zorv::test::FakeResponse;
using zorv::test::RecordedRequest;

// Stored images are named after this id, and one test sends it as "../a1b2c3d4", so it has to
// consist of characters that the store keeps when it filters an id.
constexpr const char* kLook = "a1b2c3d4";
constexpr const char* kCompiled = "harbour at dusk, soft light";
constexpr const char* kFalEngine = "fal:fal-ai/flux-pro/v1.1";
constexpr const char* kOpenRouterEngine = "openrouter:google/gemini-3-pro-image-preview";

// An account other than these two gets a success holding an empty optional, which says "no key"
// rather than "the read failed". The row with a reported cost stores its OpenRouter key separately
// for that reason.
std::expected<std::optional<std::string>, AppError> engine_keys(std::string_view account) {
  if (account == imagegen::kOpenAiKeyAccount) return std::optional<std::string>("sk-proj-lookrender0123456789abcd");
  if (account == imagegen::kFalKeyAccount) return std::optional<std::string>("fal-key-lookrender-0123456789");
  return std::optional<std::string>();
}

// One streamed chat completion carrying `content`.
FakeResponse chat_reply(const std::string& content) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  // Both events travel in one body part. The blank line after each ends a server-sent event, and
  // [DONE] tells the client that no more content follows.
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// zorv::clock() with the calendar where the test puts it and the steady time of the stepping
// clock underneath, so that engine polls pass at once and the seconds in image names are the
// test's to choose.
class FrozenCalendar final : public Clock {
 public:
  // Keeps a reference, so the stepping clock must outlive this object; the fixture ensures that by
  // declaring steps_ before calendar_.
  explicit FrozenCalendar(FakeClock& steady) : steady_(steady) {}
  SystemTime now_utc() override {
    std::lock_guard lock(mu_);
    return at_;
  }
  MonoTime now_mono() override { return steady_.now_mono(); }
  // Sleeping moves the steady clock and leaves the calendar alone. A render that polls several
  // times therefore still gets its image names from the second that the test chose.
  void sleep_for(std::chrono::nanoseconds d) override { steady_.sleep_for(d); }
  void set_seconds(std::int64_t s) {
    std::lock_guard lock(mu_);
    at_ = SystemTime(std::chrono::seconds(s));
  }
  // The whole Unix seconds that the expected names are built from: at the starting value the first
  // image of a render is render_a1b2c3d4_1800000000_0.png.
  std::int64_t seconds() {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::seconds>(at_.time_since_epoch()).count();
  }

 private:
  FakeClock& steady_;
  std::mutex mu_;
  SystemTime at_{std::chrono::seconds(1'800'000'000)};
};

struct InstalledCalendar {
  explicit InstalledCalendar(FakeClock& steady)
      : clock(std::make_shared<FrozenCalendar>(steady)), previous(set_clock(clock)) {}
  // Puts back the clock that was installed before, so that a later test does not run on this
  // frozen calendar.
  ~InstalledCalendar() { set_clock(previous); }
  // Must stay declared before previous. Members are initialised in declaration order, and previous
  // is initialised by calling set_clock(clock), which would otherwise read a pointer that is not
  // constructed yet.
  std::shared_ptr<FrozenCalendar> clock;
  std::shared_ptr<Clock> previous;
};

// An application on its own runtime with one window that records every event it hears, and lets
// a test wait for events that background work sends.
class EventWindow {
 public:
  // The loop thread starts last, once the listener is in place, so no event can be dispatched
  // before there is something to record it.
  EventWindow()
      : rt_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2})),
        app_(std::make_unique<shell::Application>(*rt_)),
        window_(app_->create_window(shell::WindowConfig{})) {
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      // The callback runs apart from the test's thread, hence the lock. Name and payload arrive as
      // views and are copied into strings, because they are read long after the callback has
      // returned.
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), std::string(payload));
      cv_.notify_all();
    });
    loop_ = std::make_unique<testutil::LoopThread>(rt_->loop());
  }
  // The order matters. Left to the default, members would be destroyed in reverse, so events_, cv_
  // and mu_ would go while the loop could still call the listener that uses them. Stopping the
  // loop first prevents that; the runtime goes last because the application was built on it.
  ~EventWindow() {
    loop_.reset();
    window_.reset();
    app_.reset();
    rt_->shutdown();
  }
  shell::AppHandle handle() const { return app_->handle(); }

  // (name, payload text) of every event so far.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == name; }));
  }
  // Waits until at least n events of this name have arrived since the window was created, so a
  // caller that expects several over time passes the running total. Returns false after 30 real
  // seconds; the fake clock has no influence on this wait.
  bool wait_for(std::string_view name, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(),
                                                    [&](const auto& e) { return e.first == name; })) >= n;
    });
  }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<shell::Application> app_;
  std::shared_ptr<shell::Window> window_;
  std::unique_ptr<testutil::LoopThread> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One call of the tagger hook. The defaulted comparison lets whole vectors of calls be checked at
// once, order and account generation included.
struct Tagged {
  std::string project, name;
  std::uint64_t generation;
  bool operator==(const Tagged&) const = default;
};

// Fixture that points the process-wide engine, improver and tagger settings at local fakes. The
// fakes answer on their own threads, so whatever they share with a test is read and written under
// mu_.
class DirectionRenderTest : public node_graph::board_run_test::BoardWalkTest {
 protected:
  void SetUp() override {
    BoardWalkTest::SetUp();
    comfy::Endpoints e;
    e.ca_file = ca_.string();
    e.download_policy = web::AddressPolicy{
        [](const web::IpAddress& a) { return a == *web::parse_ip_literal("127.0.0.1"); },
        [](const std::string&, std::uint16_t, const CancelToken&) -> web::ResolveResult {
          return std::unexpected(std::string("no names in tests"));
        },
        ca_.string()};
    comfy::set_endpoints_for_testing(std::move(e));
    imagegen::set_secret_reader_for_testing(&engine_keys);
    imagegen::set_fal_queue_base_for_testing(api_.url(""));
    use_improver(llm_.url("/deepseek"));
    ASSERT_TRUE(account::set_secret("deepseek_api_key", "sk-look-render-improver-0123456789"));
    // Replaces real tagging with a recorder. The lambda captures this fixture, which is why
    // TearDown has to remove it.
    set_direction_image_tagger_for_testing([this](std::string project, std::string name, std::uint64_t g) {
      std::lock_guard lock(mu_);
      tagged_.push_back({std::move(project), std::move(name), g});
    });
    comfy_.set_fallback([this](const RecordedRequest& r) { return comfy_answer(r); });
    register_direction_render_commands(harness_.dispatcher());
    defaults();
  }
  void TearDown() override {
    set_direction_image_tagger_for_testing({});
    // Covers a test that leaves while its replacement engine is still installed; otherwise the
    // next test would render through it.
    set_direction_engine_render_for_testing({});
    imagegen::set_fal_queue_base_for_testing(std::nullopt);
    BoardWalkTest::TearDown();
  }

  // OpenAI and OpenRouter share the api_ fake under different path prefixes, while DeepSeek gets a
  // base of its own. Improver requests can so be counted in llm_ without engine traffic mixed in,
  // and one row can make the improver alone unreachable.
  void use_improver(const std::string& deepseek_base) {
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = api_.url("/v1");
    bases[llm::Provider::OpenRouter] = api_.url("/api/v1");
    bases[llm::Provider::DeepSeek] = deepseek_base;
    llm::set_default_bases(bases);
  }

  // The starting point of every render: the look without overrides, ComfyUI's built-in graph
  // answering one "out.png", the improver off, the pin on.
  void defaults() {
    use_improver(llm_.url("/deepseek"));
    settings_.ai_provider = "deepseek";
    settings_.render_engine = "comfy";
    settings_.render_backend = "comfyui";
    settings_.comfyui_url = comfy_.base();
    settings_.comfyui_workflow.reset();
    settings_.prompt_improve = false;
    settings_.auto_pin_renders = true;
    save_settings();
    // Writing the look afresh also empties its list of renders and their records, so each table
    // row can compare those lists with exactly its own images.
    save_look();
    std::lock_guard lock(mu_);
    comfy_outputs_ = {"out.png"};
    on_submit_ = nullptr;
  }
  // Writes the artifact file directly instead of going through a store call. Overrides are left
  // unset when none are given; {"engine": "fal:..."} moves this one look to another engine while
  // the settings still say "comfy".
  void save_look(std::optional<Json> overrides = {}) const {
    directions_store::DirectionArtifact a;
    a.id = kLook;
    // The name and the prompts supply the words harbour and dusk. Images called harbour.png and
    // dusk.png count as matching references because of them, and zebra.png does not, so a change
    // of wording here changes the reference rows too.
    a.name = "Harbour";
    a.created_at = "2026-12-28T10:00:00Z";
    a.base_prompt = "at dusk";
    a.direction = types::FreeJson(Json{{"composition", {{"aspect_ratio", "16:9"}}}, {"lighting", "soft"}});
    a.compiled_prompt = kCompiled;
    a.mode = "full_9_step";
    if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
    const fs::path path = directions_store::artifact_path(project_, a.id);
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // command that reads the look next finds a complete file.
    std::ofstream(path, std::ios::trunc) << json::to_pretty(a);
  }
  directions_store::DirectionArtifact look() const { return directions_store::get_direction(project_, kLook); }

  // Plays the whole ComfyUI conversation by request path, on the server's thread: checkpoint list,
  // upload, submission, history, image download. Any other path gets a 404, so an unexpected
  // request shows up as a failed render.
  FakeResponse comfy_answer(const RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath)
      return json_reply({{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}});
    if (r.path == comfy::server::kUploadImagePath) return json_reply({{"name", "uploaded.png"}, {"subfolder", ""}});
    if (r.path == comfy::server::kPromptPath) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mu_);
        // The hook is copied under the lock and called after it is released. A hook that took mu_
        // itself would otherwise deadlock. It runs before the submission is answered, so whatever
        // it changes has happened by the time the client learns its job id.
        hook = on_submit_;
        comfy_prompts_.push_back(r.body);
      }
      if (hook) hook();
      return json_reply({{"prompt_id", "job-1"}});
    }
    // The job is finished at the first poll. The id "job-1" must equal the one given out at
    // submission, since the client looks its outputs up under that key.
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      Json images = Json::array();
      std::lock_guard lock(mu_);
      for (const auto& name : comfy_outputs_) images.push_back({{"filename", name}, {"type", "output"}});
      return json_reply({{"job-1", {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    // Every file name yields the same PNG bytes, so the ending of a stored image in these tests
    // comes from the output's name and not from its content.
    if (r.path == comfy::server::kViewPath) return FakeResponse::text(200, png_bytes());
    return FakeResponse::text(404, "");
  }

  Json args(const Json& extra = Json::object()) const {
    Json a = {{"workspaceId", project_}, {"directionId", kLook}, {"renderId", "r-7"}};
    // A row without extra arguments carries a JSON null, and update() throws on anything but an
    // object, hence the check. A null member in extra replaces the default and is sent as null; it
    // does not remove the key.
    if (extra.is_object()) a.update(extra);
    return a;
  }
  test::CommandAnswer render(const Json& extra = Json::object()) {
    return harness_.call("render_direction_cmd", args(extra));
  }

  // The payloads of the "render-progress" events from the `from`-th event on, keys as sent.
  std::vector<Ordered> progress(std::size_t from = 0) {
    std::vector<Ordered> out;
    const auto all = window_.events();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].first == kDirectionRenderProgressEvent) out.push_back(Ordered::parse(all[i].second));
    return out;
  }
  static std::vector<std::string> statuses(const std::vector<Ordered>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.at("status"));
    return out;
  }
  std::vector<Tagged> tagged() {
    std::lock_guard lock(mu_);
    return tagged_;
  }
  std::vector<std::string> comfy_prompts() {
    std::lock_guard lock(mu_);
    return comfy_prompts_;
  }
  static std::string error_message(const test::CommandAnswer& a) { return a.value.value("message", a.text); }
  // The improver's instructions for the modality, as its request carries them.
  static std::string improver_system(const char* modality) {
    const auto request = prompt_improver::improve_prompt("", modality, kCompiled, std::nullopt, std::nullopt);
    EXPECT_TRUE(request.has_value());
    return request ? Json(request->system).dump() : std::string();
  }
  // The expected id is asked from the improver itself rather than written out, so the tests keep
  // working when a modality is given another improver. One without an id reads as "generic", the
  // text that the status line shows.
  static std::string improver_id(const char* modality) {
    const auto request = prompt_improver::improve_prompt("", modality, kCompiled, std::nullopt, std::nullopt);
    return request ? request->improver_id.value_or("generic") : "";
  }
  // File names of the board's pinned renders.
  std::set<std::string> pinned() const {
    std::set<std::string> out;
    // Board items without an image source are skipped. The result is a set, so neither position on
    // the board nor a repeated image affects a comparison.
    for (const auto& item : board::load_board(project_).items)
      if (item.src) out.insert(*item.src);
    return out;
  }

  // The order of these members is a lifetime rule: the calendar refers to the stepping clock, and
  // the harness's context holds a handle of the window's application. Each is destroyed before the
  // one it depends on.
  zorv::test::WaitStepClock steps_{1500ms};
  InstalledCalendar calendar_{steps_.fake()};
  EventWindow window_;
  test::CommandHarness harness_{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
  zorv::test::FakeHttpServer llm_;
  // Serves the image behind the link in fal's answer, so a fal render makes one request to api_
  // and a further one here.
  zorv::test::FakeHttpServer files_{imagegen::test::cloud_certificate()};
  zorv::test::FakeComfyServer comfy_;
  // Guards the four members below it, which tests, server threads and the tagger hook all touch.
  std::mutex mu_;
  std::vector<std::string> comfy_outputs_;
  std::function<void()> on_submit_;
  std::vector<std::string> comfy_prompts_;
  std::vector<Tagged> tagged_;
};

// The complete report sequence of a render without a workflow file, in order. The second line
// depends on the checkpoint that comfy_answer lists; a render with its own workflow does not send
// it.
const std::vector<std::string> kComfyBuiltin = {"Connecting to ComfyUI...",
                                                "Using the built-in workflow with a.safetensors",
                                                "Submitting render...", "Rendering... this can take a minute",
                                                "Downloading images..."};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The edge cases of a render as one table: each row checks the answer, the images folder, the
// look's records, the render log line, the events in order, and whether the board pin ran.
TEST_F(DirectionRenderTest, RendersStoresRecordsLogsAndReportsInOrder) {
  const auto closed_port = zorv::test::closed_loopback_port();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    Json extra;                           // arguments beside the two ids ("renderId" "r-7" unless replaced)
    std::vector<std::string> endings;     // of the answered names, after "render_a1b2c3d4_{secs}"
    std::string engine;
    std::vector<std::string> references;  // of each render record
    std::vector<std::string> statuses;    // before the final one; an entry ending in "…" is a prefix
    Json log;                             // members of the log line beside the always-present ones
    std::string rendered;                 // the prompt the engine got
    bool pinned;
  };
  // Null here means that the log line either lacks the member or holds null. Each row starts from
  // these, so a value that turns up unexpectedly, such as a cost on a ComfyUI render, fails the
  // row.
  const Json no_prompts = {{"raw_prompt", nullptr}, {"improved_prompt", nullptr}, {"prompt_improver", nullptr},
                           {"cost", nullptr}, {"cost_source", nullptr}};
  // Replaces some of the nulls and keeps the others as expectations: the row with a reported cost
  // sets cost and cost_source and still requires that no prompt was logged.
  auto log_with = [&](const Json& members) {
    Json out = no_prompts;
    out.update(members);
    return out;
  };
  const std::string applied = "Prompt improved (" + improver_id("TEXT:IMAGE") + " \u00b7 balanced mode)";
  const Row rows[] = {
      {"zero images",
       [] {
         // An engine that succeeds with no output. The render still counts as a success: it logs
         // one line with 0 images and ends with "Done — 0 image(s) added to Assets", but there is
         // nothing to pin.
         set_direction_engine_render_for_testing(
             [](auto&&...) { return imagegen::EngineOutput{}; });
       },
       {}, {}, "comfy", {}, {}, no_prompts, "", false},
      {"auto_pin_renders off",
       [this] {
         settings_.auto_pin_renders = false;
         save_settings();
       },
       {}, {"_0.png"}, "comfy", {}, kComfyBuiltin, no_prompts, kCompiled, false},
      {"a batch of two saved in one second",
       [this] {
         std::lock_guard lock(mu_);
         comfy_outputs_ = {"a.png", "b.png"};
       },
       {{"batch", 2}}, {"_0.png", "_1.png"}, "comfy", {}, kComfyBuiltin, no_prompts, kCompiled, true},
      {"a webp output and one without extension",
       [this] {
         std::lock_guard lock(mu_);
         // The stored name keeps the ending of the output, so x.webp becomes _0.webp, and noext
         // falls back to .png. The number is the position in the batch.
         comfy_outputs_ = {"x.webp", "noext"};
       },
       {{"batch", 2}}, {"_0.webp", "_1.png"}, "comfy", {}, kComfyBuiltin, no_prompts, kCompiled, true},
      {"renderId absent", [] {}, {{"renderId", nullptr}}, {"_0.png"}, "comfy", {}, kComfyBuiltin, no_prompts,
       kCompiled, true},
      {"promptImprove false with the setting on",
       [this] {
         // The argument of the call wins over the setting. The row checks later that the improver
         // got no request at all, which the unchanged prompt alone would not prove.
         settings_.prompt_improve = true;
         save_settings();
       },
       {{"promptImprove", false}}, {"_0.png"}, "comfy", {}, kComfyBuiltin, no_prompts, kCompiled, true},
      {"the improvement applied",
       [this] {
         settings_.prompt_improve = true;
         save_settings();
         llm_.push(chat_reply("A harbour at blue hour"));
       },
       {}, {"_0.png"}, "comfy", {}, concat({applied}, kComfyBuiltin),
       log_with({{"raw_prompt", kCompiled}, {"improved_prompt", "A harbour at blue hour"},
                 {"prompt_improver", improver_id("TEXT:IMAGE")}}),
       "A harbour at blue hour", true},
      {"an unreachable improver",
       [this, &closed_port] {
         // The connection is refused, yet the render goes on with the unimproved prompt. The log
         // then holds the raw prompt and a "fallback:" note in place of the improver's id, and
         // improved_prompt stays null.
         use_improver("http://127.0.0.1:" + std::to_string(closed_port.port()) + "/deepseek");
       },
       {{"promptImprove", true}}, {"_0.png"}, "comfy", {},
       concat({"Prompt improver unavailable (\u2026"}, kComfyBuiltin),
       log_with({{"raw_prompt", kCompiled}, {"prompt_improver", "fallback:\u2026"}}), kCompiled, true},
      {"two references on a cloud engine",
       [this] {
         save_look(Json{{"engine", kFalEngine}});
         // Saved in one order and expected in another: the references come out as dusk.png,
         // harbour.png. zebra.png is there to show that an image without a matching word is left
         // out.
         for (const char* name : {"harbour.png", "dusk.png", "zebra.png"}) put_image(name);
         llm_.push(chat_reply("A harbour at blue hour"));
         // The first answer already carries the finished image, so this render reports no waiting
         // step between the submission and the end.
         api_.push(json_reply({{"images", {{{"url", files_.url("/one.png")}}}}}));
         files_.push(FakeResponse::text(200, png_bytes()));
       },
       {{"promptImprove", true}}, {"_0.png"}, kFalEngine, {"dusk.png", "harbour.png"},
       {"Using 2 reference image(s): dusk.png, harbour.png",
        "Prompt improved (" + improver_id("IMAGE,IMAGE:IMAGE") + " \u00b7 balanced mode)", "Submitting to fal..."},
       log_with({{"raw_prompt", kCompiled}, {"improved_prompt", "A harbour at blue hour"},
                 {"prompt_improver", improver_id("IMAGE,IMAGE:IMAGE")}}),
       "A harbour at blue hour", true},
      {"a ComfyUI workflow with a reference slot",
       [this] {
         const fs::path workflow = root() / "workflow.json";
         // The workflow has one reference slot. Both matching images are named in the status line,
         // but the render record lists dusk.png alone, the one that went into the slot.
         std::ofstream(workflow) << R"({"3":{"inputs":{"text":"{{PROMPT}}"}},"10":{"inputs":{"image":"{{REF_IMAGE}}"}}})";
         settings_.comfyui_workflow = workflow.string();
         save_settings();
         for (const char* name : {"harbour.png", "dusk.png"}) put_image(name);
       },
       {}, {"_0.png"}, "comfy", {"dusk.png"},
       concat({"Using 2 reference image(s): dusk.png, harbour.png"},
              {"Connecting to ComfyUI...", "Submitting render...", "Rendering... this can take a minute",
               "Downloading images..."}),
       no_prompts, kCompiled, true},
      {"a reported cost",
       [this] {
         save_look(Json{{"engine", kOpenRouterEngine}});
         ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, "sk-or-v1-lookrender0123456789"));
         const Json png64 = hash::base64_encode(png_bytes());
         // The image is inside the answer as a data URL, so nothing is downloaded. The cost under
         // usage is what the log must repeat as 0.25 with the source "reported".
         api_.push(json_reply(
             {{"choices",
               {{{"message",
                  {{"images", {{{"image_url", {{"url", "data:image/png;base64," + png64.get<std::string>()}}}}}}}}}}},
              {"usage", {{"cost", 0.25}}}}));
       },
       {}, {"_0.png"}, kOpenRouterEngine, {}, {"Rendering image 1 of 1..."},
       log_with({{"cost", 0.25}, {"cost_source", "reported"}}), kCompiled, true},
  };

  // Both run across all rows, because defaults() leaves the board as it is: pins is the total that
  // wait_for needs, and all_pinned is what the board must hold at the end.
  std::set<std::string> all_pinned;
  std::size_t pins = 0;
  std::int64_t seconds = calendar_.clock->seconds();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes what the previous row arranged. The row's own arrange has to come after this and
    // after the folders are cleared, or its settings and reference images would be lost.
    defaults();
    fs::remove_all(images());
    if (const auto dir = usage::renders_dir(project_)) fs::remove_all(*dir);
    // Every row gets a second of its own: 1800000100 for the first, 1800000200 for the next.
    // Without this, names would repeat between rows and the board's final set could not tell their
    // images apart.
    seconds += 100;
    calendar_.clock->set_seconds(seconds);
    row.arrange();
    // The window and the fake servers keep everything since the test began, so the row is judged
    // by what is added after these counts. They are taken after arrange, just before the render.
    const std::size_t events_before = window_.events().size();
    const std::size_t llm_before = llm_.requests().size();
    const std::size_t api_before = api_.requests().size();
    const std::size_t comfy_before = comfy_prompts().size();
    const std::size_t tagged_before = tagged().size();
    // Reference images that arrange stored belong to the folder as well. The check is that the
    // render added its own files and neither removed nor added others.
    std::set<std::string> before_files;
    for (const auto& f : stored()) before_files.insert(f);

    const auto a = render(row.extra);
    // Comes before the assertion, so the replacement engine is gone even when the row stops the
    // test here.
    set_direction_engine_render_for_testing({});
    ASSERT_TRUE(a.ok) << a.text;

    // The answer, and the files under those names.
    ASSERT_TRUE(a.value.is_array()) << a.text;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < row.endings.size(); ++i)
      names.push_back("render_" + std::string(kLook) + "_" + std::to_string(seconds) + row.endings[i]);
    EXPECT_EQ(a.value, Json(names));
    std::set<std::string> want_files = before_files;
    want_files.insert(names.begin(), names.end());
    const auto files = stored();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), want_files);

    // The look's records.
    const auto saved = look();
    EXPECT_EQ(saved.renders, names);
    std::vector<directions_store::RenderMeta> meta;
    for (const auto& n : names) meta.push_back({n, row.engine, row.references});
    EXPECT_EQ(saved.render_meta, meta);

    // One log line.
    const auto lines = spend();
    // One line per render, not per image: a batch of two gives a single line with images 2, and a
    // render without images still gives one.
    ASSERT_EQ(lines.size(), 1u);
    const Json& line = lines[0];
    EXPECT_EQ(line["engine"], row.engine);
    EXPECT_EQ(line["direction_id"], kLook);
    EXPECT_EQ(line["images"], names.size());
    EXPECT_EQ(line["success"], true);
    for (const auto& [key, want] : row.log.items()) {
      // A missing member is read as null, which makes absent and null equal for the comparison.
      const Json got = line.contains(key) ? line[key] : Json(nullptr);
      if (want.is_string() && want.get<std::string>().ends_with("\u2026")) {
        // The ellipsis takes three bytes in UTF-8, so 3 is cut off: "fallback:…" leaves the prefix
        // "fallback:". The status check below does the same.
        const std::string prefix = want.get<std::string>().substr(0, want.get<std::string>().size() - 3);
        EXPECT_TRUE(got.is_string() && got.get<std::string>().starts_with(prefix)) << key << ": " << got;
      } else {
        EXPECT_EQ(got, want) << key;
      }
    }

    // The events, in order, with their members in the order sent.
    const auto events = progress(events_before);
    // One more than the row lists, for the final event. This has to stop the test on a mismatch,
    // because the loop below indexes the row's list by event number.
    ASSERT_EQ(events.size(), row.statuses.size() + 1) << Json(statuses(events));
    const Json render_id = row.extra.is_object() && row.extra.contains("renderId") ? row.extra["renderId"] : Json("r-7");
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
      const Ordered& e = events[i];
      std::vector<std::string> keys;
      for (const auto& [k, v] : e.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"workspaceId", "directionId", "renderId", "status", "phase",
                                                "progress", "done"}));
      EXPECT_EQ(e["workspaceId"], project_);
      EXPECT_EQ(e["directionId"], kLook);
      EXPECT_EQ(Json(e["renderId"]), render_id);
      EXPECT_EQ(e["done"], false);
      const std::string& want = row.statuses[i];
      const std::string got = e["status"];
      if (want.ends_with("\u2026")) {
        EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
    const Ordered final_event = {{"workspaceId", project_},
                                 {"directionId", kLook},
                                 {"renderId", render_id},
                                 {"status", "Done \u2014 " + std::to_string(names.size()) + " image(s) added to Assets"},
                                 {"done", true}};
    // Compared as text, which checks the order of the keys too and that the final event carries
    // neither phase nor progress, unlike the ones before it.
    EXPECT_EQ(events.back().dump(), final_event.dump());

    // What the engine was asked and the improver's modality.
    if (!row.rendered.empty()) {
      std::string sent;
      // The engine that the row used is the one whose count has grown; its last request must
      // contain the prompt. The prompts used here have no characters that JSON escapes, so a plain
      // text search is enough.
      if (comfy_prompts().size() > comfy_before) sent = comfy_prompts().back();
      if (api_.requests().size() > api_before) sent = api_.requests().back().body;
      EXPECT_NE(sent.find(row.rendered), std::string::npos) << sent;
    }
    if (std::string(row.name) == "two references on a cloud engine") {
      ASSERT_EQ(llm_.requests().size(), llm_before + 1);
      EXPECT_NE(Json::parse(llm_.requests().back().body).dump().find(improver_system("IMAGE,IMAGE:IMAGE")),
                std::string::npos);
    }
    if (std::string(row.name) == "promptImprove false with the setting on") {
      EXPECT_EQ(llm_.requests().size(), llm_before);
    }

    // Tagging started once per image, with the render's generation.
    std::vector<Tagged> want_tags;
    // The generation is read after the render, which is sound because nothing in this test changes
    // the account.
    for (const auto& n : names) want_tags.push_back({project_, n, account_boundary::generation()});
    const auto tags = tagged();
    EXPECT_EQ(std::vector<Tagged>(tags.begin() + static_cast<std::ptrdiff_t>(tagged_before), tags.end()), want_tags);

    if (row.pinned) {
      ++pins;
      all_pinned.insert(names.begin(), names.end());
      // The pin runs in the background. Waiting here keeps it from overlapping with the next row,
      // which deletes the images folder and rewrites the settings.
      ASSERT_TRUE(window_.wait_for("board-synced", pins));
    }
  }
  // The waits prove that at least this many pins ran; the exact count also catches one from a row
  // that should have none.
  EXPECT_EQ(window_.count("board-synced"), pins);
  EXPECT_EQ(pinned(), all_pinned);
}

// A look that is missing, a workflow that cannot be read and a reference slot that no project
// image fills are refused before the engine is reached: nothing is rendered, stored or logged,
// and no event goes out.
TEST_F(DirectionRenderTest, RefusalsComeBeforeAnythingRenders) {
  put_image("zebra.png");  // shares no word with the look
  const fs::path slot = root() / "slot.json";
  std::ofstream(slot) << R"({"10":{"inputs":{"image":"{{REF_IMAGE}}"}}})";
  struct Case {
    const char* name;
    std::optional<std::string> workflow;
    Json extra;
    const char* kind;
    std::string message;  // the display text's beginning
  };
  const Case cases[] = {
      {"a missing look", std::nullopt, {{"directionId", "ffffffff"}}, "io", "io: "},
      {"an unreadable workflow file", (root() / "missing.json").string(), {}, "stream",
       "stream interrupted: Can't read workflow file " + (root() / "missing.json").string() + ": "},
      {"a reference slot with no matching image", slot.string(), {}, "stream",
       "stream interrupted: " + std::string(kNoReferenceMatched)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every case, also to nothing, since the settings are not reset between cases and the
    // previous workflow would otherwise carry over.
    settings_.comfyui_workflow = c.workflow;
    save_settings();
    const auto a = render(c.extra);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value.value("kind", ""), c.kind) << a.text;
    EXPECT_TRUE(error_message(a).starts_with(c.message)) << a.text;
  }
  // Not even the checkpoint list was asked for, so the refusal does not depend on a ComfyUI server
  // being reachable.
  EXPECT_TRUE(comfy_.requests().empty());
  EXPECT_EQ(stored(), std::vector<std::string>{"zebra.png"});
  EXPECT_TRUE(look().renders.empty());
  EXPECT_TRUE(spend().empty());
  EXPECT_TRUE(progress().empty());
}

// An account change while the improver or the engine works: the command stops at its next
// account check with the boundary's error, nothing of the render is stored or logged, and the
// reports that come after the change are dropped.
TEST_F(DirectionRenderTest, AnAccountChangeDuringTheWaitsDropsTheWork) {
  settings_.prompt_improve = true;
  save_settings();
  // The account changes first and a perfectly good improvement is returned after it. The failure
  // can then come from the account check alone, not from the improver.
  llm_.set_fallback([](const RecordedRequest&) {
    (void)account_boundary::begin_transition();
    return chat_reply("A harbour at blue hour");
  });
  const auto during_improvement = render();
  EXPECT_FALSE(during_improvement.ok);
  EXPECT_EQ(during_improvement.value.value("kind", ""), "config") << during_improvement.text;
  EXPECT_EQ(error_message(during_improvement), account_boundary::kRefusal);
  EXPECT_EQ(llm_.requests().size(), 1u);
  EXPECT_TRUE(comfy_.requests().empty());  // nothing rendered
  EXPECT_TRUE(progress().empty());         // not even the improvement's report

  settings_.prompt_improve = false;
  save_settings();
  {
    std::lock_guard lock(mu_);
    // Runs while the submission is being answered. This second command starts after the first
    // change and still reports its early steps, so what stops a render is a change during it, not
    // one that came before.
    on_submit_ = [] { (void)account_boundary::begin_transition(); };
  }
  const auto during_render = render();
  EXPECT_FALSE(during_render.ok);
  EXPECT_EQ(during_render.value.value("kind", ""), "config") << during_render.text;
  EXPECT_EQ(error_message(during_render), account_boundary::kRefusal);
  EXPECT_EQ(comfy_prompts().size(), 1u);
  // The render finished on the server, but its images were dropped unsaved.
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(look().renders.empty());
  EXPECT_TRUE(spend().empty());
  EXPECT_TRUE(tagged().empty());
  // The change falls inside the submission, so "Rendering..." and "Downloading images..." would
  // come after it and are missing. The first command sent no report, so reading from the start of
  // the window is fine.
  EXPECT_EQ(statuses(progress()), (std::vector<std::string>{"Connecting to ComfyUI...",
                                                            "Using the built-in workflow with a.safetensors",
                                                            "Submitting render..."}));
  EXPECT_EQ(window_.count("board-synced"), 0u);
}

// Renders of one look that finish in the same second keep every image: the later ones take the
// next free names, which they record and answer. A look id argument with characters the store
// drops loads the look, and its images are named and recorded under the look's own id.
TEST_F(DirectionRenderTest, RendersInOneSecondKeepEveryImageUnderTheirOwnNames) {
  // With the calendar standing still, all three renders below fall in the same second. Without the
  // pin no background work is left over from them.
  settings_.auto_pin_renders = false;
  save_settings();
  {
    std::lock_guard lock(mu_);
    comfy_outputs_ = {"a.png", "b.png"};
  }
  const std::string stem = "render_" + std::string(kLook) + "_" + std::to_string(calendar_.clock->seconds());
  const auto first = render({{"batch", 2}});
  const auto second = render({{"batch", 2}});
  const auto third = render({{"batch", 2}, {"directionId", "../a1b2c3d4"}});
  ASSERT_TRUE(first.ok && second.ok && third.ok) << first.text << second.text << third.text;
  const std::vector<std::string> one = {stem + "_0.png", stem + "_1.png"};
  // The suffix goes before the extension and is chosen for each name: _0.png is taken, so _0-2.png
  // is used, and the third render gets _0-3.png.
  const std::vector<std::string> two = {stem + "_0-2.png", stem + "_1-2.png"};
  const std::vector<std::string> three = {stem + "_0-3.png", stem + "_1-3.png"};
  EXPECT_EQ(first.value, Json(one));
  EXPECT_EQ(second.value, Json(two));
  EXPECT_EQ(third.value, Json(three));
  std::vector<std::string> all = one;
  all.insert(all.end(), two.begin(), two.end());
  all.insert(all.end(), three.begin(), three.end());
  // The folder listing is in name order, where _0-2.png comes before _0.png because a hyphen sorts
  // before a dot. The look keeps the order in which the renders finished, so it is compared with
  // the unsorted list.
  auto sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(stored(), sorted);
  EXPECT_EQ(look().renders, all);
  EXPECT_EQ(look().render_meta.size(), all.size());
  const auto lines = spend();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_EQ(line["direction_id"], kLook);
  // The events echo the argument as sent.
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  // The last event belongs to the third render, which sent the longer argument, and the first one
  // to a render that sent the plain id.
  EXPECT_EQ(events.back()["directionId"], "../a1b2c3d4");
  EXPECT_EQ(events.front()["directionId"], kLook);
}

// Each stored image's tagging starts once with the render's generation; the pin places the
// images on the board and tells the windows once. A pin that fails only logs its warning.
TEST_F(DirectionRenderTest, TaggingAndTheBoardPinRunInTheBackground) {
  {
    std::lock_guard lock(mu_);
    comfy_outputs_ = {"a.png", "b.png"};
  }
  const auto a = render({{"batch", 2}});
  ASSERT_TRUE(a.ok) << a.text;
  const std::vector<std::string> names = a.value;
  ASSERT_EQ(names.size(), 2u);
  // Checked without waiting: the tagger hook has been called for each image by the time the
  // command answers. The pin, in contrast, needs the wait below.
  EXPECT_EQ(tagged(), (std::vector<Tagged>{{project_, names[0], account_boundary::generation()},
                                           {project_, names[1], account_boundary::generation()}}));
  ASSERT_TRUE(window_.wait_for("board-synced", 1));
  EXPECT_EQ(pinned(), std::set<std::string>(names.begin(), names.end()));
  for (const auto& [name, payload] : window_.events())
    if (name == "board-synced") EXPECT_EQ(payload, (Ordered{{"projectId", project_}}.dump()));

  // A board that cannot be read: the warning, and no event.
  const fs::path board = board::board_path(registry::project_dir_path(project_));
  // A directory in place of the board file makes reading it fail. The file must be removed first,
  // as a directory cannot be created over it.
  fs::remove(board);
  fs::create_directories(board);
  zorv::test::LogCapture log("zorv_lib", spdlog::level::warn);
  // The command still answers with success, because the images are stored before the pin is
  // attempted and its failure reaches the log alone.
  ASSERT_TRUE(render().ok);
  EXPECT_TRUE(zorv::test::eventually(
      [&] { return log.text().find("auto-pin renders to board failed: ") != std::string::npos; }))
      << log.text();
  // Meaningful because the warning has been seen by now: the second pin has already failed, so the
  // one event is that of the first render.
  EXPECT_EQ(window_.count("board-synced"), 1u);
}

// A crash at any durable step of storing a two-image render: after the start-up sweep the look
// reads whole, every name it records has its file, the images stored before the crash are all
// still there, and a complete run records both.
TEST_F(DirectionRenderTest, ACrashWhileStoringLosesNoStoredImage) {
  // Built once and used for every crash point, so each run stores the same bytes under the same
  // two names.
  imagegen::EngineOutput output;
  for (const char* name : {"a.png", "b.webp"}) {
    const std::string& bytes = png_bytes();
    output.outputs.push_back({name, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  }
  output.references = {"dusk.png"};
  const std::string stem = "render_" + std::string(kLook) + "_" + std::to_string(calendar_.clock->seconds());
  const std::vector<std::string> rendered = {stem + "_0.png", stem + "_1.webp"};
  const std::uint64_t generation = account_boundary::generation();
  std::set<std::string> before;  // the images of the previous crash point

  test::CrashSweep sweep;
  // Every run starts from one older image that the look already records. It makes visible a crash
  // that damages what was there before the render, not just the new images.
  sweep.setup = [&] {
    fs::remove_all(images());
    put_image("old.png");
    save_look();
    directions_store::add_render_with_meta(project_, kLook, "old.png", "comfy", {});
  };
  sweep.operation = [&] { (void)store_direction_renders(project_, kLook, "comfy", output, generation); };
  // Stands for the start-up after a crash. Anything half-written that this sweep left in the
  // images folder would fail the check on file names below.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::sweep_write_folders(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE(::testing::Message() << "crash before step " << at.step);
    directions_store::DirectionArtifact saved;
    ASSERT_NO_THROW(saved = look());
    const auto files = stored();
    const std::set<std::string> now(files.begin(), files.end());
    for (const auto& f : files)
      EXPECT_TRUE(f == "old.png" || f == rendered[0] || f == rendered[1]) << f;
    // The rule goes one way: a recorded name must have its file, while a file without a record is
    // accepted. An image therefore has to be on disk before the look mentions it.
    for (const auto& name : saved.renders) EXPECT_TRUE(now.contains(name)) << name;
    ASSERT_FALSE(saved.renders.empty());
    EXPECT_EQ(saved.renders.front(), "old.png");
    // Works because the crash points come in ascending order: a later crash must keep at least the
    // files that an earlier one kept. Both ranges are sets and so already sorted, which
    // std::includes requires.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end())) << "an image was lost";
    before = now;
    if (at.completed) {
      EXPECT_EQ(saved.renders, (std::vector<std::string>{"old.png", rendered[0], rendered[1]}));
      ASSERT_EQ(saved.render_meta.size(), 3u);
      // Index 2 is the second new image, after old.png and the first; it carries the engine and
      // the references of the whole render.
      EXPECT_EQ(saved.render_meta[2], (directions_store::RenderMeta{rendered[1], "comfy", {"dusk.png"}}));
    }
  };
  // Guards the sweep itself: with few or no durable steps to interrupt, the checks above would
  // pass without having tested much.
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
}

}  // namespace
}  // namespace zorv::app
