/*
 * Follows a command from its call to its one answer: name lookup, argument checks, the thread its
 * handler runs on, and how a result or an error becomes JSON text. DispatcherTest uses executors
 * that hold posted jobs until the test runs them, so the state between taking a call and answering
 * it can be checked. Its helpers tie a call to a recorder, register a handler that notes what it
 * saw, and drain the jobs. AnswerLog keeps the order of answers across several calls, and
 * DispatcherRuntimeTest covers the cases that need real threads.
 */
#include "app/dispatcher.hpp"

#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/builtin_handlers.hpp"
#include "core/error.hpp"
#include "platform/runtime.hpp"
#include "platform/test_util.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using nlohmann::ordered_json;

using shell::Call;

using FakeExecutor = test::ManualExecutor;
using FakeExecutors = test::ManualExecutors;

// What a responder delivered. The count shows a call answered twice or not at all, which the text
// alone would hide.
struct RecordedAnswer {
  int count = 0;
  bool ok = false;
  std::string text;
};

// The JSON text of a plain string rejection.
std::string str(std::string_view text) { return Json(text).dump(); }

// Builds the expected rejection for an absent key. It is a JSON string, quotes included, and not
// an error object with a kind, so tests compare it with the raw answer text.
std::string missing(std::string_view cmd, std::string_view key) {
  return str("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
             "`: command " + std::string(cmd) + " missing required key " + std::string(key));
}

// Has the same opening as a missing key, but ends in the reason the argument reader gives, such as
// "invalid type: null, expected u64".
std::string invalid(std::string_view cmd, std::string_view key, std::string_view reason) {
  return str("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
             "`: " + std::string(reason));
}

// The callback holds its own share of the record, so a late answer still lands in the right place
// after the fixture has moved on to another call.
shell::Responder record_into(const std::shared_ptr<RecordedAnswer>& answer, std::string name) {
  return shell::Responder(
      [a = answer](bool ok, std::string text) {
        ++a->count;
        a->ok = ok;
        a->text = std::move(text);
      },
      std::move(name));
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Each new call replaces answer_. A test with two calls open at once has to copy the pointer
  // before making the second one.
  Call make_call(std::string name, Json args) {
    answer_ = std::make_shared<RecordedAnswer>();
    // Built first because it copies the name, which the next line moves away.
    shell::Responder r = record_into(answer_, name);
    return Call(std::move(name), std::move(args), std::move(r));
  }
  Call make_bytes_call(std::string name, std::vector<std::uint8_t> body) {
    answer_ = std::make_shared<RecordedAnswer>();
    shell::Responder r = record_into(answer_, name);
    return Call(std::move(name), std::move(body), std::move(r));
  }

  // Invokes the command, runs any job it posted and returns its one answer.
  RecordedAnswer run_call(Call c) {
    // Goes through invoke, which also answers names the dispatcher does not know. For an immediate
    // command the answer is already there, and running the jobs adds nothing.
    dispatcher_.invoke(std::move(c));
    executor_.run_all();
    // Exactly one answer is demanded of every call that passes through here, whatever else its
    // test checks.
    EXPECT_EQ(answer_->count, 1);
    return *answer_;
  }
  RecordedAnswer call(std::string name, Json args) { return run_call(make_call(std::move(name), args)); }
  RecordedAnswer call_bytes(std::string name, std::vector<std::uint8_t> body) {
    return run_call(make_bytes_call(std::move(name), std::move(body)));
  }

  // Registers a handler that records what it saw and answers `result`.
  void accept(std::string_view name, ordered_json result = nullptr) {
    // A later registration under the same name replaces the earlier one, so a test can swap
    // handlers between calls. The result is captured by copy and returned on every run.
    dispatcher_.register_handler(name, [this, result](const Args& args) {
      ++handler_runs_;
      seen_ = &args.command();
      present_.clear();
      // One flag for each declared parameter, in declaration order, including optional ones that
      // were not sent.
      for (std::size_t i = 0; i < args.size(); ++i) present_.push_back(args.has(i));
      return result;
    });
  }

  // Declared before the dispatcher, whose initialiser takes its executors from here; members are
  // built in this order.
  FakeExecutors executor_;
  Dispatcher dispatcher_{Context{}, executor_.executors()};
  std::shared_ptr<RecordedAnswer> answer_;
  int handler_runs_ = 0;
  const CommandSpec* seen_ = nullptr;
  std::vector<bool> present_;
};

