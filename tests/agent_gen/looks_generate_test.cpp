// The Looks generation bridge in one process: a headless application whose window listener
// stands in for the Looks page, the account, project, organisation and user checks before the
// event, the answers, the 780 s limit and the tool call's stop on a fake clock, and the races
// between an answer, the limit and a stop.
#include "agent_gen/looks_generate.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/clock_wait.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "support/error_text.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::agent_gen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Args needs this value outside the fixture class. The static_assert in the LooksBridgeTest
// constructor stops the build if it drifts from kGeneration.
constexpr std::uint64_t kRequestGeneration = 7;  // the fixture's account generation

const std::string kNote =
    "Generated on the Looks page with Zorv-hosted models. Outputs landed in Project Assets.";

// The text is appended untrimmed, so a message with outer spaces keeps them: rejected(404, "x") is
// "request rejected (404): x".
std::string rejected(int status, std::string_view text) {
  return "request rejected (" + std::to_string(status) + "): " + std::string(text);
}

// What a tool call hands to looks_generate_json.
struct Args {
  // These defaults pass every check made before the event, so a test that changes one field
  // exercises the check on that field.
  std::string project_id = "p1";
  std::string kind = "image";
  std::string prompt = "a red fox";
  std::string engine = "zorv:flux";
  std::vector<std::string> references = {"assets/ref-1.png", "assets/ref-2.png"};
  std::optional<std::string> look_id;
  std::uint64_t generation = kRequestGeneration;
  std::string user_id = "local";
  std::string org_id = "o1";
};

Json generate(const Args& a, const CancelToken& cancel) {
  return looks_generate_json(a.project_id, a.kind, a.prompt, a.engine, a.references, a.look_id,
                             a.generation, a.user_id, a.org_id, cancel);
}

// One looks_generate_json call on a plain thread: its result object as text, or its error's
// message.
class Generation {
 public:
  // The thread captures this, so the object must stay at one address while the call runs; start()
  // therefore hands it out through a unique_ptr. Only an AppError becomes text, and any other
  // exception leaving the thread would end the process.
  Generation(Args args, CancelToken cancel)
      : thread_([this, args = std::move(args), cancel = std::move(cancel)] {
          try {
            result_ = generate(args, cancel).dump();
          } catch (const AppError& e) {
            result_ = e.message();
          }
        }) {}
  // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
  // would call std::terminate.
  ~Generation() {
    if (thread_.joinable()) thread_.join();
  }
  // Blocks until the call has ended. The join also makes the write to result_ visible here, so no
  // lock is needed, and a repeated call returns the same text.
  std::string result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  // Declared before thread_, because the thread starts during construction and may write here at
  // once.
  std::string result_;
  std::thread thread_;
};

// Json sorts its keys, so the dump can be compared as text with the dumped result. The count is
// taken before saved is moved from.
std::string outcome_text(std::vector<std::string> saved, std::string engine, std::string kind = "image") {
  Json j;
  j["count"] = saved.size();
  j["engine"] = std::move(engine);
  j["note"] = kNote;
  j["projectId"] = "p1";
  j["route"] = "looks";
  j["saved"] = std::move(saved);
  j["type"] = std::move(kind);
  return j.dump();
}

// Plays the Looks page: the window listener stores each event, and a test reads the request id
// from it and answers with agent_looks_generate_finish. mutex_ guards events_ between the listener
// and the test thread.
class LooksBridgeTest : public test::OrgFixture {
 protected:
  LooksBridgeTest() {
    static_assert(kGeneration == kRequestGeneration);
    arrange("o1");
    // The first handle set is the one that stays, so a leftover one has to be cleared before this
    // fixture's own can take effect.
    reset_app_handle_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(kLooksGenerateEvent), [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      events_.push_back(OrderedJson::parse(payload));
    });
    // Set last, when the window is already listening, so that no request can send its event before
    // there is a listener to record it.
    set_app_handle(app_.handle());
  }
  // The handle is global to the process and is dropped here, before app_ is destroyed, so that it
  // does not carry over into the next test.
  ~LooksBridgeTest() override { reset_app_handle_for_testing(); }

  std::unique_ptr<Generation> start(Args args = {}, CancelToken cancel = {}) {
    return std::make_unique<Generation>(std::move(args), std::move(cancel));
  }
  // The i-th event (from 0), once it has been sent.
  OrderedJson event(std::size_t i) {
    // The index counts all events of the test, not those of one request. The list only grows, so
    // the i-th event is still in place when the lock is taken again. If it never came, the failure
    // is recorded and a null value returned.
    EXPECT_TRUE(test::eventually([&] { return event_count() > i; })) << "no event " << i;
    const std::lock_guard lock(mutex_);
    return i < events_.size() ? events_[i] : OrderedJson();
  }
  std::size_t event_count() {
    const std::lock_guard lock(mutex_);
    return events_.size();
  }
  static std::string id_of(const OrderedJson& event) { return event.value("requestId", ""); }
  // A refused call: its message. The token has ended, so a call that got past its checks ends at
  // once instead of waiting.
  static std::string refusal(const Args& a) {
    CancelSource stopped;
    stopped.cancel();
    return test::message_of([&] { (void)generate(a, stopped.token()); });
  }

  // The clock comes before the runtime, whose timers read it.
  test::InstalledFakeClock clock_;
  // app_ is built on this runtime, so the runtime is declared first and destroyed after it.
  runtime::Runtime rt_{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<OrderedJson> events_;
};

