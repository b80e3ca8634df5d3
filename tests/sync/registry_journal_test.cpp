// The registry mutation journal: its records and file layout, the journal write, the lookups,
// publication to the outbox and the recovery pass.
#include "sync/registry_journal.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_journal_fixture.hpp"
#include "platform/process.hpp"
#include "core/text.hpp"
#include "store/account_boundary.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_peer.hpp"
#include "support/python_oracle.hpp"

namespace zorv::sync {
namespace {

using journal_test::entity_row;
using journal_test::JournalTest;
using journal_test::project_row;
namespace fs = std::filesystem;

// Turns a read into one comparable string, so text that is accepted by mistake shows up as
// "(read)" in the failure. It takes the error's bare text, not message(), because message() adds
// the line and column.
std::string read_error(std::string_view text) {
  auto j = read_registry_delete_journal(text);
  return j ? std::string("(read)") : j.error().text;
}

TEST(RegistryJournalRecord, ReadingTakesTheDefaultsAndRefusesWhatIsNotAJournal) {
  // The fields of an object without its braces and without summary, so each case can add its own
  // tail. Closed as it stands, it fails for the missing summary alone.
  const std::string head =
      R"("org_id":"w1","entity_type":"client","entity_id":"c1","entity_created_at":"t0")";
  // Defaults, a null org_id and keys no reader knows.
  auto j = read_registry_delete_journal(
      "{" + head + R"(,"summary":"s","extra":{"deep":[1,{"x":null}]}} )" + "\r\n");
  // The space and the line end after the closing brace are accepted, while a second value there is
  // refused further down as trailing characters.
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->entity_op, "delete");
  EXPECT_TRUE(j->graph_upserts.empty());
  j = read_registry_delete_journal(
      "{" + head +
      R"(,"summary":"s","graph_upserts":[{"entity_type":"project","entity_id":"p1",
           "entity_created_at":"t1","org_id":null,"note":7},
          {"entity_type":"project","entity_id":"p2","entity_created_at":"t2"},
          ["talent","t1","t3"]]})");
  ASSERT_TRUE(j) << j.error().message();
  // An explicit null, an absent key and a three-element array that stops before the workspace must
  // all read as no workspace.
  ASSERT_EQ(j->graph_upserts.size(), 3u);
  EXPECT_EQ(j->graph_upserts[0], (RegistryGraphUpsert{"project", "p1", "t1", std::nullopt}));
  EXPECT_EQ(j->graph_upserts[1].org_id, std::nullopt);
  EXPECT_EQ(j->graph_upserts[2], (RegistryGraphUpsert{"talent", "t1", "t3", std::nullopt}));
  // A row without a workspace is written with an explicit null; the key is not dropped, so the
  // layout has the same keys for every row.
  EXPECT_NE(registry_delete_journal_text(*j).find("\"org_id\": null"), std::string::npos);
  // The array form with its tail defaulted; a workspace type still reads (validation refuses).
  j = read_registry_delete_journal(R"(["w1","workspace","w1","t0","upsert","s"])");
  // Six elements are enough because only the seventh, graph_upserts, is missing and it has a
  // default.
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ(j->entity_op, "upsert");
  EXPECT_EQ(j->entity_type, "workspace");

  struct Case {
    std::string text, error;
  };
  // A default stands in only for an absent field: entity_op and graph_upserts are refused when
  // they are null. In the array form the reported length is the position of the first missing
  // element without a default, not the array's size: four elements give 5, since entity_op at
  // position 4 is defaulted and summary at position 5 is not. A row of two elements gives 2,
  // because entity_created_at has no default.
  const std::vector<Case> refused = {
      {"{" + head + "}", "missing field `summary`"},
      {"{" + head + R"(,"summary":null})", "invalid type: null, expected a string"},
      {"{" + head + R"(,"summary":"s","entity_op":null})",
       "invalid type: null, expected a string"},
      {"{" + head + R"(,"summary":"s","graph_upserts":null})",
       "invalid type: null, expected a sequence"},
      {"{" + head + R"(,"summary":"s","summary":"t"})",
       "duplicate field `summary`"},
      {"{" + head + R"(,"summary":"s","graph_upserts":[{"entity_type":"client","entity_id":"c"}]})",
       "missing field `entity_created_at`"},
      {"{" + head + R"(,"summary":"s","graph_upserts":[["client","c"]]})",
       "invalid length 2, expected struct RegistryGraphUpsert with 4 elements"},
      {"{" + head + R"(,"summary":"s","graph_upserts":[7]})",
       "invalid type: integer `7`, expected struct RegistryGraphUpsert"},
      {R"(["w1","client","c1","t0"])",
       "invalid length 5, expected struct RegistryDeleteJournal with 7 elements"},
      {R"(["w1","client","c1","t0","delete","s",[],1])",
       "trailing characters"},
      {"\"journal\"",
       "invalid type: string \"journal\", expected struct RegistryDeleteJournal"},
      {"{" + head + R"(,"summary":"s"} {})", "trailing characters"},
  };
  for (const Case& c : refused) EXPECT_EQ(read_error(c.text), c.error) << c.text;
  const std::string positioned = read_registry_delete_journal("{\n" + head + "}").error().message();
  EXPECT_TRUE(positioned.starts_with("missing field `summary` at line 2 column ")) << positioned;
}

