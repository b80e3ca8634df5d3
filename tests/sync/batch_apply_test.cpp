// Applying a pulled batch: other workspaces' changes, the tenant checks with their messages,
// the pull quarantine (its file name against Python's hashlib, once per change, announced on
// every pull), the replay checks, the document routes, the document locks of a project delete,
// a commit refused because local state moved, and a crash at every step of a batch.
#include "sync/batch_apply.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "json/json.hpp"
#include "pulled_fixture.hpp"
#include "registry/comments.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"
#include "support/python_oracle.hpp"
#include "sync/field_stamps.hpp"
#include "sync/row_quarantine.hpp"

namespace zorv::sync {
namespace {

using test_pulled::pulled_change;
using test_pulled::pulled_client;
using test_pulled::Json;
using test_pulled::pulled_org;
using test_pulled::pulled_project;
using test_pulled::queued_change;
namespace fs = std::filesystem;

// Later than the January stamps the tests store as local edits, so the pulled value wins against
// them, and earlier than the March stamp used to disturb a commit.
constexpr const char* kBatchNew = "2026-02-01T00:00:00+00:00";
// Ids no command takes and the longest one every command takes.
const std::string kLongIdText(300, 'l');
// Points into the string above, which is const and lives as long as the program, so the pointer
// stays valid. At 300 characters it is over the limit that the 128-character id below just meets.
const char* const kLongId = kLongIdText.c_str();
const std::string kCapIdText(128, 'k');
const char* const kCapId = kCapIdText.c_str();

// Adds a `_stamps` object that gives each listed field the time kBatchNew. Fields left out carry
// no stamp, so a test names just the field whose merge it wants to see.
Json batch_stamped(Json row, std::initializer_list<const char*> fields) {
  Json stamps = Json::object();
  for (const char* f : fields) stamps[f] = kBatchNew;
  row["_stamps"] = stamps;
  return row;
}

// A full client row in which only the name is stamped. Passing another `org` than the envelope's
// workspace gives the mismatched payloads that the tenant checks must refuse.
Json renamed_client(const char* id, const char* name, const char* org = "w1") {
  return batch_stamped(json::to_value(pulled_client(id, org, name)), {"name"});
}
Json retitled_project(const char* id, const char* title, const char* org = "w1") {
  return batch_stamped(json::to_value(pulled_project(id, org, title)), {"title"});
}

// Every test starts from the saved seed registry and with an empty set of document appliers. A
// test that pulls documents therefore has to install its own appliers, and whatever it installs is
// undone when the fixture goes.
class BatchApplyTest : public test_pulled::PulledTest {
 protected:
  BatchApplyTest() { save(seed()); }
  // The hooks and appliers the tests install capture local variables of the test body by
  // reference. They must be taken out here, before another test applies a batch and calls into
  // variables that no longer exist.
  ~BatchApplyTest() override {
    set_before_batch_commit_for_testing(nullptr);
    set_pulled_appliers(previous_appliers_);
  }

  fs::path registry_file() const { return root() / "registry.json"; }
  fs::path stamps_file() const { return activity() / "field-stamps.json"; }
  fs::path quarantine() const { return activity() / "w1.pull-quarantine"; }
  // Returns an empty list when the folder was never made, because directory_iterator would throw
  // on a missing folder. The order of the files is unspecified, so callers with more than one look
  // files up by name.
  std::vector<fs::path> quarantine_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(quarantine())) return out;
    for (const auto& e : fs::directory_iterator(quarantine())) out.push_back(e.path());
    return out;
  }

  // The initialiser does the work: it installs the empty set and keeps the one it replaced for the
  // destructor. As a member it runs before the constructor body.
  PulledAppliers previous_appliers_ = set_pulled_appliers({});
};

