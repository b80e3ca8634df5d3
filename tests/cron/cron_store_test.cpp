// The scheduler store: its records in the three forms, the command inputs, the due rule, the
// listing rows, the unreadable file set aside, and crash sweeps over its writes.

#include "cron/cron_store.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "cron/cron_inputs.hpp"
#include "json/json.hpp"
#include "support/crash_harness.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::cron {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Checks the scheduler's saved state from single JSON records up to the file on disk. The record
// tests take a small valid job or watch, change one thing, wrap it in a store text and read it,
// and one golden text pins the written form. The due rule and the listing rows are tested on
// stores built in memory. The file tests work in a temporary root, where load_store and
// write_store act as a pair: a load that cannot read the file answers with an empty store, and the
// next write first sets the old bytes aside. The crash tests stop such writes at successive steps
// and check what is left on disk.
constexpr const char* kJobFull = R"j({
  "id": "a1b2c3d4",
  "name": "Morning brief",
  "prompt": "Summarise the board",
  "schedule": {"kind": "cron", "expr": "0 9 * * 1-5"},
  "timezone": "Europe/Berlin",
  "enabled": true,
  "scope_id": "project:p1",
  "thread_id": "general",
  "content_hash": "0000000000000000000000000000000000000000000000000000000000000000",
  "humanized": "At 09:00, on Monday-Friday (Europe/Berlin)",
  "created_at": "2030-01-01T08:00:00+00:00",
  "updated_at": "2030-01-02T08:00:00.5+00:00",
  "last_fire_at": "2030-01-02T08:00:00+00:00",
  "next_fire_at": "2030-01-03T08:00:00+00:00",
  "consecutive_failures": 4294967295,
  "fire_log": [{"id": "fire-0a0b0c0d", "fired_at": "2030-01-02T08:00:00+00:00",
                "finished_at": "2030-01-02T08:00:00.5+00:00", "duration_ms": 500,
                "outcome": "error", "detail": "boom", "delivered": false, "manual": true}],
  "pending_fire": {"fire_id": "fire-11223344", "fired_at": "2030-01-03T08:00:00+00:00", "manual": false}
})j";

// A job with only what is required.
Json minimal_job() {
  // The times are plain letters on purpose of size, and they still read: the store keeps times as
  // text and does not parse them on loading.
  return Json::parse(R"({"id":"j1","name":"n","prompt":"p","schedule":{"kind":"every_ms","ms":60000},
    "enabled":false,"scope_id":"s","thread_id":"t","content_hash":"h",
    "created_at":"c","updated_at":"u"})");
}

// A positional job of `n` elements (at most 17).
Json positional_job(std::size_t n) {
  // The order is that of the record's fields. The first twelve, up to updated_at, are required in
  // this form, the next five may be left off, and "extra" is an eighteenth element that has no
  // field.
  const Json all = Json::array({"j1", "n", "p", Json::array({"cron", "* * * * *"}), nullptr, true, "s",
                                "t", "h", "", "c", "u", nullptr, "2030-01-01T00:00:00+00:00", 3,
                                Json::array(), nullptr, "extra"});
  Json out = Json::array();
  // The index must stay below 18, the size of the full array, because operator[] on a const array
  // does not check it.
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i]);
  return out;
}

// Leaves out wake_count, offset and the three last_ members for wakes, triggers and details, so
// the tests can see their defaults.
Json watch_json() {
  return Json::parse(R"({"id":"watch-01234567","job_id":"fire-0a0b0c0d","scope_id":"s",
    "thread_id":"general","patterns":["error|fail"],"quiet_timeout_ms":180000,"state":"active",
    "created_at":"2030-01-01T00:00:00+00:00","last_activity_at":"2030-01-01T00:00:00+00:00"})");
}

// Takes text and not a Json value, because a parsed nlohmann object keeps one member for each key,
// and the cases with a field given twice would be lost before the reader saw them.
std::expected<CronStore, json::JsonError> read_store_text(const std::string& text) {
  return json::from_text<CronStore>(text);
}

// nlohmann turns a list of pairs that start with a string into an object, so the braces give
// {"jobs":[...]}. With "watches" left out, each use also depends on its default.
std::string store_with_job(const Json& job) {
  return Json{{"jobs", Json::array({job})}}.dump();
}

std::string store_with_watch(const Json& watch) {
  return Json{{"watches", Json::array({watch})}}.dump();
}

