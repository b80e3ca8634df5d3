// The outbox drain against a stateful fake of the sync server: batches and receipts, the lines
// that are set aside, the isolation of a refused change, refusals that pause, acknowledgements
// that cannot be trusted, the staging order, account changes, the intents published first,
// crashes at every step and concurrent drains.
#include "sync/push.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "sync/batch_apply.hpp"
#include "sync/inbox.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_intent.hpp"
#include "sync/session.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Tamper = test::FakeSyncServer::Tamper;

// The number n appears in the id, the payload and the summary, so a change can be recognised
// wherever it turns up: 37 gives "e37", {"n": 37} and "Post 37".
OutboxChange queued_post(std::size_t n, std::string ws = "w1") {
  return OutboxChange{std::move(ws),  "planned_post", "e" + std::to_string(n),
                      "upsert",       Json{{"n", n}}, "u-sync",
                      "Sync Tester",  "Post " + std::to_string(n)};
}

// Both ends are included and each line ends in a newline, so the text equals a segment file byte
// for byte. Tests compare it directly with what a drain leaves: lines_of(401, 450) is the fifty
// lines still to be sent.
std::string lines_of(std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t n = first; n <= last; ++n) text += outbox_line(queued_post(n)) + "\n";
  return text;
}

std::vector<std::string> ids_of(std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  for (std::size_t n = first; n <= last; ++n) out.push_back("e" + std::to_string(n));
  return out;
}

// Runs the real drain with a real HTTP client against the fake server, in a temporary data root.
// The fake is a member, so it is constructed before the constructor body asks for its address and
// signs in with it. Tests put lines into the outbox, call drain() or error_of_drain(), and then
// compare three places: what the server logged, what is left on disk, and which events the window
// received.
class DrainTest : public test::TempRootTest {
 protected:
  DrainTest() {
    test::SyncSignIn sign_in;
    sign_in.server_url = fake.base_url();
    test::sign_in_for_sync(sign_in);
    reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    // Just the inbox and pause events are recorded, so a test that expects one event also shows
    // that the other kind was not sent. The name is captured by value because the loop's strings
    // are gone by the time a callback runs.
    for (const std::string& event : {std::string(kInboxEvent), std::string(kSyncPausedEvent)})
      window_->listen(event, [this, event](std::string_view, std::string_view payload) {
        std::lock_guard lock(mu_);
        events_.emplace_back(event, Json::parse(payload));
      });
    spawn(app_.handle());
  }
  ~DrainTest() override {
    // The hook may refer to locals of a test body that has already ended, so it is removed before
    // the rest of the teardown.
    fake.on_push(nullptr);
    reset_app_for_testing();
  }

