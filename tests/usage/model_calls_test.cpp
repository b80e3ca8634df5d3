// The model-call attribution ledger: line shape, the account fence, the size limit, rotation.
#include "usage/model_calls.hpp"

#include <nlohmann/json.hpp>

#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "usage_test_util.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using test::read_text;

// Writes model-call records with record_model_call and checks what reaches the ledger on disk.
// context() builds a call that carries the current account generation, and a test then changes the
// fields it is about. record_model_call gives the tests no result to check, so a refusal shows
// only as a ledger that does not exist. lines() parses the file back and throws on a line that is
// not JSON, which fails the test.
class ModelCallsTest : public test::UsageTest {
 protected:
  fs::path ledger() { return root() / kModelCallsFile; }
  std::vector<ordered_json> lines() {
    std::vector<ordered_json> out;
    std::string text = read_text(ledger());
    std::size_t start = 0;
    // Takes only text that ends in a line feed. A record written without one would be left out,
    // and the size checks in the tests would catch it.
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(ordered_json::parse(text.substr(start, nl - start)));
    }
    return out;
  }
  ModelCallContext context() {
    ModelCallContext c;
    // Read when the context is built, because a record is dropped when its generation does not
    // match.
    c.account_generation = account_boundary::generation();
    c.session_id = "s1";
    c.purpose = "chat_turn";
    c.requested_model = "m/a";
    c.round = 2;
    c.attempt = 1;
    c.fallback_index = 0;
    return c;
  }
};

// ordered_json keeps the keys in file order, so comparing this list pins the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST_F(ModelCallsTest, LineWithoutResponse) {
  record_model_call(context(), ModelCallOutcome::Failed);
  auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  const ordered_json& l = all[0];
  EXPECT_EQ(keys_of(l),
            (std::vector<std::string>{"account_id", "context", "hosted_job_id", "latency_ms",
                                      "outcome", "request_id", "response_model", "timestamp",
                                      "tokens_in", "tokens_out"}));
  EXPECT_EQ(keys_of(l["context"]),
            (std::vector<std::string>{"account_generation", "agent_id", "attempt", "fallback_index",
                                      "purpose", "requested_model", "round", "scope_id",
                                      "selected_model", "session_id"}));
  for (const char* k :
       {"account_id", "hosted_job_id", "latency_ms", "response_model", "tokens_in", "tokens_out"}) {
    // Unknown values are written as null, so a record has the same keys with or without a
    // response.
    EXPECT_TRUE(l[k].is_null()) << k;
  }
  for (const char* k : {"agent_id", "scope_id", "selected_model"})
    EXPECT_TRUE(l["context"][k].is_null()) << k;
  EXPECT_EQ(l["outcome"], "failed");
  EXPECT_EQ(l["context"]["round"], 2);
  EXPECT_EQ(l["timestamp"], "2026-03-07T12:00:00+00:00");
  // Compact, no spaces.
  EXPECT_EQ(read_text(ledger()).find(' '), std::string::npos);
}

TEST_F(ModelCallsTest, LineWithResponseAndOwner) {
  // The spaces and the line feed around the id must be trimmed: the ledger is expected to hold
  // "user-7" alone.
  test::write_text(root() / ".account-owner", "  user-7\n");
  ModelCallContext c = context();
  c.scope_id = "p1";
  c.agent_id = "planner";
  c.selected_model = "m/b";
  ModelCallResponse r{"m/b", "job-1", 10, 20, 300};
  record_model_call(c, ModelCallOutcome::Cancelled, &r);
  // The same context and response again, so that the two lines show request_id is made per record
  // and not derived from the input.
  record_model_call(c, ModelCallOutcome::Cancelled, &r);
  auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["account_id"], "user-7");
  EXPECT_EQ(all[0]["outcome"], "cancelled");
  EXPECT_EQ(all[0]["response_model"], "m/b");
  EXPECT_EQ(all[0]["hosted_job_id"], "job-1");
  EXPECT_EQ(all[0]["tokens_in"], 10);
  EXPECT_EQ(all[0]["tokens_out"], 20);
  EXPECT_EQ(all[0]["latency_ms"], 300);
  EXPECT_EQ(all[0]["context"]["agent_id"], "planner");
  EXPECT_NE(all[0]["request_id"], all[1]["request_id"]);
  EXPECT_EQ(all[0]["request_id"].get<std::string>().size(), 36u);
}

TEST_F(ModelCallsTest, NothingWrittenWhenRefusedOrTooLong) {
  ModelCallContext stale = context();
  stale.account_generation += 1;
  record_model_call(stale, ModelCallOutcome::Completed);
  EXPECT_FALSE(fs::exists(ledger()));

  // The session id alone takes 8192 bytes and the other fields come on top. The record is dropped
  // whole, not shortened.
  const std::string long_session(8192, 's');
  ModelCallContext big = context();
  big.session_id = long_session;
  record_model_call(big, ModelCallOutcome::Completed);
  EXPECT_FALSE(fs::exists(ledger()));
  // Both refusals must give back any write they registered with the account boundary, or the count
  // would stay above zero.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(ModelCallsTest, RotatesAtTheCapKeepingTwoBackups) {
  for (int i = 0; i < 4; ++i) {
    // Leaves the file 99 bytes below the cap. A record is longer than that, so the next one has to
    // rotate the file first.
    test::write_text(ledger(), std::string(kModelCallsCap - 100, 'x') + "\n");
    clock_->advance(std::chrono::milliseconds(5));
    record_model_call(context(), ModelCallOutcome::Completed);
    EXPECT_LT(fs::file_size(ledger()), 1000u);
  }
  // Four rounds rotate four times, so the older backups must have been removed to end at this
  // count.
  EXPECT_EQ(fsutil::newest_backups(ledger()).size(), kModelCallsBackups);
}

}  // namespace
}  // namespace zorv::usage