TEST(CronStoreRecords, ReadsDefaultsAndWritesThemBack) {
  const auto empty = read_store_text("{}").value();
  EXPECT_TRUE(empty.jobs.empty() && empty.watches.empty());
  // Empty lists are written out and not omitted, so a saved file has both members.
  EXPECT_EQ(json::to_pretty(empty), "{\n  \"jobs\": [],\n  \"watches\": []\n}");
  EXPECT_EQ(read_store_text(R"({"other":{"deep":[1,2]},"jobs":[]})").value(), CronStore{});
  // A store may also be positional, and an array with no elements gives the defaults for both
  // lists.
  EXPECT_EQ(read_store_text("[]").value(), CronStore{});

  Json job = minimal_job();
  // A null timezone and an absent one read the same, and neither is written back.
  job["timezone"] = nullptr;
  job["unknown"] = {{"x", 1}};
  const auto store = read_store_text(store_with_job(job)).value();
  ASSERT_EQ(store.jobs.size(), 1u);
  const CronJob& j = store.jobs[0];
  EXPECT_FALSE(j.timezone.has_value());
  EXPECT_EQ(j.humanized, "");
  EXPECT_EQ(j.consecutive_failures, 0u);
  EXPECT_TRUE(j.fire_log.empty());
  EXPECT_FALSE(j.last_fire_at || j.next_fire_at || j.pending_fire);
  // Empty optionals, here timezone, both fire times and pending_fire, are left out of the text,
  // while the plain members humanized, consecutive_failures and fire_log are written even at their
  // defaults.
  EXPECT_EQ(json::to_compact(j),
            R"({"id":"j1","name":"n","prompt":"p","schedule":{"kind":"every_ms","ms":60000},)"
            R"("enabled":false,"scope_id":"s","thread_id":"t","content_hash":"h","humanized":"",)"
            R"("created_at":"c","updated_at":"u","consecutive_failures":0,"fire_log":[]})");

  const auto watch = read_store_text(store_with_watch(watch_json())).value().watches.at(0);
  EXPECT_EQ(watch.wake_count, 0u);
  EXPECT_EQ(watch.offset, 0u);
  // Both counters are written at zero, but the unset last_ members do not appear.
  EXPECT_EQ(json::to_compact(watch),
            R"({"id":"watch-01234567","job_id":"fire-0a0b0c0d","scope_id":"s","thread_id":"general",)"
            R"("patterns":["error|fail"],"quiet_timeout_ms":180000,"state":"active",)"
            R"("created_at":"2030-01-01T00:00:00+00:00","last_activity_at":"2030-01-01T00:00:00+00:00",)"
            R"("wake_count":0,"offset":0})");
}