// A complete and valid set of arguments. Tests copy it and remove or change single keys, so a
// rejection can only be about the key they touched.
const Json kTaskKeysArgs = {{"projectId", "p"},
                            {"sourceMessageId", "m"},
                            {"sourceThreadId", "t"},
                            {"expectedAccountGeneration", 1},
                            {"expectedOrgId", "o"}};

TEST_F(DispatcherTest, UnknownNamesAreNotHandled) {
  // Near misses of real names: one byte short of "list_orgs", one byte longer than the 42-byte
  // recovery command, other lengths, a capital letter and added spaces. None may match, so names
  // are compared exactly, without trimming or folding case.
  const std::string names[] = {
      "",
      "list_org",                                      // 8 bytes
      "harness_recovery_mark_receipts_durable_cmdx",   // 43 bytes
      std::string(37, 'a'),
      std::string(41, 'a'),
      "List_orgs",
      "list_orgs ",
      " list_orgs",
      "plugin:dialog|open",
  };
  for (const std::string& name : names) {
    Call c = make_call(name, Json::object());
    // The move only offers the call. When the dispatcher returns false it has taken nothing, which
    // is why c may still be read below.
    EXPECT_FALSE(dispatcher_.dispatch_command(std::move(c))) << name;
    // Not taken: the call is still the caller's, unanswered.
    EXPECT_EQ(c.name(), name);
    EXPECT_FALSE(c.responder().answered());

    // The same name through invoke is answered with an error, where dispatch_command left it to
    // the caller.
    const RecordedAnswer a = call(name, Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, str(command_not_found_text(name)));
    EXPECT_TRUE(command_not_found_text(name).starts_with("Command " + name + " not found"));
  }
  // Unknown names are refused on the spot, without posting a job.
  EXPECT_EQ(executor_.pending(), 0u);
}

// These names sit at the two ends of the length range: nine bytes for list_orgs and pick_file, and
// 42 for the recovery command. An error in a length limit would show here first.
TEST_F(DispatcherTest, ShortestAndLongestNamesAreDispatched) {
  accept("list_orgs", Json::array());
  EXPECT_EQ(call("list_orgs", Json::object()).text, "[]");
  accept("pick_file", "chosen");
  EXPECT_EQ(call("pick_file", {{"title", "T"}}).text, "\"chosen\"");
  accept("harness_recovery_mark_receipts_durable_cmd", {{"phase", "receipts_durable"}});
  const RecordedAnswer a = call("harness_recovery_mark_receipts_durable_cmd",
                        {{"contextId", "c"},
                         {"threadId", "t"},
                         {"messageId", "m"},
                         {"expectedAccountGeneration", 3}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"phase":"receipts_durable"})");
}

TEST_F(DispatcherTest, MissingKeysNameTheFirstInParameterOrder) {
  accept("task_execution_keys_for_source_cmd");
  const std::string cmd = "task_execution_keys_for_source_cmd";
  EXPECT_EQ(call(cmd, Json::object()).text, missing(cmd, "projectId"));
  // A payload that is not an object has no members.
  EXPECT_EQ(call(cmd, Json::array({"p"})).text, missing(cmd, "projectId"));

  // With sourceMessageId and expectedAccountGeneration both gone, the first is reported. This JSON
  // type keeps its keys sorted, so alphabetical order would have named the second; the order must
  // come from the declared parameters.
  Json two_missing = kTaskKeysArgs;
  two_missing.erase("sourceMessageId");
  two_missing.erase("expectedAccountGeneration");
  EXPECT_EQ(call(cmd, two_missing).text, missing(cmd, "sourceMessageId"));
  EXPECT_EQ(handler_runs_, 0);
}

