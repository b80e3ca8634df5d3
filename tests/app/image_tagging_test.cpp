// The image tagging task against a loopback provider: the request it sends, the replies it
// reads, the sidecar merge, the reference hook for a client's project, no call without a key,
// nothing written after an account or organisation switch during the call, two tasks on one
// image keeping both merges, and shutdown joining a task whose call is still open. The asset
// panel's auto_tag_asset_cmd through the dispatcher: its fixed request, the reply table, the
// checks made before anything is read, a switch during the call, a legacy project folder.

#include "app/image_tagging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/turn_memory_hooks.hpp"
#include "app/asset_commands.hpp"
#include "app/brain_context.hpp"
#include "app/dispatcher.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/client_outcomes.hpp"
#include "memory/feed.hpp"
#include "orchestrator/orchestrator.hpp"
#include "app/services.hpp"
#include "store/fsutil.hpp"
#include "registry/project_store.hpp"
#include "workspace/paths.hpp"
#include "registry/sidecars.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"

namespace zorv::app {
namespace {

using TagJson = nlohmann::json;
namespace fs = std::filesystem;

// The account generation that SetUp puts in force. A run given this value counts as current; kGen
// + 1 stands for a run started under another account state.
constexpr std::uint64_t kGen = 41;
// The length is passed explicitly because the literal contains zero bytes: built from the bare
// pointer, the string would end at the first of them.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x02\0\0\0\x02\x08\x06\0\0\0\0\0\0\0", 33);

// Wraps the text as one streamed chat delta followed by the end marker. For "x" the first event is
// data: {"choices":[{"delta":{"content":"x"}}]}.
test::FakeResponse model_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const TagJson delta = {{"choices", TagJson::array({{{"delta", {{"content", content}}}}})}};
  // dump() escapes line breaks inside the content, so a reply with several lines still fits on one
  // data line. The blank line after each event is what ends it.
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// Stands in for the client brain's hook and keeps only the references. The mutex is there because
// background tagging tasks may report from their own threads.
class References final : public client_outcomes::OutcomeHook {
 public:
  void clear_outcome(std::string_view, std::string_view) override {}
  void record_outcome_meta(std::string_view, std::string_view, std::string_view, bool) override {}
  // Flattens a call to one string so that a test can compare it whole, for example
  // c1|a.png|Dusk.|["sky"]. The tags are written as JSON, which keeps their order and boundaries
  // visible.
  void record_reference(std::string_view client_id, std::string_view file_name,
                        std::string_view description, const std::vector<std::string>& tags) override {
    std::lock_guard lock(mu);
    calls.push_back(std::string(client_id) + "|" + std::string(file_name) + "|" +
                    std::string(description) + "|" + TagJson(tags).dump());
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Sets up two organisations, o1 and o2, and two projects of o1, each with an image a.png. p1
// belongs to client c1 and p2 has no client, so the pair covers both sides of the reference rule.
// Provider calls go to srv, and references end up in refs.
class ImageTaggingTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // An earlier test of the binary may have stopped the process-wide task set (start-up and
    // shutdown run in it): every test here starts with the set open.
    reopen_tagging_tasks_for_testing();
    account_boundary::set_generation_for_testing(kGen);
    // Only the OpenAI entry is changed; the rest of the table keeps its defaults. The settings
    // below pick that provider, so the calls reach the loopback server.
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenAI] = srv.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-tag", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    types::Registry r;
    for (const char* org : {"o1", "o2"}) r.orgs.push_back(types::Org{org, org, "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    for (const char* id : {"p1", "p2"}) {
      types::Project p;
      p.id = id;
      p.title = id;
      // p2 is left without a client on purpose: tagging its image must save the sidecar and report
      // no reference.
      if (std::string(id) == "p1") p.client_id = "c1";
      p.org_id = "o1";
      p.created_at = "2026-01-01T00:00:00Z";
      p.updated_at = p.created_at;
      r.projects.push_back(p);
    }
    registry::save_registry_unchecked(r);
    for (const char* id : {"p1", "p2"}) {
      fs::create_directories(workspace::project_dir_path(id) / "images");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before any test reads it.
      std::ofstream(workspace::project_dir_path(id) / "images" / "a.png", std::ios::binary) << kPng;
    }
    // The hook is process-wide. The one it replaces is kept so that TearDown can put it back for
    // later tests.
    previous_ = client_outcomes::install(refs);
  }
  // Tasks are finished and joined before the hook and the provider table are restored; the other
  // way round, a task still running could report to the wrong hook or call the default address.
  void TearDown() override {
    // The pool goes with its threads, so a later test that forks starts without one.
    wait_tagging_tasks_for_testing();
    shutdown_tagging_tasks();
    reopen_tagging_tasks_for_testing();
    client_outcomes::install(previous_);
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  // Loads the sidecar afresh, so the tests compare what was saved and not what a run returned.
  static registry::AssetTags tags_of(const char* project = "p1") {
    return registry::load_asset_tags(project, "a.png");
  }

  test::FakeHttpServer srv;
  std::shared_ptr<References> refs = std::make_shared<References>();
  std::shared_ptr<client_outcomes::OutcomeHook> previous_;
};

// Follows one run from request to merge. Stored are Beach and sunset; the reply offers beach,
// Golden hour, the number 7 and Sunset. Tags are compared without regard to case and the number is
// dropped, so only Golden hour is added and the stored spellings stay.
TEST_F(ImageTaggingTest, TheRequestAndTheMerge) {
  // The stored description is only blanks, which counts as none: the reply's description is
  // expected to take its place.
  registry::save_asset_tags("p1", "a.png", {"Beach", "sunset"}, {}, "  ");
  // The object sits behind prose and inside a fence, so this reply also checks that the JSON is
  // found within other text.
  srv.push(model_reply("Sure:\n```json\n{\"tags\":[\"beach\",\"Golden hour\",7,\"Sunset\"],"
                       "\"colors\":[\"#112233\"],\"description\":\"A beach at dusk.\"}\n```"));
  ASSERT_TRUE(run_tag_and_learn("p1", "a.png", kGen));
  ASSERT_EQ(srv.requests().size(), 1u);
  const TagJson body = TagJson::parse(srv.requests()[0].body);
  // The clamped model, as the provider's wire names it (without the "openai/" prefix).
  const std::string clamped = llm::clamp_model(llm::Provider::OpenAI, kTaggingModel);
  // If clamping left the model unchanged, the next check could not tell whether the request had
  // used the clamped name.
  EXPECT_NE(clamped, kTaggingModel);
  EXPECT_TRUE(clamped.ends_with("/" + body["model"].get<std::string>())) << body["model"];
  // 0.3 has no exact binary form. A single-precision 0.3 differs from the double by about 1e-8,
  // well inside the tolerance.
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You are an image analysis API. Return only JSON.");
  const TagJson& parts = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][1]["role"], "user");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (TagJson{{"type", "text"}, {"text", kTaggingPrompt}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  // The url is the only member allowed here; an added option beside it would fail the test.
  EXPECT_EQ(parts[1]["image_url"].size(), 1u);
  EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));

