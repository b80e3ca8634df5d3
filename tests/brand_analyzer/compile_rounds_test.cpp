// The compile rounds of a brand analysis against the scripted provider, on the installed fake
// clock with every pause and progress event recorded (a repairable first reply, unusable replies
// with their notices and back-offs, the final failure and its record, a transient failure, a
// provider that cannot be chosen, the deadline, an account switch during a back-off and a
// refused notice), the image analysis request, and the six deep-dive passes.

#include "brand_analyzer/compile_rounds.hpp"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "app/org_fixture.hpp"
#include "brand_analyzer/deep_dive.hpp"
#include "brand_analyzer/expert_chain.hpp"
#include "brand_analyzer/image_analysis.hpp"
#include "brand_analyzer/scripted_model.hpp"
#include "core/log_tap.hpp"
#include "llm/stream.hpp"
#include "memory/entity_files.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/log_capture.hpp"
#include "workspace/image_read.hpp"

namespace zorv::brand_analyzer {
namespace compile_rounds_test {

using namespace brand_test;
namespace fs = std::filesystem;

// A compile reply with every required value, cut off inside its last string.
const std::string kUsable = [] {
  // Built from the table of required paths, so the reply follows the table when paths are added or
  // removed. Indexing creates the missing objects on the way down, and each leaf gets content of
  // the type its path asks for.
  Json compile = Json::object();
  for (const CompilePath& path : BRAND_COMPILE_REQUIRED_PATHS) {
    Json* node = &compile;
    for (std::string_view rest = path.path; !rest.empty();) {
      const std::size_t slash = rest.find('/');
      node = &(*node)[std::string(rest.substr(0, slash))];
      // A segment without a slash is the last one. Clearing `rest` here ends the loop, since
      // substr(npos + 1) would start again at the same segment.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    *node = path.array ? Json::array({"Calm"}) : Json("Quiet ferries");
  }
  return compile.dump();
}();
// The eight bytes taken off are the closing quote and braces and the end of the text "Quiet
// ferries". The reply no longer parses as it stands, but once closed it still has content at each
// required path.
const std::string kCutButRepairable = kUsable.substr(0, kUsable.size() - 8);
// There is no brace in this text, so neither the search for an object nor the repair of a cut one
// has anything to start from.
constexpr const char* kProse = "Northwind is a calm ferry line with navy branding.";

struct Event {
  std::string phase;
  std::string message;
};

// Fixture for the tests below: one organisation with its own key, a recorder for progress events,
// and the account generation that is passed to each call. A test that moves the generation
// afterwards makes its running call stale.
class BrandStepsTest : public ScriptedModelTest {
 protected:
  void SetUp() override {
    ScriptedModelTest::SetUp();
    test::arrange_orgs_with_clients("o1");
    settings({{"ai_provider", "openrouter"}, {"active_org_id", "o1"}});
    ASSERT_TRUE(account::set_local_openrouter_key("o1", kOwnKey));
    { auto transition = account_boundary::begin_transition(); }
    // Read after the transition above has ended, so that the calls start with the current number.
    // An older one would have them refused as belonging to another account.
    generation = account_boundary::generation();
  }
  BrandEmitter recorder() {
    return [this](std::string_view, const nlohmann::json& payload) {
      // The emitter may be called from a thread other than the test's, so writing and reading the
      // events share one mutex. The lambda holds a pointer to the fixture and must not outlive it.
      std::lock_guard lock(events_mu);
      events.push_back({payload["phase"], payload["message"]});
    };
  }
  Strings messages_sent() {
    std::lock_guard lock(events_mu);
    Strings out;
    for (const Event& e : events) out.push_back(e.message);
    return out;
  }
  // The rounds are run with the same key, client and prompt each time, so the tests differ only in
  // the scripted replies, the clock and the account state.
  std::expected<llm::StreamResult, AppError> compile(const BrandAnalyzer& analyzer) {
    return call_with_fallback_retrying(analyzer, recorder(), kOwnKey, "c1", "Analyze Northwind",
                                       generation);
  }
  static fs::path last_error_file() { return *memory::client_dir("c1") / kBrandLastErrorFile; }
  // The replies of the first model, one per request, then the last one again.
  void replies(std::vector<FakeResponse> in_order) {
    // `nth` counts the model's requests from 0, and past the end of the list the last reply
    // repeats. The list must hold at least one reply, because size() - 1 wraps on an empty one. It
    // is captured by value since the script runs after this function has returned.
    script(BRAND_EXPERT_MODELS[0], [in_order](std::size_t nth) {
      return in_order[std::min(nth, in_order.size() - 1)];
    });
  }

  std::mutex events_mu;
  std::vector<Event> events;
};

// The number in a notice is the round about to start, not the one that failed: notices({2, 3})
// gives the texts with (2/4) and (3/4). Round 1 has no notice.
Strings notices(std::initializer_list<int> rounds) {
  Strings out;
  for (int r : rounds) out.push_back("Server blip \u2014 retrying compile (" + std::to_string(r) + "/4)\u2026");
  return out;
}

TEST_F(BrandStepsTest, ARepairableFirstReplyIsAcceptedWithoutANotice) {
  replies({good(kCutButRepairable)});
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto reply = compile(analyzer);
  ASSERT_TRUE(reply) << reply.error().message();
  // The caller gets the text as the model sent it, still cut. The repair serves only to judge the
  // reply here, so whoever parses it later has to repair it again.
  EXPECT_EQ(reply->content, kCutButRepairable);
  EXPECT_EQ(messages_sent(), Strings{});
  EXPECT_EQ(driver.recorded(), Millis{});
  const Json body = Json::parse(srv.requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kCompileSystemPrompt));
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "Analyze Northwind"}}));
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
}