  SyncConfig cfg() const { return config().value(); }
  // Reads the configuration anew at each call, so a drain after an account change runs with the
  // current generation. A test that needs an outdated configuration has to keep its own copy and
  // call drain_outbox() itself.
  std::expected<void, AppError> drain(std::string_view ws = "w1") {
    return drain_outbox(cfg(), client, ws);
  }
  // An empty string stands for success, which lets a test compare the outcome in one line and see
  // the message when it differs.
  std::string error_of_drain(std::string_view ws = "w1") {
    const auto r = drain(ws);
    return r ? "" : r.error().message();
  }
  fs::path activity() const { return root() / "activity"; }
  fs::path live() const { return activity() / "w1.outbox.jsonl"; }
  // A drain works on this file, not on the live one, so later changes can be queued meanwhile. It
  // survives a failed drain together with its marker, and the unsent lines in it are where the
  // next drain resumes.
  fs::path sending() const { return activity() / "w1.outbox.sending"; }
  fs::path marker() const { return activity() / "w1.outbox.sending.managed"; }
  void queue(std::size_t first, std::size_t last) {
    fs::create_directories(activity());
    test::spit(live(), lines_of(first, last));
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const Json& change : fake.log("w1")) out.push_back(change["entity_id"]);
    return out;
  }
  // Counts the changes of each push the fake recorded, refused ones included, so the result shows
  // the retries as well as the accepted batches.
  std::vector<std::size_t> push_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& p : fake.pushes()) out.push_back(p.entity_ids.size());
    return out;
  }
  // A load error is reported as a test failure and then treated as no receipts, so the calling
  // test can go on to its other checks. The error text is evaluated just when the expectation
  // fails, so reading error() there is valid.
  sync_receipts::Receipts receipts() const {
    auto r = sync_receipts::load(cfg().base_url, identity::current_user().id, "w1");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : sync_receipts::Receipts{};
  }
  // Looks for the file itself, because loaded receipts that are empty would not tell whether the
  // drain had written anything.
  bool receipts_file_exists() const {
    return fs::exists(sync_receipts::scope_path(cfg().base_url, identity::current_user().id, "w1")
                          .value()
                          .path);
  }
  std::vector<OutboxQuarantineRecord> quarantined() const {
    std::vector<OutboxQuarantineRecord> out;
    const fs::path dir = activity() / "w1.outbox-quarantine";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(json::from_text_or_throw<OutboxQuarantineRecord>(test::slurp(e.path())));
    // A directory listing has no guaranteed order, so the records are sorted by line number to let
    // tests address them by index.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.line < b.line; });
    return out;
  }
  static std::string decoded(const std::string& base64) {
    const auto bytes = hash::base64_decode(base64);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(not base64)";
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Json> activity_rows() const {
    std::vector<Json> out;
    if (!fs::exists(activity() / "w1.jsonl")) return out;
    std::istringstream in(test::slurp(activity() / "w1.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Resets both sides between the cases of a loop: the outbox, quarantine, activity log and pause
  // marker on disk, and the state of the fake. Without it a pause left by one case would make the
  // next, which expects none, fail. The sign-in is kept, so no new account setup is needed.
  void forget_files() {
    fs::remove_all(activity());
    fake.reset();
    std::lock_guard lock(mu_);
    events_.clear();
  }

  // The listener writes to events_ under mu_ from outside the test body, so both are declared
  // before the application and the window and therefore outlive them.
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
  test::FakeSyncServer fake;
  http::Client client{sync_client_options()};
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

// ---- batches and receipts ---------------------------------------------------------------------

TEST_F(DrainTest, FourHundredThirtyChangesGoInBatchesOf200And30AndLeaveOnlyReceipts) {
  queue(1, 430);
  fs::create_directories(activity());
  // The drain is expected to run in spite of this marker and to remove it once the segment is
  // through, so a pause does not block a direct call.
  test::spit(activity() / pause_marker_name("w1"), "paused earlier\n");
  ASSERT_EQ(error_of_drain(), "");

  // 430 changes split at 200 per push: 1 to 200, 201 to 400, and the remaining 30.
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{200, 200, 30}));
  EXPECT_EQ(logged(), ids_of(1, 430));
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(sending()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(is_paused("w1")) << "a fully pushed segment clears the pause";
  const auto stored = receipts();
  EXPECT_EQ(stored.sequences().size(), 430u);
  // The fake numbers the changes it accepts from 1, so 430 receipts with a highest sequence of 430
  // mean that none is missing in between.
  EXPECT_EQ(stored.highest(), 430);
  EXPECT_EQ(stored.latest("planned_post", "e430")->seq, 430);

  const auto requests = fake.http().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/push");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sync-test-token");
  const Json body = Json::parse(requests[2].body);
  EXPECT_EQ(body["workspace_id"], "w1");
  // The third request starts after two batches of 200, so its first change is number 401.
  EXPECT_EQ(body["changes"][0], json::to_value(queued_post(401)));
  EXPECT_EQ(requests[2].body.find("{\"changes\":"), 0u) << "members in ascending order";

  // Nothing left: the next drain sends nothing.
  ASSERT_EQ(error_of_drain(), "");
  EXPECT_EQ(fake.pushes().size(), 3u);

  // What was pushed is what a pull after it hands out.
  http::Request pull;
  // The cursor is exclusive: since=428 returns sequences 429 and 430, which is why the second
  // entry of the page is e430.
  pull.url = fake.base_url() + "/pull?workspace_id=w1&since=428&snapshot_v1=false";
  pull.headers.push_back({"Authorization", "Bearer sync-test-token", true});
  const auto pulled = client.fetch(pull);
  ASSERT_TRUE(pulled.has_value());
  const Json page = Json::parse(pulled->body);
  EXPECT_EQ(page["cursor"], 430);
  ASSERT_EQ(page["changes"].size(), 2u);
  EXPECT_EQ(page["changes"][1]["seq"], 430);
  EXPECT_EQ(page["changes"][1]["entity_id"], "e430");
}

TEST_F(DrainTest, UnreadableForeignAndOutOfTenantLinesAreSetAsideTheRestPushed) {
  const Json own_project = {{"id", "p9"}, {"org_id", "w1"}};
  const std::vector<std::string> lines = {
      "",                                                                 // 1
      "  \t\r\f",                                                          // 2
      "not json",                                                          // 3
      outbox_line(queued_post(4, "w2")),                                          // 4
      outbox_line({"w1", "project", "p1", "upsert", std::nullopt, "u", "U", ""}),  // 5
      outbox_line({"w1", "project", "p2", "restore", Json{{"id", "p2"}, {"org_id", "w1"}}, "u",
                   "U", ""}),                                              // 6
      R"({"entity_type":"project","entity_id":"p3","op":"upsert"})",       // 7: an early stand-in's
      outbox_line(queued_post(8)),                                                // 8
      outbox_line({"w1", "project", "p9", "upsert", own_project, "u", "U", "Updated project"}),
      outbox_line({"w1", "client", "c1", "delete", std::nullopt, "u", "U", ""}),  // 10
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  fs::create_directories(activity());
  test::spit(live(), text);

  ASSERT_EQ(error_of_drain(), "");
  EXPECT_EQ(logged(), (std::vector<std::string>{"e8", "p9", "c1"}));
  const auto set_aside = quarantined();
  ASSERT_EQ(set_aside.size(), 5u);
  // Takes the expected text from the reader itself, so the test checks that its message is stored
  // unchanged without copying the wording.
  const auto reader_error = [](const std::string& line) {
    return read_outbox_change(std::string_view(line)).error().message();
  };
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {3, reader_error(lines[2])},
      {4, "queued row belongs to workspace w2, not w1"},
      {5, "invalid tenant envelope for queued project p1 upsert"},
      {6, "invalid tenant envelope for queued project p2 restore"},
      {7, reader_error(lines[6])},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(set_aside[i].line, expected[i].first);
    EXPECT_EQ(set_aside[i].error, expected[i].second);
    EXPECT_EQ(decoded(set_aside[i].raw_base64), lines[expected[i].first - 1]);
    EXPECT_EQ(set_aside[i].segment, "w1.outbox.sending");
    EXPECT_EQ(set_aside[i].workspace_id, "w1");
  }
  EXPECT_NE(set_aside[4].error.find("missing field `workspace_id`"), std::string::npos);
  EXPECT_FALSE(fs::exists(sending()));
}

// One rule for every kind of change: what try_enqueue queues, the drain pushes (its
// acknowledgement accepted) and a teammate's pull takes; what it refuses, the drain would set
// aside too.
TEST_F(DrainTest, EveryKindOfChangeIsQueuedExactlyWhenItCanBePushedAndApplied) {
  struct Case {
    const char* name;
    std::string type, id, op;
    std::optional<Json> payload;
    bool accepted;
  };
  const Json own_ws = {{"id", "w1"}};
  const auto row = [](const std::string& id, const std::string& org) {
    return Json{{"id", id}, {"org_id", org}};
  };
  // The rows pair near misses with accepted forms: a payload naming another id or another org, an
  // operation in capitals, an empty operation. A delete may carry no payload, a null one or its
  // own row, but not a row of another workspace; a project upsert with a null payload counts as
  // having none and is refused.
  const std::vector<Case> cases = {
      {"workspace upsert of itself", "workspace", "w1", "upsert", own_ws, true},
      {"workspace upsert without payload", "workspace", "w1", "upsert", std::nullopt, false},
      {"workspace upsert of another workspace", "workspace", "w2", "upsert", Json{{"id", "w2"}},
       false},
      {"workspace delete", "workspace", "w1", "delete", std::nullopt, false},
      {"workspace delete with its row", "workspace", "w1", "delete", own_ws, false},
      {"project upsert of this workspace", "project", "p1", "upsert", row("p1", "w1"), true},
      {"project upsert with a null payload", "project", "p1", "upsert", Json(), false},
      {"project upsert of another workspace", "project", "p1", "upsert", row("p1", "w2"), false},
      {"project upsert of another id", "project", "p1", "upsert", row("p2", "w1"), false},
      {"project delete", "project", "p1", "delete", std::nullopt, true},
      {"project delete with a null payload", "project", "p1", "delete", Json(), true},
      {"project delete with its row", "project", "p1", "delete", row("p1", "w1"), true},
      {"project delete of another workspace's row", "project", "p1", "delete", row("p1", "w2"),
       false},
      {"project restore", "project", "p1", "restore", row("p1", "w1"), false},
      {"client upsert", "client", "c1", "upsert", row("c1", "w1"), true},
      {"client delete", "client", "c1", "delete", std::nullopt, true},
      {"client with an empty op", "client", "c1", "", std::nullopt, false},
      {"talent upsert", "talent", "t1", "upsert", row("t1", "w1"), true},
      {"talent upsert in capitals", "talent", "t1", "UPSERT", row("t1", "w1"), false},
      {"talent delete of another id", "talent", "t1", "delete", row("t2", "w1"), false},
      {"board upsert without payload", "board", "p1", "upsert", std::nullopt, true},
      {"comments delete", "comments", "p1", "delete", std::nullopt, true},
      {"brain operation upsert", "brain_op", "b1", "upsert", Json::object(), true},
      {"brain operation with another op", "brain_op", "b2", "restore", Json::object(), false},
  };
  std::vector<std::string> pushed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queued = try_enqueue("w1", c.type, c.id, c.op, c.payload, c.name);
    EXPECT_EQ(queued.has_value(), c.accepted)
        << (queued ? "queued" : queued.error().message());
    if (queued) {
      EXPECT_TRUE(*queued);
      pushed.push_back(c.id);
    }
    // Built by hand, not taken from the outbox, so that the drain's own check is also exercised on
    // the changes try_enqueue() refused.
    const OutboxChange line{"w1", c.type, c.id, c.op, c.payload, "u", "U", ""};
    const std::optional<std::string> refusal = validate_queued_outbox_change("w1", line);
    EXPECT_EQ(!refusal, c.accepted) << refusal.value_or("pushable");
    // As the teammate's pull reads it: a null payload is none.
    const std::optional<Json> stored =
        c.payload && !c.payload->is_null() ? c.payload : std::nullopt;
    const RemoteChange remote{1, "w1", c.type, c.id, c.op, stored, "u", "U"};
    // The registry is empty, so acceptance here cannot depend on the teammate already having the
    // row. The check runs one way: an accepted change must be appliable, while nothing is claimed
    // about how a pull treats a refused one.
    const std::optional<std::string> at_teammate =
        validate_registry_change(types::Registry{}, "w1", remote);
    if (c.accepted) EXPECT_FALSE(at_teammate) << *at_teammate;
  }
  // Everything queued reaches the server; nothing is set aside.
  ASSERT_EQ(error_of_drain(), "");
  // Several cases use the id p1, and the server's log must hold it that many times in the same
  // order. Queued changes to one entity are therefore neither merged nor reordered on their way
  // out.
  EXPECT_EQ(logged(), pushed);
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(DrainTest, AnOnlyBlankSegmentIsFinishedWithoutAPush) {
  fs::create_directories(activity());
  // Three lines with nothing but whitespace. The segment must still be completed and removed along
  // with its marker, or it would stay in front of later changes.
  test::spit(live(), "\n \n\t\n");
  ASSERT_EQ(error_of_drain(), "");
  EXPECT_TRUE(fake.pushes().empty());
  EXPECT_FALSE(fs::exists(sending()));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(quarantined().empty());
}

// ---- a change refused for good --------------------------------------------------------------

TEST_F(DrainTest, AChangeRefusedOutOfScopeIsIsolatedSetAsideAndAnnounced) {
  queue(1, 200);
  fake.forbid_entity("e37", "change-scope");
  test::LogCapture log("zorv_lib::sync", spdlog::level::info);
  ASSERT_EQ(error_of_drain(), "");

  // The full batch of 200 is refused first. The drain then sends single changes until it meets the
  // culprit: e1 to e36 are accepted and e37 is refused, which makes 37 pushes of one. After that
  // it returns to batching, and the remaining 200 - 37 = 163 go in one push.
  std::vector<std::size_t> sizes = {200};
  sizes.insert(sizes.end(), 37, 1);
  sizes.push_back(163);
  EXPECT_EQ(push_sizes(), sizes);
  const auto pushes = fake.pushes();
  EXPECT_EQ(pushes.front().status, 403);
  // Index 0 is the refused batch of 200, so from there on the single push at index n carries
  // change n.
  EXPECT_EQ(pushes[37].entity_ids, std::vector<std::string>{"e37"});
  EXPECT_EQ(pushes[37].status, 403);
  EXPECT_EQ(pushes.back().entity_ids.front(), "e38");
  std::vector<std::string> expected_log = ids_of(1, 36);
  for (const auto& id : ids_of(38, 200)) expected_log.push_back(id);
  EXPECT_EQ(logged(), expected_log);
  EXPECT_EQ(receipts().sequences().size(), 199u);
  EXPECT_FALSE(fs::exists(sending()));

  const auto set_aside = quarantined();
  ASSERT_EQ(set_aside.size(), 1u);
  // The record keeps the line number of the original segment, although 36 lines before it had
  // already been delivered when it was set aside.
  EXPECT_EQ(set_aside[0].line, 37u);
  EXPECT_EQ(set_aside[0].error,
            "server rejected this change permanently (sync push HTTP 403 Forbidden)");
  EXPECT_EQ(decoded(set_aside[0].raw_base64), outbox_line(queued_post(37)));

  // The notice starts with the summary of the change, and the same text must reach both the
  // activity log and the window event.
  const std::string notice =
      "Post 37 could not be saved \u2014 this workspace no longer has what it refers to";
  const auto rows = activity_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "sync.change_rejected");
  EXPECT_EQ(rows[0]["target_type"], "planned_post");
  EXPECT_EQ(rows[0]["target_id"], "e37");
  EXPECT_EQ(rows[0]["summary"], notice);
  const auto seen = events();
  // The window also listens for the pause event, so a single event means that this 403 did not
  // pause the workspace: a refusal tied to one change leaves the others free to go.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "inbox-event");
  EXPECT_EQ(seen[0].second["kind"], "supersede");
  EXPECT_EQ(seen[0].second["ref_id"], "e37");
  EXPECT_EQ(seen[0].second["actor"], "Sync Tester");
  EXPECT_EQ(seen[0].second["summary"], notice);

  const std::string text = log.text();
  EXPECT_NE(text.find("isolating a rejected change in workspace w1 (200 queued, sync push HTTP "
                      "403 Forbidden)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dropping permanently rejected planned_post e37 upsert in workspace w1: "
                      "sync push HTTP 403 Forbidden"),
            std::string::npos)
      << text;
}

TEST_F(DrainTest, ASingleChangeRefusedAtFullBatchSizeIsPushedOnceMoreFirst) {
  queue(1, 1);
  fake.forbid_entity("e1", "change-scope");
  test::LogCapture log("zorv_lib::sync", spdlog::level::info);
  ASSERT_EQ(error_of_drain(), "");
  // A refused batch does not tell which change is at fault, even when it holds just one, so the
  // drain enters isolation and sends e1 again. The second refusal settles it, hence two pushes of
  // one.
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{1, 1}));
  EXPECT_NE(log.text().find("(1 queued, "), std::string::npos) << log.text();
  ASSERT_EQ(quarantined().size(), 1u);
  // Nothing was acknowledged, so no receipts file may appear, yet the segment counts as finished
  // because its one line was set aside.
  EXPECT_FALSE(receipts_file_exists());
  EXPECT_FALSE(fs::exists(sending()));
}

