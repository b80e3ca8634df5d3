// The brand screen's commands over a scripted analysis step: what an analysis answers, records
// and announces, the guards before and after it, the client's entity lock, the saved input and
// last error, and the guidelines draft against a loopback model.
#include "app/brand_commands.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat_learning.hpp"
#include "app/command_guards.hpp"
#include "app/document_ingest.hpp"
#include "app/memory_commands.hpp"
#include "app/services.hpp"
#include "llm/keys.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "memory/distill_lock.hpp"
#include "memory/engine.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/learning_context.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/brain_fakes.hpp"
#include "support/command_harness.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "types/registry.hpp"
#include "workspace/scope_overlay.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Answer = test::CommandAnswer;
using brand_analyzer::BrandAnalysisResult;
using brand_analyzer::BrandInput;

// The account generation the tests start from. kGen - 1 serves as a stale one and kGen + 1 as the
// one after a transition, so the value must be at least 1.
constexpr std::uint64_t kGen = 7;
// An ordinary JSON null cannot be the marker, because a focusGaps that is sent as null is a case
// of its own.
const Json kNoGaps = "(absent)";  // marks an argument left out of the call

// The text is sent as one streamed delta followed by the end marker. dump() escapes line breaks in
// the content, which keeps the JSON on a single "data:" line as the event format requires.
test::FakeResponse sse_reply(const std::string& content) {
  test::FakeResponse r;
  r.content_type = "text/event-stream";
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", content}}}}})}};
  r.body.push_back({"data: " + delta.dump() + "\n\ndata: [DONE]\n\n"});
  return r;
}

// The two parameters are what the telemetry checks depend on: the token total is split between
// input and output, and an incomplete deep research is recorded as not successful. The remaining
// values only have to come back unchanged.
BrandAnalysisResult result_of(std::uint32_t tokens, bool complete) {
  BrandAnalysisResult r;
  r.brand_data = types::FreeJson(Json{{"brand", {{"name", "Northwind"}}}});
  r.facts_created = 4;
  r.memory_items_created = 2;
  r.tokens_used = tokens;
  r.deep_research_complete = complete;
  return r;
}

// What one run of the scripted analysis step saw.
struct Seen {
  std::string client_id;
  std::string key;
  BrandInput input;
  // Empty when no gaps were passed on, which the tests keep apart from a list with entries.
  std::optional<std::vector<std::string>> gaps;
  std::uint64_t generation = 0;
  // The generation carried by the research context. It is stored beside the plain argument to
  // check that both name the same account state.
  std::uint64_t context_generation = 0;
  // The number of account writes open while the analysis ran. It should be 0, since an analysis
  // can take long and an open write would last as long.
  std::size_t writes_open = 0;
  bool lock_held = false;
};

// The analysis step as a script: each run is recorded, may be held until released, runs the
// case's action and answers the case's outcome (a result by default).
class ScriptedAnalysis {
 public:
  using Outcome = std::expected<BrandAnalysisResult, AppError>;
  // The hook is process-wide and captures this object, so the destructor has to remove it before
  // the object is gone. The emitter is handed on to run() because the real step also reports its
  // progress through it.
  ScriptedAnalysis() {
    set_brand_analysis_for_testing([this](const brand_analyzer::BrandEmitter& emitter,
                                          const shell::AppHandle&, std::string_view key,
                                          std::string_view client_id, BrandInput input,
                                          std::optional<std::vector<std::string>> gaps,
                                          std::uint64_t generation,
                                          const research::ResearchContext& context,
                                          const CancelToken&) { return run(emitter, key, client_id, std::move(input), std::move(gaps), generation, context); });
  }
  ~ScriptedAnalysis() { set_brand_analysis_for_testing({}); }

  // An empty function brings back the default result. The setting stays for the following runs
  // until it is replaced, and clear() does not touch it.
  void answer(std::function<Outcome()> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  // Runs of the named client stop inside the step until release(), while runs of other clients
  // pass. This lets a test keep one command in its middle for as long as it needs.
  void hold(std::string client) {
    std::lock_guard lock(mu_);
    held_client_ = std::move(client);
  }
  // An emptied name matches no client, so every held run wakes and goes on.
  void release() {
    std::lock_guard lock(mu_);
    held_client_.clear();
    cv_.notify_all();
  }
  // Counts the runs since the last clear(). The 20 s limit turns a command that never reaches the
  // step into a failed check instead of a hang.
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_.size() >= n; });
  }
  // A copy is returned because commands on other threads may add entries while the test looks at
  // them.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  // The lock and write states are read on entry, before any waiting, so they describe the moment
  // the command called the step. Then the run is recorded, held if asked, and answered.
  Outcome run(const brand_analyzer::BrandEmitter& emitter, std::string_view key,
              std::string_view client_id, BrandInput input,
              std::optional<std::vector<std::string>> gaps, std::uint64_t generation,
              const research::ResearchContext& context) {
    Seen s{std::string(client_id), std::string(key), std::move(input), std::move(gaps),
           generation, context.account_generation, account_boundary::active_writes_for_testing(),
           memory::distill_lock(client_id)->held()};
    std::function<Outcome()> outcome;
    {
      std::unique_lock lock(mu_);
      seen_.push_back(std::move(s));
      cv_.notify_all();
      // The result of the wait is ignored: after 20 s a held run goes on by itself, so a test that
      // stops early at an ASSERT does not leave its thread stuck for good.
      cv_.wait_for(lock, 20s, [&] { return held_client_ != client_id; });
      // Copied under the lock and called after it is released, so that a long or nested action
      // does not block seen() or release() on another thread.
      outcome = outcome_;
    }
    emitter(brand_analyzer::kBrandProgressEvent, Json{{"clientId", std::string(client_id)}, {"phase", "done"}});
    // With no outcome set the step succeeds with 7 tokens, an odd number that shows how the
    // telemetry rounds its halves.
    return outcome ? outcome() : Outcome(result_of(7, true));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::string held_client_;
  std::function<Outcome()> outcome_;
};