TEST_F(BrandStepsTest, UnusableRepliesAreRetriedAfterANoticeAndABackOff) {
  // Three kinds of unusable reply in turn: no object at all, an object without most of the
  // required paths, and an empty object in a fence. The fourth and last round then succeeds.
  replies({good(kProse), good("{\"who\": {}}"), good("```json\n{}\n```"), good(kUsable)});
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto reply = compile(analyzer);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, kUsable);
  EXPECT_EQ(messages_sent(), notices({2, 3, 4}));
  // One pause comes before each of rounds 2, 3 and 4. The first is two seconds and the later ones
  // eight, so the back-off does not go on growing.
  EXPECT_EQ(driver.recorded(), (Millis{2000ms, 8000ms, 8000ms}));
  EXPECT_NE(log.text().find("Brand compile round 1 returned unusable JSON (" +
                            std::to_string(std::string(kProse).size()) + " chars)"),
            std::string::npos)
      << log.text();
}

TEST_F(BrandStepsTest, FourUnusableRepliesEndWithTheRecordedParseError) {
  // The last reply differs from the others so that the record below can show which round's text it
  // keeps.
  replies({good(kProse), good(kProse), good(kProse), good("Fourth: no JSON either.")});
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto reply = compile(analyzer);
  ASSERT_FALSE(reply);
  const std::string text =
      "request rejected (500): Brand JSON parse error after 4 compile rounds: truncated or invalid";
  EXPECT_EQ(reply.error().message(), text);
  // The final failure is also written to the client's folder, with the same text as the returned
  // error, the raw reply of the last round and a time.
  const Json record = Json::parse(test::slurp(last_error_file()));
  EXPECT_EQ(record["error"], text);
  EXPECT_EQ(record["raw"], "Fourth: no JSON either.");
  EXPECT_TRUE(record["at"].is_string());
}

