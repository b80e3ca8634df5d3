// Timestamp backfill and the fold of split threads into a scope's general thread, on small
// thread files; python3's datetime computes the expected message times.
#include "migrate/reunify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::migrations {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sets the file's modification (and access) time.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Splits the instant into whole seconds and the nanoseconds left over: 04:05:06.789 gives
// 789,000,000 for the second part. This needs an instant from 1970 on, as an earlier one would
// leave a negative remainder. A failed ASSERT leaves only this helper, not the calling test.
void set_mtime(const fs::path& file, const std::string& rfc3339) {
  const auto t = timefmt::parse_rfc3339(rfc3339);
  ASSERT_TRUE(t) << rfc3339;
  const auto ns = t->time_since_epoch().count();
  set_mtime(file, ns / 1'000'000'000, static_cast<long>(ns % 1'000'000'000));
}

// The instants as "%Y-%m-%dT%H:%M:%S.mmmZ" (milliseconds cut off) after adding the offsets, and
// the documents in Python's sorted, two-space form: the oracle of the repairs' file texts.
Json python_times_and_docs(const Json& times, const Json& docs) {
  // Working in integer microseconds, the script cuts rather than rounds: 12:00:00.123987+02:00
  // becomes 10:00:00.123Z. Documents arrive as strings and are parsed and printed again, so the
  // comparison covers key order, indentation and unescaped non-ASCII text.
  const std::string script = R"(
import sys, json, datetime
q = json.load(sys.stdin)
times = []
for base, plus in q["times"]:
    t = datetime.datetime.fromisoformat(base) + datetime.timedelta(milliseconds=plus)
    t = t.astimezone(datetime.timezone.utc)
    times.append(t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03d" % (t.microsecond // 1000) + "Z")
docs = [json.dumps(json.loads(d), indent=2, sort_keys=True, ensure_ascii=False) for d in q["docs"]]
print(json.dumps({"times": times, "docs": docs}))
)";
  return Json::parse(test::python_oracle(script, Json{{"times", times}, {"docs", docs}}.dump()));
}

// The three times lie on different days, so a written stamp shows whether it came from a
// neighbour, the file date or the fallback.
constexpr const char* kT0 = "2026-01-01T10:00:00.500Z";
constexpr const char* kMtime = "2026-02-03T04:05:06.789+00:00";
constexpr const char* kFallback = "2025-12-24T18:30:00+00:00";

class BackfillTest : public test::TempRootTest {};

