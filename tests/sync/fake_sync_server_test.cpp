// The sync server fake's pull side, read through the client's own wire reader: logged changes
// paged after `since`, the scripted snapshot, scripted statuses and bodies, the stall and the
// record of overlapping requests. Tests of the pull rely on each of these.
#include "support/fake_sync_server.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "net/percent_encode.hpp"
#include "sync/wire.hpp"

namespace zorv::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The 20 s limit is longer than the 10 s that the stall tests wait for held pulls, so the client
// does not give up a held request while a test is still waiting for it to arrive.
http::ClientOptions client_options() {
  http::ClientOptions options;
  options.total_timeout = 20s;
  return options;
}

// GoogleTest builds a new fixture for each test, so a test starts with its own fake and its
// indexes into pulls() count from its own first pull.
class FakePullTest : public ::testing::Test {
 protected:
  // The raw answer to a pull of `workspace`.
  http::FullResponse get(std::string_view workspace, std::int64_t since, bool snapshot,
                         std::string token = "sync-test-token") const {
    http::Request request;
    request.url = fake_.base_url() + "/pull?workspace_id=" +
                  url::percent_encode_component(workspace) + "&since=" + std::to_string(since) +
                  "&snapshot_v1=" + (snapshot ? "true" : "false");
    request.headers.push_back({"Authorization", "Bearer " + token, true});
    auto response = client_.fetch(request);
    // A failed fetch is recorded here but does not end the test, so the return falls back to an
    // empty response instead of touching a missing value.
    EXPECT_TRUE(response.has_value());
    return response.value_or(http::FullResponse{});
  }
  // Expects a 200 with a page the client's reader accepts. Refusals and deliberately odd bodies
  // have to be fetched with get() instead.
  sync::PullResponse pull(std::string_view workspace, std::int64_t since, bool snapshot = false) {
    const http::FullResponse r = get(workspace, since, snapshot);
    EXPECT_EQ(r.status, 200) << r.body;
    // The span only borrows the body's bytes, so r has to stay alive until the reader is done.
    auto page = sync::read_pull_response(
        std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()), r.body.size()));
    EXPECT_TRUE(page.has_value()) << r.body;
    return page.value_or(sync::PullResponse{});
  }
  static std::vector<std::int64_t> seqs(const std::vector<sync::RemoteChange>& changes) {
    std::vector<std::int64_t> out;
    for (const auto& c : changes) out.push_back(c.seq);
    return out;
  }

  FakeSyncServer fake_;
  // After the fake: the client's kept connections close before the fake stops.
  http::Client client_{client_options()};
};

