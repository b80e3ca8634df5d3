// The notification store on a temporary data root with a fake clock: no file, the kind and user
// checks, the age rule, visibility per organisation, ordering, marking and clearing with their
// write-only-when-changed rules, the JSON form, damaged files, account transitions and the
// one-time organisation backfill.
#include "notifications/notifications.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::notifications {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::seconds;

// Tests run against a temporary data root. The store functions take no path here, so `active()`
// and `entries()` set the scene by writing files under `root()` before a call, and the assertions
// read the same files back.
class NotificationsTest : public test::TempRootTest {
 protected:
  fs::path file() const { return root() / kFileName; }
  // The registry's first organisation is the active one when the settings name none.
  void active(const std::optional<std::string>& org) const {
    // With no organisation the registry is still written, with an empty `orgs` list. That replaces
    // what an earlier `active("A")` left, so one test can switch from A to B to none.
    types::Registry reg;
    if (org) reg.orgs.push_back(types::Org{.id = *org, .name = *org});
    test::spit(root() / "registry.json", zorv::json::to_pretty(reg));
  }
  // Entries as the file holds them.
  void entries(const Json& list) const { test::spit(file(), list.dump(2)); }
  // `org_id` is left out when there is no organisation, while `workspace_id` is written as null,
  // the same shape the store writes. `at` is free text, so a test can pass a value that is no time
  // at all.
  static Json entry(const std::string& id, const std::optional<std::string>& org, const std::string& at,
                    bool read = false) {
    Json e = {{"id", id}, {"kind", "mention"}, {"title", "t"}, {"body", "b"}, {"workspace_id", nullptr},
              {"created_at", at}, {"read", read}};
    if (org) e["org_id"] = *org;
    return e;
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    // The list is held in a local because `value()` on a temporary only refers into it, and the
    // loop header might not keep that temporary alive. A failed list makes `value()` throw, which
    // fails the test.
    const auto listed = list().value();
    for (const auto& n : listed) ids.push_back(n.id);
    return ids;
  }
  // The generation is read afresh on each call, so this add passes the generation check unless a
  // transition is open. Only the kind and the expected user vary.
  std::expected<Notification, AppError> add(std::string kind = "chat_done",
                                            std::optional<std::string> user = std::nullopt) const {
    return add_for_account(kind, "Reply ready", "Brief for Acme", std::nullopt, account_boundary::generation(),
                           user);
  }
  // The paths come in directory order, which is unspecified. Sort them before relying on which one
  // is newest.
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with("notifications.json.bak.")) out.push_back(e.path());
    return out;
  }
  std::string now_text() const { return timefmt::rfc3339(clock.fake->now_utc()); }
  std::string ago(std::chrono::seconds s) const { return timefmt::rfc3339(clock.fake->now_utc() - s); }

  // Time stands still unless a test advances it, so `created_at` and the marker text can be
  // compared exactly.
  test::InstalledFakeClock clock;
};

TEST_F(NotificationsTest, WithoutAFileEveryOperationSucceeds) {
  EXPECT_TRUE(list().value().empty());
  EXPECT_TRUE(mark_read("x"));
  EXPECT_TRUE(mark_all_read());
  // Marking found nothing to change and so created no file. Clearing does write one, as the next
  // two checks show.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(clear_all());
  EXPECT_EQ(test::slurp(file()), "[]");
}

