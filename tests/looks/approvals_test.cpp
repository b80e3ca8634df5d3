// pending_approvals with a fixed clock in two zones (in Berlin the instant falls on the next local
// day, in New York on the same as in UTC; Python's zoneinfo says what now is): the ids and the
// cutoff forms, status, time, slot and risk rules, the caption excerpt, what a post waits on,
// the sort, the counts, every headline part and limit line in its singular and plural form, the
// empty variants, and the errors of the registry and of a linked project's planner.

#include "looks/approvals.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "types/registry.hpp"

namespace zorv::looks {
// Named, so that the helpers stay apart from those of the area's other tests in a unity batch.
namespace approvals_test {
namespace {

using Json = nlohmann::json;

// 2026-07-01 22:30:00 UTC.
constexpr std::int64_t kNow = 1782945000;

// Switches the process's time zone for one scope and puts the earlier one back at the end. TZ and
// the C library's zone data are shared by the whole process, so an instance must end before the
// next zone starts. The loops below declare it in the loop body for that reason.
class ScopedTz {
 public:
  // The old value is copied before setenv, because the pointer from getenv may no longer hold it
  // once the variable changes. tzset then makes the C library read the new TZ.
  explicit ScopedTz(const std::string& zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  // A TZ that was unset is unset again rather than set to "", which the C library would treat as a
  // setting of its own. The last tzset is needed here too, or later tests could go on with this
  // zone's rules.
  ~ScopedTz() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is a different state from a TZ set to an empty text.
  std::optional<std::string> saved_;
};

// now, one minute before and one minute after, as local minutes of the zone.
struct LocalTimes {
  // Each is 16 characters, YYYY-MM-DDTHH:MM. For kNow in Berlin they are 2026-07-02T00:30,
  // 2026-07-02T00:29 and 2026-07-02T00:31; in New York now is 2026-07-01T18:30.
  std::string now, before, after;
  // The first ten characters are the day, so Berlin gives 2026-07-02 and New York 2026-07-01 for
  // the same instant.
  std::string today() const { return now.substr(0, 10); }
};

// Gets the expected local times from Python instead of from the C++ time functions, so that a
// mistake in the code under test cannot also slip into the expected values. The zone and the
// seconds go in on standard input, parted by a blank, so a zone name must not contain one.
LocalTimes local_times(const std::string& zone) {
  const std::string out = test::python_oracle(
      "import sys, datetime, zoneinfo\n"
      "z, s = sys.stdin.read().split()\n"
      "t = datetime.datetime.fromtimestamp(int(s), zoneinfo.ZoneInfo(z))\n"
      "for d in (0, -1, 1):\n"
      "    print((t + datetime.timedelta(minutes=d)).strftime('%Y-%m-%dT%H:%M'))\n",
      zone + " " + std::to_string(kNow));
  // The script prints the offsets 0, -1 and 1 in that order, one line each, so these reads must
  // stay in the order now, before, after.
  std::istringstream in(out);
  LocalTimes t;
  std::getline(in, t.now);
  std::getline(in, t.before);
  std::getline(in, t.after);
  return t;
}

// Builds one planner row in its stored form. Date, time, status and caption are Json rather than
// text so that a case can pass null. The stored title "Stored pa" differs from the registry's
// "Project pa", which lets a test tell which of the two an answer shows. The fixed created_at
// makes rows tie unless a test sets its own.
Json post(const std::string& id, const std::string& project, const Json& date, const Json& time, const Json& status,
          const Json& caption, const std::string& created_at = "2026-01-01T00:00:00Z") {
  Json p = {{"id", id},         {"date", date},       {"time", time},           {"project_id", project},
            {"project_title", "Stored " + project}, {"platform", "ig_reel"}, {"caption", caption},
            {"status", status}, {"asset_filename", nullptr}, {"created_at", created_at}};
  // A stored post has no null texts: an absent caption reads as empty, a day is at least "".
  if (caption.is_null()) p.erase("caption");
  // Done after the object is built, so a case may pass either null or "" for a post without a day.
  if (date.is_null()) p["date"] = "";
  return p;
}

// Clients c1 (Acme: pa, pb), c2 (Brightside: pc), c4 (Dormant: pe, pf, no posts); talents t1
// (Tess: pb), t2 (Ulla: none), t3 (Vic: pa, pc, pd).
class ApprovalsTest : public test::TempRootTest {
 protected:
  // Fills the temporary data root with the registry that the tests ask about. clock_ is a member
  // and so already installed when this body runs, which is why the fixed time can be set first.
  ApprovalsTest() {
    clock_.fake->set(SystemTime(std::chrono::seconds(kNow)));
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    for (const auto& [id, name] : {std::pair{"c1", "Acme"}, std::pair{"c2", "Brightside"}, std::pair{"c4", "Dormant"}}) {
      types::Client c;
      c.id = id;
      c.name = name;
      c.org_id = "o1";
      r.clients.push_back(c);
    }
    for (const auto& [id, name] : {std::pair{"t1", "Tess"}, std::pair{"t2", "Ulla"}, std::pair{"t3", "Vic"}}) {
      types::Talent t;
      t.id = id;
      t.name = name;
      r.talents.push_back(t);
    }
    // An empty client text stands for a project without a client; the loop below then leaves
    // client_id unset.
    struct P {
      const char* id;
      const char* client;
      std::vector<std::string> talents;
    };
    // pd hangs on a talent alone, so no client's queue may count it. c4 has two projects and
    // neither gets a planner file here, which the empty-calendar case relies on.
    for (const P& p : {P{"pa", "c1", {"t3"}}, P{"pb", "c1", {"t1"}}, P{"pc", "c2", {"t3"}}, P{"pd", "", {"t3"}},
                       P{"pe", "c4", {}}, P{"pf", "c4", {}}}) {
      types::Project project;
      project.id = p.id;
      project.title = std::string("Project ") + p.id;
      project.status = "Active";
      project.created_at = project.updated_at = "2026-01-01T00:00:00Z";
      project.org_id = "o1";
      if (*p.client) project.client_id = p.client;
      project.talent_ids = p.talents;
      r.projects.push_back(project);
    }
    // The registry above is a local value, so an entity added after this call would not be saved.
    registry::save_registry_unchecked(r);
  }

