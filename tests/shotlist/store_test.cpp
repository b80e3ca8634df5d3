// The shot-list store: the revision, saves checked by revision and by freshness, unreadable
// files, the silent save's guard, and a crash sweep over a save through a write-ahead intent
// service written after the sync journals' rules.
#include "shotlist/store.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"

namespace zorv::shotlist {
namespace {

namespace fs = std::filesystem;
using types::Shot;
using types::Shotlist;
using Lists = std::vector<Shotlist>;

constexpr std::string_view kStale =
    "request rejected (409): shotlists were updated elsewhere — reload before saving";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

Shotlist list(std::string id, std::string updated_at, std::size_t shots = 0) {
  Shotlist l;
  l.id = std::move(id);
  l.title = "List " + l.id;
  l.updated_at = std::move(updated_at);
  for (std::size_t i = 0; i < shots; ++i) {
    Shot s;
    s.id = l.id + "-" + std::to_string(i);
    l.shots.push_back(s);
  }
  return l;
}

// The project-document intent service after the sync journals' rules: the intent (digest and
// payload) first, then the document with backups, then one queued change and the intent
// cleared. Reconciling publishes an intent whose digest matches the document on disk and drops
// one that does not; a change already queued for the same digest is not queued twice.
class JournalIntents final : public registry::DocumentIntents {
 public:
  explicit JournalIntents(fs::path outbox) : outbox_(std::move(outbox)) {}

  void persist(std::string_view project_id, std::string_view kind, const fs::path& file,
               std::string_view bytes) override {
    const nlohmann::json intent = {{"disk_sha256", hash::sha256_hex(bytes)},
                                   {"payload", std::string(bytes)}};
    test::ok_or_throw(fsutil::write_atomic(intent_path(file, kind), intent.dump()));
    test::ok_or_throw(fsutil::save_with_backup(file, bytes));
    (void)reconcile_locked(project_id, kind);
  }

  bool reconcile_locked(std::string_view project_id, std::string_view kind) override {
    const fs::path file = path(project_id);
    const fs::path intent_file = intent_path(file, kind);
    if (!fs::exists(intent_file)) return false;
    const nlohmann::json intent = nlohmann::json::parse(slurp(intent_file));
    const std::string digest = intent.at("disk_sha256").get<std::string>();
    if (!fs::exists(file) || hash::sha256_hex(slurp(file)) != digest) {
      test::ok_or_throw(fsutil::remove_file_durable(intent_file));
      return false;
    }
    std::vector<std::string> queued = queued_digests();
    if (queued.empty() || queued.back() != digest) {
      std::string text = fs::exists(outbox_) ? slurp(outbox_) : "";
      text += digest + "\n";
      test::ok_or_throw(fsutil::write_atomic(outbox_, text));
    }
    test::ok_or_throw(fsutil::remove_file_durable(intent_file));
    return true;
  }

  std::vector<std::string> queued_digests() const {
    std::vector<std::string> out;
    std::istringstream in(fs::exists(outbox_) ? slurp(outbox_) : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static fs::path intent_path(const fs::path& file, std::string_view kind) {
    return file.parent_path() / (".sync-intent-" + std::string(kind) + ".json");
  }

 private:
  fs::path outbox_;
};

class ShotlistStoreTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    intents_ = std::make_shared<JournalIntents>(root() / "outbox.txt");
    registry::Neighbours n;
    n.intents = intents_;
    previous_ = registry::set_neighbours(n);
  }
  void TearDown() override { registry::set_neighbours(previous_); }

  static fs::path file() { return path("p1"); }

  std::shared_ptr<JournalIntents> intents_;
  registry::Neighbours previous_;
};

TEST_F(ShotlistStoreTest, RevisionIsOfTheRecordsNotOfTheFileBytes) {
  EXPECT_EQ(load_document("p1").revision, "sha256:" + hash::sha256_hex("[]"));
  EXPECT_TRUE(load("p1").empty());

  const Lists lists = {list("a", "2026-03-01T10:00:00Z", 2)};
  spit(file(), json::to_pretty(lists));
  const std::string revision = load_document("p1").revision;
  EXPECT_EQ(revision, "sha256:" + hash::sha256_hex(json::to_compact(lists)));

  // Re-indented, and with a key the record does not know: the same revision.
  nlohmann::json doc = nlohmann::json::parse(slurp(file()));
  doc[0]["colour"] = "red";
  spit(file(), doc.dump(7));
  EXPECT_EQ(load_document("p1").revision, revision);
}

TEST_F(ShotlistStoreTest, SaveWithTheLoadedRevisionThenWithTheOldOne) {
  const std::string empty = load_document("p1").revision;
  const Lists first = {list("a", "2026-03-01T10:00:00Z", 1)};
  const std::string r1 = save_inner("p1", first, empty);
  EXPECT_EQ(r1, load_document("p1").revision);
  EXPECT_EQ(slurp(file()), json::to_pretty(first));

  const Lists second = {list("a", "2026-03-01T11:00:00Z", 2)};
  const std::string r2 = save_inner("p1", second, r1);
  EXPECT_EQ(r2, load_document("p1").revision);
  try {
    (void)save_inner("p1", first, r1);
    FAIL() << "a save with an old revision went through";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), kStale);
  }
  EXPECT_EQ(load("p1"), second);
  // Every committed save queued exactly one change and left no intent behind.
  EXPECT_EQ(intents_->queued_digests().size(), 2u);
  EXPECT_FALSE(fs::exists(JournalIntents::intent_path(file(), kDocumentKind)));
}

