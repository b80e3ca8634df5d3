// The action execution journal on real files: its file form and strict reader, begin, settle and
// acknowledge with their refusals, the entry cap, concurrent callers and crashes mid-save.

#include "actions/action_journal.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::actions::action_journal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Phase = ActionExecutionPhase;

// The incarnation most tests work in: project, organisation and creation time. Changing any one of
// them gives a scope with keys of its own.
const ActionScope kScope{"p1", "o1", "2026-01-01T00:00:00+00:00"};
const std::string kDigest(64, 'a');

// Midnight UTC on 14 March 2026, the start of the fake clock. Expected timestamps are this plus
// the advances, so 1500 ms later reads 2026-03-14T00:00:01.500+00:00.
SystemTime t0() {
  return SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14).time_since_epoch());
}

// A successful outcome without `quiet` or an undo spec, so its JSON holds just `ok` and `confirm`.
ActionExecutionOutcome outcome(std::string confirm) {
  return ActionExecutionOutcome{true, std::move(confirm), std::nullopt, std::nullopt};
}

// "ok", the begin's kind (with its outcome), or "status text" / the error's message.
template <class F> std::string answer(F&& f) {
  // Reduces a call to one comparable string. The return type picks the branch at compile time:
  // void calls give "ok" and others their compact JSON. AppError becomes text, so a refusal can be
  // compared in the same way as a result.
  try {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      f();
      return "ok";
    } else if constexpr (std::is_same_v<R, ActionExecutionBegin>) {
      return json::to_compact(f());
    } else {
      return json::to_compact(f());
    }
  } catch (const AppError& e) {
    if (const auto* c = e.get<app_error::Client>()) return std::to_string(c->status) + " " + c->text;
    return e.message();
  }
}

// Runs the journal on real files with a fake clock, so timestamps are exact. The helpers below can
// read and write the file directly, which lets a test set up or inspect states without going
// through begin, settle and acknowledge.
class ActionJournalTest : public test::TempRootTest {
 protected:
  // The clock is shared by the whole process, so the previous one is kept and put back in the
  // destructor.
  ActionJournalTest() : clock_(std::make_shared<FakeClock>(t0())) { previous_ = set_clock(clock_); }
  ~ActionJournalTest() override { set_clock(previous_); }