TEST_F(BatchApplyTest, AllForeignBatchWritesNothing) {
  // One accepted change first, so that the registry and stamps files both exist and their bytes
  // can be compared after the foreign batch.
  ASSERT_EQ(error_of({pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "X"))}), "");
  const std::string registry_before = test::slurp(registry_file());
  const std::string stamps_before = test::slurp(stamps_file());
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  clear_events();
  // Both changes carry another workspace in their envelope. They are skipped with a warning and
  // not quarantined, and even the delete of an unknown project leaves no trace in the result.
  const Applied applied =
      apply({pulled_change(2, "client", "c1", "upsert", renamed_client("c1", "Y", "w2"), "w2"),
             pulled_change(3, "project", "zz", "delete", std::nullopt, "w3")});
  EXPECT_EQ(applied, Applied{});
  EXPECT_EQ(test::slurp(registry_file()), registry_before);
  EXPECT_EQ(test::slurp(stamps_file()), stamps_before);
  EXPECT_FALSE(fs::exists(quarantine()));
  EXPECT_TRUE(events().empty());
  EXPECT_NE(log.text().find("rejected client c1 from workspace w2 in pull for w1"),
            std::string::npos);
}

TEST_F(BatchApplyTest, ValidationMessages) {
  types::Registry r = seed();
  // A project whose org_id is removed, to show that a row of unknown ownership is treated like one
  // of another workspace and cannot be taken over by a pull.
  r.projects.push_back(pulled_project("orphan", "w1"));
  r.projects.back().org_id.reset();
  const Json p1 = json::to_value(pulled_project("p1", "w1"));
  struct Case {
    const char* name;
    RemoteChange change;
    std::optional<std::string> message;
  };
  // The cases also fix the order of the checks. An unusable id is reported although the payload
  // does not match either, and an unsupported operation is reported although the payload is
  // missing. A type outside the registry passes with the id ".." and an unknown operation, since
  // this function does not judge it.
  const std::vector<Case> cases = {
      {"backslash in the id", pulled_change(1, "client", "a\\b", "upsert", p1), "unsafe registry entity id"},
      {"dot-dot id", pulled_change(1, "client", "..", "delete"), "unsafe registry entity id"},
      {"id a portable name would change", pulled_change(1, "client", "con", "delete"),
       "unsafe registry entity id"},
      {"op of another length", pulled_change(1, "client", "c1", "del"), "unsupported registry operation"},
      {"six letters, unknown", pulled_change(1, "client", "c1", "remove"), "unsupported registry operation"},
      {"workspace delete", pulled_change(1, "workspace", "w1", "delete"), "unsupported registry operation"},
      {"workspace without payload", pulled_change(1, "workspace", "w1", "upsert"), "missing upsert payload"},
      {"another workspace's row", pulled_change(1, "workspace", "w2", "upsert", json::to_value(pulled_org("w2"))),
       "workspace payload id does not match its tenant envelope"},
      {"workspace row", pulled_change(1, "workspace", "w1", "upsert", json::to_value(pulled_org("w1"))),
       std::nullopt},
      {"client without payload", pulled_change(1, "client", "c1", "upsert"), "missing upsert payload"},
      {"client of another workspace", pulled_change(1, "client", "c5", "upsert", renamed_client("c5", "n", "w2")),
       "payload id or org_id does not match its tenant envelope"},
      {"payload of another id", pulled_change(1, "client", "c5", "upsert", renamed_client("c6", "n")),
       "payload id or org_id does not match its tenant envelope"},
      {"known row of another workspace", pulled_change(1, "project", "q1", "upsert", retitled_project("q1", "t")),
       "existing entity belongs to another or unknown workspace"},
      {"known row without workspace", pulled_change(1, "project", "orphan", "upsert", retitled_project("orphan", "t")),
       "existing entity belongs to another or unknown workspace"},
      {"new row", pulled_change(1, "project", "p5", "upsert", retitled_project("p5", "t")), std::nullopt},
      {"delete payload of another workspace", pulled_change(1, "project", "p1", "delete", retitled_project("p1", "t", "w2")),
       "delete payload does not match its tenant envelope"},
      {"delete of another workspace's row", pulled_change(1, "project", "q1", "delete"),
       "delete targets an entity owned by another or unknown workspace"},
      {"delete of an unknown row", pulled_change(1, "project", "p7", "delete"), std::nullopt},
      {"not a registry type", pulled_change(1, "board", "..", "whatever"), std::nullopt},
      {"id past the command cap", pulled_change(1, "client", kLongId, "upsert", renamed_client(kLongId, "n")),
       "unsafe registry entity id"},
      {"id at the command cap", pulled_change(1, "client", kCapId, "upsert", renamed_client(kCapId, "n")),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_registry_change(r, "w1", c.change), c.message);
  }
}