TEST_F(DrainTest, RejectChangeRecordsNotifiesAndRefusesAStaleAccount) {
  const auto generation = cfg().account_generation;
  OutboxChange change = queued_post(5);
  // A summary of whitespace counts as missing, so the notice falls back to the type and id,
  // "planned_post e5".
  change.summary = " \t ";
  // The test creates no such file: reject_change() works from the change it is given and records
  // just the file name of the segment.
  const fs::path segment = activity() / "w1.outbox.jsonl.bak.x";
  ASSERT_TRUE(reject_change(generation, "w1", segment, 5, change,
                            AppError::config("sync push HTTP 403 Forbidden"))
                  .has_value());
  const auto set_aside = quarantined();
  ASSERT_EQ(set_aside.size(), 1u);
  EXPECT_EQ(set_aside[0].segment, "w1.outbox.jsonl.bak.x");
  EXPECT_EQ(set_aside[0].line, 5u);
  const std::string notice =
      "planned_post e5 could not be saved \u2014 this workspace no longer has what it refers to";
  ASSERT_EQ(activity_rows().size(), 1u);
  EXPECT_EQ(activity_rows()[0]["summary"], notice);
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  const Json& p = seen[0].second;
  // Pins the number of members, so adding or dropping one in the event payload fails here even if
  // the members checked below are right.
  EXPECT_EQ(p.size(), 10u);
  EXPECT_EQ(p["workspace_id"], "w1");
  EXPECT_EQ(p["org_id"], "w1");
  EXPECT_TRUE(p["project_id"].is_null());
  EXPECT_EQ(p["summary"], notice);
  EXPECT_EQ(p["account_generation"], account_boundary::generation());
  EXPECT_EQ(p["account_user_id"], identity::current_user().id);
  EXPECT_TRUE(timefmt::parse_rfc3339(p["created_at"].get<std::string>()).has_value());

  // A stale generation: nothing set aside, nothing announced.
  const auto stale = reject_change(generation + 1, "w1", segment, 6, queued_post(6), AppError::config("x"));
  // The generation is checked before anything is written: the quarantine still holds the one
  // earlier record, so a change of a previous account does not end up in the present one.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(quarantined().size(), 1u);
  // Before the engine has a handle, a notice goes nowhere.
  reset_app_for_testing();
  emit_inbox_event("supersede", "w1", std::nullopt, std::nullopt, "", "lost");
  // The window is still listening and its count stays at one, so the notice was dropped because
  // the handle is gone, not because nobody could hear it.
  EXPECT_EQ(events().size(), 1u);
}