  // Replaces the project's whole planner file, so a second call for the same project drops the
  // earlier posts. The tests that loop over zones or cases depend on this to start each round
  // afresh.
  static void posts(const std::string& project, const Json& list) {
    test::spit(registry::project_dir_path(project) / "planner.json", list.dump(2));
  }
  // Calls the handler directly in this process, so the fake clock and a ScopedTz in the caller's
  // scope apply to it, and its errors reach the test as exceptions.
  static Json ask(Json args) { return h_pending_approvals(args); }

  test::InstalledFakeClock clock_;
};

// One zone east and one west of UTC. With kNow at 22:30 UTC, code that took the UTC day for the
// local day would still pass in New York but fail in Berlin.
const std::vector<std::string> kZones = {"Europe/Berlin", "America/New_York"};

// Pins the order of the checks as well as their texts. Several cases break two rules at once, and
// the message shows which was looked at first: how many ids were given, then the form of the
// cutoff, then whether the entity exists.
TEST_F(ApprovalsTest, TheIdsComeFirstThenTheCutoff) {
  const std::string both = "request rejected (400): Pass clientId OR talentId - one read answers for one entity.";
  const std::string neither =
      "request rejected (400): Approvals sit on a client and on a talent, never on the whole studio. Pass clientId "
      "or talentId (ids come from list_clients / list_talents). One approval queue per entity is a queue somebody "
      "owns; every client's posts in one list is a queue nobody does.";
  // The text quoted back is the trimmed one: the case that passes " 2026-07-03T08:15Z " with
  // blanks around it expects the message without them.
  const auto unreadable = [](const std::string& v) {
    return "request rejected (400): Unreadable cutoff \"" + v +
           "\". Pass a local day (YYYY-MM-DD, meaning end of that day) or a local day and time (YYYY-MM-DDTHH:MM). "
           "Planner slots are local calendar days, so a zoned instant would mean a different moment in every "
           "studio that read it.";
  };
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // Blank, numeric, null and empty ids count as not given, so four such ids end as "neither". The
  // pair clientId zz with minute 60 must complain of the cutoff, as an unknown client is looked up
  // later. The talentId c1 is the id of a client, which shows that each kind is searched on its
  // own.
  const std::vector<Case> cases = {
      {"neither", {{"before", "bad"}}, neither},
      {"blank and non-text ids", {{"clientId", " "}, {"client_id", 4}, {"talentId", nullptr}, {"talent_id", ""}}, neither},
      {"both", {{"clientId", "c1"}, {"talentId", "t1"}, {"before", "bad"}}, both},
      {"both through aliases", {{"client_id", "c1"}, {"talent_id", "t1"}}, both},
      {"the cutoff before the entity", {{"clientId", "zz"}, {"before", "2026-02-03T23:60"}}, unreadable("2026-02-03T23:60")},
      {"hours past 23", {{"clientId", "c1"}, {"before", "2026-02-03T24:00"}}, unreadable("2026-02-03T24:00")},
      {"a zone suffix", {{"clientId", "c1"}, {"before", " 2026-07-03T08:15Z "}}, unreadable("2026-07-03T08:15Z")},
      {"an offset", {{"clientId", "c1"}, {"before", "2026-07-03T08:15+02:00"}}, unreadable("2026-07-03T08:15+02:00")},
      {"one-digit month and day", {{"clientId", "c1"}, {"before", "2026-7-3"}}, unreadable("2026-7-3")},
      {"a one-digit hour", {{"clientId", "c1"}, {"before", "2026-07-03T8:15"}}, unreadable("2026-07-03T8:15")},
      {"a blank for the T", {{"clientId", "c1"}, {"before", "2026-07-03 08:15"}}, unreadable("2026-07-03 08:15")},
      {"no hyphens", {{"clientId", "c1"}, {"before", "20260703"}}, unreadable("20260703")},
      {"with seconds", {{"clientId", "c1"}, {"before", "2026-07-03T08:15:00"}}, unreadable("2026-07-03T08:15:00")},
      {"an unknown client", {{"clientId", " zz "}}, "request rejected (404): No client \"zz\" in this workspace."},
      {"an unknown talent", {{"talentId", "c1"}}, "request rejected (404): No talent \"c1\" in this workspace."},
  };
  // Taken before the calls so that the comparison after the loop shows that a rejected request
  // leaves the data root as it was.
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::message_of([&] { ask(c.args); }), c.want);
  }
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

// Checks the cutoff as given back in the result, with no posts planned. Both it and now are local
// minutes without a zone, so they can be compared as plain text.
TEST_F(ApprovalsTest, TheCutoffFormsAndNowFollowTheLocalZone) {
  for (const std::string& zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    const LocalTimes t = local_times(zone);
    struct Case {
      const char* name;
      Json before;
      std::string want;
    };
    // A missing, blank or non-text cutoff means the end of the local today: 2026-07-02T23:59 in
    // Berlin, 2026-07-01T23:59 in New York. A day alone gets T23:59 added. Days are judged by
    // their form and not by the calendar, so 2026-02-30 and month 13 pass through, while the test
    // above shows that hour 24 and minute 60 are refused.
    const std::vector<Case> cases = {
        {"absent", nullptr, t.today() + "T23:59"},
        {"blank", "  ", t.today() + "T23:59"},
        {"a number", 20260703, t.today() + "T23:59"},
        {"a day", "2026-07-03", "2026-07-03T23:59"},
        {"a day trimmed", " 2026-07-03\n", "2026-07-03T23:59"},
        {"a day and time", "2026-07-03T08:15", "2026-07-03T08:15"},
        {"the last minute of a day", "2026-07-03T23:59", "2026-07-03T23:59"},
        {"a day the calendar lacks", "2026-02-30", "2026-02-30T23:59"},
        {"a month the calendar lacks, with a time", "2026-13-01T00:00", "2026-13-01T00:00"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Json args = {{"clientId", "c1"}};
      // Null in the table means that the argument is left out, so the first case covers an absent
      // key and not an explicit null.
      if (!c.before.is_null()) args["before"] = c.before;
      const Json result = ask(args);
      EXPECT_EQ(result["cutoff"], c.want);
      EXPECT_EQ(result["now"], t.now);
    }
  }
}

// Runs one set of 23 posts through both zones. The posts around now are built from the oracle's
// minutes, so they stay one minute before, at and one minute after now in either zone. The totals
// checked at the end depend on every row, so adding or changing a post means recounting them.
TEST_F(ApprovalsTest, PostsAreJudgedAgainstNowAndTheCutoffAndSortedBySlot) {
  for (const std::string& zone : kZones) {
    SCOPED_TRACE(zone);
    ScopedTz tz(zone);
    const LocalTimes t = local_times(zone);
    const std::string today = t.today();
    // These split a minute text at the T: for 2026-07-02T00:30, ten characters give the day and
    // those from index 11 give 00:30.
    const auto day = [](const std::string& minute) { return minute.substr(0, 10); };
    const auto hm = [](const std::string& minute) { return minute.substr(11); };
    // The times 24:00 and 9:30 are not valid HH:MM, so those posts count as having a day only. The
    // blanks around the time of m1 must be trimmed. "Approved" with a capital stays pending while
    // "approved" is skipped, because case matters; " posted " and "approved " are skipped, because
    // outer blanks do not.
    posts("pa", Json::array({
                    post("eq", "pa", day(t.now), hm(t.now), "scheduled", "Ready"),
                    post("m1", "pa", day(t.before), " " + hm(t.before) + " ", "draft", "Late"),
                    post("p1", "pa", day(t.after), hm(t.after), "scheduled", "Soon"),
                    post("later", "pa", "2099-01-01", "10:00", "scheduled", "Far"),
                    post("dayonly", "pa", today, nullptr, "scheduled", "All day"),
                    post("t24", "pa", "2099-01-02", "24:00", "scheduled", "x"),
                    post("t930", "pa", "2099-01-02", "9:30", "scheduled", "x"),
                    post("idea", "pa", "2000-01-01", "10:00", "idea", "An idea"),
                    post("nodate", "pa", "", "10:00", "draft", "x"),
                    post("baddate", "pa", "2099-1-2", "10:00", "draft", "x"),
                    post("Approved", "pa", "2099-02-01", "10:00", "Approved", "Capital"),
                    post("approved", "pa", "2099-02-01", "10:00", "approved", "skipped"),
                    post("posted", "pa", "2099-02-01", "10:00", " posted ", "skipped"),
                    post("failed", "pa", "2099-02-01", "10:00", "failed", "skipped"),
                    post("published", "pa", "2099-02-01", "10:00", "published", "skipped"),
                    post("blank", "pa", "2099-03-01", "10:00", "  ", "Blank status"),
                    post("nocap", "pa", "2099-03-02", "10:00", "approved ", " \n "),
                }));
    // The later and larger keys are written first, tie-late before tie-early and zb before za, so
    // an answer that merely kept the file's order would fail the sort check.
    posts("pb", Json::array({
                    post("tie-late", "pb", "2099-05-05", "10:00", "scheduled", "b", "2026-02-01T00:00:00Z"),
                    post("tie-early", "pb", "2099-05-05", "10:00", "scheduled", "a", "2026-01-15T00:00:00Z"),
                    post("zb", "pb", "2099-05-06", "10:00", "scheduled", "c"),
                    post("za", "pb", "2099-05-06", "10:00", "scheduled", "c"),
                    post("untitled", "pb", "2099-06-01", "10:00", "PENDING", "d"),
                }));
    // Tests the fallbacks in one row: no caption, a blank stored title that gives way to the
    // registry's "Project pb", and a platform without a label of its own, which is shown as
    // stored.
    Json untitled = post("nocap2", "pb", "2099-06-02", "10:00", "idea", nullptr);
    untitled["project_title"] = "  ";
    untitled["platform"] = "Threads";
    untitled["asset_filename"] = "frame.jpg";
    {
      // Since posts() overwrites the file, the five rows already written are read back and saved
      // again together with the new one.
      Json list = Json::parse(test::slurp(registry::project_dir_path("pb") / "planner.json"));
      list.push_back(untitled);
      posts("pb", list);
    }

    // No cutoff is passed, so it is today at 23:59. That is exactly the slot of dayonly, which
    // makes that row the check that a slot equal to the cutoff is still at risk.
    const Json result = ask({{"clientId", "c1"}});
    std::vector<std::string> order;
    std::map<std::string, Json> by_id;
    for (const Json& p : result["posts"]) {
      order.push_back(p["id"]);
      by_id[p["id"]] = p;
    }
    // Slots first, by slot, then created_at, then id; the rows without a slot by created_at and id.
    EXPECT_EQ(order, (std::vector<std::string>{"m1", "eq", "p1", "dayonly", "later", "t24", "t930", "Approved",
                                               "blank", "tie-early", "tie-late", "za", "zb", "untitled", "baddate",
                                               "idea", "nocap2", "nodate"}));
    // The expected fields are Json so that null can be written where a row has no slot, no risk or
    // no usable time.
    struct Want {
      const char* id;
      Json slot, risk, time, waiting, status;
    };
    // A slot equal to now is at risk, and one a minute earlier is missed. A row can keep its time
    // and still have no slot, when its day is empty or malformed or its status is idea. Drafts and
    // ideas with a caption are with_us, but a missing caption outranks that and gives not_ready. A
    // blank status is reported as scheduled.
    const std::vector<Want> wants = {
        {"eq", day(t.now) + "T" + hm(t.now), "at-risk", hm(t.now), "awaiting_signoff", "scheduled"},
        {"m1", day(t.before) + "T" + hm(t.before), "missed", hm(t.before), "with_us", "draft"},
        {"p1", day(t.after) + "T" + hm(t.after), "at-risk", hm(t.after), "awaiting_signoff", "scheduled"},
        {"later", "2099-01-01T10:00", nullptr, "10:00", "awaiting_signoff", "scheduled"},
        {"dayonly", today + "T23:59", "at-risk", nullptr, "awaiting_signoff", "scheduled"},
        {"t24", "2099-01-02T23:59", nullptr, nullptr, "awaiting_signoff", "scheduled"},
        {"t930", "2099-01-02T23:59", nullptr, nullptr, "awaiting_signoff", "scheduled"},
        {"idea", nullptr, nullptr, "10:00", "with_us", "idea"},
        {"nodate", nullptr, nullptr, "10:00", "with_us", "draft"},
        {"baddate", nullptr, nullptr, "10:00", "with_us", "draft"},
        {"Approved", "2099-02-01T10:00", nullptr, "10:00", "awaiting_signoff", "Approved"},
        {"blank", "2099-03-01T10:00", nullptr, "10:00", "awaiting_signoff", "scheduled"},
        {"untitled", "2099-06-01T10:00", nullptr, "10:00", "awaiting_signoff", "PENDING"},
        {"nocap2", nullptr, nullptr, "10:00", "not_ready", "idea"},
    };
    for (const Want& w : wants) {
      SCOPED_TRACE(w.id);
      // Indexing a std::map adds an empty entry for an unknown id. So nocap must not appear in the
      // table above, or the later check that it is absent would fail because of this line.
      const Json& p = by_id[w.id];
      EXPECT_EQ(p["slot"], w.slot);
      EXPECT_EQ(p["slotRisk"], w.risk);
      EXPECT_EQ(p["time"], w.time);
      EXPECT_EQ(p["waiting"], w.waiting);
      EXPECT_EQ(p["status"], w.status);
    }
    // "approved " trimmed is skipped; a blank caption waits on nothing but a caption.
    EXPECT_FALSE(by_id.contains("nocap"));
    // The whole row is compared, so a field that is added, dropped or renamed in the answer fails
    // here, where the field checks above would not notice an extra one.
    EXPECT_EQ(by_id["eq"], (Json{{"asset_filename", nullptr}, {"caption", "Ready"}, {"date", day(t.now)},
                                 {"id", "eq"}, {"platform", "ig_reel"}, {"platformLabel", "Reel"},
                                 {"project_id", "pa"}, {"project_title", "Stored pa"},
                                 {"slot", day(t.now) + "T" + hm(t.now)}, {"slotRisk", "at-risk"},
                                 {"status", "scheduled"}, {"time", hm(t.now)}, {"waiting", "awaiting_signoff"}}));
    EXPECT_EQ(by_id["nocap2"]["caption"], nullptr);
    EXPECT_EQ(by_id["nocap2"]["project_title"], "Project pb");
    EXPECT_EQ(by_id["nocap2"]["platformLabel"], "Threads");
    EXPECT_EQ(by_id["nocap2"]["asset_filename"], "frame.jpg");
    // Of the 23 planned, approved, posted, failed, published and nocap are skipped, which leaves
    // 18. These split by what they wait on into 13 + 4 + 1. The risk counts overlap that split:
    // eq, p1 and dayonly are at risk and m1 is missed.
    EXPECT_EQ(result["counts"], (Json{{"atRisk", 3}, {"awaitingSignoff", 13}, {"missed", 1}, {"notReady", 1},
                                      {"pending", 18}, {"planned", 23}, {"withUs", 4}}));
    EXPECT_EQ(result["projects"], 2);
    EXPECT_EQ(result["scope"], (Json{{"id", "c1"}, {"kind", "client"}, {"name", "Acme"}}));
    EXPECT_EQ(result["empty"], nullptr);
    // The headline writes the cutoff with a blank where the result's cutoff field has a T.
    std::string shown = today + " 23:59";
    EXPECT_EQ(result["headline"], "18 unapproved posts for Acme; 1 already past its slot; 3 miss their slot unless "
                                  "signed off by " + shown +
                                      "; 1 has no caption yet and cannot go for approval at all. Ordered by the "
                                      "slot each is due to fill, soonest first.");
    ASSERT_EQ(result["limits"].size(), 3u);
    // The four are idea, nodate, baddate and nocap2. The first limit is left to the next test,
    // which compares its full text.
    EXPECT_EQ(result["limits"][1], "4 posts carry no slot (no date, or still an Idea), so they cannot be at risk of "
                                   "missing one and sort last.");
    EXPECT_EQ(result["limits"][2], "3 posts have a day but no time, so they are treated as due at the end of that "
                                   "day (23:59).");

    // A cutoff before now: nothing is at risk, each slot missed or free.
    const Json early = ask({{"clientId", "c1"}, {"before", "2000-01-01"}});
    // Missed is judged against now and not against the cutoff, so m1 stays missed although its
    // slot lies long after the year 2000. At risk needs a slot from now up to the cutoff, and no
    // slot can meet that here.
    EXPECT_EQ(early["counts"]["atRisk"], 0);
    EXPECT_EQ(early["counts"]["missed"], 1);
  }
}

// No zone is set here, because the slots and the cutoff lie years away from now and no zone's
// offset could move a post from one group to another.
TEST_F(ApprovalsTest, HeadlinePartsAndLimitsInTheirSingularAndPluralForms) {
  const std::string ask_limit =
      "Zorv records WHO approved a post (approved_by) and nothing whatsoever about the ask: there is no "
      "sent-for-approval flag and no timestamp for when one went out. \"awaiting_signoff\" therefore means the post "
      "is queued with the approve gate unflipped - not that anyone has seen it, and not how long they have had it.";
  const std::string tail = ". Ordered by the slot each is due to fill, soonest first.";
  // The slot in 2000 is before now, so such a post is missed whatever the cutoff is.
  const auto missed = [](const std::string& id, const Json& caption = "x") {
    return post(id, "pc", "2000-01-01", "10:00", "scheduled", caption);
  };
  // The slot in 2099 lies between now and the cutoff of 2100-01-01 that the loop passes, so such a
  // post is at risk. Posts dated 2199 in the table fall after that cutoff and are neither.
  const auto risky = [](const std::string& id, const Json& caption = "x") {
    return post(id, "pc", "2099-01-01", "10:00", "scheduled", caption);
  };
  // The default for empty lets the cases with pending posts leave it out, since null is what the
  // answer holds when something is waiting.
  struct Case {
    const char* name;
    Json posts;
    std::string headline;
    std::vector<std::string> limits;  // after the first
    Json empty = nullptr;
  };
  // The parts of a headline may count the same post twice: in "every part", post b is both at risk
  // and without a caption, so two posts give three counts of 1. "none due before" stands in when
  // nothing is missed or at risk. The last case reaches both limits by different routes: an idea
  // and a null date have no slot, while 25:00 and a null time leave only the day.
  const std::vector<Case> cases = {
      {"no posts", Json::array(),
       "Brightside has 1 project and not one planned post in any of them. Nothing is waiting on approval because "
       "nothing has been planned - that is an empty calendar, not a clear one.",
       {}, "no-planned-posts"},
      {"one approved post", Json::array({post("a", "pc", "2099-01-01", "10:00", "approved", "x")}),
       "Nothing is waiting on approval for Brightside: all 1 planned post are approved, out, or already published.",
       {}, "nothing-pending"},
      {"two done posts",
       Json::array({post("a", "pc", "2099-01-01", "10:00", "approved", "x"),
                    post("b", "pc", "2099-01-01", "10:00", "posted", "x")}),
       "Nothing is waiting on approval for Brightside: all 2 planned posts are approved, out, or already published.",
       {}, "nothing-pending"},
      {"one post due after the cutoff", Json::array({post("a", "pc", "2199-01-01", "10:00", "scheduled", "x")}),
       "1 unapproved post for Brightside; none due before 2100-01-01 23:59" + tail, {}},
      {"one missed", Json::array({missed("a")}), "1 unapproved post for Brightside; 1 already past its slot" + tail,
       {}},
      {"two missed", Json::array({missed("a"), missed("b")}),
       "2 unapproved posts for Brightside; 2 already past their slot" + tail, {}},
      {"one at risk", Json::array({risky("a")}),
       "1 unapproved post for Brightside; 1 misses its slot unless signed off by 2100-01-01 23:59" + tail, {}},
      {"two at risk", Json::array({risky("a"), risky("b")}),
       "2 unapproved posts for Brightside; 2 miss their slot unless signed off by 2100-01-01 23:59" + tail, {}},
      {"every part", Json::array({missed("a"), risky("b", "")}),
       "2 unapproved posts for Brightside; 1 already past its slot; 1 misses its slot unless signed off by "
       "2100-01-01 23:59; 1 has no caption yet and cannot go for approval at all" + tail,
       {}},
      {"two without a caption", Json::array({missed("a", " "), missed("b", nullptr)}),
       "2 unapproved posts for Brightside; 2 already past their slot; 2 have no caption yet and cannot go for "
       "approval at all" + tail,
       {}},
      {"one without a slot and one of a day only",
       Json::array({post("a", "pc", "", "10:00", "draft", "x"), post("b", "pc", "2199-01-01", "", "draft", "x")}),
       "2 unapproved posts for Brightside; none due before 2100-01-01 23:59" + tail,
       {"1 post carries no slot (no date, or still an Idea), so it cannot be at risk of missing one and sorts last.",
        "1 post has a day but no time, so it is treated as due at the end of that day (23:59)."}},
      {"two without a slot and two of a day only",
       Json::array({post("a", "pc", "2199-01-01", "10:00", "idea", "x"), post("b", "pc", nullptr, "10:00", "draft", "x"),
                    post("c", "pc", "2199-01-01", "25:00", "draft", "x"), post("d", "pc", "2199-01-01", nullptr, "draft", "x")}),
       "4 unapproved posts for Brightside; none due before 2100-01-01 23:59" + tail,
       {"2 posts carry no slot (no date, or still an Idea), so they cannot be at risk of missing one and sort last.",
        "2 posts have a day but no time, so they are treated as due at the end of that day (23:59)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // pc is the one project of client c2, so overwriting its planner replaces everything the
    // answer is drawn from, and planned must equal the size of the case's list.
    posts("pc", c.posts);
    const Json result = ask({{"clientId", "c2"}, {"before", "2100-01-01"}});
    EXPECT_EQ(result["headline"], c.headline);
    std::vector<std::string> limits = {ask_limit};
    limits.insert(limits.end(), c.limits.begin(), c.limits.end());
    // The full list is compared, so a limit line that appears when its count is zero fails as
    // well.
    EXPECT_EQ(result["limits"], Json(limits));
    EXPECT_EQ(result["empty"], c.empty);
    EXPECT_EQ(result["counts"]["planned"], c.posts.size());
  }
}

// The steps build on each other: the planner files written for Vic's projects are still there for
// the later counts, so moving a step changes the numbers that follow.
TEST_F(ApprovalsTest, TheEmptyVariantsAndTheEntitiesProjects) {
  const Json none = ask({{"talent_id", " t2 "}});
  EXPECT_EQ(none["empty"], "no-projects");
  EXPECT_EQ(none["headline"], "No project is linked to Ulla, so nothing can be waiting on their approval. Link a "
                              "project before reading this again.");
  EXPECT_EQ(none["projects"], 0);
  EXPECT_EQ(none["posts"], Json::array());
  EXPECT_EQ(none["counts"], (Json{{"atRisk", 0}, {"awaitingSignoff", 0}, {"missed", 0}, {"notReady", 0},
                                  {"pending", 0}, {"planned", 0}, {"withUs", 0}}));
  EXPECT_EQ(none["scope"], (Json{{"id", "t2"}, {"kind", "talent"}, {"name", "Ulla"}}));

  // No planner file has been written for pe or pf, so this also shows that a project without one
  // counts as having no posts instead of failing the call.
  EXPECT_EQ(ask({{"clientId", "c4"}})["headline"],
            "Dormant has 2 projects and not one planned post in any of them. Nothing is waiting on approval because "
            "nothing has been planned - that is an empty calendar, not a clear one.");

  // Vic's three projects, in registry order, with only approved and posted posts.
  posts("pa", Json::array({post("a", "pa", "2099-01-01", "10:00", "approved", "x")}));
  // pc belongs to Brightside and pd to no client, yet both count for Vic, since a talent's queue
  // follows the project's talents and not its client.
  posts("pc", Json::array({post("c", "pc", "2099-01-01", "10:00", "posted", "x")}));
  posts("pd", Json::array({post("d", "pd", "2099-01-01", "10:00", "published", "x")}));
  const Json done = ask({{"talentId", "t3"}});
  EXPECT_EQ(done["empty"], "nothing-pending");
  EXPECT_EQ(done["projects"], 3);
  EXPECT_EQ(done["counts"]["planned"], 3);
  EXPECT_EQ(done["headline"],
            "Nothing is waiting on approval for Vic: all 3 planned posts are approved, out, or already published.");

  // Tess sees pb only, Acme pa and pb.
  posts("pb", Json::array({post("b", "pb", "2099-01-01", "10:00", "draft", "x")}));
  EXPECT_EQ(ask({{"talentId", "t1"}})["counts"]["planned"], 1);
  // The two are the approved post written to pa for Vic above and the draft in pb. Planned counts
  // posts whatever their status.
  EXPECT_EQ(ask({{"client_id", "c1"}})["counts"]["planned"], 2);

  // A linked project's planner that cannot be read (a folder where the file belongs) ends the call
  // with its error.
  const std::filesystem::path file = registry::project_dir_path("pb") / "planner.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  // The expected text is taken from the planner itself, so the test checks that the error is
  // passed on unchanged without fixing its wording here.
  const std::string planner_error = test::message_of([] { planner::list_for_project("pb"); });
  // Without this guard, the comparison below could pass with neither call failing at all.
  ASSERT_NE(planner_error, "(no error)");
  // Acme's other project, pa, can still be read, but the call fails as a whole instead of
  // answering with part of the queue.
  EXPECT_EQ(test::message_of([] { ask({{"clientId", "c1"}}); }), planner_error);
}

// The limit counts characters and not bytes, hence the cases with two, three and four bytes each.
// Up to 140 are kept whole; a longer text keeps its first 139 and gets an ellipsis, 140 in all.
TEST(CaptionExcerptTest, CollapsesWhiteSpaceAndCutsAt140Characters) {
  const auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string caption;
    std::string want;
  };
  // The UTF-8 bytes of the single character U+2026, not three full stops.
  const std::string ellipsis = "\xE2\x80\xA6";
  // White space is collapsed before the length is measured: 70 characters, a run of blanks and 69
  // more come to exactly 140 and stay uncut. In the last case 138 letters, one blank and five
  // letters make 144, so the cut falls right after the blank, which is kept before the ellipsis.
  const std::vector<Case> cases = {
      {"no words", " \t\n\u3000 ", ""},
      {"runs collapse, ends trimmed", "  Autumn\t\tdrop \n\n part\u3000one  ", "Autumn drop part one"},
      {"a zero-width space is no white space", "a\u200Bb c", "a\u200Bb c"},
      {"139 two-byte characters", times("é", 139), times("é", 139)},
      {"140 three-byte characters", times("日", 140), times("日", 140)},
      {"141 three-byte characters", times("日", 141), times("日", 139) + ellipsis},
      {"141 four-byte characters", times("😀", 141), times("😀", 139) + ellipsis},
      {"140 once the runs collapse", times("é", 70) + " \n\t " + times("é", 69), times("é", 70) + " " + times("é", 69)},
      {"a cut just after a blank keeps it", times("a", 138) + "   " + times("b", 5), times("a", 138) + " " + ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caption_excerpt(c.caption), c.want);
  }
}

// A name outside the table comes back unchanged, neither trimmed nor recased. That is why " x"
// keeps its blank, "threads" stays in lower case and an empty name gives an empty label.
TEST(PlatformLabelTest, ExactMatchesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "X"},           {"tiktok", "TikTok"},       {"ig_reel", "Reel"},         {"ig_post", "IG Post"},
      {"youtube", "YouTube"}, {"ig_story", "IG Story"}, {"snapchat", "Snapchat"},   {"facebook", "Facebook"},
      {"linkedin", "LinkedIn"}, {"ig_carousel", "IG Carousel"}, {"youtube_short", "YT Shorts"},
      {"X", "X"},           {"TikTok", "TikTok"},       {" x", " x"},                {"threads", "threads"},
      {"", ""}};
  for (const auto& [platform, label] : cases) EXPECT_EQ(platform_label(platform), label) << platform;
}

}  // namespace
}  // namespace approvals_test
}  // namespace zorv::looks
