// The turn recovery store's file: reading and its refusals, the record rules in their order,
// writing with backups, crashes during a save, and finding a record by its locator.

#include "recovery/harness_recovery.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/temp_root.hpp"
#include "recovery/recovery_fixture.hpp"

namespace zorv::recovery::harness_recovery {
namespace {

namespace fs = std::filesystem;
using chat::HarnessRecoveryRecord;

// The smallest record that passes all the rules, so a test can break one of them and know which is
// answering. `n` separates the records: 1 gives message m1 under request r1.
HarnessRecoveryRecord kept_reply(int n, std::optional<std::string> owner = std::nullopt) {
  HarnessRecoveryRecord r;
  r.key = {std::move(owner), "o1", "p1", "2026-01-01T00:00:00Z", "t1", "m" + std::to_string(n)};
  r.request_id = "r" + std::to_string(n);
  // Taken from the key because the two must agree; a differing id or a role other than assistant
  // is refused as not matching the reply's identity.
  r.message.id = r.key.message_id;
  r.message.role = "assistant";
  r.message.content = "<action {}>";
  r.message.timestamp = "2026-01-02T00:00:00Z";
  r.created_at = "2026-01-02T03:04:05+00:00";
  // Has a fraction where createdAt has none, so both forms of timestamp go through the round
  // trips.
  r.updated_at = "2026-01-02T03:04:05.250+00:00";
  return r;
}

// The records are m0 to m(n-1) with matching request ids, all distinct, so the record count is the
// one thing that can make such a store invalid.
HarnessRecoveryStore store_of(int n) {
  HarnessRecoveryStore s;
  for (int i = 0; i < n; ++i) s.records.push_back(kept_reply(i));
  return s;
}

// Goes around `save_in`, so nothing is validated and no backup is made, which is what lets a test
// plant a damaged file. The stream is a temporary and closes at the end of the statement, so the
// bytes are written out before the next load.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Binary mode avoids newline translation, so the comparisons are of the exact bytes on disk.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives "ok" when nothing is thrown, so accepted and refused inputs can share one table.
std::string failure_of(const std::function<void()>& f) { return recovery_test::outcome_of(f); }

class HarnessRecoveryStoreTest : public test::TempRootTest {
 protected:
  fs::path path() const { return recovery_path(); }
};

TEST_F(HarnessRecoveryStoreTest, AMissingFileIsTheEmptyStoreAndSavesAsAnEmptyList) {
  EXPECT_EQ(load_in(path()), HarnessRecoveryStore{});
  save_in(path(), HarnessRecoveryStore{});
  // Pins the file format byte for byte: version before records, two spaces of indentation and no
  // line feed at the end.
  EXPECT_EQ(read_bytes(path()), "{\n  \"version\": 1,\n  \"records\": []\n}");
  EXPECT_EQ(load_in(path()), HarnessRecoveryStore{});

  const HarnessRecoveryStore two = store_of(2);
  save_in(path(), two);
  EXPECT_EQ(load_in(path()), two);
  // A record without authority leaves the key out; the owner is written as null.
  const std::string text = read_bytes(path());
  EXPECT_EQ(text.find("actionAuthority"), std::string::npos);
  EXPECT_NE(text.find("\"accountOwner\": null"), std::string::npos);
}

TEST_F(HarnessRecoveryStoreTest, DamagedFilesAreRefusedWithTheirErrorAndPath) {
  // Listed twice in a row below, this record repeats both its key and its request id. The expected
  // answer there shows that the identity is the one reported.
  const std::string one = json::to_compact(kept_reply(1));
  // Key m2 with request r1 breaks just the request rule, since the two reply identities differ.
  const std::string other_key_same_request = [] {
    HarnessRecoveryRecord r = kept_reply(2);
    r.request_id = "r1";
    return json::to_compact(r);
  }();
  // Breaks a rule of the single record and not of the file. The answer is therefore the record's
  // own 400, which carries no path.
  const std::string as_user = [] {
    HarnessRecoveryRecord r = kept_reply(3);
    r.message.role = "user";
    return json::to_compact(r);
  }();
  // Neither top-level key has a default: leaving out version or records is a json error, and so is
  // anything but white space after the object. The last row holds 1001 valid records, one more
  // than the 1000 allowed. Expectations are prefixes because the parser adds its own text after
  // the path.
  const struct {
    std::string text;
    std::string want;  // prefix of failure_of
  } cases[] = {
      {R"({"version":2,"records":[]})", "config " + path().string() +
                                            ": unsupported harness recovery version 2"},
      {R"({"version":1})", "json " + path().string() + ": "},
      {R"({"records":[]})", "json " + path().string() + ": "},
      {R"({"version":1,"records":[]} [])", "json " + path().string() + ": "},
      {R"({"version":1,"records":[]}garbage)", "json "},
      {"{\"version\":1,\"records\":[" + one + "," + one + "]}",
       "config " + path().string() + ": harness recovery contains a duplicate reply identity"},
      {"{\"version\":1,\"records\":[" + one + "," + other_key_same_request + "]}",
       "config " + path().string() + ": harness recovery contains a request bound to multiple replies"},
      {"{\"version\":1,\"records\":[" + as_user + "]}",
       "400 The harness recovery reply does not match its stable response identity."},
      {json::to_compact(store_of(1001)),
       "config " + path().string() + ": harness recovery contains more live records than its safety bound"},
  };
  for (const auto& c : cases) {
    write_bytes(path(), c.text);
    const std::string got = failure_of([&] { (void)load_in(path()); });
    // The input is cut to 200 characters in the failure message because the row with 1001 records
    // would flood it.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.text.substr(0, 200) << "\n" << got;
  }
  // Other keys are ignored, white space may follow.
  write_bytes(path(), R"({"extra":[1],"version":1,"records":[]} )" "\n");
  EXPECT_EQ(load_in(path()), HarnessRecoveryStore{});
}

TEST_F(HarnessRecoveryStoreTest, TheFileBoundIsExactlySixtyFourMebibytes) {
  const std::string text = json::to_pretty(store_of(3));
  // Trailing white space is allowed, so padding with spaces changes the size and nothing else. 64
  // MiB is 64 * 1024 * 1024 = 67108864 bytes: that size still loads, and one more space is
  // refused.
  std::string at_bound = text;
  at_bound.resize(kMaxStoreBytes, ' ');
  write_bytes(path(), at_bound);
  EXPECT_EQ(load_in(path()), store_of(3));

  at_bound.push_back(' ');
  write_bytes(path(), at_bound);
  EXPECT_EQ(failure_of([&] { (void)load_in(path()); }),
            "config " + path().string() + ": harness recovery exceeds its durable size bound");
}

// Rows that break two rules at once fix the order of the checks. An owner containing DEL together
// with a bad org, for instance, must be answered with the owner's error. Reordering the checks
// changes these answers even though the same records are refused.
TEST_F(HarnessRecoveryStoreTest, RecordRulesRunInOrderAndTheFirstFailureIsTheAnswer) {
  using R = HarnessRecoveryRecord;
  // This text is refused as reply content but accepted as a user request, where it takes one more
  // byte, big + "x", to go over the bound.
  const std::string big(kMaxReplyBytes, 'x');
  // Length limits are tested on both sides where it matters: 512 bytes pass for an org and 513
  // fail. The bytes C2 85 are the UTF-8 form of U+0085, a control character, while C3 A9 is an
  // ordinary letter, so the control check has to look at characters and not at single high bytes.
  const struct {
    const char* what;
    std::function<void(R&)> change;
    std::string want;
  } cases[] = {
      {"null owner", [](R& r) { r.key.account_owner.reset(); }, "ok"},
      {"owner", [](R& r) { r.key.account_owner = ""; }, "400 The harness recovery account owner is invalid."},
      {"owner before org", [](R& r) { r.key.account_owner = "a\x7f"; r.key.org_id = ""; },
       "400 The harness recovery account owner is invalid."},
      {"org", [](R& r) { r.key.org_id = std::string(513, 'o'); }, "400 The harness recovery workspace id is invalid."},
      {"org at 512 bytes", [](R& r) { r.key.org_id = std::string(512, 'o'); }, "ok"},
      {"project before thread", [](R& r) { r.key.context_id = "p\n"; r.key.thread_id = ""; },
       "400 The harness recovery project id is invalid."},
      {"thread 513 bytes", [](R& r) { r.key.thread_id = std::string(513, 't'); },
       "400 The harness recovery thread id is invalid."},
      {"thread line feed", [](R& r) { r.key.thread_id = "t\n1"; }, "400 The harness recovery thread id is invalid."},
      {"message C1 control", [](R& r) { r.key.message_id = "m\xc2\x85"; },
       "400 The harness recovery message id is invalid."},
      {"non-ASCII is no control", [](R& r) { r.key.message_id = r.message.id = "m\xc3\xa9"; }, "ok"},
      {"created-at 257 bytes", [](R& r) { r.key.project_created_at = std::string(257, '1'); },
       "400 The harness recovery project incarnation is invalid."},
      {"created-at before segments", [](R& r) { r.key.project_created_at = ""; r.key.context_id = ".."; },
       "400 The harness recovery project incarnation is invalid."},
      {"project segment", [](R& r) { r.key.context_id = ".."; }, "io Invalid name"},
      {"thread segment before request", [](R& r) { r.key.thread_id = "a/b"; r.request_id = ""; },
       "io Invalid name"},
      {"request id", [](R& r) { r.request_id = ""; }, "400 The harness recovery request id is invalid."},
      {"message id", [](R& r) { r.message.id = "other"; },
       "400 The harness recovery reply does not match its stable response identity."},
      {"role", [](R& r) { r.message.role = "user"; },
       "400 The harness recovery reply does not match its stable response identity."},
      {"reply size", [&big](R& r) { r.message.content = big; },
       "413 The harness recovery reply is too large to retain safely."},
      {"reply before request size",
       [&big](R& r) {
         // The reply and the request are both too large here, and the 413 for the reply must win
         // over the 400 for the request.
         r.message.content = big;
         r.action_authority = chat::HarnessActionAuthority{big + "x", chat::ChatTurnKind::User, std::nullopt};
       },
       "413 The harness recovery reply is too large to retain safely."},
      {"user request at bound",
       [&big](R& r) { r.action_authority = chat::HarnessActionAuthority{big, chat::ChatTurnKind::User, "m"}; },
       "ok"},
      {"user request",
       [&big](R& r) { r.action_authority = chat::HarnessActionAuthority{big + "x", chat::ChatTurnKind::User, "m"}; },
       "400 The original AI request is too large to retain safely."},
      {"created time", [](R& r) { r.created_at = "yesterday"; }, "400 The harness recovery created timestamp is invalid."},
      {"created before updated", [](R& r) { r.created_at = ""; r.updated_at = ""; },
       "400 The harness recovery created timestamp is invalid."},
      {"updated time", [](R& r) { r.updated_at = "2026-01-02T03:04:05+00:00" + std::string(240, '0'); },
       "400 The harness recovery updated timestamp is invalid."},
      {"any offset", [](R& r) { r.updated_at = "2026-01-02T03:04:05.5-07:30"; }, "ok"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row, so changes do not add up. It starts with an owner, otherwise
    // the "null owner" row would change nothing.
    R r = kept_reply(1, "u1");
    c.change(r);
    const std::string got = failure_of([&] { validate_record(r); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
  }
}

TEST_F(HarnessRecoveryStoreTest, ASaveThatBreaksARuleWritesNothing) {
  save_in(path(), store_of(1));
  const std::string before = read_bytes(path());
  HarnessRecoveryStore bad = store_of(2);
  // The first record stays valid and the second is broken, so the unchanged file shows that the
  // whole store is checked before any of it is written.
  bad.records[1].key.thread_id = "";
  EXPECT_EQ(failure_of([&] { save_in(path(), bad); }), "400 The harness recovery thread id is invalid.");
  HarnessRecoveryStore wrong_version = store_of(1);
  wrong_version.version = 3;
  // Saving reports the version without a path, whereas loading the same kind of store puts the
  // file's path in front.
  EXPECT_EQ(failure_of([&] { save_in(path(), wrong_version); }), "config unsupported harness recovery version 3");
  EXPECT_EQ(read_bytes(path()), before);
}

TEST_F(HarnessRecoveryStoreTest, SavesKeepBackupsAndALostFileIsNeverReadAsEmpty) {
  // A clock under the test's control gives the five saves different times, three seconds apart,
  // without waiting.
  auto clock = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'800'000'000)));
  const auto previous = set_clock(clock);
  for (int n = 1; n <= 5; ++n) {
    save_in(path(), store_of(n));
    clock->advance(std::chrono::seconds(3));
  }
  // Five saves have overwritten four earlier stores. The fifth replaced the store of four replies,
  // so that is what the newest backup, first in this list, must hold.
  const std::vector<fs::path> backups = fsutil::newest_backups(path());
  ASSERT_EQ(backups.size(), fsutil::kBackupsKept);
  // The newest backup holds the store before the last save.
  EXPECT_EQ(json::from_text_or_throw<HarnessRecoveryStore>(read_bytes(backups.front())), store_of(4));

  fs::remove(path());
  // The remaining backups are the evidence that replies once existed. Answering with an empty
  // store would lose them silently, so a missing file is empty only when no backups lie beside it.
  EXPECT_EQ(failure_of([&] { (void)load_in(path()); }),
            "io " + path().string() + " is missing while older safety evidence exists");
  // The replacement stays in force until it is put back, so it would otherwise reach the tests
  // that run after this one.
  set_clock(previous);
}

TEST_F(HarnessRecoveryStoreTest, ACrashDuringASaveLeavesTheOldOrTheNewStore) {
  const HarnessRecoveryStore old_store = store_of(1);
  const HarnessRecoveryStore new_store = store_of(2);
  test::CrashSweep sweep;
  // The whole root is cleared, backups included, so the old store is the only earlier state a
  // crash can fall back to.
  sweep.setup = [&] {
    fs::remove_all(root());
    fs::create_directories(root());
    save_in(path(), old_store);
  };
  sweep.operation = [&] { save_in(path(), new_store); };
  sweep.check = [&](const test::CrashPoint& at) {
    HarnessRecoveryStore read;
    // A refused load counts as failure too. In particular the file must not be missing at any step
    // while a backup exists, because the load would then throw.
    ASSERT_NO_THROW(read = load_in(path())) << "step " << at.step;
    EXPECT_TRUE(read == old_store || read == new_store) << "step " << at.step;
    // Once the save has run to its end the old store is no longer an acceptable answer.
    if (at.completed) EXPECT_EQ(read, new_store);
  };
  // Makes sure the sweep really had steps to interrupt; with none, the checks above would prove
  // nothing about a crash.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

TEST_F(HarnessRecoveryStoreTest, TheLocatorFindsOneRecordOfExactlyThatOwner) {
  std::vector<HarnessRecoveryRecord> records = {kept_reply(1), kept_reply(2, "u1")};
  // The two records differ in owner, and each message is asked for with both owners. Having no
  // owner is a value of its own here: it does not match u1's record, nor does u1 match the record
  // without one.
  const struct {
    const char* message;
    std::optional<std::string> owner;
    const char* want;
  } cases[] = {
      {"m1", std::nullopt, "ok"},
      {"m1", "u1", "404 Harness recovery record not found."},
      {"m2", std::nullopt, "404 Harness recovery record not found."},
      {"m2", "u1", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] {
                (void)locate_current(records, "p1", "t1", c.message, c.owner, "o1", "2026-01-01T00:00:00Z");
              }),
              c.want)
        << c.message;
  }
  // The creation time is compared as text. Leaving out the final Z is enough to miss the record.
  EXPECT_EQ(failure_of([&] {
              (void)locate_current(records, "p1", "t1", "m1", std::nullopt, "o1", "2026-01-01T00:00:00");
            }),
            "404 Harness recovery record not found.");
  // The answer is the record itself, changeable in place.
  locate_current(records, "p1", "t1", "m2", "u1", "o1", "2026-01-01T00:00:00Z").phase =
      chat::HarnessRecoveryPhase::ReceiptsDurable;
  // Read through the vector and not through the returned reference, which shows that the locator
  // did not hand out a copy.
  EXPECT_EQ(records[1].phase, chat::HarnessRecoveryPhase::ReceiptsDurable);

  // An exact second copy of m1. Loading would refuse such a store, but the locator takes any
  // vector, and it reports the ambiguity instead of picking the first match. Appending may move
  // the elements, so a reference returned earlier must not be used after this.
  records.push_back(kept_reply(1));
  EXPECT_EQ(failure_of([&] {
              (void)locate_current(records, "p1", "t1", "m1", std::nullopt, "o1", "2026-01-01T00:00:00Z");
            }),
            "config multiple harness recovery records share one current reply locator");
}

TEST(RecoveryKeyHashTest, EveryFieldAndTheOwnersPresenceCount) {
  const chat::HarnessRecoveryKey base{std::nullopt, "o", "p", "c", "t", "m"};
  const RecoveryKeyHash h;
  // Seven copies of the base key, each changed in one respect below, so a collision points to the
  // field that was left out of the hash.
  std::vector<chat::HarnessRecoveryKey> variants(7, base);
  // An owner that is present but empty must hash differently from no owner at all.
  variants[0].account_owner = "";
  variants[1].org_id = "x";
  variants[2].context_id = "x";
  variants[3].project_created_at = "x";
  variants[4].thread_id = "x";
  variants[5].message_id = "x";
  // Holds the same texts as the base with two of them exchanged. A hash that combined its fields
  // without regard to their order would give both keys the same value.
  variants[6] = {std::nullopt, "p", "o", "c", "t", "m"};  // texts swapped between fields
  for (const auto& v : variants) EXPECT_NE(h(v), h(base));
  // Equal keys must hash equally, or a lookup in a hashed container would miss. The copy has its
  // own strings, so the hash has to depend on their contents and not on where they are stored.
  EXPECT_EQ(h(chat::HarnessRecoveryKey(base)), h(base));
}

}  // namespace
}  // namespace zorv::recovery::harness_recovery