TEST_F(DispatcherTest, MistypedArgumentsAreRefusedBeforeTheHandler) {
  struct Case {
    const char* cmd;
    Json args;
    const char* key;
    const char* reason;
  };
  // Takes the base by value and returns the changed copy, leaving the shared arguments as they
  // were.
  auto with = [](Json base, const char* key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  const std::string cmd = "task_execution_keys_for_source_cmd";
  const Json cover = {{"id", "p"}, {"fileName", "f.png"}, {"data", Json::array({1, 2})}};
  // The reasons fall into two groups. A number of the right kind but out of range is an "invalid
  // value", such as -1 for u64 or 256 for u8; anything of another kind is an "invalid type", such
  // as 2.5, "7" or null for u64. For a list, the reason names the element that failed, not the
  // list.
  const Case cases[] = {
      {cmd.c_str(), with(kTaskKeysArgs, "expectedAccountGeneration", -1),
       "expectedAccountGeneration", "invalid value: integer `-1`, expected u64"},
      {cmd.c_str(), with(kTaskKeysArgs, "expectedAccountGeneration", 2.5),
       "expectedAccountGeneration", "invalid type: floating point `2.5`, expected u64"},
      {cmd.c_str(), with(kTaskKeysArgs, "expectedAccountGeneration", "7"),
       "expectedAccountGeneration", "invalid type: string \"7\", expected u64"},
      {cmd.c_str(), with(kTaskKeysArgs, "expectedAccountGeneration", nullptr),
       "expectedAccountGeneration", "invalid type: null, expected u64"},
      {cmd.c_str(), with(kTaskKeysArgs, "projectId", nullptr), "projectId",
       "invalid type: null, expected a string"},
      {cmd.c_str(), with(kTaskKeysArgs, "sourceThreadId", 5), "sourceThreadId",
       "invalid type: integer `5`, expected a string"},
      {"set_project_cover", with(cover, "data", "AAEC"), "data",
       "invalid type: string \"AAEC\", expected a sequence"},
      {"set_project_cover", with(cover, "data", Json::array({0, 255, 256})), "data",
       "invalid value: integer `256`, expected u8"},
      {"set_project_cover", with(cover, "fileName", true), "fileName",
       "invalid type: boolean `true`, expected a string"},
      {"scope_update_cmd", {{"scope", nullptr}}, "scope", "invalid type: null, expected struct Scope"},
      {"hooks_save_cmd", {{"hooks", Json::object()}}, "hooks", "invalid type: map, expected a sequence"},
      {"list_activity_cmd", {{"orgId", "o"}, {"limit", -3}}, "limit",
       "invalid value: integer `-3`, expected u64"},
      {"show_window_menu", {{"x", 1}, {"y", "2"}}, "y", "invalid type: string \"2\", expected f64"},
      {"pin_fact_cmd", {{"clientId", "c"}, {"key", "k"}, {"pinned", 1}}, "pinned",
       "invalid type: integer `1`, expected a boolean"},
      {"create_talent_cmd",
       {{"name", "n"}, {"monogram", "m"}, {"color", "c"}, {"talentTypes", Json::array({"a", 2})}},
       "talentTypes", "invalid type: integer `2`, expected a string"},
  };
  for (const Case& c : cases) {
    // A handler is installed for each case, so the zero at the end means the check stopped the
    // call, not that there was nothing to run.
    accept(c.cmd);
    const RecordedAnswer a = call(c.cmd, c.args);
    EXPECT_FALSE(a.ok) << c.cmd << " " << c.key;
    EXPECT_EQ(a.text, invalid(c.cmd, c.key, c.reason));
  }
  EXPECT_EQ(handler_runs_, 0);
}

TEST_F(DispatcherTest, TaskArgumentsAreReadInsideTheTask) {
  // u16 port and an enumeration, both read on the worker.
  accept("oauth_begin_cmd");
  // A u16 ends at 65535, so 70000 is the right type but out of range.
  EXPECT_EQ(call("oauth_begin_cmd", {{"port", 70000}}).text,
            invalid("oauth_begin_cmd", "port", "invalid value: integer `70000`, expected u16"));
  accept("share_items_cmd");
  // The empty list of paths is acceptable; the null destination alone causes the refusal.
  EXPECT_EQ(call("share_items_cmd", {{"destination", nullptr}, {"paths", Json::array()}}).text,
            invalid("share_items_cmd", "destination", "invalid type: null, expected string or map"));
  EXPECT_EQ(handler_runs_, 0);
}

TEST_F(DispatcherTest, OptionalArgumentMissingOrNullIsAbsent) {
  accept("harness_recovery_mark_receipts_durable_cmd");
  // The generation is 0 on purpose of the check below: zero is a value, so its flag must be true.
  Json args = {{"contextId", "c"},
               {"threadId", "t"},
               {"messageId", "m"},
               {"expectedAccountGeneration", 0}};
  EXPECT_TRUE(call("harness_recovery_mark_receipts_durable_cmd", args).ok);
  // The fifth parameter, expectedOrgId, is the optional one. Left out and sent as null give the
  // same flags, so a handler cannot tell the two apart.
  EXPECT_EQ(present_, (std::vector<bool>{true, true, true, true, false}));

  args["expectedOrgId"] = nullptr;
  EXPECT_TRUE(call("harness_recovery_mark_receipts_durable_cmd", args).ok);
  EXPECT_EQ(present_, (std::vector<bool>{true, true, true, true, false}));

  args["expectedOrgId"] = "o";
  EXPECT_TRUE(call("harness_recovery_mark_receipts_durable_cmd", args).ok);
  EXPECT_EQ(present_, (std::vector<bool>{true, true, true, true, true}));
}

TEST_F(DispatcherTest, ByteBodies) {
  const std::vector<std::uint8_t> body = {1, 2, 3};

  // A command that reads an argument refuses the body, inside its task.
  accept("get_telemetry", Json::object());
  // Uses invoke directly instead of call_bytes, because the count has to be looked at before the
  // posted job runs.
  dispatcher_.invoke(make_bytes_call("get_telemetry", body));
  EXPECT_EQ(answer_->count, 0);
  executor_.run_all();
  EXPECT_EQ(answer_->text,
            invalid("get_telemetry", "workspaceId",
                    "command get_telemetry expected a value for key workspaceId but the IPC call "
                    "used a bytes payload"));

  // Also when the parameter is optional.
  accept("list_projects");
  // An optional key may be missing from a JSON payload, but with a byte body the read itself is
  // refused, so the handler does not see an absent value.
  EXPECT_EQ(call_bytes("list_projects", body).text,
            invalid("list_projects", "orgId",
                    "command list_projects expected a value for key orgId but the IPC call used "
                    "a bytes payload"));
  EXPECT_EQ(handler_runs_, 0);

  // Commands without arguments never look at it.
  accept("list_orgs", Json::array());
  // The command declares no keys, so nothing tries to read the payload and the body does no harm.
  EXPECT_EQ(call_bytes("list_orgs", body).text, "[]");
  register_builtin_handlers(dispatcher_);
  const RecordedAnswer a = call_bytes("request_notification_permission_cmd", body);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "null");
}

