// render_look: the route table and the hosted batch; the provider pre-check before anything is
// read; the hosted run against a runner on the application's command channel (the request, the
// terminal table with its evidence check, progress and foreign statuses ignored, both deadline
// texts on a fake clock, a stop during the wait, an application that has gone, two runs at once);
// the handler's hosted refusals; and the owned route's saving of images, which never takes the
// name of an image already there.
#include "looks/render_look_tool.hpp"

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/stored_renders.hpp"
#include "core/clock_wait.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "looks/hosted_run.hpp"
#include "orchestrator/run_signals.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"
#include "support/crash_harness.hpp"
#include "chat/spend_records.hpp"
#include "usage/render_spend.hpp"
#include "tools/agent_engines.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::looks::render_look_tool_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using directions_store::DirectionArtifact;

// Bounds each single read of a line from the channel in real time; the fake clock is not involved.
// It is a limit for a broken test, not a delay that a passing one waits out.
constexpr auto kWait = std::chrono::milliseconds(10000);

// Lets a refusal be compared as plain text. A call that returns normally gives "(no error)", which
// then shows up in the failed comparison. Exceptions other than AppError pass through and fail the
// test themselves.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "(no error)";
}

DirectionArtifact look_with(std::optional<Json> overrides) {
  DirectionArtifact a;
  a.id = "a1b2c3d4";
  a.name = "Harbour";
  a.created_at = "2026-12-28T10:00:00Z";
  a.base_prompt = "at dusk";
  a.direction = types::FreeJson(Json{{"lighting", {{"quality", "soft"}}}});
  a.compiled_prompt = "Harbour at dusk";
  a.mode = "full_9_step";
  // Without overrides the field stays unset, which is a different input from an object that has no
  // engine. The fixed id above matters too: it appears in the file names of saved renders and in
  // the expected texts of the tests below.
  if (overrides) a.overrides = types::FreeJson(std::move(*overrides));
  return a;
}

// The rows pin the order of choice. A look's engine counts when it is text that is not blank after
// trimming; otherwise the setting is used, and with neither the route is hosted. So " zorv " is
// hosted, while the number 3 falls through to the setting. Matching respects case and whole names:
// "Comfy" and "zorvv" are both refused as not runnable.
TEST(LookRenderRoute, TheEngineTable) {
  const std::string retired = "Look engine \"{}\" is a retired BYOK route. Choose an Zorv-hosted model in Looks, then render again.";
  const std::string other = "Look engine \"{}\" is not runnable. Choose an Zorv-hosted model in Looks.";
  // Puts the engine's name where the braces stand. The format is taken by value, so the two shared
  // texts stay unchanged for the next row.
  auto text = [](std::string format, const std::string& engine) { return format.replace(format.find("{}"), 2, engine); };
  struct Case {
    const char* label;
    std::optional<Json> overrides;
    std::optional<std::string> setting;
    std::string outcome;  // "hosted", "owned" or the error text
  };
  const Case cases[] = {
      {"no engine anywhere", std::nullopt, std::nullopt, "hosted"},
      {"a blank setting", std::nullopt, "  ", "hosted"},
      {"auto", Json{{"engine", "auto"}}, "comfy", "hosted"},
      {"zorv", Json{{"engine", " zorv "}}, std::nullopt, "hosted"},
      {"a zorv catalog id", Json{{"engine", "zorv:flux-2"}}, std::nullopt, "hosted"},
      {"comfy", Json{{"engine", "comfy"}}, std::nullopt, "owned"},
      {"Comfy with a capital", Json{{"engine", "Comfy"}}, std::nullopt, text(other, "Comfy")},
      {"fal", Json{{"engine", "fal:fal-ai/flux"}}, std::nullopt, text(retired, "fal:fal-ai/flux")},
      {"openai", Json{{"engine", "openai:gpt-image-1"}}, std::nullopt, text(retired, "openai:gpt-image-1")},
      {"openrouter", Json{{"engine", "openrouter:x"}}, std::nullopt, text(retired, "openrouter:x")},
      {"anything else", Json{{"engine", "zorvv"}}, std::nullopt, text(other, "zorvv")},
      {"the look's engine over the setting", Json{{"engine", "comfy"}}, "auto", "owned"},
      {"a blank look engine falls to the setting", Json{{"engine", "  "}}, "comfy", "owned"},
      {"a non-text look engine falls to the setting", Json{{"engine", 3}}, "zorv:x", "hosted"},
      {"overrides that are not an object", Json::array({"comfy"}), " comfy ", "owned"},
  };
  for (const Case& c : cases) {
    types::Settings settings;
    settings.render_engine = c.setting;
    std::string outcome;
    try {
      // The route's result is truthy for an owned engine and empty for the hosted one. A refusal
      // arrives as an exception, and its text then takes the place of the outcome.
      outcome = look_render_route(settings, look_with(c.overrides)) ? "owned" : "hosted";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is<app_error::Config>()) << c.label;
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
}

TEST(HostedLookBatch, OneToFourOnly) {
  const std::string bad = "request rejected (400): render_look batch must be an integer from 1 to 4.";
  struct Case {
    Json args;
    std::string outcome;
  };
  // A missing key means one image, but a key that is present must hold a JSON integer. That is why
  // null is refused although a missing key is accepted, and why 2.0 is refused although its value
  // is whole. The accepted range includes both ends, 1 and 4.
  const Case cases[] = {
      {Json::object(), "1"},          {Json::parse(R"({"batch":1})"), "1"}, {Json::parse(R"({"batch":4})"), "4"},
      {Json{{"batch", 3}}, "3"},      {Json::parse(R"({"batch":0})"), bad}, {Json::parse(R"({"batch":5})"), bad},
      {Json::parse(R"({"batch":2.5})"), bad}, {Json::parse(R"({"batch":2.0})"), bad},
      {Json::parse(R"({"batch":-1})"), bad},  {Json::parse(R"({"batch":null})"), bad},
      {Json::parse(R"({"batch":"2"})"), bad},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      outcome = std::to_string(hosted_look_batch(c.args));
    } catch (const AppError& e) {
      outcome = e.message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.args;
  }
}

class RenderLookToolTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    // The application handle is shared by the whole process, so it is cleared before and after
    // each test. A handle left by another test would let a render get past the refusal expected
    // when no window is there.
    orchestrator::run_signals::reset_app_handle_for_testing();
  }
  void TearDown() override { orchestrator::run_signals::reset_app_handle_for_testing(); }
  void save_look(const DirectionArtifact& a) const {
    const fs::path path = directions_store::artifact_path(project_, a.id);
    fs::create_directories(path.parent_path());
    // Written straight to the path where the store looks for the artifact, so a test can replace a
    // look simply by saving another one with the same id.
    test::spit(path, json::to_pretty(a));
  }
  static void settings_with(const std::function<void(types::Settings&)>& change) {
    types::Settings s;
    change(s);
    // A fatal assertion returns from this helper only, not from the test that called it. The
    // helper returns void because such assertions require it.
    ASSERT_TRUE(workspace::save_settings(s));
  }
  std::string project_;
};

