// The research outbox's operations: the capped push, the walk of one workspace (find, snapshot,
// remove), settling a sent delivery with its rejected evidence, the account checks every
// operation makes, concurrent use, crashes in the middle, and the kick that starts a drain.
#include "research/brelm_outbox.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "research/research_context.hpp"
#include "research/research_tasks.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "support/signed_in.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::research::brelm_outbox::ops_test {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;
using test::slurp;
using test::spit;

monid_jobs::MonidJobRequest job(std::string handle) { return {"instagram", std::move(handle), "c7"}; }

// Rows built here go in through plant, so a test chooses the delivery id, owner and organisation
// itself. An empty id with no owner and no organisation makes the legacy row that a push or a
// snapshot later binds to its own workspace.
BrelmOutboxItem job_row(std::string id, Opt owner, Opt org, std::string handle = "h") {
  return BrelmOutboxItem{std::move(id), std::move(owner), std::move(org), job(std::move(handle))};
}

// A capture whose response is `pad` bytes of text, so that its row takes a chosen size.
monid_persist::MonidCapture padded_capture(std::size_t pad) {
  monid_persist::MonidCapture c;
  c.provider = "catalog";
  c.endpoint = "discover";
  c.args = nlohmann::json{{"query", "studio"}};
  c.args_hash = std::string(64, 'a');
  // The letter x needs no escaping in JSON, so one more byte of pad makes the row exactly one byte
  // longer. The byte cap cases depend on this.
  c.response = std::string(pad, 'x');
  c.http_ok = true;
  return c;
}

// Measures a row as a queue of one, so its line end is counted as well. The result is dereferenced
// unchecked, so the row must be one that serialises.
std::uint64_t bytes_of(const BrelmOutboxItem& row) { return *serialized_queue_bytes(std::span(&row, 1)); }

// A failed load is reported as a test failure and gives an empty vector, so the caller goes on and
// its own size checks fail too. The lock is held over the whole read because other threads may be
// rewriting the queue.
std::vector<BrelmOutboxItem> load() {
  std::lock_guard lock(file_lock());
  auto rows = load_unlocked();
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : std::vector<BrelmOutboxItem>();
}

// Replaces the whole queue with these rows as they stand, going round the push with its new ids
// and workspace stamps. The ASSERT leaves only this helper when the save fails; the calling test
// carries on.
void plant(const std::vector<BrelmOutboxItem>& rows) {
  std::lock_guard lock(file_lock());
  ASSERT_TRUE(save_unlocked(rows));
}

std::vector<std::string> ids_of(const std::vector<BrelmOutboxItem>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.delivery_id);
  return ids;
}

// For job rows only: on a capture row std::get throws std::bad_variant_access.
std::string handle_of(const BrelmOutboxItem& row) {
  return std::get<monid_jobs::MonidJobRequest>(row.payload).handle;
}

// The complete lines of a file (none when it is missing).
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  const std::string text = slurp(path);
  std::size_t start = 0;
  // A tail without a line end is never added, so "a\nb" gives just "a". A line cut off in the
  // middle of a write therefore does not count as evidence.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Inode and modification time: a rewrite through write_atomic changes both.