// Each text differs from a valid record in one respect, so a refusal can be traced to that change.
TEST(CronStoreRecords, RefusesWhatTheRulesRefuse) {
  struct Case {
    std::string name;
    std::string text;
    std::string error_start;  // empty: reads
  };
  auto job_with = [](const char* key, Json value) {
    Json j = minimal_job();
    j[key] = std::move(value);
    return store_with_job(j);
  };
  auto job_without = [](const char* key) {
    Json j = minimal_job();
    j.erase(key);
    return store_with_job(j);
  };
  // A discarded value is the signal to remove the key. Null cannot serve for that, because a null
  // member is itself one of the cases.
  auto watch_with = [](const char* key, Json value) {
    Json w = watch_json();
    if (value.is_discarded()) w.erase(key); else w[key] = std::move(value);
    return store_with_watch(w);
  };
  auto fire = [](Json f) {
    Json j = minimal_job();
    j["fire_log"] = Json::array({std::move(f)});
    return store_with_job(j);
  };
  // Has no detail, which the object form allows. The positional form has no such gap: it needs all
  // eight elements, so an array of seven is refused although only its last field is missing.
  const Json full_fire = Json::parse(R"({"id":"f","fired_at":"a","finished_at":"b","duration_ms":0,
    "outcome":"ok","delivered":true,"manual":false})");
  // A copy, so full_fire stays complete for the cases that change its duration.
  Json fire_no_manual = full_fire;
  fire_no_manual.erase("manual");
  const Json gone(Json::value_t::discarded);
  // The failure counter is an unsigned 32-bit number: 4294967295 reads and one more is refused.
  // Null is accepted for optional members such as last_trigger, but not for enabled or humanized.
  // The kind of a schedule may come after its other members, and its letter case counts. A watch
  // state is read as any text, so "Active" loads here although the listing does not count it.
  const Case cases[] = {
      {"no enabled", job_without("enabled"), "missing field `enabled`"},
      {"no schedule", job_without("schedule"), "missing field `schedule`"},
      {"failures at the top", job_with("consecutive_failures", 4294967295u), ""},
      {"failures past the top", job_with("consecutive_failures", 4294967296u), "invalid value: integer `4294967296`"},
      {"failures negative", job_with("consecutive_failures", -1), "invalid value: integer `-1`"},
      {"failures fractional", job_with("consecutive_failures", 1.5), "invalid type: floating point `1.5`"},
      {"enabled null", job_with("enabled", nullptr), "invalid type: null"},
      {"humanized null", job_with("humanized", nullptr), "invalid type: null"},
      {"schedule kind last", job_with("schedule", Json::parse(R"({"expr":"* * * * *","kind":"cron"})")), ""},
      {"schedule wrong case", job_with("schedule", Json::parse(R"({"kind":"Cron","expr":"* * * * *"})")),
       "unknown variant `Cron`, expected one of `cron`, `every_ms`, `fire_at`"},
      {"cron with ms", job_with("schedule", Json::parse(R"({"kind":"cron","expr":"* * * * *","ms":5})")), ""},
      {"fire record without detail", fire(full_fire), ""},
      {"fire record without manual", fire(fire_no_manual), "missing field `manual`"},
      {"duration at the top", fire([&] { Json f = full_fire; f["duration_ms"] = UINT64_MAX; return f; }()), ""},
      {"duration negative", fire([&] { Json f = full_fire; f["duration_ms"] = -5; return f; }()), "invalid value: integer `-5`"},
      {"positional fire of 7", fire(Json::array({"f", "a", "b", 0, "ok", nullptr, true})), "invalid length 7"},
      {"positional fire of 9", fire(Json::array({"f", "a", "b", 0, "ok", nullptr, true, false, 1})), "trailing characters"},
      {"pending fire of 2", job_with("pending_fire", Json::array({"f", "a"})), "invalid length 2"},
      {"pending fire without manual", job_with("pending_fire", Json::parse(R"({"fire_id":"f","fired_at":"a"})")),
       "missing field `manual`"},
      {"positional job of 11", store_with_job(positional_job(11)), "invalid length 11"},
      {"positional job of 12", store_with_job(positional_job(12)), ""},
      {"positional job of 17", store_with_job(positional_job(17)), ""},
      {"positional job of 18", store_with_job(positional_job(18)), "trailing characters"},
      {"store of 3", R"([[],[],[]])", "trailing characters"},
      {"watch without state", watch_with("state", gone), "missing field `state`"},
      {"watch without offset", watch_with("offset", gone), ""},
      {"watch state in capitals", watch_with("state", "Active"), ""},
      {"watch wake count past the top", watch_with("wake_count", 4294967296u), "invalid value"},
      {"watch last_trigger null", watch_with("last_trigger", nullptr), ""},
      {"job id twice", R"({"jobs":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {"jobs twice", R"({"jobs":[],"jobs":[]})", "duplicate field `jobs`"},
      {"not an object", R"("jobs")", "invalid type: string"},
  };
  for (const auto& c : cases) {
    const auto r = read_store_text(c.text);
    // An empty start means that the text must read. The message is streamed only if the check
    // fails, when there is an error to show.
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().text.starts_with(c.error_start)) << c.name << ": " << r.error().text;
    }
  }
  // A positional job of 12 reads its later members as their defaults.
  const auto twelve = read_store_text(store_with_job(positional_job(12))).value().jobs.at(0);
  // The timezone is null in the array itself, while the other two lie past its twelfth element.
  EXPECT_FALSE(twelve.timezone || twelve.next_fire_at || twelve.pending_fire);
  EXPECT_EQ(twelve.schedule, Schedule{Schedule::Cron{"* * * * *"}});
  const auto seventeen = read_store_text(store_with_job(positional_job(17))).value().jobs.at(0);
  // These are the fourteenth and fifteenth elements, so a reader that is off by one position fails
  // here.
  EXPECT_EQ(seventeen.next_fire_at, "2030-01-01T00:00:00+00:00");
  EXPECT_EQ(seventeen.consecutive_failures, 3u);
}

