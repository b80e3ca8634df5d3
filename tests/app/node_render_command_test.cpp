// render_board_node_cmd and cancel_board_render_cmd through the dispatcher against the engine
// fakes (OpenAI Images for plain renders, the fal queue on a stepping clock for a cancel while
// polling) and a language-model fake for the prompt improver. Events come from the shell's
// emitter as the windows hear them.

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "agent/turn_memory_hooks.hpp"
#include "app/brain_context.hpp"
#include "app/services.hpp"
#include "clients/outcomes.hpp"
#include "app/node_render_commands.hpp"
#include "app/org_fixture.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"
#include "imagegen/cloud_engines.hpp"
#include "imagegen/render_runs.hpp"
#include "memory/client_outcomes.hpp"
#include "node_graph/board_run_fixture.hpp"
#include "platform/listening_window.hpp"
#include "prompt_improver/improve.hpp"
#include "registry/clients.hpp"
#include "store/fsutil.hpp"
#include "store/failpoint.hpp"
#include "comfy/server.hpp"
#include "core/text.hpp"
#include "support/command_harness.hpp"
#include "support/fake_comfy.hpp"
#include "support/wait_step_clock.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using node_graph::board_run_test::b64_images;
using node_graph::board_run_test::json_reply;
using node_graph::board_run_test::png_bytes;
using zorv::test::FakeResponse;

// Drives the render and cancel commands and checks, for each outcome, what is answered, stored,
// tagged, logged as spend and emitted. NodeRenderTest sends engine traffic to api_ and the
// improver's to llm_, so a test queues its replies first, renders, and then reads the files, tags
// and spend, with the window's events last because reading them stops the window. The cancel tests
// run renders and cancels on separate threads with separate harnesses, which meet only through the
// run id. NodeProgressGuardTest skips the commands and opens the guard directly between changes to
// the settings and registry files.
constexpr const char* kImproverKey = "sk-node-render-improver-0123456789";

// Accounts other than the two engines get a successful lookup with no value, which is not the same
// as a failed lookup.
std::expected<std::optional<std::string>, AppError> engine_keys(std::string_view account) {
  if (account == imagegen::kOpenAiKeyAccount) return std::optional<std::string>("sk-proj-noderender0123456789abcd");
  if (account == imagegen::kFalKeyAccount) return std::optional<std::string>("fal-key-noderender-0123456789");
  return std::optional<std::string>();
}

// One streamed chat completion carrying `content`.
FakeResponse chat_reply(const std::string& content) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  // The blank line ends the first event and [DONE] ends the stream. dump() escapes line breaks
  // inside the content, so the JSON stays on a single data line.
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// Stands in for the outcome hook: both recording calls do nothing, and the digest is a fixed
// sentence a test can look for in the improver's request.
class DigestHook final : public client_outcomes::OutcomeHook {
 public:
  void clear_outcome(std::string_view, std::string_view) override {}
  void record_outcome_meta(std::string_view, std::string_view, std::string_view, bool) override {}
  std::string learning_digest(std::string_view client_id, std::string_view project_id) override {
    asked = std::string(client_id) + "/" + std::string(project_id);
    return "Approved: teal product shots on concrete.";
  }
  // Client and project id of the latest digest request, joined by a slash; empty as long as nobody
  // has asked.
  std::string asked;
};