TEST_F(BackfillTest, FillsFromOwnTimesNeighboursAndTheFileDate) {
  // A default Want expects the element untouched. Otherwise Python computes base + plus_ms, so no
  // expected text is typed in by hand.
  struct Want {
    bool same = true;  // the element as it was; else with "timestamp" = base + plus_ms
    std::string base;
    std::int64_t plus_ms = 0;
  };
  const Want same;
  const auto at = [](std::string base, std::int64_t plus_ms = 0) {
    return Want{false, std::move(base), plus_ms};
  };
  enum class Mtime { Set, Unreadable };
  // Spreading goes by position: from 00.500 to 04.500 with three untimed messages between, the
  // step is 4000 / 4 = 1000 ms. A kept "not a date" still takes up a position, so "m", third of
  // four over 6000 ms, gets 6000 * 2 / 3 = 4000. With two gaps to fill in 1000 ms, the results are
  // 333 and 666, not 667.
  const struct Case {
    const char* name;
    std::string bytes;
    Mtime mtime;
    std::optional<std::string> fallback;
    // The expected return value. When it is false, the file must keep its bytes and gain no
    // backup, and want stays empty.
    bool written;
    std::vector<Want> want;
  } cases[] = {
      {"a blank timestamp takes at or created_at, converted to UTC and cut to milliseconds",
       R"([{"id":"a","timestamp":"  ","at":"2026-01-01T12:00:00.123987654+02:00"},
           {"id":"b","created_at":"2026-01-01T10:00:00.9996Z"},
           {"id":"c","timestamp":"2026-01-01T09:00:00-05:30"}])",
       Mtime::Set, std::nullopt, true,
       {at("2026-01-01T12:00:00.123987+02:00"), at("2026-01-01T10:00:00.9996+00:00"), same}},
      {"a non-date timestamp is kept and is a neighbour only through at",
       std::string(R"([{"timestamp":")") + kT0 + R"("},{"timestamp":"not a date"},{"id":"m"},
           {"timestamp":"later","at":"2026-01-01T10:00:06.500Z"}])",
       Mtime::Set, std::nullopt, true, {same, same, at(kT0, 4000), same}},
      {"untimed messages between two times are spread evenly",
       std::string(R"([{"id":"1","timestamp":")") + kT0 +
           R"("},{"id":"2"},{"id":"3","timestamp":null},{"id":"4","timestamp":7},
           {"id":"5","timestamp":"2026-01-01T10:00:04.500Z"}])",
       Mtime::Set, std::nullopt, true, {same, at(kT0, 1000), at(kT0, 2000), at(kT0, 3000), same}},
      {"interpolated times are cut toward zero, not rounded",
       std::string(R"([{"timestamp":")") + kT0 +
           R"("},{},{},{"timestamp":"2026-01-01T10:00:01.500Z"}])",
       Mtime::Set, std::nullopt, true, {same, at(kT0, 333), at(kT0, 666), same}},
      {"runs before the first and after the last time take that time",
       R"([{"id":"a"},{"id":"b"},{"id":"c","timestamp":"2026-01-01T10:00:00.123456Z"},
           {"id":"d","at":"2026-01-01T10:00:05+01:00"},{"id":"e"},{"id":"f","timestamp":""}])",
       Mtime::Set, std::nullopt, true,
       {at("2026-01-01T10:00:00.123456+00:00"), at("2026-01-01T10:00:00.123456+00:00"), same,
        at("2026-01-01T10:00:05+01:00"), at("2026-01-01T10:00:05+01:00"),
        at("2026-01-01T10:00:05+01:00")}},
      {"no time at all: the file's modification time", R"([{"id":"a"},{"id":"b","timestamp":" "}])",
       Mtime::Set, kFallback, true, {at(kMtime), at(kMtime)}},
      {"no time and no readable modification time: the fallback", R"([{"id":"a"},{}])",
       Mtime::Unreadable, kFallback, true, {at(kFallback), at(kFallback)}},
      {"no time, no modification time, no fallback: unwritten", R"([{"id":"a"},{}])",
       Mtime::Unreadable, std::nullopt, false, {}},
      {"elements that are no objects never get a time", R"([1,"x",null,[],{"id":"a"}])",
       Mtime::Set, std::nullopt, true, {same, same, same, same, at(kMtime)}},
      {"every message already has a time", R"([{"timestamp":"x"},{"timestamp":"2026-01-01T00:00:00Z"},2])",
       Mtime::Set, std::nullopt, false, {}},
      {"a JSON object is no thread", R"({"messages":[{"id":"a"}]})", Mtime::Set, std::nullopt, false, {}},
      {"text that is not JSON", R"([{"id":"a"},)", Mtime::Set, std::nullopt, false, {}},
  };

  // The oracle's questions: every expected time, then the written documents.
  Json times = Json::array();
  // The times are queued by case and then by element. The stamps are gathered below in the same
  // order, so one running index can pair the two lists.
  for (const Case& c : cases) {
    for (const Want& w : c.want) {
      if (!w.same) times.push_back(Json::array({w.base, w.plus_ms}));
    }
  }
  // Both vectors get one entry per case, empty for an unwritten file, so that index k means the
  // same case in cases, written and stamps_written.
  std::vector<std::string> written;
  std::vector<std::vector<std::string>> stamps_written;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root() / "chats" / "t.json";
    test::spit(file, c.bytes);
    if (c.mtime == Mtime::Set) {
      // Must come after the spit, since writing the file sets its modification time to the
      // present.
      set_mtime(file, kMtime);
    } else {
      set_mtime(file, 10'413'792'000);  // 2300-01-01: beyond what SystemTime holds
    }
    const std::optional<SystemTime> fallback =
        c.fallback ? timefmt::parse_rfc3339(*c.fallback) : std::nullopt;
    EXPECT_EQ(backfill_timestamps_in_file(file, fallback), c.written);
    const std::string after = test::slurp(file);
    if (!c.written) {
      EXPECT_EQ(after, c.bytes);
      EXPECT_TRUE(fsutil::newest_backups(file).empty());
      written.emplace_back();
      stamps_written.emplace_back();
      // Removing the thread file is enough here, as no backup was made. A written case removes the
      // whole folder at its end, or its backup would spoil the count of the next one.
      fs::remove(file);
      continue;
    }
    written.push_back(after);
    // The old bytes stay in the rolling backup; a second run has nothing to do.
    const auto backups = fsutil::newest_backups(file);
    // An ASSERT, because backups[0] is read next.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(test::slurp(backups[0]), c.bytes);
    EXPECT_FALSE(backfill_timestamps_in_file(file, fallback));
    EXPECT_EQ(test::slurp(file), after);

    const Json before = Json::parse(c.bytes);
    const Json now = Json::parse(after);
    ASSERT_EQ(now.size(), c.want.size());
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      if (c.want[i].same) {
        EXPECT_EQ(now[i], before[i]) << i;
        continue;
      }
      // Everything but the timestamp must be as before. It is erased on both sides because the old
      // message may hold a blank, null or numeric one; erasing an absent key does nothing.
      Json without = now[i];
      without.erase("timestamp");
      Json before_without = before[i];
      before_without.erase("timestamp");
      EXPECT_EQ(without, before_without) << i;
      got.push_back(now[i].value("timestamp", std::string("<none>")));
    }
    stamps_written.push_back(std::move(got));
    fs::remove_all(root() / "chats");
  }

  Json docs = Json::array();
  // An unwritten case still sends a document, as the script parses each one and docs[k] must stay
  // in step with the cases. An empty string would not parse, hence "null".
  for (const std::string& w : written) docs.push_back(w.empty() ? "null" : w);
  const Json oracle = python_times_and_docs(times, docs);
  // Runs on across all cases and is not reset for each one.
  std::size_t next = 0;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    for (const std::string& stamp : stamps_written[k]) {
      ASSERT_LT(next, oracle["times"].size());
      EXPECT_EQ(stamp, oracle["times"][next++].get<std::string>());
    }
    if (!written[k].empty()) {
      std::string text = written[k];
      // Python's dumps ends without a newline, so one at the end of the file is allowed for.
      if (text.ends_with('\n')) text.pop_back();
      EXPECT_EQ(text, oracle["docs"][k].get<std::string>());
    }
  }
  // Catches too few stamps: the loop above checks only those that were gathered and would not
  // notice an expected time left over.
  EXPECT_EQ(next, oracle["times"].size());
}