TEST(RegistryJournalRecord, TheLayoutIsPythonsIndentedDumpByteForByte) {
  RegistryDeleteJournal j;
  j.org_id = "w1";
  j.entity_type = "project";
  j.entity_id = "p1";
  j.entity_created_at = "2026-01-03T00:00:00.123+00:00";
  // One string with the characters an encoder may treat differently: letters and a sign beyond
  // ASCII, a quote, a backslash, a tab, a line feed, a control character and DEL. With
  // ensure_ascii off, Python leaves the non-ASCII ones as they are.
  j.summary = "Deleted project Ünïcode \"quoted\" \\ tab\t nl\n \x01 \x7f €";
  // The oracle parses the writer's own text and dumps it again, so equality proves the format but
  // not the content: a field with a wrong value would come back just as wrong. Reading the text
  // back and comparing it with j covers that half.
  const std::string script =
      "import json,sys\n"
      "sys.stdout.write(json.dumps(json.loads(sys.stdin.read()), indent=2, ensure_ascii=False))";
  // The first round has no rows, since an empty list is laid out on one line; the second has a row
  // with a workspace and one without.
  for (bool rows : {false, true}) {
    if (rows) {
      j.graph_upserts = {{"client", "c1", "t", "w1"}, {"talent", "t1", "t", std::nullopt}};
    }
    const std::string text = registry_delete_journal_text(j);
    EXPECT_EQ(text, test::python_oracle(script, text));
    // The file ends at the brace, with no line break after it, as json.dumps leaves it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(read_registry_delete_journal(text).value(), j);
  }
  // The same layout spelled out in full, so the key order can be read here and is checked without
  // Python.
  EXPECT_EQ(registry_delete_journal_text(RegistryDeleteJournal{"w", "client", "c", "t", "delete",
                                                               "s", {}}),
            "{\n  \"org_id\": \"w\",\n  \"entity_type\": \"client\",\n  \"entity_id\": \"c\",\n"
            "  \"entity_created_at\": \"t\",\n  \"entity_op\": \"delete\",\n  \"summary\": \"s\",\n"
            "  \"graph_upserts\": []\n}");
}