class NodeRenderTest : public node_graph::board_run_test::BoardWalkTest {
 protected:
  void SetUp() override {
    // The inherited set-up comes first, so the endpoints, settings and tagger below are laid over
    // whatever it arranges.
    BoardWalkTest::SetUp();
    imagegen::set_secret_reader_for_testing(&engine_keys);
    imagegen::set_fal_queue_base_for_testing(api_.url(""));
    // Starts from the default table so the providers not named here keep their entries. OpenAI and
    // DeepSeek go to different servers, so an improver call cannot use up a reply queued for the
    // engine and each server's request count can be checked by itself.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = api_.url("/v1");
    bases[llm::Provider::DeepSeek] = llm_.url("/deepseek");
    llm::set_default_bases(bases);
    // Sends the improver to DeepSeek, whose base now points at llm_.
    settings_.ai_provider = "deepseek";
    save_settings();
    ASSERT_TRUE(account::set_secret("deepseek_api_key", kImproverKey));
    // The callback captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    node_graph::set_board_image_tagger([this](std::string project, std::string name, std::uint64_t) {
      {
        // The lock covers the push alone. on_tag_ runs after it is released because a test's hook
        // may call tagged(), which takes the same non-recursive mutex and would otherwise
        // deadlock.
        std::lock_guard lock(tagged_mu_);
        tagged_.push_back(project + "/" + name);
      }
      if (on_tag_) on_tag_();
    });
    register_node_render_commands(harness_.dispatcher());
  }
  void TearDown() override {
    // Undoes the overrides in front of the base tear-down, starting with the tagger that points
    // into this object.
    node_graph::set_board_image_tagger(nullptr);
    imagegen::set_fal_queue_base_for_testing(std::nullopt);
    BoardWalkTest::TearDown();
  }

  // A render of node "n1" under run "r1" with the prompt improver off; `extra` adds or replaces.
  Json args(const Json& extra = Json::object()) const {
    Json a = {{"workspaceId", project_}, {"nodeId", "n1"}, {"runId", "r1"},
              {"prompt", "a red chair"},  {"promptImprove", false}};
    // update() replaces whole top-level values: passing only a nodeId of "late" keeps run "r1" and
    // the prompt, which is how two renders come to share one run id.
    a.update(extra);
    return a;
  }
  test::CommandAnswer render(const Json& extra = Json::object()) {
    return harness_.call("render_board_node_cmd", args(extra));
  }

  // The render events' payloads as sent; stops the window, so call once after the work.
  std::vector<std::string> event_texts() {
    std::vector<std::string> out;
    // Other events on the window are skipped, and the order in which the render events arrived is
    // kept.
    for (auto& [name, text] : window_.texts())
      if (name == kRenderProgressEvent) out.push_back(text);
    return out;
  }
  // Reads through event_texts(), so a test takes either the statuses or the full payloads, not one
  // after the other.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& text : event_texts()) out.push_back(Json::parse(text)["status"]);
    return out;
  }
  // Put together as text because a default Json object sorts its keys: comparing strings also pins
  // the field order. The progress argument is raw JSON, so "null" and "1.0" appear exactly as
  // passed.
  std::string record(const char* status, const char* phase, const char* progress, bool done) const {
    return R"({"workspaceId":")" + project_ + R"(","nodeId":"n1","runId":"r1","status":")" + status +
           R"(","phase":")" + phase + R"(","progress":)" + progress + R"(,"done":)" + (done ? "true" : "false") +
           "}";
  }
  // A client error's own text, else the error's message.
  static std::string error_message(const test::CommandAnswer& a) {
    // Falls back in steps: the message inside a detail object, then the top-level message, then
    // the raw answer, so a failed comparison still shows something useful.
    if (a.value.contains("detail") && a.value["detail"].is_object()) return a.value["detail"].value("message", a.text);
    return a.value.value("message", a.text);
  }
  std::vector<std::string> tagged() {
    // Copies the list under the lock, so the caller can go through it while the tagger adds more.
    std::lock_guard lock(tagged_mu_);
    return tagged_;
  }
  // at() throws when fewer than n + 1 requests have come in, rather than reading past the end.
  std::string improver_request(std::size_t n) const { return llm_.requests().at(n).body; }

  zorv::test::FakeHttpServer llm_;
  // Declared ahead of harness_, whose initialiser takes this window's handle; members are built in
  // declaration order, so swapping the two would use a window that does not exist yet.
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
  std::mutex tagged_mu_;
  std::vector<std::string> tagged_;
  // Optional step a test runs after each tag is recorded; left empty, it is skipped.
  std::function<void()> on_tag_;
};