std::pair<ino_t, std::int64_t> identity_of(const fs::path& path) {
  // Zero-initialised, so a failed stat is reported by the EXPECT and the function still returns
  // defined values.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The seconds are widened to 64 bits before the multiplication; present-day times in
  // nanoseconds, about 1.8e18, fit well below the limit of about 9.2e18.
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A data root with the owner u1, signed in, whose active organisation is chosen per test (o1 to
// start with); context() captures one for what the data root holds now.
class BrelmOutboxOps : public test::TempRootTest {
 protected:
  // EXPECT is used here because GoogleTest's ASSERT macros return from the function, which a
  // constructor does not allow.
  BrelmOutboxOps() {
    use_org("o1");
    EXPECT_TRUE(identity::set_local_account_owner("u1"));
  }
  ~BrelmOutboxOps() override { set_row_bytes_for_testing(std::nullopt); }

  // o1 or o2 active (both in the registry), or none (no organisation in the registry).
  static void use_org(const Opt& org) {
    test::arrange_orgs(org);
    test::sign_in_for_sync();
  }
  // A context stays tied to the generation and organisation it was captured with. After use_org or
  // an account transition a test has to capture a new one, or the operations refuse the old one as
  // stale.
  static ResearchContext context() {
    auto captured = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured) << captured.error().message();
    return std::move(*captured);
  }
  // Gives "" for success and the error text otherwise, so one comparison checks both that a call
  // failed and why. The parameter is generic because the operations return results of different
  // value types.
  static std::string message(const auto& result) { return result ? "" : result.error().message(); }
};

TEST_F(BrelmOutboxOps, APushIsCappedPerWorkspaceAndARefusedOneQueuesNothing) {
  // Both texts are spelled out with their numbers instead of being built from the constants, so a
  // changed cap or wording fails the test. 8388608 is 8 * 1024 * 1024.
  const std::string count_text =
      "Brelm outbox is full for this workspace (200); retry after pending research is delivered";
  const std::string bytes_text =
      "Brelm outbox is full for this workspace (8388608 bytes); retry after pending research is "
      "delivered";
  const auto rows_of = [](int n, Opt owner, Opt org) {
    std::vector<BrelmOutboxItem> rows;
    // Ids come out as "r-0-o1", or "r-0-none" without an organisation, so rows of two
    // organisations joined in one queue keep distinct ids.
    for (int i = 0; i < n; ++i) rows.push_back(job_row("r-" + std::to_string(i) + "-" + org.value_or("none"), owner, org));
    return rows;
  };
  const auto joined = [](std::vector<BrelmOutboxItem> a, const std::vector<BrelmOutboxItem>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // One workspace row padded so that it and the new capture take exactly 8388608 bytes with their
  // line ends (plus `extra`), behind a large row of another organisation that does not count.
  const auto exact_bytes = [](std::size_t extra) {
    // The probe stands for the row the push will add. Its id has 36 characters, the length of a
    // generated delivery id, so both serialise to the same number of bytes.
    BrelmOutboxItem probe{std::string(36, 'n'), "u1", "o1", padded_capture(0)};
    BrelmOutboxItem planted{std::string(36, 'p'), "u1", "o1", padded_capture(0)};
    // A planted row with pad p takes bytes_of(planted) + p bytes, so planted and pushed row
    // together come to kByteCap + extra. With extra 0 the push must pass and with extra 1 it must
    // fail, which makes the limit inclusive.
    planted.payload = padded_capture(kByteCap - bytes_of(probe) - bytes_of(planted) + extra);
    // The o2 row alone carries a response of 1 MiB (1 << 20 bytes). If the cap counted the whole
    // file instead of one workspace, the exact case would be refused.
    return std::vector<BrelmOutboxItem>{BrelmOutboxItem{"big-o2", "u1", "o2", padded_capture(1 << 20)}, planted};
  };
  std::vector<BrelmOutboxItem> legacy = rows_of(199, "u1", "o1");
  // 199 bound rows plus this one make 200 only if the legacy row is bound before the count; left
  // out of the count, it would let the push through. Index 3 puts it among the others, so the test
  // also sees that binding keeps its place.
  legacy.insert(legacy.begin() + 3, job_row("", std::nullopt, std::nullopt, "legacy"));
  struct Case {
    const char* name;
    Opt org;  // the pushing context's organisation
    std::vector<BrelmOutboxItem> planted;
    std::vector<BrelmOutboxPayload> payloads;
    std::string error;  // "" passes
    bool binds = false;  // a refused push that saved the legacy row it bound
  };
  const std::vector<Case> cases = {
      {"199 rows and one more", "o1", rows_of(199, "u1", "o1"), {job("new")}, ""},
      {"199 rows and two more in one push", "o1", rows_of(199, "u1", "o1"), {job("new"), job("new2")}, count_text},
      {"200 rows of another organisation", "o1", rows_of(200, "u1", "o2"), {job("new")}, ""},
      {"200 rows of another owner", "o2", rows_of(200, "u9", "o2"), {job("new")}, ""},
      {"200 rows without an organisation, pushed with none", std::nullopt,
       joined(rows_of(200, "u1", std::nullopt), rows_of(5, "u1", "o1")), {job("new")}, count_text},
      {"200 rows of o1, pushed without an organisation", std::nullopt, rows_of(200, "u1", "o1"), {job("new")}, ""},
      {"exactly 8388608 bytes", "o1", exact_bytes(0), {padded_capture(0)}, ""},
      {"one byte more", "o1", exact_bytes(1), {padded_capture(0)}, bytes_text},
      {"a legacy row bound, then refused", "o1", legacy, {job("new")}, count_text, true},
      {"nothing to push", "o1", rows_of(3, "u1", "o1"), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The organisation has to be set before the context is captured, since the context carries it
    // into the push as the workspace to count and to stamp on new rows.
    use_org(c.org);
    const ResearchContext ctx = context();
    plant(c.planted);
    const std::string before = slurp(queue_path());
    const auto pushed = push_payloads(ctx, c.payloads);
    EXPECT_EQ(message(pushed), c.error);
    const auto rows = load();
    // Compared as bytes, so even a rewrite that loads back to equal rows would show. In the case
    // of 199 rows and two more, the first job alone would fit, but the push is refused as a whole
    // and neither job is queued.
    if (!c.error.empty() && !c.binds) {
      EXPECT_EQ(slurp(queue_path()), before) << "a refused push leaves the file as it was";
      continue;
    }
    // The refused case that gets this far is the binding one: its planted rows are all there and
    // none of its payloads is added.
    ASSERT_EQ(rows.size(), c.planted.size() + (c.error.empty() ? c.payloads.size() : 0));
    for (std::size_t i = 0; i < c.planted.size(); ++i) {
      if (!c.planted[i].delivery_id.empty()) {
        EXPECT_EQ(rows[i], c.planted[i]) << i;
        continue;
      }
      EXPECT_EQ(rows[i].delivery_id.size(), 36u) << "bound and saved although the push was refused";
      EXPECT_EQ(rows[i].account_owner, "u1");
      EXPECT_EQ(rows[i].org_id, "o1");
    }
    // New rows stand behind the planted ones in the order of the payloads, so payload k is at
    // planted.size() + k.
    for (std::size_t k = 0; k < (c.error.empty() ? c.payloads.size() : 0); ++k) {
      const BrelmOutboxItem& fresh = rows[c.planted.size() + k];
      EXPECT_EQ(fresh.payload, c.payloads[k]);
      EXPECT_EQ(fresh.account_owner, "u1");
      EXPECT_EQ(fresh.org_id, c.org);
      // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the
      // fourth with 8, 9, a or b.
      EXPECT_THAT(fresh.delivery_id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    }
    // The name is turned into a std::string so that the text is compared and not the pointers. The
    // sum then proves that this case really lands on the cap; a slip in the padding arithmetic
    // would otherwise let it pass well below the limit.
    if (c.name == std::string("exactly 8388608 bytes")) {
      std::uint64_t workspace = 0;
      for (const auto& row : rows)
        if (row.org_id == "o1") workspace += bytes_of(row);
      EXPECT_EQ(workspace, kByteCap);
    }
  }
}

TEST_F(BrelmOutboxOps, AnEmptyPushCreatesNoFileAndTheSamePayloadTwiceIsTwoDeliveries) {
  const ResearchContext ctx = context();
  EXPECT_TRUE(push_payloads(ctx, {}));
  EXPECT_TRUE(enqueue_jobs(ctx, {}));
  EXPECT_FALSE(fs::exists(queue_path()));
  const std::vector<monid_jobs::MonidJobRequest> jobs = {job("a"), job("b")};
  ASSERT_TRUE(enqueue_jobs(ctx, jobs));
  // The same payload as the first job is queued again and not merged, because identity lies in the
  // delivery id, not in the contents.
  ASSERT_TRUE(push_payloads(ctx, {job("a")}));
  const auto rows = load();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(handle_of(rows[0]), "a");
  EXPECT_EQ(handle_of(rows[1]), "b");
  EXPECT_EQ(rows[2].payload, rows[0].payload);
  EXPECT_EQ(std::set<std::string>({rows[0].delivery_id, rows[1].delivery_id, rows[2].delivery_id}).size(), 3u);
}

// Rows of two organisations and of no organisation, with the same delivery id in two of them.
TEST_F(BrelmOutboxOps, TheWalkSeesOnlyTheContextsWorkspace) {
  const std::vector<BrelmOutboxItem> planted = {
      job_row("a", "u1", "o2", "a-o2"), job_row("shared", "u1", "o2", "shared-o2"), job_row("b", "u1", "o1", "b"),
      job_row("shared", "u1", "o1", "shared-o1"), job_row("c", "u1", std::nullopt, "c"),
      job_row("shared", "u1", "o1", "shared-o1-again"),
  };
  plant(planted);
  const ResearchContext o1 = context();
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a row was found. A refused lookup fails the test, while an absent row is an ordinary answer
  // shown as "(none)".
  const auto found = [&](const ResearchContext& ctx, const char* id) {
    auto row = find_delivery(ctx, id);
    EXPECT_TRUE(row) << row.error().message();
    return row && *row ? handle_of(**row) : std::string("(none)");
  };
  EXPECT_EQ(found(o1, "a"), "(none)") << "queued only under another organisation";
  EXPECT_EQ(found(o1, "c"), "(none)") << "queued only without an organisation";
  EXPECT_EQ(found(o1, "shared"), "shared-o1") << "the first of the workspace's, in file order";
  EXPECT_EQ(found(o1, "SHARED"), "(none)");
  // One entry for each matching row in file order, so the id that o1 holds twice is listed twice.
  EXPECT_EQ(snapshot_for(o1), (std::vector<std::string>{"b", "shared", "shared"}));

  // Nothing of the workspace goes, and nothing is written.
  const auto before = identity_of(queue_path());
  const std::string bytes = slurp(queue_path());
  // The first two ids exist but belong to other workspaces, the third is in no row, and the empty
  // one must not match by accident. All four answer false without an error.
  for (const char* foreign : {"a", "c", "missing", ""}) {
    auto removed = remove_delivery(o1, foreign);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(*removed) << foreign;
  }
  // The bytes alone would not show a rewrite with the same contents; the inode and modification
  // time do.
  EXPECT_EQ(identity_of(queue_path()), before);
  EXPECT_EQ(slurp(queue_path()), bytes);

  auto removed = remove_delivery(o1, "shared");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removal takes out both o1 rows with the id "shared", planted[3] and planted[5], although
  // find_delivery returns only the first. The o2 row with the same id, planted[1], stays.
  EXPECT_EQ(load(), (std::vector<BrelmOutboxItem>{planted[0], planted[1], planted[2], planted[4]}));

  // A context without an organisation is a workspace of its own: it sees the row with no
  // organisation and none of the o1 or o2 rows.
  use_org(std::nullopt);
  const ResearchContext none = context();
  EXPECT_EQ(found(none, "c"), "c");
  EXPECT_EQ(snapshot_for(none), (std::vector<std::string>{"c"}));
}

TEST_F(BrelmOutboxOps, ASnapshotOfOtherWorkspacesRowsIsEmptyAndWritesOnlyToBind) {
  const std::vector<BrelmOutboxItem> foreign = {job_row("a", "u1", "o2"), job_row("b", "u9", "o1")};
  plant(foreign);
  const ResearchContext ctx = context();
  const auto before = identity_of(queue_path());
  EXPECT_EQ(snapshot_for(ctx), std::vector<std::string>());
  EXPECT_EQ(identity_of(queue_path()), before);

  // The legacy row sits between two foreign rows, so the check at index 1 also shows that binding
  // rewrites it in place.
  plant({foreign[0], job_row("", std::nullopt, std::nullopt, "legacy"), foreign[1]});
  const auto ids = snapshot_for(ctx);
  ASSERT_TRUE(ids);
  const auto rows = load();
  ASSERT_EQ(rows.size(), 3u);
  // The id handed out must be the one saved in the file. A drain looks its rows up again by the
  // snapshot's ids, so an id that was not saved would lead to no row.
  EXPECT_EQ(*ids, std::vector<std::string>{rows[1].delivery_id});
  EXPECT_EQ(rows[1].delivery_id.size(), 36u);
  EXPECT_EQ(rows[1].account_owner, "u1");
  EXPECT_EQ(rows[1].org_id, "o1");
  const auto found = find_delivery(ctx, rows[1].delivery_id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, rows[1]);
}

// Settling with an error: the passing reasons keep the row exactly where it was; the others
// leave an evidence line and a warning before the row goes. Every evidence line is what Python
// writes for the same value with sorted keys and no spaces.
TEST_F(BrelmOutboxOps, SettlingKeepsPassingFailuresAndRetainsRefusalsBeforeRemovingThem) {
  const ResearchContext ctx = context();
  monid_persist::MonidCapture capture = padded_capture(3);
  capture.platform = "instagram";
  // Keys out of order, a nested object, an accented letter, escaped quotes, a line end, a fraction
  // and a null give the sorting and escaping of the evidence line something to get wrong when it
  // is compared with Python's.
  capture.args = nlohmann::json::parse(R"({"zeta":[{"b":1,"a":2.5}],"Alpha":"caf\u00e9 \"q\"\n","m":null})");
  capture.response = nlohmann::json::parse(R"({"items":[{"z":true,"id":"\u2603"}],"count":-3})");
  capture.zorv_client_id = "c7";
  struct Case {
    std::string error;
    bool refused;
  };
  const Case cases[] = {
      {"HTTP 503 Service Unavailable", false},
      {"HTTP 429 Too Many Requests", false},
      {"HTTP 401 Unauthorized", false},
      {"HTTP 404 Not Found", false},
      {"HTTP 408 Request Timeout", false},
      {"no session", false},
      {"error sending request: operation timed out", false},
      {"Timeout was reached", false},
      {"Couldn't connect to server: Connection refused", false},
      {"Could not resolve host: DNS lookup failed", false},
      {std::string(kStaleWorkspaceText), false},
      {std::string(kStaleAccountText), false},
      {"unexpected EOF while reading", false},
      {"handshake failed in noTLSsupport", false},
      {"HTTP 400 Bad Request", true},
      {"HTTP 403 Forbidden", true},
      {"HTTP 422 Unprocessable Entity", true},
  };
  // The rejected file is not cleared between cases, so its expected length is the number of
  // refusals so far: it stays at 0 through the passing reasons and ends at 3.
  std::vector<std::string> refused_errors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const BrelmOutboxItem sent{"d-sent", "u1", "o1", capture};
    // The sent row has neighbours on both sides, and one of them carries the same delivery id
    // under o2. Settling by id alone would remove that row too.
    plant({job_row("d-0", "u1", "o1"), sent, job_row("d-sent", "u1", "o2", "other org"), job_row("d-2", "u1", "o1")});
    const std::string before = slurp(queue_path());
    test::LogCapture log(std::string(kLogTarget), spdlog::level::warn);
    const auto settled = settle_delivery(ctx, sent, c.error);
    ASSERT_TRUE(settled) << settled.error().message();
    // True means the delivery is finished and its row gone from the queue; false means it stays
    // queued for a later drain.
    EXPECT_EQ(*settled, c.refused);
    if (!c.refused) {
      EXPECT_EQ(slurp(queue_path()), before);
      EXPECT_EQ(lines_of(rejected_path()).size(), refused_errors.size());
      EXPECT_EQ(log.text(), "");
      continue;
    }
    refused_errors.push_back(c.error);
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"d-0", "d-sent", "d-2"}));
    // The ids alone cannot tell which of the two "d-sent" rows is left; the organisation shows
    // that it is the foreign one.
    EXPECT_EQ(load()[1].org_id, "o2");
    EXPECT_THAT(log.text(), testing::HasSubstr("Brelm outbox item retained in rejected evidence after: " + c.error));
    const auto lines = lines_of(rejected_path());
    ASSERT_EQ(lines.size(), refused_errors.size());
    const nlohmann::json evidence = nlohmann::json::parse(lines.back());
    EXPECT_EQ(evidence["error"], c.error);
    // Compared as JSON values, because the evidence line sorts its keys and the serialised item
    // need not have them in the same order.
    EXPECT_TRUE(json::json_equal(evidence["item"], nlohmann::json::parse(json::to_compact(sent))));
    const std::string at = evidence["rejected_at"];
    // UTC is written as the offset "+00:00" and not as "Z"; parsing alone would accept either
    // form.
    EXPECT_THAT(at, testing::EndsWith("+00:00"));
    EXPECT_TRUE(timefmt::parse_rfc3339(at)) << at;
    EXPECT_EQ(evidence.size(), 3u);
    EXPECT_THAT(lines.back(), testing::StartsWith(R"({"error":)"));
    // The order is sorted at the inner levels too: account_owner comes before capture, and "Alpha"
    // before "zeta", as upper case sorts first by byte value.
    EXPECT_THAT(lines.back(), testing::HasSubstr(R"("item":{"account_owner":"u1","capture":{"args":{"Alpha":)"));
  }
  // The split leaves an empty string after the last line end, which [:-1] drops, and print puts a
  // line end back after each object. The output can therefore be compared with the whole file byte
  // for byte. With ensure_ascii=False Python writes non-ASCII letters as themselves, as the
  // evidence must.
  const std::string redumped = test::python_oracle(
      "import json, sys\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n",
      slurp(rejected_path()));
  EXPECT_EQ(redumped, slurp(rejected_path()));
}

