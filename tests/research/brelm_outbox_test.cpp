// The research outbox's store: rows and their written form, the whole-file read with the
// quarantine of a file that holds malformed rows, workspaces, legacy rows and the byte count.
#include "research/brelm_outbox.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/json.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"

namespace zorv::research::brelm_outbox {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// The defaults make a row owned by u1 in o1; passing nullopt makes an unowned one, and an empty id
// makes a legacy row. The payload is fixed, so two rows differ only by what the caller passes.
BrelmOutboxItem job_row(std::string id, std::optional<std::string> owner = "u1",
                        std::optional<std::string> org = "o1") {
  return BrelmOutboxItem{std::move(id), std::move(owner), std::move(org),
                         monid_jobs::MonidJobRequest{"instagram", "studio.nine", "c7"}};
}

// Returns the row without a line end, so callers that build file contents add "\n" themselves.
std::string line_of(const BrelmOutboxItem& row) { return json::to_compact(row); }

// Keeps order and duplicates, so a comparison with it also checks the order in which rows were
// read.
std::vector<std::string> ids_of(const std::vector<BrelmOutboxItem>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.delivery_id);
  return ids;
}

// The paths are gathered before returning, so callers may delete the files while looping over the
// result. Directory order is unspecified; a caller that takes the first entry must check that
// there is just one.
std::vector<fs::path> quarantines() {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(fsutil::data_root()))
    if (entry.path().filename().string().starts_with(kQuarantinePrefix)) found.push_back(entry.path());
  return found;
}

// The guard lives until the result is built, so the read and any rewrite it causes both run under
// the file lock.
std::expected<std::vector<BrelmOutboxItem>, AppError> load() {
  std::lock_guard lock(file_lock());
  return load_unlocked();
}

class BrelmOutboxStore : public test::TempRootTest {};

TEST_F(BrelmOutboxStore, TheWrittenFormKeepsItsKeyOrderAndNulls) {
  // Both optionals are empty here to show that an absent owner or organisation is written as null,
  // not left out.
  const BrelmOutboxItem job = job_row("d-1", std::nullopt, std::nullopt);
  EXPECT_EQ(line_of(job),
            R"({"delivery_id":"d-1","account_owner":null,"org_id":null,"kind":"job",)"
            R"("job":{"platform":"instagram","handle":"studio.nine","zorv_client_id":"c7"}})");
  EXPECT_EQ(json::from_text<BrelmOutboxItem>(line_of(job)), job);
  monid_persist::MonidCapture capture;
  capture.provider = "catalog";
  capture.endpoint = "discover";
  capture.args = nlohmann::json::object();
  capture.args_hash = std::string(64, 'c');
  capture.response = nlohmann::json::array({1});
  const BrelmOutboxItem row{"d-2", "u1", "o1", capture};
  // The prefix pins the key order only as far as provider, with the unset platform as null; the
  // round trip below covers the remaining members.
  EXPECT_THAT(line_of(row), testing::StartsWith(
                                R"({"delivery_id":"d-2","account_owner":"u1","org_id":"o1","kind":"capture",)"
                                R"("capture":{"platform":null,"provider":"catalog")"));
  EXPECT_EQ(json::from_text<BrelmOutboxItem>(line_of(row)), row);
}