TEST(ShotlistFreshness, NewestInstantThenShotCounts) {
  struct Case {
    const char* name;
    Lists stored;
    Lists incoming;
    bool stale;
  };
  const Case cases[] = {
      {"nothing stored", {}, {}, false},
      {"incoming one second older",
       {list("a", "2026-03-01T10:00:01Z")},
       {list("a", "2026-03-01T10:00:00Z")},
       true},
      {"the same instant in another offset",
       {list("a", "2026-03-01T10:00:00Z"), list("b", "junk")},
       {list("a", "2026-03-01T12:00:00+02:00")},
       false},
      {"newer incoming",
       {list("a", "2026-03-01T10:00:00Z")},
       {list("a", "2026-03-02T00:00:00.5Z")},
       false},
      {"empty incoming over stored lists", {list("a", "2026-03-01T10:00:00Z")}, {}, true},
      {"only the stored side has a time",
       {list("a", "2026-03-01T10:00:00Z")},
       {list("a", "")},
       true},
      {"only the incoming side has a time",
       {list("a", "")},
       {list("a", "2026-01-01T00:00:00Z")},
       false},
      {"no times, fewer shots", {list("a", "", 3)}, {list("a", "x", 1), list("b", "", 1)}, true},
      {"no times, as many shots", {list("a", "", 2)}, {list("a", "x", 1), list("b", "", 1)}, false},
      {"no times, empty incoming over an empty list", {list("a", "")}, {}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_stale_without_revision(c.stored, c.incoming), c.stale) << c.name;
}

TEST_F(ShotlistStoreTest, SaveWithoutARevisionAppliesTheFreshnessTest) {
  (void)save_inner("p1", {list("a", "2026-03-01T10:00:01Z")}, std::nullopt);
  EXPECT_THROW((void)save_inner("p1", {list("a", "2026-03-01T10:00:00Z")}, std::nullopt), AppError);
  (void)save_inner("p1", {list("a", "2026-03-01T12:00:01+02:00")}, std::nullopt);
  // Over a missing file only the revision of "[]" is current.
  fs::remove(file());
  EXPECT_THROW((void)save_inner("p1", {}, "sha256:0"), AppError);
  EXPECT_NO_THROW((void)save_inner("p1", {}, load_document("p1").revision));
}

TEST_F(ShotlistStoreTest, AnUnreadableStoredFileIsOverwritten) {
  // A link to a folder cannot be read (a read error, not lists that fail to parse): the save
  // skips its test and its rename replaces the link.
  fs::create_directories(file().parent_path());
  fs::create_directories(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", file());
  EXPECT_THROW((void)load("p1"), AppError);
  const Lists lists = {list("a", "")};
  EXPECT_NO_THROW((void)save_inner("p1", lists, "sha256:whatever"));
  EXPECT_EQ(load("p1"), lists);

  // Text that is not lists, without a backup, reads as none: only the revision of "[]" fits.
  spit(file(), "{not json");
  EXPECT_THROW((void)save_inner("p1", lists, "sha256:whatever"), AppError);
  EXPECT_NO_THROW((void)save_inner("p1", lists, load_document("p1").revision));
}

TEST_F(ShotlistStoreTest, SilentSaveRunsItsGuardBeforeReading) {
  // The stored "file" is a folder: reading it fails, so only a guard run first answers its own
  // error.
  fs::create_directories(file());
  const auto refuse = [] {
    throw AppError::config("Guest replay is waiting for pending local document edits");
  };
  try {
    (void)save_silent_if_revision_checked("p1", {}, "sha256:x", refuse);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Guest replay is waiting for pending local document edits");
  }
  EXPECT_THROW((void)save_silent_if_revision_checked("p1", {}, "sha256:x", [] {}), AppError);
  fs::remove(file());

  // It writes with the loaded revision, queues nothing and records no intent.
  const Lists lists = {list("a", "2026-03-01T10:00:00Z", 1)};
  const std::string revision =
      save_silent_if_revision_checked("p1", lists, load_document("p1").revision, [] {});
  EXPECT_EQ(revision, load_document("p1").revision);
  EXPECT_TRUE(intents_->queued_digests().empty());
  EXPECT_FALSE(fs::exists(JournalIntents::intent_path(file(), kDocumentKind)));
  EXPECT_THROW((void)save_silent_if_revision_checked("p1", {}, "sha256:old", [] {}), AppError);
}

TEST_F(ShotlistStoreTest, CrashSweepLeavesOldOrNewAndOneChangePerCommittedSave) {
  const Lists before = {list("a", "2026-03-01T10:00:00Z", 1)};
  const Lists after = {list("a", "2026-03-01T11:00:00Z", 3)};
  const std::string old_bytes = json::to_pretty(before);
  const std::string new_bytes = json::to_pretty(after);
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "projects");
    fs::remove(root() / "outbox.txt");
    spit(file(), old_bytes);
  };
  sweep.operation = [&] { (void)save_inner("p1", after, document_revision(before)); };
  sweep.recover = [&](const test::CrashPoint&) { (void)reconcile_sync_intent("p1"); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string now = slurp(file());
    ASSERT_TRUE(now == old_bytes || now == new_bytes) << "step " << at.step;
    const std::size_t queued = intents_->queued_digests().size();
    EXPECT_EQ(queued, now == new_bytes ? 1u : 0u) << "step " << at.step;
    EXPECT_FALSE(fs::exists(JournalIntents::intent_path(file(), kDocumentKind)))
        << "step " << at.step;
    if (at.completed) {
      EXPECT_EQ(now, new_bytes);
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::shotlist