// The name is a hash of a hash: SHA-256 over the sequence number as eight big-endian bytes, the
// type, a zero byte and the id, then SHA-256 over that digest, in hex. The zero byte keeps type
// and id apart, so "ab" with "c" and "a" with "bc" give different names.
TEST_F(BatchApplyTest, QuarantineFileNamesMatchPython) {
  const std::string script =
      "import hashlib, json, sys\n"
      "for line in sys.stdin:\n"
      "    seq, t, i = json.loads(line)\n"
      "    d = hashlib.sha256(seq.to_bytes(8, 'big') + t.encode() + b'\\0' + i.encode()).digest()\n"
      "    print(hashlib.sha256(d).hexdigest() + '.json')\n";
  struct Name {
    std::int64_t seq;
    std::string type;
    std::string id;
  };
  // The second sequence number is the largest int64, which uses all eight bytes, and the last id
  // is not ASCII, so both sides must hash its UTF-8 bytes.
  const std::vector<Name> names = {{1, "client", "c1"},
                                   {9223372036854775807LL, "project", "p1"},
                                   {2, "talent", "t\xc3\xa9l\xc3\xa9-\xe6\x97\xa5"}};
  std::string input;
  std::string ours;
  for (const Name& n : names) {
    input += Json::array({n.seq, n.type, n.id}).dump() + "\n";
    ours += pull_quarantine_file_name(n.seq, n.type, n.id) + "\n";
  }
  EXPECT_EQ(ours, test::python_oracle(script, input));
}

TEST_F(BatchApplyTest, RefusedChangeIsSetAsideOnceAndAnnouncedOnEveryPull) {
  // Deleting a workspace is not a supported operation, so this change is refused on each pull.
  // Applying it twice stands for a server that sends the same change again.
  const RemoteChange refused = pulled_change(12, "workspace", "w1", "delete", std::nullopt, "w1", "Bo");
  for (int pull = 1; pull <= 2; ++pull) {
    SCOPED_TRACE(pull);
    const Applied applied = apply({refused});
    EXPECT_EQ(applied.total, 0u);
  }
  const auto files = quarantine_files();
  // The file name depends on sequence, type and id alone, so the second pull arrives at the same
  // file instead of adding another.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), pull_quarantine_file_name(12, "workspace", "w1"));
  const std::string text = test::slurp(files[0]);
  const auto record = json::from_text<PullQuarantineRecord>(text);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(text, json::to_pretty(*record));
  EXPECT_EQ(record->reason, "unsupported registry operation");
  EXPECT_EQ(record->seq, 12);
  EXPECT_EQ(record->workspace_id, "w1");
  // The opening brace, the newline and two spaces take offsets 0 to 3, so an offset of 4 means
  // entity_id is the first key.
  EXPECT_EQ(text.find("\"entity_id\""), 4u);  // keys in alphabetical order, two-space indent

  const std::string notice = "workspace w1 could not be applied \u2014 unsupported registry operation";
  const auto rows = activity_rows();
  // Two rows and two notices for one file: setting aside happens once, announcing happens per
  // pull.
  ASSERT_EQ(rows.size(), 2u);
  for (const Json& row : rows) {
    EXPECT_EQ(row["kind"], "sync.change_rejected");
    EXPECT_EQ(row["summary"], notice);
  }
  const auto notices = events_named("inbox-event");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].second["summary"], notice);
  EXPECT_EQ(notices[1].second["actor"], "Bo");
  EXPECT_EQ(notices[1].second["ref_id"], "w1");
}

// A page with a row whose id every command would refuse: that row is set aside, the rest applies.
TEST_F(BatchApplyTest, ARowWithAnIdNoCommandTakesIsSetAsideAndTheRestApplies) {
  // The usable change stands between the two refused ones, so it applies only if the first refusal
  // does not end the batch.
  const Applied applied =
      apply({pulled_change(5, "client", kLongId, "upsert", renamed_client(kLongId, "Long")),
             pulled_change(6, "client", "c1", "upsert", renamed_client("c1", "Renamed")),
             pulled_change(7, "project", kLongId, "upsert", retitled_project(kLongId, "Long"))});
  // Only the rename counts; the two rows set aside add nothing to the total.
  EXPECT_EQ(applied.total, 1u);
  const types::Registry r = registry::load_registry();
  ASSERT_EQ(r.clients.size(), 1u);
  EXPECT_EQ(r.clients[0].name, "Renamed");
  EXPECT_EQ(r.projects.size(), seed().projects.size());
  const auto files = quarantine_files();
  ASSERT_EQ(files.size(), 2u);
  const auto record = json::from_text<PullQuarantineRecord>(
      test::slurp(quarantine() / pull_quarantine_file_name(5, "client", kLongId)));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->entity_id, kLongIdText);
  EXPECT_EQ(record->reason, "unsafe registry entity id");
}