TEST_F(RenderLookToolTest, ABlockedModelIsRefusedBeforeAnythingIsRead) {
  const std::string refusal = "request rejected (400): " + std::string(first_party_mcp::kProviderRefusal);
  // The project ids do not exist, or are left out, so a handler that read the project first would
  // answer with a different error. The rows also show that the model is trimmed and compared
  // without regard to case, and that a model which is not text does not hide a blocked engine
  // given beside it.
  for (const Json& args : {Json{{"model", "  ComfyUI-local "}, {"fileId", "no-such-project"}},
                           Json{{"model", 4}, {"engine", "COMFY"}, {"fileId", "no-such-project"}},
                           Json{{"engine", "higgsfield-v2"}, {"projectId", "nope"}, {"lookId", "x"}},
                           Json{{"model", "comfy:sdxl"}}}) {
    EXPECT_EQ(error_of([&] { h_render_look(args, account_boundary::generation()); }), refusal) << args;
  }
  // Not a blocked provider: the project is read next, and its error comes back.
  EXPECT_NE(error_of([&] { h_render_look({{"model", "zorv:auto"}, {"fileId", "no-such-project"}},
                                         account_boundary::generation()); }),
            refusal);
}

// The refusals are met in the order in which the handler reaches them: a blank look id, an unknown
// one, no application, and then an application without a workspace. Each call gets one step
// further than the one before, so the calls also pin the order of the checks.
TEST_F(RenderLookToolTest, LookIdAndTheHostedRefusals) {
  settings_with([](types::Settings& s) { s.render_engine = "zorv:auto"; });
  save_look(look_with(std::nullopt));
  const auto gen = account_boundary::generation();
  EXPECT_EQ(error_of([&] { h_render_look({{"fileId", project_}, {"lookId", " "}}, gen); }),
            "request rejected (400): render_look requires lookId.");
  // The id is trimmed before the lookup, so the message quotes "gone" without the spaces around
  // it.
  EXPECT_EQ(error_of([&] { h_render_look({{"fileId", project_}, {"lookId", " gone "}}, gen); }),
            "request rejected (404): Look \"gone\" not found in this file - call list_looks for the ids.");
  // The other spelling of the key is accepted as well. The look has no engine of its own, so the
  // setting saved above makes the route hosted, and that route stops because no application handle
  // is set.
  EXPECT_EQ(error_of([&] { h_render_look({{"fileId", project_}, {"look_id", "a1b2c3d4"}}, gen); }),
            "request rejected (503): " + std::string(kHostedNeedsWindow));

  runtime::Runtime rt{runtime::RuntimeOptions{1, 1, 1000ms}};
  shell::Application app{rt};
  // From here a window exists, so the same request moves on to the check of the workspace. Both
  // local objects end with the test's body, and TearDown then clears the handle that referred to
  // them.
  orchestrator::run_signals::set_app_handle(app.handle());
  EXPECT_EQ(error_of([&] { h_render_look({{"fileId", project_}, {"lookId", "a1b2c3d4"}}, gen); }),
            "request rejected (409): " + std::string(kHostedNeedsWorkspace));
  // The owned route of "comfy" ends at the blocked-provider refusal.
  save_look(look_with(Json{{"engine", "comfy"}}));
  EXPECT_EQ(error_of([&] { h_render_look({{"fileId", project_}, {"lookId", "a1b2c3d4"}}, gen); }),
            "request rejected (400): " + std::string(first_party_mcp::kProviderRefusal));
}