TEST(CronStoreRecords, StoredFormIsByteForByteAndTheValueFormSorted) {
  CronStore store;
  store.jobs.push_back(json::from_text<CronJob>(kJobFull).value());
  WatchRecord w = json::from_value<WatchRecord>(watch_json()).value();
  // The optional members are filled in so that the golden text fixes their places too:
  // last_wake_at stands before wake_count, and offset comes last.
  w.last_wake_at = "2030-01-01T00:05:00+00:00";
  w.wake_count = 2;
  w.last_trigger = "match";
  w.last_detail = "Grüße: error";
  w.offset = 1234;
  store.watches.push_back(w);
  // The stored form as a literal, with two spaces of indent and the fields in record order.
  // Changing the order, the indent or the treatment of an optional member changes files already
  // saved, and it fails here.
  const std::string golden = R"j({
  "jobs": [
    {
      "id": "a1b2c3d4",
      "name": "Morning brief",
      "prompt": "Summarise the board",
      "schedule": {
        "kind": "cron",
        "expr": "0 9 * * 1-5"
      },
      "timezone": "Europe/Berlin",
      "enabled": true,
      "scope_id": "project:p1",
      "thread_id": "general",
      "content_hash": "0000000000000000000000000000000000000000000000000000000000000000",
      "humanized": "At 09:00, on Monday-Friday (Europe/Berlin)",
      "created_at": "2030-01-01T08:00:00+00:00",
      "updated_at": "2030-01-02T08:00:00.5+00:00",
      "last_fire_at": "2030-01-02T08:00:00+00:00",
      "next_fire_at": "2030-01-03T08:00:00+00:00",
      "consecutive_failures": 4294967295,
      "fire_log": [
        {
          "id": "fire-0a0b0c0d",
          "fired_at": "2030-01-02T08:00:00+00:00",
          "finished_at": "2030-01-02T08:00:00.5+00:00",
          "duration_ms": 500,
          "outcome": "error",
          "detail": "boom",
          "delivered": false,
          "manual": true
        }
      ],
      "pending_fire": {
        "fire_id": "fire-11223344",
        "fired_at": "2030-01-03T08:00:00+00:00",
        "manual": false
      }
    }
  ],
  "watches": [
    {
      "id": "watch-01234567",
      "job_id": "fire-0a0b0c0d",
      "scope_id": "s",
      "thread_id": "general",
      "patterns": [
        "error|fail"
      ],
      "quiet_timeout_ms": 180000,
      "state": "active",
      "created_at": "2030-01-01T00:00:00+00:00",
      "last_activity_at": "2030-01-01T00:00:00+00:00",
      "last_wake_at": "2030-01-01T00:05:00+00:00",
      "wake_count": 2,
      "last_trigger": "match",
      "last_detail": "Grüße: error",
      "offset": 1234
    }
  ]
})j";
  EXPECT_EQ(json::to_pretty(store), golden);
  // Reading the golden text gives back an equal store, so no field is written without also being
  // read.
  EXPECT_EQ(read_store_text(golden).value(), store);
  // Removing the layout from the pretty text must give the same bytes as writing compactly, which
  // holds only if both writers use one field order.
  EXPECT_EQ(json::compact_of_pretty(golden), json::to_compact(store));

  const Json value = json::to_value(store);
  // nlohmann objects sort their keys, so expr comes before kind here, while the stored text has
  // kind first.
  EXPECT_EQ(value["jobs"][0]["schedule"].dump(), R"({"expr":"0 9 * * 1-5","kind":"cron"})");
  std::vector<std::string> keys;
  for (const auto& [k, _] : value["jobs"][0].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The stored text begins with id. In sorted order consecutive_failures leads, just ahead of
  // content_hash.
  EXPECT_EQ(keys.front(), "consecutive_failures");
  // The sorted form reads back to an equal store, so the reader does not depend on the order of
  // members.
  EXPECT_EQ(json::from_value<CronStore>(value).value(), store);

  CronJobView view{store.jobs[0], true, 3};
  const std::string compact = json::to_compact(view);
  // A view is the job's own members followed by its two extra ones in the same object. The closing
  // brace of the job's text is cut off before the comparison, because the view goes on with a
  // comma there.
  EXPECT_TRUE(compact.starts_with(json::to_compact(store.jobs[0]).substr(0, json::to_compact(store.jobs[0]).size() - 1)));
  EXPECT_TRUE(compact.ends_with(R"("manual":false},"running":true,"watch_count":3})")) << compact;
  EXPECT_EQ(json::to_value(view)["running"], true);
}

// ---- inputs ----