// Moonshot serves one expert: the chain gives up on a rate limit well before the deadline.
TEST_F(BrandStepsTest, ARateLimitedRoundIsRetriedOnce) {
  llm::BaseTable bases = llm::default_bases();
  bases[llm::Provider::Moonshot] = srv.url("/moonshot");
  llm::set_default_bases(bases);
  settings({{"ai_provider", "moonshot"}, {"active_org_id", "o1"}});
  // Scripts are looked up by the model name found in the request, so the key must be the name that
  // this provider sends, not the prefixed one.
  const std::string moonshot_id = llm::Provider(llm::Provider::Moonshot).map_model("moonshot/kimi-k3");
  // Six laps of six tries, each the client's own four attempts.
  {
    std::lock_guard lock(mu);
    scripts[moonshot_id] = [](std::size_t nth) {
      // 6 laps x 6 tries x 4 attempts = 144, so requests 0 to 143 use up round 1 and request 144,
      // the first of round 2, gets the usable reply. If any of the three limits changes, this
      // number has to change with it.
      return nth < 144 ? FakeResponse::text(429, "{\"error\":{\"message\":\"slow down\"}}") : good(kUsable);
    };
  }
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const auto reply = call_with_fallback_retrying(analyzer, recorder(), "moonshot-key", "c1",
                                                 "Analyze Northwind", generation);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(messages_sent(), notices({2}));
  const std::string text = log.text();
  EXPECT_NE(text.find("Brand compile round 1 failed, retrying: stream interrupted: All models "
                      "failed for brand analysis: rate limited"),
            std::string::npos)
      << text;
  // Finding no such line shows that the 144 refusals all fell into round 1 and that round 2
  // succeeded at once.
  EXPECT_EQ(text.find("Brand compile round 2 failed"), std::string::npos);
  EXPECT_EQ(driver.recorded().back(), 2000ms) << "the round's back-off comes after the chain's";
}

TEST_F(BrandStepsTest, AProviderThatCannotBeChosenEndsTheRoundsAtOnce) {
  const BrandAnalyzer analyzer;
  // Choosing the provider reads the settings, so this makes the choice itself fail before a
  // request is made. Another round would meet the same error, which is why it is returned at once
  // as an Io error, without a notice.
  test::break_settings();
  const auto reply = compile(analyzer);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is<app_error::Io>()) << reply.error().message();
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(messages_sent(), Strings{}) << "no second round";
}

TEST_F(BrandStepsTest, TheDeadlinePassingDuringRoundTwoLetsThatRoundCount) {
  for (const bool usable : {true, false}) {
    SCOPED_TRACE(usable ? "round 2 usable" : "round 2 unusable");
    {
      std::lock_guard lock(mu);
      // The request count of a model carries over between the two runs of this loop. It is reset
      // so that `nth` starts at 0 again and 1 means round 2 in both.
      counts.clear();
    }
    const BrandAnalyzer analyzer;
    script(BRAND_EXPERT_MODELS[0], [&, usable](std::size_t nth) {
      // The whole budget passes while the second request is being answered. The deadline is
      // therefore still ahead when round 2 starts and behind when its reply is judged.
      if (nth == 1) fake->advance(kAnalysisBudget);  // while round 2 runs
      return nth == 1 && usable ? good(kUsable) : good(kProse);
    });
    // The server keeps the requests of both runs, so only the difference counts. The first run has
    // already moved the clock by a full budget, yet the second also gets two rounds, because the
    // budget is measured from the start of each call.
    const std::size_t before = srv.requests().size();
    PauseDriver driver(*fake);
    const auto reply = compile(analyzer);
    EXPECT_EQ(srv.requests().size() - before, 2U) << "no third round";
    if (usable) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->content, kUsable);
    } else {
      ASSERT_FALSE(reply);
      // Running out of time has its own text, without the count of four rounds used when the
      // rounds themselves run out. It is recorded in the same file.
      EXPECT_EQ(reply.error().message(), "stream interrupted: truncated or invalid brand JSON");
      EXPECT_EQ(Json::parse(test::slurp(last_error_file()))["error"], reply.error().message());
    }
  }
}

TEST_F(BrandStepsTest, AnAccountSwitchDuringABackOffIsAnsweredButNotRecorded) {
  replies({good(kProse)});
  // An earlier record is put in place so that the comparison at the end would notice an
  // overwritten file as well as a removed one.
  test::spit(last_error_file(), R"({"at": "2026-01-01T00:00:00+00:00", "error": "old"})");
  const std::string before = test::slurp(last_error_file());
  const BrandAnalyzer analyzer;
  // No pause driver is used here, so the back-off stays open on the fake clock until this thread
  // switches the account. Waiting for an active clock wait makes sure the switch falls inside the
  // back-off and not in round 1's request.
  auto actor = std::async(std::launch::async, [] {
    ASSERT_TRUE(test::eventually([] { return clock_waits_active() > 0; }));
    (void)account_boundary::begin_transition();
  });
  const auto reply = compile(analyzer);
  actor.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), kAccountChangedText);
  EXPECT_EQ(messages_sent(), notices({2}));
  // The result belongs to an account that is no longer the current one, so the error goes back to
  // the caller but nothing is written to the client's folder.
  EXPECT_EQ(test::slurp(last_error_file()), before);
}

