// Staging and reconciling kept replies: the phases of one reply, the conflicts between replies
// and requests, the full store, identity changes during a turn, project lives that ended, the
// request id of imported replies (against Python's JSON and SHA-256), concurrent stagings and
// crashes during an import.

#include "recovery/harness_reconcile.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "recovery/harness_recovery.hpp"
#include "recovery/recovery_fixture.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/python_oracle.hpp"

namespace zorv::recovery::harness_recovery {
namespace {

namespace fs = std::filesystem;
using chat::HarnessRecoveryPhase;
using chat::HarnessRecoveryRecord;
using recovery_test::assistant_reply;
using recovery_test::kCreated;
using recovery_test::outcome_of;

// Reads the raw bytes and not the parsed store, so a before-and-after comparison also notices a
// rewrite that changes just a timestamp or the layout. A file that cannot be opened reads as an
// empty string.
std::string file_text() {
  std::ifstream in(recovery_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Turn kind and model are fixed here, so two authorities from this helper differ in nothing but
// the request text: asked("a") against asked("b") is the "authority changed" case further down.
chat::HarnessActionAuthority asked(std::string request) {
  return chat::HarnessActionAuthority{std::move(request), chat::ChatTurnKind::User, "model-a"};
}

// Tests reach `stage` through two wrappers that treat a refusal differently: `staged` is for steps
// that must succeed, `stage_outcome` for steps whose refusal is the thing under test.
class HarnessReconcileTest : public recovery_test::RecoveryFixture {
 protected:
  // A refusal is thrown, so a failed setup step ends the test instead of letting it go on with an
  // empty record. Mind the argument order: `stage` takes the thread before the request, while this
  // helper takes it last so that it can default to "t1".
  static HarnessRecoveryRecord staged(const ActiveTurnLease& lease, const std::string& request,
                                      const chat::Message& message,
                                      std::optional<chat::HarnessActionAuthority> authority =
                                          std::nullopt,
                                      const std::string& thread = "t1") {
    auto r = stage(lease, thread, request, message, std::move(authority));
    if (!r) throw r.error();
    return *r;
  }
  // Folds success and failure into one string, "ok" or status and message such as "409 ...", which
  // lets the tables below hold their expectation as plain text.
  static std::string stage_outcome(const ActiveTurnLease& lease, const std::string& thread,
                                   const std::string& request, const chat::Message& message,
                                   std::optional<chat::HarnessActionAuthority> authority = std::nullopt) {
    auto r = stage(lease, thread, request, message, std::move(authority));
    return r ? "ok" : recovery_test::error_text(r.error());
  }
  // `n` kept replies m0 .. m(n-1) of p2 written straight into the file.
  static void fill_with(std::size_t n) {
    // Loads first and appends, so replies staged earlier stay in the file, in front. With one
    // staged reply and n = kMaxRecords - 1 the store ends up holding exactly kMaxRecords.
    HarnessRecoveryStore s = load_in(recovery_path());
    for (std::size_t i = 0; i < n; ++i) {
      HarnessRecoveryRecord r;
      // The index goes into both the message id and the request id (f0 with fill-0, f1 with
      // fill-1), because a store with a repeated reply identity or a request bound to two replies
      // is refused. Using p2 keeps these records apart from the p1 replies the tests work on.
      r.key = {std::nullopt, "o1", "p2", kCreated, "fill", "f" + std::to_string(i)};
      r.request_id = "fill-" + std::to_string(i);
      r.message = assistant_reply(r.key.message_id);
      r.created_at = r.updated_at = "2026-01-02T00:00:00+00:00";
      s.records.push_back(std::move(r));
    }
    save_in(recovery_path(), s);
  }
};

// Follows one reply through its whole life, pending, then receipts durable, then removed, and
// tries in each phase the step that phase forbids. The assertions build on each other, so their
// order matters.
TEST_F(HarnessReconcileTest, AReplyIsStagedRestagedMarkedDurableAndRemoved) {
  const ActiveTurnLease lease = lease_on();
  const HarnessRecoveryRecord first = staged(lease, "req-1", assistant_reply("m1", "<action one>"), asked("do it"));
  EXPECT_EQ(first.phase, HarnessRecoveryPhase::Pending);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(first.key, (chat::HarnessRecoveryKey{std::nullopt, "o1", "p1", kCreated, "t1", "m1"}));
  EXPECT_NE(first.created_at.find("+00:00"), std::string::npos) << first.created_at;
  // Comparing with a one-element vector checks the whole file: the record came back unchanged from
  // disk and nothing was stored beside it.
  EXPECT_EQ(load_in(recovery_path()).records, std::vector{first});

  // Again while pending: the message and updatedAt change, createdAt stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const HarnessRecoveryRecord again = staged(lease, "req-1", assistant_reply("m1", "<action two>"), asked("do it"));
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.message.content, "<action two>");
  // The stamps are parsed so that instants are compared, whatever way fraction and offset are
  // written. The short sleep above lets the strict comparison hold even for stamps of millisecond
  // resolution.
  EXPECT_GT(*timefmt::parse_rfc3339(again.updated_at), *timefmt::parse_rfc3339(first.updated_at));
  EXPECT_EQ(load_in(recovery_path()).records, std::vector{again});

  // Removing a pending reply is a conflict and leaves the record in place, which is why marking it
  // in the next step still finds it.
  EXPECT_EQ(outcome_of([] { remove("p1", "t1", "m1", "o1"); }),
            "409 Harness recovery cannot be removed before its receipts are durable.");
  const HarnessRecoveryRecord durable = mark_receipts_durable("p1", "t1", "m1", "o1");
  EXPECT_EQ(durable.phase, HarnessRecoveryPhase::ReceiptsDurable);
  EXPECT_EQ(mark_receipts_durable("p1", "t1", "m1", "o1"), durable) << "marking twice changes nothing";

  // Durable: the same staging answers the record without writing; another message is refused.
  const std::string before = file_text();
  EXPECT_EQ(staged(lease, "req-1", assistant_reply("m1", "<action two>"), asked("do it")), durable);
  EXPECT_EQ(stage_outcome(lease, "t1", "req-1", assistant_reply("m1", "<action three>"), asked("do it")),
            "409 A receipts-durable recovery reply cannot be replaced.");
  // One comparison covers both calls above: neither the repeated staging nor the refused one
  // touched a byte, updatedAt included.
  EXPECT_EQ(file_text(), before);

  remove("p1", "t1", "m1", "o1");
  EXPECT_TRUE(load_in(recovery_path()).records.empty());
  // A second removal is reported as 404 and does not pass silently as already done.
  EXPECT_EQ(outcome_of([] { remove("p1", "t1", "m1", "o1"); }), "404 Harness recovery record not found.");
}

// One reply is kept, m1 in thread t1 under req-1 with authority "a". The first rows then break the
// binding from one side at a time: the request used for another reply, the reply used under
// another request, and the authority dropped or changed.
TEST_F(HarnessReconcileTest, RequestsAndRepliesBindOneToOne) {
  const ActiveTurnLease lease = lease_on();
  (void)staged(lease, "req-1", assistant_reply("m1"), asked("a"));
  const std::string before = file_text();
  // The thread is part of a reply's identity, so m1 in t2 counts as another reply than m1 in t1
  // and cannot share req-1. The last three rows use m9, and two of them req-9, which are bound to
  // nothing, so the answer there comes from the identifier check alone.
  const struct {
    const char* what;
    std::string thread, request, message;
    std::optional<chat::HarnessActionAuthority> authority;
    std::string want;
  } cases[] = {
      {"request of another reply", "t1", "req-1", "m2", asked("a"),
       "409 AI request req-1 is already bound to another recovery reply."},
      {"request of the same message in another thread", "t2", "req-1", "m1", asked("a"),
       "409 AI request req-1 is already bound to another recovery reply."},
      {"reply under another request", "t1", "req-2", "m1", asked("a"),
       "409 That recovery reply is already bound to another AI request."},
      {"authority dropped", "t1", "req-1", "m1", std::nullopt,
       "409 The original request for this AI reply cannot be changed."},
      {"authority changed", "t1", "req-1", "m1", asked("b"),
       "409 The original request for this AI reply cannot be changed."},
      {"thread of 513 bytes", std::string(513, 't'), "req-9", "m9", std::nullopt,
       "400 The harness recovery thread id is invalid."},
      {"thread with a line feed", "t\n", "req-9", "m9", std::nullopt,
       "400 The harness recovery thread id is invalid."},
      {"empty request", "t1", "", "m9", std::nullopt, "400 The harness recovery request id is invalid."},
  };
  for (const auto& c : cases) {
    // All rows run against the same store. That works because each of them is refused: a row that
    // succeeded would leave a second record behind and could change the answer to the rows after
    // it.
    EXPECT_EQ(stage_outcome(lease, c.thread, c.request, assistant_reply(c.message), c.authority), c.want)
        << c.what;
  }
  EXPECT_EQ(file_text(), before);

  // The identifier checks come before the file is read.
  std::ofstream(recovery_path(), std::ios::trunc) << "damaged";
  // With an unreadable file in place the order of the checks becomes visible: if the file were
  // loaded first, the answer here would be a "json" error instead of the 400.
  EXPECT_EQ(stage_outcome(lease, "t\n", "req-9", assistant_reply("m9")),
            "400 The harness recovery thread id is invalid.");
  // The counterpart with valid identifiers gets as far as the file and meets the damage. Just the
  // error kind is compared, since the rest of the text comes with the path and the parser's own
  // wording.
  EXPECT_EQ(stage_outcome(lease, "t1", "req-9", assistant_reply("m9")).substr(0, 5), "json ");
}

// The bound limits the number of records, not the number of stagings: replacing a pending record
// needs no new place.
TEST_F(HarnessReconcileTest, AFullStoreTakesNoNewReplyButStillRestagesAPendingOne) {
  const ActiveTurnLease lease = lease_on();
  (void)staged(lease, "req-1", assistant_reply("m1"));
  // One staged reply plus kMaxRecords - 1 filled ones is exactly the bound, so the next new reply
  // would be one too many.
  fill_with(kMaxRecords - 1);
  EXPECT_EQ(stage_outcome(lease, "t1", "req-2", assistant_reply("m2")),
            "507 Harness recovery is full; reconcile interrupted AI actions before sending another.");
  // The content differs from the first staging, so this is a real replacement of the pending
  // record; the size check that follows shows that it was not appended.
  EXPECT_EQ(stage_outcome(lease, "t1", "req-1", assistant_reply("m1", "<task>")), "ok");
  EXPECT_EQ(load_in(recovery_path()).records.size(), kMaxRecords);
}

// A lease carries the identity its turn began with. Each row changes the owner, workspace or
// project between taking the lease and staging, and the reply must not be kept under either
// identity.
TEST_F(HarnessReconcileTest, StagingAfterTheTurnsIdentityChangedIsRefused) {
  const std::string kChanged =
      "409 The account, workspace, or project changed before this AI reply could be retained.";
  // The "nothing" row is the control: it shows that the shared setup can stage at all, so the
  // refusals in the other rows come from their change. `want` is compared as a prefix, which is
  // why the deleted project can be given as just "404 ".
  const struct {
    const char* what;
    std::function<void()> change;
    std::string want;
  } cases[] = {
      {"nothing", [] {}, "ok"},
      {"owner signed in", [] { set_owner("u1"); }, kChanged},
      {"organisation switched", [] { set_active("o2"); }, kChanged},
      {"project moved", [] { change_project("p1", [](types::Project& p) { p.org_id = "o2"; }); }, kChanged},
      {"project recreated",
       [] { change_project("p1", [](types::Project& p) { p.created_at = "2026-05-05T00:00:00Z"; }); }, kChanged},
      {"project deleted", [] { put_registry(recovery_test::base_registry()); change_project("p1", [](types::Project& p) { p.id = "gone"; }); },
       "404 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Changes made by a row outlive it, so registry, workspace and owner are all put back before
    // the next lease is taken. Without this the "organisation switched" row, for one, would still
    // run as owner u1.
    put_registry(recovery_test::base_registry());
    set_active("o1");
    set_owner(std::nullopt);
    const ActiveTurnLease lease = lease_on();
    // Must come after the lease. A change made earlier would simply be part of the identity the
    // lease was granted for.
    c.change();
    // Fresh ids for each row (m1 with req-m1, m2 with req-m2) keep the reply stored by the control
    // row from causing a binding conflict in a later one.
    const std::string message = "m" + std::to_string(++n);
    const std::string got = stage_outcome(lease, "t1", "req-" + message, assistant_reply(message));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
  }
  // The one record is that of the control row; the refused stagings left nothing behind.
  EXPECT_EQ(load_in(recovery_path()).records.size(), 1u);
}

// A project's creation time is part of the record key. Recreating p1 under the same id therefore
// starts a new life that the old record does not match, although the record itself stays in the
// file.
TEST_F(HarnessReconcileTest, ARecordOfAnEndedProjectLifeIsUnreachableButStillCounts) {
  {
    // The block ends the lease's lifetime before the project is recreated.
    const ActiveTurnLease lease = lease_on();
    (void)staged(lease, "req-old", assistant_reply("m1"));
  }
  // p1 deleted and created again under its id.
  change_project("p1", [](types::Project& p) { p.created_at = "2026-04-01T00:00:00Z"; });
  EXPECT_TRUE(list_for_current_org("o1").empty());
  EXPECT_EQ(outcome_of([] { (void)mark_receipts_durable("p1", "t1", "m1", "o1"); }),
            "404 Harness recovery record not found.");
  EXPECT_EQ(outcome_of([] { remove("p1", "t1", "m1", "o1"); }), "404 Harness recovery record not found.");
  // Asking for an authority answers nullopt where marking and removing answer 404: having no kept
  // record is an ordinary result for this question.
  EXPECT_EQ(action_authority("p1", "t1", "m1", "o1"), std::nullopt);
  // It blocks nothing: the new life may go.
  types::Registry without = registry_now();
  // Works on a copy, so the stored registry still holds p1. The transition is only judged here,
  // not carried out.
  std::erase_if(without.projects, [](const types::Project& p) { return p.id == "p1"; });
  EXPECT_EQ(outcome_of([&] { validate_registry_transition(registry_now(), without); }), "ok");
  // And it still takes one of the 1000 places.
  fill_with(kMaxRecords - 1);
  // The lease is requested with the new creation time, the one p1 now carries, because a lease for
  // the old life could not stand for the current project.
  auto granted = begin_active_turn("p1", std::string("2026-04-01T00:00:00Z"), std::nullopt, std::string("o1"));
  ASSERT_TRUE(granted);
  // The old record plus kMaxRecords - 1 filled ones leave no place, so the new life's first reply
  // is refused although p1 shows no kept replies of its own.
  EXPECT_EQ(stage_outcome(*granted, "t1", "req-new", assistant_reply("m2")).substr(0, 4), "507 ");
  // Filling appends behind existing records, so the old one is still at the front: it was not
  // dropped to make room.
  EXPECT_EQ(load_in(recovery_path()).records.front().request_id, "req-old");
}

// Four replies are set up so that each filter has something to leave out: m1 and m2 belong to o1
// with no owner, m3 to o2, and m4 to o1 but owner u1. Since m2 is already durable and m1 is
// pending, the listing is also shown to include both phases.
TEST_F(HarnessReconcileTest, ListingShowsTheLocalOwnersLiveRepliesOfTheOrganisation) {
  {
    const ActiveTurnLease p1 = lease_on("p1");
    const ActiveTurnLease p2 = lease_on("p2");
    (void)staged(p1, "req-1", assistant_reply("m1"));
    (void)staged(p2, "req-2", assistant_reply("m2"));
    (void)mark_receipts_durable("p2", "t1", "m2", "o1");
    // Workspace and owner are switched before the lease that needs them is taken, because staging
    // is refused once the current identity differs from the lease's.
    set_active("o2");
    const ActiveTurnLease p3 = lease_on("p3", "o2");
    (void)staged(p3, "req-3", assistant_reply("m3"));
    set_owner("u1");
    set_active("o1");
    const ActiveTurnLease owned = lease_on("p1", "o1", "u1");
    (void)staged(owned, "req-4", assistant_reply("m4"));
    // Back to no owner, so the first listing below runs as the local owner and has to leave out
    // m4.
    set_owner(std::nullopt);
  }
  // Reduces records to their message ids but keeps their order, so the comparisons also pin that
  // m1 is listed before m2, as they were staged.
  const auto messages = [](const std::vector<HarnessRecoveryRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.key.message_id);
    return out;
  };
  EXPECT_EQ(messages(list_for_current_org("o1")), (std::vector<std::string>{"m1", "m2"}));
  // The workspace is o1 at this point. Asking for another one is refused outright; an empty list
  // would look as if o2 had no kept replies.
  EXPECT_EQ(outcome_of([] { (void)list_for_current_org("o2"); }),
            "409 The workspace changed before harness recovery could be listed.");
  set_owner("u1");
  EXPECT_EQ(messages(list_for_current_org("o1")), (std::vector<std::string>{"m4"}));
  // Listing filters and does not delete: all four replies are still in the file after the calls
  // above.
  EXPECT_EQ(load_in(recovery_path()).records.size(), 4u);
}

// Two replies are kept, one with an authority and one without, so that "kept without one" and
// "nothing kept" can be seen to give the same nullopt.
TEST_F(HarnessReconcileTest, TheActionAuthorityIsTheStagedRequestOfTheLiveRecord) {
  const ActiveTurnLease lease = lease_on();
  (void)staged(lease, "req-1", assistant_reply("m1"), asked("tidy the board"));
  (void)staged(lease, "req-2", assistant_reply("m2"));
  EXPECT_EQ(action_authority("p1", "t1", "m1", "o1"), asked("tidy the board"));
  EXPECT_EQ(action_authority("p1", "t1", "m2", "o1"), std::nullopt) << "kept without one";
  EXPECT_EQ(action_authority("p1", "t1", "nothing-kept", "o1"), std::nullopt);
  // An unknown project is an error, unlike an unknown reply within a known project, which the line
  // above answers with nullopt.
  EXPECT_EQ(outcome_of([] { (void)action_authority("p9", "t1", "m1", "o1"); }).substr(0, 4), "404 ");

  set_active("o2");
  EXPECT_EQ(outcome_of([] { (void)action_authority("p1", "t1", "m1", "o1"); }),
            "409 The account or workspace changed while this AI reply was being reconciled.");
  // Has to be undone before the project moves; otherwise the workspace check would answer first
  // and the incarnation check below would not be reached.
  set_active("o1");
  // The project moved to another organisation: its record is found under the locator but no
  // longer belongs to the project.
  change_project("p1", [](types::Project& p) { p.org_id = "o2"; });
  EXPECT_EQ(outcome_of([] { (void)action_authority("p1", "t1", "m1", "o1"); }),
            "409 The project incarnation changed while this AI reply was being reconciled.");
  // Marking refuses the moved project with the same 409. This differs from a recreated project,
  // where the creation time no longer matches, no record is found and the answer is 404.
  EXPECT_EQ(outcome_of([] { (void)mark_receipts_durable("p1", "t1", "m1", "o1"); }),
            "409 The project incarnation changed while this AI reply was being reconciled.");
}

// An import brings neither a lease nor a request id. The id is derived from the project
// incarnation, thread and message, so importing the same reply again arrives at the same record
// instead of adding a second one.
TEST_F(HarnessReconcileTest, ALegacyReplyImportsOnceUnderItsDerivedRequest) {
  const HarnessRecoveryRecord first = import_legacy("p1", "general", assistant_reply("m7"), false, "o1");
  EXPECT_EQ(first.request_id, legacy_request_id(incarnation(), "general", "m7"));
  // The prefix has 7 characters and a SHA-256 in hexadecimal has 64, so the id is 71 long.
  EXPECT_EQ(first.request_id.size(), std::string("legacy:").size() + 64);
  EXPECT_EQ(first.phase, HarnessRecoveryPhase::Pending);
  EXPECT_FALSE(first.action_authority);

  // The flag is the one difference from the first import. It moves the existing record to the
  // durable phase, and the whole-file comparison below shows that no copy was added.
  const HarnessRecoveryRecord second = import_legacy("p1", "general", assistant_reply("m7"), true, "o1");
  EXPECT_EQ(second.request_id, first.request_id);
  EXPECT_EQ(second.phase, HarnessRecoveryPhase::ReceiptsDurable);
  EXPECT_EQ(load_in(recovery_path()).records, std::vector{second});

  // Project and organisation are checked as a pair. The two calls below each get one half wrong:
  // p3 asked for under o1, then p1 asked for under o2. Both use m8, which has no record that could
  // affect the answer.
  const std::string kElsewhere = "409 The legacy AI reply does not belong to the current project incarnation.";
  EXPECT_EQ(outcome_of([] { (void)import_legacy("p3", "general", assistant_reply("m8"), false, "o1"); }), kElsewhere);
  EXPECT_EQ(outcome_of([] { (void)import_legacy("p1", "general", assistant_reply("m8"), false, "o2"); }), kElsewhere);
}

TEST(LegacyRequestIdTest, MatchesPythonsCompactJsonAndSha256) {
  // Because the text is hashed, one differing byte changes the whole id. The third row gathers
  // characters on which JSON writers may disagree: quotes and backslashes, controls with a short
  // escape such as \n, controls without one such as 0x01, DEL, U+2028 and multi-byte UTF-8.
  const struct {
    std::optional<std::string> owner;
    std::string org, project, created, thread, message;
  } cases[] = {
      {std::nullopt, "o1", "p1", "2026-01-01T00:00:00Z", "general", "m1"},
      {"u1", "o1", "p1", "2026-01-01T00:00:00Z", "general", "m1"},
      {"\"quoted\"", "back\\slash", "p\x01\x1f", "tab\tlf\ncr\r\b\f", "\x7f del", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82"},
      {"", "", "", "", "", ""},
  };
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    // A missing owner is sent as JSON null, which Python reads as None and writes back as null, so
    // it stays distinct from an owner given as a string.
    input.push_back({c.owner ? nlohmann::json(*c.owner) : nlohmann::json(nullptr), c.org, c.project,
                     c.created, c.thread, c.message});
    ours.push_back(legacy_request_id(ProjectIncarnation{c.owner, c.org, c.project, c.created}, c.thread,
                                     c.message));
  }
  const std::string script = R"(
import hashlib, json, sys
for ids in json.loads(sys.stdin.buffer.read().decode("utf-8")):
    text = json.dumps(ids, separators=(",", ":"), ensure_ascii=False)
    print("legacy:" + hashlib.sha256(text.encode("utf-8")).hexdigest())
)";
  const std::string out = zorv::test::python_oracle(script, input.dump());
  std::string want;
  // Python's print ends each id with a line feed, the last one too, so the expected text has to do
  // the same.
  for (const std::string& id : ours) want += id + "\n";
  EXPECT_EQ(out, want);
}

// Two threads stage the same reply with different content. Whichever comes first creates the
// record and the other must restage it, so neither may fail or lose the first creation time.
// Several rounds are run because the interleaving differs from one to the next.
TEST_F(HarnessReconcileTest, TwoStagingsOfOneReplyEndInOneRecordWithTheFirstCreatedAt) {
  for (int round = 0; round < 10; ++round) {
    fs::remove(recovery_path());
    // Backups must go together with the file: a missing file beside remaining backups is refused
    // as lost data and not read as an empty store.
    for (const fs::path& b : fsutil::newest_backups(recovery_path())) fs::remove(b);
    const ActiveTurnLease lease = lease_on();
    // Holds both threads until they exist; otherwise the first might be finished before the second
    // has started, and nothing would overlap.
    std::atomic<bool> go{false};
    std::vector<HarnessRecoveryRecord> got(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // `t` is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before those locals end. Each thread
      // writes just its own element of `got`, so no lock is needed there.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        auto r = stage(lease, "t1", "req-1", assistant_reply("m1", "<action " + std::to_string(t) + ">"), std::nullopt);
        if (r) got[t] = *r;
        else ADD_FAILURE() << r.error().message();
      });
    }
    go = true;
    // The results may be read only after both joins, which also order the threads' writes before
    // the checks.
    for (std::thread& t : threads) t.join();
    const std::vector<HarnessRecoveryRecord> records = load_in(recovery_path()).records;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(got[0].created_at, got[1].created_at);
    EXPECT_EQ(records[0].created_at, got[0].created_at);
    // What the later staging wrote stands.
    EXPECT_TRUE(records[0] == got[0] || records[0] == got[1]);
  }
}