// Each case: the queue file as planted, the delivery ids read, and what the file holds after
// (the planted bytes when nothing was malformed, else the good rows rewritten, with the planted
// bytes in one quarantine file).
TEST_F(BrelmOutboxStore, ReadingTakesGoodRowsAndSetsAMalformedFileAsideWhole) {
  const std::string a = line_of(job_row("a")), b = line_of(job_row("b"));
  // A sound job member without outer braces, so a case can splice it into an object that is wrong
  // in one other respect.
  const std::string job = R"("job":{"platform":"x","handle":"h","zorv_client_id":"c"})";
  struct Case {
    const char* name;
    std::optional<std::string> planted;  // none: no file
    std::vector<std::string> ids;
    bool quarantined;
  };
  // A missing delivery_id is not malformed: it reads as an empty id. A missing or unknown kind, or
  // a repeated key, is. Damage costs the whole line: in "a b" followed by "b", the first line is
  // dropped although both objects on it are sound, and one b remains.
  const Case cases[] = {
      {"no file", std::nullopt, {}, false},
      {"empty file", "", {}, false},
      {"CR LF lines", a + "\r\n" + b + "\r\n", {"a", "b"}, false},
      {"blank and white-space lines", "\n" + a + "\n  \t\n\n" + b, {"a", "b"}, false},
      {"a row without delivery_id", R"({"kind":"job",)" + job + "}\n", {""}, false},
      {"only malformed lines", "garbage\n{}\n", {}, true},
      {"one malformed line among good ones", a + "\n[1,2]\n" + b + "\n", {"a", "b"}, true},
      {"a kind of neither variant", a + "\n" + R"({"delivery_id":"x","kind":"post",)" + job + "}\n", {"a"}, true},
      {"no kind", R"({"delivery_id":"x",)" + job + "}\n" + b + "\n", {"b"}, true},
      {"two org_id", R"({"delivery_id":"x","org_id":"o1","org_id":"o2","kind":"job",)" + job + "}\n", {}, true},
      {"two objects on a line", a + " " + b + "\n" + b + "\n", {"b"}, true},
      {"the variant's object missing", R"({"delivery_id":"x","kind":"capture",)" + job + "}\n", {}, true},
      {"a job that does not read", R"({"delivery_id":"x","kind":"job","job":{"platform":"x"}})" "\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data root. A copy left by an earlier case would break the count of
    // quarantine files below, and a leftover queue would spoil a case that plants none.
    for (const fs::path& q : quarantines()) fs::remove(q);
    std::error_code ec;
    fs::remove(queue_path(), ec);
    if (c.planted) spit(queue_path(), *c.planted);
    // Made anew for each case and before the read, so that a clean case can demand an empty log.
    test::LogCapture log(std::string(kLogTarget), spdlog::level::warn);
    const auto rows = load();
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(ids_of(*rows), c.ids);
    const auto set_aside = quarantines();
    // A clean read must not write at all: CR LF ends and blank lines stay in the file, and a
    // missing file is not created.
    if (!c.quarantined) {
      EXPECT_TRUE(set_aside.empty());
      EXPECT_EQ(fs::exists(queue_path()), c.planted.has_value());
      if (c.planted) EXPECT_EQ(slurp(queue_path()), *c.planted);
      EXPECT_EQ(log.text(), "");
      continue;
    }
    // Fatal on a mismatch, because the next line indexes the first entry.
    ASSERT_EQ(set_aside.size(), 1u);
    EXPECT_EQ(slurp(set_aside[0]), *c.planted);
    // Built from the rows just read: planted a, [1,2], b must leave "a\nb\n", and a file of
    // malformed lines alone must leave an empty text.
    std::string expected;
    for (const auto& row : *rows) expected += line_of(row) + "\n";
    EXPECT_EQ(slurp(queue_path()), expected);
    EXPECT_THAT(log.text(), testing::HasSubstr("Brelm outbox contained malformed rows; original bytes "
                                               "quarantined at " + set_aside[0].string()));
  }
}

TEST_F(BrelmOutboxStore, SavingWritesOneLinePerRowOrAnEmptyFileAndBlankLinesGo) {
  // A leading blank line, a CR LF end and a line of spaces all disappear on the way through load
  // and save, leaving the row and a single "\n".
  spit(queue_path(), "\n" + line_of(job_row("a")) + "\r\n   \n");
  auto rows = load();
  ASSERT_TRUE(rows);
  ASSERT_TRUE(save_unlocked(*rows));
  EXPECT_EQ(slurp(queue_path()), line_of(job_row("a")) + "\n");
  // Saving no rows truncates the queue to zero bytes and does not delete it.
  ASSERT_TRUE(save_unlocked({}));
  EXPECT_TRUE(fs::exists(queue_path()));
  EXPECT_EQ(fs::file_size(queue_path()), 0u);
}

TEST_F(BrelmOutboxStore, AFileThatIsNotUtf8IsAnIoErrorAndStaysAsItIs) {
  // The bytes FF and FE cannot occur in UTF-8. Unlike a malformed line, they fail the whole read:
  // the good row a is not returned, nothing is set aside and the file is not rewritten.
  const std::string planted = line_of(job_row("a")) + "\n\xff\xfe\n";
  spit(queue_path(), planted);
  const auto rows = load();
  ASSERT_FALSE(rows);
  EXPECT_STREQ(rows.error().kind(), "io");
  EXPECT_EQ(slurp(queue_path()), planted);
  EXPECT_TRUE(quarantines().empty());
}

TEST_F(BrelmOutboxStore, TheQuarantineNameCarriesTheUtcTimeAndAFreshUuid) {
  // Two clock readings bracket the call, so the time in the name can be checked without a fixed
  // clock.
  const auto before = std::chrono::system_clock::now();
  const fs::path path = quarantine_path(clock().now_utc());
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(path.parent_path(), fsutil::data_root());
  const std::string name = path.filename().string();
  std::smatch m;
  // Group 1 is the date and time to the second, group 2 the milliseconds. The tail accepts a
  // version 4 UUID: a 4 opens the third block, and 8, 9, a or b the fourth.
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(brelm_outbox\.corrupt\.(\d{8}T\d{6})\.(\d{3})Z\.)"
                                                   R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.jsonl)")))
      << name;
  const auto at = timefmt::parse_stamp_millis(m[1].str() + m[2].str());
  ASSERT_TRUE(at) << name;
  // The name holds whole milliseconds, so the lower bound is floored too; otherwise a start at
  // 10.0007 s would exceed a stamp of 10.000 s taken just after it.
  EXPECT_GE(*at, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*at, after);
  // Two calls in a row can fall in the same millisecond, so the UUID has to keep the names apart.
  EXPECT_NE(quarantine_path(clock().now_utc()), quarantine_path(clock().now_utc()));
}