// ---------------------------------------------------------------------------------------------
// The hosted run, with a runner on the command channel.

class HostedRunTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    // The channel has to be serving before a test connects, and the loop has to run before any
    // event can be delivered. A fatal assertion here keeps the test body from running without a
    // channel.
    ASSERT_EQ(app_.start_channel(root()), channel::Server::StartResult::Started);
    loop_.emplace(rt_.loop());
  }
  // The loop's thread is stopped first, while the application and the runtime that it works on are
  // still alive.
  void TearDown() override { loop_.reset(); }

  HostedLookPlan plan(std::string request_id) const {
    HostedLookPlan p;
    p.app = app_.handle();
    p.project_id = project_;
    p.look_id = "a1b2c3d4";
    p.request_id = std::move(request_id);
    p.org_id = "o1";
    p.account_user_id = "u1";
    // These values come back in the emitted request, where the first hosted test compares them one
    // by one. Changing one here means changing the expected request there. The chat origin stays
    // unset unless a test fills it in.
    p.batch = 2;
    p.prompt_improve = true;
    return p;
  }
  // A client that the instance has taken in (one call answered), so that it gets every event
  // emitted from now on.
  channel::Client client() {
    auto c = channel::Client::connect(root());
    if (!c) throw std::runtime_error("no instance serves the test's data root");
    // The id "warm-up" belongs to no run, so a run that is already waiting passes this status
    // over. That matters where a test connects further clients during a run.
    status(*c, {{"requestId", "warm-up"}, {"status", "queued"}});
    return std::move(*c);
  }
  // The next request event's payload on `c`.
  static Json next_request(channel::Client& c) {
    for (;;) {
      // Replies and other events are read and dropped until a request comes. The time limit
      // applies to each line rather than to the whole search. When no line comes, the result is a
      // JSON null, which callers can test for.
      const std::optional<std::string> line = c.read_line(kWait);
      if (!line) return nullptr;
      const Json message = Json::parse(*line);
      if (message.value("event", "") == kLooksRunRequestedEvent) return message["payload"];
    }
  }
  static void status(channel::Client& c, const Json& payload) {
    // Sends one command and reads until its reply, so statuses sent one after another are taken in
    // that order. Lines without an id are dropped on the way, among them any request event that
    // arrives meanwhile. A test must therefore read the requests it expects before it sends a
    // status on the same client. The fixed id is enough because one command is open at a time.
    c.send_line(Json{{"id", 1}, {"cmd", "plugin:event|emit"},
                     {"args", {{"event", kLooksRunStatusEvent}, {"payload", payload}}}}
                    .dump());
    for (;;) {
      const std::optional<std::string> line = c.read_line(kWait);
      if (!line || Json::parse(*line).contains("id")) return;
    }
  }
  // The run's result or error text, with `runner` answering its request.
  std::string run(const HostedLookPlan& p, const std::function<void(channel::Client&, const Json&)>& runner,
                  const CancelToken& cancel = CancelToken::never()) {
    // The client has to be connected and taken in before the run starts. The request is emitted
    // once, early in the run, and a client that came later would not see it.
    auto c = client();
    // Ended when the runner fails, so that a broken test never waits for the run's deadline.
    CancelSource guard(cancel);
    // The run blocks until it gets a terminal status, so it works on a thread of its own while
    // this one plays the runner. Refusals and stops become text there, which lets tests compare
    // every ending in the same way.
    auto result = std::async(std::launch::async, [&] {
      try {
        // The guard's token is passed instead of the caller's. It follows the caller's token and
        // can also be cancelled from here when the runner throws.
        return run_hosted_look(p, account_boundary::generation(), guard.token()).dump();
      } catch (const AppError& e) {
        return e.message();
      } catch (const Cancelled&) {
        return std::string("(stopped)");
      }
    });
    try {
      runner(c, next_request(c));
    } catch (...) {
      guard.cancel();
      // The thread uses this function's local objects by reference, so it must have ended before
      // the exception leaves the function and destroys them.
      result.wait();
      throw;
    }
    return result.get();
  }

  // Declared first so that the fake clock is in place before the runtime and the application are
  // built and is removed after both are gone.
  test::InstalledFakeClock clock_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, 1000ms}};
  shell::Application app_{rt_};
  std::optional<testutil::LoopThread> loop_;
  std::string project_;
};

