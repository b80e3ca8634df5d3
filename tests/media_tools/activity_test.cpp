// record_agent_read / record_agent_write: the stored record's edge list (fresh, counts raised
// from integers only, null, extra keys, unparsable or non-object files), the project folder
// that must already exist, 8 threads of mixed calls on one project losing no count while a
// reader always finds a whole file, and a crash sweep over one call (old or new record).
#include "media_tools/activity.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "registry/projects.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"

namespace zorv::first_party_mcp::activity_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Each test starts with the folder of project p1 in place, because the constructor creates it
// after arranging "o1". The calls under test need that folder and do not make it themselves. The
// paths are worked out anew on each use, and both kinds of call go through
// h_record_agent_activity, with the flag choosing write or read.
class ActivityTest : public test::OrgFixture {
 protected:
  ActivityTest() {
    arrange("o1");
    fs::create_directories(folder());
  }
  static fs::path folder() { return registry::project_dir_str("p1"); }
  static fs::path file() { return folder() / "agent-activity.json"; }
  // Throws on text that is not JSON, so it suits only moments when no call is in progress; the
  // reader thread and the crash check parse without exceptions instead.
  static Json stored() { return Json::parse(test::slurp(file())); }
  static Json call(bool write) { return h_record_agent_activity({{"fileId", "p1"}}, write); }
};

TEST_F(ActivityTest, TheRecordByTheEdgeList) {
  struct Case {
    const char* label;
    std::optional<std::string> file;  // the stored text; none: no file
    bool write;
    Json expected;  // without the time keys this call sets
  };
  // A missing count key matters here. The text null acts like an empty object, so a read yields
  // only reads = 1, while a missing, unparsable or other non-object file starts a fresh record
  // with both counts. A count that is not a non-negative integer restarts at zero: 7.0 parses as a
  // float, so the read gives 1, not 8.
  const std::vector<Case> cases = {
      {"first read", std::nullopt, false, {{"reads", 1}, {"writes", 0}}},
      {"first write", std::nullopt, true, {{"reads", 0}, {"writes", 1}}},
      {"a write after three reads", R"({"readAt":"2026-01-01T00:00:00Z","reads":3,"writes":0})", true,
       {{"readAt", "2026-01-01T00:00:00Z"}, {"reads", 3}, {"writes", 1}}},
      {"a count held as text", R"({"reads":"7","writes":2})", false, {{"reads", 1}, {"writes", 2}}},
      {"a count with a fraction", R"({"reads":7.5})", false, {{"reads", 1}}},
      {"a count of 7.0", R"({"reads":7.0})", false, {{"reads", 1}}},
      {"a negative count", R"({"writes":-4})", true, {{"writes", 1}}},
      {"extra keys survive", R"({"reads":1,"note":{"x":[1,2]},"zeta":null})", false,
       {{"note", {{"x", {1, 2}}}}, {"reads", 2}, {"zeta", nullptr}}},
      {"null", "null", false, {{"reads", 1}}},
      {"invalid JSON", "{\"reads\": 3", false, {{"reads", 1}, {"writes", 0}}},
      {"an array", "[1,2]", true, {{"reads", 0}, {"writes", 1}}},
      {"a number", "12", false, {{"reads", 1}, {"writes", 0}}},
      {"an empty file", "", false, {{"reads", 1}, {"writes", 0}}},
  };
  for (const Case& c : cases) {
    // Clears the previous case's record, so a case without stored text really runs with no file.
    fs::remove(file());
    if (c.file) test::spit(file(), *c.file);
    const Json result = call(c.write);
    EXPECT_EQ(result["fileId"], "p1") << c.label;
    Json activity = result["activity"];
    const char* time_key = c.write ? "writtenAt" : "readAt";
    ASSERT_TRUE(activity.contains(time_key)) << c.label;
    EXPECT_TRUE(timefmt::parse_rfc3339(activity[time_key].get<std::string>())) << c.label;
    // The time differs on every run, so it is checked for form and then dropped. Only this copy
    // loses it; result keeps it for the comparisons with the file below.
    activity.erase(time_key);
    EXPECT_EQ(activity, c.expected) << c.label;
    EXPECT_EQ(stored(), result["activity"]) << c.label << ": the file holds what was returned";
    EXPECT_EQ(test::slurp(file()), result["activity"].dump(2)) << c.label << ": pretty, keys sorted";
  }
}

TEST_F(ActivityTest, AMissingProjectFolderIsNotCreated) {
  fs::remove_all(folder());
  try {
    (void)call(false);
    ADD_FAILURE() << "no error";
  } catch (const AppError& e) {
    const auto* io = e.get<app_error::Io>();
    ASSERT_NE(io, nullptr) << e.message();
    EXPECT_EQ(io->kind, IoKind::NotFound) << e.message();
  }
  EXPECT_FALSE(fs::exists(folder()));
  // A project that cannot be chosen: its error, nothing written.
  EXPECT_THROW((void)h_record_agent_activity({{"fileId", "p2"}}, true), AppError);
}

TEST_F(ActivityTest, ConcurrentCallsLoseNoCountAndReadersSeeWholeFiles) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::error_code ec;
      // Until the first worker has written, there is no file to judge. The error_code overload
      // keeps a failed lookup from throwing, which would end the process from this thread.
      if (!fs::exists(file(), ec)) continue;
      const Json j = Json::parse(test::slurp(file()), nullptr, false);
      if (j.is_discarded() || !j.is_object()) ++torn;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([t] {
      // The parity of t + i splits each thread's 50 calls into 25 writes and 25 reads, so 8
      // threads make 200 of each.
      for (int i = 0; i < 50; ++i) (void)call((t + i) % 2 == 0);
    });
  }
  for (auto& w : workers) w.join();
  // Set only once the workers have finished, so the reader keeps checking throughout their writes.
  // It must be joined before the locals it captures go away.
  done = true;
  reader.join();
  const Json record = stored();
  EXPECT_EQ(record["reads"].get<int>() + record["writes"].get<int>(), 400);
  EXPECT_EQ(record["reads"], 200);
  EXPECT_EQ(torn.load(), 0);
}

TEST_F(ActivityTest, ACrashLeavesTheOldOrTheNewRecord) {
  const std::string old_text = Json{{"note", "kept"}, {"reads", 4}, {"writes", 2}}.dump(2);
  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Removes the whole folder, not just the record, so nothing an interrupted call left beside it
    // carries over.
    fs::remove_all(folder());
    fs::create_directories(folder());
    test::spit(file(), old_text);
  };
  sweep.operation = [&] { (void)call(true); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string label = "crash before step " + std::to_string(at.step);
    const Json now = Json::parse(test::slurp(file()), nullptr, false);
    ASSERT_FALSE(now.is_discarded()) << label;
    // The old record is acceptable only if the call did not complete. Otherwise the new one must
    // be there in full: writes goes from 2 to 3, while reads stays 4 and the note survives.
    if (now == Json::parse(old_text)) {
      EXPECT_FALSE(at.completed) << label;
      return;
    }
    EXPECT_EQ(now["writes"], 3) << label;
    EXPECT_EQ(now["reads"], 4) << label;
    EXPECT_EQ(now["note"], "kept") << label;
    EXPECT_TRUE(now.contains("writtenAt")) << label;
  };
  EXPECT_GE(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::first_party_mcp::activity_test