class BrandCommandsTest : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    install_services();
    account_boundary::set_generation_for_testing(kGen);
    llm::BaseTable bases = llm::default_bases();
    // The provider's address is pointed at the loopback server, so the guidelines tests reach
    // their scripted model.
    bases[llm::Provider::OpenAI] = srv_.url("/openai");
    llm::set_default_bases(bases);
    ::setenv("OPENAI_API_KEY", "sk-brand", 1);
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    types::Registry r;
    for (const char* org : {"o1", "o2"}) r.orgs.push_back(types::Org{org, org, "2026-01-01T00:00:00Z", {}});
    // Clients c1 and c3 belong to o1, the active organisation, and c2 to o2. That gives the guards
    // a foreign client, and the lock test two clients of one workspace.
    for (const auto& [id, org] : {std::pair{"c1", "o1"}, std::pair{"c2", "o2"}, std::pair{"c3", "o1"}}) {
      types::Client c;
      c.id = id;
      c.name = std::string("Client ") + id;
      c.org_id = org;
      r.clients.push_back(c);
      fs::create_directories(root() / "clients" / id);
    }
    registry::save_registry_unchecked(r);
    window_ = app_.create_window(shell::WindowConfig{});
    // Commands may send events from other threads, so the callback and the readers share mu_.
    // Names are kept with their payloads because progress and result events arrive in one list.
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), std::string(payload)});
    });
  }
  void TearDown() override {
    srv_.stop();
    // The address table is process-wide. Left as it is, it would send later tests to a server that
    // has been stopped.
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // Commands that run at the same time each get a harness of their own, while the application and
  // the memory engine are shared, so their events reach the same window. The memory commands are
  // registered too because one test asks for the memories a restart removed.
  std::unique_ptr<test::CommandHarness> harness() {
    auto h = std::make_unique<test::CommandHarness>(
        Context{.app_handle = std::make_shared<shell::AppHandle>(app_.handle()),
                .memory_engine = engine_});
    register_brand_commands(h->dispatcher());
    register_memory_commands(h->dispatcher());
    return h;
  }
  Answer call(const std::string& name, Json args) {
    // The number of open writes before and after must agree, or the command has leaked one. Tests
    // with commands on several threads call their harness directly, since a write opened by
    // another command would disturb this count.
    const std::size_t writes = account_boundary::active_writes_for_testing();
    Answer a = harness_->call(name, std::move(args));
    EXPECT_EQ(account_boundary::active_writes_for_testing(), writes) << name << " kept a write";
    return a;
  }
  static Json analyze_args(const std::string& client = "c1", const std::string& org = "o1",
                           std::uint64_t generation = kGen) {
    return {{"clientId", client},
            {"input", {{"name", "Northwind"}, {"website", "https://northwind.example"}}},
            {"expectedAccountGeneration", generation},
            {"expectedOrgId", org}};
  }
  // With kNoGaps the argument is left out altogether; any other value, null included, is sent as
  // it is.
  static Json rerun_args(const std::string& mode, const Json& gaps) {
    Json args = analyze_args();
    args["mode"] = mode;
    if (gaps != kNoGaps) args["focusGaps"] = gaps;
    return args;
  }
  // The brand-analyzed events sent so far (the progress events apart).
  std::vector<std::string> analyzed() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_)
      if (name == kBrandAnalyzedEvent) out.push_back(payload);
    return out;
  }
  std::size_t progress_events() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == brand_analyzer::kBrandProgressEvent;
    return n;
  }
  // Every line of the client's telemetry logs.
  std::vector<Json> telemetry(const std::string& client = "c1") const {
    std::vector<Json> out;
    const fs::path dir = root() / "clients" / client / ".telemetry";
    if (!fs::exists(dir)) return out;
    for (const auto& file : fs::directory_iterator(dir)) {
      std::istringstream lines(test::slurp(file.path()));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  fs::path last_error_file(const std::string& client = "c1") const {
    return root() / "clients" / client / brand_analyzer::kBrandLastErrorFile;
  }
  // No value means that the file is absent. A file that is there but broken throws here, so it
  // cannot pass for "no error recorded".
  std::optional<Json> last_error(const std::string& client = "c1") const {
    if (!fs::exists(last_error_file(client))) return std::nullopt;
    return Json::parse(test::slurp(last_error_file(client)));
  }
  void add_memory(const std::string& text) {
    ASSERT_TRUE(memory::append_memory_item("c1", test::memory_item("c1", text)));
  }
  // A feed that cannot be read counts as empty, so a test that expects the brain to be kept must
  // compare with a number above zero.
  static std::size_t feed_size() {
    return memory::read_memory_feed("c1").value_or(std::vector<types::MemoryItem>{}).size();
  }
  // The other settings are read first and written back, so the provider chosen in SetUp survives
  // the switch. Outcomes call this from inside a run to change the workspace in the middle of a
  // command.
  static void switch_active_org(const std::string& org) {
    types::Settings s;
    auto read = workspace::get_settings_retrying();
    if (read) s = *read;
    s.active_org_id = org;
    ASSERT_TRUE(workspace::save_settings_raw(s));
  }

  test::FakeHttpServer srv_;
  test::InstalledBrainOps ops_;
  ScriptedAnalysis analysis_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_{rt_, shell::Plugins{}};
  std::shared_ptr<shell::Window> window_;
  std::shared_ptr<memory::MemoryEngine> engine_ = std::make_shared<memory::MemoryEngine>();
  // Must come after app_ and engine_: its initialiser calls harness(), which uses both, and
  // members are built in declaration order.
  std::unique_ptr<test::CommandHarness> harness_ = harness();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(BrandCommandsTest, AnAnalysisAnswersRecordsAndAnnouncesItsOutcome) {
  using Outcome = ScriptedAnalysis::Outcome;
  const AppError failure = AppError::network("the model service is down");
  // Each row gives what the step answers and what must be left behind: the telemetry line, the
  // last-error file and the event. The total of 7 tokens is recorded as 3 and 3, that of 10 as 5
  // and 5. In the last two rows the outcome itself switches the workspace, after the first guards
  // have passed, so nothing may be recorded for either a result or a failure.
  const struct Case {
    const char* label;
    std::string command;
    Json args;
    std::function<Outcome()> outcome;  // empty: result_of(7, true)
    bool earlier_raw = false;          // a last-error file with a raw text is there before
    bool ok;
    std::string message;  // the refusal's message when !ok
    std::optional<Json> line;  // the telemetry line's checked fields; none: no line
    bool last_error;           // a last-error file of this run
    bool event;
  } cases[] = {
      {"success", "analyze_brand_cmd", analyze_args(), {}, false, true, "",
       Json{{"model", "deepseek/deepseek-v4.1-flash"}, {"tokens_in", 3}, {"tokens_out", 3},
            {"latency_ms", 0}, {"success", true}, {"error", nullptr}, {"step", "brand_analysis"},
            {"cost", nullptr}},
       false, true},
      {"deep research incomplete", "analyze_brand_cmd", analyze_args(),
       [] { return Outcome(result_of(10, false)); }, false, true, "",
       Json{{"tokens_in", 5}, {"tokens_out", 5}, {"success", false},
            {"error", "Some deep-research passes were unavailable"}},
       false, true},
      {"analyzer error", "analyze_brand_cmd", analyze_args(),
       [&] { return Outcome(std::unexpect, failure); }, true, false, failure.message(),
       Json{{"model", "deepseek/deepseek-v4.1-flash"}, {"tokens_in", 0}, {"tokens_out", 0},
            {"success", false}, {"error", failure.message()}, {"step", "brand_analysis"}},
       true, false},
      {"workspace switched during the run", "analyze_brand_cmd", analyze_args(),
       [] {
         switch_active_org("o2");
         return Outcome(result_of(7, true));
       },
       false, false, "request rejected (403): The active workspace changed before this operation completed.",
       std::nullopt, false, false},
      {"failed run after the switch", "rerun_brand_cmd", rerun_args("addon", Json::array({"tone"})),
       [&] {
         switch_active_org("o2");
         return Outcome(std::unexpect, failure);
       },
       false, false, failure.message(), std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Rows that switch the workspace leave o2 active, so each row starts by going back to o1 and
    // removing the files, events and runs of the row before.
    switch_active_org("o1");
    fs::remove_all(root() / "clients/c1/.telemetry");
    fs::remove(last_error_file());
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    analysis_.clear();
    if (c.earlier_raw)
      test::spit(last_error_file(), R"({"at":"2026-01-01T00:00:00+00:00","error":"old","raw":"compile text"})");
    analysis_.answer(c.outcome);

    const Answer a = call(c.command, c.args);
    ASSERT_EQ(a.ok, c.ok) << a.text;
    const std::vector<Seen> seen = analysis_.seen();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].client_id, "c1");
    EXPECT_EQ(seen[0].key, "sk-brand");
    EXPECT_EQ(seen[0].input.website, "https://northwind.example");
    EXPECT_EQ(seen[0].generation, kGen);
    EXPECT_EQ(seen[0].context_generation, kGen);
    // Read inside the run: the guards may open a write, but it has to be closed again before the
    // long step starts.
    EXPECT_EQ(seen[0].writes_open, 0U) << "an account write was held across the analysis";
    EXPECT_TRUE(seen[0].lock_held);
    // The client's lock is held during the step and must be free once the command has answered, on
    // success and refusal alike.
    EXPECT_FALSE(memory::distill_lock("c1")->held());
    if (c.ok) {
      // The outcome is called a second time to rebuild the expected result. That has no side
      // effect, because the rows that switch the workspace are refused and do not come here.
      const BrandAnalysisResult expected = c.outcome ? *c.outcome() : result_of(7, true);
      EXPECT_EQ(a.text, json::to_compact(expected));
    } else {
      EXPECT_EQ(a.value["message"], c.message);
    }

    const std::vector<Json> lines = telemetry();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1U);
      // Only the fields named in the row are compared, so the line may hold more. The timestamp
      // changes from run to run and is checked for its type alone.
      for (const auto& [key, value] : c.line->items()) EXPECT_EQ(lines[0][key], value) << key;
      EXPECT_TRUE(lines[0]["timestamp"].is_string());
    } else {
      EXPECT_TRUE(lines.empty()) << Json(lines).dump();
    }

    const std::optional<Json> file = last_error();
    if (c.last_error) {
      ASSERT_TRUE(file);
      EXPECT_EQ((*file)["error"], failure.message());
      // The time has been replaced while the raw text of the earlier file stays, so the record is
      // merged and not written anew.
      EXPECT_NE((*file)["at"], "2026-01-01T00:00:00+00:00");
      EXPECT_EQ((*file)["raw"], "compile text") << "the earlier raw text is kept";
    } else if (!c.earlier_raw) {
      EXPECT_FALSE(file) << file->dump();
    }

    const std::vector<std::string> sent = analyzed();
    if (c.event) {
      ASSERT_EQ(sent.size(), 1U);
      const std::string expected_result = json::to_compact(c.outcome ? *c.outcome() : result_of(7, true));
      // The payload is compared as text, with its key order. It carries the generation and user
      // the run began with, so a window can tell which account the result is for.
      EXPECT_EQ(sent[0], R"({"clientId":"c1","result":)" + expected_result +
                             R"(,"accountGeneration":7,"accountUserId":""})");
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // The analyzer's own events reach the windows through the application handle.
    EXPECT_EQ(progress_events(), 1U);
  }
}