TEST_F(HostedRunTest, TheRequestAndTheTerminalTable) {
  const Json origin = {{"orgId", "o1"}, {"threadId", "t1"}};
  HostedLookPlan first = plan("req-0");
  first.origin = types::FreeJson(origin);
  Json seen;
  // The refusal serves to end the run quickly; this part looks at the request alone, so the
  // returned text is dropped.
  run(first, [&](channel::Client& c, const Json& request) {
    seen = request;
    status(c, {{"requestId", "req-0"}, {"status", "refused"}});
  });
  // Objects of this JSON type keep their keys sorted, so comparing the dumps does not depend on
  // the order in which the fields are written here. It does catch an additional or a missing
  // field, which a check of single values would let through.
  EXPECT_EQ(seen.dump(), Json({{"accountGeneration", account_boundary::generation()}, {"accountUserId", "u1"},
                               {"batch", 2}, {"chatOrigin", origin}, {"lookId", "a1b2c3d4"}, {"orgId", "o1"},
                               {"projectId", project_}, {"promptImprove", true}, {"requestId", "req-0"}})
                             .dump());

  const std::string delivered_note =
      "Hosted generation finished and the listed outputs were saved into this file's Assets.";
  const std::string partial_note =
      "Hosted generation ended early, but the listed paid outputs were saved into this file's Assets. Do not "
      "retry those outputs.";
  // Builds the expected reply for both endings that deliver something. The note follows from the
  // status, and the warning is null unless the run ended early.
  auto result = [&](const char* st, Json saved, int count, Json warning) {
    return Json{{"count", count},   {"file", project_},  {"look", "a1b2c3d4"},     {"note", std::string(st) == "partial" ? partial_note : delivered_note},
                {"requestId", "R"}, {"saved", saved},    {"status", st},           {"via", "looks-page"},
                {"warning", warning}}
        .dump();
  };
  const std::string no_evidence =
      "request rejected (502): The hosted Look runner reported delivery without matching saved asset evidence. "
      "Check Looks before retrying.";
  struct Case {
    const char* label;
    std::vector<Json> statuses;  // "R" is the run's request id
    std::string outcome;
  };
  // Delivery needs evidence: at least one name must remain after trimming and dropping blanks, and
  // the count must equal the number that remain. The names " a.png ", "" and "  " with a count of
  // 1 pass; " a.png " and "" with a count of 2 do not. In the last row "cancelled" is passed over
  // just like "running", and so is a payload without a status; the run ends at its delivered
  // status.
  const Case cases[] = {
      {"delivered, blank entries dropped and names trimmed",
       {{{"requestId", "R"}, {"status", "delivered"}, {"saved", {" a.png ", "", "  "}}, {"count", 1}}},
       result("delivered", {"a.png"}, 1, nullptr)},
      {"a count that differs from the trimmed list",
       {{{"requestId", "R"}, {"status", "delivered"}, {"saved", {" a.png ", ""}}, {"count", 2}, {"error", "x"}}},
       no_evidence},
      {"no count", {{{"requestId", "R"}, {"status", "delivered"}, {"saved", {"a.png"}}}}, no_evidence},
      {"count 0", {{{"requestId", "R"}, {"status", "partial"}, {"saved", Json::array()}, {"count", 0}}}, no_evidence},
      {"partial without error",
       {{{"requestId", "R"}, {"status", "partial"}, {"saved", {"a.png"}}, {"count", 1}}},
       result("partial", {"a.png"}, 1, "The hosted Look run ended after delivering the listed assets.")},
      {"partial with error",
       {{{"requestId", "R"}, {"status", "partial"}, {"saved", {"a.png", "b.png"}}, {"count", 2}, {"error", "credits ran out"}}},
       result("partial", {"a.png", "b.png"}, 2, "credits ran out")},
      {"error with text", {{{"requestId", "R"}, {"status", "error"}, {"error", "GPU lost"}}}, "request rejected (422): GPU lost"},
      {"error without", {{{"requestId", "R"}, {"status", "error"}}},
       "request rejected (422): The hosted Look run did not deliver an output. Check Looks before retrying."},
      {"refused with text", {{{"requestId", "R"}, {"status", "refused"}, {"error", "No credits."}}},
       "request rejected (409): No credits."},
      {"refused without", {{{"requestId", "R"}, {"status", "refused"}}},
       "request rejected (409): The Looks runner refused this render before it started."},
      {"progress, another run and unreadable payloads are passed over",
       {{{"requestId", "R"}, {"status", "running"}},
        {{"requestId", "R"}, {"status", "cancelled"}},
        {{"requestId", "other"}, {"status", "error"}},
        Json("{not json"),
        {{"requestId", "R"}},
        {{"requestId", "R"}, {"status", "delivered"}, {"saved", {"b.png"}}, {"count", 1}}},
       result("delivered", {"b.png"}, 1, nullptr)},
  };
  // Every row uses the request id "R". That works because the runs follow one another and each one
  // ends on a terminal status of its own before the next begins.
  for (const Case& c : cases) {
    std::string outcome = run(plan("R"), [&](channel::Client& ch, const Json&) {
      for (const Json& s : c.statuses) status(ch, s);
    });
    EXPECT_EQ(outcome, c.outcome) << c.label;
  }
}