// The first entry with the id decides, even if its date is unusable: "b" yields nothing for
// "soon", although a later "b" has a good date. The bare 7 is skipped, and an unknown id or a
// missing list gives nothing instead of an error.
TEST_F(BackfillTest, CreationTimeIsTheFirstEntryOfTheId) {
  const fs::path chats = root() / "chats";
  test::spit(chats / ".threads.json", R"([7,{"id":"a","created_at":"2026-01-01T10:00:00+02:00"},
      {"id":"b","created_at":"soon"},{"id":"b","created_at":"2026-01-01T00:00:00Z"},{"id":"c"}])");
  EXPECT_EQ(thread_created_at(chats, "a"), timefmt::parse_rfc3339("2026-01-01T08:00:00Z"));
  EXPECT_EQ(thread_created_at(chats, "b"), std::nullopt);
  EXPECT_EQ(thread_created_at(chats, "c"), std::nullopt);
  EXPECT_EQ(thread_created_at(chats, "d"), std::nullopt);
  EXPECT_EQ(thread_created_at(root() / "nowhere", "a"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------

Json fold_msg(const std::string& id, const std::string& ts, const std::string& content = "") {
  // Content falls back to the id, so a plain message "a" reads as "a:a" in general(). Copies that
  // must be told apart get their own content.
  Json m{{"role", "user"}, {"content", content.empty() ? id : content}, {"timestamp", ts}};
  if (!id.empty()) m["id"] = id;
  return m;
}

// Takes 0 to 59 and pads to two digits: 3 gives 10:00:03.000Z. Unpadded seconds would not form a
// valid time.
std::string fold_t(int second) {
  return "2026-01-01T10:00:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000Z";
}

// The helpers are public because the arrange lambdas in the tests reach them through a FoldTest
// reference, which protected access from a derived test class does not allow.
class FoldTest : public test::TempRootTest {
 public:
  fs::path scope() const { return root() / "projects" / "p1"; }
  fs::path chats() const { return scope() / "chats"; }
  fs::path file(const std::string& id) const { return chats() / (id + ".json"); }
  void put(const std::string& id, const Json& messages) const { test::spit(file(id), messages.dump()); }
  Json list() const { return Json::parse(test::slurp(chats() / ".threads.json")); }
  // Returns the first such entry, or JSON null if there is none, so a comparison on a missing
  // entry fails without a crash.
  Json general_entry() const {
    for (const Json& e : list())
      if (e.is_object() && e.value("id", "") == "general") return e;
    return nullptr;
  }
  // "id:content" of every message of general, in file order.
  std::vector<std::string> general() const {
    std::vector<std::string> out;
    // Messages without an id read as ":n1", and an element that is no object as its own JSON text,
    // such as "5", so the expected lists can name them all.
    for (const Json& m : Json::parse(test::slurp(file("general"))))
      out.push_back(m.is_object() ? m.value("id", "") + ":" + m.value("content", "") : m.dump());
    return out;
  }
  // The order of ids is the order of the sources, and it matters: when two sources hold the same
  // id, the earlier one's copy wins.
  std::optional<ReunifyReport> fold(const std::vector<std::string>& ids, bool drop) const {
    std::vector<SourceThread> sources;
    for (const auto& id : ids) sources.push_back({id, file(id)});
    return merge_into_general(scope(), sources, drop);
  }

 protected:
  // The expected merged_at and created_at texts rest on this clock, which reads
  // 2023-11-14T22:13:20 until a test advances it.
  test::InstalledFakeClock clock_;
};

TEST_F(FoldTest, MessagesJoinGeneralOncePerIdInTimeOrder) {
  // arrange lays the files into an emptied scope. added counts the messages taken from the
  // sources, while general lists the whole thread afterwards, its earlier messages included.
  struct Case {
    const char* name;
    std::function<void(const FoldTest&)> arrange;
    std::vector<std::string> sources;
    std::uint64_t added;
    std::vector<std::string> general;
  };
  // Times such as "soon" and "never" are not blank, so the backfill leaves them and the messages
  // reach the sort untimed. In the two-source case "x" from s1 stands at second 3; neither its
  // repeat at 4 nor the s2 copy at 2 joins or moves it, so added is 2 with "y". A bare 5 has no id
  // either and joins like an id-less message.
  const Case cases[] = {
      {"every id of the source is in general already",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("a", fold_t(1)), fold_msg("b", fold_t(2))}));
         f.put("s1", Json::array({fold_msg("b", fold_t(2), "other b"), fold_msg("a", fold_t(1), "other a")}));
       },
       {"s1"}, 0, {"a:a", "b:b"}},
      {"the same id in two sources: the earlier source's copy",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("a", fold_t(1))}));
         f.put("s1", Json::array({fold_msg("x", fold_t(3), "from s1"), fold_msg("x", fold_t(4), "s1 again")}));
         f.put("s2", Json::array({fold_msg("x", fold_t(2), "from s2"), fold_msg("y", fold_t(5))}));
       },
       {"s1", "s2"}, 2, {"a:a", "x:from s1", "y:y"}},
      {"equal times: general's message first; untimed ones last in their order",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("u1", "soon"), fold_msg("g", fold_t(5)), fold_msg("", "later", "g-noid")}));
         f.put("s1", Json::array({fold_msg("s", fold_t(5)), fold_msg("", "never", "s-noid"), fold_msg("e", fold_t(1))}));
       },
       {"s1"}, 3, {"e:e", "g:g", "s:s", "u1:u1", ":g-noid", ":s-noid"}},
      {"duplicates already inside general stay; id-less source messages all join",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("a", fold_t(1)), fold_msg("a", fold_t(2), "a twice")}));
         f.put("s1", Json::array({fold_msg("", fold_t(3), "n1"), fold_msg("", fold_t(3), "n1"), 5}));
       },
       {"s1"}, 3, {"a:a", "a:a twice", ":n1", ":n1", "5"}},
      {"a source that is not JSON adds nothing",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("a", fold_t(1))}));
         test::spit(f.file("s1"), "{not json");
       },
       {"s1"}, 0, {"a:a"}},
      {"a tombstoned id is not brought back",
       [](const FoldTest& f) {
         f.put("general", Json::array({fold_msg("a", fold_t(1))}));
         test::spit(f.chats() / ".general.tombstones.json", R"(["gone"])");
         f.put("s1", Json::array({fold_msg("gone", fold_t(2)), fold_msg("kept", fold_t(3))}));
       },
       {"s1"}, 1, {"a:a", "kept:kept"}},
      {"no general thread yet",
       [](const FoldTest& f) { f.put("s1", Json::array({fold_msg("b", fold_t(2)), fold_msg("a", fold_t(1))})); },
       {"s1"}, 2, {"a:a", "b:b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover tombstone file would hold messages back, and a leftover backup would push the
    // next one to a numbered name.
    fs::remove_all(scope());
    c.arrange(*this);
    std::map<std::string, std::string> source_bytes;
    // Read before the fold, which moves the files away. The bytes can be compared afterwards
    // because these sources hold no object with a blank or missing timestamp; the backfill would
    // rewrite such a source before it is set aside.
    for (const auto& id : c.sources) source_bytes[id] = test::slurp(file(id));
    const auto report = fold(c.sources, true);
    ASSERT_TRUE(report);
    // A source that adds no message, even one that is not JSON, is still reported as merged.
    EXPECT_EQ(report->merged_from, c.sources);
    EXPECT_EQ(report->messages_added, c.added);
    EXPECT_EQ(general(), c.general);
    // Every source lives on under its backup name, byte for byte, and is recorded on general.
    for (const auto& id : c.sources) {
      EXPECT_FALSE(fs::exists(file(id))) << id;
      EXPECT_EQ(test::slurp(chats() / (id + ".json.bak.merged-" + id)), source_bytes[id]) << id;
    }
    // These cases lay down no .threads.json, so the fold has to create the list as well as the
    // entry.
    EXPECT_EQ(general_entry()["merged_from"], Json(c.sources));
  }
}