// ---- refusals and failures ------------------------------------------------------------------

TEST_F(DrainTest, RefusalsPauseAsClassifiedAndKeepEveryUnsentChange) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
    std::optional<std::string> pause;
  };
  // The reason header is trimmed, so " membership\t" counts, but it is compared with case, so
  // "Membership" does not. A 403 with no reason or with an unknown one pauses as refused writes.
  // Statuses 500 and 429 do not pause at all, even when 429 carries the membership reason, since
  // the status is decided on first.
  const std::vector<Case> cases = {
      {403, {{"x-zorv-forbidden-reason", "membership"}}, "sync push HTTP 403 Forbidden",
       std::string(kNotAMemberReason)},
      {403, {{"x-zorv-forbidden-reason", " membership\t"}}, "sync push HTTP 403 Forbidden",
       std::string(kNotAMemberReason)},
      {403, {{"x-zorv-forbidden-reason", "Membership"}}, "sync push HTTP 403 Forbidden",
       std::string(kWritesRefusedReason)},
      {403, {}, "sync push HTTP 403 Forbidden", std::string(kWritesRefusedReason)},
      {403, {{"x-zorv-forbidden-reason", "quota"}}, "sync push HTTP 403 Forbidden",
       std::string(kWritesRefusedReason)},
      {500, {}, "sync push HTTP 500 Internal Server Error", std::nullopt},
      {429, {{"x-zorv-forbidden-reason", "membership"}}, "sync push HTTP 429 Too Many Requests",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.headers.empty() ? "" : " " + c.headers[0].second));
    forget_files();
    // 250 changes make two batches, so the check below covers both the refused batch of 200 and
    // the 50 that were not yet sent.
    queue(1, 250);
    fake.fail_next(c.status, c.headers);
    EXPECT_EQ(error_of_drain(), c.error);
    EXPECT_EQ(is_paused("w1"), c.pause.has_value());
    const auto seen = events();
    if (c.pause) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].first, "sync-paused");
      EXPECT_EQ(seen[0].second["reason"], *c.pause);
    } else {
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(test::slurp(sending()), lines_of(1, 250)) << "the batch and all after it";
    // The marker has to stay with the segment, as it identifies the file as one that the next
    // drain is to resume.
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_FALSE(receipts_file_exists());
    EXPECT_TRUE(quarantined().empty());
  }
}