// Two endings share the code 504. When no status comes and the time runs out, the request "timed
// out"; when a status that is not terminal arrives after the deadline, the run "did not report a
// terminal result". Each block below brings about one of them.
TEST_F(HostedRunTest, BothDeadlineTextsOnTheFakeClock) {
  const std::string timed_out =
      "request rejected (504): Hosted Look request R timed out. Do not retry until you confirm in Looks that it did not deliver.";
  {
    auto c = client();
    auto result = std::async(std::launch::async, [&] {
      try {
        return run_hosted_look(plan("R"), account_boundary::generation()).dump();
      } catch (const AppError& e) {
        return e.message();
      }
    });
    // Seeing the request proves that the run has started, but not that it has set its deadline
    // yet. The loop below covers that gap.
    EXPECT_FALSE(next_request(c).is_null());
    // Moved on until the run gives up, so that the step lands after its deadline was set.
    while (result.wait_for(5ms) != std::future_status::ready) {
      clock_.fake->advance(kHostedLookWait);
      // Moving the fake clock does not wake a waiting thread by itself, so the waiters are told to
      // look at the time again.
      clock_moved();
    }
    EXPECT_EQ(result.get(), timed_out);
  }

  // A progress status that arrives after the deadline passed: the wait does not go on. The clock
  // moves on the event loop just before the run's listener takes the status; sent again until
  // the run ends, in case the run set its deadline only after an earlier move.
  const std::uint64_t passer = app_.handle().listen(std::string(kLooksRunStatusEvent), [&](std::string_view payload) {
    if (payload.find("late") != std::string_view::npos) clock_.fake->advance(kHostedLookWait + 1s);
  });
  {
    auto c = client();
    auto result = std::async(std::launch::async, [&] {
      try {
        return run_hosted_look(plan("R"), account_boundary::generation()).dump();
      } catch (const AppError& e) {
        return e.message();
      }
    });
    EXPECT_FALSE(next_request(c).is_null());
    // The wait between rounds is in real time. It gives the run a moment to end before another
    // status is sent and the clock is moved again.
    do {
      // A fresh client each time: the moved clock may have closed an idle one.
      auto sender = client();
      status(sender, {{"requestId", "R"}, {"status", "late"}});
    } while (result.wait_for(100ms) != std::future_status::ready);
    EXPECT_EQ(result.get(),
              "request rejected (504): Hosted Look request R did not report a terminal result. Do not retry until "
              "you confirm in Looks that it did not deliver.");
  }
  // The listener refers to the fixture's clock, so it is taken off before the test ends.
  app_.handle().unlisten(passer);
}

TEST_F(HostedRunTest, AStopDuringTheWaitEndsItAndAGoneApplicationIsA503) {
  CancelSource stop;
  // The runner cancels the caller's own source, so this also shows that a stop from outside
  // reaches the run through the token that run() derives from it.
  EXPECT_EQ(run(plan("R"), [&](channel::Client& c, const Json&) {
              status(c, {{"requestId", "R"}, {"status", "running"}});
              stop.cancel();
            }, stop.token()),
            "(stopped)");
  // The listener went with the run: the next run of the same request id sees only its own.
  EXPECT_EQ(run(plan("R"), [&](channel::Client& c, const Json&) {
              status(c, {{"requestId", "R"}, {"status", "refused"}});
            }),
            "request rejected (409): The Looks runner refused this render before it started.");

  // The plan keeps its handle after the application has been destroyed at the end of the inner
  // block. The handle can still be used and reports that the application has ended, which becomes
  // the 503.
  HostedLookPlan orphan = plan("R2");
  {
    runtime::Runtime rt{runtime::RuntimeOptions{1, 1, 1000ms}};
    shell::Application gone{rt};
    orphan.app = gone.handle();
  }
  EXPECT_EQ(error_of([&] { run_hosted_look(orphan, account_boundary::generation()); }),
            "request rejected (503): Could not hand the Look to the frontend runner: the application has ended");
  // A stale generation is refused before anything is emitted.
  const auto stale = account_boundary::generation();
  { auto transition = account_boundary::begin_transition(); }
  EXPECT_EQ(error_of([&] { run_hosted_look(plan("R3"), stale); }),
            "account changed while an account-scoped operation was in flight");
}