TEST_F(DispatcherTest, ImmediateCommandAnswersBeforeReturning) {
  accept("list_orgs", Json::array({{{"id", "o1"}}}));
  // No executor is run in this test, so the answer must have been given before dispatch_command
  // returned.
  EXPECT_TRUE(dispatcher_.dispatch_command(make_call("list_orgs", Json::object())));
  EXPECT_EQ(answer_->count, 1);
  EXPECT_TRUE(answer_->ok);
  EXPECT_EQ(answer_->text, R"([{"id":"o1"}])");
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(DispatcherTest, TaskCommandAnswersLaterFromItsTask) {
  accept("get_telemetry", {{"total_calls", 2}, {"by_model", Json::object()}});
  // Even a bad argument waits for the task.
  EXPECT_TRUE(dispatcher_.dispatch_command(make_call("get_telemetry", Json::object())));
  // Keeps the first call's record, since the next make_call replaces answer_.
  auto bad = answer_;
  EXPECT_TRUE(dispatcher_.dispatch_command(
      make_call("get_telemetry", {{"workspaceId", "w"}})));
  auto good = answer_;
  // Both calls were taken, yet neither has an answer, not even the one whose key is missing.
  // Argument errors of a task command also arrive from its job.
  EXPECT_EQ(bad->count + good->count, 0);
  EXPECT_EQ(executor_.pending(), 2u);
  EXPECT_EQ(handler_runs_, 0);

  executor_.run_all();
  EXPECT_EQ(bad->count, 1);
  EXPECT_EQ(bad->text, missing("get_telemetry", "workspaceId"));
  EXPECT_EQ(good->count, 1);
  EXPECT_TRUE(good->ok);
  // Members keep the order the handler wrote them in.
  EXPECT_EQ(good->text, R"({"total_calls":2,"by_model":{}})");
  // One run for two calls, because the bad one ended at its argument check.
  EXPECT_EQ(handler_runs_, 1);
}

// Goes through the ways a handler can end badly, registering a new handler for each. An AppError
// is passed on as its own JSON, another exception becomes a config error with its text, and a
// refused argument reads like the dispatcher's own rejection.
TEST_F(DispatcherTest, HandlerFailures) {
  const Json args = {{"name", "n"}};
  dispatcher_.register_handler("create_org", [](const Args&) -> ordered_json {
    throw AppError::client(403, "That belongs to another workspace.");
  });
  RecordedAnswer a = call("create_org", args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(Json::parse(a.text),
            AppError::client(403, "That belongs to another workspace.").to_json());

  dispatcher_.register_handler("create_org",
                               [](const Args&) -> ordered_json { throw std::runtime_error("boom"); });
  a = call("create_org", args);
  EXPECT_EQ(Json::parse(a.text), AppError::config("boom").to_json());

  // An error that quotes bytes a server sent, not UTF-8: the error itself still reaches the
  // caller, the bytes replaced, never the JSON writer's complaint about them.
  dispatcher_.register_handler("create_org", [](const Args&) -> ordered_json {
    // The byte 0x89 cannot start a UTF-8 character. The expected text has the replacement
    // character, bytes EF BF BD, in its place and keeps the rest, line break included.
    throw AppError(app_error::Stream{"Submit failed: \x89PNG\r\n"});
  });
  a = call("create_org", args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(Json::parse(a.text),
            AppError(app_error::Stream{"Submit failed: \xEF\xBF\xBDPNG\r\n"}).to_json());

  // A result that cannot be written as JSON.
  dispatcher_.register_handler("create_org", [](const Args&) { return ordered_json("\xff"); });
  a = call("create_org", args);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, str("JSON error: invalid UTF-8 byte at index 0: 0xFF"));

  // A record reader in the handler refusing its value is an argument error.
  dispatcher_.register_handler("scope_update_cmd", [](const Args& args) -> ordered_json {
    // The string "x" passes the dispatcher's own check and is refused only by the handler. Control
    // does not come back from reject, so no result is returned after it.
    args.reject(0, "invalid type: string \"x\", expected struct Scope");
  });
  a = call("scope_update_cmd", {{"scope", "x"}});
  EXPECT_EQ(a.text, invalid("scope_update_cmd", "scope",
                            "invalid type: string \"x\", expected struct Scope"));

  // Reading a parameter with the wrong getter is a fault of the handler, not of the caller.
  dispatcher_.register_handler("create_org",
                               [](const Args& args) -> ordered_json { return args.boolean(0); });
  a = call("create_org", args);
  EXPECT_EQ(Json::parse(a.text)["kind"], "config");
}

TEST_F(DispatcherTest, CommandWithoutHandlerAnswersItIsNotInstalled) {
  // Argument errors come first.
  EXPECT_EQ(call("create_org", Json::object()).text, missing("create_org", "name"));
  const RecordedAnswer a = call("create_org", {{"name", "n"}});
  EXPECT_FALSE(a.ok);
  // With valid arguments the answer is an error object whose detail repeats the message.
  EXPECT_EQ(Json::parse(a.text),
            Json({{"kind", "config"},
                  {"message", "command create_org: its handler is not installed in this process"},
                  {"detail", "command create_org: its handler is not installed in this process"}}));
  // The same for a task command, from its task.
  EXPECT_EQ(Json::parse(call("get_telemetry", {{"workspaceId", "w"}}).text)["message"],
            "command get_telemetry: its handler is not installed in this process");
}

TEST_F(DispatcherTest, TypedArgumentsReachTheHandler) {
  // The members are filled by position below, so their order matters: at stands before annotation.
  struct Seen {
    std::string project, target;
    std::optional<double> pin_x, pin_y, at;
    std::optional<std::string> annotation;
  } seen;
  dispatcher_.register_handler("comments_add_cmd", [&seen](const Args& args) {
    // The numbers are places in the command's declared parameter list, not in the payload. Here 0
    // is projectId, 2 targetId, 4 pinX, 5 pinY, 8 the value kept as at, and 6 annotation; 8 comes
    // before 6 to match the members of Seen.
    seen = {args.text(0),       args.text(2),         args.opt_f64(4),
            args.opt_f64(5),    args.opt_f64(8),      args.opt_text(6)};
    return ordered_json();
  });
  EXPECT_TRUE(call("comments_add_cmd", {{"projectId", "p"},
                                        {"targetType", "asset"},
                                        {"targetId", "a.png"},
                                        {"text", "hi"},
                                        {"pinX", 3},
                                        {"pinY", 0.25},
                                        {"annotation", nullptr}})
                  .ok);
  EXPECT_EQ(seen.project, "p");
  EXPECT_EQ(seen.target, "a.png");
  // The payload has the integer 3; an f64 parameter accepts it and yields 3.0.
  EXPECT_EQ(seen.pin_x, 3.0);
  EXPECT_EQ(seen.pin_y, 0.25);
  // This one was not sent and annotation was sent as null; both arrive as no value.
  EXPECT_EQ(seen.at, std::nullopt);
  EXPECT_EQ(seen.annotation, std::nullopt);

  std::vector<std::uint8_t> data;
  std::optional<std::int64_t> rating;
  dispatcher_.register_handler("set_project_cover", [&data](const Args& args) {
    // The JSON array of numbers arrives as raw bytes, checked at both ends of the range, 0 and
    // 255.
    data = args.bytes(2);
    return ordered_json("path");
  });
  dispatcher_.register_handler("set_asset_rating_cmd", [&rating](const Args& args) {
    rating = args.opt_i64(2);
    return ordered_json();
  });
  EXPECT_TRUE(call("set_project_cover",
                   {{"id", "p"}, {"fileName", "c.png"}, {"data", Json::array({0, 128, 255})}})
                  .ok);
  EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 128, 255}));
  // A negative rating gets through, so the dispatcher checks the type and leaves the range to the
  // handler.
  EXPECT_TRUE(call("set_asset_rating_cmd", {{"projectId", "p"}, {"filename", "f"}, {"rating", -2}})
                  .ok);
  EXPECT_EQ(rating, -2);
}