TEST_F(NotificationsTest, AddChecksTheKindFirstThenTheUser) {
  // Wrong case, wrong separator and no text at all: a kind must match one of the listed names
  // exactly.
  for (const char* kind : {"Chat_done", "chat-done", ""}) {
    // The second generation is wrong on purpose. The error is still the one about the kind, which
    // shows that the kind is checked before the account.
    for (const std::uint64_t generation : {account_boundary::generation(), account_boundary::generation() + 7}) {
      const auto added = add_for_account(kind, "t", "b", std::nullopt, generation, std::nullopt);
      ASSERT_FALSE(added) << kind;
      EXPECT_EQ(added.error().to_json()["kind"], "client") << kind;
      EXPECT_STREQ(added.error().what(), ("request rejected (400): Unknown notification kind '" + std::string(kind) +
                    "'; the kinds are mention, chat_done, brand_done, render_done, render_error, memory_updated")
                       .c_str());
    }
  }
  EXPECT_FALSE(fs::exists(file()));

  // A blank expected user counts as none given, yet " u1" does not match "u1": a value that is not
  // blank is compared without trimming.
  const struct {
    const char* name;
    std::optional<std::string> owner;
    std::optional<std::string> expected;
    bool ok;
  } users[] = {
      {"no expected user", std::nullopt, std::nullopt, true},
      {"blank expected user", std::nullopt, "  ", true},
      {"the owner", "u1", "u1", true},
      {"the owner with a blank", "u1", " u1", false},
      {"no owner", std::nullopt, "u1", false},
      {"another owner", "u2", "u1", false},
  };
  for (const auto& u : users) {
    // The owner is set again for each row, the ownerless ones too. Otherwise the "no owner" row
    // would still run with u1 from the row before it.
    ASSERT_TRUE(identity::set_local_account_owner(u.owner.value_or("")));
    // A refused add must leave the file byte for byte as it was. A file that does not exist yet
    // counts as empty text, so creating one would also be noticed.
    const auto before = fs::exists(file()) ? test::slurp(file()) : "";
    const auto added = add("mention", u.expected);
    EXPECT_EQ(added.has_value(), u.ok) << u.name;
    if (!added) {
      EXPECT_STREQ(added.error().what(), "notification belongs to a different signed-in account") << u.name;
      EXPECT_EQ(fs::exists(file()) ? test::slurp(file()) : "", before) << u.name;
    }
  }
  // Three of the six rows are accepted, so three entries exist and the refusals added none.
  EXPECT_EQ(list().value().size(), 3u);

  // No transition is running here. A generation that differs from the current one is enough to
  // refuse the add.
  const auto stale = add_for_account("mention", "t", "b", std::nullopt, account_boundary::generation() + 1, std::nullopt);
  ASSERT_FALSE(stale);
  EXPECT_STREQ(stale.error().what(), "account changed while an account-scoped operation was in flight");
}

TEST_F(NotificationsTest, AnAddStoresTheEntryAndAgesOutOldOnes) {
  // The extra half second proves that fractions are kept: the expected time below ends in 21.500.
  clock.fake->advance(std::chrono::milliseconds(1500));
  // The entries sit around the age limit. One second over and exactly at the limit are dropped by
  // the next add, one second under stays, and a time that cannot be parsed is never taken as old.
  entries(Json::array({entry("old", std::nullopt, ago(seconds(kMaxAgeSeconds + 1))),
                       entry("edge", std::nullopt, ago(seconds(kMaxAgeSeconds))),
                       entry("young", std::nullopt, ago(seconds(kMaxAgeSeconds - 1))),
                       entry("odd", std::nullopt, "last tuesday"),
                       entry("other-org", "B", ago(seconds(kMaxAgeSeconds + 100)))}));
  // Five entries are stored, but the one of organisation B is hidden while no organisation is
  // active, which leaves four.
  EXPECT_EQ(list().value().size(), 4u);  // a list ages nothing out
  const auto added = add_for_account("render_done", "Render", "Look 3", "w1", account_boundary::generation(),
                                     std::nullopt);
  ASSERT_TRUE(added) << added.error().what();
  EXPECT_EQ(added->id.size(), 8u);
  EXPECT_EQ(added->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(added->created_at, now_text());
  EXPECT_EQ(added->created_at, "2023-11-14T22:13:21.500+00:00");
  EXPECT_EQ(added->workspace_id, "w1");
  EXPECT_FALSE(added->org_id);
  EXPECT_FALSE(added->read);
  const Json stored = Json::parse(test::slurp(file()));
  std::vector<std::string> ids;
  for (const auto& e : stored) ids.push_back(e["id"]);
  // `old` and `edge` are gone, and so is `other-org`: ageing works on the whole file, not only on
  // what the active organisation sees. Survivors keep their order and the new entry goes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"young", "odd", added->id}));
  // The exact text pins the key order, and shows that an absent organisation leaves no `org_id`
  // key.
  EXPECT_EQ(zorv::json::to_compact(*added),
            R"({"id":")" + added->id +
                R"(","kind":"render_done","title":"Render","body":"Look 3","workspace_id":"w1","created_at":"2023-11-14T22:13:21.500+00:00","read":false})");
}