// A root that kept such rows before the pull refused them: the next start moves each, with the
// row as it was, into its workspace's quarantine, and leaves every other row; a second start
// finds nothing to move.
TEST_F(BatchApplyTest, KeptRowsWithUnusableIdsMoveToTheQuarantineAtStart) {
  // The kept rows cover three types, two workspaces and two reasons, too long and containing a
  // backslash. The client with the 128-character id sits just at the limit and must stay where it
  // is.
  types::Registry r = seed();
  r.projects.push_back(pulled_project(kLongId, "w1", "Long project"));
  r.clients.push_back(pulled_client(kLongId, "w2", "Long client"));
  types::Talent talent;
  talent.id = "bad\\id";
  talent.name = "Slash";
  talent.org_id = "w1";
  r.talents.push_back(talent);
  r.clients.push_back(pulled_client(kCapId, "w1", "Fits"));
  save(r);
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  EXPECT_EQ(quarantine_unreachable_registry_rows(), 3u);

  types::Registry expected = seed();
  expected.clients.push_back(pulled_client(kCapId, "w1", "Fits"));
  // The expected registry is normalised before the comparison, so that differences made by
  // normalising alone do not count as changes to the remaining rows.
  EXPECT_EQ(registry::load_registry(), registry::normalize_registry(expected));
  struct Moved {
    const char* type;
    std::string id;
    std::string workspace;
    Json row;
  };
  // Index 1 is the long client: the seed has one client, and the one that fits was added after it.
  const Moved moved[] = {{"project", kLongIdText, "w1", json::to_value(r.projects.back())},
                         {"client", kLongIdText, "w2", json::to_value(r.clients[1])},
                         {"talent", talent.id, "w1", json::to_value(talent)}};
  for (const Moved& m : moved) {
    SCOPED_TRACE(m.type);
    // A row moved at start did not come from a numbered change, so its file is named with sequence
    // 0 and lies in the folder of the row's own workspace, w2 for the client.
    const fs::path file = activity() / (m.workspace + ".pull-quarantine") /
                          pull_quarantine_file_name(0, m.type, m.id);
    const auto record = json::from_text<PullQuarantineRecord>(test::slurp(file));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->entity_type, m.type);
    EXPECT_EQ(record->entity_id, m.id);
    EXPECT_EQ(record->op, "upsert");
    EXPECT_EQ(record->reason, "unsafe registry entity id");
    ASSERT_TRUE(record->payload.has_value());
    // The payload must equal the whole row as it was kept, since after the move the file is the
    // only place that still has it.
    EXPECT_EQ(record->payload->value(), m.row);
    EXPECT_NE(log.text().find("moved kept " + std::string(m.type) + " " + m.id + " of workspace " +
                              m.workspace + " to the pull quarantine"),
              std::string::npos);
  }
  // The move is also recorded in the activity of the workspace that owned the row, not only in
  // w1's.
  EXPECT_EQ(activity_rows("w2").size(), 1u);
  // Done once: later starts look no further than the marker, even at a row kept since.
  EXPECT_TRUE(fs::exists(root() / std::string(kUnusableRowIdsMarker)));
  // This row would qualify for a move, but the marker is already there, so the call returns 0 and
  // leaves the registry file byte for byte as it was.
  types::Registry later = registry::load_registry();
  later.clients.push_back(pulled_client(kLongId, "w1", "Later"));
  save(later);
  const std::string registry_after = test::slurp(registry_file());
  EXPECT_EQ(quarantine_unreachable_registry_rows(), 0u);
  EXPECT_EQ(test::slurp(registry_file()), registry_after);
}