TEST_F(DispatcherTest, InjectedStateComesFromTheContext) {
  auto orchestrator = std::make_shared<int>(7);
  FakeExecutors executor;
  // Needs its own dispatcher, because the fixture's is built with an empty context.
  Dispatcher dispatcher(Context{nullptr, orchestrator, nullptr}, executor.executors());
  std::shared_ptr<void> seen;
  std::size_t keyed = 0;
  dispatcher.register_handler("get_org_usage_cmd", [&](const Args& args) {
    seen = args.context().orchestrator;
    // Counts the keyed parameters only. The command has one, orgId, and the shared object from the
    // context is not among them.
    keyed = args.size();
    return args.text(0);
  });
  dispatcher.invoke(make_call("get_org_usage_cmd", {{"orgId", "o"}}));
  executor.run_all();
  EXPECT_EQ(answer_->text, "\"o\"");
  // Compares the pointers, so the handler must have been given the very same object and not
  // another with an equal value.
  EXPECT_EQ(seen, orchestrator);
  EXPECT_EQ(keyed, 1u);
}

TEST_F(DispatcherTest, RegisteringAnUnknownNameIsAnError) {
  // A misspelt name fails at registration, instead of leaving a handler that no call could reach.
  EXPECT_THROW(dispatcher_.register_handler("list_orgz", [](const Args&) { return ordered_json(); }),
               std::invalid_argument);
}