TEST_F(NotificationsTest, EachOrganisationSeesOnlyItsOwnEntries) {
  // The data holds two entries with the id a2 and two with the same time, a1 and a3. All times lie
  // after the fake clock's 2023 date, so the add further down ages none of them out.
  entries(Json::array({entry("a1", "A", "2026-01-01T00:00:01+00:00"), entry("b1", "B", "2026-01-01T00:00:02+00:00"),
                       entry("n1", std::nullopt, "2026-01-01T00:00:03+00:00"),
                       entry("a2", "A", "2026-01-01T00:00:04+00:00"),
                       entry("a3", "A", "2026-01-01T00:00:01+00:00"),
                       entry("a2", "A", "2026-01-01T00:00:00+00:00")}));
  active("A");
  // Newest first: a2 at second 4, then a1 and a3 both at second 1, then the other a2 at second 0.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a2", "a1", "a3", "a2"}));  // equal times in file order
  ASSERT_TRUE(mark_read("a2"));
  // Marking an entry the active organisation cannot see succeeds but changes nothing. The same
  // goes for n1, which has no organisation.
  ASSERT_TRUE(mark_read("b1"));
  ASSERT_TRUE(mark_read("n1"));
  Json stored = Json::parse(test::slurp(file()));
  EXPECT_TRUE(stored[3]["read"]);
  EXPECT_TRUE(stored[5]["read"]);  // both entries of the shared id
  EXPECT_FALSE(stored[1]["read"]);
  EXPECT_FALSE(stored[2]["read"]);
  ASSERT_TRUE(mark_all_read());
  // Clearing removes A's entries alone. The steps below still find b1 and n1 in the store.
  ASSERT_TRUE(clear_all());
  EXPECT_TRUE(list().value().empty());

  active("B");
  const auto b = list().value();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].id, "b1");
  // b1 is still unread, so neither `mark_read("b1")` nor `mark_all_read()` under A reached it.
  EXPECT_FALSE(b[0].read);

  active(std::nullopt);
  // With no organisation active, only entries without one are visible, not the entries of all
  // organisations.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"n1"}));
  const auto added = add();
  ASSERT_TRUE(added);
  EXPECT_FALSE(added->org_id);
  stored = Json::parse(test::slurp(file()));
  EXPECT_FALSE(stored.back().contains("org_id"));
  EXPECT_TRUE(stored.back()["workspace_id"].is_null());

  active("A");
  EXPECT_EQ(add()->org_id, "A");
}

TEST_F(NotificationsTest, MarkingWritesOnlyWhatChanges) {
  entries(Json::array({entry("r1", std::nullopt, "2026-01-01T00:00:01+00:00", true)}));
  ASSERT_TRUE(add());  // makes the backup of the first file
  // This call does write, because the entry just added is unread. The baseline is taken after it,
  // when everything is already read.
  ASSERT_TRUE(mark_all_read());
  const auto stamp = fs::last_write_time(file());
  const auto bytes = test::slurp(file());
  const auto before = backups();
  // Each call has nothing to change: all entries are read, r1 is read, and "nobody" matches no id,
  // which is still a success.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(mark_all_read());
    ASSERT_TRUE(mark_read("r1"));
    ASSERT_TRUE(mark_read("nobody"));
  }
  // Equal bytes alone would not reveal a rewrite with the same content, so the write time and the
  // set of backups are compared as well.
  EXPECT_EQ(fs::last_write_time(file()), stamp);
  EXPECT_EQ(test::slurp(file()), bytes);
  EXPECT_EQ(backups(), before);
}

TEST_F(NotificationsTest, TheFileIsReadStrictlyAndRecoveredFromItsBackup) {
  // A missing `read` is false, unknown keys are ignored, a missing workspace_id is absent.
  test::spit(file(), R"([{"id":"x","kind":"odd kind","title":"t","body":"b","created_at":"c","extra":1}])");
  auto got = list().value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].read);
  EXPECT_FALSE(got[0].workspace_id);
  // Loading keeps a kind that `add_for_account` would refuse. The kind list is enforced on adding,
  // not on reading.
  EXPECT_EQ(got[0].kind, "odd kind");

  ASSERT_TRUE(add());  // the file above becomes the backup
  clock.fake->advance(seconds(5));
  ASSERT_TRUE(add());
  // A wrong type sends the load to the newest backup that parses.
  test::spit(file(), R"([{"id":"y","kind":"mention","title":5,"body":"b","created_at":"c"}])");
  got = list().value();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().id, "x");  // "c" sorts after every time text
  // With every backup broken too, and an entry lacking its `id` in the main file, nothing is left
  // to recover. The result is then an empty list, not an error.
  for (const auto& b : backups()) test::spit(b, "{");
  test::spit(file(), R"([{"kind":"mention","title":"t","body":"b","created_at":"c"}])");
  EXPECT_TRUE(list().value().empty());
}

TEST_F(NotificationsTest, ATransitionRefusesEveryOperation) {
  entries(Json::array({entry("n1", std::nullopt, "2026-01-01T00:00:01+00:00")}));
  // An active organisation gives the backfill real work, since n1 has none. Without it the missing
  // marker below would prove nothing about the transition.
  active("A");
  const std::string bytes = test::slurp(file());
  const std::string refused = "account changed while an account-scoped operation was in flight";
  {
    // The transition lasts as long as this object, so it ends at the closing brace. The checks
    // after the block read the files directly.
    auto transition = account_boundary::begin_transition();
    EXPECT_EQ(std::string(list().error().what()), refused);
    EXPECT_EQ(std::string(add().error().what()), refused);
    EXPECT_EQ(std::string(mark_read("n1").error().what()), refused);
    EXPECT_EQ(std::string(mark_all_read().error().what()), refused);
    EXPECT_EQ(std::string(clear_all().error().what()), refused);
    // The backfill reports no result here. Its refusal shows only in the unchanged file and the
    // missing marker.
    run_org_backfill(root());
  }
  EXPECT_EQ(test::slurp(file()), bytes);
  EXPECT_FALSE(fs::exists(root() / kBackfillMarker));
}