TEST_F(BrelmOutboxOps, SettlingWithoutAnErrorRemovesTheRowAndARowAlreadyGoneWritesNothing) {
  const ResearchContext ctx = context();
  const BrelmOutboxItem sent = job_row("d-1", "u1", "o1");
  plant({job_row("d-0", "u1", "o1"), sent});
  EXPECT_EQ(settle_delivery(ctx, sent, std::nullopt), true);
  EXPECT_EQ(ids_of(load()), std::vector<std::string>{"d-0"});
  const auto before = identity_of(queue_path());
  // Settling the same delivery again still answers true, where remove_delivery would answer false
  // for a row that is gone. The unchanged inode and time show that the queue was not rewritten for
  // it.
  EXPECT_EQ(settle_delivery(ctx, sent, std::nullopt), true);
  EXPECT_EQ(identity_of(queue_path()), before);
  EXPECT_FALSE(fs::exists(rejected_path()));
}

TEST_F(BrelmOutboxOps, TheEvidenceRotatesAtItsCapKeepingThreeBackups) {
  const ResearchContext ctx = context();
  const BrelmOutboxItem sent = job_row("d-1", "u1", "o1");
  // The map sorts the backups by file name, and the comparison below expects them oldest first, so
  // the names have to sort in the order they were made.
  const auto backups = [] {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(fsutil::data_root())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(std::string(kRejectedFile) + ".bak.")) found[name] = slurp(entry.path());
    }
    return found;
  };
  std::vector<std::string> planted;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // A full file of earlier evidence; the next line does not fit beside it.
    planted.push_back(std::string(kRejectedCap - 40, static_cast<char>('a' + round)) + "\n");
    // This replaces the single evidence line left by the round before. The filler and its line end
    // take kRejectedCap - 39 bytes, and the opening checked below already takes 39, so the
    // complete line cannot fit and the file must rotate.
    spit(rejected_path(), planted.back());
    plant({sent});
    ASSERT_EQ(settle_delivery(ctx, sent, "HTTP 400 Bad Request"), true);
    const auto lines = lines_of(rejected_path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::StartsWith(R"({"error":"HTTP 400 Bad Request","item":)"));
    std::vector<std::string> kept;
    for (const auto& [name, bytes] : backups()) kept.push_back(bytes);
    // The number of backups grows by one a round until it reaches kRejectedBackups, after which
    // the oldest goes. With a limit of 3, the last round keeps the fillers of c, d and e.
    const std::size_t expect = std::min<std::size_t>(planted.size(), kRejectedBackups);
    EXPECT_EQ(kept, std::vector<std::string>(planted.end() - static_cast<std::ptrdiff_t>(expect), planted.end()));
  }
}