  static fs::path path() { return journal_path(); }
  static std::string read_text(const fs::path& p) {
    // Opened as binary so that comparisons see the exact bytes.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void write_text(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  }
  // load_in and save_in take a path and leave locking to the caller, so these helpers hold
  // journal_lock around them. It is released on return, before a test calls begin or settle.
  static std::vector<ActionExecutionEntry> entries() {
    std::lock_guard lock(journal_lock());
    return load_in(path());
  }
  // Replaces the whole list without the checks of begin and settle, so a test can store a thousand
  // entries or a settled one with no outcome.
  static void put(const std::vector<ActionExecutionEntry>& list) {
    std::lock_guard lock(journal_lock());
    save_in(path(), list);
  }
  // The file's inode: an atomic replace gives a new one, so an unchanged inode means no write.
  static ino_t inode() {
    struct stat st {};
    // A missing file gives 0, so creating the journal also counts as a change.
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static ActionExecutionEntry entry(std::string key, Phase phase, const ActionScope& scope = kScope) {
    ActionExecutionEntry e;
    e.execution_key = std::move(key);
    e.project_id = scope.project_id;
    e.org_id = scope.org_id;
    e.project_created_at = scope.project_created_at;
    e.action = "add_note";
    e.action_digest = kDigest;
    e.phase = phase;
    // Keeps the usual rule that an outcome exists once the phase is past intent. The text carries
    // the key, so a replayed outcome shows which entry it came from.
    if (phase != Phase::Intent) e.outcome = outcome("Done " + e.execution_key);
    // Earlier than the fake clock's start, so an entry stamped by a later operation can be told
    // from an untouched one.
    e.created_at = e.updated_at = "2026-03-01T00:00:00+00:00";
    return e;
  }
  void advance(std::chrono::milliseconds d) { clock_->advance(d); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Clock> previous_;
};

// ---- records and file -------------------------------------------------------------------

TEST_F(ActionJournalTest, TheFileIsAPrettyArrayInTheRecordsKeyOrder) {
  // Mixed case on purpose: the expected file below holds the digest in lower case.
  const std::string digest = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  ASSERT_EQ(answer([&] { return begin(kScope, "k1", "add_note", digest); }), R"({"kind":"execute"})");
  // Separates begin from settle, so the first entry's updated_at differs from its created_at while
  // the second entry, begun later, has both equal.
  advance(std::chrono::milliseconds(1500));
  // An empty FreeJson stands for a null payload, which has to appear in the file as "payload":
  // null.
  ActionExecutionOutcome done{true, "Added", std::nullopt,
                              types::ActionUndoSpec{"delete_note", types::FreeJson(), "Removed"}};
  ASSERT_EQ(settle(kScope, "k1", done), done);
  // An absent organisation is written as null, whereas the outcome of an intent is left out
  // altogether.
  ASSERT_EQ(answer([&] { return begin({"p2", std::nullopt, "c"}, "k2", "a", kDigest); }),
            R"({"kind":"execute"})");
  EXPECT_EQ(read_text(path()), R"([
  {
    "execution_key": "k1",
    "project_id": "p1",
    "org_id": "o1",
    "project_created_at": "2026-01-01T00:00:00+00:00",
    "action": "add_note",
    "action_digest": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
    "phase": "settled",
    "outcome": {
      "ok": true,
      "confirm": "Added",
      "undoSpec": {
        "action": "delete_note",
        "payload": null,
        "undone": "Removed"
      }
    },
    "created_at": "2026-03-14T00:00:00+00:00",
    "updated_at": "2026-03-14T00:00:01.500+00:00"
  },
  {
    "execution_key": "k2",
    "project_id": "p2",
    "org_id": null,
    "project_created_at": "c",
    "action": "a",
    "action_digest": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "phase": "intent",
    "created_at": "2026-03-14T00:00:01.500+00:00",
    "updated_at": "2026-03-14T00:00:01.500+00:00"
  }
])");
}

TEST_F(ActionJournalTest, TheReaderRefusesTheWholeFileForAnyFaultyEntry) {
  const std::string good =
      R"({"execution_key":"k","project_id":"p1","org_id":"o1","project_created_at":"c",)"
      R"("action":"a","action_digest":"d","phase":"settled","outcome":{"ok":true,"confirm":"x"},)"
      R"("created_at":"t1","updated_at":"t2"})";
  // Removes one key from the good entry, so each row has a single fault and a refusal can only
  // come from that.
  const auto without = [&](const std::string& key) {
    Json j = Json::parse(good);
    j.erase(key);
    return j.dump();
  };
  // Takes the replacement as JSON text, so a row can supply a number, a string or an object.
  const auto with = [&](const std::string& key, const std::string& value_text) {
    Json j = Json::parse(good);
    j[key] = Json::parse(value_text);
    return j.dump();
  };
  // org_id and outcome are the two keys an entry may lack. The repeated key is spliced into the
  // text by cutting the closing brace, since a parsed object could not hold `phase` twice.
  const struct {
    std::string what;
    std::string file;
    bool readable;
  } cases[] = {
      {"as written", "[" + good + "]", true},
      {"no org_id", "[" + without("org_id") + "]", true},
      {"no outcome", "[" + without("outcome") + "]", true},
      {"missing execution_key", "[" + without("execution_key") + "]", false},
      {"missing project_id", "[" + without("project_id") + "]", false},
      {"missing project_created_at", "[" + without("project_created_at") + "]", false},
      {"missing action", "[" + without("action") + "]", false},
      {"missing action_digest", "[" + without("action_digest") + "]", false},
      {"missing phase", "[" + without("phase") + "]", false},
      {"missing created_at", "[" + without("created_at") + "]", false},
      {"missing updated_at", "[" + without("updated_at") + "]", false},
      {"repeated key", "[" + good.substr(0, good.size() - 1) + R"(,"phase":"settled"})" + "]", false},
      {"key of another type", "[" + with("execution_key", "5") + "]", false},
      {"organisation of another type", "[" + with("org_id", "7") + "]", false},
      {"outcome of another type", "[" + with("outcome", R"("done")") + "]", false},
      {"outcome without confirm", "[" + with("outcome", R"({"ok":true})") + "]", false},
      {"phase in capitals", "[" + with("phase", R"("Settled")") + "]", false},
      {"phase of another word", "[" + with("phase", R"("done")") + "]", false},
      {"phase as an object", "[" + with("phase", R"({"settled":null})") + "]", false},
      {"one good entry and one faulty", "[" + good + "," + without("phase") + "]", false},
      {"not an array", good, false},
  };
  for (const auto& c : cases) {
    write_text(path(), c.file);
    // A row passes by returning when readable or by throwing when not; either route checks the
    // flag, so an unexpected result fails both ways.
    try {
      (void)entries();
      EXPECT_TRUE(c.readable) << c.what << " was read";
    } catch (const AppError& e) {
      EXPECT_FALSE(c.readable) << c.what << ": " << e.message();
      // Each fault must surface as a JSON error, not an I/O error, and name the journal.
      EXPECT_TRUE(e.is<app_error::Json>()) << c.what << ": " << e.message();
      EXPECT_NE(e.message().find(path().string()), std::string::npos)
          << c.what << ": the error names the file: " << e.message();
    }
    // Holds for refused files as well: the reader neither repairs nor replaces a journal it cannot
    // accept.
    EXPECT_EQ(read_text(path()), c.file) << c.what << ": a read changes nothing";
  }
}

TEST_F(ActionJournalTest, WhatReadsAsAbsentIsWrittenBackByTheRecordsRules) {
  // The first entry has no org_id, nulls for the optional outcome fields, and the unknown keys
  // `extra` and `more`. The second has a null payload inside a real undo spec.
  write_text(path(),
             R"([{"execution_key":"k","project_id":"p1","project_created_at":"c","action":"a",)"
             R"("action_digest":"d","phase":"settled","extra":{"kept":false},)"
             R"("outcome":{"ok":true,"confirm":"x","quiet":null,"undoSpec":null,"more":1},)"
             R"("created_at":"t1","updated_at":"t2"},)"
             R"({"execution_key":"k2","project_id":"p1","org_id":null,"project_created_at":"c",)"
             R"("action":"a","action_digest":"d","phase":"acknowledged","outcome":{"ok":false,)"
             R"("confirm":"","undoSpec":{"action":"u","payload":null,"undone":"v"}},)"
             R"("created_at":"t1","updated_at":"t2"}])");
  const std::vector<ActionExecutionEntry> read = entries();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].org_id, std::nullopt);
  // Saving what was read shows the rules: a missing org_id comes back as null, null optional
  // fields and unknown keys disappear, and the null payload survives.
  put(read);
  // The file is indented, so it is compacted before comparing; key order still counts.
  EXPECT_EQ(json::compact_of_pretty(read_text(path())),
            R"([{"execution_key":"k","project_id":"p1","org_id":null,"project_created_at":"c",)"
            R"("action":"a","action_digest":"d","phase":"settled","outcome":{"ok":true,"confirm":"x"},)"
            R"("created_at":"t1","updated_at":"t2"},)"
            R"({"execution_key":"k2","project_id":"p1","org_id":null,"project_created_at":"c",)"
            R"("action":"a","action_digest":"d","phase":"acknowledged","outcome":{"ok":false,)"
            R"("confirm":"","undoSpec":{"action":"u","payload":null,"undone":"v"}},)"
            R"("created_at":"t1","updated_at":"t2"}])");
}

