// The Looks generation bridge seen from outside the process: `zorv invoke
// agent_looks_generate_finish` against the running executable, and against an instance in this
// process whose command channel serves the real handler while a generation waits in it, its
// handle set through the start-up slot.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_gen/looks_generate.hpp"
#include "app/chat_aux_commands.hpp"
#include "app/dispatcher.hpp"
#include "app/executable_fixture.hpp"
#include "app/org_fixture.hpp"
#include "app/startup.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "store/fsutil.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// A separate zorv process sends a finish request over the command channel, and the answer true or
// false tells whether a waiting generation took it. The first test asks an instance in which
// nothing waits. The second serves the channel from this process: a thread blocks in
// looks_generate_json, a window listener picks the request id out of the emitted event, and
// finish() sends that id back, which releases the thread with its result. The id links the two
// sides and passes between threads under mutex_.
class LooksBridgeExecutableTest : public test::ExecutableTest {};

TEST_F(LooksBridgeExecutableTest, FinishingALooksGenerationNobodyWaitsForAnswersFalse) {
  start_instance();
  const auto r = zorv({"invoke", "agent_looks_generate_finish",
                       R"({"requestId":"nobody-waits","saved":["a.png"],"engine":"zorv:flux"})"});
  // An unknown id is a normal answer with exit code 0, not an error.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "false\n");
}

class LooksBridgeChannelTest : public test::OrgFixture {
 protected:
  // The command handler and the window's listener are in place before the channel opens, and the
  // loop starts last, so no call meets a half-built instance.
  void SetUp() override {
    bin_ = test::zorv_binary();
    if (!bin_) GTEST_SKIP() << "the zorv executable is not built beside the tests";
    arrange("o1");
    register_chat_aux_commands(dispatcher_);
    app_.set_command_handler([this](shell::Call c) { dispatcher_.invoke(std::move(c)); });
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(agent_gen::kLooksGenerateEvent),
                    [this](std::string_view, std::string_view payload) {
                      const std::lock_guard lock(mutex_);
                      // A payload without the key gives an empty string, which the test reads as
                      // no request yet.
                      request_id_ = Json::parse(payload).value("requestId", "");
                    });
    ASSERT_EQ(app_.start_channel(fsutil::data_root()), channel::Server::StartResult::Started);
    agent_gen::reset_app_handle_for_testing();
    default_startup_hooks().set_agent_gen_app_handle(app_.handle());
    loop_.emplace(rt_.loop());
  }
  // This also runs after a skipped SetUp, when loop_ is still empty and resetting it does nothing.
  void TearDown() override {
    loop_.reset();
    agent_gen::reset_app_handle_for_testing();
  }

  // `zorv invoke agent_looks_generate_finish ARGS` as a separate process: its standard output.
  std::string finish(const Json& args) {
    process::Options o;
    o.args = {"invoke", "agent_looks_generate_finish", args.dump()};
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(bin_->string(), o);
    if (!r) return "run failed: " + r.error().message();
    // A failed process gives text with its exit code and error output, which cannot equal the
    // "true\n" or "false\n" a test expects.
    return r->exit_code == 0 ? r->out : "exit " + std::to_string(r->exit_code.value_or(-1)) + ": " + r->err;
  }
  std::string request_id() {
    const std::lock_guard lock(mutex_);
    return request_id_;
  }

  std::optional<std::filesystem::path> bin_;
  // The runtime is declared before the dispatcher and the application that refer to it, so it is
  // destroyed after them.
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, std::chrono::milliseconds(1000)}};
  Dispatcher dispatcher_{Context{}, rt_};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::string request_id_;
  std::optional<testutil::LoopThread> loop_;
};

TEST_F(LooksBridgeChannelTest, ARequestWaitingInTheInstanceIsFinishedThroughInvoke) {
  std::string result;
  CancelSource stop;  // ends the wait when the test fails before the answer
  // The call blocks until it is finished or cancelled, hence its own thread. An exception leaving
  // that thread would end the whole process, so an error's message becomes the result and fails
  // the comparison below.
  std::thread tool([&] {
    try {
      result = agent_gen::looks_generate_json("p1", "image", "a red fox", "zorv:flux", {}, std::nullopt,
                                              kGeneration, "local", "o1", stop.token())
                   .dump();
    } catch (const AppError& e) {
      result = e.message();
    }
  });
  const bool sent = testutil::eventually([&] { return !request_id().empty(); }, std::chrono::seconds(10));
  EXPECT_TRUE(sent) << "no request was sent";
  const std::string id = request_id();
  const std::string answer =
      sent ? finish({{"requestId", id}, {"saved", {"a.png"}}, {"engine", "zorv:flux"}}) : "";
  EXPECT_EQ(answer, "true\n");
  // Without the right answer the generation may still be waiting, and join() would then block for
  // good.
  if (answer != "true\n") stop.cancel();
  tool.join();
  EXPECT_EQ(result, Json({{"count", 1},
                          {"engine", "zorv:flux"},
                          {"note", "Generated on the Looks page with Zorv-hosted models. Outputs "
                                   "landed in Project Assets."},
                          {"projectId", "p1"},
                          {"route", "looks"},
                          {"saved", {"a.png"}},
                          {"type", "image"}})
                        .dump());
  EXPECT_EQ(finish({{"requestId", id}, {"saved", {"a.png"}}}), "false\n") << "answered once";
}

}  // namespace
}  // namespace zorv::app