TEST(RegistryJournalValidation, EachCheckRefusesInItsOrder) {
  // A new valid journal for each case, so that one case's change cannot reach the next.
  auto base = [] {
    RegistryDeleteJournal j{"w1", "project", "p1", "t", "delete", "s", {}};
    j.graph_upserts = {{"client", "c1", "t", "w1"}};
    return j;
  };
  struct Case {
    std::string what;
    std::function<void(RegistryDeleteJournal&)> change;
    std::string error;  // empty: valid
  };
  // Several cases plant a second fault that belongs to a later check, and the expected error shows
  // which check comes first. The workspace id case also breaks the entity id, the entity id case
  // the operation, the operation case the type, and the type case the row's workspace. The row of
  // another workspace has an unsupported type too, yet the workspace is what gets named. Moving a
  // check changes the message and fails here.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"upsert, no rows", [](auto& j) { j.entity_op = "upsert"; j.graph_upserts.clear(); }, ""},
      {"workspace id", [](auto& j) { j.org_id = "../w"; j.entity_id = "/"; },
       "io: Invalid name: \"../w\""},
      {"entity id", [](auto& j) { j.entity_id = ""; j.entity_op = "x"; }, "io: Invalid name: \"\""},
      {"operation", [](auto& j) { j.entity_op = "remove"; j.entity_type = "workspace"; },
       "unsupported pending registry operation remove"},
      {"type", [](auto& j) { j.entity_type = "workspace"; j.graph_upserts[0].org_id.reset(); },
       "unsupported pending registry delete type workspace"},
      {"row id", [](auto& j) { j.graph_upserts[0].entity_id = "a/b"; },
       "io: Invalid name: \"a/b\""},
      {"row without workspace",
       [](auto& j) { j.graph_upserts = {{"project", "p1", "t", std::nullopt}}; },
       "pending registry graph upsert project p1 has no workspace"},
      {"row workspace unsafe", [](auto& j) { j.graph_upserts[0].org_id = ".."; },
       "io: Invalid name: \"..\""},
      {"row of another workspace",
       [](auto& j) { j.graph_upserts[0].org_id = "w2"; j.graph_upserts[0].entity_type = "x"; },
       "pending registry graph upsert x c1 belongs to workspace w2, not w1"},
      {"row type", [](auto& j) { j.graph_upserts[0].entity_type = "workspace"; },
       "unsupported pending registry graph upsert type workspace"},
      {"second row checked too",
       [](auto& j) { j.graph_upserts.push_back({"talent", "t1", "t", "w3"}); },
       "pending registry graph upsert talent t1 belongs to workspace w3, not w1"},
  };
  for (const Case& c : cases) {
    RegistryDeleteJournal j = base();
    c.change(j);
    // Validation hands its error back as a value; an empty string stands for a valid journal, so
    // one comparison serves both outcomes.
    auto valid = validate_registry_delete_journal(j);
    EXPECT_EQ(valid ? std::string() : valid.error().message(), c.error) << c.what;
  }
}

TEST(RegistryJournalLookups, RowsAreFoundByTypeIdIncarnationAndOwner) {
  types::Registry reg = journal_test::sample_registry();
  // A second p1 in the same workspace, created a year later. The id alone no longer picks a row,
  // so the lookup has to compare created_at as well.
  reg.projects.push_back(project_row("p1", "w1", "2027-01-01T00:00:00+00:00"));
  auto found = [&](RegistryGraphUpsert g) -> std::string {
    // The result holds a pointer to a row of one of several types, hence the visit. Printing id
    // and created_at together shows which of the two p1 rows was found.
    auto row = current_registry_graph_row(reg, g);
    if (!row) return "none";
    return std::visit([](const auto* r) { return r->id + " " + r->created_at; }, *row);
  };
  const std::string t0 = "2026-01-03T00:00:00+00:00";
  EXPECT_EQ(found({"project", "p1", t0, "w1"}), "p1 " + t0);
  EXPECT_EQ(found({"project", "p1", "2027-01-01T00:00:00+00:00", "w1"}),
            "p1 2027-01-01T00:00:00+00:00");
  // A missing workspace is a value to match, not a wildcard: p1 of w1 is not found without one,
  // while p0, which has none, is found only that way.
  EXPECT_EQ(found({"project", "p1", t0, std::nullopt}), "none");
  EXPECT_EQ(found({"project", "p1", t0, "w2"}), "none");
  EXPECT_EQ(found({"project", "p0", t0, std::nullopt}), "p0 " + t0);
  EXPECT_EQ(found({"project", "p0", t0, "w1"}), "none");
  EXPECT_EQ(found({"client", "c1", "2026-01-02T00:00:00+00:00", "w1"}),
            "c1 2026-01-02T00:00:00+00:00");
  // The type picks the list that is searched: c1 exists with this very creation time, but as a
  // client.
  EXPECT_EQ(found({"talent", "c1", "2026-01-02T00:00:00+00:00", "w1"}), "none");
  EXPECT_EQ(found({"workspace", "w1", "2026-01-01T00:00:00+00:00", "w1"}), "none");

  EXPECT_EQ(local_registry_owner(reg, "project", "p1"), "w1");
  // No workspace has more than one meaning here: p0 exists without one, zz does not exist, and a
  // workspace is not a type that is looked up. A caller cannot tell these apart from the result.
  EXPECT_EQ(local_registry_owner(reg, "project", "p0"), std::nullopt);
  EXPECT_EQ(local_registry_owner(reg, "client", "c9"), "w2");
  EXPECT_EQ(local_registry_owner(reg, "talent", "t1"), "w1");
  EXPECT_EQ(local_registry_owner(reg, "talent", "zz"), std::nullopt);
  EXPECT_EQ(local_registry_owner(reg, "workspace", "w1"), std::nullopt);
  EXPECT_EQ(registry_graph_upsert("client", "c1", "t", std::nullopt),
            (RegistryGraphUpsert{"client", "c1", "t", std::nullopt}));
}