TEST_F(NodeRenderTest, StoresTagsLogsAndSendsTheRecordsInOrder) {
  // One reply carries both images, so the test expects two names and two tags but a single spend
  // line with an image count of 2.
  api_.push(json_reply(b64_images({png_bytes(), png_bytes()})));
  const auto a = render();
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 2u);
  const std::string first = a.value[0], second = a.value[1];
  // The name starts with the node id and ends with the image's index counted from zero; the part
  // between them is left open.
  EXPECT_TRUE(first.starts_with("render_node_n1_") && first.ends_with("_0.png")) << first;
  EXPECT_TRUE(second.starts_with("render_node_n1_") && second.ends_with("_1.png")) << second;
  EXPECT_EQ(stored(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(tagged(), (std::vector<std::string>{project_ + "/" + first, project_ + "/" + second}));
  EXPECT_EQ(prompt_sent(0), "a red chair");

  const auto texts = event_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), record("Queued", "queued", "null", false));
  EXPECT_EQ(texts.back(), record("Done — 2 image(s) added to Assets", "done", "1.0", true));
  // Checks the records strictly between the first and the last. With exactly two records the body
  // never runs, and writing i + 1 < size avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) EXPECT_EQ(Json::parse(texts[i])["done"], false) << texts[i];

  const auto lines = spend();
  ASSERT_EQ(lines.size(), 1u);
  // Board renders are logged under "board:" followed by the node id.
  EXPECT_EQ(lines[0]["direction_id"], "board:n1");
  EXPECT_EQ(lines[0]["engine"], "openai:gpt-image-2");
  EXPECT_EQ(lines[0]["images"], 2);
  EXPECT_EQ(lines[0]["success"], true);
  // The field may be missing or null; a value in it fails the test.
  EXPECT_FALSE(lines[0].contains("cost_source") && !lines[0]["cost_source"].is_null());
  // The run ended with the command.
  EXPECT_FALSE(imagegen::cancel_render_run("r1"));
}

// Two blank prompts and seven unusable node ids: empty, either path separator, a space, a colon, a
// non-ASCII letter and a trailing newline. The checks after the loop cover all the cases together,
// and since no event at all is expected, the refusal has to come before the "Queued" record.
TEST_F(NodeRenderTest, RefusedArgumentsStartNoRunAndSendNothing) {
  struct Case {
    Json extra;
    std::string message;
  };
  const std::string no_prompt(kNodeHasNoPrompt), bad_id(kBadNodeId);
  const Case cases[] = {
      {{{"prompt", " \t\t "}}, no_prompt},
      {{{"prompt", ""}}, no_prompt},
      {{{"nodeId", ""}}, bad_id},
      {{{"nodeId", "a/b"}}, bad_id},
      {{{"nodeId", "a\\b"}}, bad_id},
      {{{"nodeId", "n 1"}}, bad_id},
      {{{"nodeId", "n:1"}}, bad_id},
      {{{"nodeId", "n\xc3\xa9"}}, bad_id},
      {{{"nodeId", "n1\n"}}, bad_id},
  };
  for (const auto& c : cases) {
    const auto a = render(c.extra);
    EXPECT_FALSE(a.ok) << c.extra;
    EXPECT_EQ(a.value.value("kind", ""), "client") << c.extra;
    EXPECT_EQ(error_message(a), c.message) << c.extra;
  }
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(event_texts().empty());
}

