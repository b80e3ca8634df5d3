// set_call_sheet: the field rule with its alias, the argument checks in order before anything is
// read (each refusal leaves the data root as it was), the list chosen, and the header edited
// field by field (kept, cleared, set; an all-null header kept).

#include "looks/call_sheet.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "registry/projects.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "support/error_text.hpp"
#include "support/file_bytes.hpp"

namespace zorv::looks {
// Named, so that the helpers stay apart from those of the area's other tests in a unity batch.
namespace call_sheet_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Kind = CallSheetEdit::Kind;
using types::CallSheetMeta;
using types::Shotlist;

// The update stamp put on both seeded lists. The edit test tells an edited list from an untouched
// one by whether this value is still there, so it has to differ from whatever an edit writes.
constexpr const char* kStamp = "2026-01-01T00:00:00Z";

// Takes the value as the message quotes it, which is after trimming: the argument " 7:30 " is
// expected back as bad_time("7:30").
std::string bad_time(const std::string& text) {
  return "request rejected (400): call_time must be HH:MM on the 24h clock (got \"" + text +
         "\") - the schedule counts each shot's start up from it.";
}
std::string bad_date(const std::string& text) {
  return "request rejected (400): date must be YYYY-MM-DD (got \"" + text + "\").";
}
// The key is the main argument name even when the value came in under its alias, so callTime 730
// is expected as not_text("call_time").
std::string not_text(const std::string& key) {
  return "request rejected (400): " + key + " must be a string, or null to clear it.";
}

// Exercises the field reader alone, without the org fixture. Presence decides between the two
// names, not content: once "k" is there, even as null or blank, "a" is not looked at, and a
// non-text "a" beside a text "k" raises nothing.
TEST(CallSheetFieldTest, ReadsTheKeyThenTheAliasAndNamesTheKey) {
  struct Case {
    const char* name;
    Json args;
    // Without a value the reader is called with two arguments, which is how the last case shows
    // that a stray "a" key is ignored.
    std::optional<const char*> alias;
    // Compared only when error is empty, so the refusing cases leave it as {}.
    CallSheetEdit want;
    std::string error;  // empty: no error
  };
  // Trimming touches the ends only: "  Ana 555\nBo 556 " keeps its inner line break. A value of
  // nothing but blanks trims to empty, and so clears just as null does.
  const std::vector<Case> cases = {
      {"absent keeps", Json::object(), std::nullopt, {Kind::keep, ""}, ""},
      {"null clears", {{"k", nullptr}}, std::nullopt, {Kind::clear, ""}, ""},
      {"empty clears", {{"k", ""}}, std::nullopt, {Kind::clear, ""}, ""},
      {"blank clears", {{"k", " \t\n "}}, std::nullopt, {Kind::clear, ""}, ""},
      {"a text sets, trimmed", {{"k", "  Ana 555\nBo 556 "}}, std::nullopt, {Kind::set, "Ana 555\nBo 556"}, ""},
      {"a number names the key", {{"k", 5}}, std::nullopt, {}, not_text("k")},
      {"a boolean", {{"k", false}}, std::nullopt, {}, not_text("k")},
      {"an array", {{"k", Json::array({"x"})}}, std::nullopt, {}, not_text("k")},
      {"an object", {{"k", Json::object()}}, std::nullopt, {}, not_text("k")},
      {"the alias when the key is absent", {{"a", " x "}}, "a", {Kind::set, "x"}, ""},
      {"the key over the alias", {{"k", "y"}, {"a", "x"}}, "a", {Kind::set, "y"}, ""},
      {"a null key hides the alias", {{"k", nullptr}, {"a", "x"}}, "a", {Kind::clear, ""}, ""},
      {"a blank key hides the alias", {{"k", " "}, {"a", "x"}}, "a", {Kind::clear, ""}, ""},
      {"a text key hides a non-text alias", {{"k", "y"}, {"a", 4}}, "a", {Kind::set, "y"}, ""},
      {"a non-text alias names the key", {{"a", 4}}, "a", {}, not_text("k")},
      {"the alias is not read without one", {{"a", "x"}}, std::nullopt, {Kind::keep, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapped in a lambda so that the same call can run directly for a value or inside message_of,
    // which needs a callable to catch the error from.
    const auto read = [&] {
      return c.alias ? call_sheet_field(c.args, "k", std::string_view(*c.alias)) : call_sheet_field(c.args, "k");
    };
    if (c.error.empty()) {
      EXPECT_EQ(read(), c.want);
    } else {
      EXPECT_EQ(test::message_of(read), c.error);
    }
  }
}

// p1 in o1 (active) with the lists "la" (Main, a full header) and "lb" (Second, no header).
class CallSheetTest : public test::OrgFixture {
 protected:
  // Builds the two lists in memory only. A test has to call seed() to put them on disk, which lets
  // the test of a file without lists leave that step out.
  CallSheetTest() {
    arrange("o1");
    Shotlist la;
    la.id = "la";
    la.title = "Main";
    la.call_sheet_meta = full_header();
    la.updated_at = kStamp;
    Shotlist lb;
    lb.id = "lb";
    lb.title = "Second";
    lb.updated_at = kStamp;
    lists_ = {la, lb};
  }

  // The braces fill the struct by position: date, location, contacts, call_time. That is not the
  // order in which the arguments are checked, and swapping the last two would still compile.
  static CallSheetMeta full_header() { return {"2026-03-01", "Studio 4", "Ana 555-0100", "07:00"}; }
  static fs::path file() { return shotlist::path("p1"); }
  // Rewrites the whole file from lists_, so calling it again undoes an earlier edit.
  void seed() const { test::spit(file(), json::to_pretty(lists_)); }
  // Takes a copy, so the case table stays as written, and adds the file id only where a case gives
  // none.
  static Json with_file(Json args) {
    if (!args.contains("fileId")) args["fileId"] = "p1";
    return args;
  }

  // The seeded lists in stored order. Index 0 is the list an edit falls on when no list id is
  // given, and the edit test compares the file with these index by index.
  std::vector<Shotlist> lists_;
};

// The order pinned here is date, call_time, location, contacts, then the check that at least one
// was given, and last the lookup of the list. Cases with two bad arguments prove it: call_time
// "25:00" with location 5 has to answer about the time.
TEST_F(CallSheetTest, RefusesBadArgumentsInOrderBeforeReadingAndWritesNothing) {
  struct Case {
    const char* name;
    Json args;
    std::string want;
  };
  // A file id or list id alone is no edit. A null field is one, since it asks for clearing: the
  // next test passes contacts as null and gets beyond this check.
  const std::string none = "request rejected (400): set_call_sheet needs at least one of date, location, call_time, contacts.";
  // The list id has a looser alias rule than the fields. A blank list_id gives way to listId, so "
  // " with " zz " looks for "zz", whereas a blank call_time would hide callTime and clear the
  // field.
  const std::vector<Case> cases = {
      {"only the file", Json::object(), none},
      {"only a list id", {{"list_id", "la"}}, none},
      {"date a number", {{"date", 20260301}}, not_text("date")},
      {"date an impossible day", {{"date", "2025-02-30"}}, bad_date("2025-02-30")},
      {"date quoted trimmed", {{"date", " 2025-13-01 "}}, bad_date("2025-13-01")},
      {"date with slashes", {{"date", "2025/02/03"}}, bad_date("2025/02/03")},
      {"date of a short year", {{"date", "25-02-03"}}, bad_date("25-02-03")},
      {"date with a time", {{"date", "2025-02-03T10:00"}}, bad_date("2025-02-03T10:00")},
      {"date in words", {{"date", "March 1"}}, bad_date("March 1")},
      {"call time 24:00", {{"call_time", "24:00"}}, bad_time("24:00")},
      {"call time 12:60", {{"call_time", "12:60"}}, bad_time("12:60")},
      {"call time without the leading zero", {{"call_time", " 7:30 "}}, bad_time("7:30")},
      {"call time 12h30", {{"call_time", "12h30"}}, bad_time("12h30")},
      {"call time with seconds", {{"call_time", "12:30:00"}}, bad_time("12:30:00")},
      {"call time with a meridiem", {{"call_time", "7:30pm"}}, bad_time("7:30pm")},
      {"call time with a dot", {{"call_time", "07.30"}}, bad_time("07.30")},
      {"call time in full-width digits", {{"call_time", "０７:３０"}}, bad_time("０７:３０")},
      {"callTime past the day", {{"callTime", "24:01"}}, bad_time("24:01")},
      {"callTime a number names call_time", {{"callTime", 730}}, not_text("call_time")},
      {"location a number", {{"location", 5}}, not_text("location")},
      {"contacts a list", {{"contacts", Json::array({"Ana"})}}, not_text("contacts")},
      // The checks in their order: the first failing one answers.
      {"date before call time", {{"date", "soon"}, {"call_time", "25:00"}}, bad_date("soon")},
      {"call time before location", {{"call_time", "25:00"}, {"location", 5}}, bad_time("25:00")},
      {"location before contacts", {{"location", 5}, {"contacts", 5}}, not_text("location")},
      {"contacts before the needs-one check", {{"contacts", 5}}, not_text("contacts")},
      {"the list after every argument", {{"list_id", "zz"}, {"date", "2026-02-30"}}, bad_date("2026-02-30")},
      {"a list id naming none", {{"list_id", "zz"}, {"location", "Dock"}},
       "request rejected (404): No shot list \"zz\" in this file."},
      {"a listId naming none", {{"list_id", " "}, {"listId", " zz "}, {"location", "Dock"}},
       "request rejected (404): No shot list \"zz\" in this file."},
  };
  // One seed and one snapshot serve all the cases, because each must leave the tree unchanged. A
  // case that did write would fail its own comparison and, most likely, the ones after it.
  seed();
  const auto before = test::file_tree(fsutil::data_root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::message_of([&] { h_set_call_sheet(with_file(c.args)); }), c.want);
    EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
  }
}

TEST_F(CallSheetTest, AFileWithoutListsIsRefusedAfterEveryArgumentCheck) {
  // The project folder exists but seed() is not called, so there is no list to choose. A bad date
  // still answers first; a valid edit without a list id gets the hint to add_shots, and one that
  // names a list gets the plain not-found message.
  fs::create_directories(registry::project_dir_path("p1"));
  const auto before = test::file_tree(fsutil::data_root());
  EXPECT_EQ(test::message_of([&] { h_set_call_sheet(with_file({{"date", "2026-02-30"}})); }), bad_date("2026-02-30"));
  EXPECT_EQ(test::message_of([&] { h_set_call_sheet(with_file({{"contacts", nullptr}})); }),
            "request rejected (404): This file has no shot list yet - add_shots creates one.");
  EXPECT_EQ(test::message_of([&] { h_set_call_sheet(with_file({{"list_id", "la"}, {"date", "2026-03-01"}})); }),
            "request rejected (404): No shot list \"la\" in this file.");
  EXPECT_EQ(test::file_tree(fsutil::data_root()), before);
}

// Each case spells out the whole header it expects, so a field changed by accident shows up as
// well as one that failed to change.
TEST_F(CallSheetTest, EditsTheHeaderFieldByField) {
  using Meta = CallSheetMeta;
  const Meta full = full_header();
  struct Case {
    const char* name;
    Json args;
    // The list that should end up edited, not an argument. Cases without a list id expect "la"
    // because it is first in the file.
    std::string list;
    Meta want;
  };
  // Dates are looser than times: "2026-4-2" is accepted and stored unpadded, while "7:30" is
  // refused for its missing zero. An expected header of {} means all four fields null.
  const std::vector<Case> cases = {
      {"a date with blanks around, stored without them", {{"date", " 2026-04-02 "}}, "la",
       {"2026-04-02", full.location, full.contacts, full.call_time}},
      {"a date with one-digit month and day, stored as written", {{"date", "2026-4-2"}}, "la",
       {"2026-4-2", full.location, full.contacts, full.call_time}},
      {"29 February of a leap year", {{"date", "2028-02-29"}}, "la",
       {"2028-02-29", full.location, full.contacts, full.call_time}},
      {"call time at the end of the day", {{"call_time", "23:59"}}, "la",
       {full.date, full.location, full.contacts, "23:59"}},
      {"call time at the start of the day", {{"call_time", " 00:00 "}}, "la",
       {full.date, full.location, full.contacts, "00:00"}},
      {"callTime when call_time is absent", {{"callTime", "06:30"}}, "la",
       {full.date, full.location, full.contacts, "06:30"}},
      {"call_time over callTime", {{"call_time", "08:00"}, {"callTime", "09:00"}}, "la",
       {full.date, full.location, full.contacts, "08:00"}},
      {"a null call_time clears whatever callTime says", {{"call_time", nullptr}, {"callTime", "09:00"}}, "la",
       {full.date, full.location, full.contacts, std::nullopt}},
      {"an empty location clears it", {{"location", ""}}, "la",
       {full.date, std::nullopt, full.contacts, full.call_time}},
      {"a null location clears it", {{"location", nullptr}}, "la",
       {full.date, std::nullopt, full.contacts, full.call_time}},
      {"contacts over several lines", {{"contacts", "Producer - Ana 555-0100\nDP - Bo 555-0101\n"}}, "la",
       {full.date, full.location, "Producer - Ana 555-0100\nDP - Bo 555-0101", full.call_time}},
      {"everything cleared keeps an all-null header",
       {{"date", nullptr}, {"location", " "}, {"contacts", ""}, {"callTime", nullptr}}, "la", {}},
      {"no list id: the first list", {{"location", "Dock 9"}}, "la",
       {full.date, "Dock 9", full.contacts, full.call_time}},
      {"a list without a header gets one", {{"list_id", "lb"}, {"date", "2026-05-01"}}, "lb",
       {"2026-05-01", std::nullopt, std::nullopt, std::nullopt}},
      {"a cleared field on a list without a header makes an all-null one", {{"listId", "lb"}, {"contacts", nullptr}},
       "lb", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded afresh for each case, so that the expected header can be built from full_header() and
    // the stamp check starts from kStamp.
    seed();
    const Json result = h_set_call_sheet(with_file(c.args));
    const std::string title = c.list == "la" ? "Main" : "Second";
    // The answer carries the complete header after the edit, not just the fields that were passed.
    EXPECT_EQ(result, (Json{{"callSheet", json::to_value(c.want)}, {"fileId", "p1"}, {"listId", c.list},
                            {"listTitle", title}}));
    const std::vector<Shotlist> after = shotlist::load("p1");
    // An ASSERT, because the loop below indexes both entries.
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
      Shotlist want = lists_[l];
      if (want.id == c.list) {
        EXPECT_NE(after[l].updated_at, kStamp);
        // The new stamp cannot be known beforehand, so once it is seen to differ it is copied into
        // the expected list. The comparison below then covers all the rest, and for the other list
        // also that its stamp is still kStamp.
        want.updated_at = after[l].updated_at;
        want.call_sheet_meta = c.want;
      }
      EXPECT_EQ(after[l], want);
    }
  }
  // An all-null header is stored as an object of nulls, not as null.
  const Json stored = Json::parse(test::slurp(file()));
  EXPECT_EQ(stored[1]["call_sheet_meta"],
            (Json{{"call_time", nullptr}, {"contacts", nullptr}, {"date", nullptr}, {"location", nullptr}}));
}

}  // namespace
}  // namespace call_sheet_test
}  // namespace zorv::looks