// A fault at every durable step of a refusal's settle: a failed evidence write returns its
// error and keeps the row; the row leaves the queue only once its evidence line is written.
TEST_F(BrelmOutboxOps, AFailedStepOfASettleKeepsTheRowQueued) {
  const ResearchContext ctx = context();
  const BrelmOutboxItem sent = job_row("d-1", "u1", "o1");
  test::FaultSweep sweep;
  // Runs before each attempt, since an earlier one may have left evidence or removed the row. The
  // error code overload keeps a rejected file that does not exist yet from throwing.
  sweep.setup = [&] {
    std::error_code ec;
    fs::remove(rejected_path(), ec);
    plant({job_row("d-0", "u1", "o1"), sent});
  };
  sweep.operation = [&] {
    auto settled = settle_delivery(ctx, sent, "HTTP 403 Forbidden");
    // The operation returns its error as a value; it is thrown so that the sweep can catch it and
    // hand it to check as the failure.
    if (!settled) throw settled.error();
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string when = "step " + std::to_string(at.step) + " errno " + std::to_string(at.error);
    const auto ids = ids_of(load());
    const auto evidence = lines_of(rejected_path());
    if (failure) {
      // An error answer leaves the row where it was: a flush that fails once the rewrite is in
      // place is owed, and the settle answers success.
      EXPECT_EQ(ids, (std::vector<std::string>{"d-0", "d-1"})) << when;
      // One line may already be there: evidence is written before the queue is rewritten, so a
      // fault in the rewrite leaves both the line and the queued row.
      EXPECT_LE(evidence.size(), 1u) << when;
      if (at.step == 1) EXPECT_TRUE(evidence.empty()) << "the evidence file failed to open";
      return;
    }
    EXPECT_EQ(ids, std::vector<std::string>{"d-0"}) << when;
    ASSERT_EQ(evidence.size(), 1u) << when;
  };
  // Guards against a sweep that passes because it met hardly any durable steps.
  EXPECT_GT(test::run_fault_sweep(sweep), 3u);
}