TEST_F(ActionJournalTest, TheFirstSaveWritesAnEmptyJournalAndItsBackupFirst) {
  // With neither journal nor backups, a read gives an empty list instead of an error.
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(fs::exists(path())) << "a read creates nothing";
  ASSERT_EQ(answer([&] { return begin(kScope, "k", "a", kDigest); }), R"({"kind":"execute"})");
  const std::vector<fs::path> backups = fsutil::newest_backups(path());
  // The one backup holds "[]", not the new entry: an empty journal is written first and backed up
  // when the entry is saved. From then on a lost journal can be told from one that never existed.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), "[]");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(ActionJournalTest, AMissingJournalWithBackupsFailsEveryOperationAndIsNotRecreated) {
  // Saved twice so that backups certainly exist when the journal is removed.
  put({entry("k", Phase::Settled)});
  put({entry("k", Phase::Settled)});
  fs::remove(path());
  ASSERT_FALSE(fsutil::newest_backups(path()).empty());
  const std::string want =
      "io: " + path().string() + " is missing while older safety evidence exists";
  types::Registry r;
  // The transition drops this project, so the guard is asked about a registry that really loses
  // something.
  r.projects.push_back(types::Project{});
  EXPECT_EQ(answer([&] { return begin(kScope, "k", "a", kDigest); }), want);
  EXPECT_EQ(answer([&] { return settle(kScope, "k", outcome("x")); }), want);
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {"k"}); }), want);
  EXPECT_EQ(answer([&] { validate_registry_transition(r, types::Registry{}); }), want);
  // Creating a fresh journal here would forget which actions had already run, and they could run
  // again.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ActionJournalTest, AFileThatCannotBeReadIsAnIoErrorNamingIt) {
  // A folder at the journal's path exists but cannot be read, which is a different case from a
  // missing file.
  fs::create_directories(path());  // reading a folder fails with EISDIR
  try {
    (void)entries();
    FAIL() << "read";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is<app_error::Io>()) << e.message();
    // The system's code is carried in the error, so callers can tell one I/O failure from another.
    EXPECT_EQ(e.get<app_error::Io>()->os_code, EISDIR);
    EXPECT_NE(e.message().find(path().string()), std::string::npos) << e.message();
  }
}

// ---- begin --------------------------------------------------------------------------------

