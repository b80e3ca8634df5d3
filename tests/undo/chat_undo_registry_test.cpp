// The chat undo registry: the life of a row, retirement at the cap, visibility by organisation
// and incarnation, the file forms and the ledger-first write order.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/crash_harness.hpp"
#include "undo/chat_undo_support.hpp"

namespace zorv::undo::chat_undo::test {
namespace {

using Json = nlohmann::json;
using P = ChatUndoPhase;

// Exercises the registry file and the consumed ledger through the public operations, comparing
// answers, stored rows and file marks before and after. A row moves from ready to applying to
// applied and then leaves the registry for the ledger, which blocks its identity from being
// registered again. Retirement at the cap and a project purge reach the ledger without passing
// through the phases. The ledger is written before the registry, so an interruption may leave a
// row in both files, and the ledger then decides. The last two tests interrupt that order with
// faults and crashes.
enum class Before { None, Ready, Applying, Applied, Consumed };
// The register events differ in what they change against the stored row: the creation time, which
// is not compared, or the undone text or a payload number, which are.
enum class Event { Register, RegisterSameOtherTime, RegisterOtherUndone, RegisterOtherNumber,
                   Begin, Mark, Consume };
// Expected file changes. A consume touches both files, and no case here changes the ledger alone.
enum class Written { Nothing, Registry, LedgerAndRegistry };

// Supplies the two halves of a state table case: arrange brings r1 to the starting phase, and run
// performs one event and returns its answer as text.
class ChatUndoRegistryTest : public ChatUndoTest {
 protected:
  // r1 registered and brought to `before` through the operations themselves.
  void arrange(Before before) {
    if (before == Before::None) return;
    ASSERT_EQ(answer_of([] { return register_entry(row("r1")); }),
              R"({"kind":"registered","phase":"ready"})");
    // Each phase is a prefix of one path, so stopping early leaves r1 there. Applied, for example,
    // means register, BeginApply and MarkApplied have run, but not the consume.
    if (before == Before::Ready) return;
    ASSERT_TRUE(transition_for_org("r1", "p1", "o1", ChatUndoStep::BeginApply));
    if (before == Before::Applying) return;
    ASSERT_TRUE(transition_for_org("r1", "p1", "o1", ChatUndoStep::MarkApplied));
    if (before == Before::Applied) return;
    ASSERT_TRUE(consume_for_org("r1", "p1", "o1"));
  }

