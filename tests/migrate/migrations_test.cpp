// The data-repairs driver on fixture data roots: the order of its steps, the chat timestamp
// backfill, the default-thread reunification, the display-name de-duplication and the janitor.
#include "migrate/migrations.hpp"

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "migrate/media_fanout.hpp"
#include "store/failpoint.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::migrations {
namespace {

using Json = nlohmann::json;

// The logger name that each log capture in these tests is opened on, so the messages checked are
// those of the repairs driver.
constexpr const char* kRepairsLog = "zorv_lib::migrate::migrations";

// The outcome of a marker in the start-up marker form, or "?" when the line is not in it.
std::string marker_outcome(const fs::path& marker) {
  // The time must be in UTC with an explicit +00:00, and its fraction is either absent or exactly
  // 3, 6 or 9 digits. The closing newline is required and the outcome may not contain one, so a
  // marker holding two lines does not match. Group 1 is the fraction, which is why the outcome is
  // read from group 2.
  static const std::regex form(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00 ([^\n]+)\n$)");
  std::smatch m;
  const std::string line = test::slurp(marker);
  // The text that did not match is returned after the "?", so a failed comparison prints what the
  // marker really held.
  return std::regex_match(line, m, form) ? m[2].str() : "?" + line;
}

// The durable step (from 1) of a repairs run that renames a file into place at `target`.
std::uint64_t rename_step_to(const fs::path& root, const fs::path& target) {
  // This is a full repairs run under trace, so it changes the root. A caller has to rebuild the
  // same fixture before it uses the step number. The counter is reset first so that steps are
  // numbered from the start of this run.
  failpoint::reset_steps();
  failpoint::start_trace();
  run_data_repairs(root, {});
  const auto trace = failpoint::stop_trace();
  // The trace is indexed from 0 and steps are numbered from 1, hence i + 1: a match at trace[4] is
  // step 5. The first rename to the target wins.
  for (std::size_t i = 0; i < trace.size(); ++i)
    if (trace[i].step == failpoint::Step::Rename && trace[i].path == target.string()) return i + 1;
  // The failure is recorded without ending the function, since a helper that returns a value
  // cannot use a fatal assertion. The 0 that follows is not a valid step number.
  ADD_FAILURE() << "no rename to " << target;
  return 0;
}

// Fixture for tests that need a data root on disk. Its helpers write threads without timestamps
// and tell afterwards whether the backfill reached them.
class RepairsTest : public test::TempRootTest {
 protected:
  // Empties the root, markers included, so that one test can go through several arrangements
  // without what an earlier run left behind.
  void reset() {
    fs::remove_all(root());
    fs::create_directories(root());
  }
  // A thread of one message that has no "timestamp" field, as compact JSON. The id also goes into
  // the content: untimed("g1") holds a message with id "g1" and content "hi g1".
  std::string untimed(const std::string& id) const {
    return Json::array({{{"id", id}, {"role", "user"}, {"content", "hi " + id}}}).dump();
  }
  // Parsing is done without exceptions, so broken JSON gives a discarded value that fails the
  // array test. An empty array also counts as not timed; otherwise the loop would have nothing to
  // check and the answer would be true.
  bool timed(const fs::path& file) const {
    const Json doc = Json::parse(test::slurp(file), nullptr, false);
    if (!doc.is_array() || doc.empty()) return false;
    for (const Json& m : doc)
      if (!m.contains("timestamp")) return false;
    return true;
  }
};

// Names are compared by a key, trimmed and lower-cased, while the new name is built from the
// trimmed original spelling. Within a group of equal keys the oldest entry keeps its name and the
// others take the next free number from 2 upwards.
TEST(DedupPlan, RenamesTheYoungerHoldersOfAName) {
  struct Case {
    const char* name;
    std::vector<DedupEntry> entries;
    // Each pair is an index into entries and the new name for that entry, in the order in which
    // the plan must list them.
    std::vector<std::pair<std::size_t, std::string>> want;
  };
  // In the second case "ACME" would become "ACME 2", but the key "acme 2" is held by o3, so it
  // gets 3. In the byte order case, group "a" holds y at time 2 and w at time 1, so index 1 is
  // renamed. Group "b" holds x at time 1 and z at time 0, so index 0 is renamed. The "a" pair
  // comes first although its index is higher.
  const Case cases[] = {
      {"case and blank variants: trimmed, case kept",
       {{"Acme", "2024-01-01", "o1"}, {"acme ", "2024-02-01", "o2"}, {"ACME", "2024-03-01", "o3"}},
       {{1, "acme 2"}, {2, "ACME 3"}}},
      {"a taken name is passed over",
       {{"Acme", "2024-01-01", "o1"}, {"ACME", "2024-02-01", "o2"}, {"Acme 2", "2024-03-01", "o3"}},
       {{1, "ACME 3"}}},
      {"equal times: the smaller id keeps the name",
       {{"Brief", "2024-01-01", "p9"}, {"Brief", "2024-01-01", "p1"}}, {{0, "Brief 2"}}},
      {"groups in byte order of their keys, each list order kept",
       {{"b", "1", "x"}, {"a", "2", "y"}, {"B", "0", "z"}, {"A", "1", "w"}},
       {{1, "a 2"}, {0, "b 2"}}},
      {"no duplicates", {{"One", "1", "a"}, {"Two", "1", "b"}}, {}},
      // Full lower-casing maps "İ" to "i" and a combining dot; the simple mapping gives "i"
      // alone, which would match "istanbul".
      {"full Unicode lower-casing",
       {{"\u0130stanbul", "1", "a"}, {"i\u0307stanbul", "2", "b"}, {"istanbul", "0", "c"}},
       {{1, "i\u0307stanbul 2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dedup_plan(c.entries), c.want);
  }
}

// Even with nothing to repair, the steps record that they are done, each with its own outcome
// text.
TEST_F(RepairsTest, AnEmptyRootGetsItsMarkersAndARootThatIsAFileNothing) {
  run_data_repairs(root(), {});
  EXPECT_EQ(marker_outcome(root() / kChatTimestampsMarker), "timestamps-backfilled");
  EXPECT_EQ(marker_outcome(root() / kNameDedupMarker), "names-already-unique");
  EXPECT_EQ(marker_outcome(root() / media_fanout::kMarker), "media-fanout-cleanup archived=0 skipped=none");
  // A missing registry counts as having unique names, and the run must not create one.
  EXPECT_FALSE(fs::exists(root() / "registry.json"));

  // The root passed here is a regular file. The slot's flag shows that the driver gives up before
  // it reaches the slots, and the file's content must stay as it was.
  const fs::path file = root() / "plain";
  test::spit(file, "x");
  bool called = false;
  RepairSlots slots;
  slots.planner_per_project = [&](const fs::path&) { called = true; };
  run_data_repairs(file, slots);
  EXPECT_FALSE(called);
  EXPECT_EQ(test::slurp(file), "x");
}

TEST_F(RepairsTest, SlotsRunInOrderAfterTheNameRepairAndBeforeTheMediaCleanup) {
  std::vector<std::string> calls;
  // Makes a slot that records its name when it runs. The name is captured by value because the
  // parameter is gone once the factory returns, while the call list is shared by reference.
  const auto slot = [&](std::string name) {
    return [&calls, name, this](const fs::path& r) {
      EXPECT_EQ(r, root());
      // The two markers fix the position of the slots: the name repair has already written its
      // marker, and the media cleanup has not yet written its own.
      EXPECT_TRUE(fs::exists(root() / kNameDedupMarker)) << name;
      EXPECT_FALSE(fs::exists(root() / media_fanout::kMarker)) << name;
      calls.push_back(name);
    };
  };
  RepairSlots slots{slot("planner"), slot("explore per project"), slot("explore colours")};
  const std::vector<fs::path> legacy = {root() / "ZORV", root() / "Quillmora"};
  // This slot also receives the legacy roots, so it wraps the common recorder instead of being
  // made by it directly. The roots must arrive complete and in the order given.
  slots.explore_item_paths = [&](const fs::path& r, std::span<const fs::path> given) {
    slot("explore item paths")(r);
    EXPECT_EQ(std::vector<fs::path>(given.begin(), given.end()), legacy);
  };
  run_data_repairs(root(), slots, legacy);
  // The item paths slot is assigned last but runs first, so the order belongs to the driver and
  // not to the way the slots were filled in.
  EXPECT_EQ(calls, (std::vector<std::string>{"explore item paths", "planner", "explore per project", "explore colours"}));
  // An empty slot is skipped; a throwing one stops nothing after it.
  reset();
  slots = {};
  // The exception must be caught inside the driver. The media marker, written after the slots,
  // shows that the run went on to its later steps.
  slots.explore_per_project = [](const fs::path&) { throw std::runtime_error("boom"); };
  run_data_repairs(root(), slots);
  EXPECT_TRUE(fs::exists(root() / media_fanout::kMarker));
}

TEST_F(RepairsTest, AFailedScopeLeavesTheTimestampBackfillToTheNextStart) {
  // Builds the same three scopes from nothing. It is called before the traced run and again before
  // the failing one, because the step number found in the first holds for the second only if both
  // start from the same tree.
  const auto arrange = [&] {
    reset();
    for (const char* id : {"p1", "p2", "p3"})
      test::spit(root() / "projects" / id / "chats" / "t.json", untimed(id));
  };
  arrange();
  const std::uint64_t step = rename_step_to(root(), root() / "projects/p2/chats/t.json");
  arrange();
  test::LogCapture log(kRepairsLog, spdlog::level::warn);
  // Counting starts over here, so that the armed step is numbered from the beginning of the next
  // run, as it was in the trace.
  failpoint::reset_steps();
  failpoint::arm_error_at_step(step, EIO);
  run_data_repairs(root(), {});
  // Without this the failure could remain armed for the second run, which has to succeed.
  failpoint::disarm();
  EXPECT_TRUE(timed(root() / "projects/p1/chats/t.json"));
  EXPECT_FALSE(timed(root() / "projects/p2/chats/t.json"));
  EXPECT_TRUE(timed(root() / "projects/p3/chats/t.json"));
  const std::string text = log.text();
  const std::string warning = "data repairs: timestamp backfill failed in " + (root() / "projects/p2").string() + ": ";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  // The search goes on from the end of the first warning, so a second backfill warning for another
  // scope would fail the test.
  EXPECT_EQ(text.find("timestamp backfill failed", text.find(warning) + warning.size()), std::string::npos) << text;
  // One failed scope holds back the marker for the whole root, although p1 and p3 are done. The
  // missing marker is what lets the next run come back for p2.
  EXPECT_FALSE(fs::exists(root() / kChatTimestampsMarker));

  run_data_repairs(root(), {});
  EXPECT_TRUE(timed(root() / "projects/p2/chats/t.json"));
  EXPECT_EQ(marker_outcome(root() / kChatTimestampsMarker), "timestamps-backfilled");
}

TEST_F(RepairsTest, OnlyUnregisteredNonEmptyNamedThreadsFoldIntoGeneral) {
  // A thread whose id is a UUID is not a named thread. It stays where it is even though the thread
  // list does not mention it.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto thread = [&](const fs::path& chats, const std::string& id, const std::string& bytes) {
    test::spit(chats / (id + ".json"), bytes);
  };
  const fs::path with_list = root() / "projects" / "p1" / "chats";
  // The last entry has no id. It has to be passed over without spoiling the rest of the list,
  // which still registers "general" and "a".
  test::spit(with_list / ".threads.json", R"([{"id":"general"},{"id":"a"},{"name":"no id"}])");
  thread(with_list, "general", untimed("g1"));
  thread(with_list, "a", untimed("a1"));
  // Two messages in a single thread, so that the log line has different numbers for threads (1)
  // and messages (+2) and a mix-up of the two would show.
  thread(with_list, "b", Json::array({{{"id", "b1"}, {"content", "x"}}, {{"id", "b2"}, {"content", "y"}}}).dump());
  thread(with_list, "c", "[]");
  thread(with_list, uuid, untimed("u1"));
  // Neither a thread list nor a general thread: nothing folds here.
  const fs::path bare = root() / "projects" / "p2" / "chats";
  thread(bare, "b", untimed("b9"));

  test::LogCapture log(kRepairsLog, spdlog::level::info);
  run_data_repairs(root(), {});
  std::set<std::string> general_ids;
  for (const Json& m : Json::parse(test::slurp(with_list / "general.json"))) general_ids.insert(m["id"]);
  EXPECT_EQ(general_ids, (std::set<std::string>{"g1", "b1", "b2"}));
  EXPECT_FALSE(fs::exists(with_list / "b.json"));
  // Each of these is kept for a different reason: "a" is registered, "c" has no messages, and the
  // last is named by a UUID.
  for (const std::string& kept : {std::string("a"), std::string("c"), uuid})
    EXPECT_TRUE(fs::exists(with_list / (kept + ".json"))) << kept;
  EXPECT_TRUE(fs::exists(bare / "b.json"));
  EXPECT_FALSE(fs::exists(bare / "general.json"));
  EXPECT_NE(log.text().find("data repairs: reunified 1 orphan thread(s) [b] into " +
                            (root() / "projects" / "p1").string() + " (+2 message(s))"),
            std::string::npos)
      << log.text();
}

TEST_F(RepairsTest, DuplicateNamesAreNumberedOnceAndUniqueNamesLeftAsWritten) {
  // The two projects belong to different orgs and still clash on "Brief", so titles must be unique
  // across the whole registry and not just within one org. In both lists the second entry is the
  // younger one and is the one renamed.
  const Json registry = {
      {"version", 1},
      {"orgs",
       {{{"id", "o1"}, {"name", "Acme"}, {"created_at", "2024-01-01T00:00:00Z"}},
        {{"id", "o2"}, {"name", "acme "}, {"created_at", "2024-02-01T00:00:00Z"}}}},
      {"projects",
       {{{"id", "p1"}, {"title", "Brief"}, {"org_id", "o1"}, {"created_at", "2024-01-01T00:00:00Z"}, {"client_id", nullptr}, {"cover", nullptr}, {"status", "Active"}, {"updated_at", "2024-01-01T00:00:00Z"}},
        {{"id", "p2"}, {"title", "Brief"}, {"org_id", "o2"}, {"created_at", "2024-03-01T00:00:00Z"}, {"client_id", nullptr}, {"cover", nullptr}, {"status", "Active"}, {"updated_at", "2024-03-01T00:00:00Z"}}}},
      {"clients", Json::array()},
      {"talents", Json::array()}};
  test::spit(root() / "registry.json", registry.dump());
  {
    test::LogCapture log(kRepairsLog, spdlog::level::info);
    run_data_repairs(root(), {});
    const std::string text = log.text();
    for (const char* line : {"data repairs: workspace \"acme \" renamed to \"acme 2\"",
                             "data repairs: project \"Brief\" renamed to \"Brief 2\"",
                             "data repairs: deduplicated workspace/project display names"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const Json saved = Json::parse(test::slurp(root() / "registry.json"));
  EXPECT_EQ(saved["orgs"][0]["name"], "Acme");
  EXPECT_EQ(saved["orgs"][1]["name"], "acme 2");
  EXPECT_EQ(saved["projects"][0]["title"], "Brief");
  EXPECT_EQ(saved["projects"][1]["title"], "Brief 2");
  // The rename touches only the display name, and the project keeps its link to the org by id.
  EXPECT_EQ(saved["projects"][1]["org_id"], "o2");
  // The fixture was written as compact JSON, so a line break and two spaces after the brace show
  // that the file was saved anew in indented form.
  EXPECT_TRUE(test::slurp(root() / "registry.json").starts_with("{\n  \""));
  EXPECT_EQ(marker_outcome(root() / kNameDedupMarker), "names-deduped");

  // Unique names: the registry is not rewritten and no backup is made.
  reset();
  // Compact text on purpose: a save would indent it, so equality of the bytes below proves that
  // the file was not written again.
  const std::string unique = R"({"version":1,"orgs":[{"id":"o1","name":"A","created_at":"1"}],"projects":[],"clients":[],"talents":[]})";
  test::spit(root() / "registry.json", unique);
  run_data_repairs(root(), {});
  EXPECT_EQ(test::slurp(root() / "registry.json"), unique);
  // Looks for a name that extends "registry.json." with a further suffix, which covers a backup
  // whatever its ending.
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_FALSE(e.path().filename().string().starts_with("registry.json.")) << e.path();
  EXPECT_EQ(marker_outcome(root() / kNameDedupMarker), "names-already-unique");

  // A registry that cannot be read (and no backup): a warning, no marker, the file kept.
  reset();
  test::spit(root() / "registry.json", "{not json");
  test::LogCapture log(kRepairsLog, spdlog::level::warn);
  run_data_repairs(root(), {});
  EXPECT_NE(log.text().find("data repairs: name dedup failed: "), std::string::npos) << log.text();
  // With no marker the step is not recorded as done, and the unreadable file is left byte for byte
  // as it was found.
  EXPECT_FALSE(fs::exists(root() / kNameDedupMarker));
  EXPECT_EQ(test::slurp(root() / "registry.json"), "{not json");
}

TEST_F(RepairsTest, AnInterruptedRenameLeavesTheOldOrTheRenamedRegistry) {
  const std::string old_text =
      R"({"version":1,"orgs":[{"id":"o1","name":"Acme","created_at":"1"},{"id":"o2","name":"ACME","created_at":"2"}],"projects":[],"clients":[],"talents":[]})";
  // Lists the org names in registry order. Text that does not parse to an object gives
  // "unreadable", which equals neither expected list, so a half-written registry fails the test.
  const auto names = [&] {
    std::vector<std::string> out;
    const Json doc = Json::parse(test::slurp(root() / "registry.json"), nullptr, false);
    if (!doc.is_object()) return std::vector<std::string>{"unreadable"};
    for (const Json& o : doc["orgs"]) out.push_back(o["name"]);
    return out;
  };
  const std::vector<std::string> before{"Acme", "ACME"}, after{"Acme", "ACME 2"};
  // For a given stop point, recover looks at what the interrupted run left and then runs the
  // repairs again to the end, and check looks at the final state. The property under test is that
  // a stop loses nothing and that one more run completes the work.
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reset();
    test::spit(root() / "registry.json", old_text);
  };
  sweep.operation = [&] { run_data_repairs(root(), {}); };
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    const auto now = names();
    EXPECT_TRUE(now == before || now == after) << testing::PrintToString(now);
    // The marker may only appear once the renamed registry is in place. In the other order, a stop
    // between the two would record the step as done while the duplicates were still there.
    if (fs::exists(root() / kNameDedupMarker)) EXPECT_EQ(now, after);
    run_data_repairs(root(), {});
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    EXPECT_EQ(names(), after);
    // A stop after the save and before the marker leaves unique names to the next run.
    const std::string outcome = marker_outcome(root() / kNameDedupMarker);
    // A stop before the save leaves both names equal, so the second run renames and writes
    // "names-deduped".
    EXPECT_TRUE(outcome == "names-deduped" || outcome == "names-already-unique") << outcome;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// A bare scope folder goes only if a folder of the same name exists under projects or clients and
// it holds nothing of worth. Backups are thinned to the newest three and drafts expire by age,
// each with a neighbouring case that must be kept.
TEST_F(RepairsTest, TheJanitorClearsOnlyItsDebris) {
  // Taken once, so that the ages set below all count from the same moment.
  const auto now = fs::file_time_type::clock::now();
  // Bare scope folders beside their namesakes.
  const auto bare = [&](const std::string& name, const std::string& namesake_in) {
    fs::create_directories(root() / name);
    if (!namesake_in.empty()) fs::create_directories(root() / namesake_in / name);
  };
  bare("p1", "projects");
  // Neither a .DS_Store file nor an empty .telemetry folder counts as content, so p1 is still
  // removed.
  test::spit(root() / "p1" / ".DS_Store", "x");
  fs::create_directories(root() / "p1" / ".telemetry");
  bare("p2", "projects");
  // The same folder with a file in it is content, and it keeps p2.
  test::spit(root() / "p2" / ".telemetry" / "render-spend.jsonl", "{}\n");
  bare("p3", "clients");
  test::spit(root() / "p3" / "notes.txt", "keep");
  bare("p4", "projects");
  // Being hidden is not enough to be ignored: a dot folder other than .telemetry keeps p4, even
  // when empty.
  fs::create_directories(root() / "p4" / ".hidden");
  // An empty folder without a namesake stays, because nothing shows that it is a leftover of a
  // scope.
  bare("p5", "");
  bare("p6", "clients");  // empty: removed
  // Pre-thread history backups, newest first b1 … b5.
  for (const char* scope : {"s1", "s2"}) {
    for (int i = 1; i <= 5; ++i) {
      const fs::path f = root() / "projects" / scope / ("chat-history.json.bak." + std::to_string(i));
      test::spit(f, "[]");
      // The time is set after the write, which would otherwise reset it. Backup i is i hours old,
      // so .bak.1 is the newest and .bak.5 the oldest.
      fs::last_write_time(f, now - std::chrono::hours(i));
    }
  }
  // With a live chat-history.json beside them the backups are not pre-thread leftovers, so all
  // five in s2 must survive.
  test::spit(root() / "projects" / "s2" / "chat-history.json", "[]");
  // Streaming drafts.
  const std::map<std::string, std::chrono::hours> drafts{{"d25", std::chrono::hours(-25)},
                                                         {"d23", std::chrono::hours(-23)},
                                                         {"future", std::chrono::hours(2)}};
  for (const auto& [scope, age] : drafts) {
    const fs::path f = root() / "projects" / scope / ".partial" / "current.txt";
    test::spit(f, "draft");
    fs::last_write_time(f, now + age);
  }

  test::LogCapture log(kRepairsLog, spdlog::level::info);
  run_data_repairs(root(), {});
  for (const auto& [name, kept] : std::map<std::string, bool>{
           {"p1", false}, {"p2", true}, {"p3", true}, {"p4", true}, {"p5", true}, {"p6", false}})
    EXPECT_EQ(fs::exists(root() / name), kept) << name;
  EXPECT_TRUE(fs::exists(root() / "p2" / ".telemetry" / "render-spend.jsonl"));
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "chat-history.json.bak." + std::to_string(i);
    // Of the five backups in s1, numbers 1 to 3 are the newest and stay, while 4 and 5 are
    // removed.
    EXPECT_EQ(fs::exists(root() / "projects" / "s1" / name), i <= 3) << name;
    EXPECT_TRUE(fs::exists(root() / "projects" / "s2" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(root() / "projects/d25/.partial/current.txt"));
  // Only the draft file expires; the folder around it remains.
  EXPECT_TRUE(fs::is_directory(root() / "projects/d25/.partial"));
  EXPECT_TRUE(fs::exists(root() / "projects/d23/.partial/current.txt"));
  EXPECT_TRUE(fs::exists(root() / "projects/future/.partial/current.txt"));
  const std::string text = log.text();
  for (const std::string& line :
       {"data repairs: removed legacy bare scope dir " + (root() / "p1").string() +
            " (mirrored under projects//clients/, nothing but .telemetry)",
        "data repairs: pruned pre-thread history backup " + (root() / "projects/s1/chat-history.json.bak.5").string(),
        "data repairs: expired stale streaming draft " + (root() / "projects/d25/.partial/current.txt").string()})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Past a few hundred scope folders the listings are made side by side; what they find must be
// what one listing after another finds, acted on and logged in list order. One scope is a link
// to a folder elsewhere, which counts as the folder it names.
TEST_F(RepairsTest, ManyScopesAreListedSideBySideAndRepairedInListOrder) {
  const auto now = fs::file_time_type::clock::now();
  // Three digits with leading zeros make the order of the names the same as the order of the
  // numbers, so p003 comes before p290 in a sorted list.
  const auto scope = [&](int i) { return root() / "projects" / fmt::format("p{:03}", i); };
  for (int i = 0; i < 300; ++i) fs::create_directories(scope(i) / "chats");
  const auto orphan_in = [&](int i) {
    const fs::path chats = scope(i) / "chats";
    test::spit(chats / ".threads.json", R"([{"id":"general"}])");
    test::spit(chats / "general.json", untimed("g" + std::to_string(i)));
    test::spit(chats / "lost.json", untimed("l" + std::to_string(i)));
  };
  const auto stale_draft_in = [&](const fs::path& dir) {
    const fs::path f = dir / ".partial" / "current.txt";
    test::spit(f, "draft");
    fs::last_write_time(f, now - std::chrono::hours(25));
  };
  // The scopes with work to do lie near both ends of the list, so an order taken from whichever
  // listing finished first could show up in the log.
  orphan_in(7);
  orphan_in(290);
  stale_draft_in(scope(3));
  stale_draft_in(scope(299));
  for (int i = 1; i <= 5; ++i) {
    const fs::path f = scope(150) / ("chat-history.json.bak." + std::to_string(i));
    test::spit(f, "[]");
    fs::last_write_time(f, now - std::chrono::hours(i));
  }
  const fs::path elsewhere = root() / "kept" / "elsewhere";  // "kept" holds no chat state: no scope
  stale_draft_in(elsewhere);
  // The name p500 sorts after p299, which fixes where the linked scope must appear in the log.
  fs::create_directory_symlink(elsewhere, root() / "projects" / "p500");

  test::LogCapture log(kRepairsLog, spdlog::level::info);
  run_data_repairs(root(), {});
  for (const int i : {7, 290}) {
    EXPECT_FALSE(fs::exists(scope(i) / "chats" / "lost.json")) << i;
    std::set<std::string> ids;
    for (const Json& m : Json::parse(test::slurp(scope(i) / "chats" / "general.json"))) ids.insert(m["id"]);
    EXPECT_EQ(ids, (std::set<std::string>{"g" + std::to_string(i), "l" + std::to_string(i)})) << i;
  }
  for (const fs::path& dir : {scope(3), scope(299), elsewhere})
    EXPECT_FALSE(fs::exists(dir / ".partial" / "current.txt")) << dir;
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(fs::exists(scope(150) / ("chat-history.json.bak." + std::to_string(i))), i <= 3) << i;
  // The other 298 scopes began with an empty chats folder and must still have one. The fatal
  // assertion stops at the first bad scope instead of printing hundreds of failures.
  for (int i = 0; i < 300; ++i) {
    if (i == 7 || i == 290) continue;
    ASSERT_TRUE(fs::is_empty(scope(i) / "chats")) << i;
  }

  const std::string text = log.text();
  // Returns where a line stands in the log, and reports a missing line by itself, since npos alone
  // could satisfy the right-hand side of a less-than check.
  const auto at = [&](const std::string& line) {
    const std::size_t pos = text.find(line);
    EXPECT_NE(pos, std::string::npos) << line << "\n" << text;
    return pos;
  };
  const std::string merged = " (+1 message(s))";
  EXPECT_LT(at("reunified 1 orphan thread(s) [lost] into " + scope(7).string() + merged),
            at("reunified 1 orphan thread(s) [lost] into " + scope(290).string() + merged));
  const std::string expired = "data repairs: expired stale streaming draft ";
  EXPECT_LT(at(expired + (scope(3) / ".partial/current.txt").string()),
            at(expired + (scope(299) / ".partial/current.txt").string()));
  // The draft reached through the link is logged under the link's path in projects, although the
  // file that was deleted lies in the folder elsewhere.
  EXPECT_LT(at(expired + (scope(299) / ".partial/current.txt").string()),
            at(expired + (root() / "projects/p500/.partial/current.txt").string()));
}

// One listing of each scope folder serves the fold and the janitor, made after the timestamp
// backfill of the same start. "chats" counts where that listing shows a folder, links followed
// (a link to a folder elsewhere, not a file of that name); a thread file counts where it is a
// file, links followed; names that are not UTF-8 are judged as their text.
TEST_F(RepairsTest, OneListingOfEachScopeServesTheFoldAndTheJanitor) {
  const auto now = fs::file_time_type::clock::now();
  const fs::path projects = root() / "projects";
  const auto general_with_list = [&](const fs::path& chats, const std::string& id) {
    test::spit(chats / ".threads.json", R"([{"id":"general"}])");
    test::spit(chats / "general.json", untimed(id));
  };
  // p1: "chats" is a link to a folder outside every scope.
  const fs::path linked_chats = root() / "kept" / "chats-of-p1";
  general_with_list(linked_chats, "g1");
  test::spit(linked_chats / "lost.json", untimed("l1"));
  fs::create_directories(projects / "p1");
  fs::create_directory_symlink(linked_chats, projects / "p1" / "chats");
  // p2: "chats" is a file; five pre-thread backups and a stale draft.
  test::spit(projects / "p2" / "chats", "not a folder");
  // Since "chats" is not a folder here, the fold has nothing to do in p2, but the janitor must
  // still thin the backups and expire the draft.
  for (int i = 1; i <= 5; ++i) {
    const fs::path f = projects / "p2" / ("chat-history.json.bak." + std::to_string(i));
    test::spit(f, "[]");
    fs::last_write_time(f, now - std::chrono::hours(i));
  }
  const fs::path draft = projects / "p2" / ".partial" / "current.txt";
  test::spit(draft, "draft");
  fs::last_write_time(draft, now - std::chrono::hours(25));
  // p3: a thread that is a link to a file, a folder named like a thread, a name that is not
  // UTF-8, and a stale draft beside them.
  const fs::path chats3 = projects / "p3" / "chats";
  general_with_list(chats3, "g3");
  test::spit(root() / "kept" / "linked-thread", untimed("k3"));
  fs::create_symlink(root() / "kept" / "linked-thread", chats3 / "linked.json");
  // The name ends in .json like a thread, but a folder is not a thread file, so it must be neither
  // folded nor removed.
  fs::create_directories(chats3 / "dir.json");
  // The byte 0xff cannot occur in UTF-8. The thread must still be found, read and folded under its
  // real name on disk.
  test::spit(chats3 / "b\xff.json", untimed("b3"));
  const fs::path draft3 = projects / "p3" / ".partial" / "current.txt";
  test::spit(draft3, "draft");
  fs::last_write_time(draft3, now - std::chrono::hours(25));

  test::LogCapture log(kRepairsLog, spdlog::level::info);
  run_data_repairs(root(), {});
  // Collects the message ids and also requires a timestamp on each message. The fixtures have
  // none, so this shows that the backfill reached the threads before or after they were merged.
  const auto ids_in = [](const fs::path& general) {
    std::set<std::string> ids;
    for (const Json& m : Json::parse(test::slurp(general))) {
      ids.insert(m["id"]);
      EXPECT_TRUE(m.contains("timestamp")) << general;
    }
    return ids;
  };
  EXPECT_EQ(ids_in(linked_chats / "general.json"), (std::set<std::string>{"g1", "l1"}));
  EXPECT_FALSE(fs::exists(linked_chats / "lost.json"));
  EXPECT_EQ(test::slurp(projects / "p2" / "chats"), "not a folder");
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(fs::exists(projects / "p2" / ("chat-history.json.bak." + std::to_string(i))), i <= 3) << i;
  // The message k3 was reachable only through the link, so its presence shows that a linked thread
  // file is read and folded like a plain one.
  EXPECT_EQ(ids_in(chats3 / "general.json"), (std::set<std::string>{"g3", "b3", "k3"}));
  EXPECT_TRUE(fs::is_directory(chats3 / "dir.json"));
  for (const fs::path& d : {draft, draft3}) EXPECT_FALSE(fs::exists(d)) << d;
  EXPECT_TRUE(fs::exists(root() / kChatTimestampsMarker));
  const std::string text = log.text();
  // In the log the byte 0xff appears as the replacement character U+FFFD, written here as its
  // three UTF-8 bytes. The folder dir.json is not counted, which leaves 2 threads, listed in name
  // order.
  for (const std::string& line :
       {"reunified 1 orphan thread(s) [lost] into " + (projects / "p1").string(),
        "reunified 2 orphan thread(s) [b\xef\xbf\xbd, linked] into " + (projects / "p3").string()})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A step that fails is logged and passed over, so the file checks alone could miss it; the word
  // must not occur anywhere in the captured log.
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorv::migrate::migrations