class RegistryJournalWrite : public JournalTest {};

TEST_F(RegistryJournalWrite, NoWorkspaceWritesNothing) {
  // Absent, empty and blank all count as no workspace. The last value holds a space, a tab and a
  // no-break space, so trimming must know more than ASCII blanks.
  for (const std::optional<std::string>& org :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t\u00a0")}) {
    EXPECT_EQ(journal_registry_delete(org, "client", "c1", "t", {}, {}, {}, "s"), std::nullopt);
    EXPECT_EQ(journal_registry_upsert(org, "project", "p1", "t", {}, {}, {}, "s"), std::nullopt);
  }
  // Not even the journal folder is created when there is nothing to write.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(RegistryJournalWrite, RowsAreSortedDeduplicatedAndThoseWithoutWorkspaceLeftOut) {
  const auto c1 = reg.clients[0];
  auto c1_later = c1;
  c1_later.created_at = "2027-01-01T00:00:00+00:00";
  const auto t1 = reg.talents[0];
  const std::vector<types::Project> projects = {project_row("p2", "w1"), project_row("p1", "w1"),
                                                project_row("p0", std::nullopt)};
  // Eight rows go in and five come out: p0 and t0 have no workspace, and the second c1 is an exact
  // repeat. The padded workspace id is trimmed before it is stored and compared with the rows.
  const std::optional<PendingRegistryDelete> pending = journal_registry_delete(
      std::string(" w1 "), "talent", "t9", "2026-01-05T00:00:00+00:00", projects,
      {c1_later, c1, c1}, {t1, entity_row<types::Talent>("t0", std::nullopt)}, "Deleted talent X");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->org_id, "w1");
  EXPECT_EQ(pending->entity_type, "talent");
  EXPECT_EQ(pending->entity_id, "t9");
  EXPECT_EQ(pending->journal_path.parent_path(), dir());
  EXPECT_EQ(journals(), std::vector<fs::path>{pending->journal_path});
  const RegistryDeleteJournal written =
      read_registry_delete_journal(test::slurp(pending->journal_path)).value();
  const std::string t2 = "2026-01-02T00:00:00+00:00", t3 = "2026-01-03T00:00:00+00:00";
  // Rows are ordered by type, then id, then creation time, whatever the order of the arguments.
  // The two c1 rows stay apart because their creation times differ: 2026 comes before 2027.
  EXPECT_EQ(written, (RegistryDeleteJournal{
                         "w1", "talent", "t9", "2026-01-05T00:00:00+00:00", "delete",
                         "Deleted talent X",
                         {{"client", "c1", t2, "w1"},
                          {"client", "c1", "2027-01-01T00:00:00+00:00", "w1"},
                          {"project", "p1", t3, "w1"},
                          {"project", "p2", t3, "w1"},
                          {"talent", "t1", t2, "w1"}}}));

  const auto restore = journal_registry_upsert(std::string("w1"), "project", "p1", t3, {}, {c1},
                                               {}, "Restored project Film p1");
  ASSERT_TRUE(restore);
  EXPECT_EQ(read_registry_delete_journal(test::slurp(restore->journal_path)).value().entity_op,
            "upsert");
  // The restore gets a file of its own beside the delete's; a new journal does not replace an
  // earlier one.
  EXPECT_EQ(journals().size(), 2u);
}

TEST_F(RegistryJournalWrite, FileNamesAreLowerCaseVersionFourUuidsAsTheUuidPackageJudges) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("uuid_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/uuid14/package.json").empty())
      << "the npm peers are not installed (tests/peers: npm ci)";
  // All names are collected first and judged by a single node process, which is to answer with one
  // line per name: the name, whether it is valid, and its version.
  std::string names, expected;
  for (int i = 0; i < 16; ++i) {
    const auto pending =
        journal_registry_delete(std::string("w1"), "client", "c1", "t", {}, {}, {}, "s");
    const std::string name = pending.value().journal_path.filename().string();
    ASSERT_TRUE(name.ends_with(".json")) << name;
    // The five characters cut off are ".json", which the assertion above has made sure of.
    const std::string stem = name.substr(0, name.size() - 5);
    EXPECT_EQ(stem, text::to_ascii_lowercase(stem));
    names += stem + "\n";
    expected += stem + " true 4\n";
  }
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = names});
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  EXPECT_EQ(run->out, expected);
  // Sixteen calls with identical arguments leave sixteen files, so the name does not depend on the
  // content.
  EXPECT_EQ(journals().size(), 16u);
}