  const registry::AssetTags t = tags_of();
  EXPECT_EQ(t.tags, (std::vector<std::string>{"Beach", "sunset", "Golden hour"}));
  EXPECT_EQ(t.colors, std::vector<std::string>{"#112233"});
  EXPECT_EQ(t.description, "A beach at dusk.");
  // The reference carries the merged tags in sidecar order, not just those of the reply.
  EXPECT_EQ(refs->calls, std::vector<std::string>{
                             "c1|a.png|A beach at dusk.|[\"Beach\",\"sunset\",\"Golden hour\"]"});
}

// Each row saves a current sidecar, runs one reply over it and compares the result. Stored colours
// and a stored description win over the reply's; only empty ones are filled.
TEST_F(ImageTaggingTest, MergeTable) {
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; ++i) fourteen.push_back("t" + std::to_string(i));
  struct Case {
    const char* name;
    registry::AssetTags current;
    std::string reply;
    registry::AssetTags want;
  };
  // The merged list stops at 16: with 14 tags stored, n1 and n2 still fit and n3 to n5 are left
  // out.
  std::vector<std::string> sixteen = fourteen;
  sixteen.insert(sixteen.end(), {"n1", "n2"});
  const std::vector<Case> cases = {
      {"16 tags kept", {fourteen, {}, "mine"},
       R"({"tags":["n1","n2","n3","n4","n5"],"colors":["#000000"],"description":"model"})",
       {sixteen, {"#000000"}, "mine"}},
      {"current colours kept", {{}, {"#ffffff"}, std::nullopt},
       R"({"colors":["#000000"],"description":"model"})", {{}, {"#ffffff"}, "model"}},
      {"no object: the current values saved again", {{"x"}, {"#111111"}, "d"},
       "no json here", {{"x"}, {"#111111"}, "d"}},
      {"an array, not an object", {{}, {}, std::nullopt}, " [1, 2] ", {{}, {}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites what the row before left behind, so rows do not build on each other. A missing
    // description is saved as an empty string.
    registry::save_asset_tags("p1", "a.png", c.current.tags, c.current.colors,
                              c.current.description.value_or(""));
    srv.push(model_reply(c.reply));
    // The run succeeds even when the reply holds no object: it then saves the current values
    // again.
    ASSERT_TRUE(run_tag_and_learn("p1", "a.png", kGen));
    const registry::AssetTags t = tags_of();
    EXPECT_EQ(t.tags, c.want.tags);
    EXPECT_EQ(t.colors, c.want.colors);
    // Missing and empty descriptions are treated as equal, since the save above already turns the
    // first into the second.
    EXPECT_EQ(t.description.value_or(""), c.want.description.value_or(""));
  }
}

// Each row spoils one condition and must be stopped by it before a request goes out. The checks
// after the loop cover all rows together, which works because this test never saves a sidecar
// itself.
TEST_F(ImageTaggingTest, NothingIsSentOrWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* project;
    const char* file;
  };
  // The name "../images/a.png" leads back to the image that exists, so that row shows a refusal of
  // the name itself and not of a missing file. The key of three spaces shows that a blank key
  // counts as no key.
  const std::vector<Case> cases = {
      {"blank key", [] { ::setenv("OPENAI_API_KEY", "   ", 1); }, "p1", "a.png"},
      {"a name with a folder", [] {}, "p1", "../images/a.png"},
      {"a missing image", [] {}, "p1", "gone.png"},
      {"another organisation's project", [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); },
       "p1", "a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_FALSE(run_tag_and_learn(c.project, c.file, kGen));
    ::setenv("OPENAI_API_KEY", "sk-tag", 1);
    // Puts the active organisation back, as the line above does for the key, so that the next row
    // fails for its own reason alone.
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  // Key, image and organisation are all in order here; only the generation, 42 against the current
  // 41, can stop the run.
  EXPECT_FALSE(run_tag_and_learn("p1", "a.png", kGen + 1));
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
  EXPECT_TRUE(refs->calls.empty());
}

TEST_F(ImageTaggingTest, ASwitchDuringTheCallWritesNothing) {
  // In the account row the transition object lives only inside the lambda, so it is gone before
  // the reply is sent. The run has to notice a change that outlasts the object.
  const std::vector<std::pair<const char*, std::function<void()>>> switches = {
      {"account", [] { auto transition = account_boundary::begin_transition(); }},
      {"organisation", [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); }},
  };
  for (const auto& [name, flip] : switches) {
    SCOPED_TRACE(name);
    // The switch happens inside the server's handler: the run has passed its first checks and sent
    // its request by then, and must check again before it writes.
    srv.set_fallback([&](const test::RecordedRequest&) {
      flip();
      return model_reply(R"({"tags":["x"]})");
    });
    // Takes the generation in force now instead of kGen, because the account row may have moved it
    // on. With an outdated value the organisation row could fail before its call.
    EXPECT_FALSE(run_tag_and_learn("p1", "a.png", account_boundary::generation()));
    EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  EXPECT_TRUE(refs->calls.empty());
}

TEST_F(ImageTaggingTest, TasksOfOneImageKeepBothMergesAndAProjectWithoutClientGetsNoReference) {
  // Atomic because the server may answer several requests at once; each reply must carry a number
  // of its own.
  std::atomic<int> n{0};
  srv.set_fallback([&](const test::RecordedRequest&) {
    return model_reply("{\"tags\":[\"tag" + std::to_string(n++) + "\"]}");
  });
  // The four runs are started without waiting, so they can overlap. Were one to merge into a
  // sidecar read before another's save, that other tag would be lost and the list below would be
  // short.
  for (int i = 0; i < 4; ++i) tag_and_learn("p2", "a.png", kGen);
  wait_tagging_tasks_for_testing();
  std::vector<std::string> got = tags_of("p2").tags;
  // The tasks may finish in any order, so only the set of tags is compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"tag0", "tag1", "tag2", "tag3"}));
  EXPECT_TRUE(refs->calls.empty());
}

// With the client brains' hook of start-up, two taggings of one image leave one reference row
// of its file name in the client's feed, holding the merged tags.
TEST_F(ImageTaggingTest, TaggingTheSameImageTwiceLeavesOneReferenceInTheClientsBrain) {
  // Installing the client brain services below replaces process-wide sources and hooks. Copies are
  // taken first so that both can be put back.
  const auto sources = brain_context_sources();
  const agent::TurnMemoryHooks hooks = *agent::turn_memory_hooks();
  install_client_brain_services();
  fs::create_directories(fsutil::data_root() / "clients" / "c1");
  // The second reply has no description, so the final text shows whether the first one survives
  // the second merge.
  srv.push(model_reply("{\"tags\":[\"beach\"],\"description\":\"A beach at dusk.\"}"));
  srv.push(model_reply("{\"tags\":[\"pier\"]}"));
  // The results are kept and asserted only after the restore below: a failing ASSERT leaves the
  // test body at once and would skip it.
  const bool first = run_tag_and_learn("p1", "a.png", kGen);
  const bool second = run_tag_and_learn("p1", "a.png", kGen);
  (void)set_brain_context_sources(*sources);
  (void)agent::set_turn_memory_hooks(hooks);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto feed = memory::read_memory_feed("c1");
  ASSERT_TRUE(feed);
  // Two runs must leave one row: the second reference replaces the first instead of being added
  // beside it.
  ASSERT_EQ(feed->size(), 1u);
  EXPECT_EQ(feed->front().source_chat_id, "reference:a.png");
  // The description and beach come from the first run and pier from the second, so the row was
  // rewritten with the merged values.
  EXPECT_EQ(feed->front().text, "Visual reference in the brand's world: A beach at dusk. [beach, pier]");
  EXPECT_EQ(feed->front().kind, "reference");
}

TEST_F(ImageTaggingTest, ShutdownCancelsAnOpenCallAndJoinsTheTask) {
  // The server's thread may still be in the handler when the test body has ended: the handler
  // owns what it touches.
  auto reached = std::make_shared<std::atomic<bool>>(false);
  test::FakeResponse slow;
  slow.content_type = "text/event-stream";
  // A line that starts with a colon is a comment in an event stream and carries no content. It is
  // sent at once, while the end marker waits 3000 ms, which keeps the call open during the
  // shutdown.
  slow.body.push_back({": waiting\n\n"});
  slow.body.push_back({"data: [DONE]\n\n", std::chrono::milliseconds(3000)});
  srv.set_fallback([reached, slow](const test::RecordedRequest&) {
    *reached = true;
    return slow;
  });
  tag_and_learn("p1", "a.png", kGen);
  while (!*reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called only once the handler has been reached; earlier, the task might be stopped before it
  // sent anything and no open call would be tested.
  shutdown_tagging_tasks();
  tag_and_learn("p1", "a.png", kGen);  // after shutdown: does not run
  reopen_tagging_tasks_for_testing();
  // One request proves that the run started after shutdown never reached the server.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(registry::tag_sidecar_path(workspace::project_dir_path("p1"), "a.png")));
}

// Runs the dispatcher command in the same surroundings, but with a sidecar already saved for both
// images. A refusal can then be told from a write by comparing with before().
class AutoTagAssetTest : public ImageTaggingTest {
 protected:
  // The base set-up has to come first, since keep_before saves into the projects it creates. The
  // context is moved into the harness, so the commands are registered through the harness's
  // dispatcher.
  void SetUp() override {
    ImageTaggingTest::SetUp();
    Context context;
    context.orchestrator = std::make_shared<orchestrator::Orchestrator>();
    harness_ = std::make_unique<test::CommandHarness>(std::move(context));
    register_asset_commands(harness_->dispatcher());
    keep_before();
  }
  // Also called for each row of the reply table, to undo what the row before saved.
  static void keep_before() {
    for (const char* p : {"p1", "p2"}) registry::save_asset_tags(p, "a.png", {"old"}, {"#000000"}, "before");
  }
  // The value expected of an untouched sidecar. It must stay equal to what keep_before saves, or
  // the checks for an unchanged sidecar fail.
  static const registry::AssetTags& before() {
    static const registry::AssetTags t{{"old"}, {"#000000"}, "before"};
    return t;
  }
  test::CommandAnswer tag(const std::string& project, const std::string& file) {
    return harness_->call("auto_tag_asset_cmd", {{"projectId", project}, {"filename", file}});
  }

  std::unique_ptr<test::CommandHarness> harness_;
};

// Model and prompt are written out here instead of taken from the task's constants, so a change to
// the command's request shows up in this test.
TEST_F(AutoTagAssetTest, TheRequestIsTheFixedOne) {
  srv.push(model_reply(R"({"tags":["x"]})"));
  const test::CommandAnswer a = tag("p1", "a.png");
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(srv.requests().size(), 1u);
  const TagJson body = TagJson::parse(srv.requests()[0].body);
  EXPECT_TRUE(llm::clamp_model(llm::Provider::OpenAI, "anthropic/claude-sonnet-4.6")
                  .ends_with("/" + body["model"].get<std::string>()))
      << body["model"];
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You are an image analysis API. Return only JSON.");
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const TagJson& parts = body["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 2u);
  const std::string prompt =
      R"(Analyze this image. Return ONLY a JSON object: {"tags":["tag1","tag2",...],"colors":["#hex1","#hex2",...],"description":"one sentence"}. Tags: objects, mood, style, setting, product type. Colors: dominant hex codes. Max 8 tags, 5 colors.)";
  // Guards the copy above: an accidental edit to the prompt in this test is caught by its length.
  EXPECT_EQ(prompt.size(), 237u);
  EXPECT_EQ(parts[0], (TagJson{{"type", "text"}, {"text", prompt}}));
  EXPECT_EQ(parts[1]["type"], "image_url");
  EXPECT_TRUE(parts[1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
}

// Unlike the background task, the command replaces the sidecar instead of merging, so the tag
// "old" disappears as soon as something is saved. The answer hands back the JSON that was found,
// while the sidecar takes only the values of the right type.
TEST_F(AutoTagAssetTest, ReplyTable) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("t" + std::to_string(i));
  const std::string twelve_reply = TagJson{{"tags", twelve}}.dump();
  struct Case {
    const char* name;
    std::string reply;
    std::string answer;  // compact, members in the reply's order
    std::optional<registry::AssetTags> saved;  // none: the earlier sidecar is kept
  };
  // Without readable JSON the answer is {}, and an array is answered as it came; neither touches
  // the sidecar. In the mixed row the answer keeps 1, null and the nested object, but only "a" and
  // "b" are saved, and the colours and description of the wrong type become empty. All twelve tags
  // are kept although the prompt asks for at most 8.
  const std::vector<Case> cases = {
      {"a fence", "```json\n{\"tags\":[\"beach\"],\"colors\":[\"#112233\"],\"description\":\"A beach.\"}\n```",
       R"({"tags":["beach"],"colors":["#112233"],"description":"A beach."})",
       registry::AssetTags{{"beach"}, {"#112233"}, "A beach."}},
      {"prose around one object", "Here it is: {\"description\":\"Dusk.\",\"tags\":[\"sky\"]} Enjoy!",
       R"({"description":"Dusk.","tags":["sky"]})", registry::AssetTags{{"sky"}, {}, "Dusk."}},
      {"plain prose", "I cannot see an image.", "{}", std::nullopt},
      {"braces reversed", "} not json {", "{}", std::nullopt},
      {"an object without the members", R"({"caption":"x"})", R"({"caption":"x"})", std::nullopt},
      {"mixed tags", R"({"tags":["a",1,null,"b",{"x":1}],"colors":"#fff","description":7,"extra":true})",
       R"({"tags":["a",1,null,"b",{"x":1}],"colors":"#fff","description":7,"extra":true})",
       registry::AssetTags{{"a", "b"}, {}, ""}},
      {"an array", R"(["a","b"])", R"(["a","b"])", std::nullopt},
      {"twelve tags", twelve_reply, twelve_reply, registry::AssetTags{twelve, {}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keep_before();
    refs->calls.clear();
    srv.push(model_reply(c.reply));
    const test::CommandAnswer a = tag("p1", "a.png");
    ASSERT_TRUE(a.ok) << a.text;
    // Compared as text and not as parsed JSON, so the order of the members counts: the prose row
    // expects description before tags.
    EXPECT_EQ(a.text, c.answer);
    const registry::AssetTags t = tags_of();
    // A row without a saved value expects the sidecar that keep_before wrote, not an empty one.
    EXPECT_EQ(t, c.saved.value_or(before()));
    // The client's reference follows the sidecar: replaced with it, kept with it.
    if (c.saved) {
      EXPECT_EQ(refs->calls, std::vector<std::string>{"c1|a.png|" + *c.saved->description + "|" +
                                                      TagJson(c.saved->tags).dump()});
    } else {
      EXPECT_TRUE(refs->calls.empty());
    }
  }

  // A project without a client: the sidecar only.
  refs->calls.clear();
  srv.push(model_reply(R"({"tags":["p2"]})"));
  ASSERT_TRUE(tag("p2", "a.png").ok);
  EXPECT_EQ(tags_of("p2"), (registry::AssetTags{{"p2"}, {}, ""}));
  EXPECT_TRUE(refs->calls.empty());
}

// Every row must fail before a request is sent and leave sidecar and references as they were. The
// settings and the key are restored after each row, so no refusal carries over into the next.
TEST_F(AutoTagAssetTest, RefusedBeforeAnythingIsReadOrSent) {
  const std::string invalid_file = "io: Invalid asset filename: ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string project;
    std::string file;
    std::string message;
  };
  // The id "p1/../p2" would lead to a real project if it were resolved as a path, so its row shows
  // that the id itself is refused.
  const std::vector<Case> cases = {
      // The missing image shows that the key comes first.
      {"no key", [] { ::unsetenv("OPENAI_API_KEY"); }, "p1", "gone.png", ""},
      {"a slash in the name", [] {}, "p1", "images/a.png", invalid_file + "\"images/a.png\""},
      {"a parent name", [] {}, "p1", "..", invalid_file + "\"..\""},
      {"a slash in the project id", [] {}, "p1/../p2", "a.png", "io: Invalid name: \"p1/../p2\""},
      {"a missing image", [] {}, "p1", "gone.png", "request rejected (404): Asset not found: gone.png"},
      {"no such project", [] {}, "px", "a.png", "request rejected (404): Project px not found"},
      {"another organisation's project",
       [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); }, "p1", "a.png",
       "request rejected (403): That project does not belong to the active workspace."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const test::CommandAnswer a = tag(c.project, c.file);
    EXPECT_FALSE(a.ok);
    // An empty message marks the key row: its wording is left open, and it must only not name the
    // missing image, which would mean the file had been looked up first.
    if (c.message.empty()) {
      EXPECT_THAT(a.value["message"].get<std::string>(), ::testing::Not(::testing::HasSubstr("gone.png")));
    } else {
      EXPECT_EQ(a.value["message"], c.message) << a.text;
    }
    ::setenv("OPENAI_API_KEY", "sk-tag", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(tags_of(), before());
  // Asking for an unknown project must not create its folder as a side effect.
  EXPECT_FALSE(fs::exists(workspace::projects_dir() / "px"));
  EXPECT_TRUE(refs->calls.empty());
}

// No generation is passed in here as it is for the background task, so the command itself has to
// notice the account change. The caller gets an error that names the cause, not just a missing
// write.
TEST_F(AutoTagAssetTest, ASwitchDuringTheCallWritesNothing) {
  const std::vector<std::tuple<const char*, std::function<void()>, std::string>> switches = {
      {"account", [] { auto transition = account_boundary::begin_transition(); },
       "account changed while an account-scoped operation was in flight"},
      {"organisation", [this] { settings({{"ai_provider", "openai"}, {"active_org_id", "o2"}}); },
       "request rejected (403): That project does not belong to the active workspace."},
  };
  for (const auto& [name, flip, message] : switches) {
    SCOPED_TRACE(name);
    // The state changes while the command waits for its reply, and the reply itself is usable.
    // Only a check made after the call can keep "new" out of the sidecar.
    srv.set_fallback([&](const test::RecordedRequest&) {
      flip();
      return model_reply(R"({"tags":["x"],"description":"new"})");
    });
    const test::CommandAnswer a = tag("p1", "a.png");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], message) << a.text;
    EXPECT_EQ(tags_of(), before());
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
  }
  // One request per row: both refusals came after the call and not from the checks before it.
  EXPECT_EQ(srv.requests().size(), 2u);
  EXPECT_TRUE(refs->calls.empty());
}

// A legacy project has its folder directly under the data root instead of in the projects folder.
// The command must read the image and save the tags there.
TEST_F(AutoTagAssetTest, ALegacyProjectFolderIsFound) {
  types::Registry r = registry::load_registry_current();
  // Copies the second project, p2 in the order of SetUp, so the new entry belongs to the active
  // organisation and passes the access check.
  types::Project legacy = r.projects.at(1);
  legacy.id = "old1";
  legacy.client_id.reset();
  r.projects.push_back(legacy);
  registry::save_registry_unchecked(r);
  fs::create_directories(root() / "old1" / "images");
  std::ofstream(root() / "old1" / "images" / "a.png", std::ios::binary) << kPng;
  // Makes sure the id really resolves to the legacy folder; otherwise the rest would test an
  // ordinary project.
  ASSERT_EQ(workspace::project_dir_path("old1"), root() / "old1");

  srv.push(model_reply(R"({"tags":["legacy"]})"));
  const test::CommandAnswer a = tag("old1", "a.png");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(tags_of("old1").tags, std::vector<std::string>{"legacy"});
  // Saving the tags must not start a second folder for the same project in the usual place.
  EXPECT_FALSE(fs::exists(workspace::projects_dir() / "old1"));
}

}  // namespace
}  // namespace zorv::app