// Killed at any step of the move (also after a failed one), the next start finishes it: every
// kept row is either still in the registry or in its quarantine file, whole, and in the end only
// in the file; no other row changes.
TEST_F(BatchApplyTest, AMoveCutShortAtAnyStepIsFinishedByTheNextStart) {
  // Two bad rows instead of one, so the sweep can also stop after the first has been filed and
  // before the second.
  types::Registry with_bad = seed();
  with_bad.projects.push_back(pulled_project(kLongId, "w1", "Long project"));
  with_bad.clients.push_back(pulled_client(kLongId, "w1", "Long client"));
  const types::Registry good = registry::normalize_registry(seed());
  const fs::path project_file = quarantine() / pull_quarantine_file_name(0, "project", kLongId);
  const fs::path client_file = quarantine() / pull_quarantine_file_name(0, "client", kLongId);
  test::CrashSweep sweep;
  // Each round has to remove the marker as well as the files; with the marker left in place the
  // operation would return at once and test nothing.
  sweep.setup = [&] {
    fs::remove_all(quarantine());
    fs::remove(root() / std::string(kUnusableRowIdsMarker));
    save(with_bad);
  };
  sweep.operation = [] { (void)quarantine_unreachable_registry_rows(); };
  // Recovery is the same call as the operation. It therefore has to cope with quarantine files
  // that an interrupted run already wrote.
  sweep.recover = [](const test::CrashPoint&) { (void)quarantine_unreachable_registry_rows(); };
  sweep.check = [&](const test::CrashPoint&) {
    // Equality with the normalised seed shows both that the bad rows are gone and that no good row
    // was lost on the way.
    EXPECT_EQ(registry::load_registry_current(), good);
    EXPECT_TRUE(fs::exists(root() / std::string(kUnusableRowIdsMarker)));
    for (const fs::path& f : {project_file, client_file}) {
      const auto record = json::from_text<PullQuarantineRecord>(test::slurp(f));
      ASSERT_TRUE(record.has_value()) << f;
      EXPECT_TRUE(record->payload.has_value());
    }
  };
  // The lower bounds keep the test from passing on a sweep that found hardly any step to stop at.
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep), 0u);
}

TEST_F(BatchApplyTest, MergesCommitOnceAndAnnounceSupersededFieldsAfterwards) {
  // A local edit of c1's name, stamped earlier than the pulled one.
  {
    // save_unlocked leaves the locking to its caller. The block ends before the batch is applied,
    // so the mutex is free again by then.
    std::unique_lock lock(field_stamps::store_mutex());
    field_stamps::StampStore s;
    // The stamp holds the time, the value as JSON text (hence the inner quotes) and the flag that
    // marks it as a local edit. That flag is what makes losing to the pulled name worth a notice.
    s.entities["client:c1"]["name"] = {"2026-01-01T00:00:00+00:00", "\"C\"", true};
    field_stamps::save_unlocked(s);
  }
  clear_events();
  const Applied applied =
      apply({pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "Theirs"), "w1", "Ana"),
             pulled_change(2, "project", "p1", "upsert", retitled_project("p1", "Pulled")),
             pulled_change(3, "project", "q1", "delete")});  // refused: another workspace's row
  // Two merges count and the refused delete does not. It also does not hold the merges back: both
  // names are new, and q1 is still among the two projects.
  EXPECT_EQ(applied.total, 2u);
  const types::Registry after = registry::load_registry_current();
  EXPECT_EQ(after.clients[0].name, "Theirs");
  EXPECT_EQ(after.projects[0].title, "Pulled");
  EXPECT_EQ(after.projects.size(), 2u);
  const auto stamps = field_stamps::try_load_global();
  EXPECT_EQ(stamps.entities.at("client:c1").at("name").at, kBatchNew);
  const auto notices = events_named("inbox-event");
  ASSERT_EQ(notices.size(), 2u);  // the quarantine's, then the superseded name
  EXPECT_EQ(notices[1].second["summary"], "Ana's change to name superseded yours");
}