TEST_F(BrandCommandsTest, TheRerunModeAndFocusGapsAreComparedExactly) {
  using Gaps = std::optional<std::vector<std::string>>;
  const std::vector<std::string> two = {"voice", "audience"};
  // "cleared" says whether the brain is emptied before the run and "passed" is the gap list that
  // reaches the step. Only the exact word restart clears, and only the exact word addon with a
  // list that has entries passes gaps. A different case, an added blank, or a missing, null or
  // empty list gives a plain analysis, not a refusal.
  const struct {
    std::string mode;
    Json gaps;
    bool cleared;
    Gaps passed;
  } cases[] = {
      {"restart", kNoGaps, true, std::nullopt},
      {"restart", Json(two), true, std::nullopt},
      {"Restart", kNoGaps, false, std::nullopt},
      {" restart", kNoGaps, false, std::nullopt},
      {"addon ", Json(two), false, std::nullopt},
      {"Addon", Json(two), false, std::nullopt},
      {"addon", kNoGaps, false, std::nullopt},
      {"addon", nullptr, false, std::nullopt},
      {"addon", Json::array(), false, std::nullopt},
      {"addon", Json(two), false, two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.gaps.dump());
    add_memory("warm tones only");
    // Read after the memory is added, so it is above zero and a wrongly emptied feed cannot look
    // like an unchanged one.
    const std::size_t before = feed_size();
    analysis_.clear();
    const Answer a = call("rerun_brand_cmd", rerun_args(c.mode, c.gaps));
    ASSERT_TRUE(a.ok) << a.text;
    ASSERT_EQ(analysis_.seen().size(), 1U);
    EXPECT_EQ(analysis_.seen()[0].gaps, c.passed);
    EXPECT_EQ(feed_size(), c.cleared ? 0U : before);
  }
  // analyze_brand_cmd takes no mode: the brain stays and no gaps are passed.
  analysis_.clear();
  Json args = analyze_args();
  args["mode"] = "restart";
  args["focusGaps"] = two;
  ASSERT_TRUE(call("analyze_brand_cmd", args).ok);
  // The additional arguments are ignored, not refused: the call succeeds and no gaps arrive.
  EXPECT_EQ(analysis_.seen()[0].gaps, Gaps());
  EXPECT_GT(feed_size(), 0U);
}

