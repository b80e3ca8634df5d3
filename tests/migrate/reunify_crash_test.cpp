// The thread repairs across kills: a fold of two split threads never loses a message that carries
// an id, and folding again completes it without a second copy; a backfill leaves its file as it
// was or as it will be.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "migrate/chat_scan.hpp"
#include "migrate/reunify.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"

namespace zorv::migrate::migrations {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An empty id or ts leaves its key out altogether instead of writing an empty string, which is how
// the tests lay down messages without an id or without a time.
Json crash_msg(const std::string& id, const std::string& ts) {
  Json m{{"role", "user"}, {"content", "text of " + id}};
  if (!id.empty()) m["id"] = id;
  if (!ts.empty()) m["timestamp"] = ts;
  return m;
}

class ReunifyCrashTest : public test::TempRootTest {
 protected:
  fs::path scope() const { return root() / "projects" / "p1"; }
  fs::path chats() const { return scope() / "chats"; }
  fs::path file(const std::string& id) const { return chats() / (id + ".json"); }

  // Wipes the scope first, so backups and half-done folds of the previous run cannot colour the
  // next. Nine messages share five ids: "b" stands in general and s1, "d" in s1 and s2. General
  // and s2 each hold one message without an id.
  void lay_down() const {
    fs::remove_all(scope());
    test::spit(file("general"),
               Json::array({crash_msg("a", "2026-01-01T10:00:01Z"), crash_msg("b", "2026-01-01T10:00:03Z"),
                            crash_msg("", "2026-01-01T10:00:04Z")})
                   .dump());
    // "c" has no time: the fold's backfill rewrites s1 first.
    test::spit(file("s1"), Json::array({crash_msg("b", "2026-01-01T10:00:03Z"), crash_msg("c", ""),
                                        crash_msg("d", "2026-01-01T10:00:05Z")})
                               .dump());
    test::spit(file("s2"), Json::array({crash_msg("d", "2026-01-01T10:00:05Z"),
                                        crash_msg("e", "2026-01-01T10:00:06Z"), crash_msg("", "")})
                               .dump());
    test::spit(chats() / ".threads.json",
               R"([{"id":"general","title":"General"},{"id":"s1"},{"id":"s2"}])");
  }

  // Every id, as often as the file holds it; the file must read as a JSON array.
  static std::multiset<std::string> ids_in(const fs::path& path) {
    // A multiset keeps a second copy of an id visible, where a set would hide it. Messages without
    // an id are passed over, and a torn file makes the parse throw.
    std::multiset<std::string> out;
    const Json doc = Json::parse(test::slurp(path));
    EXPECT_TRUE(doc.is_array()) << path;
    for (const Json& m : doc) {
      if (m.is_object() && m.contains("id")) out.insert(m["id"].get<std::string>());
    }
    return out;
  }

  // Keeps s1 before s2, the order of the first fold, so the second fold prefers the same copies.
  std::vector<SourceThread> sources_left() const {
    std::vector<SourceThread> out;
    for (const char* id : {"s1", "s2"}) {
      if (fs::exists(file(id))) out.push_back({id, file(id)});
    }
    return out;
  }
};

TEST_F(ReunifyCrashTest, AFoldNeverLosesAMessageAndFoldingAgainCompletesIt) {
  const std::set<std::string> every_id{"a", "b", "c", "d", "e"};
  test::CrashSweep sweep;
  sweep.setup = [&] { lay_down(); };
  sweep.operation = [&] {
    (void)merge_into_general(scope(), {{"s1", file("s1")}, {"s2", file("s2")}}, true);
  };
  sweep.recover = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step) + ", fault at " +
                 std::to_string(at.fault_step));
    // Straight after a stop, a message may stand both in general and in its source, so copies are
    // merged into a set here. Only a missing id fails.
    std::set<std::string> held;
    for (const auto& id : ids_in(file("general"))) held.insert(id);
    for (const SourceThread& s : sources_left()) {
      for (const auto& id : ids_in(s.path)) held.insert(id);
    }
    EXPECT_EQ(held, every_id);
    EXPECT_TRUE(Json::parse(test::slurp(chats() / ".threads.json")).is_array());
    // What the next start or a second request does: fold what is still there.
    const auto left = sources_left();
    if (!left.empty()) (void)merge_into_general(scope(), left, true);
  };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step) + ", fault at " +
                 std::to_string(at.fault_step));
    // After the second fold each id must stand exactly once. Messages without an id are not
    // counted: with no id to match, a repeated fold cannot tell their copies apart.
    EXPECT_EQ(ids_in(file("general")), (std::multiset<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(sources_left().empty());
    const Json list = Json::parse(test::slurp(chats() / ".threads.json"));
    ASSERT_EQ(list.size(), 1u) << list.dump();
    // The order stays s1, s2 even where the stop fell between the sources and the second fold was
    // given only s2.
    EXPECT_EQ(list[0]["merged_from"], Json::parse(R"(["s1","s2"])"));
    // Each source's bytes survive under a backup name.
    for (const char* id : {"s1", "s2"}) {
      EXPECT_TRUE(fs::exists(chats() / (std::string(id) + ".json.bak.merged-" + id))) << id;
    }
  };
  // The lower bounds keep a sweep that met few or no stopping points from passing.
  EXPECT_GT(test::run_crash_sweep(sweep), 6u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep, 2), 6u);
}

TEST_F(ReunifyCrashTest, ABackfillLeavesTheFileBeforeOrAfter) {
  const fs::path thread = file("t");
  const std::string old_bytes =
      Json::array({crash_msg("a", "2026-01-01T10:00:00Z"), crash_msg("b", ""), crash_msg("c", "2026-01-01T10:00:02Z")})
          .dump();
  test::spit(thread, old_bytes);
  // One undisturbed run yields the bytes to compare with. "b" lies between 10:00:00 and 10:00:02
  // and so gets 10:00:01. Its neighbours decide this, not the clock or the file date, so each
  // rerun must give the same bytes.
  ASSERT_TRUE(backfill_timestamps_in_file(thread, std::nullopt));
  const std::string new_bytes = test::slurp(thread);

  test::CrashSweep sweep;
  sweep.setup = [&] {
    // Clears the backups too, or the loop over them below would also see those of earlier runs.
    fs::remove_all(chats());
    test::spit(thread, old_bytes);
  };
  sweep.operation = [&] { (void)backfill_timestamps_in_file(thread, std::nullopt); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("stop before step " + std::to_string(at.step));
    const std::string now = test::slurp(thread);
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << now;
    // An injected fault may make the backfill give up with the old bytes in place, so the new ones
    // are demanded only from a completed run without a fault.
    if (at.completed && at.fault_step == 0) EXPECT_EQ(now, new_bytes);
    for (const fs::path& backup : fsutil::newest_backups(thread)) {
      const std::string kept = test::slurp(backup);
      // A stop between creating and filling the backup may leave it empty; a partial copy is not
      // accepted.
      EXPECT_TRUE(kept.empty() || kept == old_bytes) << backup;
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
  EXPECT_GT(test::run_fault_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::migrate::migrations