TEST_F(ActionJournalTest, BeginChecksKeyActionAndDigestInBytes) {
  // "é" takes two bytes in UTF-8, so 256 of them make 512 bytes, the longest key accepted. A limit
  // counted in characters would also let the same string plus "x" through, at 257.
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "é";
  std::string smile128;
  // Four bytes each, so 128 of them again make 512 bytes.
  for (int i = 0; i < 128; ++i) smile128 += "\U0001F600";
  std::string e64;
  // 64 two-byte characters make 128 bytes, the longest action name accepted.
  for (int i = 0; i < 64; ++i) e64 += "é";
  const std::string bad_key = "400 The action execution key is invalid.";
  const std::string bad_action = "400 The action name is invalid.";
  const std::string bad_digest = "400 The action payload digest is invalid.";
  const std::string execute = R"({"kind":"execute"})";
  // Accepted rows use different keys, so each is a first begin and answers "execute" instead of
  // meeting an earlier row's entry.
  const struct {
    std::string key, action, digest, want;
  } cases[] = {
      {"", "a", kDigest, bad_key},
      {e256, "a", kDigest, execute},  // 512 bytes
      {smile128, "a", kDigest, execute},
      {e256 + "x", "a", kDigest, bad_key},
      {"k1", "", kDigest, bad_action},
      {"k2", e64, kDigest, execute},  // 128 bytes
      {"k3", e64 + "x", kDigest, bad_action},
      {"k4", "a", std::string(63, 'a'), bad_digest},
      {"k5", "a", std::string(65, 'a'), bad_digest},
      {"k6", "a", std::string(63, 'a') + "g", bad_digest},
      {"k7", "a", std::string(63, 'a') + " ", bad_digest},
      {"k8", "a", std::string(64, 'F'), execute},
      // Checked before the journal is read: the key is refused even with a wrong digest too.
      {"", "", "", bad_key},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer([&] { return begin(kScope, c.key, c.action, c.digest); }), c.want)
        << c.key.size() << "-byte key, " << c.action.size() << "-byte action, digest " << c.digest;
  }
  const std::vector<ActionExecutionEntry> stored = entries();
  // The four accepted rows are the two 512-byte keys, k2 and k8; refused ones left nothing behind.
  // Index 3 is therefore k8, whose digest of capital F is stored in lower case.
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].action_digest, std::string(64, 'f'));
  // The same payload in either case is recognised.
  for (const std::string& d : {std::string(64, 'f'), std::string(64, 'F')}) {
    // A digest compared without regard to case gives "indeterminate"; a mismatch would have been
    // the 409 for another payload.
    EXPECT_EQ(answer([&] { return begin(kScope, "k8", "a", d); }), R"({"kind":"indeterminate"})");
  }
}