// A durable import is one write: a kill at any step leaves the reply out of the file or durable
// in it, never pending, so its removal is never refused for a reply the front end already
// handed over; a pending import of the same reply takes as many steps.
TEST_F(HarnessReconcileTest, ACrashDuringADurableImportLeavesNoPendingReply) {
  zorv::test::CrashSweep sweep;
  // Starts from neither file nor backups. A leftover backup would turn "the reply is not in the
  // file" into a load error and fail the check for the wrong reason.
  sweep.setup = [&] {
    fs::remove(recovery_path());
    for (const fs::path& b : fsutil::newest_backups(recovery_path())) fs::remove(b);
  };
  // Captured by reference, so the same sweep can be run again with a pending import by changing
  // this one variable.
  bool durable = true;
  sweep.operation = [&] { (void)import_legacy("p1", "general", assistant_reply("m7"), durable, "o1"); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    // The second run serves to count steps. A pending record is its proper result, so the checks
    // below would not fit it.
    if (!durable) return;
    std::vector<HarnessRecoveryRecord> records;
    ASSERT_NO_THROW(records = load_in(recovery_path()).records) << "step " << at.step;
    ASSERT_LE(records.size(), 1u) << "step " << at.step;
    // An empty store is acceptable after an interruption but not after an import that ran to its
    // end.
    if (at.completed) ASSERT_EQ(records.size(), 1u);
    if (records.empty()) return;
    EXPECT_EQ(records[0].phase, HarnessRecoveryPhase::ReceiptsDurable) << "step " << at.step;
    // Removal is refused for pending records, so "ok" confirms the phase by the same call a caller
    // would make.
    EXPECT_EQ(outcome_of([] { remove("p1", "general", "m7", "o1"); }), "ok") << "step " << at.step;
    EXPECT_TRUE(load_in(recovery_path()).records.empty());
  };
  const std::uint64_t durable_steps = zorv::test::run_crash_sweep(sweep);
  durable = false;
  // Equal counts show that a durable import does the work of a single save. Staging first and
  // marking in a second save would take more steps and leave a pending record between the two.
  EXPECT_EQ(durable_steps, zorv::test::run_crash_sweep(sweep));
}