// Calls `act` once, on the logging thread, when a line of the brand log holds `marker`.
class LogTrigger final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogTrigger(std::string marker, std::function<void()> act)
      : marker_(std::move(marker)), act_(std::move(act)) {}

 protected:
  // The base class calls this with the sink's mutex held, so `act_` runs under that lock. It must
  // not log to a logger that feeds this sink, or the thread would wait for itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (!fired_ && text.find(marker_) != std::string_view::npos) {
      // Set before the action runs, so that later lines holding the marker do not repeat it.
      fired_ = true;
      act_();
    }
  }
  void flush_() override {}

 private:
  std::string marker_;
  std::function<void()> act_;
  bool fired_ = false;
};

TEST_F(BrandStepsTest, ARefusedNoticeIsIgnoredAndTheWaitEndsWithTheAccountError) {
  replies({good(kProse)});
  const BrandAnalyzer analyzer;
  // The generation moves between round 1's reply and the notice (its publication unseen).
  const std::uint64_t g = generation;
  // The warning about the unusable reply is logged after round 1 and before the notice, which
  // makes it the hook for changing the generation at exactly that point. The fixture's own number
  // stays as it was, so the running call becomes stale.
  auto trigger = std::make_shared<LogTrigger>("returned unusable JSON", [g] {
    account_boundary::set_generation_for_testing(g + 1);
  });
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  log::add_tap(trigger);
  const auto reply = compile(analyzer);
  // The tap is removed before the first assertion, because a failed ASSERT returns from the test
  // and would leave the trigger attached for later tests.
  log::remove_tap(trigger);
  ASSERT_FALSE(reply);
  // The error is the refusal of a stale generation, not the text for a switch announced during a
  // wait, as in the test before. The refused notice is not the reported error, and no second
  // request and no record follow it.
  EXPECT_EQ(reply.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(messages_sent(), Strings{});
  EXPECT_EQ(srv.requests().size(), 1U);
  EXPECT_FALSE(fs::exists(last_error_file()));
  { auto transition = account_boundary::begin_transition(); }
}

// ---- image analysis

TEST_F(BrandStepsTest, TheImageRequestHoldsTheReadableOnesOfTheFirstTen) {
  script(BRAND_EXPERT_MODELS[0], always(good("Navy, white, long horizons.")));
  const auto png = testing::make_image(testing::FixtureFormat::Png, {});
  ASSERT_TRUE(png);
  const fs::path refs = root() / "clients" / "c1" / "refs";
  fs::create_directories(refs);
  // A folder outside the application's image roots.
  const fs::path elsewhere = root().parent_path() / (root().filename().string() + "-outside");
  fs::create_directories(elsewhere);
  // Removes the outside folder when the test ends, also when an ASSERT returns early. The overload
  // with an error code is used so that a failed removal does not throw from a destructor.
  struct Remove {
    fs::path p;
    ~Remove() { std::error_code ec; fs::remove_all(p, ec); }
  } remove_elsewhere{elsewhere};
  Strings paths;
  // Twelve paths cover each reason for leaving an image out: number 2 does not exist, number 5
  // lies outside the allowed roots, and 11 and 12 are past the limit of ten.
  for (int i = 1; i <= 12; ++i) {
    fs::path p = refs / (std::to_string(i) + ".png");
    if (i == 5) p = elsewhere / "5.png";
    if (i != 2) testing::write_file(p, *png);  // the second is missing
    paths.push_back(p.string());
  }
  // Checks the setup first: were this image readable, the count below would be wrong for a reason
  // unrelated to the request.
  ASSERT_FALSE(workspace::read_image_base64(paths[4])) << "the fifth lies outside the roots";
  const BrandAnalyzer analyzer;
  const auto text = analyzer.analyze_images(kOwnKey, paths, generation);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Navy, white, long horizons.");

  const Json body = Json::parse(srv.requests().at(0).body);
  EXPECT_EQ(body["messages"][0]["content"], std::string(kImageAnalysisSystem));
  EXPECT_NEAR(body["temperature"].get<double>(), 0.4, 1e-6);
  const Json& parts = body["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << parts.dump();
  // The limit is applied before the reading: ten paths are taken and two of them fail, which
  // leaves eight images and the text part. If unreadable paths were skipped first, 11 and 12 would
  // move up and there would be ten images.
  ASSERT_EQ(parts.size(), 1U + 8U) << "paths 1, 3, 4 and 6 to 10";
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", std::string(kImageAnalysisInstruction)}}));
  const Strings sent = {paths[0], paths[2], paths[3], paths[5], paths[6], paths[7], paths[8], paths[9]};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(parts[i + 1]["type"], "image_url");
    EXPECT_EQ(parts[i + 1]["image_url"]["url"], *workspace::read_image_base64(sent[i]));
  }

  // With no readable image the request is still sent. Its content stays an array that holds just
  // the instruction, and the call succeeds.
  const Strings unreadable = {paths[1], paths[4]};
  ASSERT_TRUE(analyzer.analyze_images(kOwnKey, unreadable, generation));
  const Json alone = Json::parse(srv.requests().at(1).body)["messages"][1]["content"];
  EXPECT_EQ(alone, Json::array({parts[0]}));
}

// ---- deep dives

// `count` distinct observations naming every kind of the pass (and `extra` after them).
std::string pass_reply(const DeepDivePass& pass, std::size_t count, const Json& extra = Json::array()) {
  // The kinds are used in turn, so a count at least as large as the kind list covers each of them.
  // The running number makes each text different, so that none can be taken for a repeat of
  // another.
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    items.push_back({{"kind", pass.required_kinds[i % pass.required_kinds.size()]},
                     {"text", std::string(pass.label) + " note " + std::to_string(i)}});
  for (const Json& e : extra) items.push_back(e);
  return "```json\n" + items.dump() + "\n```";
}

class DeepDiveTest : public BrandStepsTest {
 protected:
  // Every model answers pass i by `reply(i)` (none: a 400 refusal).
  void by_pass(std::function<std::optional<FakeResponse>(std::size_t)> reply) {
    // A pass is recognised by its system prompt, so the prompts in the table must differ from one
    // another. The answer does not depend on the model, which means a refused pass stays refused
    // however many models are tried.
    srv.set_fallback([reply](const test::RecordedRequest& r) {
      const Json body = Json::parse(r.body);
      const std::string system = body["messages"][0].value("content", "");
      for (std::size_t i = 0; i < kDeepDivePasses.size(); ++i) {
        if (system != kDeepDivePasses[i].prompt) continue;
        if (auto answer = reply(i)) return *answer;
      }
      // Reached when the pass has no reply and also when the system prompt matches no pass, so a
      // changed prompt shows up as a failed pass.
      return FakeResponse::text(400, "{\"error\":{\"message\":\"refused\"}}");
    });
  }
  DeepDiveResult dive(const BrandAnalyzer& analyzer) {
    return analyzer.deep_dive_research(recorder(), kOwnKey, "c1", "Brand name: Northwind", generation);
  }
};

TEST_F(DeepDiveTest, EveryPassMeetingItsThresholdGivesTheFlagAndOneBatch) {
  by_pass([](std::size_t i) -> std::optional<FakeResponse> {
    return good(pass_reply(kDeepDivePasses[i], kDeepDivePasses[i].minimum));
  });
  const BrandAnalyzer analyzer;
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::info);
  const DeepDiveResult result = dive(analyzer);
  EXPECT_TRUE(result.complete);
  // The minimum is 20 for the first pass and 15 for each of the other five: 20 + 75 = 95, the
  // number that the log line below also names.
  ASSERT_EQ(result.observations.size(), 20U + 5 * 15U);
  EXPECT_EQ(result.observations.front().text, "art direction & photography note 0");
  EXPECT_EQ(result.observations.back().text, "creative rules note 14");
  for (const types::MemoryItem& item : result.observations) {
    // These fields are filled in by the analyzer, since the replies carry only a kind and a text.
    // The shared creation time shows that the observations are stamped as one batch and not pass
    // by pass.
    EXPECT_EQ(item.id.size(), 8U);
    EXPECT_EQ(item.client_id, "c1");
    EXPECT_EQ(item.project_id, "");
    EXPECT_EQ(item.source_chat_id, "brand_analysis");
    EXPECT_EQ(item.created_at, result.observations.front().created_at);
  }
  Strings expected;
  for (const DeepDivePass& pass : kDeepDivePasses)
    expected.push_back("Deep research: " + std::string(pass.label) + "\u2026");
  // One event per pass, in the order of the table, with the label that also starts the observation
  // texts.
  EXPECT_EQ(messages_sent(), expected);
  EXPECT_NE(log.text().find("Brand deep-dive added 95 observations"), std::string::npos);
  const Json body = Json::parse(srv.requests().at(0).body);
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "Brand name: Northwind"}}));
  EXPECT_NEAR(body["temperature"].get<double>(), 0.5, 1e-6);
}