// The counterpart of the refused ids: upper and lower case letters, a digit, a dash, a dot and an
// underscore pass, and the id goes into the file name unchanged.
TEST_F(NodeRenderTest, NodeIdsOfThePlainCharactersAreStoredUnderTheNamesAnswered) {
  api_.push(json_reply(b64_images({png_bytes()})));
  const auto a = render({{"nodeId", "Gen-2.b_x"}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 1u);
  EXPECT_TRUE(a.value[0].get<std::string>().starts_with("render_node_Gen-2.b_x_")) << a.text;
  EXPECT_EQ(stored(), (std::vector<std::string>{a.value[0]}));
}

TEST_F(NodeRenderTest, ReferencesOutsideTheImagesFolderNeverReachTheEngine) {
  put_image("in.png");
  std::filesystem::create_directories(images() / "sub");
  put_image("sub/deep.png");
  // The file really is there, so "../outside.png" has to be refused for where it lies and not
  // because nothing is found.
  std::ofstream(registry::project_dir_path(project_) / "outside.png") << png_bytes();
  for (const std::string entry : {"../outside.png", "sub/deep.png", "missing.png", "in.png\"x"}) {
    // Each bad entry is paired with a valid one, which shows that a single bad reference refuses
    // the whole render instead of being dropped from the list.
    const auto a = render({{"references", {"in.png", entry}}});
    EXPECT_FALSE(a.ok) << entry;
    EXPECT_EQ(error_message(a), "Board reference " + text::debug_quote(entry) + " is not a contained project asset.")
        << a.text;
  }
  // The expected text is spelled out here, because the loop builds its expectation with
  // debug_quote and would not notice a change in the quoting itself.
  EXPECT_EQ(error_message(render({{"references", {"in.png\"x"}}})),
            R"(Board reference "in.png\"x" is not a contained project asset.)");
  EXPECT_TRUE(api_.requests().empty());
}

// Ties the number of references to the signature: none gives TEXT:IMAGE, one gives IMAGE:IMAGE,
// and three are expected as two IMAGE inputs. The last case also shows that a failing improver
// leaves the render successful with the original prompt.
TEST_F(NodeRenderTest, ImprovementRecordsAndThePortSignatureTheImproverSees) {
  put_image("a.png");
  put_image("b.png");
  put_image("c.png");
  // The improver's instructions for each signature, as the request carries them.
  auto system_for = [](const char* signature) {
    const auto request = prompt_improver::improve_prompt("gpt-image-2", signature, "a red chair", std::nullopt,
                                                         std::nullopt);
    EXPECT_TRUE(request.has_value());
    return request ? Json(request->system).dump() : std::string();
  };
  // If both signatures gave the same instructions, finding one of them in a request would prove
  // nothing about which was used.
  ASSERT_NE(system_for("TEXT:IMAGE"), system_for("IMAGE:IMAGE"));
  struct Case {
    const char* name;
    std::optional<FakeResponse> reply;  // none: improvement off
    std::vector<std::string> references;
    const char* signature;
    const char* rendered;  // prompt the engine got
  };
  const Case cases[] = {
      {"off", std::nullopt, {}, nullptr, "a red chair"},
      {"applied, no references", chat_reply("A crimson lounge chair, studio light"), {}, "TEXT:IMAGE",
       "A crimson lounge chair, studio light"},
      {"applied, one reference", chat_reply("A crimson chair like the reference"), {"a.png"}, "IMAGE:IMAGE",
       "A crimson chair like the reference"},
      {"failing, three references", FakeResponse::text(400, "refused"), {"a.png", "b.png", "c.png"},
       "IMAGE,IMAGE:IMAGE", "a red chair"},
  };
  // Requests pile up over the cases, so the engine's prompts are read by a running index and the
  // improver's from the count taken before each render.
  std::size_t engine_calls = 0;
  for (const auto& c : cases) {
    const std::size_t before = llm_.requests().size();
    if (c.reply) llm_.push(*c.reply);
    api_.push(json_reply(b64_images({png_bytes()})));
    const auto a = render({{"promptImprove", c.reply.has_value()}, {"references", c.references}});
    ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
    EXPECT_EQ(prompt_sent(engine_calls++), c.rendered) << c.name;
    if (!c.reply) {
      EXPECT_EQ(llm_.requests().size(), before) << c.name;
      continue;
    }
    ASSERT_GT(llm_.requests().size(), before) << c.name;
    // Parsing and dumping again gives the body the same escaping as system_for's result; without
    // it, equal texts could differ in how their characters are written.
    const std::string sent = Json::parse(improver_request(before)).dump();
    EXPECT_NE(sent.find(system_for(c.signature)), std::string::npos) << c.name;
  }
  std::vector<std::string> improver_records;
  // The prefix fits both "Prompt improved" and "Prompt improver unavailable". Four renders ran and
  // one had improvement off, so three records are due, in case order.
  for (const auto& status : statuses())
    if (status.starts_with("Prompt improve")) improver_records.push_back(status);
  ASSERT_EQ(improver_records.size(), 3u);
  EXPECT_TRUE(improver_records[0].starts_with("Prompt improved (")) << improver_records[0];
  EXPECT_TRUE(improver_records[0].ends_with(" · balanced mode)")) << improver_records[0];
  EXPECT_TRUE(improver_records[2].starts_with("Prompt improver unavailable (")) << improver_records[2];
  EXPECT_TRUE(improver_records[2].ends_with("); using the original prompt")) << improver_records[2];
}

TEST_F(NodeRenderTest, AClientsLearningsReachTheImprover) {
  auto hook = std::make_shared<DigestHook>();
  // install() hands back the hook it replaces. It is put back straight after the render, ahead of
  // the first ASSERT, because a failing ASSERT returns from the test and would leave this hook in
  // place for the next one.
  const auto previous = client_outcomes::install(hook);
  const auto client = registry::clients::create_client("Acme", "", "", settings_.active_org_id);
  registry::clients::link_client_to_project(project_, client.id);
  llm_.push(chat_reply("A teal chair"));
  api_.push(json_reply(b64_images({png_bytes()})));
  const auto a = render({{"promptImprove", true}});
  client_outcomes::install(previous);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(hook->asked, client.id + "/" + project_);
  ASSERT_EQ(llm_.requests().size(), 1u);
  EXPECT_NE(improver_request(0).find("Approved: teal product shots on concrete."), std::string::npos);
}

// Follows a recorded verdict along the real path, with the installed brain services in place of
// DigestHook: the outcome stored with true has to come back in the improver's request as "do more
// like this".
TEST_F(NodeRenderTest, TheClientsRecordedVerdictsReachTheImproverThroughTheBrainHook) {
  const auto sources = brain_context_sources();
  // A copy, not a pointer to the current hooks, so the old set can be restored after the services
  // are installed. Sources, hooks and outcome hook are all put back before the first ASSERT that
  // follows the render.
  const agent::TurnMemoryHooks hooks = *agent::turn_memory_hooks();
  const auto previous = client_outcomes::hook();
  install_client_brain_services();
  const auto client = registry::clients::create_client("Acme", "", "", settings_.active_org_id);
  registry::clients::link_client_to_project(project_, client.id);
  std::filesystem::create_directories(fsutil::data_root() / "clients" / client.id);
  ASSERT_TRUE(::zorv::clients::record_outcome_meta(client.id, "look-1", "teal chairs on concrete", true, std::nullopt));
  llm_.push(chat_reply("A teal chair"));
  api_.push(json_reply(b64_images({png_bytes()})));
  const auto a = render({{"promptImprove", true}});
  (void)set_brain_context_sources(*sources);
  (void)agent::set_turn_memory_hooks(hooks);
  client_outcomes::install(previous);
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(llm_.requests().size(), 1u);
  EXPECT_NE(improver_request(0).find("do more like this: teal chairs on concrete"), std::string::npos)
      << improver_request(0);
}

TEST_F(NodeRenderTest, EngineChoiceAndUnreadableSettings) {
  // Blank engine id: the settings' engine (OpenAI here, not the fal default).
  api_.push(json_reply(b64_images({png_bytes()})));
  // Three spaces, not an empty string: an id made only of blanks also counts as no choice.
  ASSERT_TRUE(render({{"engineId", "   "}}).ok);
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].path, "/v1/images/generations");
  EXPECT_EQ(spend().at(0)["engine"], "openai:gpt-image-2");

  // Settings that cannot be read fail the render before its first record; the defaults would
  // send it to a paid engine with the improver on.
  std::filesystem::remove(root() / "settings.json");
  // A directory under the file's name makes reading fail, whereas a merely missing file could pass
  // for settings never saved. The file has to be removed first, since a directory cannot be
  // created over it.
  std::filesystem::create_directory(root() / "settings.json");
  const auto a = render();
  EXPECT_FALSE(a.ok) << a.text;
  // Still the one request of the first render, just as the single "Queued" below belongs to that
  // render.
  EXPECT_EQ(api_.requests().size(), 1u);
  EXPECT_TRUE(llm_.requests().empty());
  const auto sent = statuses();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "Queued"), 1);
}