// Answers of several calls, in the order they arrived. Thread-safe.
struct AnswerLog {
  // Guards order, since answers can arrive from the loop and from pool threads while the test is
  // reading.
  std::mutex mu;
  std::vector<std::string> order;

  // Makes a call whose answer is added as one entry: name, space and text for success, and " !"
  // before the text for an error. The responder points back at this log, so the log has to outlive
  // its calls.
  Call call(std::string name, Json args = Json::object()) {
    shell::Responder r(
        [this, name](bool ok, std::string text) {
          std::lock_guard lk(mu);
          order.push_back(name + (ok ? " " : " !") + text);
        },
        name);
    return Call(name, std::move(args), std::move(r));
  }
  // Returns a copy made under the lock, which the test can compare while further answers come in.
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return order;
  }
};

TEST_F(DispatcherTest, OffLoopCommandRunsOnTheBlockingPoolAndKeepsImmediateOrder) {
  // The three kinds of command meet here: sign-out goes to the blocking pool, list_orgs is
  // immediate, and get_telemetry is a task for the workers. Draining each queue by itself shows
  // which one holds what.
  dispatcher_.register_handler("sign_out_local_cmd", [](const Args&) { return ordered_json(2); });
  accept("list_orgs", Json::array());
  accept("get_telemetry", Json::object());
  AnswerLog log;

  EXPECT_TRUE(dispatcher_.dispatch_command(log.call("sign_out_local_cmd")));
  EXPECT_EQ(executor_.blocking.pending(), 1u);
  // An immediate command behind it waits for it; a task does not.
  EXPECT_TRUE(dispatcher_.dispatch_command(log.call("list_orgs")));
  EXPECT_TRUE(dispatcher_.dispatch_command(log.call("get_telemetry", {{"workspaceId", "w"}})));
  EXPECT_TRUE(dispatcher_.dispatch_command(log.call("list_orgs")));
  // Both immediate commands were taken but have not run, although they normally answer inside
  // dispatch_command.
  EXPECT_EQ(handler_runs_, 0);
  EXPECT_EQ(executor_.loop.pending(), 0u) << "nothing holds the loop";

  // The workers are drained first to show that the task does not depend on the sign-out, which is
  // still queued.
  executor_.workers.run_all();
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"get_telemetry {}"}));
  executor_.blocking.run_all();
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"get_telemetry {}", "sign_out_local_cmd 2"}));
  // The waiting commands carry on from the loop, in arrival order.
  EXPECT_EQ(executor_.loop.pending(), 1u);
  // A single loop job answers both waiting commands, so the pending count above is 1 and not 2.
  executor_.loop.run_all();
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"get_telemetry {}", "sign_out_local_cmd 2",
                                                  "list_orgs []", "list_orgs []"}));
  // The lane is free again: the next immediate command answers before dispatch returns.
  EXPECT_TRUE(dispatcher_.dispatch_command(log.call("list_orgs")));
  // Five answers in all: the telemetry, the sign-out, the two that waited and this last one.
  EXPECT_EQ(log.seen().size(), 5u);
}