// Every operation refuses a context whose account generation moved (the boundary's text) or
// whose organisation is no longer active (the workspace text), before touching anything.
TEST_F(BrelmOutboxOps, AStaleContextReadsAndWritesNothing) {
  const BrelmOutboxItem row = job_row("d-1", "u1", "o1");
  using Op = std::function<std::string(const ResearchContext&)>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"push", [](const ResearchContext& c) { return message(push_payloads(c, {job("x")})); }},
      {"enqueue_jobs", [](const ResearchContext& c) {
         const std::vector<monid_jobs::MonidJobRequest> jobs = {job("x")};
         return message(enqueue_jobs(c, jobs));
       }},
      {"find", [](const ResearchContext& c) { return message(find_delivery(c, "d-1")); }},
      {"snapshot", [](const ResearchContext& c) { return message(snapshot_for(c)); }},
      {"remove", [](const ResearchContext& c) { return message(remove_delivery(c, "d-1")); }},
      {"settle accepted", [row](const ResearchContext& c) { return message(settle_delivery(c, row, std::nullopt)); }},
      {"settle refused", [row](const ResearchContext& c) { return message(settle_delivery(c, row, "HTTP 400 Bad Request")); }},
      {"retain", [row](const ResearchContext& c) { return message(retain_rejected(c, "HTTP 400", row)); }},
  };
  // The transition is over when its lambda returns, so the operations meet a generation that has
  // moved and not a transition in progress. The second move changes the settings alone and leaves
  // the generation as it was.
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"the generation moved", [] { auto transition = account_boundary::begin_transition(); }},
      {"the organisation changed", [] {
         ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o2"; }));
       }},
  };
  // Indexed by m like moves, so the two lists must keep the same order.
  const std::string expected[] = {std::string(kStaleAccountText), std::string(kStaleWorkspaceText)};
  for (std::size_t m = 0; m < moves.size(); ++m) {
    use_org("o1");
    // The legacy row would be bound and saved by a push or a snapshot under a valid context. An
    // operation that checked the context too late would show up here as a changed file.
    plant({job_row("", std::nullopt, std::nullopt, "legacy"), row});
    const ResearchContext ctx = context();
    moves[m].second();
    // Taken after the move, because changing the organisation itself writes the settings. The tree
    // covers the whole data root, so a stray evidence file would be seen as well as a changed
    // queue.
    const auto tree = test::file_tree(fsutil::data_root());
    for (const auto& [name, op] : ops) {
      EXPECT_EQ(op(ctx), expected[m]) << moves[m].first << ": " << name;
      EXPECT_EQ(test::file_tree(fsutil::data_root()), tree) << moves[m].first << ": " << name;
    }
  }
}