TEST_F(NodeRenderTest, AnAccountSwitchDuringTheEngineCallStoresNothingAndStopsTheEvents) {
  // The switch starts inside the server's handler, so it falls between the engine's request and
  // its reply. The reply itself is a valid image, which leaves the account change as the only
  // reason to refuse.
  api_.set_fallback([](const zorv::test::RecordedRequest&) {
    (void)account_boundary::begin_transition();
    return json_reply(b64_images({png_bytes()}));
  });
  const auto a = render();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("kind", ""), "config") << a.text;
  EXPECT_EQ(error_message(a), account_boundary::kRefusal);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(spend().empty());
  const auto sent = statuses();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "Queued");
  // Records sent before the switch may have arrived; what must not appear is a completion.
  for (const auto& status : sent) EXPECT_FALSE(status.starts_with("Done")) << status;
}

TEST_F(NodeRenderTest, AnErrorPageIsNoAsset) {
  // A ComfyUI server whose download answers a proxy's error page under an image's name.
  zorv::test::FakeComfyServer local;
  local.set_fallback([](const zorv::test::RecordedRequest& r) {
    if (r.path == comfy::server::kCheckpointsPath)
      return json_reply({{"CheckpointLoaderSimple", {{"input", {{"required", {{"ckpt_name", {{"a.safetensors"}}}}}}}}}});
    // The id given here has to match the key in the history reply below, which reports a finished
    // job with one output so that the render goes on to the download.
    if (r.path == comfy::server::kPromptPath) return json_reply({{"prompt_id", "p-1"}});
    if (r.path.starts_with(comfy::server::kHistoryPath)) {
      const Json images = Json::array({{{"filename", "out.png"}, {"type", "output"}}});
      return json_reply({{"p-1", {{"outputs", {{"9", {{"images", images}}}}}}}});
    }
    // Answered with status 200, so only the content can show that this is no image.
    if (r.path == comfy::server::kViewPath)
      return FakeResponse::text(200, "<html><body>502 Bad Gateway</body></html>");
    return FakeResponse::text(404, "");
  });
  settings_.render_engine = "comfy";
  settings_.render_backend = "comfyui";
  settings_.comfyui_url = local.base();
  save_settings();
  const auto a = render();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("kind", ""), "stream") << a.text;
  EXPECT_NE(error_message(a).find(R"(not an image: "out.png")"), std::string::npos) << a.text;
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(tagged().empty());
  // The engine failed: no render was answered, so none is counted.
  EXPECT_TRUE(spend().empty());
  for (const auto& status : statuses()) EXPECT_FALSE(status.starts_with("Done")) << status;
}