TEST_F(HostedRunTest, TwoRunsWaitingAtOnceEachGetTheirOwnStatus) {
  auto c = client();
  auto start = [&](const char* id) {
    return std::async(std::launch::async, [this, id] {
      try {
        return run_hosted_look(plan(id), account_boundary::generation()).dump();
      } catch (const AppError& e) {
        return e.message();
      }
    });
  };
  auto a = start("A");
  auto b = start("B");
  // The two threads may emit in either order, so the ids are collected in a set. Both requests are
  // read before the first status is sent, because sending one would drop a request that was still
  // unread.
  std::set<std::string> requested = {next_request(c)["requestId"], next_request(c)["requestId"]};
  EXPECT_EQ(requested, (std::set<std::string>{"A", "B"}));
  // Answered with B first, although A was started first. Different endings for the two make a
  // mix-up visible: a run that took the other's status would return the wrong code and text.
  status(c, {{"requestId", "B"}, {"status", "error"}, {"error", "B failed"}});
  status(c, {{"requestId", "A"}, {"status", "refused"}, {"error", "A refused"}});
  EXPECT_EQ(a.get(), "request rejected (409): A refused");
  EXPECT_EQ(b.get(), "request rejected (422): B failed");
}

// ---------------------------------------------------------------------------------------------
// Saving an owned render.

class FinishRenderLookTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    project_ = registry::create_project_inner("Harbour", std::nullopt, false).id;
    DirectionArtifact look = look_with(std::nullopt);
    const fs::path path = directions_store::artifact_path(project_, look.id);
    fs::create_directories(path.parent_path());
    test::spit(path, json::to_pretty(look));
    prepared_.plan.project_id = project_;
    prepared_.plan.look = look;
    prepared_.plan.engine = "comfy";
    // Stands in for the tagger and records "project/name" for each saved image. The lock is there
    // because the call may come from a thread other than the one that reads the list.
    registry::set_render_tagger([this](std::string project, std::string name, std::uint64_t) {
      const std::lock_guard lock(mu_);
      tagged_.push_back(project + "/" + name);
    });
  }
  // The tagger holds a pointer to this fixture and is registered for the whole process, so it has
  // to go before the fixture does.
  void TearDown() override { registry::set_render_tagger(nullptr); }

  static imagegen::EngineOutput output(std::vector<std::string> paths) {
    imagegen::EngineOutput out;
    // The bytes travel in memory and the paths need not exist. What the tests see of a path in the
    // result is its extension.
    for (auto& p : paths) out.outputs.push_back({std::move(p), std::vector<std::uint8_t>{1, 2, 3}});
    out.references = {"ref.png"};
    return out;
  }

  test::InstalledFakeClock clock_;  // standing still: every render lands in the same second
  PreparedRenderLook prepared_{.plan = {}, .image_engine = {}};
  std::string project_;
  std::mutex mu_;
  std::vector<std::string> tagged_;
};

TEST_F(FinishRenderLookTest, RendersInOneSecondNeverReplaceEachOther) {
  const imagegen::ImproveOutcome disabled;
  const Json first = finish_render_look(prepared_, output({"/tmp/x/out_1.png", "/tmp/x/out_2"}), disabled,
                                        account_boundary::generation());
  const Json second = finish_render_look(prepared_, output({"/tmp/y/a.webp", "/tmp/y/b.png"}), disabled,
                                         account_boundary::generation());
  // With the clock standing still, both calls get the same stem, so the names differ by index and
  // extension alone. In the first call "out_2" has no extension and is saved as .png. In the
  // second, "0.webp" is free beside "0.png", but "1.png" is taken and the image becomes "1-2.png".
  const std::string stem = "render_a1b2c3d4_1700000000_";
  EXPECT_EQ(first["saved"], Json::array({stem + "0.png", stem + "1.png"}));
  EXPECT_EQ(second["saved"], Json::array({stem + "0.webp", stem + "1-2.png"}));
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["referencesUsed"], Json::array({"ref.png"}));
  EXPECT_EQ(first["promptImproved"], false);
  EXPECT_EQ(first["lookName"], "Harbour");

  const DirectionArtifact look = directions_store::get_direction(project_, "a1b2c3d4");
  std::vector<std::string> all;
  for (const Json& n : first["saved"]) all.push_back(n);
  for (const Json& n : second["saved"]) all.push_back(n);
  EXPECT_EQ(look.renders, all) << "each listed once";
  const fs::path images = registry::project_dir_path(project_) / "images";
  for (const std::string& name : all) EXPECT_TRUE(fs::is_regular_file(images / name)) << name;
  EXPECT_EQ(tagged_.size(), 4u);
  // Position 3 is the last of the four images, so the details are stored for each image and go on
  // from the first call into the second.
  EXPECT_EQ(look.render_meta.at(3).references, std::vector<std::string>{"ref.png"});
}