TEST_F(DrainTest, AcknowledgementsThatCannotBeTrustedRecordNothing) {
  struct Case {
    Tamper tamper;
    std::string error;  // prefix
  };
  // Three outcomes: too few receipts is "Incomplete"; a wrong order, a repeated sequence, a
  // sequence above the cursor or another workspace is "Invalid"; a body that is not JSON or
  // exceeds the size limit fails while decoding. The entries hold just the start of the message,
  // because decode errors continue with details.
  const std::vector<Case> cases = {
      {Tamper::OneShort, "Incomplete sync push acknowledgment"},
      {Tamper::Reordered, "Invalid sync push acknowledgment"},
      {Tamper::RepeatedSeq, "Invalid sync push acknowledgment"},
      {Tamper::SeqAboveCursor, "Invalid sync push acknowledgment"},
      {Tamper::OtherWorkspace, "Invalid sync push acknowledgment"},
      {Tamper::NotJson, "sync push receipt decode: "},
      {Tamper::OverCap, "sync push receipt decode: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    forget_files();
    queue(1, 3);
    fake.tamper_next(c.tamper);
    const std::string error = error_of_drain();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_FALSE(receipts_file_exists());
    EXPECT_EQ(test::slurp(sending()), lines_of(1, 3));
    // A bad acknowledgement is a failure of this attempt and not a refusal by the server, so the
    // workspace stays unpaused and the next drain may retry at once.
    EXPECT_FALSE(is_paused("w1"));
    // The next drain pushes the same changes again and keeps them.
    ASSERT_EQ(error_of_drain(), "");
    // Exactly three receipts: those of the retry, with nothing kept from the answer that was
    // rejected.
    EXPECT_EQ(receipts().sequences().size(), 3u);
  }
}

TEST_F(DrainTest, AFailureInTheThirdBatchLeavesItFirstInTheSegment) {
  queue(1, 450);
  // Lets two pushes through and fails the one after them with 502, as the recorded sizes at the
  // end show.
  fake.fail_next(502, {}, 1, 2);
  EXPECT_EQ(error_of_drain(), "sync push HTTP 502 Bad Gateway");
  // Progress is written back batch by batch: the 400 confirmed lines have left the segment and the
  // failed batch is now at its front. Without that the retry would send changes 1 to 400 a second
  // time.
  EXPECT_EQ(test::slurp(sending()), lines_of(401, 450));
  EXPECT_EQ(receipts().sequences().size(), 400u);
  ASSERT_EQ(error_of_drain(), "");
  EXPECT_EQ(logged(), ids_of(1, 450));
  // Four pushes: two full batches, the failed one of 50, and its repetition by the second drain.
  EXPECT_EQ(push_sizes(), (std::vector<std::size_t>{200, 200, 50, 50}));
}

// Status 307 asks a client to repeat the same method and body at the new address, so following it
// would carry the changes and the bearer token to another origin. The second server answers 200 to
// anything, so a followed redirect would show up in its requests and not as a connection error.
TEST_F(DrainTest, ARedirectToAnotherOriginIsNotFollowedWithTheToken) {
  test::FakeHttpServer elsewhere;
  elsewhere.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  queue(1, 2);
  fake.http().push(test::FakeResponse::redirect(307, elsewhere.url("/push")));
  EXPECT_EQ(error_of_drain(), "sync push HTTP 307 Temporary Redirect");
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(test::slurp(sending()), lines_of(1, 2));
}

TEST_F(DrainTest, AnUnreachableServerIsATransportFailure) {
  test::SyncSignIn sign_in;
  const auto closed_port = test::closed_loopback_port();
  sign_in.server_url = "http://127.0.0.1:" + std::to_string(closed_port.port());
  // Signing in again replaces the server address set by the fixture, and drain() picks it up
  // because it reads the configuration on each call.
  test::sign_in_for_sync(sign_in);
  queue(1, 2);
  const std::string error = error_of_drain();
  // The colon right after "sync push" marks a failure without an HTTP answer; when the server did
  // answer, the text goes on with "HTTP" and the status instead.
  EXPECT_EQ(error.rfind("sync push: ", 0), 0u) << error;
  EXPECT_EQ(test::slurp(sending()), lines_of(1, 2));
}

// ---- staging order and account changes -------------------------------------------------------

TEST_F(DrainTest, AMarkedSendingSegmentGoesFirstThenBackupsOldestFirstThenTheLiveFile) {
  fs::create_directories(activity());
  // Stands for a segment left by an interrupted drain. Its changes 1 and 2 are the oldest, so they
  // have to arrive before what is queued below.
  test::spit(sending(), lines_of(1, 2));
  test::spit(marker(), "v1");
  set_outbox_cap_for_testing(400);  // about two lines per file
  for (std::size_t n = 3; n <= 14; ++n) {
    const OutboxChange c = queued_post(n);
    ASSERT_TRUE(try_enqueue("w1", c.entity_type, c.entity_id, c.op, c.payload, c.summary).value());
  }
  set_outbox_cap_for_testing(std::nullopt);
  // Makes sure the small cap really caused rotations. With a single live file the order of the
  // backups would not be tested.
  ASSERT_GE(fsutil::newest_backups(live()).size(), 3u);
  ASSERT_EQ(error_of_drain(), "");
  // Changes 3 to 14 are spread over several backups and the live file, so an unbroken 1 to 14
  // proves that the backups were taken from the oldest to the newest.
  EXPECT_EQ(logged(), ids_of(1, 14));
  EXPECT_TRUE(fsutil::newest_backups(live()).empty());
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(sending()));
}