TEST_F(NodeRenderTest, TheSecondOfThreeStoresFailing) {
  // The tagger runs right after the first store: the next durable step, the second store's
  // first, fails.
  on_tag_ = [this] {
    // Acts on the first tag alone. Resetting the counter there makes step 1 the next durable step,
    // whatever number of steps came before.
    if (tagged().size() != 1) return;
    failpoint::reset_steps();
    failpoint::arm_error_at_step(1, ENOSPC);
  };
  api_.push(json_reply(b64_images({png_bytes(), png_bytes(), png_bytes()})));
  const auto a = render();
  // Disarmed before any assertion, so an early return cannot leave the failure armed for later
  // file work.
  failpoint::disarm();
  EXPECT_FALSE(a.ok) << a.text;
  EXPECT_EQ(a.value.value("kind", ""), "io") << a.text;
  const auto files = stored();
  // The first image stays on disk with its tag, and nothing of the second or third is kept.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("_0.png")) << files[0];
  EXPECT_EQ(tagged(), std::vector<std::string>{project_ + "/" + files[0]});
  // The provider charged for three images.
  const auto lines = spend();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["images"], 3);
  EXPECT_EQ(lines[0]["success"], true);
  for (const auto& status : statuses()) EXPECT_FALSE(status.starts_with("Done")) << status;
}