// Two commands for the blocking pool are sent back to back with an immediate one after them. The
// second must not overtake the first, nor the immediate one either of them.
TEST_F(DispatcherTest, OffLoopCommandsQueuedBehindEachOtherStayInOrder) {
  dispatcher_.register_handler("sign_out_local_cmd", [](const Args&) { return ordered_json(1); });
  dispatcher_.register_handler("reset_local_account_data_cmd",
                               [](const Args&) { return ordered_json("reset"); });
  accept("list_orgs", Json::array());
  AnswerLog log;
  dispatcher_.invoke(log.call("sign_out_local_cmd"));
  dispatcher_.invoke(log.call("reset_local_account_data_cmd"));
  dispatcher_.invoke(log.call("list_orgs"));
  dispatcher_.invoke(log.call("no_such_command"));  // not taken: answered at once
  executor_.run_all();
  // The unknown name was sent last and is answered first, since it does not join the queue. The
  // other three keep the order they were sent in.
  EXPECT_EQ(log.seen(), (std::vector<std::string>{
                            "no_such_command !\"Command no_such_command not found\"",
                            "sign_out_local_cmd 1", "reset_local_account_data_cmd \"reset\"",
                            "list_orgs []"}));
}

// With the real runtime: the loop, a worker pool and a blocking pool on their own threads.
class DispatcherRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { loop_.emplace(rt_.loop()); }
  void TearDown() override {
    // The loop thread is ended before the runtime shuts down, the reverse of the order they were
    // started in.
    loop_.reset();
    rt_.shutdown();
  }
  // Dispatches on the loop thread, as the shell does.
  void deliver(Call c) {
    // The call is moved into the job and out again when it runs, which needs the lambda to be
    // mutable. The dispatcher is thus used from the loop thread only.
    rt_.loop().post([this, c = std::move(c)]() mutable { dispatcher_.invoke(std::move(c)); });
  }

  // Declared first, because the dispatcher is built on it and the loop thread runs its loop. The
  // thread sits in an optional so that SetUp and TearDown decide when it starts and ends.
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4, std::chrono::milliseconds(1000)}};
  Dispatcher dispatcher_{Context{}, rt_};
  std::optional<testutil::LoopThread> loop_;
};