TEST_F(LooksBridgeTest, TheRequestGoesToThePageAndEachKindOfAnswerComesBack) {
  struct Case {
    std::optional<std::string> look_id, error, engine;
    std::vector<std::string> saved;
    std::string want;
  };
  // The second case has a real error, which wins over the saved files and keeps its spaces. In the
  // third the error is blank and counts as none, and the missing engine becomes "zorv:auto". In
  // the last an engine given as an empty string stays empty, and no files is a success with count
  // 0.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "zorv:flux-pro", {"a.png", "b.png"},
       outcome_text({"a.png", "b.png"}, "zorv:flux-pro")},
      {"look-1", " quota exceeded ", std::nullopt, {"ignored.png"}, rejected(400, " quota exceeded ")},
      {std::nullopt, "   ", std::nullopt, {"c.png"}, outcome_text({"c.png"}, "zorv:auto")},
      {std::nullopt, std::nullopt, "", {}, outcome_text({}, "")},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Args args;
    args.look_id = c.look_id;
    auto generation = start(args);
    // Each pass sends exactly one event, so the case number is also the event number.
    const OrderedJson sent = event(i);
    const std::string id = id_of(sent);
    EXPECT_TRUE(ids::is_uuid(id) && id == text::to_ascii_lowercase(id)) << id;
    for (const auto& seen : ids) EXPECT_NE(seen, id) << "every request has its own id";
    ids.push_back(id);
    // The ordered type keeps insertion order, so comparing the dumps checks the order of the keys
    // as well as their values.
    const OrderedJson want_payload = {
        {"requestId", id},          {"accountGeneration", kGeneration},
        {"accountUserId", "local"}, {"orgId", "o1"},
        {"projectId", "p1"},        {"kind", "image"},
        {"prompt", "a red fox"},    {"engine", "zorv:flux"},
        {"references", {"assets/ref-1.png", "assets/ref-2.png"}},
        {"lookId", c.look_id ? OrderedJson(*c.look_id) : OrderedJson(nullptr)}};
    EXPECT_EQ(sent.dump(), want_payload.dump()) << "keys in their order, lookId null when absent";
    // The entry already exists when the event is seen, so a page that answers at once finds the
    // request waiting.
    EXPECT_EQ(pending_looks_count(), 1u);

    EXPECT_TRUE(agent_looks_generate_finish(id, c.saved, c.error, c.engine));
    EXPECT_EQ(generation->result(), c.want) << i;
    EXPECT_FALSE(agent_looks_generate_finish(id, c.saved, c.error, c.engine)) << "answered once";
    EXPECT_EQ(pending_looks_count(), 0u);
  }
}

TEST_F(LooksBridgeTest, TwoRequestsWaitApartAndAnIdInFlightIsNotTakenOver) {
  auto image = start();
  Args video_args;
  video_args.kind = "video";
  video_args.engine = "zorv:kling-video";
  auto video = start(video_args);
  const OrderedJson first = event(0);
  const OrderedJson second = event(1);
  ASSERT_NE(id_of(first), id_of(second));
  // The two threads start in no fixed order, so event 0 may belong to the video. The kind tells
  // which id is which.
  const bool first_is_image = first["kind"] == "image";
  const std::string image_id = id_of(first_is_image ? first : second);
  const std::string video_id = id_of(first_is_image ? second : first);
  EXPECT_EQ(pending_looks_count(), 2u);

  // The same id again, as the registry sees it and through the whole request: refused, and the
  // waiting one is still the one that gets the answer.
  const auto again = PendingLooksGeneration::register_request(image_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), rejected(400, kLooksRequestInFlight));
  // looks_generate_json takes no request id, so a chosen one has to go in through looks_generate.
  // The token never ends, so a refusal cannot come from a stop.
  LooksGenerateRequest duplicate{.request_id = image_id,
                                 .account_generation = kGeneration,
                                 .account_user_id = "local",
                                 .org_id = "o1",
                                 .project_id = "p1",
                                 .kind = "image"};
  EXPECT_EQ(test::message_of([&] { (void)looks_generate(duplicate, CancelToken::never()); }),
            rejected(400, kLooksRequestInFlight));
  EXPECT_EQ(event_count(), 2u) << "nothing sent for the duplicate";
  EXPECT_EQ(pending_looks_count(), 2u);

  // The video is answered first whichever request was sent first, which shows that answers are
  // matched by id and not by order.
  EXPECT_TRUE(agent_looks_generate_finish(video_id, {"clip.mp4"}, std::nullopt, "zorv:kling-video"));
  EXPECT_EQ(video->result(), outcome_text({"clip.mp4"}, "zorv:kling-video", "video"));
  EXPECT_EQ(pending_looks_count(), 1u) << "the image request still waits";
  EXPECT_TRUE(agent_looks_generate_finish(image_id, {"a.png"}, std::nullopt, std::nullopt));
  EXPECT_EQ(image->result(), outcome_text({"a.png"}, "zorv:auto"));
}