// Every phase of one key against every event: the answer, the phase after it and whether the
// journal was written.
TEST_F(ActionJournalTest, EachPhaseAnswersEachEvent) {
  // Rows that start at intent settle with this outcome, and later settles offer "Second". Finding
  // "First" everywhere shows that a stored outcome is never replaced.
  const std::string first = json::to_compact(outcome("First"));
  const struct {
    const char* from;
    const char* event;
    const char* to;
    std::string want;
    bool writes;
  } cases[] = {
      {"none", "begin", "intent", R"({"kind":"execute"})", true},
      {"none", "settle", "none", "404 The action execution intent was not found.", false},
      {"none", "acknowledge", "none", "ok", false},
      {"intent", "begin", "intent", R"({"kind":"indeterminate"})", false},
      {"intent", "settle", "settled", first, true},
      {"intent", "acknowledge", "intent",
       "409 The action cannot be acknowledged before its outcome is durable.", false},
      {"settled", "begin", "settled", R"({"kind":"settled","outcome":)" + first + "}", false},
      {"settled", "settle", "settled", first, false},
      {"settled", "acknowledge", "acknowledged", "ok", true},
      {"acknowledged", "begin", "acknowledged", R"({"kind":"settled","outcome":)" + first + "}",
       false},
      {"acknowledged", "settle", "acknowledged", first, false},
      {"acknowledged", "acknowledge", "acknowledged", "ok", false},
      {"intent", "begin other digest", "intent",
       "409 That execution key was already used for another action payload.", false},
      {"settled", "begin other action", "settled",
       "409 That execution key was already used for another action payload.", false},
      {"acknowledged", "begin other digest", "acknowledged",
       "409 That execution key was already used for another action payload.", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string from = c.from;
    const std::string event = c.event;
    const std::string key = "key" + std::to_string(round++);
    // Starts each row with one unrelated entry, so the file exists and its inode can be compared
    // even when the key itself is unknown.
    put({entry("other", Phase::Settled)});
    // The starting phase is built with the real calls, one step at a time: begin, then settle,
    // then acknowledge.
    if (from != "none") ASSERT_EQ(answer([&] { return begin(kScope, key, "add_note", kDigest); }), R"({"kind":"execute"})");
    if (from == "settled" || from == "acknowledged") ASSERT_EQ(settle(kScope, key, outcome("First")), outcome("First"));
    if (from == "acknowledged") acknowledge_many_after_marker(kScope, {key});
    advance(std::chrono::seconds(3));
    // Taken after the setup, so only the event under test can change it.
    const ino_t before = inode();

    std::string got;
    if (event == "begin") got = answer([&] { return begin(kScope, key, "add_note", kDigest); });
    if (event == "begin other digest")
      got = answer([&] { return begin(kScope, key, "add_note", std::string(64, 'b')); });
    if (event == "begin other action")
      got = answer([&] { return begin(kScope, key, "add_link", kDigest); });
    if (event == "settle") {
      // From intent the outcome is new. From the later phases a different one is offered, and the
      // answer must still be the stored one.
      got = answer([&] { return settle(kScope, key, from == "intent" ? outcome("First") : outcome("Second")); });
    }
    if (event == "acknowledge") got = answer([&] { acknowledge_many_after_marker(kScope, {key}); });

    const std::string label = from + " / " + event;
    EXPECT_EQ(got, c.want) << label;
    // Only three transitions write: a first begin, the settle of an intent and the acknowledgement
    // of a settled entry. Repeats and refusals leave the file alone.
    EXPECT_EQ(inode() != before, c.writes) << label;
    std::string to = "none";
    for (const ActionExecutionEntry& e : entries()) {
      if (e.execution_key != key) continue;
      to = e.phase == Phase::Intent ? "intent" : e.phase == Phase::Settled ? "settled" : "acknowledged";
      // An entry has an outcome exactly when it is past intent; an acknowledged one keeps it, so a
      // repeated begin can still replay it.
      EXPECT_EQ(e.outcome.has_value(), to != "intent") << label;
      if (e.outcome) EXPECT_EQ(*e.outcome, outcome("First")) << label;
    }
    EXPECT_EQ(to, c.to) << label;
  }
}

TEST_F(ActionJournalTest, KeysBelongToOneIncarnation) {
  // Same project id and organisation with a later creation time, as after a delete and a new
  // creation under that id.
  const ActionScope recreated{"p1", "o1", "2026-02-02T00:00:00+00:00"};
  // Differs from kScope only in having no organisation, which is enough to make it another scope.
  const ActionScope no_org{"p1", std::nullopt, kScope.project_created_at};
  ASSERT_EQ(answer([&] { return begin(kScope, "k", "a", kDigest); }), R"({"kind":"execute"})");
  settle(kScope, "k", outcome("Old"));
  acknowledge_many_after_marker(kScope, {"k"});
  // The project deleted and created again under its id: the key starts afresh.
  EXPECT_EQ(answer([&] { return begin(recreated, "k", "a", kDigest); }), R"({"kind":"execute"})");
  // The action differs from the one stored under "k" in kScope, yet there is no 409, because the
  // clash check covers one scope only.
  EXPECT_EQ(answer([&] { return begin(no_org, "k", "other", kDigest); }), R"({"kind":"execute"})");
  EXPECT_EQ(answer([&] { return settle(recreated, "k", outcome("New")); }),
            json::to_compact(outcome("New")));
  // The old incarnation still replays "Old" after the new one stored "New" under the same key.
  EXPECT_EQ(answer([&] { return begin(kScope, "k", "a", kDigest); }),
            R"({"kind":"settled","outcome":{"ok":true,"confirm":"Old"}})");
  const std::vector<ActionExecutionEntry> stored = entries();
  ASSERT_EQ(stored.size(), 3u);
  // New entries go to the end, so the stored order follows the three begins.
  EXPECT_EQ(stored[1].project_created_at, recreated.project_created_at);
  EXPECT_EQ(stored[2].org_id, std::nullopt);
}

TEST_F(ActionJournalTest, TheCapEvictsTheFirstAcknowledgedEntryOnly) {
  // Even indexes are settled and odd ones are intents; the listed ones then become acknowledged.
  // The list is returned so that the file can be compared with it afterwards.
  const auto fill = [&](std::size_t n, std::vector<std::size_t> acknowledged) {
    std::vector<ActionExecutionEntry> list;
    for (std::size_t i = 0; i < n; ++i) list.push_back(entry("k" + std::to_string(i), i % 2 ? Phase::Intent : Phase::Settled));
    for (std::size_t i : acknowledged) list[i].phase = Phase::Acknowledged;
    put(list);
    return list;
  };
  const std::string full =
      "507 The action safety journal is full of unacknowledged actions; no new action was run.";

  // 999 entries: the new one is appended, nothing evicted.
  std::vector<ActionExecutionEntry> before = fill(999, {});
  ASSERT_EQ(answer([&] { return begin(kScope, "new", "add_note", kDigest); }), R"({"kind":"execute"})");
  std::vector<ActionExecutionEntry> after = entries();
  ASSERT_EQ(after.size(), 1000u);
  // The 999 old entries keep their content and order, and the new one takes the last place,
  // bringing the journal to its cap of 1000.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));

  // 1000 entries, none acknowledged: a new key is refused, known keys still answer.
  const std::string text = read_text(path());
  EXPECT_EQ(answer([&] { return begin(kScope, "newer", "add_note", kDigest); }), full);
  // The cap concerns new keys only. k0 is even and so settled, k1 is odd and an intent, and both
  // answer from their stored state.
  EXPECT_EQ(answer([&] { return begin(kScope, "k0", "add_note", kDigest); }),
            R"({"kind":"settled","outcome":{"ok":true,"confirm":"Done k0"}})");
  EXPECT_EQ(answer([&] { return begin(kScope, "k1", "add_note", kDigest); }), R"({"kind":"indeterminate"})");
  // Neither the refusal nor the two replays rewrote the file.
  EXPECT_EQ(read_text(path()), text);

  // 1000 entries, two acknowledged: the first of them goes, the new one is appended at the end.
  before = fill(1000, {500, 700});
  ASSERT_EQ(answer([&] { return begin(kScope, "new", "add_note", kDigest); }), R"({"kind":"execute"})");
  after = entries();
  ASSERT_EQ(after.size(), 1000u);
  // Taking index 500 out of the old list leaves 999 entries, which must match the first 999 now
  // stored.
  before.erase(before.begin() + 500);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_EQ(after.back().execution_key, "new");
  // The entry from index 700 moved down one place when 500 went, and it is still there: one begin
  // evicts one entry.
  EXPECT_EQ(after[699].phase, Phase::Acknowledged);
  // The evicted key is unknown again.
  EXPECT_EQ(answer([&] { return begin(kScope, "k500", "add_note", kDigest); }), R"({"kind":"execute"})");
  // Beginning k500 again needs room, so k700 at index 699 is evicted and k701 moves into its
  // place.
  EXPECT_EQ(entries()[699].execution_key, "k701") << "the second acknowledged entry went now";
}

// ---- settle -------------------------------------------------------------------------------

TEST_F(ActionJournalTest, SettleRefusesOutcomesTheJournalCannotHoldBeforeReadingIt) {
  const std::string too_large = "413 The action outcome is too large for the safety journal.";
  // The size of the JSON around an empty `confirm`. Each "x" adds one byte, so kMaxOutcomeBytes -
  // frame of them land exactly on the cap and one more goes over.
  const std::size_t frame = json::to_compact(outcome("")).size();
  const ActionExecutionOutcome at_cap = outcome(std::string(kMaxOutcomeBytes - frame, 'x'));
  const ActionExecutionOutcome over_cap = outcome(std::string(kMaxOutcomeBytes - frame + 1, 'x'));
  ASSERT_EQ(json::to_compact(at_cap).size(), kMaxOutcomeBytes);

  // In the file an undo payload sits four levels down (array, entry, outcome, undo spec): 123
  // levels of its own fill the reader's limit of 127.
  const auto nested = [](int depth) {
    // Nests `depth` arrays in the payload. With the four levels around it, 123 reaches 127 and is
    // accepted, while 124 makes 128, which the reader would refuse.
    ActionExecutionOutcome o = outcome("deep");
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    o.undo_spec = types::ActionUndoSpec{"undo", types::FreeJson(*json::parse_value(text)), "u"};
    return o;
  };

  // If settle read the journal first, this text would give a JSON error. The 413 shows that the
  // outcome is checked before the file and before the key is looked up.
  write_text(path(), "not json");
  EXPECT_EQ(answer([&] { return settle(kScope, "unknown", over_cap); }), too_large);
  EXPECT_EQ(answer([&] { return settle(kScope, "unknown", nested(124)); }), too_large);

  put({});
  // Four intents: a and b meet the refusals, c and d the largest accepted size and depth.
  for (const char* key : {"a", "b", "c", "d"}) ASSERT_EQ(answer([&] { return begin(kScope, key, "x", kDigest); }), R"({"kind":"execute"})");
  const std::string text = read_text(path());
  EXPECT_EQ(answer([&] { return settle(kScope, "a", over_cap); }), too_large);
  EXPECT_EQ(answer([&] { return settle(kScope, "b", nested(124)); }), too_large);
  // A stored outcome that the reader rejects would make the whole journal unreadable and block
  // every later operation, so it must be refused before writing.
  EXPECT_EQ(read_text(path()), text) << "a refused outcome writes nothing";

  EXPECT_EQ(settle(kScope, "c", at_cap), at_cap);
  EXPECT_EQ(settle(kScope, "d", nested(123)), nested(123));
  // Reading the file back proves that both limits agree with what the reader accepts. Entries
  // stand in begin order, so c is at index 2 and d at 3.
  const std::vector<ActionExecutionEntry> stored = entries();  // the journal still reads
  EXPECT_EQ(stored[2].outcome, at_cap);
  EXPECT_EQ(stored[3].outcome, nested(123));
}

TEST_F(ActionJournalTest, ASettledEntryWithoutItsOutcomeIsAConflict) {
  ActionExecutionEntry broken = entry("k", Phase::Settled);
  // settle always stores an outcome with the phase, so this state is written directly through put.
  broken.outcome.reset();
  ActionExecutionEntry acked = entry("k2", Phase::Acknowledged);
  acked.outcome.reset();
  put({broken, acked});
  // The new outcome is not used to fill the gap; settle reports a conflict for the settled and the
  // acknowledged entry alike.
  EXPECT_EQ(answer([&] { return settle(kScope, "k", outcome("x")); }),
            "409 The settled action is missing its durable outcome.");
  EXPECT_EQ(answer([&] { return settle(kScope, "k2", outcome("x")); }),
            "409 The settled action is missing its durable outcome.");
  // A begin replays only an outcome that is there.
  EXPECT_EQ(answer([&] { return begin(kScope, "k", "add_note", kDigest); }), R"({"kind":"indeterminate"})");
  // Acknowledging looks for the outcome as well as the phase: "settled" alone is not enough.
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {"k"}); }),
            "409 The action cannot be acknowledged before its outcome is durable.");
}