TEST_F(HarnessReconcileTest, ADurableImportOfAStagedReplyMarksItInOneWrite) {
  const HarnessRecoveryRecord pending = import_legacy("p1", "general", assistant_reply("m7"), false, "o1");
  const HarnessRecoveryRecord durable = import_legacy("p1", "general", assistant_reply("m7"), true, "o1");
  EXPECT_EQ(durable.phase, HarnessRecoveryPhase::ReceiptsDurable);
  // Marking keeps the creation time of the first import; a record built anew would carry a later
  // one.
  EXPECT_EQ(durable.created_at, pending.created_at);
  EXPECT_EQ(load_in(recovery_path()).records, std::vector{durable});
  // Imported again once durable: the same record, the file rewritten unchanged.
  const std::string before = file_text();
  EXPECT_EQ(import_legacy("p1", "general", assistant_reply("m7"), true, "o1"), durable);
  EXPECT_EQ(file_text(), before);
  // Naming the reply durable gives no right to change it: an import meets the same refusal as a
  // staging once the receipts are durable.
  EXPECT_EQ(outcome_of([] { (void)import_legacy("p1", "general", assistant_reply("m7", "<changed>"), true, "o1"); }),
            "409 A receipts-durable recovery reply cannot be replaced.");
}

}  // namespace
}  // namespace zorv::recovery::harness_recovery