TEST_F(DrainTest, AnAccountTransitionBetweenBatchesEndsTheDrainWithNothingLost) {
  queue(1, 450);
  std::atomic<int> seen{0};
  fake.on_push([&] {
    // Runs while the first push is being served and acts just once. The push can succeed on the
    // server, but by the time its answer is handled the account generation has moved on.
    if (seen.fetch_add(1) == 0) (void)account_boundary::begin_transition();
  });
  const SyncConfig before = cfg();
  const auto r = drain_outbox(before, client, "w1");
  fake.on_push(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), account_boundary::kRefusal);
  // The answer to the first batch is discarded, so neither the segment nor the receipts may
  // change, although the server may already have stored those 200 changes.
  EXPECT_EQ(test::slurp(sending()), lines_of(1, 450));
  EXPECT_FALSE(receipts_file_exists());

  ASSERT_EQ(error_of_drain(), "");
  const auto all = logged();
  // The second drain sends the first 200 again, so the server's log may hold them twice. Comparing
  // distinct ids allows the repetition and still catches a loss.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 450u);
  EXPECT_EQ(receipts().sequences().size(), 450u);
}

TEST_F(DrainTest, PendingIntentsArePublishedBeforeTheFirstBatch) {
  test::ScopedSyncServices services;
  types::Registry reg;
  reg.orgs.push_back(types::Org{"w1", "Studio", "2026-01-01T00:00:00+00:00", std::nullopt});
  types::Project p;
  p.id = "p1";
  p.title = "Film";
  p.status = "Active";
  p.created_at = "2026-01-03T00:00:00+00:00";
  p.org_id = "w1";
  reg.projects.push_back(p);
  // The intent is recorded from the difference between an empty registry and reg, and before the
  // registry is saved. That yields the two changes w1 and p1, which nobody has queued in the
  // outbox yet.
  sync_registry_intent::prepare(types::Registry{}, reg);
  registry::save_registry_unchecked(reg);

  std::vector<std::string> order;
  StoreIntentSlots slots;
  slots.planner = [&](std::uint64_t generation) {
    // The comparison becomes part of the text: "planner 1" says that the slot received the
    // generation of the current configuration.
    order.push_back("planner " + std::to_string(generation == cfg().account_generation));
    return try_enqueue("w1", "planned_post", "pp1", "upsert", Json{{"id", "pp1"}}, "").value() ? 1u : 0u;
  };
  slots.explore = [&](std::uint64_t) {
    order.push_back("explore");
    return try_enqueue("w1", "explore_collection", "x1", "delete", std::nullopt, "").value() ? 1u : 0u;
  };
  // Puts the earlier slots back on leaving the test, also when an ASSERT returns early. The slots
  // refer to locals of this body, so leaving them installed would give later drains dangling
  // references. It is declared after order and is therefore destroyed first.
  struct Restore {
    StoreIntentSlots previous;
    ~Restore() { set_store_intent_slots(std::move(previous)); }
  } restore{set_store_intent_slots(slots)};
  const std::string error = error_of_drain();
  EXPECT_EQ(error, "");
  EXPECT_EQ(order, (std::vector<std::string>{"planner 1", "explore"}));
  ASSERT_EQ(fake.pushes().size(), 1u);
  // One push holds the registry intents first, then the planner's and the explorer's change, so
  // they were queued before the segment was staged.
  EXPECT_EQ(fake.pushes()[0].entity_ids, (std::vector<std::string>{"w1", "p1", "pp1", "x1"}));
  EXPECT_FALSE(fs::exists(sync_registry_intent::journal_path()));

  // A recovery that fails ends the drain before anything is staged.
  slots.explore = [](std::uint64_t) -> std::size_t { throw AppError::config("explore journal unreadable"); };
  // The drain uses the installed copy, so editing slots alone has no effect until it is set again.
  set_store_intent_slots(slots);
  queue(1, 2);
  EXPECT_EQ(error_of_drain(), "explore journal unreadable");
  EXPECT_EQ(fake.pushes().size(), 1u);
  EXPECT_TRUE(fs::exists(live()));
  // The two queued lines are still in the live file and no segment exists, so the failed recovery
  // stopped the drain before it touched the outbox. The exception comes back as the drain's error.
  EXPECT_FALSE(fs::exists(sending()));
}