class BrelmOutboxWorkspaces : public test::TempRootTest {
 protected:
  BrelmOutboxWorkspaces() {
    // Signing in comes first, since the context is captured from the signed-in account at its
    // current generation.
    test::sign_in_for_sync();
    auto captured = ResearchContext::capture(account_boundary::generation());
    EXPECT_TRUE(captured);
    context.emplace(std::move(*captured));
  }
  // Works on a copy, so the captured context stays unchanged for later calls; fields other than
  // owner and organisation carry over.
  ResearchContext with(std::optional<std::string> owner, std::optional<std::string> org) const {
    ResearchContext c = *context;
    c.owner_id = std::move(owner);
    c.active_org = std::move(org);
    return c;
  }
  // Optional because the value can be built only in the constructor body, after the sign-in.
  std::optional<ResearchContext> context;
};

TEST_F(BrelmOutboxWorkspaces, RowsBelongToTheirOwnerAndOrganisationOnly) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt row_owner, row_org, owner, org;
    bool belongs;
  };
  // Both fields must match exactly. Null matches null alone: an unowned row does not belong to u1,
  // and an organisation of "" differs from none.
  const Case cases[] = {
      {"u1", "o1", "u1", "o1", true},          {"u1", "o1", "u1", "o2", false},
      {"u1", "o1", "u2", "o1", false},         {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, std::nullopt, "u1", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, "o1", false},
      {"u1", std::nullopt, "u1", std::nullopt, true},  {"u1", "", "u1", std::nullopt, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(belongs_to(job_row("d", c.row_owner, c.row_org), with(c.owner, c.org)), c.belongs)
        << c.row_owner.value_or("-") << "/" << c.row_org.value_or("-") << " vs " << c.owner.value_or("-")
        << "/" << c.org.value_or("-");
  const BrelmOutboxItem made = make_item(with("u3", std::nullopt), monid_jobs::MonidJobRequest{"x", "h", "c"});
  EXPECT_THAT(made.delivery_id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(made.account_owner, "u3");
  EXPECT_EQ(made.org_id, std::nullopt);
  // The same payload gets a new id on each of these two calls, so the id does not derive from the
  // content.
  EXPECT_NE(make_item(*context, made.payload).delivery_id, made.delivery_id);
}

TEST_F(BrelmOutboxWorkspaces, BindLegacyGivesOnlyRowsWithoutAnIdToTheContext) {
  // Row 0 lacks an id and an owner, row 1 has an id but no owner, and row 2 lacks an id but names
  // another owner. The id alone decides, so rows 0 and 2 are bound.
  std::vector<BrelmOutboxItem> rows = {job_row("", std::nullopt, std::nullopt), job_row("keep", std::nullopt, std::nullopt),
                                       job_row("", "old", "o9")};
  EXPECT_TRUE(bind_legacy(with("u1", std::nullopt), rows));
  EXPECT_EQ(rows[1], job_row("keep", std::nullopt, std::nullopt));
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}}) {
    EXPECT_EQ(rows[i].delivery_id.size(), 36u);
    EXPECT_EQ(rows[i].account_owner, "u1");
    // Row 2 came with o9; binding replaces the organisation even when the context has none.
    EXPECT_EQ(rows[i].org_id, std::nullopt);
  }
  EXPECT_NE(rows[0].delivery_id, rows[2].delivery_id);
  const auto bound = rows;
  // The first pass gave ids to the rows that lacked them, so a second one finds nothing to bind,
  // returns false and leaves the owners alone, even for another context.
  EXPECT_FALSE(bind_legacy(with("u2", "o2"), rows));
  EXPECT_EQ(rows, bound);
}