TEST_F(DispatcherRuntimeTest, ATaskThatWaitsDoesNotHoldBackImmediateCommands) {
  // Holds the task's handler until the test lets it go. Should the test stop early, destroying the
  // promise also makes the future ready, so the worker is not left waiting.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  dispatcher_.register_handler("get_telemetry", [released](const Args&) {
    released.wait();
    return ordered_json("late");
  });
  dispatcher_.register_handler("list_orgs", [](const Args&) { return ordered_json::array(); });
  AnswerLog log;
  deliver(log.call("get_telemetry", {{"workspaceId", "w"}}));
  deliver(log.call("list_orgs"));
  // The telemetry was delivered first and is still blocked, so the one answer seen now must be
  // that of list_orgs.
  ASSERT_TRUE(testutil::eventually([&] { return log.seen().size() == 1; }));
  EXPECT_EQ(log.seen(), (std::vector<std::string>{"list_orgs []"}));
  release.set_value();
  ASSERT_TRUE(testutil::eventually([&] { return log.seen().size() == 2; }));
  EXPECT_EQ(log.seen()[1], "get_telemetry \"late\"");
}

TEST_F(DispatcherRuntimeTest, SignOutWaitsForAWriterThatNeedsTheLoop) {
  // sign_out_local_cmd begins an account transition, which waits for every open account write.
  // This writer can only finish once the loop has run a job of its own; were the sign-out
  // running on the loop, the two would wait for each other.
  dispatcher_.register_handler("sign_out_local_cmd", [](const Args&) {
    auto transition = account_boundary::begin_transition();
    return ordered_json(transition.generation());
  });
  // Opened before the sign-out is delivered, so the transition is sure to find a write it has to
  // wait for.
  auto write = account_boundary::begin_current_write();
  ASSERT_TRUE(write.has_value());
  const std::uint64_t before = account_boundary::generation();
  std::atomic<bool> loop_ran_writer_job{false};
  std::thread writer([&, w = std::move(*write)]() mutable {
    // Waits until the transition has begun. Posting the loop job sooner could let it finish before
    // the sign-out starts, and the test would prove nothing.
    testutil::eventually([] { return account_boundary::transitioning_for_testing(); });
    auto job = runtime::submit(rt_.loop(), [] { return true; });
    // The wait is limited, so a blocked loop gives false after five seconds. The write is then
    // released anyway, and the sign-out can finish instead of hanging the test.
    loop_ran_writer_job = job.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    w.release();
  });
  AnswerLog log;
  deliver(log.call("sign_out_local_cmd"));
  // Ten seconds is longer than the writer's five, so even when the loop is blocked the answer has
  // time to arrive and the flag below shows the cause.
  ASSERT_TRUE(testutil::eventually([&] { return log.seen().size() == 1; },
                                   std::chrono::seconds(10)));
  writer.join();
  EXPECT_TRUE(loop_ran_writer_job);
  // The transition raises the generation by exactly one: with 4 before, the answer would read
  // "sign_out_local_cmd 5".
  EXPECT_EQ(log.seen()[0], "sign_out_local_cmd " + std::to_string(before + 1));
}

}  // namespace
}  // namespace zorv::app