// ---- crashes ----------------------------------------------------------------------------------

TEST_F(DrainTest, ACrashAtAnyStepOfADrainLosesNothing) {
  test::CrashSweep sweep;
  sweep.stride = 3;
  sweep.setup = [&] {
    forget_files();
    queue(1, 450);
  };
  sweep.operation = [&] {
    // The parent's client belongs to threads the child does not have.
    const http::Client own(sync_client_options());
    // The drain reports failure through its result, so it is turned into an exception here;
    // otherwise the harness would take a failed drain for a completed one.
    if (auto r = drain_outbox(cfg(), own, "w1"); !r) throw r.error();
  };
  // One ordinary drain has to be enough to recover, whichever step was interrupted.
  sweep.recover = [&](const test::CrashPoint&) {
    const auto r = drain();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("step " + std::to_string(at.step));
    const auto all = logged();
    // A crash after the server stored a batch but before its receipts were saved makes recovery
    // send that batch again. Duplicates in the log are therefore allowed, and distinct ids are
    // counted.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 450u);
    const auto stored = receipts();
    // Samples thirteen changes, 1, 38, 75 and so on up to 445, so that receipts from all three
    // batches (200, 200 and 50) are looked at.
    for (std::size_t n = 1; n <= 450; n += 37)
      EXPECT_TRUE(stored.latest("planned_post", "e" + std::to_string(n)).has_value()) << n;
    EXPECT_FALSE(fs::exists(sending()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(live()));
    EXPECT_TRUE(quarantined().empty());
  };
  // Guards against a sweep that ends almost at once and would pass without having tested much.
  EXPECT_GT(test::run_crash_sweep(sweep), 10u);
}

// ---- concurrency ------------------------------------------------------------------------------

TEST_F(DrainTest, DrainsOfOneWorkspaceNeverOverlapAndLoseNothingWhileChangesArrive) {
  // Makes a push last long enough for two drains running at once to be seen by the server as
  // overlapping.
  fake.hold_pushes(std::chrono::milliseconds(3));
  std::atomic<bool> writing{true};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  // Worker threads collect their failures under a lock, and the test thread reports them after the
  // joins.
  const auto note = [&](const std::string& text) {
    std::lock_guard lock(failures_mu);
    failures.push_back(text);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        auto r = try_enqueue("w1", "planned_post", "w" + std::to_string(w) + "-" + std::to_string(i),
                             "upsert", Json{{"i", i}}, "");
        // Success alone is not enough: a result of false means the call went through but queued
        // nothing.
        if (!r || !*r) note("enqueue failed");
      }
    });
  std::vector<std::thread> drains;
  // Read once before the threads start, so both drains work with the same configuration.
  const SyncConfig config_now = cfg();
  for (int d = 0; d < 2; ++d)
    drains.emplace_back([&] {
      while (writing.load()) {
        if (auto r = drain_outbox(config_now, client, "w1"); !r) note(r.error().message());
      }
    });
  // The order matters. The writers are joined first, so drains keep running while changes arrive;
  // then the flag is cleared, without which the drain threads would loop forever and their join
  // would not return.
  for (auto& t : writers) t.join();
  writing = false;
  for (auto& t : drains) t.join();
  // Picks up what was queued after the last pass of the drain threads.
  ASSERT_EQ(error_of_drain(), "");

  // The message is evaluated just when the list is not empty, so front() is valid there.
  EXPECT_TRUE(failures.empty()) << failures.front();
  const auto all = logged();
  // Four writers with 40 changes make 160. The total and the number of distinct ids must both
  // match: no request failed here, so nothing may be sent twice, unlike after a crash.
  EXPECT_EQ(all.size(), 160u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 160u);
  EXPECT_EQ(fake.max_overlap(), 1);
  EXPECT_EQ(receipts().sequences().size(), 160u);
}

}  // namespace
}  // namespace zorv::sync