class OwnedSaveTest : public FinishRenderLookTest {
 protected:
  fs::path images() const { return registry::project_dir_path(project_) / "images"; }
  // The look as SetUp wrote it, no images, no ledger.
  void reset() {
    // The sweeps and tables run many cases in one fixture, so everything that a save leaves behind
    // has to be undone here: the look's list of renders, the image files, the spend ledger and the
    // recorded tags. One that was left out would carry over into the next case.
    const DirectionArtifact look = look_with(std::nullopt);
    test::spit(directions_store::artifact_path(project_, look.id), json::to_pretty(look));
    fs::remove_all(images());
    fs::create_directories(images());
    if (auto dir = usage::renders_dir(project_)) fs::remove_all(*dir);
    const std::lock_guard lock(mu_);
    tagged_.clear();
  }
  std::vector<chat::RenderSpendEntry> ledger() const {
    std::vector<chat::RenderSpendEntry> out;
    auto dir = usage::renders_dir(project_);
    // A project without a ledger counts as one with no entries, so a test can check that nothing
    // was booked without creating the directory first.
    if (!dir || !fs::exists(*dir)) return out;
    for (const auto& file : fs::directory_iterator(*dir)) {
      std::istringstream lines(test::slurp(file.path()));
      // The ledger keeps one JSON entry on each line, possibly spread over several files. Lines
      // that do not parse as an entry are left out of the result.
      for (std::string line; std::getline(lines, line);) {
        if (auto entry = json::from_text<chat::RenderSpendEntry>(line)) out.push_back(*entry);
      }
    }
    return out;
  }
  // Every render the look lists is an image of the project.
  void expect_listed_renders_exist(const std::string& label) const {
    const DirectionArtifact look = directions_store::get_direction(project_, "a1b2c3d4");
    // The check goes one way: a listed name must have its file. An image that is saved but not yet
    // listed is allowed, since that is the state between the two steps.
    for (const std::string& name : look.renders) EXPECT_TRUE(fs::is_regular_file(images() / name)) << label << ": " << name;
  }
};

TEST_F(OwnedSaveTest, TheSpendEntryFollowsTheImproverAndTheCost) {
  using imagegen::ImproveStatus;
  struct Case {
    const char* label;
    ImproveStatus status;
    std::optional<std::string> improver_id;
    std::optional<double> cost;
    std::optional<std::string> raw, improved, improver;
  };
  // A disabled improver leaves all three prompt fields empty, even though the outcome carries an
  // id and a raw prompt. After a fallback the raw prompt is kept, no improved one is recorded, and
  // the improver reads "fallback:imp-1", or "fallback:unknown" when there is no id. An applied
  // improver without an id leaves that field empty.
  const Case cases[] = {
      {"disabled", ImproveStatus::Disabled, "imp-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"applied", ImproveStatus::Applied, "imp-1", 0.04, "raw", "final", "imp-1"},
      {"applied without an id", ImproveStatus::Applied, std::nullopt, std::nullopt, "raw", "final", std::nullopt},
      {"fallback", ImproveStatus::Fallback, "imp-1", std::nullopt, "raw", std::nullopt, "fallback:imp-1"},
      {"fallback without an id", ImproveStatus::Fallback, std::nullopt, std::nullopt, "raw", std::nullopt,
       "fallback:unknown"},
  };
  for (const Case& c : cases) {
    reset();
    imagegen::ImproveOutcome outcome;
    outcome.status = c.status;
    outcome.raw_prompt = "raw";
    outcome.final_prompt = c.status == ImproveStatus::Applied ? "final" : "raw";
    outcome.improver_id = c.improver_id;
    imagegen::EngineOutput out = output({"/tmp/x/one.jpg"});
    out.cost = c.cost;
    const Json result = finish_render_look(prepared_, out, outcome, account_boundary::generation());
    EXPECT_EQ(result["promptImproved"], c.status == ImproveStatus::Applied) << c.label;
    const auto entries = ledger();
    // Fatal, because the next line takes the first entry and would read past the end of an empty
    // list.
    ASSERT_EQ(entries.size(), 1u) << c.label;
    const chat::RenderSpendEntry& e = entries[0];
    EXPECT_EQ(e.engine, "comfy") << c.label;
    EXPECT_EQ(e.direction_id, "a1b2c3d4") << c.label;
    EXPECT_EQ(e.images, 1u) << c.label;
    EXPECT_TRUE(e.success) << c.label;
    EXPECT_EQ(e.cost, c.cost) << c.label;
    // The source of the cost is recorded only together with a cost, so an entry without one leaves
    // both fields empty instead of claiming a price of zero.
    EXPECT_EQ(e.cost_source, c.cost ? std::optional<std::string>("reported") : std::nullopt) << c.label;
    EXPECT_EQ(e.raw_prompt, c.raw) << c.label;
    EXPECT_EQ(e.improved_prompt, c.improved) << c.label;
    EXPECT_EQ(e.prompt_improver, c.improver) << c.label;
  }
}

// Each image is saved before the look lists it: a crash anywhere leaves no listed render
// missing; a failed step ends the call without a spend entry and keeps what was saved before it.
TEST_F(OwnedSaveTest, CrashesAndFailuresNeverLeaveAListedRenderMissing) {
  const imagegen::ImproveOutcome disabled;
  test::CrashSweep sweep;
  sweep.setup = [&] { reset(); };
  sweep.operation = [&] {
    (void)finish_render_look(prepared_, output({"/tmp/x/a.png", "/tmp/x/b.png"}), disabled,
                             account_boundary::generation());
  };
  sweep.check = [&](const test::CrashPoint& at) {
    expect_listed_renders_exist("crash before step " + std::to_string(at.step));
    // The number of renders is checked only when the operation ran to its end. After a crash any
    // shorter list is acceptable, as long as each name in it has its file.
    if (at.completed) {
      EXPECT_EQ(directions_store::get_direction(project_, "a1b2c3d4").renders.size(), 2u);
    }
  };
  // The sweep must have met more than four steps. Without this a sweep that found nothing to
  // interrupt would pass, having checked nothing.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);

  // Three images, a disk failure at each step in turn (the second image's save among them):
  // what was saved and linked before the failure stays, each tagged, nothing after it is saved,
  // and no spend entry is written.
  test::FaultSweep faults;
  faults.setup = [&] { reset(); };
  faults.operation = [&] {
    (void)finish_render_look(prepared_, output({"/tmp/x/a.png", "/tmp/x/b.png", "/tmp/x/c.png"}), disabled,
                             account_boundary::generation());
  };
  faults.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string label = "fault at step " + std::to_string(at.step);
    expect_listed_renders_exist(label);
    const DirectionArtifact look = directions_store::get_direction(project_, "a1b2c3d4");
    // The list is copied under the lock, so that the comparisons below do not hold it.
    std::vector<std::string> tagged;
    {
      const std::lock_guard lock(mu_);
      tagged = tagged_;
    }
    for (const std::string& t : tagged) {
      // Cuts off the project and its slash, which the fixture's tagger puts in front, to get back
      // the name as the look lists it.
      const std::string name = t.substr(t.find('/') + 1);
      EXPECT_NE(std::find(look.renders.begin(), look.renders.end(), name), look.renders.end())
          << label << ": " << name << " tagged but not listed";
    }
    if (failure) {
      // A link whose last flush failed may stand in the look without its tagging.
      EXPECT_GE(tagged.size() + 1, look.renders.size()) << label;
      EXPECT_TRUE(ledger().empty()) << label << ": " << failure->message();
    } else {
      EXPECT_EQ(look.renders.size(), 3u) << label;
      EXPECT_EQ(tagged.size(), 3u) << label;
    }
  };
  EXPECT_GT(test::run_fault_sweep(faults), 6u);
}