// The push's write is open while it waits for the queue: a transition that begins meanwhile
// waits for the push to end, and the push lands.
TEST_F(BrelmOutboxOps, AnAccountTransitionWaitsForAPushUnderWay) {
  const ResearchContext ctx = context();
  // Held by the test so that the push stops at the queue with its account write already open. The
  // two loops below then wait for each side to reach its place before the next step, so the order
  // does not depend on timing.
  std::unique_lock queue(file_lock());
  auto push = std::async(std::launch::async, [&] { return push_payloads(ctx, {job("held")}); });
  while (account_boundary::active_writes_for_testing() == 0) std::this_thread::yield();
  auto transition = std::async(std::launch::async, [] { (void)account_boundary::begin_transition(); });
  while (!account_boundary::transitioning_for_testing()) std::this_thread::yield();
  // The transition cannot end while the push is held, so this wait has to run out; the short limit
  // only keeps the test quick.
  EXPECT_EQ(transition.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  // Must come before push.get(), which would otherwise wait forever for a push that needs this
  // lock.
  queue.unlock();
  EXPECT_EQ(message(push.get()), "");
  transition.get();
  const auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(handle_of(rows[0]), "held");
}

// Eight pushers and a walker that drains what it sees, with a reader of the raw file beside
// them: every handle ends up once, in the queue or removed, and every read of the file parses.
TEST_F(BrelmOutboxOps, ConcurrentPushesAndWalksLoseAndDuplicateNothing) {
  const ResearchContext ctx = context();
  constexpr int kPushers = 8, kPushes = 6;
  // Counts the pushers still at work. The walker and the reader stop when it reaches 0, so rows
  // may be left in the queue, and the final check joins those with the removed ones.
  std::atomic<int> pushing{kPushers};
  std::atomic<int> bad_reads{0};
  std::vector<std::string> removed;
  std::thread walker([&] {
    while (pushing.load() > 0) {
      auto ids = snapshot_for(ctx);
      ASSERT_TRUE(ids) << ids.error().message();
      for (const std::string& id : *ids) {
        auto row = find_delivery(ctx, id);
        // The walker is the only one that removes rows, so an id from its own snapshot must still
        // be found, whatever the pushers add meanwhile.
        ASSERT_TRUE(row && *row) << id;
        auto gone = remove_delivery(ctx, id);
        ASSERT_TRUE(gone && *gone) << id;
        removed.push_back(handle_of(**row));
      }
    }
  });
  std::thread reader([&] {
    while (pushing.load() > 0) {
      std::string text;
      // Read without the queue lock on purpose, to see what an outside reader sees while the file
      // is replaced. Before the first push there is no file, and the empty text then counts as no
      // bad read.
      if (auto bytes = fsutil::read_file_bytes(queue_path())) text = std::move(*bytes);
      std::size_t start = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (!json::from_text<BrelmOutboxItem>(std::string_view(text).substr(start, end - start))) ++bad_reads;
      // Bytes behind the last line end mean that the file was seen half written.
      if (start != text.size()) ++bad_reads;
    }
  });
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&, t] {
      for (int k = 0; k < kPushes; ++k)
        EXPECT_TRUE(push_payloads(ctx, {job("t" + std::to_string(t) + "-" + std::to_string(k))}));
      --pushing;
    });
  }
  for (auto& p : pushers) p.join();
  walker.join();
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  // A multiset, so that a handle both removed and still queued, or queued twice, would differ from
  // the expected 8 * 6 = 48 handles. With 48 rows at most, the cap of 200 cannot refuse a push.
  std::multiset<std::string> seen(removed.begin(), removed.end());
  std::set<std::string> delivery_ids;
  for (const auto& row : load()) {
    seen.insert(handle_of(row));
    EXPECT_TRUE(delivery_ids.insert(row.delivery_id).second) << row.delivery_id;
  }
  std::multiset<std::string> pushed;
  for (int t = 0; t < kPushers; ++t)
    for (int k = 0; k < kPushes; ++k) pushed.insert("t" + std::to_string(t) + "-" + std::to_string(k));
  EXPECT_EQ(seen, pushed);
}