TEST_F(RegistryJournalWrite, ARowOfAnotherWorkspaceRefusesTheJournal) {
  // Here the refusal is thrown, unlike the returned error of the validation itself. The first
  // client row is valid and the second is not, and still nothing is written.
  EXPECT_EQ(test::message_of([&] {
              (void)journal_registry_delete(std::string("w1"), "project", "p1", "t", {},
                                            {reg.clients[0], reg.clients[2]}, {}, "s");
            }),
            "pending registry graph upsert client c9 belongs to workspace w2, not w1");
  EXPECT_EQ(test::message_of([&] {
              (void)journal_registry_delete(std::string("w1"), "workspace", "w1", "t", {}, {},
                                            {}, "s");
            }),
            "unsupported pending registry delete type workspace");
  // Both journals were refused before the folder was made, so a refusal leaves nothing for a
  // recovery pass to find.
  EXPECT_FALSE(fs::exists(dir()));
}

class RegistryJournalPublish : public JournalTest {
 protected:
  // The registry after p1's delete: its links cut, then saved.
  types::Registry after_p1_delete() {
    // Works on a copy: reg keeps the state before the delete, from which journal_p1 takes p1's
    // creation time and its link rows.
    types::Registry next = reg;
    std::erase_if(next.projects, [](const types::Project& p) { return p.id == "p1"; });
    next.clients[0].project_ids.clear();
    next.talents[0].project_ids.clear();
    // The save matters as much as the returned value: publishing is given a registry in memory,
    // but the outbox also checks a row against the one on disk.
    registry::save_registry_unchecked(next);
    return next;
  }
  PendingRegistryDelete journal_p1() {
    return journal_registry_delete(reg.projects[0].org_id, "project", "p1",
                                   reg.projects[0].created_at, {}, {reg.clients[0]}, reg.talents,
                                   "Deleted project Film p1")
        .value();
  }
};

