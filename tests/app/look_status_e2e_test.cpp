// A front-end event reaching the back end through the running application's channel: an
// application in this process serves a temporary data root, and the built `zorv invoke
// 'plugin:event|emit' ...` hands it a hosted Look run's status, which the run's listener and a
// plain listener of the handle receive; a call without an event is refused, and an event nobody
// listens to answers null.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "core/cancel.hpp"
#include "looks/look_render.hpp"
#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"
#include "store/fsutil.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class LookStatusChannelTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    bin_ = test::zorv_binary();
    if (!bin_) GTEST_SKIP() << "the zorv executable is not built beside the tests";
    ASSERT_EQ(app_.start_channel(fsutil::data_root()), channel::Server::StartResult::Started);
    loop_.emplace(rt_.loop());
  }
  void TearDown() override { loop_.reset(); }

  // `zorv invoke CMD ARGS` as a separate process: "exit N: " and its standard output.
  std::string invoke(const std::string& cmd, const std::string& args) {
    process::Options o;
    o.args = {"invoke", cmd, args};
    o.timeout = std::chrono::seconds(60);
    auto r = process::run(bin_->string(), o);
    if (!r) return "run failed: " + r.error().message();
    return "exit " + std::to_string(r->exit_code.value_or(-1)) + ": " + r->out;
  }

  std::optional<std::filesystem::path> bin_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2, std::chrono::milliseconds(1000)}};
  shell::Application app_{rt_};
  std::optional<testutil::LoopThread> loop_;
};

TEST_F(LookStatusChannelTest, InvokeHandsTheFrontEndsStatusToTheWaitingRun) {
  looks::LookStatusListener run(app_.handle(), "req-7f3a");
  std::mutex mu;
  std::vector<std::string> texts;
  const std::uint64_t plain = app_.handle().listen(std::string(looks::kLooksRunStatusEvent), [&](std::string_view payload) {
    const std::lock_guard lock(mu);
    texts.emplace_back(payload);
  });

  EXPECT_EQ(invoke("plugin:event|emit",
                   R"({"event":"zorv://looks-run-status","payload":{"requestId":"req-7f3a","status":"delivered","saved":["look-01.png"],"count":1}})"),
            "exit 0: null\n");
  CancelSource wait = CancelSource::with_timeout(CancelToken::never(), std::chrono::seconds(10));
  EXPECT_EQ(run.next(wait.token()), (looks::HostedLookStatus{"req-7f3a", "delivered", {"look-01.png"}, 1, {}}));
  {
    const std::lock_guard lock(mu);
    EXPECT_EQ(texts, std::vector<std::string>{
                         R"({"count":1,"requestId":"req-7f3a","saved":["look-01.png"],"status":"delivered"})"});
  }

  const std::string refused = invoke("plugin:event|emit", R"({"payload":{"requestId":"req-7f3a"}})");
  EXPECT_TRUE(refused.starts_with("exit 1: ")) << refused;
  EXPECT_NE(refused.find("invalid args for command plugin:event|emit"), std::string::npos) << refused;
  EXPECT_EQ(invoke("plugin:event|emit", R"({"event":"zorv://nobody-listens","payload":[1,2]})"), "exit 0: null\n");

  CancelSource brief = CancelSource::with_timeout(CancelToken::never(), std::chrono::milliseconds(50));
  EXPECT_EQ(run.next(brief.token()), std::nullopt);
  app_.handle().unlisten(plain);
  const std::lock_guard lock(mu);
  EXPECT_EQ(texts.size(), 1U);
}

}  // namespace
}  // namespace zorv::app