TEST_F(NodeRenderTest, CancelWhilePolling) {
  settings_.render_engine = "fal:fal-ai/flux-pro/v1.1";
  save_settings();
  // The submission's reply supplies the status and result addresses, both on the fake server, so
  // the polling stays local.
  api_.push(json_reply({{"status_url", api_.url("/fal-ai/flux-pro/requests/q1/status")},
                        {"response_url", api_.url("/fal-ai/flux-pro/requests/q1")}}));
  // Every status request says the job is still running, so the render cannot finish by itself and
  // only the cancel ends it.
  api_.set_fallback([](const zorv::test::RecordedRequest&) { return json_reply({{"status", "IN_PROGRESS"}}); });
  zorv::test::WaitStepClock clock(1500ms);
  std::optional<test::CommandAnswer> cancelled;
  std::thread canceller([&] {
    // The submission is the first request, so the third can only come once polling has begun.
    ASSERT_TRUE(api_.wait_for_requests(3, 30s));
    // A harness of its own shows that a cancel finds the run by its id, not through the dispatcher
    // that started it.
    test::CommandHarness other;
    register_node_render_commands(other.dispatcher());
    cancelled = other.call("cancel_board_render_cmd", {{"runId", "r1"}});
  });
  const auto a = render();
  // The join makes the canceller's write to the optional visible before it is read.
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->text, "true");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value.value("kind", ""), "stream") << a.text;
  EXPECT_EQ(error_message(a), "stream interrupted: cancelled");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(spend().empty());
  EXPECT_FALSE(imagegen::cancel_render_run("r1"));
  const auto texts = event_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), record("Cancelled", "cancelled", "null", true));
  std::size_t finals = 0;
  // Adds one for each record marked done. With the check on the last record above, this means
  // exactly one final record and nothing after it.
  for (const auto& t : texts) finals += Json::parse(t)["done"] == true;
  EXPECT_EQ(finals, 1u);
}