TEST_F(FoldTest, GeneralIsWrittenSortedAndPrettyAndAnUnreadableOneCountsAsEmpty) {
  test::spit(file("general"), "[{\"id\": \"a\", broken");
  put("s1", Json::array({Json{{"timestamp", fold_t(1)}, {"id", "b"}, {"zeta", 1}, {"alpha", {{"y", 1}, {"x", 2}}}}}));
  ASSERT_TRUE(fold({"s1"}, false));
  // The first 55 characters end right after the nested object, enough to show sorted keys and
  // two-space steps at both depths.
  EXPECT_EQ(test::slurp(file("general")).substr(0, 55),
            "[\n  {\n    \"alpha\": {\n      \"x\": 2,\n      \"y\": 1\n    },\n");
  EXPECT_EQ(general(), std::vector<std::string>{"b:"});
  const auto backups = fsutil::newest_backups(file("general"));
  ASSERT_EQ(backups.size(), 1u);
  // The broken text is replaced by the fold, but its bytes stay in the rolling backup.
  EXPECT_EQ(test::slurp(backups[0]), "[{\"id\": \"a\", broken");
}

TEST_F(FoldTest, TheThreadListRecordsEveryFold) {
  // No general entry: one is made after the holding folder, project or client.
  for (const fs::path& dir : {root() / "projects" / "p9", root() / "clients" / "c1"}) {
    test::spit(dir / "chats" / "s1.json", Json::array({fold_msg("a", fold_t(1))}).dump());
    test::spit(dir / "chats" / ".threads.json", R"([{"id":"s1","title":"Side"}])");
    ASSERT_TRUE(merge_into_general(dir, {{"s1", dir / "chats" / "s1.json"}}, false));
    const Json entries = Json::parse(test::slurp(dir / "chats" / ".threads.json"));
    // The parent folder decides: under "clients" the id gets the prefix "client:", elsewhere the
    // folder name is used as it is. Both dates of the new entry come from the same fake time.
    const bool client = dir.parent_path().filename() == "clients";
    EXPECT_EQ(entries, Json::parse(std::string(R"([{"id":"s1","title":"Side"},{"id":"general",)") +
                                   (client ? R"("project_id":"client:c1","scope":"client",)"
                                           : R"("project_id":"p9","scope":"project",)") +
                                   R"("title":"General","archived":false,
                                   "created_at":"2023-11-14T22:13:20+00:00","merged_from":["s1"],
                                   "merged_at":"2023-11-14T22:13:20+00:00"}])"));
  }

  // The first general entry gains the ids it lacks; drop_entries removes the sources' entries.
  test::spit(chats() / ".threads.json", R"([{"id":"s1"},{"id":"general","title":"Mine","merged_from":["s0",3]},
      {"id":"general","title":"Second"},{"id":"s2","title":"Two"},{"id":"s1","again":true}])");
  put("s1", Json::array({fold_msg("a", fold_t(1))}));
  put("s2", Json::array({fold_msg("b", fold_t(2))}));
  ASSERT_TRUE(fold({"s1"}, false));
  Json entries = list();
  // Without dropping, all five entries stay in place, both of those for "s1" among them.
  ASSERT_EQ(entries.size(), 5u);
  // The old merged_from mixes a string with a number and is not built upon: ["s0",3] gives way to
  // ["s1"], without "s0".
  EXPECT_EQ(entries[1], Json::parse(R"({"id":"general","title":"Mine","merged_from":["s1"],
      "merged_at":"2023-11-14T22:13:20+00:00"})"));
  EXPECT_EQ(entries[2], Json::parse(R"({"id":"general","title":"Second"})"));

  // Moves 22:13:20 on to 22:13:21.500, so the second fold's merged_at can be told from the first;
  // the fraction is written only when there is one.
  clock_.fake->advance(std::chrono::milliseconds(1500));
  put("s1", Json::array({fold_msg("c", fold_t(3))}));  // a split file of the same id came back
  // "s1" is recorded already and is not repeated, so only "s2" is appended, although it comes
  // first here. Dropping removes both "s1" entries and "s2", which leaves two of five.
  ASSERT_TRUE(fold({"s2", "s1"}, true));
  entries = list();
  EXPECT_EQ(entries, Json::parse(R"([{"id":"general","title":"Mine","merged_from":["s1","s2"],
      "merged_at":"2023-11-14T22:13:21.500+00:00"},{"id":"general","title":"Second"}])"));
  EXPECT_EQ(general(), (std::vector<std::string>{"a:a", "b:b", "c:c"}));
}