TEST_F(FakePullTest, PagesTheLogAfterSinceWithRisingSeqAndTheSnapshotWhenAsked) {
  const Json client = {{"entity_type", "client"}, {"entity_id", "c1"}, {"payload", {{"id", "c1"}}}};
  EXPECT_EQ(fake_.add_change("w1", client), 1);
  // The scripted seq of 99 does not count: the log numbers its own entries, so this one becomes 2.
  EXPECT_EQ(fake_.add_change("w1", {{"entity_type", "board"}, {"entity_id", "p1"}, {"seq", 99}}), 2);
  // Unlike seq, a workspace_id inside the change is kept, which is how a test plants a foreign
  // change in w1's log.
  EXPECT_EQ(fake_.add_change("w1", {{"entity_type", "talent"}, {"entity_id", "t1"},
                                    {"workspace_id", "w2"}}),
            3);
  fake_.add_change("w2", {{"entity_type", "client"}, {"entity_id", "c9"}});

  sync::PullResponse all = pull("w1", 0);
  EXPECT_EQ(seqs(all.changes), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(all.cursor, 3);
  // The scripted change named neither an operation nor an author, so "upsert", "u-remote" and
  // "Remote" are filled in by the fake.
  EXPECT_EQ(all.changes[0], (sync::RemoteChange{1, "w1", "client", "c1", "upsert",
                                                Json{{"id", "c1"}}, "u-remote", "Remote"}));
  EXPECT_EQ(all.changes[2].workspace_id, "w2") << "a foreign change stays in w1's log";
  EXPECT_EQ(seqs(pull("w1", 2).changes), (std::vector<std::int64_t>{3}));

  // The sequence moves past the log: an empty page with a larger cursor.
  fake_.skip_sequence("w1", 4);
  // Three logged changes and four skipped numbers bring the sequence to 7, which the cursor
  // reports although no change carries that number.
  const sync::PullResponse empty = pull("w1", 3);
  EXPECT_TRUE(empty.changes.empty());
  EXPECT_EQ(empty.cursor, 7);

  fake_.set_page_size(2);
  const sync::PullResponse first = pull("w1", 0);
  EXPECT_EQ(seqs(first.changes), (std::vector<std::int64_t>{1, 2}));
  // A page cut short by the size limit ends at its last change. With a cursor of 7 here, a client
  // would continue from 7 and miss seq 3; the second page reaches the end of the log and may
  // report 7.
  EXPECT_EQ(first.cursor, 2);
  const sync::PullResponse last = pull("w1", 2);
  EXPECT_EQ(seqs(last.changes), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(last.cursor, 7);
  // Zero lifts the limit rather than emptying the pages: the next pull still returns seq 3.
  fake_.set_page_size(0);

  // The snapshot is answered to a pull from 0 that asks; the tail is what lies above it.
  fake_.set_snapshot("w1", 2, {{{"seq", 2}, {"entity_type", "client"}, {"entity_id", "c1"}}});
  sync::PullResponse asked = pull("w1", 0, true);
  ASSERT_TRUE(asked.snapshot.has_value());
  EXPECT_EQ(asked.snapshot->cursor, 2);
  EXPECT_EQ(seqs(asked.snapshot->changes), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(asked.snapshot->changes[0].workspace_id, "w1");
  EXPECT_EQ(seqs(asked.changes), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(asked.flatten_snapshot("w1", 0).error().message(), sync::kInvalidSnapshotEnvelope)
      << "the foreign seq 3 spoils the envelope, as a server's would";
  EXPECT_FALSE(pull("w1", 0, false).snapshot.has_value());
  EXPECT_FALSE(pull("w1", 1, true).snapshot.has_value());
  // With Offer::Always neither condition counts: this pull starts at 5 and does not ask, yet gets
  // the snapshot.
  fake_.set_snapshot("w1", 2, {}, FakeSyncServer::Offer::Always);
  EXPECT_TRUE(pull("w1", 5, false).snapshot.has_value());
  fake_.clear_snapshot("w1");
  EXPECT_FALSE(pull("w1", 0, true).snapshot.has_value());

  // The indexes follow the calls above: 0 to 4 are the plain log pages, 5 and 6 start at 0 with
  // and without asking, 7 asks from 1, 8 is the unasked offer and 9 comes after the clearing. A
  // pull added in between shifts them.
  const std::vector<FakeSyncServer::Pull> pulls = fake_.pulls();
  ASSERT_EQ(pulls.size(), 10u);
  EXPECT_EQ(pulls[0].target, "/pull?workspace_id=w1&since=0&snapshot_v1=false");
  EXPECT_EQ(pulls[1].since, 2);
  EXPECT_TRUE(pulls[5].snapshot_v1);
  EXPECT_TRUE(pulls[5].snapshot);
  // snapshot_v1 holds what the pull asked for and snapshot what it was given; pulls 7 and 8 show
  // the two differing in each direction.
  EXPECT_TRUE(pulls[7].snapshot_v1);
  EXPECT_FALSE(pulls[7].snapshot);
  EXPECT_FALSE(pulls[8].snapshot_v1);
  EXPECT_TRUE(pulls[8].snapshot);
}

TEST_F(FakePullTest, QueryValuesAreDecodedAndBadQueriesRefused) {
  // Unencoded, the & would end the value, the # would start a fragment and the + could be read as
  // a space, so the name survives only if both sides agree on the encoding.
  const std::string odd = "a&b #%c+d";
  fake_.add_change(odd, {{"entity_type", "client"}, {"entity_id", "c1"}});
  const sync::PullResponse page = pull(odd, 0);
  ASSERT_EQ(page.changes.size(), 1u);
  EXPECT_EQ(page.changes[0].workspace_id, odd);
  EXPECT_EQ(fake_.pulls().at(0).workspace_id, odd);

  // In order: no workspace, no since, a negative since, digits with a trailing letter, a flag that
  // is neither true nor false, a percent escape cut short, and an empty workspace.
  const std::vector<std::string> bad = {
      "/pull?since=0",
      "/pull?workspace_id=w1",
      "/pull?workspace_id=w1&since=-1",
      "/pull?workspace_id=w1&since=1x",
      "/pull?workspace_id=w1&since=0&snapshot_v1=yes",
      "/pull?workspace_id=w%2&since=0",
      "/pull?workspace_id=&since=0",
  };
  for (const std::string& target : bad) {
    http::Request request;
    request.url = fake_.base_url() + target;
    // The token is the accepted one, so the 400 comes from the query and not from the
    // authorization check.
    request.headers.push_back({"Authorization", "Bearer sync-test-token", true});
    EXPECT_EQ(client_.fetch(request).value().status, 400) << target;
  }
  EXPECT_EQ(get("w1", 0, false, "wrong").status, 401);
  EXPECT_EQ(fake_.pulls().size(), 1u) << "refused queries are not pulls";
}

TEST_F(FakePullTest, ScriptedStatusesAndBodiesAnswerTheNextPullsInOrder) {
  fake_.add_change("w1", {{"entity_type", "client"}, {"entity_id", "c1"}});
  // The 403 is scripted to let one pull pass and then answer one, so it lands on the second pull
  // while the raw body takes the first.
  fake_.fail_next_pulls(403, {{"x-zorv-forbidden-reason", "not a member"}}, 1, 1);
  fake_.raw_next_pulls("{\"changes\":[]} trailing");

  const http::FullResponse raw = get("w1", 0, false);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "{\"changes\":[]} trailing");
  const http::FullResponse refused = get("w1", 0, false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("x-zorv-forbidden-reason").value_or(""), "not a member");
  EXPECT_EQ(pull("w1", 0).changes.size(), 1u) << "scripts are used up";

  std::vector<int> statuses;
  for (const auto& p : fake_.pulls()) statuses.push_back(p.status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 403, 200}));
}

TEST_F(FakePullTest, StallHoldsPullsAndTheRecordShowsTheyOverlapped) {
  std::atomic<int> hooked{0};
  fake_.on_pull([&] { ++hooked; });
  fake_.stall_pulls();
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element, and the vector must not
  // reallocate under them.
  std::vector<int> statuses(3, 0);
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { statuses[i] = get("w1", 0, false).status; });
  // Waiting until both are held makes their overlap certain instead of a matter of timing.
  ASSERT_TRUE(fake_.wait_for_stalled_pulls(2, 10s));
  EXPECT_EQ(hooked.load(), 0) << "the hook runs after the stall";
  threads.emplace_back([&] { statuses[2] = get("w2", 0, false).status; });
  ASSERT_TRUE(fake_.wait_for_stalled_pulls(3, 10s));
  fake_.release_pulls();
  for (auto& t : threads) t.join();

  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(hooked.load(), 3);
  EXPECT_EQ(fake_.max_pull_overlap(), 2) << "w2's pull is not counted with w1's";
  EXPECT_EQ(fake_.max_request_overlap(), 2);
  // Summing the flags gives 0 for w1's first pull, 1 for its second and 0 for w2's, which found no
  // other pull of its own workspace.
  int overlapped = 0;
  for (const auto& p : fake_.pulls()) overlapped += p.overlapped;
  EXPECT_EQ(overlapped, 1) << "the second pull of w1 found the first in flight";

  // Pulls one after another never overlap.
  fake_.reset();
  pull("w1", 0);
  pull("w1", 0);
  EXPECT_EQ(fake_.max_pull_overlap(), 1);
}

TEST(FakePullEnd, AStalledPullEndsWithTheFake) {
  http::Client client{client_options()};
  // The optional tells a fetch that never returned from one that returned an error; either a
  // response or an error counts as an end here.
  std::optional<std::expected<http::FullResponse, http::HttpError>> answer;
  std::thread puller;
  {
    FakeSyncServer fake;
    fake.stall_pulls();
    http::Request request;
    request.url = fake.base_url() + "/pull?workspace_id=w1&since=0&snapshot_v1=false";
    request.headers.push_back({"Authorization", "Bearer sync-test-token", true});
    // The request is copied because it dies with the block, while client and answer are declared
    // outside and outlive the thread's use of them.
    puller = std::thread([&, request] { answer = client.fetch(request); });
    EXPECT_TRUE(fake.wait_for_stalled_pulls(1, 10s));
  }
  // The fake's end let the held answer go instead of waiting on it for ever.
  puller.join();
  EXPECT_TRUE(answer.has_value());
}

}  // namespace
}  // namespace zorv::test