TEST_F(OwnedSaveTest, AFailedRenderIsBookedOnceUnlessTheAccountChanged) {
  reset();
  // A reference slot without a reference: the render fails before any engine is called.
  PreparedRenderLook slot = prepared_;
  // The plan asks for a reference and none is given, so the failure comes from the plan itself and
  // the test needs no running engine.
  slot.plan.requires_reference = true;
  const std::string slot_error = "stream interrupted: " + std::string(kReferenceSlotUnmatched);
  EXPECT_EQ(error_of([&] { render_prepared_look(slot, account_boundary::generation()); }), slot_error);
  const auto entries = ledger();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].images, 0u);
  EXPECT_EQ(entries[0].engine, "comfy");
  EXPECT_EQ(entries[0].direction_id, "a1b2c3d4");
  // A failed render is still booked with its engine and look, but with no images, no cost and no
  // prompts.
  EXPECT_FALSE(entries[0].cost || entries[0].cost_source || entries[0].raw_prompt || entries[0].improved_prompt ||
               entries[0].prompt_improver);

  // The account changed during the render: the render error, nothing booked.
  reset();
  const auto stale = account_boundary::generation();
  { auto transition = account_boundary::begin_transition(); }
  // The same failure with an outdated generation: the caller still gets the real reason, while the
  // ledger stays empty, so that nothing is booked to the account that is active now.
  EXPECT_EQ(error_of([&] { render_prepared_look(slot, stale); }), slot_error);
  EXPECT_TRUE(ledger().empty());
  // A project outside the active organisation now: its error instead of the render error.
  types::Settings moved;
  moved.active_org_id = "o-elsewhere";
  ASSERT_TRUE(workspace::save_settings(moved));
  // The generation is current this time, so the refusal comes from the organisation alone. It
  // takes the place of the render error, and again no entry is written.
  EXPECT_EQ(error_of([&] { render_prepared_look(slot, account_boundary::generation()); }),
            "request rejected (403): That project does not belong to the active workspace.");
  EXPECT_TRUE(ledger().empty());
}

}  // namespace
}  // namespace zorv::looks::render_look_tool_test