// The pulled name is the same "C" as the local one, so nothing counts as applied. The stamp must
// still be stored: it moves from January to February and stops being local, otherwise later merges
// would compare against the old time.
TEST_F(BatchApplyTest, MergeWithoutChangeStillCommitsItsStamps) {
  {
    std::unique_lock lock(field_stamps::store_mutex());
    field_stamps::StampStore s;
    s.entities["client:c1"]["name"] = {"2026-01-01T00:00:00+00:00", "\"C\"", true};
    field_stamps::save_unlocked(s);
  }
  const std::string registry_before = test::slurp(registry_file());
  const Applied applied =
      apply({pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "C"))});
  EXPECT_EQ(applied.total, 0u);
  const auto stamps = field_stamps::try_load_global();
  EXPECT_EQ(stamps.entities.at("client:c1").at("name").at, kBatchNew);
  EXPECT_FALSE(stamps.entities.at("client:c1").at("name").local);
  // Compares parsed content, not bytes, so the commit may rewrite the file as long as the registry
  // says the same.
  EXPECT_EQ(registry::load_registry_current(), json::from_text_or_throw<types::Registry>(registry_before));
}

TEST_F(BatchApplyTest, ReplayChecksEndOrSkip) {
  // A queued local edit of a pulled registry row ends the batch before anything is written.
  const std::string before = test::slurp(registry_file());
  test::spit(live(), outbox_line(queued_change("client", "c2")) + "\n");
  // The queued edit concerns c2, the third change. The two before it are unaffected, yet they must
  // not be written either, which the byte comparison below proves.
  EXPECT_EQ(error_of({pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "X")),
                      pulled_change(2, "project", "p1", "upsert", retitled_project("p1", "Y")),
                      pulled_change(3, "client", "c2", "upsert", renamed_client("c2", "Z"))}),
            "Sync replay is waiting for pending local edits");
  EXPECT_EQ(test::slurp(registry_file()), before);
  // A project delete asks project-wide: a queued board of the project holds it back.
  test::spit(live(), outbox_line(queued_change("board", "p1")) + "\n");
  EXPECT_EQ(error_of({pulled_change(4, "project", "p1", "delete")}),
            "Sync replay is waiting for pending local edits");
  // Empties the queue, because the board entry would otherwise hold back the delete tried next.
  fs::remove(live());

  // The server's copy of this installation's own change is skipped.
  {
    // The write guard has to stay alive until the receipt is stored, so both statements share this
    // block.
    auto write = account_boundary::begin_current_write();
    // The receipt is filed under server address, user and workspace, and it names sequence 5,
    // project p1 and delete, just as the change pulled below does. The match is why p1 survives a
    // delete that would otherwise be valid.
    ASSERT_TRUE(sync_receipts::persist_ack(config()->base_url, identity::current_user().id, "w1",
                                           std::vector<sync_receipts::Ack>{{5, "project", "p1", "delete"}})
                    .has_value());
  }
  const Applied applied = apply({pulled_change(5, "project", "p1", "delete")});
  EXPECT_EQ(applied.total, 0u);
  EXPECT_EQ(registry::load_registry_current().projects.size(), 2u);
}