  static std::string run(Event event) {
    switch (event) {
      case Event::Register: return answer_of([] { return register_entry(row("r1")); });
      case Event::RegisterSameOtherTime: {
        ChatUndoEntry again = row("r1");
        // Only the time differs, so this must count as the same row and report the stored phase.
        again.created_at = "2030-01-01T00:00:00Z";
        return answer_of([&] { return register_entry(again); });
      }
      case Event::RegisterOtherUndone: {
        ChatUndoEntry other = row("r1");
        other.undone = "Removed the note again";
        return answer_of([&] { return register_entry(other); });
      }
      case Event::RegisterOtherNumber: {
        // The payload's 1 stored against 1.0 sent: not the same contents.
        ChatUndoEntry other = row("r1");
        // nlohmann's own == treats 1 and 1.0 as equal, so the expected refusal needs a stricter
        // comparison than that.
        other.payload = types::FreeJson(Json{{"item_id", "i-r1"}, {"n", 1.0}});
        return answer_of([&] { return register_entry(other); });
      }
      case Event::Begin:
        return answer_of([] { return transition_for_org("r1", "p1", "o1", ChatUndoStep::BeginApply); });
      case Event::Mark:
        return answer_of([] { return transition_for_org("r1", "p1", "o1", ChatUndoStep::MarkApplied); });
      case Event::Consume: return answer_of([] { return consume_for_org("r1", "p1", "o1"); });
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return {};
  }

  // Transitions and consumes answer with the whole row, so the expected text is built from the
  // same row("r1") that arrange registers.
  static std::string row_text(P phase) { return json::to_compact(in_phase(row("r1"), phase)); }
};

// Runs each case on a fresh root and checks four things: the answer, r1's stored phase, which
// files were replaced, and the ledger's contents. Repeating a finished step answers the row
// without writing, while skipping a step is a 409.
TEST_F(ChatUndoRegistryTest, EveryPhaseAnswersEveryEventAsTheStateTableSays) {
  const std::string kDiffers = "409: That undo row is already registered with different contents.";
  const std::string kNotBegun = "409: That undo has not begun applying.";
  const std::string kNotFinished = "409: That undo has not finished applying.";
  const struct {
    Before before;
    Event event;
    // Absence covers both a row consumed by this event and one consumed beforehand.
    std::optional<P> after;  // none: r1 is not in the registry file
    Written written;
    std::string answer;      // "row:<phase>" stands for r1's compact form in that phase
  } cases[] = {
      {Before::None, Event::Register, P::Ready, Written::Registry, R"({"kind":"registered","phase":"ready"})"},
      {Before::Ready, Event::RegisterSameOtherTime, P::Ready, Written::Nothing, R"({"kind":"registered","phase":"ready"})"},
      {Before::Applying, Event::RegisterSameOtherTime, P::Applying, Written::Nothing, R"({"kind":"registered","phase":"applying"})"},
      {Before::Applied, Event::RegisterSameOtherTime, P::Applied, Written::Nothing, R"({"kind":"registered","phase":"applied"})"},
      {Before::Ready, Event::RegisterOtherUndone, P::Ready, Written::Nothing, kDiffers},
      {Before::Applying, Event::RegisterOtherUndone, P::Applying, Written::Nothing, kDiffers},
      {Before::Ready, Event::RegisterOtherNumber, P::Ready, Written::Nothing, kDiffers},
      {Before::Consumed, Event::Register, std::nullopt, Written::Nothing, R"({"kind":"alreadyConsumed"})"},
      {Before::Ready, Event::Begin, P::Applying, Written::Registry, "row:applying"},
      {Before::Applying, Event::Begin, P::Applying, Written::Nothing, "row:applying"},
      {Before::Applied, Event::Begin, P::Applied, Written::Nothing, "row:applied"},
      {Before::Ready, Event::Mark, P::Ready, Written::Nothing, kNotBegun},
      {Before::Applying, Event::Mark, P::Applied, Written::Registry, "row:applied"},
      {Before::Applied, Event::Mark, P::Applied, Written::Nothing, "row:applied"},
      {Before::Ready, Event::Consume, P::Ready, Written::Nothing, kNotFinished},
      {Before::Applying, Event::Consume, P::Applying, Written::Nothing, kNotFinished},
      {Before::Applied, Event::Consume, std::nullopt, Written::LedgerAndRegistry, "row:applied"},
      {Before::Consumed, Event::Begin, std::nullopt, Written::Nothing, "null"},
      {Before::Consumed, Event::Mark, std::nullopt, Written::Nothing, "null"},
      {Before::Consumed, Event::Consume, std::nullopt, Written::Nothing, "null"},
  };
  for (const auto& c : cases) {
    const std::string label = std::to_string(static_cast<int>(c.before)) + "/" +
                              std::to_string(static_cast<int>(c.event));
    fs::remove_all(root());
    fs::create_directories(root());
    // Emptying the root also removed the seeded projects. Without seeding them again p1 would not
    // be live and r1 would not be visible to o1.
    SetUp();
    arrange(c.before);
    // This rewrite has to come before the marks are taken, or it would count as a write made by
    // the event.
    if (c.event == Event::RegisterOtherNumber) {
      // The stored row carries the integer 1.
      ChatUndoEntry stored = stored_rows().at(0);
      stored.payload = types::FreeJson(Json{{"item_id", "i-r1"}, {"n", 1}});
      put_rows({stored});
    }
    // A mark holds the inode as well as the bytes, so Written::Nothing also rules out replacing a
    // file with identical text.
    const FileMark registry_before = mark(registry_file());
    const FileMark ledger_before = mark(ledger_file());

    std::string expected = c.answer;
    // Refusals, nulls and register answers are compared literally; only the row: placeholders are
    // expanded, for example row:applying into r1's JSON in that phase.
    if (expected.starts_with("row:")) {
      expected = row_text(expected == "row:ready"      ? P::Ready
                          : expected == "row:applying" ? P::Applying
                                                       : P::Applied);
    }
    EXPECT_EQ(run(c.event), expected) << label;

    const std::vector<ChatUndoEntry> rows = stored_rows();
    auto r1 = std::find_if(rows.begin(), rows.end(), [](const ChatUndoEntry& e) { return e.row_id == "r1"; });
    if (c.after) {
      ASSERT_NE(r1, rows.end()) << label;
      EXPECT_EQ(r1->phase, *c.after) << label;
      EXPECT_EQ(r1->created_at, "2026-02-01T10:00:00Z") << label << ": the stored time stays";
    } else {
      EXPECT_EQ(r1, rows.end()) << label;
    }
    EXPECT_EQ(mark(registry_file()) != registry_before, c.written != Written::Nothing) << label;
    EXPECT_EQ(mark(ledger_file()) != ledger_before, c.written == Written::LedgerAndRegistry) << label;
    // A row consumed before the event must still be listed once afterwards, so repeating a consume
    // or registering again may not add a second entry.
    const bool consumed = c.before == Before::Consumed || c.written == Written::LedgerAndRegistry;
    EXPECT_EQ(ids(ledger_rows()), consumed ? std::vector<std::string>{"r1"} : std::vector<std::string>{})
        << label << ": a consumed identity is in the ledger once";
  }
}

TEST_F(ChatUndoRegistryTest, BothFilesAreWrittenInTheirOwnForms) {
  ChatUndoEntry e = row("r1");
  // Keys are given as z before a, and b before a inside z. The file shows them sorted at both
  // levels, while the entry's own fields keep their fixed order.
  e.payload = types::FreeJson(Json::parse(R"({"z":{"b":1,"a":[true]},"a":null})"));
  ASSERT_EQ(answer_of([&] { return register_entry(e); }), R"({"kind":"registered","phase":"ready"})");
  EXPECT_EQ(read_text(registry_file()),
            "[\n"
            "  {\n"
            "    \"row_id\": \"r1\",\n"
            "    \"project_id\": \"p1\",\n"
            "    \"org_id\": \"o1\",\n"
            "    \"project_created_at\": \"2026-01-01T00:00:00+00:00\",\n"
            "    \"action\": \"delete_board_item\",\n"
            "    \"payload\": {\n"
            "      \"a\": null,\n"
            "      \"z\": {\n"
            "        \"a\": [\n"
            "          true\n"
            "        ],\n"
            "        \"b\": 1\n"
            "      }\n"
            "    },\n"
            "    \"undone\": \"Removed the note\",\n"
            "    \"created_at\": \"2026-02-01T10:00:00Z\",\n"
            "    \"phase\": \"ready\"\n"
            "  }\n"
            "]");
  // The row is still ready here: a purge takes rows in any phase, whereas consume_for_org demands
  // applied.
  ASSERT_EQ(consume_project_incarnation("p1", "o1", kCreated), 1u);
  EXPECT_EQ(read_text(registry_file()), "[]");
  EXPECT_EQ(read_text(ledger_file()),
            "[\n"
            "  {\n"
            "    \"row_id\": \"r1\",\n"
            "    \"project_id\": \"p1\",\n"
            "    \"org_id\": \"o1\",\n"
            "    \"project_created_at\": \"2026-01-01T00:00:00+00:00\"\n"
            "  }\n"
            "]");

  // A ledger row without its incarnation does not read; neither does a key given twice.
  std::ofstream(ledger_file(), std::ios::trunc) << R"([{"row_id":"r","project_id":"p1","org_id":null}])";
  // Only project_created_at is absent from that row; a null org_id is a valid value. The failure
  // surfaces as a plain error, not as a client refusal with a status.
  EXPECT_NE(answer_of([] { return list_for_org("o1"); }).find("error: "), std::string::npos);
  std::ofstream(ledger_file(), std::ios::trunc) << "[]";
  // Missing org_id, project_created_at and phase take defaults, which leaves the repeated row_id
  // as the one fault. A parser that keeps the last value would quietly read the row as s.
  std::ofstream(registry_file(), std::ios::trunc)
      << R"([{"row_id":"r","row_id":"s","project_id":"p1","action":"a","payload":1,"undone":"u","created_at":"t"}])";
  // Pruning to zero backups leaves the damaged text as the only copy to read.
  fsutil::prune_backups(registry_file(), 0);
  EXPECT_NE(answer_of([] { return list_for_org("o1"); }).find("error: "), std::string::npos);
}

// Treating a lost ledger as an empty one would let r1 be registered again after it was consumed.
// Reads are therefore refused as well as writes, and no operation recreates the file.
TEST_F(ChatUndoRegistryTest, AMissingLedgerWithBackupsStopsEveryOperation) {
  ASSERT_EQ(answer_of([] { return register_entry(row("r1")); }), R"({"kind":"registered","phase":"ready"})");
  ASSERT_EQ(consume_project_incarnation("p1", "o1", kCreated), 1u);
  fs::remove(ledger_file());
  const FileMark registry_before = mark(registry_file());
  // The braced list is evaluated before the first pass of the loop, so all five operations have
  // run by the time the marks are compared.
  for (const std::string& a :
       {answer_of([] { return register_entry(row("r1")); }), answer_of([] { return list_for_org("o1"); }),
        answer_of([] { return transition_for_org("r1", "p1", "o1", ChatUndoStep::BeginApply); }),
        answer_of([] { return consume_for_org("r1", "p1", "o1"); }),
        answer_of([] { return consume_project_incarnation("p1", "o1", kCreated); })}) {
    EXPECT_NE(a.find("is missing while older safety evidence exists"), std::string::npos) << a;
  }
  EXPECT_EQ(mark(registry_file()), registry_before);
  EXPECT_FALSE(fs::exists(ledger_file()));
}

// Adding a row to a full registry makes room by retiring the first ready row in file order,
// whoever owns it. Begun rows are passed over because their undo is still in progress or awaits
// its consume.
TEST_F(ChatUndoRegistryTest, TheFiftiethRowRetiresTheFirstReadyRowOfAnyOrganisation) {
  // 50 rows over every organisation, an unknown project and an earlier incarnation; the first
  // two are begun, so the third (an invisible one) is the first ready row.
  std::vector<ChatUndoEntry> rows;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "r" + std::to_string(i);
    ChatUndoEntry e = i % 4 == 0   ? row(id, "p2", "o2")
                      : i % 4 == 1 ? row(id, "p3", std::nullopt)
                      : i % 4 == 2 ? row(id, "gone", "o1")
                                   : row(id, "p1", "o1", "1999-01-01T00:00:00Z");
    // r0 is applying and r1 applied, so the search passes both and stops at r2, whose project does
    // not exist (2 % 4 == 2).
    if (i < 2) e.phase = i == 0 ? P::Applying : P::Applied;
    rows.push_back(std::move(e));
  }
  put_rows(rows);
  EXPECT_EQ(answer_of([] { return register_entry(row("new")); }), R"({"kind":"registered","phase":"ready"})");
  // Order matters too: r2 drops out of the third position, the others keep their places and the
  // new row goes to the end.
  std::vector<std::string> expected = ids(rows);
  expected.erase(expected.begin() + 2);
  expected.push_back("new");
  EXPECT_EQ(ids(stored_rows()), expected);
  EXPECT_EQ(ledger_rows(), (std::vector<ConsumedUndoRow>{{"r2", "gone", "o1", kCreated}}));
  // The retired row never comes back.
  EXPECT_EQ(answer_of([&] { return register_entry(rows[2]); }), R"({"kind":"alreadyConsumed"})");