TEST_F(BrandCommandsTest, ARestartWithoutAKeyClearsTheBrainAndRecordsNothing) {
  add_memory("warm tones only");
  add_memory("no stock photos");
  ::unsetenv("OPENAI_API_KEY");
  // The expected text is taken from the key lookup itself, so this test does not break when the
  // wording changes.
  std::string key_error;
  try {
    (void)llm::active_key();
    FAIL() << "a key is still found";
  } catch (const AppError& e) {
    key_error = e.message();
  }
  const Answer a = call("rerun_brand_cmd", rerun_args("restart", kNoGaps));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["message"], key_error);
  EXPECT_TRUE(analysis_.seen().empty());
  // The brain is cleared before the key is looked up, so the restart has taken effect although no
  // analysis could start.
  EXPECT_EQ(feed_size(), 0U);
  // The cleared memories are not lost: both can still be listed for recovery.
  const Answer removed = call("brain_recoverable_memories", {{"clientId", "c1"}});
  ASSERT_TRUE(removed.ok) << removed.text;
  std::vector<std::string> texts;
  for (const Json& m : removed.value) texts.push_back(m["item"]["text"]);
  EXPECT_EQ(texts.size(), 2U) << removed.text;
  // A run that stops at the missing key is not counted as an analysis, so it leaves no telemetry
  // line, no last error and no event.
  EXPECT_TRUE(telemetry().empty());
  EXPECT_FALSE(last_error());
  EXPECT_TRUE(analyzed().empty());
  EXPECT_FALSE(memory::distill_lock("c1")->held());
}