TEST(CronInputs, ReadObjectsAndShortAndFullArrays) {
  // threadId is not another name for thread_id. It is ignored as unknown, so the field stays
  // empty. The spaces in the name also survive, as the reader does not trim.
  const auto job = json::from_value<CronJobInput>(Json::parse(
      R"({"name":" n ","prompt":"p","schedule":{"kind":"every_ms","ms":5},"scope_id":"s","threadId":"x"})")).value();
  EXPECT_EQ(job.name, " n ");
  EXPECT_FALSE(job.timezone || job.thread_id);
  // A short array may stop after scope_id, the last required member. The null before it stands for
  // no timezone.
  const auto short_job = json::from_value<CronJobInput>(
      Json::parse(R"(["n","p",["fire_at","x"],null,"s"])")).value();
  EXPECT_EQ(short_job.schedule, Schedule{Schedule::FireAt{"x"}});
  EXPECT_EQ(short_job.scope_id, "s");
  const auto full_job = json::from_value<CronJobInput>(
      Json::parse(R"(["n","p",["cron","* * * * *"],"UTC","s","t"])")).value();
  EXPECT_EQ(full_job.timezone, "UTC");
  EXPECT_EQ(full_job.thread_id, "t");

  // The timezone of a patch has three states. Absent leaves the outer optional empty, null sets
  // the outer one with an empty inner one, and a text sets both. Folding them into one optional
  // would make "leave it" and "remove it" the same request.
  const auto absent = json::from_value<CronPatchInput>(Json::parse(R"({"name":"x"})")).value();
  EXPECT_FALSE(absent.timezone.has_value());
  const auto cleared = json::from_value<CronPatchInput>(Json::parse(R"({"timezone":null})")).value();
  ASSERT_TRUE(cleared.timezone.has_value());
  EXPECT_FALSE(cleared.timezone->has_value());
  const auto set = json::from_value<CronPatchInput>(Json::parse(R"({"timezone":"Asia/Tokyo"})")).value();
  EXPECT_EQ(set.timezone, std::optional<std::optional<std::string>>(std::string("Asia/Tokyo")));
  const auto patch_array =
      json::from_value<CronPatchInput>(Json::parse(R"([null,"p",null,null,false])")).value();
  EXPECT_EQ(patch_array.prompt, "p");
  EXPECT_EQ(patch_array.enabled, false);
  ASSERT_TRUE(patch_array.timezone.has_value());  // null given in its place: the zone removed
  // No member of a patch is required, so even an empty array reads.
  EXPECT_TRUE(json::from_value<CronPatchInput>(Json::array()).has_value());

  // The single pattern and the list stay apart, and the blank entry is kept: reading neither
  // merges nor filters them.
  const auto watch = json::from_value<WatchAddInput>(Json::parse(
      R"({"job_id":"fire-1","pattern":"error","patterns":["fail"," "],"quiet_timeout_ms":null})")).value();
  EXPECT_EQ(watch.pattern, "error");
  EXPECT_EQ(watch.patterns, (std::vector<std::string>{"fail", " "}));
  EXPECT_FALSE(watch.quiet_timeout_ms);
  EXPECT_EQ(json::from_value<WatchAddInput>(Json::parse(R"(["ds-1"])")).value().job_id, "ds-1");
  EXPECT_EQ(json::from_value<WatchAddInput>(
                Json::parse(R"(["ds-1",null,null,5,"p1","t"])")).value().quiet_timeout_ms, 5u);
}