TEST_F(BatchApplyTest, DocumentRoutesCheckTheProjectFirst) {
  std::vector<std::string> applied_to;
  PulledAppliers appliers;
  // The appliers stand in for the document stores. This one records each project it is called for,
  // so an empty list proves that a refused change never got as far as the store.
  appliers.board = [&](PulledApplyContext& ctx, const RemoteChange& c) {
    EXPECT_EQ(ctx.workspace_id, "w1");
    EXPECT_EQ(ctx.user.id, identity::current_user().id);
    applied_to.push_back(c.entity_id);
    return true;
  };
  appliers.planned_post = [&](PulledApplyContext&, const RemoteChange&) { return true; };
  appliers.gen_item = [&](PulledApplyContext&, const RemoteChange&) { return false; };
  set_pulled_appliers(appliers);
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);

  // Three ways to fail the project check: an id with a backslash, a project of another workspace
  // and one the registry does not know. Each is skipped and does not fail the batch.
  EXPECT_EQ(apply({pulled_change(1, "board", "p\\1", "upsert", Json::object())}).total, 0u);
  EXPECT_EQ(apply({pulled_change(2, "board", "q1", "upsert", Json::object())}).total, 0u);
  EXPECT_EQ(apply({pulled_change(3, "board", "nope", "upsert", Json::object())}).total, 0u);
  EXPECT_TRUE(applied_to.empty());
  EXPECT_NE(log.text().find("rejected remote board with unsafe project id in workspace w1"),
            std::string::npos);
  EXPECT_NE(log.text().find("rejected remote board for project q1 outside workspace w1"),
            std::string::npos);

  // The total follows the appliers' answers: two boards and one planned post return true, the
  // gen_item returns false, so 1 + 1 + 1 + 0 = 3. The post id names no project, which shows that
  // this route does not ask for one.
  Applied applied = apply({pulled_change(4, "board", "p1", "upsert", Json::object())});
  applied.append(apply({pulled_change(5, "board", "p1", "upsert", Json::object())}));
  applied.append(apply({pulled_change(6, "planned_post", "post1", "upsert", Json::object())}));
  applied.append(apply({pulled_change(7, "gen_item", "g1", "upsert", Json::object())}));
  EXPECT_EQ(applied.total, 3u);
  EXPECT_EQ(applied.board_projects, (std::vector<std::string>{"p1", "p1"}));
  EXPECT_TRUE(applied.planner_changed);
  EXPECT_FALSE(fs::exists(stamps_file()));  // document changes commit no registry

  // A store whose applier is not installed fails the batch instead of dropping the change.
  EXPECT_EQ(error_of({pulled_change(8, "comments", "p1", "upsert", Json::object())}),
            "no applier for pulled comments");
  // Any other type is checked and never applied.
  EXPECT_EQ(apply({pulled_change(9, "brain_op", "x", "upsert", Json::object())}).total, 0u);
}

TEST_F(BatchApplyTest, ProjectDeleteHoldsTheDocumentLocksToItsEnd) {
  types::Registry r = seed();
  r.projects.push_back(pulled_project("p3", "w1"));
  save(r);
  // Tries the three document locks and names the ones it cannot get. The attempt has to come from
  // another thread, since trying a mutex the calling thread already owns says nothing reliable.
  // try_to_lock does not wait, and get() returns only after the probe has released what it took.
  auto locked_elsewhere = [] {
    return std::async(std::launch::async, [] {
             std::unique_lock board(board::write_lock(), std::try_to_lock);
             std::unique_lock comments(registry::comments::write_lock(), std::try_to_lock);
             std::unique_lock shots(shotlist::write_lock(), std::try_to_lock);
             return std::string(board.owns_lock() ? "" : "board ") +
                    (comments.owns_lock() ? "" : "comments ") + (shots.owns_lock() ? "" : "shotlists");
           }).get();
  };

  std::atomic<bool> saved{false};
  // Declared outside the hook on purpose. The destructor of a future from std::async waits for its
  // task, so a future local to the hook would wait for a save that is itself waiting for the lock
  // held around the hook.
  std::future<void> board_save;
  std::string held_at_commit;
  set_before_batch_commit_for_testing([&] {
    held_at_commit = locked_elsewhere();
    board_save = std::async(std::launch::async, [&] {
      // Saves p1 while p3 is being deleted. That it still has to wait shows that the board lock
      // covers all boards, not one project's.
      board::mutate_board("p1", [](board::Board& b) {
        b.items.clear();
        return true;
      });
      saved = true;
    });
    // Gives the save time to get through if nothing stops it; without the pause the check could
    // pass just because the other thread had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(saved.load()) << "a board save ran inside the project delete";
  });
  const Applied applied = apply({pulled_change(1, "project", "p3", "delete")});
  EXPECT_EQ(applied.total, 1u);
  EXPECT_EQ(held_at_commit, "board comments shotlists");
  // Once the batch is over, the same save must go through, which it can only do if the board lock
  // was released. The time limit is generous so that a busy machine does not fail the test.
  ASSERT_EQ(board_save.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the board save never completed: a lock was not released";
  board_save.get();
  EXPECT_TRUE(saved.load());

  // Without a project delete none of them is taken.
  set_before_batch_commit_for_testing([&] { held_at_commit = locked_elsewhere(); });
  (void)apply({pulled_change(2, "client", "c1", "upsert", renamed_client("c1", "Z"))});
  // The string still held the three names from the first batch, so finding it empty also proves
  // that the hook ran again.
  EXPECT_EQ(held_at_commit, "");
}

// Something else writes between the batch's reading of local state and its commit. The batch must
// then fail with a message that asks for another try, and must not write over the newer state.
TEST_F(BatchApplyTest, LocalStateMovedBeforeTheCommit) {
  struct Case {
    const char* name;
    // Runs inside the commit hook, at the last moment at which local state can still move before
    // the batch writes.
    std::function<void()> meanwhile;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a local registry save",
       [] {
         types::Registry r = registry::load_registry();
         r.projects[0].title = "Local";
         registry::save_registry(r);
       },
       "Local state changed during registry replay; retrying"},
      {"the stamps of a merged row rewritten behind the engine",
       [] {
         std::unique_lock lock(field_stamps::store_mutex());
         field_stamps::StampStore s = field_stamps::load_unlocked();
         // Rewrites the stamp of the very field the batch is merging. The registry file is
         // untouched in this case, so the change has to be noticed from the stamps alone.
         s.entities["client:c1"]["name"] = {"2026-03-01T00:00:00+00:00", "\"Other\"", true};
         field_stamps::save_unlocked(s);
       },
       "sync field stamps changed during apply for client:c1; retry the pull"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are put back for each case, since the one before leaves its own title or stamp
    // behind.
    save(seed());
    fs::remove(stamps_file());
    clear_events();
    std::string registry_at_hook;
    set_before_batch_commit_for_testing([&] {
      c.meanwhile();
      // Read after the interfering write, not before, so that any difference found later can only
      // come from the batch.
      registry_at_hook = test::slurp(registry_file());
    });
    EXPECT_EQ(error_of({pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "Pulled"))}),
              c.error);
    EXPECT_EQ(test::slurp(registry_file()), registry_at_hook);
    EXPECT_EQ(registry::load_registry_current().clients[0].name, "C");
    // The rename is not announced either: notices belong to a commit that took place.
    EXPECT_TRUE(events_named("inbox-event").empty());
  }
}