TEST_F(BrandCommandsTest, TheGuardsRefuseBeforeAnythingRuns) {
  // Asking safe_segment for the message ties the refusal to the rule that checks the id, whatever
  // its wording.
  const std::string unsafe = fsutil::safe_segment("../o1").error().message();
  // Each row breaks one rule. In the last one c2 really belongs to o2, so the membership check
  // passes and the refusal can only come from o2 not being the active organisation.
  const struct {
    const char* label;
    Json args;
    std::string message;
  } cases[] = {
      {"unknown client", analyze_args("zz"), "request rejected (404): Client zz not found"},
      {"client of another organisation", analyze_args("c2"),
       "request rejected (403): That client does not belong to the captured workspace."},
      {"stale generation", analyze_args("c1", "o1", kGen - 1), account_boundary::kRefusal},
      {"unsafe organisation id", analyze_args("c1", "../o1"), unsafe},
      {"organisation not active", analyze_args("c2", "o2"),
       "request rejected (403): The active workspace changed before this operation completed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* command : {"analyze_brand_cmd", "rerun_brand_cmd"}) {
      Json args = c.args;
      // Restart is the mode that empties the brain before the analysis, so a guard that ran too
      // late would show in the feed size below.
      if (std::string(command) == "rerun_brand_cmd") args["mode"] = "restart";
      add_memory("kept");
      const std::size_t before = feed_size();
      const Answer a = call(command, args);
      ASSERT_FALSE(a.ok) << command;
      // Some refusals are an object with a message and others a bare JSON value, so both forms are
      // accepted.
      EXPECT_EQ(a.value.is_object() ? a.value["message"] : a.value, c.message) << command;
      EXPECT_EQ(feed_size(), before) << "a refused rerun cleared the brain";
    }
  }
  EXPECT_TRUE(analysis_.seen().empty());
  for (const char* client : {"c1", "c2"}) {
    EXPECT_TRUE(telemetry(client).empty());
    EXPECT_FALSE(last_error(client));
  }
  EXPECT_TRUE(analyzed().empty());
  // A refused call must not create a folder for a client that does not exist.
  EXPECT_FALSE(fs::exists(root() / "clients" / "zz"));
  // A missing or mistyped argument is the dispatcher's refusal.
  Json no_input = analyze_args();
  no_input.erase("input");
  EXPECT_FALSE(call("analyze_brand_cmd", no_input).ok);
  Json bad_input = analyze_args();
  // The input has a website but no name, and the name is required.
  bad_input["input"] = {{"website", "x"}};
  EXPECT_FALSE(call("analyze_brand_cmd", bad_input).ok);
  EXPECT_TRUE(analysis_.seen().empty());
}

// ---- The entity lock ----