TEST_F(NotificationsTest, TheBackfillStampsOrgLessEntriesOnce) {
  const fs::path marker = root() / kBackfillMarker;
  // No organisation active: nothing changes and no marker, so the next start tries again.
  entries(Json::array({entry("n1", std::nullopt, "c"), entry("b1", "B", "c"), entry("n2", std::nullopt, "c"),
                       entry("n3", std::nullopt, "c")}));
  run_org_backfill(root());
  EXPECT_FALSE(fs::exists(marker));

  active("A");
  run_org_backfill(root());
  const Json stored = Json::parse(test::slurp(file()));
  // Entries 0, 2 and 3 had no organisation and are stamped with A, hence `stamped=3`. b1 keeps B.
  EXPECT_EQ(stored[0]["org_id"], "A");
  EXPECT_EQ(stored[1]["org_id"], "B");
  EXPECT_EQ(stored[3]["org_id"], "A");
  EXPECT_EQ(test::slurp(marker), now_text() + " notifications-per-org org=A stamped=3\n");

  // The marker stops the repair: an unreadable file is not even read (no warning).
  for (const auto& b : backups()) fs::remove(b);
  fs::remove(file());
  // A folder under the file's name makes reading it fail without any change of permissions.
  fs::create_directories(file());
  {
    test::LogCapture logs("zorv_lib::notifications", spdlog::level::warn);
    run_org_backfill(root());
    EXPECT_EQ(logs.text().find("deferred"), std::string::npos);
  }
  // Without the marker the backfill runs again and now meets the unreadable file. It logs a
  // warning and leaves the marker unwritten, so a later start can retry.
  fs::remove(marker);
  {
    test::LogCapture logs("zorv_lib::notifications", spdlog::level::warn);
    run_org_backfill(root());
    EXPECT_NE(logs.text().find("notifications: workspace backfill deferred: "), std::string::npos) << logs.text();
  }
  EXPECT_FALSE(fs::exists(marker));

  fs::remove_all(file());
  run_org_backfill(root());
  // No file at all is not a failure: there is nothing to stamp, so the marker is written with a
  // count of 0 and no list file is created.
  EXPECT_EQ(test::slurp(marker), now_text() + " notifications-per-org org=A stamped=0\n");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(NotificationsTest, ACrashLeavesTheListBeforeOrAfter) {
  const Json before = Json::array({entry("a1", std::nullopt, "2026-01-01T00:00:01+00:00"),
                                   entry("a2", std::nullopt, "2026-01-01T00:00:02+00:00")});
  // This loads the raw items under the file lock instead of calling `list()`, so ids come in file
  // order, a1 before a2, where `list()` would put the newer a2 first.
  const auto read_back = [&] {
    std::lock_guard lock(file_lock());
    std::vector<std::string> ids;
    const auto items = load_items(root()).value();
    for (const auto& n : items) ids.push_back(n.id);
    return ids;
  };
  const std::vector<std::string> old_ids{"a1", "a2"};
  for (const bool clear : {false, true}) {
    test::CrashSweep sweep;
    sweep.setup = [&] {
      // The whole root is emptied before each run, so backups or part-written files from one crash
      // point cannot help or spoil the next.
      for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
      entries(before);
    };
    sweep.operation = [&] {
      if (clear) {
        test::ok_or_throw(clear_all());
      } else if (auto added = add(); !added) {
        // The error is thrown so that a failed add is not mistaken for one that ran to its end.
        throw added.error();
      }
    };
    sweep.check = [&](const test::CrashPoint& at) {
      const auto ids = read_back();
      if (clear) {
        EXPECT_TRUE(ids == old_ids || ids.empty()) << at.step << " " << ::testing::PrintToString(ids);
      } else {
        // After a crash the add is either absent or complete: the two old ids, or those two
        // followed by exactly one new entry.
        EXPECT_TRUE(ids == old_ids || (ids.size() == 3 && ids[0] == "a1" && ids[1] == "a2"))
            << at.step << " " << ::testing::PrintToString(ids);
      }
      // An operation that was not interrupted must show its effect. Otherwise one that never wrote
      // anything would pass the check above.
      if (at.completed) EXPECT_NE(ids, old_ids);
    };
    // More than one point must have been tried, or the sweep would not have tested an interruption
    // at all.
    EXPECT_GT(test::run_crash_sweep(sweep), 1u);
  }
}

}  // namespace
}  // namespace zorv::notifications