// Crashes at every durable step: a push into a queue of three rows leaves the three or all four,
// and a refused delivery that has left the queue always has its evidence line.
TEST_F(BrelmOutboxOps, APushOrARefusalCutAtAnyStepLosesNothing) {
  const ResearchContext ctx = context();
  const std::vector<BrelmOutboxItem> three = {job_row("a", "u1", "o1"), job_row("b", "u1", "o2"),
                                              job_row("c", "u1", "o1")};
  {
    test::CrashSweep sweep;
    sweep.setup = [&] { plant(three); };
    sweep.operation = [&] { test::ok_or_throw(push_payloads(ctx, {job("new")})); };
    sweep.check = [&](const test::CrashPoint& at) {
      const auto rows = load();
      const std::string when = "push, step " + std::to_string(at.step);
      ASSERT_GE(rows.size(), 3u) << when;
      // The old rows must be the same and in the same order wherever the push was cut, the o2 row
      // included, since a push rewrites the file for all workspaces.
      EXPECT_EQ(std::vector<BrelmOutboxItem>(rows.begin(), rows.begin() + 3), three) << when;
      if (rows.size() == 4) EXPECT_EQ(handle_of(rows[3]), "new") << when;
      EXPECT_LE(rows.size(), 4u) << when;
      // Without this, a push that never saved its row would pass, as three rows are allowed at the
      // other steps.
      if (at.completed) EXPECT_EQ(rows.size(), 4u);
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 2u);
  }
  {
    test::CrashSweep sweep;
    sweep.setup = [&] {
      std::error_code ec;
      fs::remove(rejected_path(), ec);
      plant(three);
    };
    sweep.operation = [&] {
      auto settled = settle_delivery(ctx, three[2], "HTTP 422 Unprocessable Entity");
      if (!settled) throw settled.error();
    };
    sweep.check = [&](const test::CrashPoint& at) {
      const std::string when = "settle, step " + std::to_string(at.step);
      const auto ids = ids_of(load());
      const auto evidence = lines_of(rejected_path());
      EXPECT_LE(evidence.size(), 1u) << when;
      // With the row still queued, nothing is lost whether or not its evidence line was written,
      // so both outcomes are accepted.
      if (ids == std::vector<std::string>{"a", "b", "c"}) return;
      EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"})) << when;
      ASSERT_EQ(evidence.size(), 1u) << when << ": the row left without its evidence";
      EXPECT_EQ(nlohmann::json::parse(evidence[0])["item"]["delivery_id"], "c") << when;
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  }
}

class BrelmOutboxKick : public BrelmOutboxOps {
 protected:
  // The observer captures the test's locals by reference and must be gone before another test
  // starts a drain. The test also shuts the task set down, so it is reopened for the tests that
  // follow.
  ~BrelmOutboxKick() override {
    set_flush_observer_for_testing(nullptr);
    reopen_research_tasks_for_testing();
  }
};

// kick hands the drain to the research task set and returns while it runs; the drain gets a
// copy of the context and the set's token, which the set's shutdown ends.
TEST_F(BrelmOutboxKick, KickRunsTheDrainOnTheResearchTaskSetAndReturnsAtOnce) {
  const ResearchContext ctx = context();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> drains{0};
  std::thread::id drain_thread;
  Opt seen_org;
  std::uint64_t seen_generation = 0;
  CancelReason seen_cancel = CancelReason::None;
  const std::thread::id test_thread = std::this_thread::get_id();
  set_flush_observer_for_testing([&](const ResearchContext& c, const CancelToken& cancel) {
    // Only the first drain is examined. A second one would set the entered promise again, which
    // throws, so it is just counted and fails the check on drains at the end.
    if (++drains > 1) return;
    drain_thread = std::this_thread::get_id();
    // If kick ran the drain on the test's own thread, waiting for release here would hang, because
    // that same thread has to set it. Returning early lets the ASSERT_NE below report it instead.
    if (drain_thread == test_thread) return entered.set_value();  // a kick that waited
    seen_org = c.active_org;
    seen_generation = c.account_generation;
    // Set after the fields above are written, so the test thread can read them once its wait on
    // the promise returns.
    entered.set_value();
    released.wait();
    // The five minutes are only an upper limit; the wait ends as soon as the shutdown cancels the
    // token, and the reason it returns is what the test checks.
    seen_cancel = cancel.wait_for(std::chrono::minutes(5));
  });
  kick(ctx);
  entered.get_future().wait();  // kick came back while the drain is held
  ASSERT_NE(drain_thread, test_thread);
  EXPECT_EQ(seen_org, "o1");
  EXPECT_EQ(seen_generation, ctx.account_generation);
  // Has to come before the shutdown: the observer is blocked on this promise, not on its token,
  // and could not notice the cancellation until released.
  release.set_value();
  shutdown_research_tasks();
  // Read straight after the shutdown, which therefore has to wait for the running drain to finish
  // and not merely cancel it.
  EXPECT_EQ(seen_cancel, CancelReason::Cancelled);
  EXPECT_EQ(drains, 1);
}

}  // namespace
}  // namespace zorv::research::brelm_outbox::ops_test