TEST_F(LooksBridgeTest, EachCheckBeforeTheEventRefusesAndSendsNothing) {
  struct Case {
    const char* name;
    Args args;
    std::string want;
  };
  auto with = [](auto change) {
    Args a;
    change(a);
    return a;
  };
  // Each case breaks one field of an otherwise valid call. The project failures carry a status,
  // 404 or 403, while a stale generation (6 against 7) and a changed user or organisation give
  // their message without the "request rejected" prefix.
  const std::vector<Case> cases = {
      {"stale generation", with([](Args& a) { a.generation = kGeneration - 1; }),
       account_boundary::kRefusal},
      {"unknown project", with([](Args& a) { a.project_id = "p9"; }),
       rejected(404, "Project p9 not found")},
      {"project of another organisation", with([](Args& a) { a.project_id = "p2"; }),
       rejected(403, "That project does not belong to the active workspace.")},
      {"another active organisation", with([](Args& a) { a.org_id = "o2"; }),
       std::string(kLooksAccountChanged)},
      {"no organisation", with([](Args& a) { a.org_id = ""; }), std::string(kLooksAccountChanged)},
      {"another user", with([](Args& a) { a.user_id = "u-2"; }), std::string(kLooksAccountChanged)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.args), c.want) << c.name;
    EXPECT_EQ(event_count(), 0u) << c.name;
    EXPECT_EQ(pending_looks_count(), 0u) << c.name;
  }

  reset_app_handle_for_testing();
  EXPECT_EQ(refusal(Args{}), rejected(400, kLooksNeedsApp)) << "no handle";
  EXPECT_EQ(pending_looks_count(), 0u);
  EXPECT_EQ(event_count(), 0u);

  // The first handle stays: a later one does not replace it.
  set_app_handle(app_.handle());
  {
    runtime::Runtime other_rt{runtime::RuntimeOptions{1, 1, 1000ms}};
    shell::Application other(other_rt);
    // Had this replaced the first handle, the next call would find its application gone at the end
    // of the block and fail with kLooksUnreachable, and no event would reach this fixture's
    // window.
    set_app_handle(other.handle());
  }
  auto generation = start();
  const std::string id = id_of(event(0));
  EXPECT_TRUE(agent_looks_generate_finish(id, {"a.png"}, std::nullopt, "zorv:flux"));
  EXPECT_EQ(generation->result(), outcome_text({"a.png"}, "zorv:flux"));
}

TEST_F(LooksBridgeTest, AHandleWhoseApplicationEndedGives500AndLeavesNothing) {
  // Without this the fixture's handle would stay in force and the one set below would be ignored.
  reset_app_handle_for_testing();
  {
    runtime::Runtime gone_rt{runtime::RuntimeOptions{1, 1, 1000ms}};
    shell::Application gone(gone_rt);
    // The handle remains set after its application is destroyed at the closing brace. That gives
    // 500, whereas having no handle at all gives 400.
    set_app_handle(gone.handle());
  }
  EXPECT_EQ(refusal(Args{}), rejected(500, kLooksUnreachable));
  EXPECT_EQ(pending_looks_count(), 0u) << "the entry went with the failed emit";
  EXPECT_EQ(event_count(), 0u);
}