TEST(CronInputs, RefusalsNameTheRecord) {
  struct Case {
    const char* record;
    const char* json;
    const char* error;
  };
  // A value of the wrong type as a whole is refused with the name of the expected struct, while a
  // bad member is refused with the type that member needs. jobId does not stand in for job_id.
  const Case cases[] = {
      {"job", R"({"name":"n","prompt":"p","schedule":{"kind":"cron","expr":"x"}})", "missing field `scope_id`"},
      {"job", R"("text")", "invalid type: string \"text\", expected struct CronJobInput"},
      {"job", R"({"name":null,"prompt":"p","schedule":["cron","x"],"scope_id":"s"})", "invalid type: null, expected a string"},
      {"patch", R"(7)", "invalid type: integer `7`, expected struct CronPatchInput"},
      {"patch", R"({"timezone":5})", "invalid type: integer `5`, expected a string"},
      {"patch", R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"watch", R"({"jobId":"fire-1","pattern":"x"})", "missing field `job_id`"},
      {"watch", R"(true)", "invalid type: boolean `true`, expected struct WatchAddInput"},
      {"watch", R"({"job_id":"f","quiet_timeout_ms":-1})", "invalid value: integer `-1`"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    // The three reads return different types, so only their error is carried out to the shared
    // check.
    std::optional<json::JsonError> err;
    if (std::string_view(c.record) == "job") {
      if (auto r = json::from_value<CronJobInput>(v); !r) err = r.error();
    } else if (std::string_view(c.record) == "patch") {
      if (auto r = json::from_value<CronPatchInput>(v); !r) err = r.error();
    } else if (auto r = json::from_value<WatchAddInput>(v); !r) {
      err = r.error();
    }
    // Stays empty if the record was read after all, and the next line needs its value.
    ASSERT_TRUE(err) << c.json;
    EXPECT_TRUE(err->text.starts_with(c.error)) << c.json << ": " << err->text;
  }
}

// ---- due jobs and listing rows ----

CronJob job_due(std::string id, bool enabled, std::optional<std::string> next) {
  // Sets only what the due rule looks at and leaves the other members at their defaults.
  CronJob j;
  j.id = std::move(id);
  j.enabled = enabled;
  j.next_fire_at = std::move(next);
  return j;
}

TEST(CronDueJobs, ByInstantToTheNanosecondInStoreOrder) {
  // One nanosecond past the hour, so that the cases can fall on, just before and just after the
  // present instant.
  const auto now = *timefmt::parse_rfc3339_wide("2030-06-01T10:00:00.000000001Z");
  CronStore store;
  // A job is due when its time is at or before now, so "equal" is due and one nanosecond later is
  // not. Offsets count: 12:00:00+02:00 is 10:00:00 UTC and is due, although its text looks later.
  // The years 1600 and 2400 lie outside what a signed 64-bit count of nanoseconds from 1970 can
  // hold, so the comparison needs the wide instant.
  store.jobs = {
      job_due("later-1ns", true, "2030-06-01T10:00:00.000000002+00:00"),
      job_due("equal", true, "2030-06-01T10:00:00.000000001+00:00"),
      job_due("offset", true, "2030-06-01T12:00:00+02:00"),           // 10:00 UTC: due
      job_due("offset-late", true, "2030-06-01T12:00:01+02:00"),
      job_due("old-year", true, "1600-01-01T00:00:00Z"),
      job_due("far-year", true, "2400-01-01T00:00:00Z"),
      job_due("disabled", false, "2020-01-01T00:00:00+00:00"),
      job_due("missing", true, std::nullopt),
      job_due("unparsable", true, "yesterday"),
      job_due("last", true, "2030-06-01T09:00:00Z"),
  };
  std::vector<std::string> due;
  // The result points at jobs, so the store has to stay alive and unchanged while the pointers are
  // in use.
  for (const CronJob* j : due_jobs(store, now)) due.push_back(j->id);
  // The order is that of the store, not of time: old-year is the earliest by centuries and still
  // comes third.
  EXPECT_EQ(due, (std::vector<std::string>{"equal", "offset", "old-year", "last"}));
  // A time that cannot be parsed makes the job not due, but the text is left as it was.
  EXPECT_EQ(store.jobs[8].next_fire_at, "yesterday");
}

TEST(CronJobViews, RunningAndWatchCountFromTheLookup) {
  CronStore store;
  store.jobs = {job_due("j1", true, std::nullopt), job_due("j2", true, std::nullopt)};
  auto watch = [](std::string job_id, std::string state) {
    WatchRecord w;
    // The id is built before job_id is moved from. In the other order it could be just the prefix.
    w.id = "watch-" + job_id;
    w.job_id = std::move(job_id);
    w.state = std::move(state);
    return w;
  };
  // A watch holds the id of a fire and not of a job, so it reaches a row only through the lookup.
  store.watches = {
      watch("fire-a", "active"),      // j1's finished fire, still registered
      watch("fire-a", "active"),
      watch("fire-b", "active"),      // j2's fire
      watch("fire-gone", "active"),   // not in the registry
      watch("ds-1", "active"),        // a design session
      watch("fire-a", "Active"),      // another letter case
      watch("fire-a", "completed"),
  };
  FireLookup lookup;
  // Whether a job runs is asked by job id and has nothing to do with its watches: j1 has two
  // watches and is not running.
  lookup.job_in_flight = [](std::string_view job) { return job == "j2"; };
  // An empty answer means that no job is known for the id. Watches on fire-gone and ds-1 therefore
  // count for no row.
  lookup.fire_job_id = [](std::string_view fire) -> std::optional<std::string> {
    if (fire == "fire-a") return "j1";
    if (fire == "fire-b") return "j2";
    return std::nullopt;
  };
  const auto rows = job_views(store, lookup);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].job.id, "j1");
  EXPECT_FALSE(rows[0].running);
  // Two of the four watches on fire-a count. The state has to be exactly "active", so "Active" and
  // "completed" are left out.
  EXPECT_EQ(rows[0].watch_count, 2u);
  EXPECT_TRUE(rows[1].running);
  EXPECT_EQ(rows[1].watch_count, 1u);
}