TEST_F(BatchApplyTest, CrashAtEveryStepLeavesRegistryAndStampsTogether) {
  // A refused change sits between two merges, so the sweep covers the quarantine write as well as
  // the commit of registry and stamps.
  const std::vector<RemoteChange> batch = {
      pulled_change(1, "client", "c1", "upsert", renamed_client("c1", "Theirs")),
      pulled_change(2, "workspace", "w1", "delete"),
      pulled_change(3, "project", "p1", "upsert", retitled_project("p1", "Pulled")),
  };
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(quarantine());
    fs::remove(stamps_file());
    save(seed());
  };
  sweep.operation = [&] { (void)apply(batch); };
  // Recovery only loads the stamps, as a restarted process would. If a commit was cut short, this
  // load and the registry load in the check have to bring the two files back into step.
  sweep.recover = [](const test::CrashPoint&) { (void)field_stamps::try_load_global(); };
  sweep.check = [&](const test::CrashPoint& at) {
    const types::Registry r = registry::load_registry_current();
    const field_stamps::StampStore s = field_stamps::try_load_global();
    // Each name tells whether its merge is visible. The checks below demand all or nothing: both
    // rows new with both stamps present, or both old with neither.
    const bool client_new = r.clients[0].name == "Theirs";
    const bool project_new = r.projects[0].title == "Pulled";
    EXPECT_EQ(client_new, project_new);
    EXPECT_EQ(client_new, s.entities.contains("client:c1"));
    EXPECT_EQ(client_new, s.entities.contains("project:p1"));
    // A run that was not cut short must show the new state; otherwise a batch that never commits
    // would satisfy the equalities above.
    if (at.completed) {
      EXPECT_TRUE(client_new);
    }
    for (const fs::path& f : quarantine_files()) {
      // A killed write may leave a temporary file with partial content, so only files under their
      // final name have to parse.
      if (f.filename().string().starts_with(".tmp")) continue;
      EXPECT_TRUE(json::from_text<PullQuarantineRecord>(test::slurp(f)).has_value()) << f;
    }
    // Once the merges are visible, the refused change must already be on file. This fixes the
    // order: quarantine first, then commit, so that no crash can lose the refused change.
    if (client_new) {
      EXPECT_EQ(quarantine_files().size(), 1u);
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 5u);
}

}  // namespace
}  // namespace zorv::sync