// ---- acknowledge --------------------------------------------------------------------------

TEST_F(ActionJournalTest, AcknowledgeTakesAllKeysOrNone) {
  const std::string not_durable = "409 The action cannot be acknowledged before its outcome is durable.";
  // The list order matters below, where entries are checked by index: 0 and 3 can be acknowledged,
  // 1 is an intent and 2 is already done.
  put({entry("settled", Phase::Settled), entry("intent", Phase::Intent), entry("acked", Phase::Acknowledged),
       entry("settled2", Phase::Settled)});
  const std::string text = read_text(path());
  // The intent comes last, after a key that could have been acknowledged. The unchanged file shows
  // that nothing is saved for "settled" when a later key is refused, and that unknown keys are
  // passed over.
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {"unknown", "settled", "intent"}); }), not_durable);
  EXPECT_EQ(read_text(path()), text);

  // Only already acknowledged (and unknown) keys: nothing to write.
  ino_t before = inode();
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {"acked", "unknown", "acked"}); }), "ok");
  // An unchanged inode shows that the save itself was skipped, which equal text alone would not
  // prove.
  EXPECT_EQ(inode(), before);

  advance(std::chrono::seconds(9));
  // Unknown, repeated and already acknowledged keys are mixed with two settled ones; they neither
  // cause an error nor stop the others.
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {"unknown", "settled", "settled", "acked", "settled2"}); }), "ok");
  const std::vector<ActionExecutionEntry> stored = entries();
  EXPECT_EQ(stored[0].phase, Phase::Acknowledged);
  // Nine seconds after the fake clock's start, in place of the 1 March stamp the entry was built
  // with.
  EXPECT_EQ(stored[0].updated_at, "2026-03-14T00:00:09+00:00");
  EXPECT_EQ(stored[3].updated_at, stored[0].updated_at) << "one clock reading";
  EXPECT_EQ(stored[1].phase, Phase::Intent);
  // Acknowledging again does not move updated_at, even in a call that rewrites the file for other
  // keys.
  EXPECT_EQ(stored[2].updated_at, "2026-03-01T00:00:00+00:00") << "already acknowledged: untouched";
}