TEST_F(BrandCommandsTest, AnalysesOfOneClientRunOneAfterTheOtherAndOfTwoSideBySide) {
  analysis_.hold("c1");
  // The harness is declared before its future. A future from std::async waits for its thread when
  // destroyed, so in this order the thread ends before the harness it uses is gone, even after a
  // failed ASSERT.
  auto first_harness = harness();
  auto first = std::async(std::launch::async, [&] { return first_harness->call("analyze_brand_cmd", analyze_args()); });
  // From here the first command is inside the step and holds the lock of c1, which the rest of the
  // test builds on.
  ASSERT_TRUE(analysis_.wait_entered(1));

  // Another client's analysis runs meanwhile.
  auto side = harness();
  // This call finishes while c1 is still held, so the lock belongs to a client and not to the
  // whole application.
  const Answer other = side->call("analyze_brand_cmd", analyze_args("c3"));
  ASSERT_TRUE(other.ok) << other.text;

  // The second analysis of c1 expects the next generation: its guard would refuse now, so it
  // succeeds only when its checks run after the switch below.
  auto second_harness = harness();
  auto second = std::async(std::launch::async, [&] {
    return second_harness->call("analyze_brand_cmd", analyze_args("c1", "o1", kGen + 1));
  });
  // Polls for about 2 s until the second command is seen waiting. Without this the switch could
  // come before the command had started, and the test would not show that a waiting command checks
  // late.
  for (int i = 0; i < 2000 && memory::distill_lock("c1")->waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(memory::distill_lock("c1")->waiters(), 1U);
  EXPECT_EQ(analysis_.seen().size(), 2U) << "only the first c1 run and the c3 run entered";
  { auto transition = account_boundary::begin_transition(); }
  // The transition has ended with its block and raised the generation from 7 to 8, the number the
  // second command was given.
  ASSERT_EQ(account_boundary::generation(), kGen + 1);
  // The switch alone must not wake the second command; it goes on waiting for the lock until the
  // held run is released.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  analysis_.release();

  const Answer a = first.get();
  EXPECT_FALSE(a.ok);
  // The first command began under generation 7 and ends under 8, so its finished result is refused
  // at the check after the run.
  EXPECT_EQ(a.value["message"], account_boundary::kRefusal) << "the first result is discarded";
  const Answer b = second.get();
  ASSERT_TRUE(b.ok) << b.text;
  const std::vector<Seen> seen = analysis_.seen();
  ASSERT_EQ(seen.size(), 3U);
  // The runs entered in the order c1, c3, c1. The last entry carries 8, which shows that the
  // waiting command made its checks after it got the lock.
  EXPECT_EQ(seen[2].generation, kGen + 1);
  // Only the second c1 run and the c3 run were recorded and announced.
  EXPECT_EQ(telemetry("c1").size(), 1U);
  EXPECT_EQ(telemetry("c3").size(), 1U);
  // One event for c3 and one for the second run of c1; the discarded first run sends none.
  EXPECT_EQ(analyzed().size(), 2U);
}

TEST_F(BrandCommandsTest, AChatLearningRunOnTheClientWaitsForTheAnalysis) {
  std::atomic<bool> analysis_answered{false};
  std::atomic<bool> learned_before_answer{false};
  // The handler runs on the server's side while the commands run on other threads, which is why
  // the two flags are atomic.
  srv_.set_fallback([&](const test::RecordedRequest&) {
    if (!analysis_answered) learned_before_answer = true;
    return sse_reply("[{\"kind\":\"tone\",\"text\":\"calm\"}]");
  });
  analysis_.hold("c1");
  auto analysis_harness = harness();
  auto analysis = std::async(std::launch::async, [&] {
    Answer a = analysis_harness->call("analyze_brand_cmd", analyze_args());
    analysis_answered = true;
    return a;
  });
  ASSERT_TRUE(analysis_.wait_entered(1));

  // The learning context is tied to the same client and the generation now in force, so nothing
  // but the client's lock should hold the learning back.
  auto ctx = memory::LearningContext::capture(llm::Provider::OpenAI, "sk-brand", std::nullopt, "msg",
                                              "client:c1", "chat:r1", kGen,
                                              std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(ctx) << ctx.error().message();
  LearningTaskInputs in{"sk-brand", "c1", "", "Keep it calm", "Noted.", false, std::move(*ctx)};
  auto learning = std::async(std::launch::async, [&] { return run_learning_task(in); });
  for (int i = 0; i < 2000 && memory::distill_lock("c1")->waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  // The learning run queues on the same lock the analysis holds. The two would otherwise change
  // one client's memory at the same time.
  ASSERT_EQ(memory::distill_lock("c1")->waiters(), 1U);
  // While it waits no request has gone to the model, so the lock is taken before the model is
  // asked and not just before the result is stored.
  EXPECT_TRUE(srv_.requests().empty());
  // The analysis answers first (the scripted step has to finish), then the learning goes on.
  analysis_.release();
  ASSERT_TRUE(analysis.get().ok);
  const auto learned = learning.get();
  ASSERT_TRUE(learned) << learned.error().message();
  // Once the lock is free, the learning makes its single model request.
  EXPECT_EQ(srv_.requests().size(), 1U);
  EXPECT_FALSE(learned_before_answer);
}

TEST_F(BrandCommandsTest, TheLifetimeLockReleasesOnEveryRefusal) {
  // An unknown client, a client of another organisation and an organisation id with a path in it.
  // The checks run with the lock already taken, so each refusal has to give it back.
  for (const auto& [client, org] : {std::pair{"zz", "o1"}, std::pair{"c2", "o1"}, std::pair{"c1", "../x"}}) {
    auto held = lock_brand_client_lifetime(client, kGen, org);
    EXPECT_FALSE(held) << client;
    EXPECT_FALSE(memory::distill_lock(client)->held()) << client;
  }
  {
    // On success the caller gets the holder and keeps the lock for as long as that object lives.
    // The end of this block releases it, as the check after it shows.
    auto held = lock_brand_client_lifetime("c1", kGen, "o1");
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(held->holds());
    EXPECT_EQ(account_boundary::active_writes_for_testing(), 0U) << "the write ends before the return";
  }
  EXPECT_FALSE(memory::distill_lock("c1")->held());
  // A wait that its token ends gives up without the lock.
  memory::DistillHolder other = memory::distill_lock("c1")->acquire();
  CancelSource stop;
  auto waiting = std::async(std::launch::async, [&] { return lock_brand_client_lifetime("c1", kGen, "o1", stop.token()); });
  for (int i = 0; i < 2000 && memory::distill_lock("c1")->waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Cancelled after the polling has seen the waiter, so it is a wait in progress that ends and not
  // a call that starts with a cancelled token.
  stop.cancel();
  const auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), AppError::network("request cancelled").message());
  // Giving up must not disturb the lock of the one who holds it.
  EXPECT_TRUE(other.holds());
}

// ---- Saved input and last error ----

TEST_F(BrandCommandsTest, TheSavedInputIsWrittenAndReadBack) {
  const fs::path file = root() / "clients/c1" / brand_analyzer::kBrandInputFile;
  // No file, an unreadable one and one that is not JSON all answer null, so the screen can open
  // with an empty form instead of an error.
  EXPECT_EQ(call("get_brand_input_cmd", {{"clientId", "c1"}}).text, "null");
  fs::create_directories(file);  // unreadable: a folder
  EXPECT_EQ(call("get_brand_input_cmd", {{"clientId", "c1"}}).text, "null");
  // fs::remove can delete the folder because it is still empty.
  fs::remove(file);
  test::spit(file, "{not json");
  EXPECT_EQ(call("get_brand_input_cmd", {{"clientId", "c1"}}).text, "null");

  const Json input = {{"name", "Northwind"}, {"instagram", "@northwind"}, {"image_paths", {"/tmp/a.png"}}};
  ASSERT_TRUE(call("set_brand_input_cmd", {{"clientId", "c1"}, {"input", input}}).ok);
  const Answer read = call("get_brand_input_cmd", {{"clientId", "c1"}});
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value["name"], "Northwind");
  EXPECT_EQ(read.value["instagram"], "@northwind");
  // The image paths were sent but are not kept: reading back gives the key with a null value.
  EXPECT_TRUE(read.value["image_paths"].is_null());
  // Three fields were sent and 13 come back, since the ones that are not set are listed too.
  EXPECT_EQ(read.value.size(), 13U);

  const std::string other = "request rejected (403): That client does not belong to the active workspace.";
  EXPECT_EQ(call("set_brand_input_cmd", {{"clientId", "c2"}, {"input", input}}).value["message"], other);
  EXPECT_EQ(call("get_brand_input_cmd", {{"clientId", "c2"}}).value["message"], other);
  EXPECT_EQ(call("get_brand_input_cmd", {{"clientId", "zz"}}).value["message"],
            "request rejected (404): Client zz not found");
  // The refused save for c2 must not have written anything.
  EXPECT_FALSE(fs::exists(root() / "clients/c2" / brand_analyzer::kBrandInputFile));
  EXPECT_FALSE(call("set_brand_input_cmd", {{"clientId", "c1"}, {"input", {{"name", 3}}}}).ok);
}

TEST_F(BrandCommandsTest, TheLastErrorShowsOnlyItsTimeAndText) {
  // The file has the keys raw, error and at, while the answer has at and error in that order: the
  // raw text stays out of what the screen gets. A missing or mistyped field turns the whole answer
  // into null, with no partial result.
  const struct {
    const char* label;
    std::optional<std::string> file;  // none: a folder in its place
    std::string answer;
  } cases[] = {
      {"readable", R"({"raw":"compile text","error":"boom","at":"2026-02-01T10:00:00+00:00"})",
       R"({"at":"2026-02-01T10:00:00+00:00","error":"boom"})"},
      {"at a number", R"({"at":5,"error":"boom"})", "null"},
      {"no error", R"({"at":"2026-02-01T10:00:00+00:00"})", "null"},
      {"not JSON", "{at", "null"},
      {"unreadable", std::nullopt, "null"},
  };
  EXPECT_EQ(call("get_brand_last_error_cmd", {{"clientId", "c1"}}).text, "null");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // remove_all is used because the path may hold a file or, in the unreadable case, a folder.
    fs::remove_all(last_error_file());
    if (c.file) {
      test::spit(last_error_file(), *c.file);
    } else {
      fs::create_directories(last_error_file());
    }
    const Answer a = call("get_brand_last_error_cmd", {{"clientId", "c1"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, c.answer);
  }
  EXPECT_EQ(call("get_brand_last_error_cmd", {{"clientId", "c2"}}).value["message"],
            "request rejected (403): That client does not belong to the active workspace.");
}

TEST_F(BrandCommandsTest, TheBrandFileCommandsWaitOutNoTransition) {
  // The transition stays open until the end of the test. A command that waited for it to finish
  // would therefore hang here, so the refusal has to come at once.
  auto transition = account_boundary::begin_transition();
  for (const auto& [name, args] :
       {std::pair{"get_brand_input_cmd", Json{{"clientId", "c1"}}},
        std::pair{"set_brand_input_cmd", Json{{"clientId", "c1"}, {"input", {{"name", "N"}}}}},
        std::pair{"get_brand_last_error_cmd", Json{{"clientId", "c1"}}}}) {
    const Answer a = call(name, args);
    ASSERT_FALSE(a.ok) << name;
    EXPECT_EQ(a.value["message"], account_boundary::kRefusal) << name;
  }
  EXPECT_FALSE(fs::exists(root() / "clients/c1" / brand_analyzer::kBrandInputFile));
}

// ---- Guidelines ----

TEST(BrandGuidelinesPrompt, HasTheHouseStructure) {
  const std::string_view p = kGuidelinesSystemPrompt;
  std::size_t chars = 0;
  // Counts characters, not bytes: continuation bytes of UTF-8 have the form 10xxxxxx and are
  // skipped, so the three-byte em dash counts as one. The fixed total makes any change to the
  // prompt, however small, show up here.
  for (const char ch : p) chars += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  EXPECT_EQ(chars, 1274U);
  EXPECT_TRUE(p.starts_with("You draft a compact brand-guidelines working document (the one-page card "
                            "genre, not the 30-section book) for a creative studio's client. "));
  EXPECT_NE(p.find("\n\nHard rules:\n- Output ONLY the markdown document. No commentary, no code fences.\n"),
            std::string_view::npos);
  EXPECT_NE(p.find("`# <Client> \u2014 Brand Guidelines`"), std::string_view::npos);
  EXPECT_NE(p.find("`v1 (draft) \u00b7 <date> \u00b7 owner: <owner>`"), std::string_view::npos);
  EXPECT_NE(p.find("The one line, Foundation, Voice, Visuals, Where it lives, Open questions."),
            std::string_view::npos);
  EXPECT_TRUE(p.ends_with("\n- Keep the whole document under 6000 characters."));
  // Rules are counted by their line start "\n- ", so a dash inside a sentence does not count.
  std::size_t rules = 0;
  for (std::size_t at = p.find("\n- "); at != std::string_view::npos; at = p.find("\n- ", at + 1)) ++rules;
  EXPECT_EQ(rules, 7U);
}

class BrandGuidelinesTest : public BrandCommandsTest {
 protected:
  // Fills in c1 when the case names no client, so the rows need only the arguments they are about.
  Answer draft(Json args) {
    args["clientId"] = args.value("clientId", "c1");
    return call("generate_brand_guidelines_cmd", std::move(args));
  }
  // An ASSERT cannot be used in a function that returns a value, so an empty list is reported with
  // EXPECT and answered with null to avoid calling back() on it.
  Json last_request() {
    const auto requests = srv_.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? Json() : Json::parse(requests.back().body);
  }
  std::string user_text() {
    const Json body = last_request();
    return body["messages"].back()["content"].get<std::string>();
  }
};

TEST_F(BrandGuidelinesTest, TheRequestCarriesTheAnswersAndTheSection) {
  srv_.set_fallback([](const test::RecordedRequest&) { return sse_reply("# Client c1 - Brand Guidelines"); });
  // The second entry is blank on purpose: it must be missing from the block the model is sent.
  const Json voice = {{"voice", {{"answer", "Warm and plain"}}}, {"blank", {{"answer", "  "}}}};
  // Answers that are not an object, or hold nothing but blank or non-text entries, are sent as
  // "{}" and the draft still goes ahead. A null section asks for the whole document, while an
  // empty string still counts as a section and gives the heading "## " without a name.
  const struct {
    const char* label;
    Json args;
    std::string answers;  // the answers block as sent
    std::string ending;
  } cases[] = {
      {"array", {{"answers", Json::array({1, 2})}}, "{}", "\nReturn the full markdown document.\n"},
      {"string", {{"answers", "text"}}, "{}", "\nReturn the full markdown document.\n"},
      {"null", {{"answers", nullptr}, {"section", nullptr}}, "{}", "\nReturn the full markdown document.\n"},
      {"all blank", {{"answers", {{"a", {{"answer", " "}}}, {"b", {{"answer", 3}}}}}}, "{}",
       "\nReturn the full markdown document.\n"},
      {"voice", {{"answers", voice}, {"section", "Voice"}},
       "{\n  \"voice\": {\n    \"answer\": \"Warm and plain\"\n  }\n}",
       "\nRedraft ONLY the `## Voice` section. Return exactly that one section (heading line "
       "included), nothing else.\n"},
      {"empty section", {{"answers", voice}, {"section", ""}},
       "{\n  \"voice\": {\n    \"answer\": \"Warm and plain\"\n  }\n}",
       "\nRedraft ONLY the `## ` section. Return exactly that one section (heading line included), "
       "nothing else.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer a = draft(c.args);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value, "# Client c1 - Brand Guidelines");
    const Json body = last_request();
    // Compared with a tolerance because 0.2 has no exact binary form and may have passed through a
    // narrower float on its way.
    EXPECT_NEAR(body["temperature"].get<double>(), 0.2, 1e-6);
    // The request may carry the model name without a leading provider part, so it is matched
    // against the end of the clamped name.
    EXPECT_TRUE(llm::clamp_model(llm::Provider::OpenAI, kGuidelinesModel).ends_with(body["model"].get<std::string>()))
        << body["model"];
    EXPECT_FALSE(body.contains("tools"));
    ASSERT_EQ(body["messages"].size(), 2U);
    EXPECT_EQ(body["messages"][0]["content"], std::string(kGuidelinesSystemPrompt));
    EXPECT_EQ(body["messages"][1]["role"], "user");
    const std::string text = user_text();
    EXPECT_TRUE(text.starts_with("Client: Client c1\nDate: ")) << text;
    // The words before the block are part of the search, so the answers are found in their place
    // and must end with a line break right after the last brace.
    EXPECT_NE(text.find("present):\n" + c.answers + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nWhat is already on file about this brand:\n[CLIENT: Client c1."), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(c.ending)) << text;
  }
}

TEST_F(BrandGuidelinesTest, TheDraftGoesAheadWithoutTheBrainAndForAnyOrganisation) {
  // The reply has blank lines and spaces at both ends. They are trimmed from the draft, while the
  // empty line between the two headings stays.
  srv_.set_fallback([](const test::RecordedRequest&) { return sse_reply("\n\n  # Client c2 - Brand Guidelines\n\n## Voice  \n\n"); });
  scopes::Scope closed;
  closed.kind = scopes::ScopeKind::client;
  closed.id = "client:c2";
  // The client's scope does not share its memory, so the request must leave out the part about
  // what is on file, and the draft must still be written.
  closed.overlays.memory_shared = false;
  ASSERT_TRUE(scopes::save_scope_in(root(), closed));
  // c2 belongs to o2 while o1 is active: no organisation check.
  const Answer a = draft({{"clientId", "c2"}, {"answers", Json::object()}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value, "# Client c2 - Brand Guidelines\n\n## Voice");
  const std::string text = user_text();
  EXPECT_TRUE(text.starts_with("Client: Client c2\n")) << text;
  EXPECT_EQ(text.find("What is already on file"), std::string::npos) << text;
  // One draft costs one model request, without a retry or a second pass.
  EXPECT_EQ(srv_.requests().size(), 1U);
  // Nothing is written.
  EXPECT_TRUE(fs::is_empty(root() / "clients/c2"));
}

TEST_F(BrandGuidelinesTest, TheKeyComesFirstAndAnUnknownClientIsRefused) {
  srv_.set_fallback([](const test::RecordedRequest&) { return sse_reply("x"); });
  // With a key present the call gets as far as the client lookup, which refuses it. The same
  // arguments fail differently below, once the key is gone.
  EXPECT_EQ(draft({{"clientId", "zz"}, {"answers", nullptr}}).value["message"],
            "request rejected (404): Client zz not found");
  ::unsetenv("OPENAI_API_KEY");
  std::string key_error;
  try {
    (void)llm::active_key();
  } catch (const AppError& e) {
    key_error = e.message();
  }
  // The catch block above is the only place that fills the text, so this stops the test if a key
  // was still found and the comparisons would mean nothing.
  ASSERT_FALSE(key_error.empty());
  // The key is asked for before the client is looked up.
  EXPECT_EQ(draft({{"clientId", "zz"}, {"answers", nullptr}}).value["message"], key_error);
  EXPECT_EQ(draft({{"answers", nullptr}}).value["message"], key_error);
  // None of the refused calls, with or without a key, may reach the model.
  EXPECT_TRUE(srv_.requests().empty());
  EXPECT_FALSE(draft({{"answers", nullptr}, {"section", 3}}).ok);
}

}  // namespace
}  // namespace zorv::app