TEST_F(RegistryJournalPublish, LinkRowsGoBeforeTheDeleteAndTheFileGoesAfter) {
  const PendingRegistryDelete pending = journal_p1();
  const types::Registry next = after_p1_delete();
  EXPECT_TRUE(publish_registry_delete(pending, next));
  EXPECT_EQ(queued(), (std::vector<std::string>{"client c1 upsert", "talent t1 upsert",
                                                "project p1 delete"}));
  EXPECT_TRUE(journals().empty());
  // Already gone (a recovery pass published it): nothing more is queued.
  EXPECT_TRUE(publish_registry_delete(pending, next));
  EXPECT_EQ(queued().size(), 3u);
  // Both calls, the one that published and the one that found no file, must have ended the account
  // write they began.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(RegistryJournalPublish, AGoneLinkIsSkippedAndARefusedOneStopsEverythingAfterIt) {
  // The journal names c1, c2 and t1; c1 has since been deleted.
  RegistryDeleteJournal j = delete_of("project", "p1", reg.projects[0].created_at);
  j.graph_upserts = {registry_graph_upsert("client", "c1", reg.clients[0].created_at, "w1"),
                     registry_graph_upsert("client", "c2", reg.clients[1].created_at, "w1"),
                     registry_graph_upsert("talent", "t1", reg.talents[0].created_at, "w1")};
  types::Registry next = after_p1_delete();
  types::Registry without_c1 = next;
  without_c1.clients.erase(without_c1.clients.begin());
  // The disk still has c1, so it is the registry passed in that decides whether a link is skipped
  // as gone. A skipped link does not hold up the rows after it or the delete.
  EXPECT_TRUE(publish_registry_journal(j, without_c1));
  EXPECT_EQ(queued(), (std::vector<std::string>{"client c2 upsert", "talent t1 upsert",
                                                "project p1 delete"}));

  // The outbox declines c2 (the row on disk is another incarnation): t1 and the delete wait.
  fs::remove(root() / "activity" / "w1.outbox.jsonl");
  // The opposite case: the registry passed in has the c2 the journal names, and only the disk
  // differs. That is a refusal, not a gone row, so publishing stops.
  types::Registry disk = next;
  disk.clients[1].created_at = "2027-01-01T00:00:00+00:00";
  registry::save_registry_unchecked(disk);
  const fs::path file = put_journal(j, "a.json");
  EXPECT_FALSE(publish_registry_delete(PendingRegistryDelete{"w1", "project", "p1", file}, next));
  // The c1 line queued before the refusal is not taken back.
  EXPECT_EQ(queued(), std::vector<std::string>{"client c1 upsert"});
  EXPECT_TRUE(fs::exists(file));
  // The next pass starts from the first row again and finishes.
  registry::save_registry_unchecked(next);
  EXPECT_EQ(reconcile_pending_registry_deletes_at(account_boundary::generation()).value(), 1u);
  // The first c1 line is left from the stopped attempt and the other four come from the full pass.
  // A link may thus be queued more than once, but the delete is still queued once and last.
  EXPECT_EQ(queued(), (std::vector<std::string>{"client c1 upsert", "client c1 upsert",
                                                "client c2 upsert", "talent t1 upsert",
                                                "project p1 delete"}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RegistryJournalPublish, ARestoreQueuesItsOwnRowFirstAndNothingWhenItIsGone) {
  RegistryDeleteJournal j = delete_of("project", "p1", reg.projects[0].created_at);
  j.entity_op = "upsert";
  j.graph_upserts = {registry_graph_upsert("client", "c1", reg.clients[0].created_at, "w1")};
  EXPECT_TRUE(publish_registry_journal(j, reg));
  EXPECT_EQ(queued(), (std::vector<std::string>{"project p1 upsert", "client c1 upsert"}));
  // No p1 has this creation time. Unlike a gone link, a gone row of its own ends the restore at
  // once: c1 is still there but is not queued, so the count stays at two.
  j.entity_created_at = "2027-01-01T00:00:00+00:00";
  EXPECT_FALSE(publish_registry_journal(j, reg));
  EXPECT_EQ(queued().size(), 2u);
}

TEST_F(RegistryJournalPublish, SignedOutNothingIsQueuedAndTheJournalStays) {
  const PendingRegistryDelete pending = journal_p1();
  test::sign_out_of_sync();
  // Being signed out is reported as false and not thrown, and the file is kept for a later pass.
  EXPECT_FALSE(publish_registry_delete(pending, after_p1_delete()));
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(fs::exists(pending.journal_path));
}

TEST_F(RegistryJournalPublish, CancellingOrRemovingAGoneJournalSucceeds) {
  const PendingRegistryDelete pending = journal_p1();
  cancel_registry_delete(pending);
  EXPECT_FALSE(fs::exists(pending.journal_path));
  // A second cancel, a removal of the same path and a path whose folder does not exist all pass
  // without an error. Callers need no check beforehand, even if a recovery pass has already taken
  // the file.
  cancel_registry_delete(pending);
  remove_pending_registry_delete(pending.journal_path);
  remove_pending_registry_delete(root() / "no-such-folder" / "x.json");
  EXPECT_TRUE(queued().empty());
}

class RegistryJournalRecovery : public JournalTest {
 protected:
  // Reads the generation at the moment of the call, so a pass made after signing in again uses the
  // current one.
  std::expected<std::uint64_t, AppError> pass() {
    return reconcile_pending_registry_deletes_at(account_boundary::generation());
  }
};

TEST_F(RegistryJournalRecovery, NoFolderIsNothingToDoAndForeignNamesAreIgnored) {
  EXPECT_EQ(pass().value(), 0u);
  // The extension must be exactly .json in lower case, and a file named just "json" has none. The
  // content would fail to read as a journal, so a result of 0 also shows that none of the three
  // was read.
  test::spit(dir() / "notes.txt", "{}");
  test::spit(dir() / "a.JSON", "{}");
  test::spit(dir() / "json", "{}");
  EXPECT_EQ(pass().value(), 0u);
  EXPECT_EQ(journals().size(), 3u);
}

TEST_F(RegistryJournalRecovery, EachJournalIsCancelledDroppedOrPublished) {
  types::Registry next = reg;
  // p1 is still here (other incarnation): its delete never happened. c2 is gone: publish it.
  // c9 is held by w2 only: a w1 journal for it is published. p1's restore of another
  // incarnation is obsolete.
  next.projects[0].created_at = "2027-01-01T00:00:00+00:00";
  next.clients.erase(next.clients.begin() + 1);
  registry::save_registry_unchecked(next);
  RegistryDeleteJournal restore = delete_of("project", "p1", "2026-01-03T00:00:00+00:00");
  restore.entity_op = "upsert";
  // No p1 was ever created at this time, yet the journal is cancelled: for a delete, a row with
  // the same id in the same workspace is enough. A restore does compare the creation time, which
  // is why the fourth journal is dropped.
  const fs::path cancelled = put_journal(delete_of("project", "p1", "t-old"), "1.json");
  const fs::path published = put_journal(delete_of("client", "c2"), "2.json");
  const fs::path foreign = put_journal(delete_of("client", "c9"), "3.json");
  const fs::path obsolete = put_journal(restore, "4.json");
  // The count is of journals settled, not of those published: four are settled and only two queue
  // a line.
  EXPECT_EQ(pass().value(), 4u);
  // The lines are expected in the order of the file names, an order that listing a directory does
  // not promise by itself.
  EXPECT_EQ(queued(), (std::vector<std::string>{"client c2 delete", "client c9 delete"}));
  EXPECT_TRUE(journals().empty());
}

TEST_F(RegistryJournalRecovery, AFailingJournalIsReportedAfterTheOthersWereTried) {
  // c2 is gone, but a backup holds a newer c2: the scrub refuses, so its journal stays.
  types::Registry next = reg;
  next.clients.erase(next.clients.begin() + 1);
  types::Registry newer = reg;
  newer.clients[1].created_at = "2027-01-01T00:00:00+00:00";
  // A registry backup that still holds c2 with a later creation time than the journal's.
  test::spit(root() / "registry.json.bak.20260101T000000000", json::to_pretty(newer));
  registry::save_registry_unchecked(next);
  RegistryDeleteJournal invalid = delete_of("project", "p7");
  invalid.graph_upserts = {registry_graph_upsert("project", "p1", "t", std::nullopt)};
  const fs::path bad = put_journal(invalid, "1.json");
  const fs::path scrub = put_journal(delete_of("client", "c2"), "2.json");
  // A link without a target is listed in the folder but cannot be opened, which stands in for a
  // file removed between the listing and the read.
  fs::create_symlink(dir() / "missing-target", dir() / "3.json");  // gone when loaded
  const fs::path good = put_journal(delete_of("talent", "t8"), "4.json");
  test::spit(dir() / "5.json", "{\"org_id\": 1}");

  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  auto result = pass();
  ASSERT_FALSE(result);
  // Several journals fail and the error returned is that of the first by name; the log has the
  // rest.
  EXPECT_EQ(result.error().message(), "pending registry graph upsert project p1 has no workspace");
  const std::string text = log.text();
  EXPECT_NE(text.find("pending registry delete " + bad.string() +
                      " failed: pending registry graph upsert project p1 has no workspace"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pending registry delete " + scrub.string() +
                      " failed: refusing to scrub client c2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("pending registry delete " + (dir() / "3.json").string() +
                      " vanished"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find((dir() / "5.json").string() + " failed: "), std::string::npos) << text;
  // The talent's delete is queued although journals before it failed and t8 was never in the
  // registry: a row that is absent counts as deleted. Nothing is queued for c2, since the scrub
  // comes before its line.
  EXPECT_EQ(queued(), std::vector<std::string>{"talent t8 delete"});
  EXPECT_TRUE(fs::exists(bad));
  EXPECT_TRUE(fs::exists(scrub));
  EXPECT_FALSE(fs::exists(good));
}

TEST_F(RegistryJournalRecovery, SignedOutAJournalWaitsUncountedAndAMovedGenerationTouchesNothing) {
  const fs::path file = put_journal(delete_of("client", "c7"), "1.json");
  test::sign_out_of_sync();
  // Waiting is not an error, but it does not count as settled either.
  EXPECT_EQ(pass().value(), 0u);
  EXPECT_TRUE(fs::exists(file));
  test::sign_in_for_sync();
  // A generation other than the current one refuses the whole pass before any journal is handled,
  // so the file is still there for the next call.
  EXPECT_EQ(reconcile_pending_registry_deletes_at(account_boundary::generation() + 1)
                .error()
                .message(),
            account_boundary::kRefusal);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(pass().value(), 1u);
  // A single line shows that neither the signed-out pass nor the refused one had queued anything.
  EXPECT_EQ(queued(), std::vector<std::string>{"client c7 delete"});
}

}  // namespace
}  // namespace zorv::sync