TEST_F(DeepDiveTest, ShortFailedOrOddPassesClearTheFlagAndKeepTheRest) {
  // Pass 0 gives 18 (of 20) with a blank text and an unlisted kind; pass 2 is refused by every
  // model.
  const Json extra = Json::array({{{"kind", "lighting"}, {"text", "   "}}, {{"kind", "mood"}, {"text", " Hushed "}}});
  by_pass([&](std::size_t i) -> std::optional<FakeResponse> {
    // 17 ordinary items, one with a blank text and one with a kind outside the pass's list. The
    // blank one is dropped and the other counts, so the pass ends at 18, two short of its minimum.
    if (i == 0) return good(pass_reply(kDeepDivePasses[0], 17, extra));
    if (i == 2) return std::nullopt;
    return good(pass_reply(kDeepDivePasses[i], kDeepDivePasses[i].minimum));
  });
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  PauseDriver driver(*fake);
  const DeepDiveResult result = dive(analyzer);
  EXPECT_FALSE(result.complete);
  // The short pass keeps its 18, the refused pass adds nothing and the other four give 15 each, 78
  // in all. Falling short clears the flag but does not discard what was found.
  ASSERT_EQ(result.observations.size(), 18U + 4 * 15U);
  // Places 0 to 16 hold the ordinary items. Place 17 holds the last item of the reply because the
  // blank one before it is gone; its unlisted kind is kept and its text is trimmed.
  EXPECT_EQ(result.observations[17].kind, "mood");
  EXPECT_EQ(result.observations[17].text, "Hushed");
  EXPECT_NE(log.text().find("Deep-dive 'styling & production' failed: stream interrupted: All "
                            "models failed for brand analysis: request rejected (400)"),
            std::string::npos)
      << log.text();
}

