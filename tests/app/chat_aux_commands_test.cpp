// The chat-side commands whose body is their binding, through the dispatcher.
#include "app/chat_aux_commands.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_gen/looks_pending.hpp"
#include "chat_sync/thread_index.hpp"
#include "chat_sync/thread_ops.hpp"
#include "chat_sync/transcripts.hpp"
#include "design/design_session_registry.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class ChatAuxCommandsTest : public test::TempRootTest {
 protected:
  ChatAuxCommandsTest() { register_chat_aux_commands(h.dispatcher()); }
  test::CommandHarness h;
};

TEST_F(ChatAuxCommandsTest, DeletingProjectChatsClearsThemOnlyOutsideATransition) {
  // The project gets two threads, "general" with one message and "Side", so the test can tell a
  // cleared thread from a removed one.
  chat_sync::save_thread("loose", "general",
                         {Json{{"id", "m1"}, {"role", "user"}, {"content", "x"},
                               {"timestamp", "2026-01-01T00:00:01Z"}}},
                         {});
  const auto side = chat_sync::thread_create("loose", "Side");
  {
    // The transition lasts until the end of this block. The same command is refused inside it and
    // succeeds after it.
    auto transition = account_boundary::begin_transition();
    const auto refused = h.call("delete_project_chats_cmd", {{"projectId", "loose"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("account changed"), std::string::npos) << refused.text;
  }
  EXPECT_EQ(chat_sync::list_threads("loose").size(), 2u) << "nothing changed while refused";

  const auto done = h.call("delete_project_chats_cmd", {{"projectId", "loose"}});
  EXPECT_TRUE(done.ok) << done.text;
  EXPECT_EQ(done.text, "null");
  const auto rows = chat_sync::list_threads("loose");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "general");
  // The general thread stays in the list but loses its messages, while the side thread is gone.
  EXPECT_TRUE(chat_sync::load_thread("loose", "general").empty());
  EXPECT_NE(side.id, "general");
}

TEST_F(ChatAuxCommandsTest, StopCommandsAnswerWhetherSomethingWasRunning) {
  EXPECT_EQ(h.call("cancel_design_agents_cmd", {{"sessionId", "ds-1"}}).text, "false");
  EXPECT_EQ(h.call("cancel_batch_design_cmd", {{"batchId", "b-1"}}).text, "false");

  // The optionals let the test end a registration midway with reset(); a session counts as running
  // for as long as its registration lives.
  std::optional<design::SessionRegistration> r1(*design::register_session("ds-1", "p1", 1, std::nullopt));
  std::optional<design::SessionRegistration> r2(*design::register_session("ds-2", "p1", 1, std::nullopt));
  const design::CancelFlag s1 = r1->cancel();
  const design::CancelFlag s2 = r2->cancel();
  EXPECT_EQ(h.call("cancel_design_agents_cmd", {{"sessionId", "ds-1"}}).text, "true");
  EXPECT_TRUE(s1->load());
  // Cancelling one session must leave the flag of the other alone.
  EXPECT_FALSE(s2->load());

  // The batch names one running session and one that was never registered. The missing one does
  // not hinder the cancel, which still reaches ds-2 through its own flag.
  const auto batch = std::make_shared<design::BatchState>(
      std::vector<std::string>{"ds-2", "ds-gone"}, 1, std::vector<design::BatchBriefResult>{});
  design::add_batch("b-1", batch);
  EXPECT_EQ(h.call("cancel_batch_design_cmd", {{"batchId", "b-1"}}).text, "true");
  EXPECT_TRUE(s2->load());
  EXPECT_TRUE(batch->cancelled.load());
  batch->finished.store(true);
  EXPECT_EQ(h.call("cancel_batch_design_cmd", {{"batchId", "b-1"}}).text, "false")
      << "a finished batch is not running";
  r1.reset();
  r2.reset();
  // The answer follows the registration and not the flag: ds-1 was cancelled earlier, but only now
  // that it has ended is nothing running.
  EXPECT_EQ(h.call("cancel_design_agents_cmd", {{"sessionId", "ds-1"}}).text, "false");
}

TEST_F(ChatAuxCommandsTest, FinishingALooksGenerationAnswersItsWaiterOnce) {
  const Json finish = {{"requestId", "r-1"}, {"saved", {"a.png", "b.png"}}, {"error", "  "}};
  EXPECT_EQ(h.call("agent_looks_generate_finish", finish).text, "false") << "nothing waits";

  auto waiting = agent_gen::PendingLooksGeneration::register_request("r-1");
  ASSERT_TRUE(waiting);
  // The outer optional is empty when the wait ends without an answer; the inner value is either
  // the outcome or the error text.
  std::optional<agent_gen::LooksGenerationAnswer> got;
  // The token never cancels, so only the finish command can end this wait. The thread writes
  // `got`, which is why it is joined before the value is read.
  std::thread waiter([&] { got = waiting->wait(CancelToken::never()); });
  EXPECT_EQ(h.call("agent_looks_generate_finish", finish).text, "true");
  waiter.join();
  ASSERT_TRUE(got && got->has_value());
  // The finish call passed no second value, so "zorv:auto" is filled in for it.
  EXPECT_EQ(**got, (agent_gen::LooksGenerationOutcome{{"a.png", "b.png"}, "zorv:auto"}))
      << "a blank error is no error";
  EXPECT_EQ(h.call("agent_looks_generate_finish", finish).text, "false") << "answered once";

  auto failing = agent_gen::PendingLooksGeneration::register_request("r-2");
  ASSERT_TRUE(failing);
  EXPECT_EQ(h.call("agent_looks_generate_finish",
                   {{"requestId", "r-2"}, {"saved", Json::array()}, {"error", "quota"}})
                .text,
            "true");
  // This wait begins after the answer was given and still receives it: registering the request,
  // not waiting on it, is what makes it answerable.
  const auto failed = failing->wait(CancelToken::never());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error(), "quota");

  { auto gone = agent_gen::PendingLooksGeneration::register_request("r-3"); }
  EXPECT_EQ(h.call("agent_looks_generate_finish", {{"requestId", "r-3"}, {"saved", Json::array()}})
                .text,
            "false")
      << "the waiting side went away";
}

TEST_F(ChatAuxCommandsTest, QaHooksAndTheReviewAnswerThroughTheDispatcher) {
  EXPECT_EQ(h.call("qa_report_cmd", {{"status", "ok"}, {"line", "1"}, {"detail", "d"}}).text,
            "null");
  // All three keys are required; leaving out `detail` is enough to fail.
  EXPECT_FALSE(h.call("qa_report_cmd", {{"status", "ok"}, {"line", "1"}}).ok);
  // Keys the command does not know are ignored.
  EXPECT_EQ(h.call("qa_poll_nav_cmd", {{"anything", 1}}).text, "null");
  EXPECT_EQ(h.call("chat_split_thread_review_cmd", Json::object()).text, "[]");
}

}  // namespace
}  // namespace zorv::app