TEST_F(ActionJournalTest, AcknowledgeCountsKeysBeforeReading) {
  // An unreadable journal shows which calls get as far as reading it: those that do answer with a
  // JSON error.
  write_text(path(), "not json");
  // No keys means nothing to do, so the broken file is never opened.
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, {}); }), "ok");
  // One key over the limit. Repeats count, since all of them are "k".
  std::vector<std::string> keys(kMaxAcknowledgedKeys + 1, "k");
  EXPECT_EQ(answer([&] { acknowledge_many_after_marker(kScope, keys); }),
            "400 Too many action outcomes were supplied for acknowledgement.");
  keys.pop_back();
  // Exactly at the limit the count check passes, and the error now comes from the reader.
  EXPECT_TRUE(answer([&] { acknowledge_many_after_marker(kScope, keys); }).starts_with("json: " + path().string()));
}

// ---- threads and crashes ------------------------------------------------------------------

TEST_F(ActionJournalTest, ConcurrentBeginsOfOneKeyRunItOnce) {
  for (int round = 0; round < 5; ++round) {
    const std::string key = "k" + std::to_string(round);
    // Each thread writes its own slot, and the strings are read after the joins, so the vector
    // needs no lock.
    std::vector<std::string> answers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { answers[i] = answer([&] { return begin(kScope, key, "a", kDigest); }); });
    }
    for (auto& t : threads) t.join();
    // One caller may run the action. The other seven find its intent and are told the result is
    // unknown, not that they may run it too.
    EXPECT_EQ(std::ranges::count(answers, std::string(R"({"kind":"execute"})")), 1) << key;
    EXPECT_EQ(std::ranges::count(answers, std::string(R"({"kind":"indeterminate"})")), 7) << key;
    // Exactly one entry, so the losing begins did not append duplicates.
    EXPECT_EQ(std::ranges::count(entries(), key, &ActionExecutionEntry::execution_key), 1) << key;
  }
}

TEST_F(ActionJournalTest, ABeginRacingASettleNeverLosesTheOutcome) {
  for (int round = 0; round < 10; ++round) {
    const std::string key = "k" + std::to_string(round);
    ASSERT_EQ(answer([&] { return begin(kScope, key, "a", kDigest); }), R"({"kind":"execute"})");
    // The intent exists before the threads start, so the settle cannot fail with 404 whichever
    // thread runs first.
    std::string settled, repeated, other;
    std::thread settler([&] { settled = answer([&] { return settle(kScope, key, outcome(key)); }); });
    std::thread repeater([&] { repeated = answer([&] { return begin(kScope, key, "a", kDigest); }); });
    // This begin uses another key but rewrites the same file. If reading and saving were not one
    // locked step, it could put back a list read before the settle and drop the outcome.
    std::thread newcomer([&] { other = answer([&] { return begin(kScope, key + "-next", "a", kDigest); }); });
    settler.join();
    repeater.join();
    newcomer.join();
    EXPECT_EQ(settled, json::to_compact(outcome(key)));
    // Either order is correct: before the settle the repeat sees an intent, after it the stored
    // outcome. "execute" would mean running the action twice.
    EXPECT_TRUE(repeated == R"({"kind":"indeterminate"})" ||
                repeated == R"({"kind":"settled","outcome":)" + json::to_compact(outcome(key)) + "}")
        << repeated;
    EXPECT_EQ(other, R"({"kind":"execute"})");
    const auto stored = entries();
    const auto it = std::ranges::find(stored, key, &ActionExecutionEntry::execution_key);
    ASSERT_NE(it, stored.end());
    // Checked on disk, because the settler's own answer could be right even if a later save had
    // overwritten its entry.
    EXPECT_EQ(it->phase, Phase::Settled) << key;
    EXPECT_EQ(it->outcome, outcome(key)) << key;
  }
}

