// The render-run registry (replace, cancel once, finish only one's own entry, threads racing on
// one id) and the node progress payload's bytes.
#include "imagegen/render_runs.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::imagegen {
namespace {

// Ids are process-wide: each test uses its own.
TEST(RenderRuns, CancelAnswersTrueOnceAndEndsTheToken) {
  EXPECT_FALSE(cancel_render_run("never-registered"));
  RenderRun run = register_render_run("rr-once", "p1");
  const CancelToken token = run.token();
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_TRUE(cancel_render_run("rr-once"));
  EXPECT_TRUE(token.is_cancelled()) << "the work sees the cancel at its next check";
  EXPECT_FALSE(cancel_render_run("rr-once"));
  run.finish();  // after a cancel: nothing to remove, nothing cancelled twice
  EXPECT_FALSE(cancel_render_run("rr-once"));
}

TEST(RenderRuns, FinishNeverCancels) {
  RenderRun run = register_render_run("rr-finish", "p1");
  finish_render_run(run);
  EXPECT_FALSE(run.token().is_cancelled()) << "the work still running keeps going";
  EXPECT_FALSE(cancel_render_run("rr-finish"));
  EXPECT_FALSE(run.token().is_cancelled());
}

TEST(RenderRuns, ASecondRegistrationReplacesTheFirst) {
  RenderRun first = register_render_run("rr-twice", "p1");
  RenderRun second = register_render_run("rr-twice", "p2");
  EXPECT_FALSE(first.token().is_cancelled()) << "replacing does not end the first run";
  EXPECT_TRUE(cancel_render_run("rr-twice"));
  EXPECT_TRUE(second.token().is_cancelled());
  EXPECT_FALSE(first.token().is_cancelled()) << "the first run can no longer be cancelled by id";
  EXPECT_FALSE(cancel_render_run("rr-twice"));
}

TEST(RenderRuns, AnEarlierRunEndingLateLeavesTheLaterOneCancellable) {
  std::optional<RenderRun> earlier = register_render_run("rr-late", "p1");
  RenderRun later = register_render_run("rr-late", "p1");
  earlier.reset();  // the earlier render ends after the later one registered
  EXPECT_TRUE(cancel_render_run("rr-late"));
  EXPECT_TRUE(later.token().is_cancelled());
}

TEST(RenderRuns, TheRegistrationEndsTheTokenWhenItGoes) {
  CancelToken token;
  {
    RenderRun run = register_render_run("rr-scope", "p1");
    token = run.token();
    RenderRun moved = std::move(run);
    EXPECT_FALSE(token.is_cancelled());
  }
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_FALSE(cancel_render_run("rr-scope"));
}

// A run registered under a caller's token ends with it, with its reason (a stop or a time-out),
// while a cancel by id leaves the caller alone.
TEST(RenderRuns, ARunEndsWithTheTokenOfTheWorkThatStartedIt) {
  for (const CancelReason reason : {CancelReason::Cancelled, CancelReason::TimedOut}) {
    CancelSource caller;
    RenderRun run = register_render_run("rr-parent", "p1", caller.token());
    EXPECT_FALSE(run.token().is_cancelled());
    caller.cancel(reason);
    EXPECT_EQ(run.token().reason(), reason);
  }
  CancelSource caller;
  RenderRun run = register_render_run("rr-parent-kept", "p1", caller.token());
  EXPECT_TRUE(cancel_render_run("rr-parent-kept"));
  EXPECT_TRUE(run.token().is_cancelled());
  EXPECT_FALSE(caller.token().is_cancelled());
}

TEST(RenderRuns, EmptyIdsAndProjectFilters) {
  RenderRun run = register_render_run("", "org-a-project");
  EXPECT_EQ(run.project_id(), "org-a-project");
  EXPECT_FALSE(cancel_render_run("", [](std::string_view p) { return p == "other"; }));
  EXPECT_FALSE(run.token().is_cancelled());
  EXPECT_TRUE(cancel_render_run("", [](std::string_view p) { return p == "org-a-project"; }));
  EXPECT_TRUE(run.token().is_cancelled());
}

// Threads registering, cancelling and finishing one id. Every run is kept (finished) until the
// end, so only a cancel can have ended its token: the tokens ended are exactly the cancels that
// answered true, and after every owner finished nothing stays listed.
TEST(RenderRuns, ThreadsRacingOnOneId) {
  constexpr int kOwners = 4, kRounds = 300;
  std::atomic<int> cancelled_true{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<RenderRun>> kept(kOwners);
  std::vector<std::thread> owners;
  for (int t = 0; t < kOwners; ++t) {
    owners.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        RenderRun run = register_render_run("rr-race", "p");
        std::this_thread::yield();
        run.finish();
        kept[t].push_back(std::move(run));
      }
    });
  }
  std::thread canceller([&] {
    while (!stop.load())
      if (cancel_render_run("rr-race")) cancelled_true.fetch_add(1);
  });
  for (auto& t : owners) t.join();
  stop = true;
  canceller.join();
  int ended = 0;
  for (const auto& runs : kept)
    for (const auto& run : runs) ended += run.token().is_cancelled();
  EXPECT_EQ(ended, cancelled_true.load());
  EXPECT_FALSE(cancel_render_run("rr-race")) << "every owner finished: nothing left";
}

TEST(NodeRenderProgress, JsonBytes) {
  comfy::RenderProgress record = comfy::RenderProgress::make("generating", "Image 1 of 2");
  const NodeRenderProgress plain = NodeRenderProgress::make("w1", "n1", "r1", record, false);
  EXPECT_EQ(to_json_text(plain),
            R"({"workspaceId":"w1","nodeId":"n1","runId":"r1","status":"Image 1 of 2",)"
            R"("phase":"generating","progress":null,"done":false})");
  record.preview = "data:image/png;base64,AAAA";
  record.progress = 0.1f;
  EXPECT_EQ(to_json_text(NodeRenderProgress::make("w1", "n1", "r1", record, true)),
            R"({"workspaceId":"w1","nodeId":"n1","runId":"r1","status":"Image 1 of 2",)"
            R"("phase":"generating","progress":0.1,"preview":"data:image/png;base64,AAAA",)"
            R"("done":true})");
  const comfy::RenderProgress whole = comfy::RenderProgress::make("", "", 1.0f);
  EXPECT_EQ(to_json_text(NodeRenderProgress::make("", "", "", whole, false)),
            R"({"workspaceId":"","nodeId":"","runId":"","status":"","phase":"","progress":1.0,)"
            R"("done":false})");
  EXPECT_EQ(record.message, "Image 1 of 2") << "the record stays with the caller unchanged";
}

}  // namespace
}  // namespace zorv::imagegen