TEST_F(NodeRenderTest, CancelByIdReachesOnlyTheLatestRenderOfThatId) {
  // An id without a running render answers false and is not an error.
  EXPECT_EQ(harness_.call("cancel_board_render_cmd", {{"runId", "nobody"}}).text, "false");

  FakeResponse slow = json_reply(b64_images({png_bytes()}));
  // Two seconds keep the earlier render open while the later one starts and is cancelled, after
  // which it completes normally. The held reply never comes, so the later render can end only
  // through the cancel.
  slow.stall_before_headers = 2s;
  FakeResponse held = json_reply(b64_images({png_bytes()}));
  held.stall_before_headers = zorv::test::kForever;
  api_.push(slow);
  api_.push(held);
  std::optional<test::CommandAnswer> earlier, later;
  std::thread first([&] {
    test::CommandHarness h{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
    register_node_render_commands(h.dispatcher());
    earlier = h.call("render_board_node_cmd", args({{"nodeId", "early"}}));
  });
  // Waiting for the first request before starting the second thread fixes the order: "early" gets
  // the slow reply and "late" the held one, and "late" is the newer holder of "r1".
  ASSERT_TRUE(api_.wait_for_requests(1, 30s));
  std::thread second([&] {
    test::CommandHarness h{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
    register_node_render_commands(h.dispatcher());
    later = h.call("render_board_node_cmd", args({{"nodeId", "late"}}));
  });
  ASSERT_TRUE(api_.wait_for_requests(2, 30s));
  EXPECT_EQ(harness_.call("cancel_board_render_cmd", {{"runId", "r1"}}).text, "true");
  second.join();
  first.join();
  ASSERT_TRUE(earlier && later);
  EXPECT_TRUE(earlier->ok) << earlier->text;
  EXPECT_EQ(error_message(*later), "stream interrupted: cancelled");
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("render_node_early_")) << files[0];
  // Once both renders are over the id is free again: neither the cancelled one nor the completed
  // one leaves an entry behind.
  EXPECT_EQ(harness_.call("cancel_board_render_cmd", {{"runId", "r1"}}).text, "false");
}

// The progress guard reads the active organisation again only when the settings or the registry
// may have changed: every change it could miss is made here after it has read them once, with
// the files left alone long enough before that their state vouches for them.
class NodeProgressGuardTest : public test::OrgFixture {
 protected:
  static void settle() { std::this_thread::sleep_for(150ms); }
  // Opens the guard once and turns the result into text, "ok" or the error's message, so each step
  // below is a single comparison.
  static std::string outcome(NodeProgressGuard& guard) {
    auto opened = guard.open();
    return opened ? "ok" : opened.error().message();
  }
  // Saved as the settings store saves them: a new file under the old name.
  static void settings_naming(std::optional<std::string> org) {
    // Begins with default settings and sets only the organisation, so each call replaces the whole
    // file's content.
    types::Settings settings;
    settings.active_org_id = std::move(org);
    const auto saved = workspace::save_settings(settings);
    ASSERT_TRUE(saved) << saved.error().message();
  }
  static std::string settings_text() {
    std::ifstream in(workspace::settings_file_path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(NodeProgressGuardTest, SeesEveryChangeOfTheActiveOrganisation) {
  const std::string outside = "request rejected (403): That project does not belong to the active workspace.";
  arrange("o1");
  // The fixture's own settings file names the organisation in a form the store does not read.
  std::filesystem::remove(workspace::settings_file_path());
  settings_naming("o1");
  // Three answers for one active organisation: its own project, another organisation's project and
  // an unknown id. Each gets a new guard, so nothing read earlier plays a part.
  for (const auto& [project, want] : {std::pair{"p1", "ok"}, std::pair{"p2", outside.c_str()},
                                      std::pair{"nope", "request rejected (404): Project nope not found"}}) {
    NodeProgressGuard guard(project, kGeneration);
    EXPECT_EQ(outcome(guard), want) << project;
  }

  // This one guard is kept through all the settings changes below; a new guard each time would
  // read afresh and hide a missed change.
  NodeProgressGuard p1("p1", kGeneration);
  settle();
  EXPECT_EQ(outcome(p1), "ok");
  // Changed just now, and changed a while ago: both are read again.
  settings_naming("o2");
  EXPECT_EQ(outcome(p1), outside);
  settings_naming("o1");
  settle();
  EXPECT_EQ(outcome(p1), "ok");
  settings_naming("o2");
  settle();
  EXPECT_EQ(outcome(p1), outside);
  // Rewritten in place at the same size right after it was read: within one timestamp tick its
  // state could not tell.
  settings_naming("o2");
  // Opened at once without settling, so the guard has just read a file that is about to change
  // again.
  EXPECT_EQ(outcome(p1), outside);
  std::string text = settings_text();
  const std::size_t at = text.find("\"o2\"");
  ASSERT_NE(at, std::string::npos) << text;
  // Four characters replace four, quotes included, so the file's size stays the same.
  text.replace(at, 4, "\"o1\"");
  // Opening with the in flag as well keeps the stream from truncating or recreating the file: the
  // bytes are overwritten in place, unlike the save in settings_naming.
  std::ofstream(workspace::settings_file_path(), std::ios::binary | std::ios::in) << text;
  EXPECT_EQ(outcome(p1), "ok");

  // Without an organisation in the settings the registry's first one is active.
  arrange(std::nullopt);
  std::filesystem::remove(workspace::settings_file_path());
  settings_naming(std::nullopt);
  NodeProgressGuard p3("p3", kGeneration);
  settle();
  EXPECT_EQ(outcome(p3), "ok");
  types::Registry registry = registry::load_registry_current();
  registry.orgs.push_back(types::Org{"o1", "Org o1", "2026-01-01T00:00:00Z", {}});
  // Only the registry changes here while the settings stay as they were, so the guard has to watch
  // both files.
  registry::save_registry_unchecked(registry);
  settle();
  EXPECT_EQ(outcome(p3), outside);
  // The project gone, and the account moved on.
  registry.projects.erase(registry.projects.begin() + 2);
  registry::save_registry_unchecked(registry);
  EXPECT_EQ(outcome(p3), "request rejected (404): Project p3 not found");
  // One generation behind the account: the answer is the account refusal, not a message about the
  // project.
  NodeProgressGuard stale("p1", kGeneration - 1);
  EXPECT_EQ(outcome(stale), account_boundary::kRefusal);
}

}  // namespace
}  // namespace zorv::app