TEST_F(BrelmOutboxStore, TheByteCountIsWhatTheFileTakesAndSaturates) {
  monid_persist::MonidCapture capture;
  // Two characters but three bytes; with the quotes and newline in args below, a count of
  // characters or of unescaped text would miss the file size.
  capture.provider = "p\xC3\xBC";
  capture.endpoint = "e";
  capture.args = nlohmann::json{{"q", "\"quoted\"\n"}};
  capture.args_hash = std::string(64, 'd');
  capture.response = nlohmann::json::array({1.5, nullptr});
  const std::vector<BrelmOutboxItem> rows = {job_row("a"), BrelmOutboxItem{"b", std::nullopt, "o1", capture},
                                             job_row("c", std::nullopt, std::nullopt)};
  ASSERT_TRUE(save_unlocked(rows));
  // The count includes the line end written after each row, or it would fall three short here.
  EXPECT_EQ(serialized_queue_bytes(rows), fs::file_size(queue_path()));
  EXPECT_EQ(serialized_queue_bytes({}), 0u);

  // Each row now counts as max - 5 bytes. One row plus its line end gives max - 4; adding the
  // second would overflow, so the sum must stay at max and not wrap to a small number.
  set_row_bytes_for_testing(std::numeric_limits<std::uint64_t>::max() - 5);
  EXPECT_EQ(serialized_queue_bytes(std::span(rows).first(1)), std::numeric_limits<std::uint64_t>::max() - 4);
  EXPECT_EQ(serialized_queue_bytes(rows), std::numeric_limits<std::uint64_t>::max());
  // The override is set through a free function, not the fixture, so it is cleared here to keep it
  // from reaching later tests.
  set_row_bytes_for_testing(std::nullopt);
}

// A read that quarantines a three-row file with one malformed row, stopped at every durable step
// (or made to fail at one): the original queue is intact, or the quarantine copy holds its bytes
// exactly and the queue holds the original or the two good rows.
class BrelmOutboxCrash : public test::TempRootTest {
 protected:
  // Must stay declared above original, whose initializer uses both strings; members are
  // initialized in declaration order.
  const std::string good_a = line_of(job_row("a")), good_b = line_of(job_row("b"));
  const std::string original = good_a + "\nnot a row\n" + good_b + "\n";

  // Runs before each attempt of a sweep, so copies from an earlier attempt cannot be counted in
  // this one.
  void plant() const {
    for (const fs::path& q : quarantines()) fs::remove(q);
    spit(queue_path(), original);
  }
  // A copy that exists must be complete, whatever the queue holds. With the original queue, no
  // copy is needed yet; once the queue has shrunk to the two good rows, the copy is the sole
  // holder of "not a row", so there must be exactly one.
  void check_nothing_lost(const std::string& when) const {
    const std::string queue = slurp(queue_path());
    const auto copies = quarantines();
    for (const fs::path& q : copies) EXPECT_EQ(slurp(q), original) << when;
    if (queue == original) return;
    EXPECT_EQ(queue, good_a + "\n" + good_b + "\n") << when;
    EXPECT_EQ(copies.size(), 1u) << when;
  }
};

TEST_F(BrelmOutboxCrash, AQuarantiningReadCutAtAnyStepLosesNoRow) {
  test::CrashSweep sweep;
  sweep.setup = [&] { plant(); };
  sweep.operation = [] {
    auto rows = load_unlocked();
    // Thrown so that a read returning an error is not taken for one that finished.
    if (!rows) throw rows.error();
  };
  sweep.check = [&](const test::CrashPoint& at) {
    check_nothing_lost("step " + std::to_string(at.step));
    if (at.completed) EXPECT_EQ(quarantines().size(), 1u);
  };
  // Guards against a sweep that reached hardly any steps and so passed without testing much.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

// A step that fails before the damaged rows are kept aside fails the read; one after (a folder
// flush owed) does not, and the copy is there. Either way no row is lost.
TEST_F(BrelmOutboxCrash, AFailedStepLosesNoRowAndASuccessfulReadKeptTheDamageAside) {
  test::FaultSweep sweep;
  sweep.setup = [&] { plant(); };
  sweep.operation = [] {
    auto rows = load_unlocked();
    if (!rows) throw rows.error();
  };
  sweep.check = [&](const test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string when = "step " + std::to_string(at.step) + " errno " + std::to_string(at.error);
    // Needed besides the check below, which accepts an original queue without a copy: a read that
    // reports success must have made the copy.
    if (!failure) EXPECT_EQ(quarantines().size(), 1u) << when;
    check_nothing_lost(when);
  };
  EXPECT_GT(test::run_fault_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::research::brelm_outbox