TEST_F(FoldTest, TakenBackupNamesCountOnAndNothingIsFoldedFromNoSources) {
  put("general", Json::array());
  test::spit(chats() / "s1.json.bak.merged-s1", "first");
  fs::create_directories(chats() / "s1.json.bak.merged-s1-2");
  // A dangling link has to count as taken too, though a plain exists() follows it and reports
  // nothing there. With a file, a folder and this link in the way, the source ends up at "-4".
  fs::create_symlink("nowhere", chats() / "s1.json.bak.merged-s1-3");
  put("s1", Json::array({fold_msg("a", fold_t(1))}));
  ASSERT_TRUE(fold({"s1"}, true));
  EXPECT_EQ(test::slurp(chats() / "s1.json.bak.merged-s1"), "first");
  EXPECT_TRUE(fs::is_symlink(chats() / "s1.json.bak.merged-s1-3"));
  EXPECT_EQ(Json::parse(test::slurp(chats() / "s1.json.bak.merged-s1-4"))[0]["id"], "a");

  // With no sources the fold returns nothing and leaves the whole tree as it was, with no list
  // entry and no backup.
  const auto before = test::file_tree(root());
  EXPECT_FALSE(merge_into_general(scope(), {}, true));
  EXPECT_EQ(test::file_tree(root()), before);
}

TEST_F(FoldTest, SourcesAreBackfilledFirstFromTheirFileDate) {
  put("general", Json::array({fold_msg("g1", fold_t(1)), fold_msg("g2", "2026-02-03T04:05:06.789Z")}));
  put("s1", Json::array({Json{{"id", "n"}, {"content", "untimed"}}}));
  // Set after the write, which would otherwise leave the present time. "n" has no timed neighbour,
  // so this date is its only source, and it equals g2's time to the millisecond to force a tie.
  set_mtime(file("s1"), kMtime);
  ASSERT_TRUE(fold({"s1"}, true));
  // The source's untimed message took the file's date and stands after general's equal one.
  EXPECT_EQ(general(), (std::vector<std::string>{"g1:g1", "g2:g2", "n:untimed"}));
  EXPECT_EQ(Json::parse(test::slurp(file("general")))[2]["timestamp"], "2026-02-03T04:05:06.789Z");
}

}  // namespace
}  // namespace zorv::migrate::migrations