// Adds what the crash sweeps need: a fixed starting state for each run, and a check that the
// journal holds either the list before the operation or the one after it, never a mixture or an
// unreadable file.
class ActionJournalCrashTest : public ActionJournalTest {
 protected:
  // Removes the journal and its backups, then (when `seed` is not empty) saves it four times
  // seconds apart, so that three backups stand and the next save makes a fourth and prunes.
  void reset(const std::vector<ActionExecutionEntry>& seed) {
    fs::remove(path());
    for (const fs::path& b : fsutil::newest_backups(path())) fs::remove(b);
    // An empty seed leaves no file and no backups, so the next operation is a true first save.
    if (seed.empty()) return;
    for (int i = 0; i < 4; ++i) {
      put(seed);
      advance(std::chrono::seconds(3));
    }
  }
  // After a crash the journal reads back as the old or the new list; a finished run is new.
  void check_old_or_new(const test::CrashPoint& at, const std::vector<Phase>& old_phases,
                        const std::vector<Phase>& new_phases) {
    std::vector<Phase> phases;
    // An unreadable journal is recorded with its step and the check returns, so the failure shows
    // where the crash happened.
    try {
      for (const ActionExecutionEntry& e : entries()) phases.push_back(e.phase);
    } catch (const AppError& e) {
      ADD_FAILURE() << "step " << at.step << ": " << e.message();
      return;
    }
    // After a completed operation the old list is no longer acceptable: success was reported, so
    // the change has to be in the file.
    if (at.completed) {
      EXPECT_EQ(phases, new_phases) << "a reported success is on disk";
    } else {
      EXPECT_TRUE(phases == old_phases || phases == new_phases) << "step " << at.step;
    }
    const std::size_t backups = fsutil::newest_backups(path()).size();
    // A crash between making the fourth backup and pruning can leave four; more would mean that
    // backups pile up.
    EXPECT_LE(backups, 4u) << "step " << at.step;
    // Left out for an empty seed, since a first save has not yet built up three backups.
    if (at.completed && !old_phases.empty()) EXPECT_EQ(backups, 3u);
  }
};

TEST_F(ActionJournalCrashTest, BeginIncludingTheFirstSave) {
  // A first save also creates the empty journal, so it has steps of its own that can be cut short;
  // the second pass covers an ordinary save over an existing file.
  for (const bool first : {true, false}) {
    const std::vector<ActionExecutionEntry> seed =
        first ? std::vector<ActionExecutionEntry>{} : std::vector{entry("old", Phase::Settled)};
    test::CrashSweep sweep;
    sweep.setup = [&] { reset(seed); };
    sweep.operation = [&] {
      // The setup removes earlier entries, so each run must answer "execute"; another kind would
      // mean the sweep was exercising a begin that writes nothing.
      if (begin(kScope, "k", "a", kDigest).kind != ActionExecutionBegin::Kind::Execute)
        throw std::runtime_error("not executed");
    };
    sweep.check = [&](const test::CrashPoint& at) {
      if (first) {
        // The old state is the empty list, which covers a crash before the journal exists as well
        // as one after "[]" was written.
        check_old_or_new(at, {}, {Phase::Intent});
      } else {
        check_old_or_new(at, {Phase::Settled}, {Phase::Settled, Phase::Intent});
      }
    };
    EXPECT_GT(test::run_crash_sweep(sweep), 3u);
  }
}

TEST_F(ActionJournalCrashTest, SettleAndAcknowledge) {
  test::CrashSweep sweep;
  // Both sweeps use this setup: a is an intent for the settle, and b is already settled for the
  // acknowledgement.
  sweep.setup = [&] { reset({entry("a", Phase::Intent), entry("b", Phase::Settled)}); };
  sweep.operation = [&] { (void)settle(kScope, "a", outcome("A")); };
  sweep.check = [&](const test::CrashPoint& at) {
    // Only a changes phase; b must read the same in either list.
    check_old_or_new(at, {Phase::Intent, Phase::Settled}, {Phase::Settled, Phase::Settled});
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);

  sweep.operation = [&] {
    // acknowledge_many_in takes the path and works under the caller's lock, like load_in and
    // save_in.
    std::lock_guard lock(journal_lock());
    acknowledge_many_in(path(), kScope, {"b", "unknown"});
  };
  sweep.check = [&](const test::CrashPoint& at) {
    // The unknown key adds nothing to either list. a stays an intent, and b alone moves to
    // acknowledged.
    check_old_or_new(at, {Phase::Intent, Phase::Settled}, {Phase::Intent, Phase::Acknowledged});
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::actions::action_journal