  // Fifty rows that are all begun: full, and neither file changes.
  rows = stored_rows();
  ASSERT_EQ(rows.size(), kMaxRows);
  // With no ready row left there is nothing to retire, so registering must fail with 507 before
  // either file is touched.
  for (ChatUndoEntry& e : rows) e.phase = P::Applying;
  rows[7].phase = P::Applied;
  put_rows(rows);
  const FileMark registry_before = mark(registry_file());
  const FileMark ledger_before = mark(ledger_file());
  EXPECT_EQ(answer_of([] { return register_entry(row("newer")); }),
            "507: Undo recovery is full; finish or retry an existing undo first.");
  EXPECT_EQ(mark(registry_file()), registry_before);
  EXPECT_EQ(mark(ledger_file()), ledger_before);
}

// A row is visible when its project exists in the project registry and both the organisation and
// the creation time match. Most rows here break one of those conditions; "moved", for instance,
// names o1 while p2 belongs to o2.
TEST_F(ChatUndoRegistryTest, RowsAreVisibleOnlyToTheLiveIncarnationOfTheirOrganisation) {
  put_rows({row("a"), row("other-org", "p2", "o2"), row("no-org", "p3", std::nullopt),
            row("empty-incarnation", "p1", "o1", ""), row("gone", "gone", "o1"),
            row("earlier", "p1", "o1", "1999-01-01T00:00:00Z"), row("moved", "p2", "o1"),
            row("bad-id", "../p1", "o1"), row("b", "p1", "o1")});
  EXPECT_EQ(ids(list_for_org("o1")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(list_for_org("o2")), std::vector<std::string>{"other-org"});
  // No organisation is a workspace of its own: it sees p3's row and nothing from o1 or o2.
  EXPECT_EQ(ids(list_for_org(std::nullopt)), std::vector<std::string>{"no-org"});
  EXPECT_TRUE(list_for_org("o3").empty());

  // The same row id in another incarnation is another row, registered beside the old one.
  EXPECT_EQ(answer_of([] { return register_entry(row("a", "p1", "o1", "1999-01-01T00:00:00Z")); }),
            R"({"kind":"registered","phase":"ready"})");
  // The creation time is part of a row's identity, so both rows named a are kept.
  const std::vector<std::string> stored = ids(stored_rows());
  EXPECT_EQ(std::count(stored.begin(), stored.end(), "a"), 2);

  // Rows the organisation does not see answer 403 to every step; unknown rows answer null.
  const std::string k403 = "403: That undo does not belong to the active workspace.";
  const FileMark before = mark(registry_file());
  // These rows are ready, for which a mark or consume would normally answer 409. Getting 403 shows
  // that ownership is checked before the phase.
  for (const auto& [row_id, project] : {std::pair{"earlier", "p1"}, std::pair{"moved", "p2"},
                                        std::pair{"other-org", "p2"}}) {
    EXPECT_EQ(answer_of([&] { return transition_for_org(row_id, project, "o1", ChatUndoStep::BeginApply); }), k403);
    EXPECT_EQ(answer_of([&] { return transition_for_org(row_id, project, "o1", ChatUndoStep::MarkApplied); }), k403);
    EXPECT_EQ(answer_of([&] { return consume_for_org(row_id, project, "o1"); }), k403);
  }
  EXPECT_EQ(answer_of([] { return consume_for_org("nobody", "p1", "o1"); }), "null");
  // Row a exists under p1 only. The project id takes part in the lookup, so this is an unknown row
  // and not a forbidden one.
  EXPECT_EQ(answer_of([] { return consume_for_org("a", "p2", "o1"); }), "null") << "another project";
  EXPECT_EQ(mark(registry_file()), before);

  // A registry that cannot be read hides every row.
  std::ofstream(registry::registry_path(), std::ios::trunc) << "{not json";
  fsutil::prune_backups(registry::registry_path(), 0);
  EXPECT_TRUE(list_for_org("o1").empty());
}

// A purge matches project, organisation and creation time together. That picks a, c and the
// applying d, and leaves b, the 1999 row and the row without an organisation.
TEST_F(ChatUndoRegistryTest, APurgeConsumesItsIncarnationOnly) {
  put_rows({row("a"), row("b", "p2", "o2"), row("c"), row("old", "p1", "o1", "1999-01-01T00:00:00Z"),
            in_phase(row("d"), P::Applying), row("no-org", "p1", std::nullopt)});
  const FileMark registry_before = mark(registry_file());
  // No row carries this creation time, so the call writes nothing and does not even create the
  // ledger.
  EXPECT_EQ(consume_project_incarnation("p1", "o1", "2030-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(mark(registry_file()), registry_before);
  EXPECT_FALSE(fs::exists(ledger_file()));

  // A ledger already there (a new one is first written as "[]").
  ASSERT_TRUE(fsutil::save_current_with_backup(ledger_file(), "[]"));
  failpoint::start_trace();
  EXPECT_EQ(consume_project_incarnation("p1", "o1", kCreated), 3u);
  std::vector<std::string> replaced;  // the documents replaced, in order
  for (const failpoint::StepRecord& r : failpoint::stop_trace()) {
    // A replacement shows up as a rename, and the name checks below keep just those of the two
    // documents, in the order they happened.
    if (r.step != failpoint::Step::Rename) continue;
    const std::string name = fs::path(r.path).filename().string();
    if (name == "chat-undo-consumed.json") replaced.push_back("ledger");
    if (name == "chat-undo.json") replaced.push_back("registry");
  }
  // Each of the three rows gets its own ledger write before the single registry write removes them
  // all. The other order could lose a row from both files if it stopped halfway.
  EXPECT_EQ(replaced, (std::vector<std::string>{"ledger", "ledger", "ledger", "registry"}));
  EXPECT_EQ(ids(ledger_rows()), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(ids(stored_rows()), (std::vector<std::string>{"b", "old", "no-org"}));
  EXPECT_EQ(consume_project_incarnation("p1", "o1", kCreated), 0u) << "repeating is harmless";
}

// Fails the consume of r1 at different steps and checks that r1 is either still stored or recorded
// in the ledger. Once it is in the ledger it must stay hidden, even if the registry file still
// holds it.
TEST_F(ChatUndoRegistryTest, ARowConsumedBeforeTheRegistryWriteFailedIsGoneForGood) {
  const ChatUndoEntry applied = in_phase(row("r1"), P::Applied);
  bool seen_between = false;
  zorv::test::FaultSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root());
    fs::create_directories(root());
    SetUp();
    put_rows({applied, row("r2")});
  };
  sweep.operation = [] { (void)consume_for_org("r1", "p1", "o1"); };
  sweep.check = [&](const zorv::test::FaultPoint& at, const std::optional<AppError>& failure) {
    const std::string label = "step " + std::to_string(at.step);
    const bool in_ledger = !ledger_rows().empty();
    const std::vector<std::string> stored = ids(stored_rows());
    const bool in_registry = std::count(stored.begin(), stored.end(), "r1") == 1;
    EXPECT_TRUE(in_ledger || in_registry) << label << ": a row that was not consumed is never lost";
    // Without a ledger entry the consume did not take effect, so the caller must have been given
    // an error.
    if (!in_ledger) {
      EXPECT_TRUE(failure) << label;
      return;
    }
    EXPECT_EQ(ids(list_for_org("o1")), std::vector<std::string>{"r2"}) << label;
    EXPECT_EQ(answer_of([] { return register_entry(in_phase(row("r1"), P::Applied)); }),
              R"({"kind":"alreadyConsumed"})") << label;
    // The fault hit after the ledger write and before the registry write. Saving r2's transition
    // then cleans up the leftover r1.
    if (in_registry) {
      seen_between = true;
      // The next save leaves it out.
      ASSERT_TRUE(transition_for_org("r2", "p1", "o1", ChatUndoStep::BeginApply)) << label;
      EXPECT_EQ(ids(stored_rows()), std::vector<std::string>{"r2"}) << label;
    }
  };
  zorv::test::run_fault_sweep(sweep);
  // Guards against an empty pass: if no fault landed in that gap, the branch above would never
  // have been tested.
  EXPECT_TRUE(seen_between) << "some fault fell between the ledger write and the registry write";
}

// Checks the three ways a row gets consumed against crashes. At any crash point each starting row
// must be either listed or in the ledger, but not both and not neither.
TEST_F(ChatUndoRegistryTest, ACrashAnywhereLosesNoLiveRowAndShowsNoConsumedOne) {
  std::vector<ChatUndoEntry> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back(row("f" + std::to_string(i)));
  // The first row is begun, so retirement has to skip f0 and take f1.
  fifty[0].phase = P::Applying;
  const struct {
    const char* name;
    std::vector<ChatUndoEntry> rows;
    std::function<void()> operation;
    std::vector<std::string> consumed;  // what the operation consumes when it completes
    std::vector<std::string> added;     // rows it may add
  } cases[] = {
      {"consume", {in_phase(row("r1"), P::Applied), row("r2"), row("r3")},
       [] { (void)consume_for_org("r1", "p1", "o1"); }, {"r1"}, {}},
      {"retirement", fifty, [] { (void)register_entry(row("new")); }, {"f1"}, {"new"}},
      {"purge", {in_phase(row("r1"), P::Applied), row("r2"), in_phase(row("r3"), P::Applying),
                 row("other", "p2", "o2")},
       [] { (void)consume_project_incarnation("p1", "o1", kCreated); }, {"r1", "r2", "r3"}, {}},
  };
  for (const auto& c : cases) {
    zorv::test::CrashSweep sweep;
    sweep.setup = [&] {
      fs::remove_all(root());
      fs::create_directories(root());
      SetUp();
      put_rows(c.rows);
    };
    sweep.operation = c.operation;
    sweep.check = [&](const zorv::test::CrashPoint& at) {
      const std::string label = std::string(c.name) + " step " + std::to_string(at.step);
      std::vector<std::string> live;
      // Both organisations are read because the purge case includes a row of o2 that must survive.
      // Listing must also work straight after a crash, without a repair step.
      ASSERT_NO_THROW({
        for (const char* org : {"o1", "o2"})
          for (const ChatUndoEntry& e : list_for_org(org)) live.push_back(e.row_id);
      }) << label;
      const std::vector<std::string> ledger = ids(ledger_rows());
      for (const std::string& id : ledger) {
        // A partial run may hold fewer entries than expected, but not one for a row outside the
        // operation.
        EXPECT_NE(std::find(c.consumed.begin(), c.consumed.end(), id), c.consumed.end()) << label << " " << id;
        EXPECT_EQ(std::count(live.begin(), live.end(), id), 0) << label << ": " << id << " is consumed";
        EXPECT_EQ(std::count(ledger.begin(), ledger.end(), id), 1) << label << " " << id;
      }
      for (const ChatUndoEntry& e : c.rows) {
        // A purge cut off after its first ledger write, for example, leaves r1 consumed while r2
        // and r3 are still live.
        const bool is_live = std::count(live.begin(), live.end(), e.row_id) == 1;
        const bool is_consumed = std::count(ledger.begin(), ledger.end(), e.row_id) == 1;
        EXPECT_TRUE(is_live != is_consumed) << label << ": " << e.row_id << " is live or consumed";
      }
      // Only a completed run must have the full ledger, in order, and the added row. After a crash
      // between the two writes of a retirement, f1 is consumed and the new row is absent.
      if (at.completed) {
        EXPECT_EQ(ledger, c.consumed) << label;
        for (const std::string& id : c.added)
          EXPECT_EQ(std::count(live.begin(), live.end(), id), 1) << label << " " << id;
      }
    };
    zorv::test::run_crash_sweep(sweep);
  }
}

}  // namespace
}  // namespace zorv::undo::chat_undo::test