// ---- the file ----

class CronStoreFileTest : public test::TempRootTest {
 protected:
  // Binary mode, since the tests compare exact bytes and text mode may change line ends on some
  // platforms.
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes directly and not through write_store, so a test can place damaged bytes and no backup
  // or copy arises from the preparation.
  static void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed at the end of this statement and the bytes can be
    // read at once.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Sorted by path, and the callers take the last one as the newest, so the names of the copies
  // have to sort in the order they were made.
  static std::vector<fs::path> damaged(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("jobs.json.damaged-")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Starts from the full job, so comparing two stores also covers the optional members, the fire
  // log and the pending fire.
  static CronStore one_job(std::string id) {
    CronStore s;
    CronJob j = json::from_text<CronJob>(kJobFull).value();
    j.id = std::move(id);
    s.jobs.push_back(std::move(j));
    return s;
  }
};

TEST_F(CronStoreFileTest, AMissingFileIsEmptyAndTheFirstWriteMakesTheFolder) {
  EXPECT_EQ(store_path(), root() / "cron" / "jobs.json");
  // A missing file is not an error but an empty store.
  EXPECT_EQ(load_store(store_path()).value(), CronStore{});
  // Loading must leave no trace: the folder appears only with the first write.
  EXPECT_FALSE(fs::exists(root() / "cron"));
  const CronStore s = one_job("a");
  ASSERT_TRUE(write_store(store_path(), s));
  EXPECT_EQ(read_file(store_path()), json::to_pretty(s));
  EXPECT_EQ(load_store(store_path()).value(), s);
  // There was no earlier file to keep, so the first write leaves no backup.
  EXPECT_TRUE(fsutil::newest_backups(store_path()).empty());
  // A document without "watches" is written back with them.
  write_file(store_path(), R"({"jobs":[]})");
  ASSERT_TRUE(write_store(store_path(), load_store(store_path()).value()));
  EXPECT_EQ(read_file(store_path()), "{\n  \"jobs\": [],\n  \"watches\": []\n}");
}

TEST_F(CronStoreFileTest, AnUnreadableFileIsSetAsideBeforeTheNextWrite) {
  const fs::path path = store_path();
  std::vector<std::string> set_aside;
  // Four rounds against a limit of three kept copies, so the last round has to push out the
  // oldest.
  for (int round = 0; round < 4; ++round) {
    // The round number makes the bytes of each damaged file different, so a copy can be matched to
    // its round. The job has only an id, and the read stops at the missing name.
    const std::string bad = R"({"jobs":[{"id":"only-an-id"}],"round":)" + std::to_string(round) + "}";
    write_file(path, bad);
    // A fresh capture for each round, so the counts below cover one damaged file only.
    test::LogCapture log("zorv_lib::cron", spdlog::level::warn);
    EXPECT_EQ(load_store(path).value(), CronStore{});
    EXPECT_EQ(load_store(path).value(), CronStore{});
    EXPECT_EQ(read_file(path), bad);  // reading changes nothing
    {
      // The empty answer is logged, with the file's name, once for the two reads.
      const std::string read_text = log.text();
      const std::string said = path.string() + " could not be read (missing field `name`";
      EXPECT_NE(read_text.find(said), std::string::npos) << read_text;
      // The first and the last place of the text are the same, so it occurs exactly once. The
      // second read of the same damaged file must stay silent.
      EXPECT_EQ(read_text.find(said), read_text.rfind(said)) << read_text;
    }
    ASSERT_TRUE(write_store(path, one_job("r" + std::to_string(round))));
    ASSERT_TRUE(write_store(path, one_job("again")));  // once only
    EXPECT_EQ(load_store(path).value(), one_job("again"));
    const auto copies = damaged(path.parent_path());
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(read_file(copies.back()), bad);
    set_aside.push_back(copies.back().filename().string());
    // One, two, three and again three copies over the four rounds.
    EXPECT_EQ(copies.size(), std::min<std::size_t>(round + 1, 3)) << round;
    const std::string text = log.text();
    EXPECT_NE(text.find("cron: jobs.json could not be read (missing field `name`"), std::string::npos) << text;
    EXPECT_NE(text.find("; set aside as " + copies.back().string()), std::string::npos) << text;
    EXPECT_EQ(text.find("set aside"), text.rfind("set aside")) << text;
  }
  // The newest three copies remain.
  std::vector<std::string> names;
  for (const auto& p : damaged(path.parent_path())) names.push_back(p.filename().string());
  // The copy of the first round is gone and the other three remain, oldest first.
  EXPECT_EQ(names, (std::vector<std::string>{set_aside[1], set_aside[2], set_aside[3]}));
  // A readable file is replaced without a copy.
  ASSERT_TRUE(write_store(path, one_job("fine")));
  // The replaced file was readable, so the number of copies does not change.
  EXPECT_EQ(damaged(path.parent_path()).size(), 3u);
}

TEST_F(CronStoreFileTest, WritesAreTheOldOrTheNewStoreAfterACrash) {
  const fs::path path = store_path();
  const CronStore old_store = one_job("old");
  const CronStore new_store = one_job("new");
  // Both starts are swept, because replacing a file and creating the first one, folder included,
  // allow different states after a stop.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing file" : "new file");
    test::CrashSweep sweep;
    sweep.setup = [&] {
      // Removes the whole folder, so nothing left by an earlier attempt, such as a half-written
      // file, can affect the next.
      fs::remove_all(root() / "cron");
      if (existing) write_file(path, json::to_pretty(old_store));
    };
    // An error result becomes an exception, as the operation itself returns nothing.
    sweep.operation = [&] { test::ok_or_throw(write_store(path, new_store)); };
    sweep.check = [&](const test::CrashPoint& at) {
      SCOPED_TRACE("kill at " + std::to_string(at.step));
      const auto now = load_store(path).value();
      if (at.completed) {
        EXPECT_EQ(now, new_store);
      } else if (existing) {
        // The empty store is not accepted here. A torn file would load as empty, so this check
        // also catches a partly written one.
        EXPECT_TRUE(now == old_store || now == new_store);
      } else {
        EXPECT_TRUE(now == CronStore{} || now == new_store);
      }
      // An empty file would load as an empty store and pass the check for a new file, so it is
      // ruled out by its bytes.
      EXPECT_FALSE(fs::exists(path) && read_file(path).empty());
    };
    // The result has to exceed 2, so a sweep that hardly ran cannot pass.
    EXPECT_GT(test::run_crash_sweep(sweep), 2u);
  }
}