TEST_F(LooksBridgeTest, TheLimitIs780SecondsFromTheRequest) {
  auto answered = start();
  const std::string first = id_of(event(0));
  // One second short of the limit. clock_moved() follows each advance so that the waits look at
  // the new time.
  clock_.fake->advance(779s);
  clock_moved();
  EXPECT_TRUE(agent_looks_generate_finish(first, {"a.png"}, std::nullopt, "zorv:flux"));
  EXPECT_EQ(answered->result(), outcome_text({"a.png"}, "zorv:flux")) << "779 s: still waiting";

  auto late = start();
  const std::string second = id_of(event(1));
  // This request began at 779 s on the fake clock, so its limit falls at 779 + 780 = 1559 s and
  // the advance lands exactly on it. The clock may move only after the event has shown that the
  // request is under way, or the limit would be counted from the later time.
  clock_.fake->advance(780s);
  clock_moved();
  EXPECT_EQ(late->result(), rejected(400, kLooksTimedOut));
  EXPECT_EQ(pending_looks_count(), 0u);
  EXPECT_FALSE(agent_looks_generate_finish(second, {"a.png"}, std::nullopt, std::nullopt))
      << "an answer after the limit finds nobody";
}

TEST_F(LooksBridgeTest, AStoppedToolCallEndsTheWait) {
  CancelSource tool;
  auto stopped = start(Args{}, tool.token());
  const std::string first = id_of(event(0));
  tool.cancel();  // the clock never moves: only the stop ends this wait
  EXPECT_EQ(stopped->result(), rejected(400, kLooksCancelled));
  EXPECT_EQ(pending_looks_count(), 0u);
  EXPECT_FALSE(agent_looks_generate_finish(first, {"a.png"}, std::nullopt, std::nullopt));

  // A tool call that runs out of its own time is stopped too; that is not the page's time-out.
  const CancelSource short_tool = CancelSource::with_timeout(CancelToken::never(), 60s);
  auto timed = start(Args{}, short_tool.token());
  const std::string second = id_of(event(1));
  // 60 s is far below the limit of 780 s, so only the tool's own timeout can end this wait.
  clock_.fake->advance(60s);
  clock_moved();
  EXPECT_EQ(timed->result(), rejected(400, kLooksCancelled));
  EXPECT_FALSE(agent_looks_generate_finish(second, {"a.png"}, std::nullopt, std::nullopt));
}

TEST_F(LooksBridgeTest, TheAccountWriteIsNotHeldWhileWaiting) {
  auto generation = start();
  const std::string id = id_of(event(0));
  // A transition waits for every open write: it would wait for the whole generation if the
  // waiting call still held its write.
  auto transition = std::async(std::launch::async, [] {
    // Only the number leaves the lambda; the transition itself is a temporary that is destroyed
    // before the lambda returns.
    return account_boundary::begin_transition().generation();
  });
  // These 30 s are real time, unaffected by the fake clock, and bound the test if the transition
  // does block.
  ASSERT_EQ(transition.wait_for(30s), std::future_status::ready) << "the transition waited";
  EXPECT_GT(transition.get(), kGeneration);
  // The account generation has now moved past the one in the request, and the waiting call still
  // accepts its answer.
  EXPECT_TRUE(agent_looks_generate_finish(id, {"a.png"}, std::nullopt, "zorv:flux"));
  EXPECT_EQ(generation->result(), outcome_text({"a.png"}, "zorv:flux"));
}

TEST_F(LooksBridgeTest, AnAnswerRacingTheLimitAndAStopHasOneWinner) {
  for (int round = 0; round < 30; ++round) {
    CancelSource tool;
    auto generation = start(Args{}, tool.token());
    // Each round sends one event, so the round number is the index.
    const std::string id = id_of(event(static_cast<std::size_t>(round)));
    // Holds the three threads until all have arrived, so that the answer, the limit and the stop
    // overlap as closely as possible.
    std::latch go(3);
    // A plain bool is enough, because it is read only after the page thread has been joined.
    bool answered = false;
    std::thread page([&] {
      go.arrive_and_wait();
      answered = agent_looks_generate_finish(id, {"a.png"}, std::nullopt, "zorv:flux");
    });
    std::thread limit([&] {
      go.arrive_and_wait();
      clock_.fake->advance(780s);
      clock_moved();
    });
    std::thread stop([&] {
      go.arrive_and_wait();
      tool.cancel();
    });
    // All three are joined before the round ends: a late advance of 780 s would otherwise expire
    // the request of the next round.
    page.join();
    limit.join();
    stop.join();
    const std::string result = generation->result();
    // The page's view and the caller's must agree. If the finish call returned true, the files
    // have to be the result; if it returned false, either of the other two may have won.
    if (answered) {
      EXPECT_EQ(result, outcome_text({"a.png"}, "zorv:flux")) << round;
    } else {
      EXPECT_TRUE(result == rejected(400, kLooksTimedOut) || result == rejected(400, kLooksCancelled))
          << round << ": " << result;
    }
    // Whoever wins, the entry is gone, and a further answer to the same id finds nobody.
    EXPECT_EQ(pending_looks_count(), 0u) << round;
    EXPECT_FALSE(agent_looks_generate_finish(id, {}, std::nullopt, std::nullopt)) << round;
  }
}

}  // namespace
}  // namespace zorv::agent_gen