TEST_F(DeepDiveTest, AnAccountSwitchDropsEveryObservation) {
  by_pass([](std::size_t i) -> std::optional<FakeResponse> {
    // The passes count from 0, so this is the third. Its request was sent under the old account
    // and its reply arrives under the new one.
    if (i == 2) (void)account_boundary::begin_transition();  // while pass 2's request runs
    return good(pass_reply(kDeepDivePasses[i], kDeepDivePasses[i].minimum));
  });
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  const DeepDiveResult result = dive(analyzer);
  EXPECT_FALSE(result.complete);
  // The first two passes were finished before the switch, but their observations are dropped too,
  // because the batch as a whole belongs to the earlier account.
  EXPECT_TRUE(result.observations.empty());
  EXPECT_EQ(messages_sent().size(), 3U) << "the fourth pass's event was refused";
  EXPECT_NE(log.text().find("Deep-dive aborted: " + std::string(account_boundary::kRefusal)),
            std::string::npos)
      << log.text();
}

// Unlike the compile rounds, the deep dive returns no error. A caller sees an empty result with
// the flag cleared, and the log stays silent at warning level.
TEST_F(DeepDiveTest, AProviderThatCannotBeChosenGivesNothingWithoutAWarning) {
  test::break_settings();
  test::LogCapture log(std::string(kBrandLogTarget), spdlog::level::warn);
  const BrandAnalyzer analyzer;
  const DeepDiveResult result = dive(analyzer);
  EXPECT_FALSE(result.complete);
  EXPECT_TRUE(result.observations.empty());
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace compile_rounds_test
}  // namespace zorv::brand_analyzer