TEST_F(CronStoreFileTest, TheFirstWriteAfterAnUnreadableLoadKeepsTheOldBytesSomewhere) {
  const fs::path path = store_path();
  const std::string bad = R"({"jobs":[{"id":"x"}]})";
  const CronStore new_store = one_job("new");
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(root() / "cron");
    // Cleared as well, so nothing kept there from an earlier attempt carries over.
    fs::remove_all(root() / ".quarantine");
    write_file(path, bad);
  };
  sweep.operation = [&] {
    // The load belongs to the operation, because the write is to follow a load that found the file
    // unreadable. If it returned a store with content, the test would not be exercising that path.
    if (load_store(path).value() != CronStore{}) throw std::runtime_error("read a store");
    test::ok_or_throw(write_store(path, new_store));
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const auto copies = damaged(path.parent_path());
    const bool in_copy = copies.size() == 1 && read_file(copies[0]) == bad;
    const bool at_path = fs::exists(path) && read_file(path) == bad;
    // Between the two steps the old bytes may be in both places, but at no stop may they be in
    // neither. That requires the copy to exist before the path gets its new content.
    EXPECT_TRUE(in_copy || at_path);
    EXPECT_LE(copies.size(), 1u);
    // If the path no longer holds the old bytes, it holds the complete new store. Nothing in
    // between is accepted.
    if (fs::exists(path) && !at_path) EXPECT_EQ(read_file(path), json::to_pretty(new_store));
    if (at.completed) {
      // After a full run the path has the new store, so the copy is the place where the old bytes
      // must be.
      EXPECT_TRUE(in_copy);
      EXPECT_EQ(read_file(path), json::to_pretty(new_store));
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::cron
